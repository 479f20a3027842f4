#include "src/database/CVJSONImport.h"

#include <sqlite3.h>

#include <memory>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/RunLoop.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDBSwap.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVTagJSON.h"

namespace CVJSONImport {

namespace {

struct Row {
    uint64_t libraryID = 0;
    uint64_t gmailID = 0;
    ns::Dictionary tags;
};

void onMain(std::function<void()> fn) { ns::performOnMainThread(std::move(fn), false); }

std::map<std::string, std::vector<Row>> rowGroups(LanyxDatabase& database) {
    std::map<std::string, std::vector<Row>> groups;
    sqlite3* handle = database.sqliteHandle();
    if (!handle) return groups;
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT corvaneId,libraryId,gmailmsgID,tags FROM tagData WHERE corvaneID IS NOT NULL ORDER BY corvaneId";
    if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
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
    sqlite3_finalize(statement);
    return groups;
}

}  // namespace

std::optional<ImportTable> readExportFile(const std::string& path) {
    // An export holds a few hundred bytes per tagged message; a larger file is not read whole.
    ns::ReadOptions options;
    options.maxBytes = kMaxExportFileBytes;
    auto text = ns::readRegularFile(path, options);
    if (!text) return std::nullopt;
    ImportTable table;
    ns::Error error;
    auto parsed = ns::parseJSON(*text, &error);
    if (!parsed) CVLogAlways("Tag export file %s not read: %s", path.c_str(), error.message.c_str());
    if (!parsed || !parsed->isDictionary()) return table;
    const ns::Value& list = (*parsed)["tagdata"];
    if (!list.isArray()) return table;
    table.isExport = true;
    table.recordCount = list.asArray().size();
    for (const ns::Value& entry : list.asArray()) {
        if (!entry.isDictionary()) continue;
        const ns::Value& tagID = entry["cvId"];
        const ns::Value& tags = entry["tags"];
        if (!tagID.isString() || tagID.asString().empty() || !tags.isDictionary()) continue;
        auto [existing, added] = table.tagsByTagID.emplace(tagID.asString(), tags.asDictionary());
        if (!added && !(ns::Value(existing->second) == tags))
            CVLogAlways("%s", ("Conflicted Import Data for persistentID " + tagID.asString() + "\n Using " +
                               ns::toJSON(ns::Value(existing->second)))
                                  .c_str());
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
        if (auto database = shared->mainDatabase()) groups = rowGroups(*database);
        status(CVStringWithFormat("Found %ld Messages", static_cast<long>(groups.size())));

        std::vector<CorvaneDataRef> records;
        std::string savedIDs;
        for (const auto& [tagID, tags] : work->tagsByTagID) {
            auto group = groups.find(tagID);
            if (group == groups.end()) continue;
            for (const Row& row : group->second) {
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
        CVLogAlways("%s", ("Tags to save: " + savedIDs).c_str());
        if (!records.empty()) CVDataLibrary::_importFromTagDataArray(records);
        CVDBCore::saveTags(*shared, records, true, {});

        // Queued behind the save's batches (the queue runs one operation at a time, in order), so
        // the completion follows the last of them, once.
        const std::size_t fileRecords = work->recordCount;
        const std::size_t toSave = records.size();
        auto finish = [handlers, fileRecords, toSave] {
            CVRecountAllTagMailboxes();
            if (handlers.completion)
                onMain([handlers, fileRecords, toSave] { handlers.completion(fileRecords, toSave); });
        };
        if (!CVDBCore::performWriteOperationWithBlock(*shared, finish)) finish();
    });
}

}  // namespace CVJSONImport
