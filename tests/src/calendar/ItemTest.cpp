// Linked to-dos and events: their two forms, building, merging, copying, date texts, the
// identifier observation and the store-backed operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/tagdata/CorvaneData.h"
#include "tests/src/calendar/CalendarTestSupport.h"
#include "src/calendar/ui/CVCalendarSwatches.h"

using caltest::CalendarTest;
using caltest::march14_0930;
using caltest::RecordingStore;

namespace {

// Fixture for items on their own. The store behind them is a RecordingStore that notes the calls
// it receives, and it is there only when a test registers one.
class ItemTest : public CalendarTest {
protected:
    // Returns the registered store so that a test can compare it with an item's remoteStore() and
    // read its calls.
    std::shared_ptr<RecordingStore> registerStore(const std::string& identifier = "EVENTKIT") {
        auto store = std::make_shared<RecordingStore>(identifier);
        CVRemoteCalendarStore::registerIdentifier(identifier, store);
        return store;
    }
    // The dates have fractions on purpose: .7 after and -100.5 before the reference date show in
    // which direction seconds are cut. triggerInterval is in minutes, so -15 is a quarter of an
    // hour before.
    static ns::Dictionary taskDictionary() {
        return {{"uid", "T1"},
                {"title", "Call back"},
                {"notes", "about the invoice"},
                {"url", "message:%3Cabc@example.com%3E"},
                {"calendarIdentifier", "cal-1"},
                {"storeType", "EVENTKIT"},
                {"dueDate", ns::Date{march14_0930().seconds + 0.7}},
                {"completionDate", ns::Date{-100.5}},
                {"priority", 5},
                {"alarms", ns::Array{ns::Dictionary{{"type", "displayAlarm"}, {"triggerInterval", -15}}}}};
    }
    // The counterpart for events. Its alarm has a fixed date instead of an interval, so both kinds
    // of trigger go through the round trip.
    static ns::Dictionary eventDictionary() {
        return {{"uid", "E1"},
                {"title", "Review"},
                {"storeType", "EVENTKIT"},
                {"calendarIdentifier", "cal-2"},
                {"startDate", march14_0930()},
                {"endDate", ns::Date{march14_0930().seconds + 3600.9}},
                {"location", "Room 4"},
                {"alarms", ns::Array{ns::Dictionary{{"type", "soundAlarm"}, {"triggerDate", march14_0930()}}}}};
    }
};

TEST_F(ItemTest, BothFormsRoundTripToTheWholeSecond) {
    registerStore();
    auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(taskDictionary());
    EXPECT_EQ(task->dueDate(), march14_0930());           // 09:30:00.7 is kept as 09:30:00
    // Seconds are rounded down, not towards zero: -100.5 becomes -101.
    EXPECT_EQ(task->completionDate(), (ns::Date{-101}));  // before 2001: the second below
    auto event = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(eventDictionary());
    EXPECT_EQ(event->endDate(), (ns::Date{march14_0930().seconds + 3600}));

    const std::vector<std::shared_ptr<CVCalendarItem>> items = {task, event};
    for (const auto& item : items) {
        ns::Dictionary json = item->jsonDictionary();
        for (const char* key : {"dueDate", "completionDate", "startDate", "endDate"}) {
            // To-dos have a due and a completion date, events a start and an end; keys of the
            // other kind are skipped.
            if (json.count(key)) {
                EXPECT_THAT(
                    json.at(key).asString(),
                    testing::MatchesRegex("@[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}@"));
            }
        }
        EXPECT_EQ(json.at("alarms").asArray().size(), 1u);
        // Read back from either form, the item has the same item dictionary.
        for (const ns::Dictionary& form : {item->corvaneDictionaryRepresentation(), json}) {
            std::shared_ptr<CVCalendarItem> back;
            if (item->kind() == CVCalendarItemInterface::Kind::Task)
                back = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(form);
            else
                back = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(form);
            // The expectation is taken from the item, not from the form under test, so both forms
            // are measured against the same dictionary.
            ns::Dictionary expected = item->corvaneDictionaryRepresentation();
            // The JSON form carries no priority: a to-do read from it has none until refreshed.
            if (form.count("priority") == 0) expected.erase("priority");
            ns::Dictionary got = back->corvaneDictionaryRepresentation();
            EXPECT_EQ(ns::Value(got), ns::Value(expected)) << ns::Value(form).description();
        }
    }
    // -101 is 1 minute 41 seconds before 2001-01-01 00:00:00 UTC, that is 23:58:19 UTC, or
    // 18:58:19 at -0500.
    EXPECT_EQ(task->jsonDictionary().at("completionDate"), ns::Value("@2000-12-31 18:58:19 -0500@"));
    EXPECT_EQ(task->jsonDictionary().count("priority"), 0u);
    EXPECT_EQ(task->corvaneDictionaryRepresentation().at("priority"), ns::Value(5));
    EXPECT_EQ(task->corvaneDictionaryRepresentation().at("storeType"), ns::Value("EVENTKIT"));
}

TEST_F(ItemTest, KeysLeftOutOrAlwaysWritten) {
    auto bare = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"alarms", ns::Array{}}});
    auto other = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({});
    // Without a uid the item makes one up, 36 characters long as a UUID text is, and a different
    // one for each item.
    ASSERT_TRUE(bare->identifier());
    EXPECT_EQ(bare->identifier()->size(), 36u);
    EXPECT_NE(bare->identifier(), other->identifier());
    // An empty alarm list is read as no list at all.
    EXPECT_FALSE(bare->alarms());
    EXPECT_FALSE(bare->dueDate());
    EXPECT_EQ(bare->dateString(), "");
    // With nothing set, the uid is the only key written; missing fields are left out, not written
    // as empty values.
    EXPECT_EQ(ns::Value(bare->corvaneDictionaryRepresentation()),
              ns::Value(ns::Dictionary{{"uid", *bare->identifier()}}));

    // Alarms of type 0 are written nowhere; pending deletes only in the item dictionary.
    auto alarms = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(
        {{"uid", "A"}, {"alarms", ns::Array{ns::Dictionary{}, ns::Dictionary{{"triggerInterval", -5}}}}});
    // An entry without "type" gets type 0, with or without a trigger. Such alarms are kept in
    // memory although neither form writes them.
    EXPECT_EQ(alarms->alarms()->size(), 2u);
    EXPECT_EQ(alarms->corvaneDictionaryRepresentation().count("alarms"), 0u);
    EXPECT_EQ(alarms->jsonDictionary().count("alarms"), 0u);
    (*alarms->alarms())[1]->setAlarmType(kCVAlarmTypePendingDelete);
    // The pending delete is written without a "type" key. The other alarm still has type 0 and
    // stays out.
    EXPECT_EQ(alarms->corvaneDictionaryRepresentation().at("alarms"),
              ns::Value(ns::Array{ns::Dictionary{{"triggerInterval", -5}}}));
    EXPECT_EQ(alarms->jsonDictionary().count("alarms"), 0u);

    // An event without start date has none (not the reference date); all-day only when YES.
    auto event = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation({{"uid", "E"}, {"startDate", "soon"}});
    // "soon" is not a date, so the start counts as missing and the item is still built.
    EXPECT_FALSE(event->startDate());
    EXPECT_EQ(event->dateString(), "");
    // The two forms differ here: the item dictionary leaves out allDay when it is false, the JSON
    // form writes it either way.
    EXPECT_EQ(event->corvaneDictionaryRepresentation().count("allDay"), 0u);
    EXPECT_EQ(event->jsonDictionary().at("allDay"), ns::Value(false));
    event->setAllDay(true);
    EXPECT_EQ(event->corvaneDictionaryRepresentation().at("allDay"), ns::Value(true));
}

