#pragma once
// A restore map of the rebuild (tag id or Message-ID → tag JSON of an older database) held
// compactly: keys and texts back to back in one buffer, which the two maps of one older database
// share, so that each row's tag JSON is held once; the entries sorted by key for binary search.
// A map is built whole and then only read, from any number of threads.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CVRebuildRestoreMap {
public:
    // A key and its value, as places in a text buffer.
    struct Entry {
        uint64_t keyOffset = 0;
        uint64_t valueOffset = 0;
        uint32_t keyLength = 0;
        uint32_t valueLength = 0;
    };

    CVRebuildRestoreMap() = default;
    // From pairs in order; a later pair with the same key replaces an earlier one.
    CVRebuildRestoreMap(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
    // From entries into text, in the order they were read; a later entry with the same key replaces
    // an earlier one.
    CVRebuildRestoreMap(std::shared_ptr<const std::string> text, std::vector<Entry> entries);

    std::optional<std::string_view> find(std::string_view key) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::string_view key(const Entry& entry) const { return {text_->data() + entry.keyOffset, entry.keyLength}; }

    std::shared_ptr<const std::string> text_;
    std::vector<Entry> entries_;  // by key, one per key
};

// Collects the rows of an older database into the buffer the two maps share.
class CVRebuildRestoreMapsBuilder {
public:
    // One row's tags under its tag id and its Message-ID; an empty key maps nothing.
    void add(std::string_view corvaneID, std::string_view messageID, std::string_view tags);
    // The two maps; the builder is empty afterwards.
    std::pair<CVRebuildRestoreMap, CVRebuildRestoreMap> finish();

private:
    uint64_t put(std::string_view text);

    std::string text_;
    std::vector<CVRebuildRestoreMap::Entry> byCorvaneID_;
    std::vector<CVRebuildRestoreMap::Entry> byMessageID_;
};
