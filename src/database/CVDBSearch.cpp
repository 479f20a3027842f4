// The read side of the tag database: index sets of library ids for the tag criteria, the follow-up
// groups, the keyword and project indexes, the lists for suggestions and the Gmail label writes.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryMessages.h"
#include "src/database/CVDBController+Core.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVTagJSON.h"

namespace {

using IndexMap = std::map<std::string, LanyxIndexSet>;

// Upper-casing of index keys: the platform's locale-independent upper case.
std::string upper(const std::string& text) { return ns::toUpper(text); }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs work as a read operation on the controller's queue while it has a database. While the tags
// are being read (again) from their files the read still runs, but is noted as refused, so that the
// command waiting for it answers that rather than the rows there are so far.
template <class F>
bool read(CVDBController& controller, F&& work) {
    auto db = controller.mainDatabase();
    if (!db) return false;
    controller.refusesWholeReads();
    return controller.performReadAndWait([&] { work(*db); });
}

// The same for a read of one message's row, which a first reading of the message files does not
// refuse (the row is there or not, as for any message whose file was not read yet).
template <class F>
bool readRow(CVDBController& controller, F&& work) {
    auto db = controller.mainDatabase();
    if (!db) return false;
    controller.refusesReads();
    return controller.performReadAndWait([&] { work(*db); });
}

LanyxIndexSet difference(const LanyxIndexSet& all, const LanyxIndexSet& minus) {
    LanyxIndexSet out;
    std::set_difference(all.begin(), all.end(), minus.begin(), minus.end(), std::inserter(out, out.end()));
    return out;
}

bool matches(const std::string& key, const std::string& text, uint64_t options) {
    switch (options) {
        case CVDBCore::kCVMatchContains:
            return key.find(text) != std::string::npos;
        case CVDBCore::kCVMatchBeginsWith:
            return key.rfind(text, 0) == 0;
        case CVDBCore::kCVMatchEndsWith:
            return key.size() >= text.size() && key.compare(key.size() - text.size(), text.size(), text) == 0;
        case CVDBCore::kCVMatchAny:
            return true;
        default:
            return false;
    }
}

std::optional<LanyxIndexSet> search(const CVDBController::IndexCache& index, const std::string& text,
                                    uint64_t options) {
    if (!index)
        return options == CVDBCore::kCVMatchEquals ? std::nullopt : std::optional<LanyxIndexSet>(LanyxIndexSet{});
    if (text.empty()) return LanyxIndexSet{};
    const std::string key = upper(text);
    if (options == CVDBCore::kCVMatchEquals) {
        auto it = index->find(key);
        if (it == index->end()) return std::nullopt;
        return it->second;
    }
    LanyxIndexSet out;
    for (const auto& [name, ids] : *index)
        if (matches(name, key, options)) out.insert(ids.begin(), ids.end());
    return out;
}

// The same answer as search's, as an index set: an equal key's set is read straight into it, and
// the sets of several matching keys are gathered and ordered once.
std::optional<CVIndexSet> searchSet(const CVDBController::IndexCache& index, const std::string& text,
                                    uint64_t options) {
    if (!index) return options == CVDBCore::kCVMatchEquals ? std::nullopt : std::optional<CVIndexSet>(CVIndexSet{});
    if (text.empty()) return CVIndexSet{};
    const std::string key = upper(text);
    if (options == CVDBCore::kCVMatchEquals) {
        auto it = index->find(key);
        if (it == index->end()) return std::nullopt;
        return CVIndexSet::cvIndexSetWithNumberSet(it->second);
    }
    std::vector<uint64_t> out;
    for (const auto& [name, ids] : *index)
        if (matches(name, key, options)) out.insert(out.end(), ids.begin(), ids.end());
    return CVIndexSet::cvIndexSetWithIndexes(std::move(out));
}

// Whole-text check that the statement is one read-only query, prepared by SQLite itself. A query
// that cannot be prepared is a failed read (a damaged schema fails here).
bool isSingleReadOnlyQuery(CVDatabase& db, sqlite3* handle, const std::string& sql, std::string& reason) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size()), &statement, &tail);
    bool ok = false;
    if (rc != SQLITE_OK) {
        reason = sqlite3_errmsg(handle);
        db.reportFailure(rc, sql, true);
    } else if (!statement) {
        reason = "no statement";
    } else if (tail && std::string(tail).find_first_not_of(" \t\r\n;") != std::string::npos) {
        reason = "more than one statement";
    } else if (!sqlite3_stmt_readonly(statement) || sqlite3_column_count(statement) < 1) {
        reason = "not a read-only query";
    } else {
        ok = true;
    }
    sqlite3_finalize(statement);
    return ok;
}

