// The writers of the secondary tables (Keywords, GmailLabels, Projects, DueDates, IcalUIDs, Notes).
// They turn one tag value of one message into rows, inside the caller's transaction and database
// operation, and stop at the first database error.
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <mutex>

#include <sqlite3.h>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/StringCompare.h"
#include "src/database/CVDBController.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/CVTagJSON.h"

namespace {

// Table names are written into the statement text, so only the schema's own are accepted.
const char* const kSecondaryTables[] = {"Keywords", "GmailLabels", "Projects", "DueDates", "ICalUids", "Notes"};

// The user's own AM and PM symbols, read once.
struct AmPmSymbols {
    std::string am = "AM";
    std::string pm = "PM";
};

const AmPmSymbols& userAmPmSymbols() {
    static const AmPmSymbols symbols = [] {
        AmPmSymbols s;
        UErrorCode status = U_ZERO_ERROR;
        icu::DateFormatSymbols formatSymbols(icu::Locale::getDefault(), status);
        if (U_FAILURE(status)) return s;
        int32_t count = 0;
        const icu::UnicodeString* strings = formatSymbols.getAmPmStrings(count);
        if (strings && count >= 2) {
            s.am.clear();
            s.pm.clear();
            strings[0].toUTF8String(s.am);
            strings[1].toUTF8String(s.pm);
        }
        return s;
    }();
    return symbols;
}

std::string replacingAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A row's library id and value as statement parameters, built in place: a braced list would copy
// the value once more. Run for every secondary row written.
ns::Array rowParameters(int64_t libraryID, const ns::Value& value) {
    ns::Array parameters;
    parameters.reserve(2);
    parameters.emplace_back(libraryID);
    parameters.push_back(value);
    return parameters;
}

std::string dateText(const std::optional<ns::Date>& date) {
    return date ? CVJSONDateString(*date) : std::string("(null)");
}

}  // namespace

bool CVDBController::tableNameAllowed(const std::string& tableName) const {
    // SQLite matches table names ignoring ASCII case only, so that is the test: a name that only
    // Unicode folding would match names no table. Run for every secondary row written.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const std::string_view allowed : kSecondaryTables)
        if (std::equal(tableName.begin(), tableName.end(), allowed.begin(), allowed.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }))
            return true;
    CVLogAlways("CVDB Err: %s is not a table the tag values are written to", tableName.c_str());
    return false;
}

std::optional<ns::Date> CVDBController::dueDateFromValue(const ns::Value& value) {
    if (value.isDate()) return value.asDate();
    if (!value.isString()) return std::nullopt;
    const std::string& text = value.asString();
    if (auto date = CVDateFromJSONDateString(text)) return date;
    if (auto date = CVDateFromJSONDateStringAMPM(text)) {
        CVLogAlways("CVDB warning: Tickle Date to insert is not a NSDate object:  converting %s --> %s", text.c_str(),
                    dateText(date).c_str());
        return date;
    }
    // Dates written with the user's own AM/PM symbols: only times whose zone offset begins with a
    // plus sign are reached, as the symbol must be followed by " +".
    const AmPmSymbols& symbols = userAmPmSymbols();
    std::string replaced = replacingAll(text, symbols.am + " +", "AM +");
    replaced = replacingAll(replaced, symbols.pm + " +", "PM +");
    auto date = CVDateFromJSONDateStringAMPM(replaced);
    CVLogAlways("CVDB warning: Tickle Date to insert is not a NSDate object:  converting %s --> %s --> %s",
                text.c_str(), replaced.c_str(), dateText(date).c_str());
    return date;
}

bool CVDBController::_insertKeywords(const ns::Value& keywords, int64_t libraryID, const std::string& tableName) {
    if (!keywords.isArray() || keywords.asArray().empty()) return true;
    if (!tableNameAllowed(tableName)) return false;
    auto database = mainDatabase();
    if (!database) return false;
    const std::string sql = "INSERT INTO " + tableName + " (LibraryID, keyword) VALUES (?, ?)";
    for (const ns::Value& keyword : keywords.asArray()) {
        database->executeUpdate(sql, rowParameters(libraryID, keyword), true);
        if (logIfError(*database, sql)) return false;
    }
    keywordIndex_.rowsSaved({static_cast<uint64_t>(libraryID)});
    return true;
}

