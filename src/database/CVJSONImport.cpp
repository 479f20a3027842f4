#include "src/database/CVJSONImport.h"

#include <sqlite3.h>

#include <memory>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/StringCompare.h"
#include "platform/mail/MCMonitoredInvocation.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MessageColors.h"
#include "platform/runtime/Send.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDBSwap.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CVTagValueRules.h"

namespace CVJSONImport {

namespace {

struct Row {
    uint64_t libraryID = 0;
    uint64_t gmailID = 0;
    ns::Dictionary tags;
};

void onMain(std::function<void()> fn) { ns::performOnMainThread(std::move(fn), false); }

// The file's tags for a row: each value skipped is the row's own (or absent, as in the row).
ns::Dictionary tagsForRow(const ns::Dictionary& fileTags, const ns::Array& skipped, const ns::Dictionary& rowTags) {
    ns::Dictionary tags = fileTags;
    for (const ns::Value& skip : skipped) {
        const std::string key = skip["key"].stringValue();
        auto own = rowTags.find(key);
        if (own == rowTags.end())
            tags.erase(key);
        else
            tags[key] = own->second;
    }
    return tags;
}

// The keywords a row holds as they are stored (an import keeps them so; new ones are composed).
std::vector<std::string> heldKeywords(const ns::Dictionary& rowTags) {
    std::vector<std::string> held;
    if (auto keywords = rowTags.find(kCVKeywordDataKey); keywords != rowTags.end() && keywords->second.isArray())
        for (const ns::Value& title : keywords->second.asArray())
            if (title.isString()) held.push_back(title.asString());
    return held;
}

// The priority of the colour writes the tagging window queues on the host's worker.
constexpr int kColourWritePriority = 7;

// The host's own colour of each message whose colour the import brought, as the tagging window
// sets it (on the main thread: queued on the host's worker); a message showing that colour already
// is left alone. Whether any write was queued.
bool setHostColours(const std::vector<std::pair<uint64_t, std::string>>& colours) {
    bool queued = false;
    for (const auto& [libraryID, text] : colours) {
        auto message = mail::LibraryMessages::messageWithLibraryID(libraryID);
        if (!message || !objc::respondsToSelector(message, "_CVsetBackgroundToColor:")) continue;
        const ns::Color colour = colorFromTagColorText(text);
        if (auto shown = mail::messageColor(message); shown && CVSameMessageColor(*shown, colour)) continue;
        objc::send(message, "_CVsetBackgroundToColor:", std::optional<ns::Color>(colour));
        queued = true;
    }
    return queued;
}

// The rows by tag id; none when they cannot all be read (logged, and the connection told).
std::optional<std::map<std::string, std::vector<Row>>> rowGroups(LanyxDatabase& database) {
    std::map<std::string, std::vector<Row>> groups;
    sqlite3* handle = database.sqliteHandle();
    if (!handle) return groups;
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT corvaneId,libraryId,gmailmsgID,tags FROM tagData WHERE corvaneID IS NOT NULL ORDER BY corvaneId";
    int rc = sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            const char* tagID = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            if (!tagID || !*tagID) continue;
            Row row;
            row.libraryID = static_cast<uint64_t>(sqlite3_column_int64(statement, 1));
            row.gmailID = static_cast<uint64_t>(sqlite3_column_int64(statement, 2));
            const char* tags = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
            row.tags = dictionaryWithTagJson(tags ? tags : "").value_or(ns::Dictionary{});
            groups[tagID].push_back(std::move(row));
        }
    }
    if (rc != SQLITE_DONE) {
        // Matched against the rows read so far, the file would be put back on only some messages.
        CVLogAlways("CVDB Err %d: %s\nQuery:%s", rc, sqlite3_errmsg(handle), sql);
        database.reportFailure(rc, sql, true);
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    sqlite3_finalize(statement);
    return groups;
}

// Where the text stops being UTF-8: the offset of the first character that is not well formed.
// Only looked for once the whole is known not to be UTF-8.
size_t invalidUTF8Offset(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
        if (!ns::isValidUTF8(text.substr(at, length))) return at;
        at += length;
    }
    return text.size();
}

// Why the text cannot be JSON at all, said before the parser's more general words: "" when it may be.
std::string brokenTextReason(std::string_view text) {
    if (!ns::isValidUTF8(text)) return "not UTF-8 at byte " + std::to_string(invalidUTF8Offset(text) + 1);
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
        return "not JSON: a NUL byte at byte " + std::to_string(nul + 1);
    return "";
}

}  // namespace