// The rows a patch reads again: (keyword, label or project text, library id).
using Rows = std::vector<std::pair<std::string, uint64_t>>;

// Library ids as an SQL list; they are numbers, so nothing of outside text reaches the statement.
std::string idList(const LanyxIndexSet& ids) {
    std::string list;
    for (uint64_t id : ids) {
        if (!list.empty()) list += ',';
        list += std::to_string(id);
    }
    return list;
}

// False when the query failed.
bool readRows(CVDatabase& db, const std::string& sql, Rows& rows) {
    auto result = db.executeQuery(sql);
    if (!result || result->errorCode() != 0 || db.hadError()) return false;
    for (const auto& row : *result)
        rows.emplace_back(row->stringForColumnIndex(0), static_cast<uint64_t>(row->longForColumnIndex(1)));
    return true;
}

// Reads again the keywords and Gmail labels of the noted rows (and of every row of a noted Gmail
// message) and patches the index with them. Answers the number of rows read; none when a query
// failed (the index is then not to be kept).
std::optional<std::size_t> patchKeywordIndex(CVDatabase& db, IndexMap& index, CVDBIndexCache::Update& update) {
    LanyxIndexSet& ids = update.libraryIDs;
    if (!update.gmailIDs.empty()) {
        auto result =
            db.executeQuery("SELECT LibraryID FROM tagdata WHERE GMailMsgID IN (" + idList(update.gmailIDs) + ")");
        if (!result || result->errorCode() != 0 || db.hadError()) return std::nullopt;
        for (const auto& row : *result) ids.insert(static_cast<uint64_t>(row->longForColumnIndex(0)));
    }
    if (ids.empty()) return 0;
    const std::string list = idList(ids);
    Rows rows;
    const bool read =
        readRows(db,
                 "SELECT keyword, LibraryID FROM Keywords WHERE keyword IS NOT NULL AND LibraryID IN (" + list + ")",
                 rows) &&
        readRows(db,
                 "SELECT gmailLabels.label, tagdata.LibraryID FROM tagdata JOIN gmailLabels ON tagdata.GMailMsgID = "
                 "gmailLabels.GMailMsgID WHERE tagdata.GMailMsgID > 0 AND gmailLabels.label IS NOT NULL AND "
                 "tagdata.LibraryID IN (" +
                     list + ")",
                 rows);
    CVDBIndexCache::patch(index, ids, rows);
    if (!read) return std::nullopt;
    return rows.size();
}

// Runs `run` inside a database read when sql is one read-only query; anything else is logged and
// not run.
template <class F>
void checkedQuery(CVDBController& controller, const std::string& sql, F&& run) {
    read(controller, [&](CVDatabase& db) {
        std::string reason;
        sqlite3* handle = db.sqliteHandle();
        if (!handle) {
            db.isOpen() || db.open();
            handle = db.sqliteHandle();
        }
        if (!handle || !isSingleReadOnlyQuery(db, handle, sql, reason)) {
            CVLogAlways("CVDB refused query (%s): %s", handle ? reason.c_str() : "no connection", sql.c_str());
            return;
        }
        run(db);
    });
}

}  // namespace