bool CVDBController::_insertGmailLabels(const ns::Value& labels, const ns::Value& gmailMsgID,
                                        const std::string& tableName) {
    if (!labels.isArray() || labels.asArray().empty()) return true;
    if (!tableNameAllowed(tableName)) return false;
    auto database = mainDatabase();
    if (!database) return false;
    const std::string sql = "INSERT INTO " + tableName + " (GMailMsgID, label) VALUES (?, ?)";
    for (const ns::Value& label : labels.asArray()) {
        if (gmailMsgID.integerValue() == 0) continue;
        database->executeUpdate(sql, {gmailMsgID, label}, true);
        if (logIfError(*database, sql)) return false;
    }
    if (gmailMsgID.integerValue() != 0) keywordIndex_.rowsSaved({}, {static_cast<uint64_t>(gmailMsgID.integerValue())});
    // Label lists are rebuilt by their observers even when nothing was inserted.
    ns::NotificationCenter::defaultCenter().post(kCorvaneGmailLabelsDidChange);
    return true;
}

bool CVDBController::_insertProject(const ns::Value& project, int64_t libraryID, const std::string& tableName) {
    if (project.isNull()) return true;
    if (!project.isString() && !project.isArray()) return true;
    if (!tableNameAllowed(tableName)) return false;
    auto database = mainDatabase();
    if (!database) return false;
    const std::string sql = "INSERT INTO " + tableName + " (LibraryID, project) VALUES (?, ?)";
    // A single project or a list of them, each read where it is.
    const std::size_t count = project.isString() ? 1 : project.asArray().size();
    for (std::size_t i = 0; i < count; ++i) {
        const ns::Value& one = project.isString() ? project : project.asArray()[i];
        database->executeUpdate(sql, rowParameters(libraryID, one), true);
        if (logIfError(*database, sql)) return false;
    }
    projectIndex_.rowsSaved({static_cast<uint64_t>(libraryID)});
    return true;
}

bool CVDBController::_insertDueDate(const ns::Value& date, int64_t libraryID, const std::string& tableName) {
    if (date.isNull()) return true;
    if (!tableNameAllowed(tableName)) return false;
    std::optional<ns::Date> dueDate = dueDateFromValue(date);
    if (!dueDate) {
        std::string shown = date.isString() ? date.asString() : date.description();
        CVLogAlways("CVDB Err: Tickle Date to insert is not a NSDate object: %s", shown.c_str());
        return true;
    }
    auto database = mainDatabase();
    if (!database) return false;
    // Whole seconds: the column's integer affinity then stores an integer count since 1970.
    ns::Date wholeSecond{std::floor(dueDate->seconds)};
    const std::string sql = "INSERT INTO " + tableName + " (LibraryID, date) VALUES (?, ?)";
    database->executeUpdate(sql, {libraryID, wholeSecond}, true);
    return !logIfError(*database, sql);
}

bool CVDBController::notesKeyedByLibraryID(LanyxDatabase& database) {
    const int known = notesKeyedByLibraryID_.load();
    if (known >= 0) return known == 1;
    // Files written before notes were keyed this way hold rows under other row ids; those keep
    // being found through the full-text index.
    auto rows = database.executeQuery("SELECT 1 FROM Notes WHERE docid != libraryID LIMIT 1");
    const bool read = rows && rows->errorCode() == 0 && !database.hadError();
    const bool keyed = read && rows->count() == 0;
    // A read that failed answers the way that suits every file, and is asked again next time.
    if (read) notesKeyedByLibraryID_ = keyed ? 1 : 0;
    return keyed;
}

bool CVDBController::_insertNotes(const ns::Value& note, int64_t libraryID, const std::string& tableName) {
    if (!note.isString() || note.asString().empty()) return true;
    if (!tableNameAllowed(tableName)) return false;
    auto database = mainDatabase();
    if (!database) return false;
    if (tableName == "Notes" && notesKeyedByLibraryID(*database)) {
        const std::string keyed = "INSERT INTO Notes (docid, LibraryID, Note) VALUES (?, ?, ?)";
        ns::Array parameters;
        parameters.reserve(3);
        parameters.emplace_back(libraryID);
        parameters.emplace_back(libraryID);
        parameters.push_back(note);
        database->executeUpdate(keyed, parameters, true);
        const int code = database->lastErrorCode();
        if (code == 0 || code == 101) return true;
        // Any other failure than a taken row id (no space, no write access) is the transaction's.
        if ((code & 0xff) != SQLITE_CONSTRAINT) return !logIfError(*database, keyed);
        // The row id is taken (a second note of one id, or an older row): store it as before.
        notesKeyedByLibraryID_ = 0;
    }
    const std::string sql = "INSERT INTO " + tableName + " (LibraryID, Note) VALUES (?, ?)";
    database->executeUpdate(sql, rowParameters(libraryID, note), true);
    return !logIfError(*database, sql);
}

