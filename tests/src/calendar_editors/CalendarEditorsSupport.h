/*
 * Puts the tagging window's calendar item under test and records what it asks a store to delete.
 * SetUp sets the zone before the base fixture runs, sets the clock to 10:07:42 on 14 March 2016
 * and registers one recording store as EVENTKIT, the storeType that event and task write into
 * their items, so that deletions of those items end up in its list. A test builds items, wraps
 * them with tags, opens the window through openCalendar and then compares rows or deleted. The
 * list has a lock because deletions run in the background.
 */
#pragma once
// What the calendar editor tests share: the tagging-window fixture with a fixed zone (with summer
// time) and clock, the calendar item's classes, and a calendar store that records deletions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar/CVRemoteCalendarStore.h"
#include "src/calendar_editors/ui/CVCalAlarmViewController.h"
#include "src/calendar_editors/ui/CVICalController.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/CVTagKeys.h"
#include "tests/src/tagwindow/TaggingWindowSupport.h"

namespace caledtest {

// Local wall-clock time in America/New_York.
inline ns::Date local(int y, int mo, int d, int h, int mi, int s = 0) {
    // The zone is no argument here: it comes from TZ, so dates are to be built only once SetUp has
    // run.
    return ns::dateFromComponents({y, mo, d, h, mi, s, 0});
}
// An absent date becomes "none", so a failed comparison prints a readable value and no empty
// optional is dereferenced.
inline std::string text(std::optional<ns::Date> date) {
    return date ? ns::formatDate(*date, "yyyy-MM-dd HH:mm:ss") : std::string("none");
}

// Identifiers of to-dos and events go into one list in the order of the calls, with nothing to
// tell the two kinds apart.
class DeletionStore : public CVRemoteCalendarStore {
public:
    std::optional<std::string> storeIdentifier() const override { return std::string("EVENTKIT"); }
    // Added items take their calendar from these defaults: the tests expect "tasks" on a new to-do
    // and "events" on a new event.
    std::optional<std::string> defaultTaskCalendarIdentifier() const override { return std::string("tasks"); }
    std::optional<std::string> defaultEventCalendarIdentifier() const override { return std::string("events"); }
    void deleteTasks(const std::vector<std::shared_ptr<CVCalendarTask>>& tasks) override {
        // An item without an identifier is still recorded, as "?", so the number of deletions
        // stays right.
        for (const auto& t : tasks) record(t->identifier().value_or("?"));
    }
    void deleteEvents(const std::vector<std::shared_ptr<CVCalendarEvent>>& events) override {
        for (const auto& e : events) record(e->identifier().value_or("?"));
    }
    // Returns a copy made under the lock, but does not wait for deletions still running; call
    // CVWaitForCalendarItemDeletions first.
    std::vector<std::string> deleted() {
        std::lock_guard hold(lock_);
        return deleted_;
    }

private:
    void record(const std::string& id) {
        std::lock_guard hold(lock_);
        deleted_.push_back(id);
    }
    std::mutex lock_;
    std::vector<std::string> deleted_;
};

class CalendarEditorsTest : public cvtest::TaggingWindowTest {
protected:
    void SetUp() override {
        setenv("TZ", "America/New_York", 1);
        cvtest::TaggingWindowTest::SetUp();
        ns::Clock::setNowForTesting(local(2016, 3, 14, 10, 7, 42));
        // The registry outlives a single test, so a store left in it has to go before this one is
        // registered.
        CVRemoteCalendarStore::resetRegistryForTesting();
        store = std::make_shared<DeletionStore>();
        CVRemoteCalendarStore::registerIdentifier("EVENTKIT", store);
        CVRegisterCalendarEditorClasses();
    }
    void TearDown() override {
        // The base fixture goes first, so the store is still registered while the window is taken
        // down.
        cvtest::TaggingWindowTest::TearDown();
        CVRemoteCalendarStore::resetRegistryForTesting();
    }

    // The title is "E " and the uid, so "e1" gives "E e1". A timed event has no allDay key at all,
    // not a false one.
    static CVCalendarEventRef event(const std::string& uid, ns::Date start, ns::Date end, bool allDay = false) {
        ns::Dictionary d{{"uid", ns::Value(uid)},          {"storeType", ns::Value("EVENTKIT")},
                         {"title", ns::Value("E " + uid)}, {"startDate", ns::Value(start)},
                         {"endDate", ns::Value(end)},      {"calendarIdentifier", ns::Value("events")}};
        if (allDay) d["allDay"] = ns::Value(true);
        return CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(d);
    }
    // Without a due date the dueDate key is left out, which is how tests get a to-do that has
    // none.
    static CVCalendarTaskRef task(const std::string& uid, std::optional<ns::Date> due = std::nullopt) {
        ns::Dictionary d{{"uid", ns::Value(uid)},
                         {"storeType", ns::Value("EVENTKIT")},
                         {"title", ns::Value("T " + uid)},
                         {"calendarIdentifier", ns::Value("tasks")}};
        if (due) d["dueDate"] = ns::Value(*due);
        return CVCalendarTask::taskWithCorvaneDictionaryRepresentation(d);
    }
    // An empty list leaves out its sub-key. With both lists empty the data key still holds an
    // empty dictionary, unlike the default argument of openCalendar, which has no data key.
    static ns::Dictionary tags(const std::vector<CVCalendarEventRef>& events,
                               const std::vector<CVCalendarTaskRef>& tasks) {
        ns::Array e, t;
        for (const auto& x : events) e.push_back(CVCalendarItemValue(x));
        for (const auto& x : tasks) t.push_back(CVCalendarItemValue(x));
        ns::Dictionary items;
        if (!e.empty()) items[kCVICalEventsSubKey] = ns::Value(e);
        if (!t.empty()) items[kCVICalToDosSubKey] = ns::Value(t);
        return {{kCVICalDataKey, ns::Value(items)}};
    }
    // The result is null when the window has no such item or it is of another class.
    std::shared_ptr<CVICalController> openCalendar(ns::Dictionary tagDictionary = {}) {
        open({"Calendar"}, std::move(tagDictionary));
        return std::dynamic_pointer_cast<CVICalController>(
            controller->taggingWindowController()->itemControllerForIdentifier("Calendar"));
    }
    // Identifiers of the editors' items, in table order.
    static std::vector<std::string> rows(const CVICalController& item) {
        std::vector<std::string> out;
        for (const auto& editor : item.itemControllers())
            out.push_back(editor->representedObject() ? editor->representedObject()->identifier().value_or("?") : "-");
        return out;
    }
    // Presses and releases at the view's centre with the same modifiers. Converting to a null view
    // gives window coordinates, so the view must already be in a window.
    static void clickWith(const std::shared_ptr<appkit::View>& view, uint64_t modifiers) {
        auto window = view->window();
        appkit::Rect r = view->convertRectToView(view->bounds(), nullptr);
        appkit::sendEvent(
            appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, {r.midX(), r.midY()}, modifiers, window));
        appkit::sendEvent(
            appkit::Event::mouseEvent(appkit::EventType::LeftMouseUp, {r.midX(), r.midY()}, modifiers, window));
    }

    std::shared_ptr<DeletionStore> store;
};

}  // namespace caledtest
