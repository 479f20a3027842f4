/*
 * Keeps one shared index map and the ids of rows changed since it was read, all under one mutex. A
 * search that gets nothing from current() calls beginUpdate, reads the rows it names, patches the
 * map and returns it through finishUpdate. The generation number ties the two calls together, so a
 * change in between discards the result.
 */
#include "src/database/CVDBIndexCache.h"

#include "platform/foundation/StringCompare.h"

CVDBIndexCache::Snapshot CVDBIndexCache::current() const {
    std::lock_guard lock(mutex_);
    return stale_ ? nullptr : index_;
}

void CVDBIndexCache::set(Snapshot index) {
    std::lock_guard lock(mutex_);
    index_ = std::move(index);
    // The caller may still hold this map, so the first update copies it instead of patching it in
    // place.
    owned_ = false;
    stale_ = false;
    savedIDs_.clear();
    deletedIDs_.clear();
    savedGmailIDs_.clear();
    ++generation_;
}

void CVDBIndexCache::rowsSaved(const LanyxIndexSet& libraryIDs, const LanyxIndexSet& gmailIDs) {
    if (libraryIDs.empty() && gmailIDs.empty()) return;
    std::lock_guard lock(mutex_);
    // Counted even without an index, since beginUpdate takes the index out and an update may be
    // under way.
    ++generation_;
    if (!index_) return;  // the next search reads every row anyway
    stale_ = true;
    savedIDs_.insert(libraryIDs.begin(), libraryIDs.end());
    savedIDs_.insert(deletedIDs_.begin(), deletedIDs_.end());
    deletedIDs_.clear();
    savedGmailIDs_.insert(gmailIDs.begin(), gmailIDs.end());
    // Exactly kPatchLimit noted ids are still patched; one more drops the index and its notes.
    if (savedIDs_.size() + savedGmailIDs_.size() > kPatchLimit) {
        index_ = nullptr;
        stale_ = false;
        savedIDs_.clear();
        savedGmailIDs_.clear();
    }
}

void CVDBIndexCache::rowsDeleted(const LanyxIndexSet& libraryIDs) {
    if (libraryIDs.empty()) return;
    std::lock_guard lock(mutex_);
    ++generation_;
    if (!index_) return;
    deletedIDs_.insert(libraryIDs.begin(), libraryIDs.end());
    if (savedIDs_.size() + deletedIDs_.size() + savedGmailIDs_.size() > kPatchLimit) {
        index_ = nullptr;
        stale_ = false;
        savedIDs_.clear();
        deletedIDs_.clear();
        savedGmailIDs_.clear();
    }
}

CVDBIndexCache::Update CVDBIndexCache::beginUpdate() {
    std::lock_guard lock(mutex_);
    Update update;
    update.generation = generation_;
    if (index_) {
        // Handed-out snapshots are never written: a map someone may still read is copied first.
        const bool alone = owned_ && index_.use_count() == 1;
        // Copies are handed out only under this mutex, so a use count of 1 cannot rise during the
        // check.
        update.index = alone ? std::const_pointer_cast<Map>(index_) : std::make_shared<Map>(*index_);
    }
    index_ = nullptr;
    if (update.index && stale_) {
        // A search after a save answers without the rows deleted before it as well.
        update.libraryIDs = std::move(savedIDs_);
        update.libraryIDs.insert(deletedIDs_.begin(), deletedIDs_.end());
        update.gmailIDs = std::move(savedGmailIDs_);
        deletedIDs_.clear();
    } else if (update.index) {
        // Nothing saved since: the deleted rows wait for the next save.
        update.libraryIDs.clear();
    }
    savedIDs_.clear();
    savedGmailIDs_.clear();
    // With no index to patch, the search reads all rows, and deleted ones are absent from that
    // read.
    if (!update.index) deletedIDs_.clear();
    stale_ = false;
    return update;
}

void CVDBIndexCache::finishUpdate(const Update& update, std::shared_ptr<Map> index) {
    std::lock_guard lock(mutex_);
    // On a mismatch index_ is left alone: empty, or the map that set() stored meanwhile.
    if (generation_ != update.generation) return;
    index_ = std::move(index);
    owned_ = true;
}

// Ids are removed before rows are added, so a changed row loses its old texts. With A:{5},
// B:{5,7}, library id 5 and the row ("c", 5), the result is B:{7}, C:{5}. A row whose id is not in
// libraryIDs keeps its old entries too.
void CVDBIndexCache::patch(Map& index, const LanyxIndexSet& libraryIDs,
                           const std::vector<std::pair<std::string, uint64_t>>& rows) {
    if (!libraryIDs.empty())
        for (auto entry = index.begin(); entry != index.end();) {
            for (uint64_t id : libraryIDs) entry->second.erase(id);
            entry = entry->second.empty() ? index.erase(entry) : std::next(entry);
        }
    for (const auto& [text, id] : rows) index[ns::toUpper(text)].insert(id);
}
