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
// tag is kept under (the record would drop it). A record's tags replace the message's whole, so an
// empty tags object clears them; but a record none of whose values can be taken changes nothing
// (it would otherwise clear the message as an empty one does), and is reported as skipped whole,
// as are a record whose tags are no object or that has no tag id, and a second record of a tag id
// (the first one's tags are imported). The records that reach no message are counted.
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
// distinct tag id ("cvId") that has a value to import (or none at all: an empty object); for a tag
// id met twice the first entry's tags are kept.
struct ImportTable {
    std::size_t recordCount = 0;
    std::map<std::string, ns::Dictionary> tagsByTagID;
    std::map<std::string, std::size_t> entryByTagID;  // the place (from 1) of each tag id's entry taken
    // What is not imported, in file order: each value skipped (skippedValues) and each entry
    // skipped whole, {"entry": place, "record": tag id when it has one, "key", "value", "why"}.
    ns::Array skipped;
    bool isExport = false;  // a JSON object with a "tagdata" list
    // When it is not: why, in words ("not UTF-8 at byte 12", "not JSON: it ends too early",
    // "not JSON: nested too deeply", "not a tag export: no JSON object with a "tagdata" list").
    std::string notExport;
};

// One value of a record that the import did not take, or a key it does not import: {"record": tag
// id, "key", "value", "why"}.
ns::Array skippedValues(const std::string& tagID, const ns::Dictionary& tags);
// Whether a record of these tags is skipped whole: it has values, and none of them is imported.
bool importsNothing(const ns::Dictionary& tags, const ns::Array& skippedValues);
// None when the file cannot be read, is not a regular file or is larger than kMaxExportFileBytes;
// an empty table saying why (and a log line when it is not JSON, say for a number beyond the double
// range) when it is not an export.
std::optional<ImportTable> readExportFile(const std::string& path);
inline constexpr std::size_t kMaxExportFileBytes = std::size_t{256} << 20;

struct Handlers {
    // Status texts ("Found %ld tags", then "Found %ld Messages"), on the main thread.
    std::function<void(const std::string& status)> status;
    // Once, on the main thread, just before the completion: what was skipped (ImportTable::skipped).
    std::function<void(const ns::Array& skipped)> skipped;
    // Once, on the main thread, after `skipped`: the number of the file's records that matched no
    // message (no row carries their tag id); a record skipped whole is not counted here.
    std::function<void(std::size_t unmatched)> unmatched;
    // Once, on the main thread, after the tag mailboxes were asked to recount: the number of
    // records in the file and the number of records saved.
    std::function<void(std::size_t fileRecords, std::size_t recordsToSave)> completion;
};

// Reads the file and queues the database step. False (nothing shown, nothing changed) when the
// file cannot be read or there is no database queue.
bool importTagsFromJsonFile(CVDBController& controller, const std::string& path, Handlers handlers);

}  // namespace CVJSONImport
