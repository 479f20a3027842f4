#pragma once
// A search index of the tag database (upper-cased keyword or project → the library ids that carry
// it), kept between searches and brought up to date row by row after saves.
//
// A save notes the library ids (and, for the keyword index, the Gmail message ids) whose rows it
// wrote; from then on the index answers nothing until a search, inside its database read, has read
// those rows again and patched the index. Deleted rows are noted too, but they leave the index only
// with the next save, as they did when every save dropped the index whole. Dropping the index
// (set(nullptr)) makes the next search read every row.
//
// Notes and the search's patch both run on the database queue; a note or a drop made elsewhere
// while a patch is under way makes the patch count for nothing (the next search reads every row).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/database/LanyxDatabase.h"

class CVDBIndexCache {
public:
    using Map = std::map<std::string, LanyxIndexSet>;
    using Snapshot = std::shared_ptr<const Map>;

    // More noted rows than this are read faster as a whole new index.
    static constexpr std::size_t kPatchLimit = 1000;

    // The index while it answers the rows as saved; none when dropped or rows were saved since.
    Snapshot current() const;
    // Replaces the whole index (none: dropped) and forgets every noted row.
    void set(Snapshot index);
    // A save wrote the rows of these library ids, or of every library id with these Gmail message ids.
    void rowsSaved(const LanyxIndexSet& libraryIDs, const LanyxIndexSet& gmailIDs = {});
    // These rows were deleted: they are read again with the next save's rows.
    void rowsDeleted(const LanyxIndexSet& libraryIDs);

    // What a search must read: the index to patch (none: read every row) with the rows to read again.
    // The index is taken out of the cache (copied when someone may still read it); give the patched
    // one back with finishUpdate.
    struct Update {
        std::shared_ptr<Map> index;
        LanyxIndexSet libraryIDs;
        LanyxIndexSet gmailIDs;
        uint64_t generation = 0;
    };
    Update beginUpdate();
    // Keeps the search's index unless a note or a drop came after beginUpdate (then none is kept).
    void finishUpdate(const Update& update, std::shared_ptr<Map> index);

    // Removes the library ids from every entry (dropping entries left empty), then adds the rows read
    // again: (text, library id) pairs, the text upper-cased here.
    static void patch(Map& index, const LanyxIndexSet& libraryIDs,
                      const std::vector<std::pair<std::string, uint64_t>>& rows);

private:
    mutable std::mutex mutex_;
    Snapshot index_;
    bool owned_ = false;        // index_ was made here (patched in place when nobody else holds it)
    bool stale_ = false;        // rows were saved since the index was read
    LanyxIndexSet savedIDs_;    // library ids to read again (saved, or deleted before a save)
    LanyxIndexSet deletedIDs_;  // deleted since the last save; joins savedIDs_ with the next save
    LanyxIndexSet savedGmailIDs_;
    uint64_t generation_ = 0;  // counts the notes and drops
};