TEST_F(ItemTest, DateTexts) {
    auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"dueDate", march14_0930()}});
    // A to-do shows the day alone, although its due date has a time of 09:30.
    EXPECT_EQ(task->dateString(), "Mar 14, 2016");
    auto event = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(
        {{"startDate", ns::Date{march14_0930().seconds + 5 * 3600}}});  // 14:30
    // Only parts of the text are checked, which leaves open how date and time are joined and how
    // the afternoon is marked.
    EXPECT_THAT(event->dateString(), testing::StartsWith("Mar 14, 2016"));
    EXPECT_THAT(event->dateString(), testing::HasSubstr("2:30"));
    event->setAllDay(true);
    EXPECT_EQ(event->dateString(), "Mar 14, 2016");
}

// Timed and all-day events need different formatting styles. Threads asking for both at once must
// not get each other's.
TEST_F(ItemTest, DateTextsFromSeveralThreadsKeepTheirOwnStyle) {
    auto timed = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(
        {{"startDate", ns::Date{march14_0930().seconds + 5 * 3600}}});
    auto allDay =
        CVCalendarEvent::eventWithCorvaneDictionaryRepresentation({{"startDate", march14_0930()}, {"allDay", true}});
    // The reference texts are made before any thread starts, so they cannot be affected by the
    // others.
    const std::string timedText = timed->dateString(), allDayText = allDay->dateString();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Odd threads format the timed event and even ones the all-day event, so both styles
            // are in use at the same time. Mismatches are only counted here and checked after the
            // joins.
            for (int i = 0; i < 200; ++i) {
                if ((t % 2 ? timed : allDay)->dateString() != (t % 2 ? timedText : allDayText)) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Each row merges one dictionary into a fresh to-do. A different uid refuses the whole merge; a
// missing key clears most fields but keeps the URL; the store the to-do came from stays in every
// row.
TEST_F(ItemTest, MergingIntoAToDo) {
    auto store = registerStore();
    registerStore("OTHER");
    struct Merge {
        const char* name;
        ns::Dictionary given;
        bool changed;
        std::optional<std::string> title, url;
        std::optional<ns::Date> due, completion;
        uint64_t priority;
        std::vector<int32_t> alarmTypes;
    };
    // Still has the .7 in its due date. The row expects "unchanged", so the incoming date must be
    // cut to the second before it is compared.
    ns::Dictionary same = taskDictionary();
    ns::Dictionary otherUid = same;
    otherUid["uid"] = "T2";
    otherUid["title"] = "changed";
    // With another store type the due date and priority are taken over, but the title is not.
    ns::Dictionary otherStore = same;
    otherStore["storeType"] = "OTHER";
    otherStore["title"] = "changed";
    otherStore["dueDate"] = ns::Date{0};
    otherStore["priority"] = 1;
    // Leaving out the completion date means the to-do is open again, so the stored one has to be
    // cleared.
    ns::Dictionary reopened = same;
    reopened.erase("completionDate");
    // Without alarms in the dictionary the existing one is not removed but set to pending delete,
    // the 3 in the expected types. The priority falls back to 0.
    ns::Dictionary bare = {{"uid", "T1"}, {"storeType", "EVENTKIT"}};
    // The first entry turns the existing display alarm (1) into a sound alarm (2), the second is
    // appended as a display alarm, which gives {2, 1}.
    ns::Dictionary twoAlarms = same;
    twoAlarms["alarms"] = ns::Array{ns::Dictionary{{"type", "soundAlarm"}, {"triggerInterval", -15}},
                                    ns::Dictionary{{"type", "displayAlarm"}, {"triggerInterval", -60}}};
    const std::string url = "message:%3Cabc@example.com%3E";
    const Merge merges[] = {
        {"same dictionary", same, false, "Call back", url, march14_0930(), ns::Date{-101}, 5, {1}},
        {"other uid", otherUid, false, "Call back", url, march14_0930(), ns::Date{-101}, 5, {1}},
        {"other store", otherStore, true, "Call back", url, ns::Date{0}, ns::Date{-101}, 1, {1}},
        {"no completion date", reopened, true, "Call back", url, march14_0930(), std::nullopt, 5, {1}},
        {"bare: url kept, title cleared", bare, true, std::nullopt, url, std::nullopt, std::nullopt, 0, {3}},
        {"one alarm into two entries", twoAlarms, true, "Call back", url, march14_0930(), ns::Date{-101}, 5, {2, 1}},
    };
    for (const Merge& m : merges) {
        // Built anew for each row, as a merge changes the to-do in place.
        auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(taskDictionary());
        EXPECT_EQ(task->updateFromDictionaryRepresentation(m.given), m.changed) << m.name;
        EXPECT_EQ(task->title(), m.title) << m.name;
        EXPECT_EQ(task->URL(), m.url) << m.name;
        EXPECT_EQ(task->dueDate(), m.due) << m.name;
        EXPECT_EQ(task->completionDate(), m.completion) << m.name;
        EXPECT_EQ(task->priority(), m.priority) << m.name;
        std::vector<int32_t> types;
        for (const auto& alarm : task->alarms().value_or(std::vector<CVCalendarAlarmRef>{}))
            types.push_back(alarm->alarmType());
        EXPECT_EQ(types, m.alarmTypes) << m.name;
        // Holds for the "OTHER" row too: a merge does not move a to-do to another store.
        EXPECT_EQ(task->remoteStore(), store) << m.name;
    }
}

TEST_F(ItemTest, MergingAlarmsPositionByPosition) {
    auto alarm = [](const char* type, int minutes) {
        return ns::Value(ns::Dictionary{{"type", type}, {"triggerInterval", minutes}});
    };
    // Two entries into three alarms: the third stays in place, pending delete.
    auto event = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(
        {{"uid", "E"},
         {"alarms", ns::Array{alarm("displayAlarm", -5), alarm("displayAlarm", -10), alarm("soundAlarm", -15)}}});
    // Copies the references, not the alarms. Changes made by the merge show up in kept, and the
    // loop below can check that the same objects stayed in their places.
    auto kept = *event->alarms();
    EXPECT_TRUE(event->updateFromDictionaryRepresentation(
        {{"uid", "E"}, {"alarms", ns::Array{alarm("soundAlarm", -5), alarm("displayAlarm", -10)}}}));
    ASSERT_EQ(event->alarms()->size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*event->alarms())[i], kept[i]);
    // The types after the merge by position: display to sound, display unchanged, and the third
    // without an entry.
    EXPECT_EQ(kept[0]->alarmType(), kCVAlarmTypeSound);
    EXPECT_EQ(kept[1]->alarmType(), kCVAlarmTypeMessage);
    EXPECT_EQ(kept[2]->alarmType(), kCVAlarmTypePendingDelete);

    // Three entries into one alarm: the first updated, two appended.
    auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(
        {{"uid", "T"}, {"alarms", ns::Array{alarm("displayAlarm", -5)}}});
    auto first = (*task->alarms())[0];
    EXPECT_TRUE(task->updateFromDictionaryRepresentation(
        {{"uid", "T"},
         {"alarms", ns::Array{alarm("displayAlarm", -60), alarm("soundAlarm", -120), alarm("displayAlarm", 30)}}}));
    ASSERT_EQ(task->alarms()->size(), 3u);
    EXPECT_EQ((*task->alarms())[0], first);
    // Minutes become seconds: -60 gives -3600, and -120 below gives -7200. The positive 30 makes a
    // trigger after the date.
    EXPECT_EQ(first->relativeOffset(), -3600);
    EXPECT_EQ((*task->alarms())[1]->relativeOffset(), -7200);
    EXPECT_EQ((*task->alarms())[2]->triggerType(), kCVTriggerMinutesAfter);
}

TEST_F(ItemTest, Copies) {
    registerStore();
    // The second alarm has type 0 and is not copied.
    ns::Dictionary withNone = taskDictionary();
    withNone["alarms"] =
        ns::Array{ns::Dictionary{{"type", "displayAlarm"}, {"triggerInterval", -15}}, ns::Dictionary{}};
    auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(withNone);
    // Status and time are set to values a new item does not have, so the checks below show that a
    // copy starts as New and never synchronized.
    task->setRemoteStatus(kCVRemoteStatusInStep);
    task->setLastSynchronizationTime(march14_0930());
    auto copy = std::dynamic_pointer_cast<CVCalendarTask>(task->copy());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, task);
    // The dictionaries match, uid included, although the copy has one alarm fewer: the alarm of
    // type 0 is written in neither.
    EXPECT_EQ(ns::Value(copy->corvaneDictionaryRepresentation()), ns::Value(task->corvaneDictionaryRepresentation()));
    EXPECT_EQ(copy->alarms()->size(), 1u);
    // The alarms are copied as well, so changing one in the copy leaves the original alone.
    EXPECT_NE((*copy->alarms())[0], (*task->alarms())[0]);
    EXPECT_EQ(copy->remoteStatus(), kCVRemoteStatusNew);
    EXPECT_FALSE(copy->lastSynchronizationTime());
    EXPECT_FALSE(copy->corvaneDataDelegate());

    // Without a calendar: a to-do's copy has none, an event's gets the store's default.
    auto noCalendarTask = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"storeType", "EVENTKIT"}});
    // Building without a calendar already fills in the store's default, which is why it has to be
    // cleared before copying.
    EXPECT_EQ(noCalendarTask->calendarIdentifier(), "tasks-default");
    noCalendarTask->setCalendarIdentifier(std::nullopt);
    EXPECT_EQ(noCalendarTask->copy()->calendarIdentifier(), std::nullopt);
    auto noCalendarEvent = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation({{"storeType", "EVENTKIT"}});
    noCalendarEvent->setCalendarIdentifier(std::nullopt);
    EXPECT_EQ(noCalendarEvent->copy()->calendarIdentifier(), "events-default");
}

