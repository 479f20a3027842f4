/*
 * Works out the count by one of two paths: straight from the raw tag dictionary while the record
 * is unparsed, or through the typed accessors once it is parsed. Both fill a left and a right
 * counter in the same order and return the larger. The follow-up line is settled by the first hit
 * among the record's own due date, an open task with a due date, and an event that counts. A
 * change to the rules of one path needs its counterpart in the other, or a row's height could
 * change once its record is parsed.
 */
#include "src/messagelist/CorvaneData+SnippetLines.h"

#include <algorithm>

#include "platform/foundation/Date.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVTagJSON.h"

namespace {

bool on(const bool* flag) { return flag && *flag; }

// A key stored with a null value counts as absent, like a missing key.
bool present(const ns::Dictionary& d, const char* key) {
    auto found = d.find(key);
    return found != d.end() && !found->second.isNull();
}

}  // namespace

int64_t linesRequiredForSnippetDisplay(const CorvaneData& record, const bool* keywords, const bool* project,
                                       const bool* importance, const bool* tickleDate) {
    auto hold = record.hold();
    int64_t left = 0, right = 0;
    const ns::Date now = ns::Clock::now();
    // The setting is read once, when the first event that already started is met.
    std::optional<bool> excludePast;
    // True when a started event still earns the line. With the setting on, yesterday's event adds
    // nothing and the scan moves on to the next one.
    auto startedEventCounts = [&] {
        if (!excludePast) excludePast = CVDefaults::sharedDefaults().boolForKey("excludePastEventsFromDueDateQueries");
        return !*excludePast;
    };
    if (!record.parsed()) {
        // Read from the raw dictionary: the record is not parsed for this.
        const ns::Dictionary raw = record.tags().value_or(ns::Dictionary{});
        auto kw = raw.find("corvaneKeyWords");
        if (on(keywords) && kw != raw.end() && kw->second.isArray() && !kw->second.asArray().empty()) ++left;
        if (on(project) && present(raw, "corvaneProject")) ++left;
        // The right column also holds two lines at most, so the result is settled and the task and
        // event scans are spared.
        if (left == 2) return 2;
        if (on(importance) && present(raw, "corvanePriority")) ++right;
        if (on(tickleDate)) {
            bool due = present(raw, "corvaneDueDate");
            if (!due)
                for (const auto& task :
                     raw.count("corvaneICalToDos") ? raw.at("corvaneICalToDos").asArray() : ns::Array{})
                    if (present(task.asDictionary(), "dueDate") && !present(task.asDictionary(), "completionDate")) {
                        due = true;
                        break;
                    }
            if (!due)
                for (const auto& event :
                     raw.count("corvaneICalEvents") ? raw.at("corvaneICalEvents").asArray() : ns::Array{}) {
                    auto start = dateFromCorvaneFormattedDateString(event["startDate"]);
                    if (!start) continue;
                    if (*start > now || startedEventCounts()) {
                        due = true;
                        break;
                    }
                }
            if (due) ++right;
        }
        // Keywords, priority and a due date without a project give left 1 and right 2, so 2 lines;
        // keywords and priority alone share 1 line.
        return std::max(left, right);
    }
    if (on(keywords) && !record.keywords().value_or(std::vector<std::string>{}).empty()) ++left;
    if (on(project) && !record.project().value_or("").empty()) ++left;
    if (left == 2) return 2;
    if (on(importance) && !record.importance().isNull()) ++right;
    if (on(tickleDate)) {
        bool due = record.tickleDate().has_value();
        if (!due)
            for (const auto& task : record.tasks().value_or(CVCalendarItemList{}))
                if (task && task->dueDate() && !task->completionDate()) {
                    due = true;
                    break;
                }
        if (!due)
            for (const auto& event : record.events().value_or(CVCalendarItemList{})) {
                // A null entry or an event without a start date is passed over.
                auto start = event ? event->startDate() : std::nullopt;
                if (!start) continue;
                if (*start > now || startedEventCounts()) {
                    due = true;
                    break;
                }
            }
        if (due) ++right;
    }
    return std::max(left, right);
}
