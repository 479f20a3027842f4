#pragma once
// Putting back the tags of a JSON export (see CVDBExport.h) into the current tag database.
//
// Records are matched to rows by tag id alone, so the import survives a rebuilt database or a moved
// mail store, where library ids change but tag ids stay. Every row carrying a tag id of the file
// whose stored tags differ from the file's gets the file's tags whole (a message stored in several
// mailboxes gets them in every row); the new records go into the tag cache and through the save
// path, marked for the database and the message file.
//
// A value of the file that the tag would not take as a script sets it (CVTagValueRules.h: keywords
// that are no list of texts, a priority that is no whole number from 1 to 5, an empty or blank
// keyword, project or note, a follow-up date that is no date, a colour text that is no colour) is
// skipped: the row keeps its own value for that tag, and the skip is reported; so is a key that no
// tag is kept under (the record would drop it). The records that reach no message are counted.
//
// Each message whose colour the file brings shows it as its own (the host's message colour), set as
// the tagging window sets it.
//
// The file is read on the calling thread; the database step runs as one write operation. Nothing
// here waits for the main thread: status texts and the completion are sent to it, and the
// completion runs once, after the save's last batch and the host's colour writes.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class CVDBController;

namespace CVJSONImport {

// What is read of an export file: the number of entries of its "tagdata" list and the tags of each
// distinct tag id ("cvId"); for a tag id met twice with different tags the first entry's are kept.
struct ImportTable {
    std::size_t recordCount = 0;
    std::map<std::string, ns::Dictionary> tagsByTagID;
    std::map<std::string, std::size_t> recordsByTagID;  // the entries of each tag id
    std::size_t unusableRecords = 0;                    // entries without a tag id or tags
    bool isExport = false;                              // a JSON object with a "tagdata" list
    // When it is not: why, in words ("not UTF-8 at byte 12", "not JSON: it ends too early",
    // "not JSON: nested too deeply", "not a tag export: no JSON object with a "tagdata" list").
    std::string notExport;
};

// One value of a record that the import did not take, or a key it does not import: {"record": tag
// id, "key", "value", "why"}.
ns::Array skippedValues(const std::string& tagID, const ns::Dictionary& tags);
// None when the file cannot be read, is not a regular file or is larger than kMaxExportFileBytes;
// an empty table saying why (and a log line when it is not JSON, say for a number beyond the double
// range) when it is not an export.
std::optional<ImportTable> readExportFile(const std::string& path);
inline constexpr std::size_t kMaxExportFileBytes = std::size_t{256} << 20;

struct Handlers {
    // Status texts ("Found %ld tags", then "Found %ld Messages"), on the main thread.
    std::function<void(const std::string& status)> status;
    // Once, on the main thread, just before the completion: the values skipped (skippedValues of
    // each record of the file, in tag id order).
    std::function<void(const ns::Array& skipped)> skipped;
    // Once, on the main thread, after `skipped`: the number of the file's records that matched no
    // message (no row carries their tag id, or they have no tag id or tags).
    std::function<void(std::size_t unmatched)> unmatched;
    // Once, on the main thread, after the tag mailboxes were asked to recount: the number of
    // records in the file and the number of records saved.
    std::function<void(std::size_t fileRecords, std::size_t recordsToSave)> completion;
};

// Reads the file and queues the database step. False (nothing shown, nothing changed) when the
// file cannot be read or there is no database queue.
bool importTagsFromJsonFile(CVDBController& controller, const std::string& path, Handlers handlers);

}  // namespace CVJSONImport