namespace CVDBCore {

// The keyword and project indexes are kept only from inside the read that built or patched them: a
// save notes its rows on the same queue, so an index kept after its read could hide a change
// written in between.
CVDBController::IndexCache messageIndexesByKeywords(CVDBController& controller) {
    // A kept index answers without a read: while the tags are being read it is no whole answer either.
    if (auto cached = controller.keywordCache()) {
        controller.refusesWholeReads();
        return cached;
    }
    auto start = std::chrono::steady_clock::now();
    CVDBController::IndexCache answer;
    const bool abstract = CVDefaults::sharedDefaults().boolForKey("useAbstractSearch");
    read(controller, [&](CVDatabase& db) {
        CVDBIndexCache& cache = controller.keywordIndex();
        if ((answer = cache.current())) return;  // another search brought it up to date first
        auto update = cache.beginUpdate();
        std::shared_ptr<IndexMap> index = std::move(update.index);
        if (index) {
            const auto rows = patchKeywordIndex(db, *index, update);
            // An index patched from a failed read would hide those rows until they change again.
            cache.finishUpdate(update, rows ? index : nullptr);
            CVLog("logSearchTimes", "MessageIDByKeywords read %zu rows again in %0.4f seconds  (%zu keywords;)",
                  rows.value_or(0), secondsSince(start), index->size());
        } else if (abstract) {
            auto result = db.executeQuery(
                "select keyword, LibraryID from keywords UNION select label as keyword,LibraryID from tagdata left "
                "join "
                "gmailLabels on tagdata.gmailmsgID = gmailLabels.gmailMsgID where keyword is not null order by keyword "
                "collate nocase",
                {}, true);
            // A read that failed answers no index, and none is kept: the next search reads again.
            if (result->errorCode() != 0) {
                cache.finishUpdate(update, nullptr);
                return;
            }
            index = std::make_shared<IndexMap>();
            auto keyword = result->columnIndexForName("keyword");
            auto library = result->columnIndexForName("LibraryID");
            if (keyword && library)
                for (const auto& row : *result)
                    (*index)[upper(row->stringForColumnIndex(*keyword))].insert(
                        static_cast<uint64_t>(row->longForColumnIndex(*library)));
            cache.finishUpdate(update, index);
            CVLog("logSearchTimes", "MessageIDByKeywords abstracted search took %0.4f seconds  (%zu keywords;)",
                  secondsSince(start), index->size());
        } else {
            bool complete = false;
            index = std::make_shared<IndexMap>(db.messageIndexesByKeyword(&complete));
            if (!complete) {
                cache.finishUpdate(update, nullptr);
                return;
            }
            cache.finishUpdate(update, index);
            CVLog("logSearchTimes",
                  "[logSearchTimes] MessageIDByKeywords low level search took %0.4f seconds  (%zu keywords;)",
                  secondsSince(start), index->size());
        }
        answer = index;
    });
    return answer;
}

CVDBController::IndexCache messageIndexesByProjects(CVDBController& controller) {
    if (auto cached = controller.projectCache()) {
        controller.refusesWholeReads();
        return cached;
    }
    auto start = std::chrono::steady_clock::now();
    CVDBController::IndexCache answer;
    std::size_t rows = 0;
    std::size_t projects = 0;
    read(controller, [&](CVDatabase& db) {
        CVDBIndexCache& cache = controller.projectIndex();
        if ((answer = cache.current())) return;
        auto update = cache.beginUpdate();
        std::shared_ptr<IndexMap> index = std::move(update.index);
        if (index) {
            Rows again;
            const bool read = update.libraryIDs.empty() ||
                              readRows(db,
                                       "SELECT ifnull(project, ''), LibraryID FROM projects WHERE LibraryID IN (" +
                                           idList(update.libraryIDs) + ")",
                                       again);
            CVDBIndexCache::patch(*index, update.libraryIDs, again);
            rows = again.size();
            cache.finishUpdate(update, read ? index : nullptr);
        } else {
            index = std::make_shared<IndexMap>();
            sqlite3* handle = db.sqliteHandle();
            sqlite3_stmt* statement = nullptr;
            constexpr const char* kProjects = "SELECT project, LibraryID FROM projects";
            int rc = handle ? sqlite3_prepare_v2(handle, kProjects, -1, &statement, nullptr) : SQLITE_MISUSE;
            if (rc == SQLITE_OK)
                while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
                    const unsigned char* text = sqlite3_column_text(statement, 0);
                    (*index)[upper(text ? reinterpret_cast<const char*>(text) : "")].insert(
                        static_cast<uint64_t>(sqlite3_column_int64(statement, 1)));
                    ++rows;
                }
            if (rc != SQLITE_DONE) {
                // The rows read so far are not the whole index: none is kept, and the answer is empty.
                CVLogAlways(" Query Failed, Error: %d \"%s\"", rc, handle ? sqlite3_errmsg(handle) : "no connection");
                if (handle) db.reportFailure(rc, kProjects, true);
                sqlite3_finalize(statement);
                cache.finishUpdate(update, nullptr);
                index = std::make_shared<IndexMap>();
                answer = index;
                return;
            }
            sqlite3_finalize(statement);
            cache.finishUpdate(update, index);
        }
        projects = index->size();
        answer = index;
    });
    if (!answer) answer = std::make_shared<const IndexMap>();
    CVLogBug(569, "messageIndexesByProject: %zu projects %zu messages took %.4f seconds", projects, rows,
             secondsSince(start));
    return answer;
}