ns::Array skippedValues(const std::string& tagID, const ns::Dictionary& tags) {
    ns::Array skipped;
    for (const auto& [key, value] : tags) {
        std::string why = CVTagValueRefusal(key, value);
        // A key the record does not keep would be dropped on the way: said, never counted as a change.
        if (why.empty() && !CVIsRecordTagKey(key))
            why = key == kCVTickleDateIsSetDataKey
                      ? "not imported: the due-date state is not kept apart from the due date (\"" +
                            std::string(kCVTickleDateDataKey) + "\"), which gives it"
                      : "not imported: no tag is kept under " + ns::toJSON(ns::Value(key));
        if (why.empty()) continue;
        skipped.emplace_back(ns::Dictionary{
            {"record", ns::Value(tagID)}, {"key", ns::Value(key)}, {"value", value}, {"why", ns::Value(why)}});
    }
    return skipped;
}

bool importsNothing(const ns::Dictionary& tags, const ns::Array& skippedValues) {
    return !tags.empty() && skippedValues.size() >= tags.size();
}

std::optional<ImportTable> readExportFile(const std::string& path) {
    // An export holds a few hundred bytes per tagged message; a larger file is not read whole.
    ns::ReadOptions options;
    options.maxBytes = kMaxExportFileBytes;
    auto text = ns::readRegularFile(path, options);
    if (!text) return std::nullopt;
    ImportTable table;
    table.notExport = brokenTextReason(*text);
    if (!table.notExport.empty()) return table;
    ns::Error error;
    // Read whole: a value holding U+0000 is judged and listed as skipped, where one left out would
    // change the record (a keyword list read as empty clears the message's keywords).
    auto parsed = ns::parseJSONKeepingNul(*text, &error);
    if (!parsed) {
        CVLogAlways("Tag export file %s not read: %s", path.c_str(), error.message.c_str());
        // The reader's own words say where and why ("it ends too early", "nested too deeply").
        const std::string prefix = "Invalid JSON: ";
        table.notExport =
            "not JSON: " + (error.message.starts_with(prefix) ? error.message.substr(prefix.size()) : error.message);
        return table;
    }
    table.notExport = "not a tag export: no JSON object with a \"tagdata\" list";
    if (!parsed->isDictionary()) return table;
    const ns::Value& list = (*parsed)["tagdata"];
    if (!list.isArray()) return table;
    table.notExport.clear();
    table.isExport = true;
    table.recordCount = list.asArray().size();
    std::size_t place = 0;
    for (const ns::Value& entry : list.asArray()) {
        ++place;
        const ns::Value none;
        const ns::Value& tagID = entry.isDictionary() ? entry["cvId"] : none;
        const ns::Value& tags = entry.isDictionary() ? entry["tags"] : none;
        // A record that cannot be used whole is said, never taken as an empty one (which would clear).
        auto skipWhole = [&](const char* key, const ns::Value& value, const std::string& why) {
            ns::Dictionary skip{{"entry", ns::Value(static_cast<int64_t>(place))},
                                {"key", ns::Value(key)},
                                {"value", value},
                                {"why", ns::Value(why)}};
            if (tagID.isString() && !tagID.asString().empty()) skip["record"] = tagID;
            table.skipped.emplace_back(std::move(skip));
        };
        if (!entry.isDictionary()) {
            skipWhole("tagdata", entry, "not imported: the entry is no JSON object");
            continue;
        }
        if (!tagID.isString() || tagID.asString().empty()) {
            skipWhole("cvId", tagID, "not imported: the entry has no tag id (a text under \"cvId\")");
            continue;
        }
        if (!tags.isDictionary()) {
            skipWhole("tags", tags, "not imported: the entry's tags are no JSON object");
            continue;
        }
        if (auto first = table.entryByTagID.find(tagID.asString()); first != table.entryByTagID.end()) {
            const std::string earlier = "entry " + std::to_string(first->second);
            auto taken = table.tagsByTagID.find(tagID.asString());
            if (taken == table.tagsByTagID.end()) {
                skipWhole("cvId", tagID, "not imported: the tag id of " + earlier + ", which was skipped");
                continue;
            }
            const bool same = ns::Value(taken->second) == tags;
            if (!same)
                CVLogAlways("%s", ("Conflicted Import Data for persistentID " + tagID.asString() + "\n Using " +
                                   ns::toJSON(ns::Value(taken->second)))
                                      .c_str());
            skipWhole("cvId", tagID,
                      same ? "not imported again: the same tags as " + earlier + " of this tag id"
                           : "not imported: the tag id of " + earlier + ", whose tags are imported");
            continue;
        }
        ns::Array values = skippedValues(tagID.asString(), tags.asDictionary());
        for (ns::Value& value : values) (*value.mutableDictionary())["entry"] = ns::Value(static_cast<int64_t>(place));
        table.skipped.insert(table.skipped.end(), values.begin(), values.end());
        // Its tag id is taken, whatever it brings: a later entry of it is a second one either way.
        table.entryByTagID[tagID.asString()] = place;
        if (importsNothing(tags.asDictionary(), values)) {
            skipWhole("tags", tags, "not imported: none of its values can be taken, so the message keeps its tags");
            continue;
        }
        table.tagsByTagID.emplace(tagID.asString(), tags.asDictionary());
    }
    return table;
}