bool CVDBController::replaceNote(const ns::Value& note, int64_t libraryID) {
    auto database = mainDatabase();
    if (!database) return false;
    if (notesKeyedByLibraryID(*database)) {
        const char* sql = "delete From Notes where docid = ?";
        database->executeUpdate(sql, {libraryID}, true);
        if (logIfError(*database, sql)) return false;
    } else {
        // Notes is a full-text table: a plain column test scans every note, so the full-text
        // index finds the id's rows first and the column test keeps only exact matches.
        const char* sql = "delete From Notes where libraryID MATCH ? and libraryID = ?";
        database->executeUpdate(sql, {ns::Value(std::to_string(libraryID)), ns::Value(libraryID)}, true);
        if (logIfError(*database, sql)) return false;
    }
    return _insertNotes(note, libraryID, "Notes");
}

bool CVDBController::insertCalendarRows(const std::vector<CalendarRow>& rows, bool events, int64_t libraryID,
                                        const std::string& tableName) {
    if (rows.empty()) return true;
    if (!tableNameAllowed(tableName)) return false;
    auto database = mainDatabase();
    if (!database) return false;
    const std::string sql = "INSERT INTO " + tableName + " (LibraryID, uid, type, completionState) VALUES (?, ?, ?, ?)";
    auto failed = [&](const std::string& what) {
        int code = database->lastErrorCode();
        if (code == 0 || code == 101) return false;
        CVLogAlways("%d - %s\nQuery:%s", code, database->lastErrorMessage().value_or("").c_str(), what.c_str());
        return true;
    };
    for (const CalendarRow& row : rows) {
        if (row.identifier) {
            database->executeUpdate(
                sql, {libraryID, *row.identifier, events ? 1 : 0, (!events && row.completed) ? 1 : 0}, true);
            if (failed(sql)) return false;
        }
        if (!row.date.isNull()) {
            // The dates of linked items always go to the follow-up date table.
            _insertDueDate(row.date, libraryID, "DueDates");
            if (failed("insertDueDate...")) return false;
        }
    }
    return true;
}

namespace {

// One linked item as the writers need it, from an item object or an item dictionary.
bool readCalendarItem(const ns::Value& element, bool events, std::optional<std::string>& identifier, bool& completed,
                      ns::Value& date) {
    if (auto item = element.asObject<CVCalendarItemInterface>()) {
        identifier = item->identifier();
        completed = item->completionDate().has_value();
        auto when = events ? item->startDate() : item->dueDate();
        date = when ? ns::Value(*when) : ns::Value();
        return true;
    }
    if (!element.isDictionary()) return false;
    const ns::Value& uid = element["uid"];
    if (uid.isString()) identifier = uid.asString();
    completed = !element["completionDate"].isNull();
    date = element[events ? "startDate" : "dueDate"];
    return true;
}

}  // namespace

bool CVDBController::_insertICalTasks(const ns::Value& tasks, int64_t libraryID, const std::string& tableName) {
    if (!tasks.isArray()) return true;
    std::vector<CalendarRow> rows;
    for (const ns::Value& element : tasks.asArray()) {
        CalendarRow row;
        if (readCalendarItem(element, false, row.identifier, row.completed, row.date)) rows.push_back(std::move(row));
    }
    return insertCalendarRows(rows, false, libraryID, tableName);
}

bool CVDBController::_insertICalEvents(const ns::Value& events, int64_t libraryID, const std::string& tableName) {
    if (!events.isArray()) return true;
    std::vector<CalendarRow> rows;
    for (const ns::Value& element : events.asArray()) {
        CalendarRow row;
        if (readCalendarItem(element, true, row.identifier, row.completed, row.date)) rows.push_back(std::move(row));
    }
    return insertCalendarRows(rows, true, libraryID, tableName);
}

bool CVDBController::_insertICalTasks(const std::vector<std::shared_ptr<CVCalendarItemInterface>>& tasks,
                                      int64_t libraryID, const std::string& tableName) {
    ns::Array elements;
    for (const auto& task : tasks)
        if (task) elements.push_back(ns::Value::object(task));
    return _insertICalTasks(ns::Value(elements), libraryID, tableName);
}

bool CVDBController::_insertICalEvents(const std::vector<std::shared_ptr<CVCalendarItemInterface>>& events,
                                       int64_t libraryID, const std::string& tableName) {
    ns::Array elements;
    for (const auto& event : events)
        if (event) elements.push_back(ns::Value::object(event));
    return _insertICalEvents(ns::Value(elements), libraryID, tableName);
}