std::optional<LanyxIndexSet> messageIndexesWithKeyword(CVDBController& controller, const std::string& keyword,
                                                       uint64_t options) {
    return search(messageIndexesByKeywords(controller), keyword, options);
}

std::optional<CVIndexSet> messageIndexSetWithKeyword(CVDBController& controller, const std::string& keyword,
                                                     uint64_t options) {
    return searchSet(messageIndexesByKeywords(controller), keyword, options);
}

std::optional<LanyxIndexSet> messageIndexesWithoutKeyword(CVDBController& controller, const std::string& keyword) {
    auto all = allLibraryIndexes(controller);
    if (!all) return std::nullopt;
    auto with = messageIndexesWithKeyword(controller, keyword, kCVMatchEquals);
    return with ? difference(*all, *with) : *all;
}

std::optional<LanyxIndexSet> messageIndexesWithNoKeywords(CVDBController& controller) {
    auto all = allLibraryIndexes(controller);
    if (!all) return std::nullopt;
    auto index = messageIndexesByKeywords(controller);
    LanyxIndexSet tagged;
    if (index)
        for (const auto& [key, ids] : *index) tagged.insert(ids.begin(), ids.end());
    return difference(*all, tagged);
}

std::optional<LanyxIndexSet> messageIndexesWithProject(CVDBController& controller, const std::string& project,
                                                       uint64_t options) {
    if (!controller.mainDatabase())
        return options == kCVMatchEquals ? std::nullopt : std::optional<LanyxIndexSet>(LanyxIndexSet{});
    return search(messageIndexesByProjects(controller), project, options);
}

std::optional<CVIndexSet> messageIndexSetWithProject(CVDBController& controller, const std::string& project,
                                                     uint64_t options) {
    if (!controller.mainDatabase())
        return options == kCVMatchEquals ? std::nullopt : std::optional<CVIndexSet>(CVIndexSet{});
    return searchSet(messageIndexesByProjects(controller), project, options);
}

std::optional<LanyxIndexSet> messageIndexesWithoutProject(CVDBController& controller, const std::string& project) {
    auto all = allLibraryIndexes(controller);
    if (!all) return std::nullopt;
    auto with = messageIndexesWithProject(controller, project, kCVMatchEquals);
    return with ? difference(*all, *with) : *all;
}

LanyxIndexSet messageIndexesWithNoProject(CVDBController& controller) {
    LanyxIndexSet out;
    read(controller, [&](CVDatabase& db) {
        out = db.rowIndexesForQuery(
            "select distinct LibraryID from tagData where libraryID not in (select distinct libraryID from projects )",
            {}, true);
    });
    return out;
}

LanyxIndexSet messageIndexesWithCalendarItems(CVDBController& controller) {
    LanyxIndexSet out;
    read(controller,
         [&](CVDatabase& db) { out = db.rowIndexesForQuery("select distinct LibraryID from iCalUids", {}, true); });
    return out;
}

