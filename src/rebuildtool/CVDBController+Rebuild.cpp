#include "src/rebuildtool/CVDBController+Rebuild.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StringCompare.h"
#include "src/database/CVDBController.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/tagdata/CVKeywordListFile.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"

namespace CVDBRebuild {

namespace {

// The library ids of the batch that already have a tag-data row. The rows are walked with the
// batch, both in id order: a look finds the first row at or after a batch id, and every batch id
// before that row is known to have none. A batch beyond every row (a new database's usual one) costs
// one look, not one per id. An id whose look fails counts as having a row: its row is deleted before
// it is written, which costs nothing when there is none, whereas one taken for absent would be
// written twice.
std::set<uint64_t> existingLibraryIDs(CVDatabase& database, const CVRebuildBatch& batch) {
    std::set<uint64_t> existing;
    sqlite3* handle = database.sqliteHandle();
    static const char* const kLookup = "select LibraryID from tagdata where LibraryID >= ? order by LibraryID limit 1";
    sqlite3_stmt* statement = nullptr;
    const int prepared = handle ? sqlite3_prepare_v2(handle, kLookup, -1, &statement, nullptr) : SQLITE_MISUSE;
    if (prepared != SQLITE_OK) {
        if (handle) {
            CVLogAlways("%s -- %s", sqlite3_errmsg(handle), kLookup);
            database.reportFailure(prepared, kLookup, true);
        }
        sqlite3_finalize(statement);
        for (const auto& entry : batch) existing.insert(entry.first);
        return existing;
    }
    for (auto it = batch.begin(); it != batch.end();) {
        sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(it->first));
        const int rc = sqlite3_step(statement);
        const sqlite3_int64 next = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            CVLogAlways("%s -- %s", sqlite3_errmsg(handle), kLookup);
            database.reportFailure(rc, kLookup, true);
        }
        sqlite3_reset(statement);
        if (rc == SQLITE_DONE) break;  // no row at or after this id
        if (rc != SQLITE_ROW) {
            existing.insert(it->first);
            ++it;
            continue;
        }
        const auto row = static_cast<uint64_t>(next);  // at or after a batch id: not negative
        if (row == it->first) {
            existing.insert(row);
            ++it;
        } else {
            it = batch.lower_bound(row);
        }
    }
    sqlite3_finalize(statement);
    return existing;
}

ns::Array stringsOf(const ns::Value& value) {
    ns::Array out;
    if (!value.isArray()) return out;
    for (const ns::Value& element : value.asArray())
        if (element.isString()) out.push_back(element);
    return out;
}

// The index a schema statement makes: the word after "IF NOT EXISTS".
std::string indexName(const std::string& statement) {
    static const std::string marker = "IF NOT EXISTS ";
    const std::size_t start = statement.find(marker);
    if (start == std::string::npos) return "";
    const std::size_t from = start + marker.size();
    return statement.substr(from, statement.find(' ', from) - from);
}

// The indexes the delete trigger finds secondary rows by (library id) and Gmail labels' rows by
// (Gmail id).
bool isTriggerIndex(const std::string& name) {
    static const std::set<std::string> names = {"idx_kw_libraryId", "idx_pr_libraryId", "idx_cal_libraryId",
                                                "idx_dt_libraryId", "gmailMsgID_index"};
    return names.count(name) > 0;
}

// The schema's index statements, those the delete trigger looks rows up by alone or all of them.
std::vector<std::string> indexStatements(bool triggerIndexesOnly) {
    std::vector<std::string> statements;
    for (const std::string& statement : CVDBSchema::indexStatements())
        if (!triggerIndexesOnly || isTriggerIndex(indexName(statement))) statements.push_back(statement);
    return statements;
}

