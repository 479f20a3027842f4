// The tag leaves answered from the tag database: each turns one criterion (identifier, qualifier,
// expression) into the library row ids that satisfy it, or into no set where it does not handle
// the qualifier. The criterion's text reaches SQL only as bound parameters; the statement texts
// are fixed, so each is prepared once and kept by the connection, except where noted.
#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/foundation/Date.h"
#include "platform/foundation/StringCompare.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/rules/CVCriterionCaches.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFCriterion_CV.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

namespace {

// The settings that bring linked calendar items into the due-date groups, and keep those of the
// past out of them.
constexpr const char* kIncludeEventsInDueDateQueries = "includeEventsInDueDateQueries";
constexpr const char* kExcludePastEventsFromDueDateQueries = "excludePastEventsFromDueDateQueries";

using C = mail::MFMessageCriterion;
using Answer = std::shared_ptr<CVIndexSet>;  // null: no set

constexpr int64_t kDueDateCacheSeconds = 2;
constexpr int64_t kMaxDayCount = kCVMaxDayCount;

Answer none() { return nullptr; }
Answer set(const LanyxIndexSet& ids) { return std::make_shared<CVIndexSet>(CVIndexSet::cvIndexSetWithNumberSet(ids)); }
Answer set(CVIndexSet ids) { return std::make_shared<CVIndexSet>(std::move(ids)); }
Answer set(std::optional<CVIndexSet> ids) { return ids ? set(std::move(*ids)) : none(); }
Answer empty() { return std::make_shared<CVIndexSet>(); }

// The database the tag cache saves through (the shared one before the cache is installed).
CVDBController& db() {
    auto controller = CVDataLibrary::installedDatabaseController();
    return controller ? *controller : *CVDBController::sharedInstance();
}

// A statement and its values as one text; each part carries its kind and length, so no two
// different reads share a key.
std::string queryKey(const std::string& sql, const ns::Array& parameters) {
    std::string key = "query " + std::to_string(sql.size()) + ":" + sql;
    for (const auto& value : parameters) {
        const std::string text = value.isString() ? value.asString() : value.description();
        key += value.isString() ? 's' : value.isInteger() ? 'i' : value.isNull() ? 'n' : 'o';
        key += std::to_string(text.size()) + ":" + text;
    }
    return key;
}

// While a full recount holds the follow-up groups, a statement read once with the same values
// answers again from what it read, as the groups do: the smart mailboxes of one recount repeat the
// same leaves (the same priority test in each, say), and they then agree with each other.
CVIndexSet query(const std::string& sql, const ns::Array& parameters = {}, bool keep = true) {
    const std::string key = queryKey(sql, parameters);
    if (auto kept = CVCriterionCaches::tickleGroupDerivedSet(key)) return *kept;
    CVIndexSet ids = CVDBCore::messageIndexSetMatchingQueryString(db(), sql, parameters, keep);
    CVCriterionCaches::keepTickleGroupDerivedSet(key, std::make_shared<const CVIndexSet>(ids));
    return ids;
}

CVIndexSet mfCriterionQueriesMinus(CVIndexSet all, const CVIndexSet& drop) {
    all.removeIndexes(drop);
    return all;
}

bool hasText(C* self) { return !self->expression().empty(); }

// The full-text prefix phrase of an expression: "<text>*" with the text's own double quotes made
// blanks (and trailing blanks dropped), so the phrase always parses.
std::string prefixPhrase(std::string text) {
    for (char& ch : text)
        if (ch == '"') ch = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return "\"" + text + "*\"";
}

ns::Value textOrNull(C* self) { return hasText(self) ? ns::Value(self->expression()) : ns::Value(); }

// ---- Keywords and projects ----------------------------------------------------------------------

Answer names(C* self, bool keywords) {
    const std::string e = self->expression();
    auto with = [&](uint64_t option) {
        return keywords ? CVDBCore::messageIndexSetWithKeyword(db(), e, option)
                        : CVDBCore::messageIndexSetWithProject(db(), e, option);
    };
    auto nameless = [&] {
        return keywords ? set(CVDBCore::messageIndexesWithNoKeywords(db()).value_or(LanyxIndexSet{}))
                        : set(CVDBCore::messageIndexesWithNoProject(db()));
    };
    switch (self->qualifier()) {
        case 0:
            return e == "None" ? nameless() : set(with(CVDBCore::kCVMatchContains).value_or(CVIndexSet{}));
        case 1:
            return set(with(CVDBCore::kCVMatchBeginsWith).value_or(CVIndexSet{}));
        case 2:
            return set(with(CVDBCore::kCVMatchEndsWith).value_or(CVIndexSet{}));
        case 3:
            return e == "None" ? nameless() : set(with(CVDBCore::kCVMatchEquals));
        case 4: {
            if (e == "None") {
                // Any name at all: the match text only has to be non-empty.
                auto any = keywords ? CVDBCore::messageIndexSetWithKeyword(db(), "None", CVDBCore::kCVMatchAny)
                                    : CVDBCore::messageIndexSetWithProject(db(), "None", CVDBCore::kCVMatchAny);
                return set(any.value_or(CVIndexSet{}));
            }
            auto without = keywords ? CVDBCore::messageIndexesWithoutKeyword(db(), e)
                                    : CVDBCore::messageIndexesWithoutProject(db(), e);
            return set(without.value_or(LanyxIndexSet{}));
        }
        case 6: {
            if (e != "Preferred") return empty();
            auto index = keywords ? CVDBCore::messageIndexesByKeywords(db()) : CVDBCore::messageIndexesByProjects(db());
            const auto titles = keywords ? KeywordManager::sharedInstance().titlesOfPreferredKeywords()
                                         : ProjectManager::sharedInstance().preferredProjects();
            std::vector<uint64_t> out;
            if (index)
                for (const auto& title : titles)
                    if (auto it = index->find(ns::toUpper(title)); it != index->end())
                        out.insert(out.end(), it->second.begin(), it->second.end());
            return set(CVIndexSet::cvIndexSetWithIndexes(std::move(out)));
        }
        default:
            return none();
    }
}

Answer keywordProjectOrNotes(C* self) {
    if (!hasText(self)) return empty();
    const std::string e = self->expression();
    CVIndexSet out = CVDBCore::messageIndexSetWithKeyword(db(), e, CVDBCore::kCVMatchBeginsWith).value_or(CVIndexSet{});
    out.cvUnionIndexSet(
        CVDBCore::messageIndexSetWithProject(db(), e, CVDBCore::kCVMatchBeginsWith).value_or(CVIndexSet{}));
    out.cvUnionIndexSet(query("select distinct LibraryID from notes where note match ?", {ns::Value(prefixPhrase(e))}));
    return set(std::move(out));
}

// ---- Notes and priority -------------------------------------------------------------------------

Answer comment(C* self) {
    const int64_t q = self->qualifier();
    if (!hasText(self) || (q != 0 && q != 3 && q != 4)) return none();
    const std::string e = self->expression();
    if (q == 4)
        return set(query("select distinct LibraryID from tagData where notes not like ?", {ns::Value("%" + e + "%")}));
    if (e == "*") return set(query("select distinct LibraryID from tagData where notes like ?", {ns::Value("%")}));
    if (e == "None") return set(query("select distinct LibraryID from tagData where notes = ?", {ns::Value("")}));
    return set(query("select distinct LibraryID from notes where note match ?", {ns::Value(prefixPhrase(e))}));
}

// "0" stands for no priority. A row without one holds NULL in the column (the empty text and numbers
// outside 1-5 read as none too), and a message may have no row at all: so the answer is every
// message of the library but those with a priority. Without the library's answer, the rows alone.
Answer noPriority() {
    CVIndexSet with = query("select distinct LibraryID from tagData where priority between 1 and 5");
    CVIndexSet out =
        query("select distinct LibraryID from tagData where priority is null or priority not between 1 and 5");
    if (auto library = CVCriterionSetEvaluation::messageIndexesForLibraryQuery("SELECT ROWID FROM messages", "")) {
        library->removeIndexes(with);
        out.cvUnionIndexSet(*library);
    }
    return set(std::move(out));
}

Answer priority(C* self) {
    const ns::Value p = textOrNull(self);
    switch (self->qualifier()) {
        case 0:
        case 3:
            if (self->expression() == "0") return noPriority();
            return set(query("select distinct LibraryID from tagData where priority = ?", {p}));
        case 4:
            return set(query("select distinct LibraryID from tagData where priority <> ? and priority <> ?",
                             {p, ns::Value("")}));
        case 5:
            return set(query("select distinct LibraryID from tagData where priority < ?", {p}));
        case 6:
            return set(query("select distinct LibraryID from tagData where priority > ?", {p}));
        default:
            return none();
    }
}

// ---- Follow-up kinds, to-dos, presence, server state ----------------------------------------------

Answer tickleType(C* self) {
    if (self->expression() != "awaiting") return none();
    // Awaited replies are the messages that carry the awaiting keyword: the Awaiting mailbox's set.
    std::string keyword = CVDefaults::sharedDefaults().objectForKey("awaitingKeyword").stringValue();
    if (keyword.empty()) keyword = "@Waiting";
    return set(CVDBCore::messageIndexSetWithKeyword(db(), keyword, CVDBCore::kCVMatchEquals).value_or(CVIndexSet{}));
}

Answer hasTasks(C* self) {
    if (self->expression() == "NO")
        return set(
            query("select distinct LibraryID from tagData where libraryID not in (select distinct LibraryID from "
                  "icalUids where type =0)"));
    return set(query("select distinct LibraryID from icalUids where type =0"));
}

Answer taskCompletion(C* self) {
    if (self->expression() == "NO")
        return set(query("select distinct LibraryID from icalUids where type =0 and completionState=0"));
    return set(query("select distinct LibraryID from icalUids where type =0 and completionState=1"));
}

const ns::Array& tagFreeTexts() {
    static const ns::Array texts{
        ns::Value(""),
        ns::Value("{}"),
        ns::Value("{\n \"corvaneComposerOptions\" : true}"),
        ns::Value("{\n \"corvaneComposerOptions\" : false}"),
        ns::Value("{\n \"corvaneMessageColor\" : \"%\"}"),
        ns::Value("{\"corvaneMessageColor\":\"%\"}"),
    };
    return texts;
}

Answer hasCorvane(bool present) {
    if (present)
        return set(
            query("select distinct LibraryID from tagData where tags <> ? and tags <> ? and tags <> ? and tags <> "
                  "?  and tags not like ? and tags not like ?",
                  tagFreeTexts(), false));
    return set(
        query("select distinct LibraryID from tagData where tags = ? or tags = ? or tags = ? or tags = ? or tags "
              "like ? or tags like ?",
              tagFreeTexts(), true));
}

Answer savedToServer(C* self) {
    const ns::Value marker("%\"corvaneIMAPUnsynchronized\" :%");
    if (self->expression() == "0")
        return set(query("select distinct LibraryID from tagData where tags not like ?", {marker}));
    return set(query("select distinct LibraryID from tagData where tags like ?", {marker}));
}

// ---- Due dates ------------------------------------------------------------------------------------

int64_t unixSeconds(ns::Date date) { return static_cast<int64_t>(date.toUnix()); }

// A whole number and nothing else (surrounding blanks allowed).
std::optional<int64_t> wholeNumber(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

ns::Date dayFromToday(ns::Date today, int64_t days) {
    days = std::clamp<int64_t>(days, -kMaxDayCount, kMaxDayCount);
    return ns::startOfDay(ns::addDays(today, static_cast<int>(days)));
}

// The messages of the first query that the second does not hold. While the follow-up groups are
// held (a full recount) the answer is read once and kept with them, as every follow-up mailbox
// filters by the same sets.
std::shared_ptr<const CVIndexSet> onlyIn(const char* name, const char* sql, const char* butNot) {
    if (auto kept = CVCriterionCaches::tickleGroupDerivedSet(name)) return kept;
    auto ids = std::make_shared<const CVIndexSet>(mfCriterionQueriesMinus(query(sql), query(butNot)));
    CVCriterionCaches::keepTickleGroupDerivedSet(name, ids);
    return ids;
}

// Drops event-only messages (unless events count) and messages whose to-dos are all completed.
CVIndexSet filtered(CVIndexSet ids, bool keepEventOnly) {
    auto drop = [&](const CVIndexSet& these) { ids.removeIndexes(these); };
    if (!keepEventOnly)
        drop(*onlyIn("eventOnly", "select distinct LibraryID from iCalUids where type = 1",
                     "select distinct LibraryID from iCalUids where type = 0"));
    drop(*onlyIn("completedOnly", "select distinct LibraryID from iCalUids where type = 0 and completionState = 1",
                 "select distinct LibraryID from iCalUids where type = 0 and completionState = 0"));
    return ids;
}

std::optional<CVIndexSet> dueDatesIs(C* self) {
    auto& defaults = CVDefaults::sharedDefaults();
    const std::string e = self->expression();
    const ns::Date now = ns::Clock::now();
    const ns::Date t0 = ns::startOfDay(now);
    const ns::Date t1 = dayFromToday(t0, 1);
    const int64_t divideType = defaults.integerForKey("tickleMailboxDivideType");
    const int64_t divideValue =
        std::clamp<int64_t>(defaults.integerForKey("tickleMailboxDivideValue"), -kMaxDayCount, kMaxDayCount);
    int64_t days = divideValue;
    if (divideType != 1) {
        days = divideValue - ns::components(t0).weekday;
        if (days < 0) days += 7;
    }
    const ns::Date upcomingEnd = dayFromToday(t1, days);
    const bool logging = defaults.boolForKey("logTickleDateSearches");

    if (const CVIndexSet* group = CVCriterionCaches::tickleGroup(e)) {
        CVIndexSet ids = *group;
        if (e == kCVTickleGroupPastDue && defaults.boolForKey(kExcludePastEventsFromDueDateQueries))
            ids = filtered(std::move(ids), false);
        return ids;
    }
    const char* between = "select distinct LibraryID from duedates where date>=? and date<?";
    CVIndexSet ids;
    if (e == kCVTickleGroupPastDue) {
        ids = query("select distinct LibraryID from duedates where date<?", {ns::Value(unixSeconds(t0))});
        if (defaults.boolForKey(kExcludePastEventsFromDueDateQueries)) ids = filtered(std::move(ids), false);
    } else if (e == "None") {
        ids = query(
            "select distinct LibraryID from tagData where libraryID not in (select distinct LibraryID from "
            "duedates)");
    } else if (e == "Anything") {
        ids = query("select distinct LibraryID from duedates");
    } else if (e == kCVTickleGroupUpcoming) {
        ids = query(between, {ns::Value(unixSeconds(t1)), ns::Value(unixSeconds(upcomingEnd))});
        if (logging)
            CVLog("logTickleDateSearches", "Upcoming: %s todayEnd:  %s  upcomingEnd: %s", between,
                  ns::formatDate(t1, "yyyy-MM-dd HH:mm:ss ZZZ").c_str(),
                  ns::formatDate(upcomingEnd, "yyyy-MM-dd HH:mm:ss ZZZ").c_str());
    } else if (e == kCVTickleGroupFuture) {
        const char* sql = "select distinct LibraryID from duedates where date>=?";
        ids = query(sql, {ns::Value(unixSeconds(upcomingEnd))});
        if (logging)
            CVLog("logTickleDateSearches", "Future: %s upcomingEnd:  %s ", sql,
                  ns::formatDate(upcomingEnd, "yyyy-MM-dd HH:mm:ss ZZZ").c_str());
    } else if (e == kCVTickleGroupToday) {
        ids = query(between, {ns::Value(unixSeconds(t0)), ns::Value(unixSeconds(t1))});
    } else {
        // A day count: from that day up to today, or from today through that day.
        const int64_t n = CVDayCount(e);
        const char* sql = "select distinct LibraryID from duedates where date >=? and date <?";
        const ns::Date start = n < 0 ? dayFromToday(t0, n) : t0;
        const ns::Date end = n < 0 ? t0 : dayFromToday(t0, n + 1);
        ids = query(sql, {ns::Value(unixSeconds(start)), ns::Value(unixSeconds(end))});
        if (logging && n >= 0)
            CVLog("logTickleDateSearches", "within: %s todayStart:  %s  end: %s ", sql,
                  ns::formatDate(t0, "yyyy-MM-dd HH:mm:ss ZZZ").c_str(),
                  ns::formatDate(end, "yyyy-MM-dd HH:mm:ss ZZZ").c_str());
    }
    return ids;
}

Answer dueDate(C* self) {
    const std::string e = self->expression();
    std::optional<CVIndexSet> ids;
    // "Now" comes from the system's clock; the day offset is a bound date modifier ("<E> days"),
    // so text that is not a number makes the bound NULL and the set empty. The bounds are local
    // wall-clock days; each is turned into its moment once ('utc' reads a local time), so the rows
    // are compared by their stored seconds and the date index serves, instead of every row being
    // converted to local time.
    const ns::Value now(unixSeconds(ns::Clock::now()));
    // A whole number of days goes in clamped, as the per-message tests read it: SQLite's date
    // arithmetic gives NULL for a count past its range, which would answer nothing.
    const auto count = CVWholeDayCount(e);
    const ns::Value offset(count ? std::to_string(*count) + " days" : e + " days");
    switch (self->qualifier()) {
        case 6:
            ids = query(
                "select distinct LibraryID from duedates where date >= "
                "cast(strftime('%s',date(?,'unixepoch','localtime',?),'utc') as integer)",
                {now, offset}, false);
            break;
        case 5:
            ids = query(
                "select distinct LibraryID from duedates where date < "
                "cast(strftime('%s',date(?,'unixepoch','localtime',?,'1 day'),'utc') as integer)",
                {now, offset}, false);
            break;
        case 4: {
            // Both bounds are seconds of local wall-clock time, inclusive.
            const size_t dots = e.find("...");
            auto a = dots == std::string::npos ? std::nullopt : wholeNumber(std::string_view(e).substr(0, dots));
            auto b = dots == std::string::npos ? std::nullopt : wholeNumber(std::string_view(e).substr(dots + 3));
            if (!a || !b) {
                ids = CVIndexSet{};
                break;
            }
            ids = query(
                "select distinct LibraryID from duedates where "
                "date >= cast(strftime('%s',?,'unixepoch','utc') as integer) and "
                "date <= cast(strftime('%s',?,'unixepoch','utc') as integer)",
                {ns::Value(*a), ns::Value(*b)}, false);
            break;
        }
        case 3:
            ids = dueDatesIs(self);
            break;
        default:
            return none();
    }
    auto answer =
        set(filtered(std::move(*ids), CVDefaults::sharedDefaults().boolForKey(kIncludeEventsInDueDateQueries)));
    CVCriterionCaches::cacheResults(CVCriterionCaches::cacheKey(std::static_pointer_cast<C>(self->shared_from_this())),
                                    *answer, kDueDateCacheSeconds);
    return answer;
}

// ---- Dispatch -------------------------------------------------------------------------------------

Answer dispatch(C* self) {
    const std::string id = self->criterionIdentifier();
    if (id == kCriterionKey_KeywordProjectNotes) return keywordProjectOrNotes(self);
    if (id == kCriterionKey_Keyword) return names(self, true);
    if (id == kCriterionKey_Project) return names(self, false);
    if (id == kCriterionKey_Comment) return comment(self);
    if (id == kCriterionKey_Importance) return priority(self);
    if (id == kCriterionKey_TickleType) return tickleType(self);
    if (id == kCriterionKey_TickleDate) return dueDate(self);
    if (id == kCriterionKey_HasTasks) return hasTasks(self);
    if (id == kCriterionKey_HasIncompleteTasks || id == kCriterionKey_TaskCompleted) return taskCompletion(self);
    if (id == kCriterionKey_HasCorvane) return hasCorvane(true);
    if (id == kCriterionKey_HasNoCorvane) return hasCorvane(false);
    if (id == kCriterionKey_IMAPSync) return savedToServer(self);
    return empty();
}

}  // namespace

void MFCriterion_CVAddQueryMethods(objc::ClassBuilder& provider) {
    using Query = Answer (*)(C*);
    auto add = [&](const char* selector, Query q) {
        provider.method(selector, [q](C* self, ns::Dictionary*) { return q(self); });
    };
    add("_messageIndexesForCorvaneSQLQueryWithContext:", &dispatch);
    add("messageIndexesForKeywordProjectNotesSQLQueryWithContext:", &keywordProjectOrNotes);
    add("messageIndexesForKeywordSQLQueryWithContext:", [](C* self) { return names(self, true); });
    add("messageIndexesForProjectSQLQueryWithContext:", [](C* self) { return names(self, false); });
    add("messageIndexesForCommentSQLQueryWithContext:", &comment);
    add("messageIndexesForPrioritySQLQueryWithContext:", &priority);
    add("messageIndexesForDueDateTypeSQLQueryWithContext:", &tickleType);
    add("messageIndexesForDueDateSQLQueryWithContext:", &dueDate);
    add("messageIndexesForHasCorvaneToDosSQLQueryWithContext:", &hasTasks);
    add("messageIndexesForHasIncompleteCorvaneTaskSQLQueryWithContext:", &taskCompletion);
    add("messageIndexesForHasCorvaneSQLQueryWithContext:",
        [](C* self) { return hasCorvane(self->criterionIdentifier() != kCriterionKey_HasNoCorvane); });
    add("messageIndexesForSavedToServerSQLQueryWithContext:", &savedToServer);
    // The same answer in plain values, for the control commands: the ids, or null for no set.
    provider.method("cvMessageIndexArrayForCorvaneSQLQuery", [](C* self) {
        auto ids = dispatch(self);
        if (!ids) return ns::Value();
        ns::Array out;
        for (uint64_t id : *ids) out.emplace_back(static_cast<int64_t>(id));
        return ns::Value(std::move(out));
    });
}

int64_t CVDayCount(std::string_view expression) {
    return std::clamp<int64_t>(ns::leadingInteger(expression), -kCVMaxDayCount, kCVMaxDayCount);
}

std::optional<int64_t> CVWholeDayCount(std::string_view expression) {
    while (!expression.empty() && expression.front() == ' ') expression.remove_prefix(1);
    while (!expression.empty() && expression.back() == ' ') expression.remove_suffix(1);
    std::string_view digits = expression;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return CVDayCount(expression);
}