LanyxIndexSet messageIndexesWithGmailLabel(CVDBController& controller, const std::string& label) {
    LanyxIndexSet out;
    read(controller, [&](CVDatabase& db) {
        out = db.rowIndexesForQuery(
            " select distinct LibraryID from tagdata left join gmailLabels on tagdata.gmailmsgID = "
            "gmailLabels.gmailMsgID "
            "where label like ?",
            {ns::Value(label)}, true);
    });
    return out;
}

std::optional<LanyxIndexSet> allLibraryIndexes(CVDBController& controller) {
    std::optional<LanyxIndexSet> out;
    read(controller, [&](CVDatabase& db) { out = db.rowIndexesForQuery("select LibraryID from tagData", {}, true); });
    return out;
}

LanyxIndexSet messageIndexesMatchingQueryString(CVDBController& controller, const std::string& sql,
                                                const ns::Array& parameters, bool cacheQuery) {
    LanyxIndexSet out;
    checkedQuery(controller, sql, [&](CVDatabase& db) { out = db.rowIndexesForQuery(sql, parameters, cacheQuery); });
    return out;
}

CVIndexSet messageIndexSetMatchingQueryString(CVDBController& controller, const std::string& sql,
                                              const ns::Array& parameters, bool cacheQuery) {
    CVIndexSet out;
    checkedQuery(controller, sql, [&](CVDatabase& db) {
        out = CVIndexSet::cvIndexSetWithIndexes(db.rowIndexArrayForQuery(sql, parameters, cacheQuery));
    });
    return out;
}

std::map<std::string, LanyxIndexSet> messageIndexesByTickleDateGroups(CVDBController& controller) {
    std::map<std::string, LanyxIndexSet> groups;
    if (!controller.mainDatabase()) return groups;
    const ns::Date now = ns::Clock::now();
    const ns::Date today = ns::startOfDay(now);
    const ns::Date tomorrow = ns::startOfDay(ns::addDays(today, 1));
    auto& defaults = CVDefaults::sharedDefaults();
    const int64_t type = defaults.integerForKey("tickleMailboxDivideType");
    // The divide is a day count of the settings: clamped to a century either way, as every other
    // reader clamps it, so that 1 + days cannot overflow.
    const int64_t d = std::clamp<int64_t>(defaults.integerForKey("tickleMailboxDivideValue"), -36525, 36525);
    int64_t days = d;
    if (type != 1) {
        int64_t k = d - ns::components(today).weekday;
        if (k < 0) k += 7;
        days = k;
    }
    const ns::Date upcomingEnd = ns::startOfDay(ns::addDays(today, static_cast<int>(1 + days)));
    LanyxIndexSet past, present, upcoming, future;
    // Every full recount reads every due date: stepped straight from the statement, without a
    // result object per row.
    bool failed = false;
    std::string failure;
    bool ran = read(controller, [&](CVDatabase& db) {
        sqlite3* handle = db.sqliteHandle();
        if (!handle) {
            db.isOpen() || db.open();
            handle = db.sqliteHandle();
        }
        sqlite3_stmt* statement = nullptr;
        constexpr const char* kDueDates = "select date, LibraryID from duedates";
        if (int rc = handle ? sqlite3_prepare_v2(handle, kDueDates, -1, &statement, nullptr) : SQLITE_MISUSE;
            rc != SQLITE_OK) {
            if (statement) sqlite3_finalize(statement);
            failed = true;
            failure = handle ? sqlite3_errmsg(handle) : "no connection";
            if (handle) db.reportFailure(rc, kDueDates, true);
            return;
        }
        int step;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            const ns::Date when = ns::Date::fromUnix(sqlite3_column_double(statement, 0));
            const auto id = static_cast<uint64_t>(sqlite3_column_int64(statement, 1));
            if (when < today)
                past.insert(id);
            else if (when < tomorrow)
                present.insert(id);
            else if (when < upcomingEnd)
                upcoming.insert(id);
            else
                future.insert(id);
        }
        failed = step != SQLITE_DONE;
        if (failed) {
            failure = sqlite3_errmsg(handle);
            db.reportFailure(step, kDueDates, true);
        }
        sqlite3_finalize(statement);
    });
    if (!ran) return groups;
    // A failed read answers empty groups, as a query that answers no rows does.
    if (failed) {
        CVLogAlways("CVDB could not read the due dates: %s", failure.c_str());
        past.clear(), present.clear(), upcoming.clear(), future.clear();
    }
    if (defaults.boolForKey("excludePastEventsFromDueDateQueries")) {
        auto events = messageIndexesMatchingQueryString(
            controller, "select distinct LibraryID from iCalUids where type = 1", {}, true);
        auto tasks = messageIndexesMatchingQueryString(
            controller, "select distinct LibraryID from iCalUids where type = 0", {}, true);
        past = difference(past, difference(events, tasks));
    }
    groups[kCVTickleGroupPastDue] = std::move(past);
    groups[kCVTickleGroupToday] = std::move(present);
    groups[kCVTickleGroupUpcoming] = std::move(upcoming);
    groups[kCVTickleGroupFuture] = std::move(future);
    return groups;
}

