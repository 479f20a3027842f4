// The "EVENTKIT" store over the iCalendar-file store: pushes, refreshes, the year windows and what a
// failure or refused access leaves behind.
#include <thread>

#include "CalendarTestSupport.h"
#include "src/calendar/CVCalendarModel.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "src/tagdata/CorvaneData.h"

namespace {

// Lookups refuse the main thread, as the store's callers never use it.
template <class F>
void offMain(F fn) {
    std::thread(fn).join();
}

class EventKitStoreTest : public caltest::CalendarTest {
protected:
    void SetUp() override {
        CalendarTest::SetUp();
        CVInstallCalendarModel();
        ek_ = ek::EventStore::create();
        store_ = std::make_shared<CVEventKitCalendarStore>(ek_);
        CVRemoteCalendarStore::registerIdentifier("EVENTKIT", store_);
        reminders_ = *store_->defaultTaskCalendarIdentifier();
        events_ = *store_->defaultEventCalendarIdentifier();
    }
    void TearDown() override {
        store_.reset();
        ek_.reset();
        CVEventKitCalendarStore::setAllTasksTimeout(30);
        CVUninstallCalendarModel();
        CalendarTest::TearDown();
    }

    std::shared_ptr<CVCalendarTask> task(ns::Dictionary d = {}) {
        d["storeType"] = "EVENTKIT";
        if (!d.count("calendarIdentifier")) d["calendarIdentifier"] = reminders_;
        return CVCalendarTask::taskWithCorvaneDictionaryRepresentation(d);
    }
    std::shared_ptr<CVCalendarEvent> event(ns::Dictionary d = {}) {
        d["storeType"] = "EVENTKIT";
        d["calendarIdentifier"] = events_;
        return CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(d);
    }
    void push(const std::vector<std::shared_ptr<CVCalendarTask>>& tasks) {
        offMain([&] { store_->pushTaskUpdates(tasks); });
    }
    std::shared_ptr<ek::Reminder> reminderOf(const CVCalendarTask& t) {
        return std::dynamic_pointer_cast<ek::Reminder>(ek_->calendarItemWithIdentifier(t.identifier().value_or("")));
    }
    // A record holding the to-do as stored (status 4), as after a load.
    std::shared_ptr<CorvaneData> recordWith(const std::shared_ptr<CVCalendarTask>& t) {
        return std::make_shared<CorvaneData>(
            ns::Dictionary{{kCVTasksDataKey, ns::Array{t->corvaneDictionaryRepresentation()}}});
    }
    std::shared_ptr<CVCalendarTask> firstTask(const CorvaneData& record) {
        auto tasks = record.tasks();
        return tasks && !tasks->empty() ? std::dynamic_pointer_cast<CVCalendarTask>(tasks->front()) : nullptr;
    }
    CVCalendarFetchResult refresh(const std::shared_ptr<CorvaneData>& record) {
        CVCalendarFetchResult r;
        offMain([&] { r = store_->fetchTaskUpdates(record); });
        return r;
    }