// Runs the statements in one transaction; rolled back at the first error (logged).
bool runInTransaction(CVDBController& controller, const std::vector<std::string>& statements) {
    std::shared_ptr<CVDatabase> database = controller.mainDatabase();
    if (!database) return false;
    bool ok = true;
    database->performInDatabase([&] {
        database->executeUpdate("BEGIN TRANSACTION");
        for (const std::string& statement : statements) {
            database->executeUpdate(statement);
            if (CVDBController::logIfError(*database, statement)) {
                ok = false;
                database->executeUpdate("ROLLBACK TRANSACTION");
                return;
            }
        }
        database->executeUpdate("COMMIT TRANSACTION");
        ok = !CVDBController::logIfError(*database, "COMMIT TRANSACTION");
    });
    return ok;
}

// The statement that writes a tag-data row; the table name is a caller's constant.
std::string tagDataInsertStatement(const std::string& table) {
    return "INSERT OR REPLACE INTO " + table +
           " (LibraryID, tags, priority, notes,messageID,CorvaneID,GMailMsgID,serverTagState) VALUES "
           "(?, ?, ?, ?, ?, ?, ?, ?)";
}

// The tag-data rows of a batch, written through one statement prepared for the batch, each text
// bound where it lies (the entry outlives its step) instead of copied into a parameter list and
// again into SQLite. A row this cannot write is written by insertTagDictionary, which reports why.
class TagDataRows {
public:
    explicit TagDataRows(sqlite3* handle) {
        static const std::string sql = tagDataInsertStatement("tagdata");
        if (handle && sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement_);
            statement_ = nullptr;
        }
    }
    ~TagDataRows() { finish(); }
    void finish() {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
    TagDataRows(const TagDataRows&) = delete;
    TagDataRows& operator=(const TagDataRows&) = delete;

    // False when the row was not written.
    bool insert(int64_t libraryID, const std::string& tagJSON, const ns::Value* priority, const ns::Value* note,
                const std::string& messageID, const std::string& corvaneID, uint64_t gmailMsgId) {
        if (!statement_) return false;
        static const ns::Value kNull;
        sqlite3_bind_int64(statement_, 1, libraryID);
        sqlite3_bind_text64(statement_, 2, tagJSON.data(), tagJSON.size(), SQLITE_STATIC, SQLITE_UTF8);
        LanyxDatabase::bindObject(priority ? *priority : kNull, 3, statement_);
        LanyxDatabase::bindObject(note ? *note : kNull, 4, statement_);
        sqlite3_bind_text64(statement_, 5, messageID.data(), messageID.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_text64(statement_, 6, corvaneID.data(), corvaneID.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_int64(statement_, 7, static_cast<sqlite3_int64>(gmailMsgId));
        sqlite3_bind_int64(statement_, 8, 0);
        const int rc = sqlite3_step(statement_);
        sqlite3_reset(statement_);
        // The texts are the caller's: none stays bound past this row.
        sqlite3_clear_bindings(statement_);
        return rc == SQLITE_DONE;
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

bool dropDeferredIndexes(CVDBController& controller) {
    std::vector<std::string> drops;
    // The names are the schema's constants. A file made new lacks the indexes of the tag values
    // already: it is made for a first reading, which indexes them at its end as the tool does.
    for (const std::string& statement : indexStatements(false))
        drops.push_back("DROP INDEX IF EXISTS " + indexName(statement));
    return runInTransaction(controller, drops);
}

bool createDeferredIndexes(CVDBController& controller) { return runInTransaction(controller, indexStatements(false)); }

std::vector<std::string> gmailLabelsFromKeywordFile(const std::string& path) {
    std::vector<std::string> labels;
    std::optional<ns::Value> list = ns::readPropertyListFile(path);
    if (!list || !list->isArray()) return labels;
    for (const ns::Value& keyword : list->asArray()) {
        if (!keyword.isDictionary()) continue;
        const ns::Value& title = keyword["title"];
        if (title.isString() && (keyword["source"].integerValue() & 4)) labels.push_back(title.asString());
    }
    return labels;
}

const std::vector<std::string>& gmailLabels() {
    static const std::vector<std::string> labels = [] {
        std::optional<std::string> folder = CVquenbryPathCreateIfNeeded();
        if (!folder) return std::vector<std::string>();
        return gmailLabelsFromKeywordFile(ns::appendPathComponent(*folder, kCVKeywordListFileName));
    }();
    return labels;
}

bool insertTagDictionary(CVDBController& controller, const ns::Dictionary& tags,
                         const std::optional<std::string>& messageIDHeader, const std::string& corvaneID,
                         int64_t libraryID, uint64_t gmailMsgId, const std::string& tableName,
                         const std::string* tagJSON) {
    std::shared_ptr<CVDatabase> database = controller.mainDatabase();
    if (!database) return false;
    // The table name is the caller's constant, never outside input. The tag-data table's statement
    // is made once: a rebuild writes a row for every message.
    static const std::string kTagDataStatement = tagDataInsertStatement("tagdata");
    const std::string otherStatement = tableName == "tagdata" ? std::string() : tagDataInsertStatement(tableName);
    const std::string& sql = tableName == "tagdata" ? kTagDataStatement : otherStatement;
    // Looked for one by one among the few tags, without a string made of each key.
    const ns::Value* priority = nullptr;
    const ns::Value* note = nullptr;
    for (const auto& [key, value] : tags) {
        if (key == kCVPriorityDataKey) priority = &value;
        if (key == kCVNoteDataKey) note = &value;
    }
    // Built in place: a braced list would copy each text once more.
    ns::Array parameters;
    parameters.reserve(8);
    parameters.emplace_back(libraryID);
    parameters.emplace_back(tagJSON ? *tagJSON : corvaneJSON(tags));
    parameters.push_back(priority ? *priority : ns::Value());
    parameters.push_back(note ? *note : ns::Value());
    parameters.push_back(messageIDHeader ? ns::Value(*messageIDHeader) : ns::Value());
    parameters.emplace_back(corvaneID);
    parameters.emplace_back(gmailMsgId);
    parameters.emplace_back(0);
    database->executeUpdate(sql, parameters, true);
    int code = database->lastErrorCode();
    if (code != 0 && code != 101) {
        CVLogAlways("%d -- %s\nQuery:%s", code, database->lastErrorMessage().value_or("").c_str(), sql.c_str());
        return false;
    }
    if (note) ns::NotificationCenter::defaultCenter().post(kCorvaneSuggestionTagsDidChange);
    return true;
}

bool rebuildTagDataForMessageDataDictionary(CVDBController& controller, const CVRebuildBatch& batch) {
    std::shared_ptr<CVDatabase> database = controller.mainDatabase();
    if (!database) return false;

    const std::vector<std::string>& labels = gmailLabels();
    std::vector<std::string> upperLabels;
    upperLabels.reserve(labels.size());
    for (const std::string& label : labels) upperLabels.push_back(ns::toUpper(label));

    database->performInDatabase([&] {
        // The look for rows already there is part of the transaction: one read of the log's state
        // per batch, not one for the look and one for the writes (each takes and drops locks).
        database->executeUpdate("BEGIN TRANSACTION");
        const std::set<uint64_t> existing = existingLibraryIDs(*database, batch);
        // A database filled before it is indexed gets the indexes the delete trigger looks rows up
        // by when it first deletes, so that a library id met again never scans a table. Already
        // there, each is a look at the schema.
        if (!existing.empty())
            for (const std::string& statement : indexStatements(true)) {
                database->executeUpdate(statement);
                CVDBController::logIfError(*database, statement);
            }
        // Prepared after the indexes above: a schema change would make it prepare itself again.
        TagDataRows rows(database->sqliteHandle());
        for (const auto& [id, entry] : batch) {
            int64_t libraryID = static_cast<int64_t>(id);
            const ns::Dictionary& tags = entry.tagDict;
            if (existing.count(id)) {
                database->executeUpdate("delete From tagData where libraryID = ?", {ns::Value(libraryID)}, true);
                CVDBController::logIfError(*database, "delete From tagData where libraryID = ?");
                controller.tagRowsDeleted({id});
            }
            // The engine's readers made each entry's JSON text already ("" for no tags); an entry
            // built without it has its tags written out here.
            const bool hasJSON = !entry.tagJSON.empty() || tags.empty();
            const std::string madeJSON = hasJSON ? std::string() : corvaneJSON(tags);
            const std::string& tagJSON = hasJSON ? entry.tagJSON : madeJSON;
            const ns::Value* priority = nullptr;
            const ns::Value* note = nullptr;
            for (const auto& [key, value] : tags) {
                if (key == kCVPriorityDataKey) priority = &value;
                if (key == kCVNoteDataKey) note = &value;
            }
            if (rows.insert(libraryID, tagJSON, priority, note, entry.messageIDHeader, entry.corvaneID,
                            entry.gmailMessageID)) {
                if (note) ns::NotificationCenter::defaultCenter().post(kCorvaneSuggestionTagsDidChange);
            } else {
                // Nothing was written: the usual way writes it or logs why not.
                insertTagDictionary(controller, tags, entry.messageIDHeader, entry.corvaneID, libraryID,
                                    entry.gmailMessageID, "tagdata", &tagJSON);
            }

            // Looked for one by one among the few tags, without a string made of each key.
            auto find = [&](std::string_view key) -> const ns::Value* {
                for (const auto& [name, value] : tags)
                    if (name == key) return &value;
                return nullptr;
            };
            static const ns::Value kNone;
            const ns::Value* found = find(kCVKeywordDataKey);
            const ns::Value& keywords = found ? *found : kNone;
            // Only strings are keywords. A list of strings alone, the usual one, is written as it
            // stands rather than copied.
            const bool onlyStrings =
                keywords.isArray() && std::all_of(keywords.asArray().begin(), keywords.asArray().end(),
                                                  [](const ns::Value& keyword) { return keyword.isString(); });
            const ns::Value keywordStrings = onlyStrings ? ns::Value() : ns::Value(stringsOf(keywords));
            const ns::Value& keywordList = onlyStrings ? keywords : keywordStrings;
            controller._insertKeywords(keywordList, libraryID, "Keywords");

            ns::Array labelRows;
            if (!upperLabels.empty())
                for (const ns::Value& keyword : keywordList.asArray()) {
                    auto hit = std::find(upperLabels.begin(), upperLabels.end(), ns::toUpper(keyword.asString()));
                    if (hit != upperLabels.end()) labelRows.push_back(ns::Value(labels[hit - upperLabels.begin()]));
                }
            if (!labelRows.empty())
                controller._insertGmailLabels(ns::Value(labelRows), ns::Value(entry.gmailMessageID), "GmailLabels");

            if (const ns::Value* project = find(kCVProjectDataKey); project && !project->isNull())
                controller._insertProject(*project, libraryID, "Projects");
            if (const ns::Value* note = find(kCVNoteDataKey); note && !note->isNull())
                controller._insertNotes(*note, libraryID, "Notes");
            if (const ns::Value* due = find(kCVTickleDateDataKey))
                controller._insertDueDate(*due, libraryID, "DueDates");
            if (const ns::Value* tasks = find(kCVTasksDataKey))
                controller._insertICalTasks(*tasks, libraryID, "ICalUids");
            if (const ns::Value* events = find(kCVEventsDataKey))
                controller._insertICalEvents(*events, libraryID, "ICalUids");
        }
        rows.finish();  // before the commit: no statement of the batch is left open
        database->executeUpdate("COMMIT TRANSACTION");
        CVDBController::logIfError(*database, "COMMIT TRANSACTION");
    });
    return true;
}

}  // namespace CVDBRebuild