std::vector<std::string> allKeywords(CVDBController& controller) {
    std::vector<std::string> out;
    read(controller, [&](CVDatabase& db) {
        out = db.executeSingleColumnQuery("select distinct keyword from keywords order by keyword collate nocase", {},
                                          true);
    });
    return out;
}

std::vector<std::string> allGmailLabels(CVDBController& controller) {
    std::vector<std::string> out;
    read(controller, [&](CVDatabase& db) {
        out = db.executeSingleColumnQuery("select distinct label from gmaillabels order by label collate nocase", {},
                                          true);
    });
    return out;
}

namespace {
std::vector<std::string> namedColumn(CVDBController& controller, const std::string& sql, const std::string& column) {
    std::vector<std::string> out;
    read(controller, [&](CVDatabase& db) {
        auto result = db.executeQuery(sql);
        auto index = result->columnIndexForName(column);
        if (!index) return;
        for (const auto& row : *result) out.push_back(row->stringForColumnIndex(*index));
    });
    return out;
}
}  // namespace

std::vector<std::string> allProjects(CVDBController& controller) {
    return namedColumn(controller, "select project from projects group by project order by project collate nocase;",
                       "project");
}

std::vector<std::string> allNotes(CVDBController& controller) {
    return namedColumn(controller, "select distinct notes from tagData where notes !='' order by notes collate nocase",
                       "notes");
}

std::string jsonDataForLibraryID(CVDBController& controller, uint64_t libraryID) {
    std::string json = "{}";
    readRow(controller, [&](CVDatabase& db) {
        auto result = db.executeQuery("select tags from tagdata where LibraryID = ?",
                                      {ns::Value(std::to_string(libraryID))}, true);
        // NULL reads as "" in a result row; both answer "{}".
        if (result->count() > 0 && !result->rowAtIndex(0)->stringForColumnIndex(0).empty())
            json = result->rowAtIndex(0)->stringForColumnIndex(0);
    });
    return json;
}

std::optional<ns::Dictionary> tagDictionaryForLibraryID(CVDBController& controller, uint64_t libraryID) {
    std::optional<ns::Dictionary> out;
    readRow(controller, [&](CVDatabase& db) {
        auto result = db.executeQuery("select tags, tags is null from tagdata where LibraryID = ?",
                                      {ns::Value(static_cast<int64_t>(libraryID))}, true);
        if (result->count() == 0 || result->rowAtIndex(0)->boolForColumnIndex(1)) return;
        const std::string text = result->rowAtIndex(0)->stringForColumnIndex(0);
        if (text.empty() || text == "{}") {
            out = ns::Dictionary{};
            return;
        }
        out = CVDictionaryWithJsonString(text);
    });
    return out;
}