    std::shared_ptr<ek::EventStore> ek_;
    std::shared_ptr<CVEventKitCalendarStore> store_;
    std::string reminders_, events_;
};

TEST_F(EventKitStoreTest, APushedToDoCarriesItsMessageLink) {
    struct Case {
        std::optional<std::string> notes, url, reminderNotes;
    } cases[] = {
        {"Call Ann", "message:%3Cabc@example.com%3E", "Call Ann\nmessage:<abc@example.com>"},
        {std::nullopt, "message:%3Cabc@example.com%3E", "message:<abc@example.com>"},
        {"Call Ann", std::nullopt, "Call Ann"},
    };
    for (const auto& c : cases) {
        ns::Dictionary d{{"title", "Call"}};
        if (c.notes) d["notes"] = *c.notes;
        if (c.url) d["url"] = *c.url;
        auto t = task(d);
        std::string before = *t->identifier();
        push({t});
        auto reminder = reminderOf(*t);
        ASSERT_TRUE(reminder) << c.reminderNotes.value_or("");
        EXPECT_NE(*t->identifier(), before) << "the to-do takes the reminder's UID";
        EXPECT_EQ(reminder->notes(), c.reminderNotes);
        EXPECT_EQ(t->remoteStatus(), kCVRemoteStatusInStep);
        EXPECT_EQ(t->lastSynchronizationTime(), reminder->lastModifiedDate());
    }
}

TEST_F(EventKitStoreTest, ToDosCommitOncePerPushEventsOnceEach) {
    push({task(), task(), task()});
    EXPECT_EQ(ek_->commitCount(), 1);
    offMain([&] { store_->pushEventsUpdates({event(), event(), event()}); });
    EXPECT_EQ(ek_->commitCount(), 4);
}

TEST_F(EventKitStoreTest, ADueTimeReturnsAsMidnight) {
    // 2016-03-14 15:00 in New York.
    auto t = task({{"dueDate", ns::Date::fromUnix(1457982000)}});
    push({t});
    EXPECT_EQ(reminderOf(*t)->dueDateComponents(), ek::DateComponents::dayOnly(2016, 3, 14));
    auto record = recordWith(t);
    auto r = refresh(record);
    EXPECT_EQ(r.changedItems.size(), 1u);
    EXPECT_EQ(firstTask(*record)->dueDate(), ns::Date::fromUnix(1457928000));
}

TEST_F(EventKitStoreTest, OnlyAMissingReminderRemovesItsToDo) {
    auto t = task({{"title", "Kept"}});
    push({t});
    auto record = recordWith(t);
    ek_->setAccessForTesting(ek::EntityType::Reminder, false);
    EXPECT_TRUE(refresh(record).removedItems.empty()) << "no access is not 'not found'";
    ek_->setAccessForTesting(ek::EntityType::Reminder, true);

    // A reminder fetch that does not answer in time cannot look up either.
    ek_->removeReminder(*reminderOf(*t), true);
    ek_->setAllRemindersAvailable(false);
    ek_->holdReminderFetches(true);
    CVEventKitCalendarStore::setAllTasksTimeout(0.01);
    EXPECT_TRUE(refresh(record).removedItems.empty());
    offMain([&] { EXPECT_FALSE(store_->allTasks()); });
    ek_->holdReminderFetches(false);

    auto r = refresh(record);
    ASSERT_EQ(r.removedItems.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<CVCalendarTask>(r.removedItems[0])->remoteStatus(), kCVRemoteStatusMissing);
    EXPECT_FALSE(firstTask(*record));
}

TEST_F(EventKitStoreTest, AFailedSaveOrCommitIsRetriedWithTheNextPush) {
    for (bool failCommit : {false, true}) {
        auto t = task();
        t->setRemoteStatus(kCVRemoteStatusQueued);
        std::string identifier = *t->identifier();
        if (failCommit)
            ek_->failNextCommits(1);
        else
            ek_->failNextSaves(1);
        push({t});
        EXPECT_EQ(t->remoteStatus(), kCVRemoteStatusQueued);
        EXPECT_EQ(t->identifier(), identifier);
        EXPECT_FALSE(t->lastSynchronizationTime());
        EXPECT_EQ(ek_->calendarsForEntityType(ek::EntityType::Reminder).size(), 1u);
        EXPECT_FALSE(ek_->calendarItemWithIdentifier(identifier));

        push({});  // the store's next push
        EXPECT_EQ(t->remoteStatus(), kCVRemoteStatusInStep);
        EXPECT_TRUE(reminderOf(*t));
    }
}

TEST_F(EventKitStoreTest, AnUnknownCalendarCreatesNothing) {
    auto t = task({{"calendarIdentifier", "no-such-calendar"}});
    t->setRemoteStatus(kCVRemoteStatusQueued);
    std::string identifier = *t->identifier();
    push({t});
    EXPECT_EQ(t->identifier(), identifier);
    EXPECT_EQ(t->remoteStatus(), kCVRemoteStatusQueued);
    EXPECT_EQ(ek_->commitCount(), 0);
}

TEST_F(EventKitStoreTest, EventsAreSearchedThreeYearsBackAndFourAhead) {
    struct Case {
        double yearsBack;
        bool found;
    } cases[] = {{0.5, true}, {2, true}, {4, false}};
    for (const auto& c : cases) {
        auto e = ek_->newEvent();
        e->setCalendar(ek_->calendarWithIdentifier(events_));
        ns::Date start{ns::Clock::now().seconds - c.yearsBack * 31536000 + 3600};
        e->setStartDate(start);
        e->setEndDate(ns::Date{start.seconds + 3600});
        ASSERT_TRUE(ek_->saveEvent(*e, ek::Span::ThisEvent, true));
        offMain([&] {
            EXPECT_EQ(bool(store_->searchForEventWithCalendarItemIdentifier(*e->calendarItemIdentifier()).item),
                      c.found)
                << c.yearsBack;
        });
    }
    offMain([&] { EXPECT_EQ(store_->allEvents()->size(), 2u); });
}

TEST_F(EventKitStoreTest, LookupsRefuseTheMainThread) {
    auto t = task();
    push({t});
    EXPECT_FALSE(store_->remoteTaskForIdentifier(*t->identifier()));
    offMain([&] { EXPECT_TRUE(store_->remoteTaskForIdentifier(*t->identifier())); });
    offMain([&] { EXPECT_FALSE(store_->remoteEventForIdentifier(*t->identifier())) << "only of the asked kind"; });
}

}  // namespace
