#pragma once
// The tag database controller's rebuild writer: one batch of message entries from the rebuild
// engine into the database being built, in one transaction, with the secondary tables, and the
// Gmail label rows derived from each message's keywords and the keyword list file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

class CVDBController;

inline constexpr const char* kCorvaneSuggestionTagsDidChange = "CorvaneSuggestionTagsDidChange";

// One message found by the scan.
struct CVRebuildMessageEntry {
    std::string libID;            // library id as decimal text
    uint64_t gmailMessageID = 0;  // 0 when none
    std::string messageIDHeader;  // inside angle brackets, or ""
    std::string corvaneID;        // the tag id, "-" for a file without headers, or ""
    std::string tagJSON;          // tag JSON of tagDict, or ""
    ns::Dictionary tagDict;       // the message's tags, possibly empty
};

// Entries by library id; a later entry for an id replaces the earlier one.
using CVRebuildBatch = std::map<uint64_t, CVRebuildMessageEntry>;

namespace CVDBRebuild {

// Writes the batch in one transaction on the controller's connection: for each entry, a library id
// that already has a row is deleted first (the delete trigger clears its secondary rows; the
// indexes it looks them up by are made first when missing), then the
// tag-data row, keywords, Gmail labels (for a non-zero Gmail id), projects, the note, the follow-up
// date and the linked to-dos and events. Failing statements are logged and skipped; the batch is
// always committed. False only when the controller has no connection.
bool rebuildTagDataForMessageDataDictionary(CVDBController& controller, const CVRebuildBatch& batch);

// Writes or replaces one tag-data row: tags as compact tag JSON ("" for no tags), priority, note and
// Message-ID (NULL when absent), the tag id, the Gmail id and server state 0. Posts
// "CorvaneSuggestionTagsDidChange" when the tags have a note. False after a database error (logged).
// tagJSON, when given, is the tags' JSON text (corvaneJSON) the caller has made already.
bool insertTagDictionary(CVDBController& controller, const ns::Dictionary& tags,
                         const std::optional<std::string>& messageIDHeader, const std::string& corvaneID,
                         int64_t libraryID, uint64_t gmailMsgId, const std::string& tableName,
                         const std::string* tagJSON = nullptr);

// Titles of the keywords marked as Gmail labels (source bit 4) in "CorvaneKeywords.plist" of the
// support folder, in file order; read once per process. Empty when the file is missing or unreadable.
const std::vector<std::string>& gmailLabels();
// The same list taken from the given file, without holding it (for tests and the first read).
std::vector<std::string> gmailLabelsFromKeywordFile(const std::string& path);

// A database the tool has just made is filled first and indexed after: an index made over the rows
// at the end is one sort, where one kept up to date costs a tree search for every row. The
// rebuild's own reads use only the row id; the indexes the delete trigger looks rows up by are made
// by the first batch that replaces a row (rebuildTagDataForMessageDataDictionary), so a library id
// met twice never scans a table. Drops every index of the schema; false after an error (logged).
bool dropDeferredIndexes(CVDBController& controller);
// Makes the indexes again, as the schema makes them (those there already stay), in one transaction;
// false after an error (logged, nothing made): the database then lacks them and must not be used.
bool createDeferredIndexes(CVDBController& controller);

}  // namespace CVDBRebuild