std::vector<mail::LibraryMessageRef> messagesWithCalItemWithUID(CVDBController& controller, const std::string& uid) {
    LanyxIndexSet ids;
    read(controller, [&](CVDatabase& db) {
        ids = db.rowIndexesForQuery("select distinct libraryID from iCalUids where uid = ?", {ns::Value(uid)});
    });
    std::vector<mail::LibraryMessageRef> out;
    for (uint64_t id : ids)
        if (auto message = mail::LibraryMessages::messageWithLibraryID(id, 0)) out.push_back(message);
    return out;
}

std::vector<std::string> allLibraryIDs(CVDBController& controller) {
    static constexpr const char* kKey = "CVcachedLibraryIDs";
    ns::Dictionary& threadDictionary = ns::Thread::current().threadDictionary();
    auto cached = threadDictionary.find(kKey);
    if (cached != threadDictionary.end() && cached->second.isArray()) {
        std::vector<std::string> out;
        for (const auto& v : cached->second.asArray()) out.push_back(v.asString());
        return out;
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> out;
    bool ran = read(controller, [&](CVDatabase& db) {
        out = db.executeSingleColumnQuery("select LibraryID from tagData", {}, true);
    });
    if (!ran) return {};
    CVLog("logMailBoxOpenTimes", "allLibraryIDs query for %zu Messages (took %0.4f seconds)", out.size(),
          secondsSince(start));
    ns::Array array;
    for (const auto& id : out) array.push_back(ns::Value(id));
    threadDictionary[kKey] = ns::Value(array);
    if (ns::Thread::isMainThread()) ns::RunLoop::main().addTimer(2.0, false, [] { clearThreadTagCache(kKey); });
    return out;
}

void clearThreadTagCache(const std::string& key) {
    if (key.empty()) return;
    ns::Thread::current().threadDictionary().erase(key);
}

void setLabelsByGmailMsgId(CVDBController& controller, const std::map<std::string, std::vector<std::string>>& labels) {
    if (!controller.mainDatabase() || labels.empty()) return;
    std::vector<std::string> keys;
    for (const auto& [key, names] : labels) keys.push_back(key);
    const std::string list = CVSQLIdList(keys, "setLabelsByGmailMsgId");
    if (list.empty()) return;
    // Each key by the number it names (keys written with leading zeros name the same id), so the
    // list is matched in one pass: matching every id against every key took seconds for a
    // mailbox of 10,000 messages.
    std::map<std::string, std::vector<std::string>> byNumber;
    for (const auto& [key, names] : labels) {
        if (key.find_first_not_of('0') == std::string::npos) continue;
        auto& into = byNumber[std::to_string(std::strtoull(key.c_str(), nullptr, 10))];
        into.insert(into.end(), names.begin(), names.end());
    }
    // Only the keys that made it into the list receive labels.
    std::map<std::string, std::vector<std::string>> work;
    LanyxIndexSet gmailIDs;
    for (std::size_t start = 0; start < list.size();) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string id = list.substr(start, comma - start);
        if (auto found = byNumber.find(id); found != byNumber.end() && !work.count(id)) work[id] = found->second;
        gmailIDs.insert(std::strtoull(id.c_str(), nullptr, 10));
        start = comma + 1;
    }
    auto shared = controller.shared_from_this();
    controller.queueWrite([shared, work, list, gmailIDs] {
        auto db = shared->mainDatabase();
        if (!db) return;
        db->executeUpdate("BEGIN TRANSACTION");
        db->executeUpdate("delete from gmailLabels where gmailMsgId in (" + list + ")");
        for (const auto& [key, names] : work) {
            const int64_t gmailID = static_cast<int64_t>(std::stoull(key));
            if (gmailID == 0) continue;
            for (const auto& name : names)
                db->executeUpdate("insert into gmailLabels (gmailmsgid,label) values(?,?)",
                                  {ns::Value(gmailID), ns::Value(name)});
        }
        db->executeUpdate("COMMIT TRANSACTION");
        // The keyword index holds labels too: the next search reads those messages' rows again.
        shared->keywordIndex().rowsSaved({}, gmailIDs);
    });
}

}  // namespace CVDBCore
