#pragma once
// Message-file paths held compactly, for runs over a million files: each folder's text is kept
// once, each file as its folder's number and its name, all names back to back in one buffer. A
// path costs its name's bytes and 16 bytes, instead of a heap string (and a tree node) of its own.
//
// A path is split after its last "/": the folder part keeps that "/" (it is "" for a bare name),
// so folder + name gives back exactly the text that was added.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CVRebuildPathList {
public:
    // listedAsRegular: the folder listing found a regular file there (kept with the path, so that
    // its reader need not look again).
    void add(std::string_view path, bool listedAsRegular = false);
    // Adds every path of other, in its order.
    void append(const CVRebuildPathList& other);

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    // The whole path text of item i.
    std::string path(std::size_t i) const;
    // Its folder part (with the trailing "/") and the number that folder has in this list.
    const std::string& folder(std::size_t i) const { return folders_[items_[i].folder]; }
    uint32_t folderNumber(std::size_t i) const { return items_[i].folder; }
    std::size_t folderCount() const { return folders_.size(); }
    std::string_view name(std::size_t i) const { return {names_.data() + items_[i].nameOffset, items_[i].nameLength}; }
    bool listedAsRegular(std::size_t i) const { return items_[i].listedAsRegular; }

    // Orders the paths by their text (byte order, as std::string compares) and keeps each once;
    // nothing to do when nothing was added since the last time.
    void sortUnique();
    void clear();
    void swap(CVRebuildPathList& other) noexcept;

    std::vector<std::string> paths() const;

private:
    struct Item {
        uint64_t nameOffset = 0;
        uint32_t folder = 0;
        uint32_t nameLength : 31 = 0;
        uint32_t listedAsRegular : 1 = 0;
    };
    uint32_t numberOfFolder(std::string_view folder);
    bool less(const Item& a, const Item& b) const;

    std::vector<std::string> folders_;
    std::unordered_map<std::string, uint32_t> folderNumbers_;
    std::string names_;
    std::vector<Item> items_;
    bool sorted_ = true;  // in order and each path once since the last sortUnique()
};