// A save queue that counts the records it is handed.
struct CountingSaveQueue : CVSaveQueueInterface {
    // Atomic, so counting stays correct if records are queued from another thread.
    std::atomic<int> saves{0};
    void queueTagDataForSave(const std::shared_ptr<CorvaneData>&) override { ++saves; }
    void queueObjectsForChangeNotification(const std::vector<CVHostMessageRef>&) override {}
};

// Setting an item's identifier has to save the record that owns it, or the new identifier would be
// lost. Only an item with an owner does this, and only for this field.
TEST_F(ItemTest, SettingTheIdentifierSavesTheOwningRecord) {
    auto saves = std::make_shared<CountingSaveQueue>();
    CVTagDataServices services;
    services.saveQueue = saves;
    CVTagDataServicesSlot().install(services);
    auto record = std::make_shared<CorvaneData>(12, 0, std::nullopt, ns::Dictionary{}, std::nullopt);
    record->setResident(true);
    auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"uid", "new"}});
    auto event = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation({{"uid", "new"}});
    // The uid was set while building, and that must not count as a change.
    EXPECT_EQ(saves->saves.load(), 0) << "building observes nothing";
    for (const std::shared_ptr<CVCalendarItem>& item :
         {std::shared_ptr<CVCalendarItem>(task), std::shared_ptr<CVCalendarItem>(event)}) {
        int before = saves->saves.load();
        item->setIdentifier("stored-id");
        EXPECT_EQ(saves->saves.load(), before) << "an item without owner saves nothing";
        item->setCorvaneDataDelegate(record);
        // Clears the flags left from earlier steps, so the checks below see only what setting the
        // identifier raises. The second item shares the record, which makes this necessary in each
        // round.
        record->removeInternalFlag(kCVInternalFlag_saveToDatabase | kCVInternalFlag_saveToFile);
        item->setIdentifier("stored-id");  // an equal value counts too
        EXPECT_EQ(saves->saves.load(), before + 1);
        // The new identifier concerns the local database only; it gives no reason to save to the
        // server.
        EXPECT_TRUE(record->shouldSaveToDestination(kCVSaveDestinationDatabase));
        EXPECT_FALSE(record->shouldSaveToDestination(kCVSaveDestinationServer)) << "not a server reason";
        item->setTitle("x");
        EXPECT_EQ(saves->saves.load(), before + 1) << "no other field is observed";
    }
}

