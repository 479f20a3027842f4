/*
 * Looks up an older row's tags by key, with keys and values held as offsets into one text buffer.
 * The builder's add() writes a row's tags once and points an entry for each non-empty key at them;
 * finish() hands the buffer to both maps, which sort their entries and drop repeats. find() then
 * searches by halves, which relies on that order.
 */
#include "src/rebuildtool/CVRebuildRestoreMap.h"

#include <algorithm>

CVRebuildRestoreMap::CVRebuildRestoreMap(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    auto text = std::make_shared<std::string>();
    std::vector<Entry> entries;
    for (const auto& [key, value] : pairs) {
        Entry entry;
        // Offsets rather than pointers, since the text may move in memory as it grows.
        entry.keyOffset = text->size();
        entry.keyLength = static_cast<uint32_t>(key.size());
        text->append(key);
        entry.valueOffset = text->size();
        entry.valueLength = static_cast<uint32_t>(value.size());
        text->append(value);
        entries.push_back(entry);
    }
    *this = CVRebuildRestoreMap(std::move(text), std::move(entries));
}

CVRebuildRestoreMap::CVRebuildRestoreMap(std::shared_ptr<const std::string> text, std::vector<Entry> entries)
    : text_(std::move(text)), entries_(std::move(entries)) {
    // Stable, so that among equal keys the last one read is the last one here, and the one kept.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [this](const Entry& a, const Entry& b) { return key(a) < key(b); });
    std::vector<Entry> kept;
    kept.reserve(entries_.size());
    // An entry stays only if the next one has another key: of k=1, k=2, m=3 the first is dropped,
    // leaving k=2 and m=3.
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (i + 1 == entries_.size() || key(entries_[i]) != key(entries_[i + 1])) kept.push_back(entries_[i]);
    entries_.swap(kept);
}

std::optional<std::string_view> CVRebuildRestoreMap::find(std::string_view wanted) const {
    auto found = std::lower_bound(entries_.begin(), entries_.end(), wanted,
                                  [this](const Entry& entry, std::string_view k) { return key(entry) < k; });
    // lower_bound gives the first key not below the wanted one, which may be a different key. In
    // an empty map the end test comes first, so the null text_ is not read.
    if (found == entries_.end() || key(*found) != wanted) return std::nullopt;
    // The view points into the shared buffer and holds only while a map that owns it lives.
    return std::string_view(text_->data() + found->valueOffset, found->valueLength);
}

uint64_t CVRebuildRestoreMapsBuilder::put(std::string_view text) {
    const uint64_t offset = text_.size();
    text_.append(text);
    return offset;
}

void CVRebuildRestoreMapsBuilder::add(std::string_view corvaneID, std::string_view messageID, std::string_view tags) {
    if (corvaneID.empty() && messageID.empty()) return;
    CVRebuildRestoreMap::Entry value;
    value.valueOffset = put(tags);
    value.valueLength = static_cast<uint32_t>(tags.size());
    for (auto [key, entries] : {std::pair{corvaneID, &byCorvaneID_}, std::pair{messageID, &byMessageID_}}) {
        if (key.empty()) continue;
        // Both entries start from the same value. In an empty builder, tags of 5 bytes with keys
        // "ab" and "cd" give value offset 0 twice and key offsets 5 and 7.
        CVRebuildRestoreMap::Entry entry = value;
        entry.keyOffset = put(key);
        entry.keyLength = static_cast<uint32_t>(key.size());
        entries->push_back(entry);
    }
}

std::pair<CVRebuildRestoreMap, CVRebuildRestoreMap> CVRebuildRestoreMapsBuilder::finish() {
    text_.shrink_to_fit();  // held for the whole run: without the room left for growing
    auto text = std::make_shared<const std::string>(std::move(text_));
    std::pair<CVRebuildRestoreMap, CVRebuildRestoreMap> maps{CVRebuildRestoreMap(text, std::move(byCorvaneID_)),
                                                             CVRebuildRestoreMap(text, std::move(byMessageID_))};
    // Moved-from members have no promised content, so they are cleared to leave the builder empty.
    text_.clear();
    byCorvaneID_.clear();
    byMessageID_.clear();
    return maps;
}