bool importTagsFromJsonFile(CVDBController& controller, const std::string& path, Handlers handlers) {
    auto table = readExportFile(path);
    if (!table) return false;
    auto shared = controller.shared_from_this();
    auto work = std::make_shared<ImportTable>(std::move(*table));
    auto status = [handlers](std::string text) {
        if (handlers.status) onMain([handlers, text] { handlers.status(text); });
    };
    status(CVStringWithFormat("Found %ld tags", static_cast<long>(work->recordCount)));

    return CVDBCore::performWriteOperationWithBlock(controller, [shared, work, handlers, status] {
        std::map<std::string, std::vector<Row>> groups;
        // Rows that cannot all be read (or are still being read from the message files) take nothing
        // of the file: the import completes having saved nothing, and the read's failure is its answer.
        bool readable = !shared->refusesWholeReads();
        if (auto database = shared->mainDatabase(); database && readable) {
            if (auto read = rowGroups(*database))
                groups = std::move(*read);
            else
                readable = false;
        }
        if (!readable) work->tagsByTagID.clear();
        status(CVStringWithFormat("Found %ld Messages", static_cast<long>(groups.size())));

        std::vector<CorvaneDataRef> records;
        std::string savedIDs;
        const ns::Array skippedAll = work->skipped;
        auto colours = std::make_shared<std::vector<std::pair<uint64_t, std::string>>>();
        // Records that reach no message: those whose tag id no row carries (a file of another
        // library, or messages not yet in the database).
        std::size_t unmatched = readable ? 0 : work->recordCount;
        for (const auto& [tagID, fileTags] : work->tagsByTagID) {
            const ns::Array skipped = skippedValues(tagID, fileTags);
            auto group = groups.find(tagID);
            if (group == groups.end()) {
                ++unmatched;
                continue;
            }
            for (const Row& row : group->second) {
                ns::Dictionary tags = skipped.empty() ? fileTags : tagsForRow(fileTags, skipped, row.tags);
                if (auto keywords = tags.find(kCVKeywordDataKey); keywords != tags.end())
                    keywords->second = CVComposedNewKeywords(keywords->second, heldKeywords(row.tags));
                if (auto colour = fileTags.find(kCVColorDataKey);
                    colour != fileTags.end() && colour->second.isString() && tags.count(kCVColorDataKey) &&
                    tags.at(kCVColorDataKey) == colour->second)
                    colours->emplace_back(row.libraryID, colour->second.asString());
                if (ns::Value(row.tags) == ns::Value(tags)) continue;
                auto record = std::make_shared<CorvaneData>(row.libraryID, row.gmailID, tagID, tags, std::nullopt);
                record->setInCorvaneDatabase(false);
                record->addInternalFlag(kCVInternalFlag_loadedFromDatabase);
                record->addInternalFlag(kCVInternalFlag_saveToDatabase | kCVInternalFlag_saveToFile);
                records.push_back(record);
                if (!savedIDs.empty()) savedIDs += ",";
                savedIDs += std::to_string(row.libraryID);
            }
        }
        // An empty list is said in words: the messages of the file hold its tags already, or none is here.
        CVLogAlways("Tags to save: %s", savedIDs.empty() ? "none" : savedIDs.c_str());
        if (!records.empty()) CVDataLibrary::_importFromTagDataArray(records);
        CVDBCore::saveTags(*shared, records, true, {});

        // Queued behind the save's batches (the queue runs one operation at a time, in order), so
        // the completion follows the last of them, once.
        const std::size_t fileRecords = work->recordCount;
        const std::size_t toSave = records.size();
        auto finish = [handlers, fileRecords, toSave, skippedAll, unmatched, colours] {
            CVRecountAllTagMailboxes();
            auto report = [handlers, fileRecords, toSave, skippedAll, unmatched] {
                if (handlers.skipped) handlers.skipped(skippedAll);
                if (handlers.unmatched) handlers.unmatched(unmatched);
                if (handlers.completion) handlers.completion(fileRecords, toSave);
            };
            onMain([colours, report] {
                // The report follows the colour writes, queued on the host's worker just before it.
                if (setHostColours(*colours))
                    mail::MCWorkerThread::addInvocationToQueue(mail::MCMonitoredInvocation::invocationWithSelector(
                        "setColor:highlightTextOnly:forMessages:", [report] { onMain(report); },
                        CVPluginLocalizedString("SETTING_COLOR_INVOCATION_NAME"), kColourWritePriority, false));
                else
                    report();
            });
        };
        if (!CVDBCore::performWriteOperationWithBlock(*shared, finish)) finish();
    });
}

}  // namespace CVJSONImport