// First an item whose store type nobody registered, then items with a store. Without a store,
// operations that need one answer false or nothing instead of failing.
TEST_F(ItemTest, StoreBackedOperations) {
    auto orphan = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"uid", "O"}, {"storeType", "NOWHERE"}});
    EXPECT_FALSE(orphan->remoteStore());
    EXPECT_FALSE(orphan->deleteFromRemoteStore());
    EXPECT_FALSE(orphan->updateToRemoteStoreImmediately());
    EXPECT_FALSE(orphan->calendarTitle());
    EXPECT_FALSE(CVCalendarUI::calendarSwatch(*orphan));
    // This one succeeds without a store because it only marks the to-do as queued; the immediate
    // variant above needs the store at once.
    EXPECT_TRUE(orphan->updateToRemoteStore());
    EXPECT_EQ(orphan->remoteStatus(), kCVRemoteStatusQueued);
    EXPECT_EQ(orphan->itemURLString(), "x-apple-reminder://O");

    auto store = registerStore();
    auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"uid", "T"}, {"storeType", "EVENTKIT"}});
    auto event = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation({{"uid", "E"}, {"storeType", "EVENTKIT"}});
    EXPECT_TRUE(task->deleteFromRemoteStore());
    EXPECT_TRUE(task->updateToRemoteStoreImmediately());
    EXPECT_TRUE(event->updateToRemoteStoreImmediately());
    // Neither item names a calendar, so the title is that of the default calendar the store filled
    // in.
    EXPECT_EQ(task->calendarTitle(), "Title of tasks-default");
    EXPECT_FALSE(event->itemURLString());
    // Calls arrive in the order they were made, with to-dos and events through separate pushes.
    // The orphan's attempts left no trace in the store.
    EXPECT_EQ(store->calls(), (std::vector<std::string>{"deleteTasks T", "pushTasks T", "pushEvents E"}));
}

}  // namespace

namespace {

// The store registers in the background at start-up: an item read before that finds its store
// once it is there, so its deletion and its form's store type are not lost.
TEST_F(ItemTest, ItemMadeBeforeItsStoreRegistersFindsItLater) {
    auto early = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(
        {{"uid", "T9"}, {"storeType", "EVENTKIT"}, {"calendarIdentifier", "tasks"}});
    EXPECT_FALSE(early->remoteStore());
    // The refused deletion is not kept for later: the list of calls at the end has only the one
    // made after registration.
    EXPECT_FALSE(early->deleteFromRemoteStore());
    auto store = registerStore();
    // The same item finds the store now, so the earlier failed lookup was not remembered.
    EXPECT_EQ(early->remoteStore(), store);
    // The store type has to survive the time without a store, or the item would be saved without
    // its link to one.
    EXPECT_EQ(early->corvaneDictionaryRepresentation()["storeType"], ns::Value("EVENTKIT"));
    EXPECT_TRUE(early->deleteFromRemoteStore());
    EXPECT_EQ(store->calls(), std::vector<std::string>{"deleteTasks T9"});
}

}  // namespace
