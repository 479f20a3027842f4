// The "EVENTKIT" store over the iCalendar-file store: pushes, refreshes, the year windows and what a
// failure or refused access leaves behind.
#include <map>
#include <thread>

#include "CalendarTestSupport.h"
#include "src/calendar/CVCalendarModel.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "platform/mail/MFLibraryMessages.h"
#include "src/database/CVDatabaseServices.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CorvaneData.h"
#include "src/calendar/ui/CVCalendarSwatches.h"
#include "tests/support/CapturedLog.h"

namespace {

// Lookups refuse the main thread, as the store's callers never use it.
template <class F>
void offMain(F fn) {
    // The join makes the call synchronous: fn may capture locals by reference, and what it writes
    // is visible to the caller afterwards. An ASSERT inside fn ends only fn, not the test around
    // it.
    std::thread(fn).join();
}

// Fixture in which ek_ is the far side and store_ the code under test, both over the same event
// store. Tests change or break things through ek_ and then look at what store_ made of it.
class EventKitStoreTest : public caltest::CalendarTest {
protected:
    void SetUp() override {
        CalendarTest::SetUp();
        CVInstallCalendarModel();
        ek_ = ek::EventStore::create();
        store_ = CVEventKitCalendarStore::make(ek_);
        // Items are built from dictionaries that name their store as "EVENTKIT". Registering this
        // instance under that name is what ties them to store_ and so to ek_.
        CVRemoteCalendarStore::registerIdentifier("EVENTKIT", store_);
        // Both defaults are dereferenced unchecked, so a fresh event store must offer a default
        // calendar of each kind.
        reminders_ = *store_->defaultTaskCalendarIdentifier();
        events_ = *store_->defaultEventCalendarIdentifier();
    }
    void TearDown() override {
        store_.reset();
        ek_.reset();
        // The timeout is static and outlives the store. A test that shortened it would otherwise
        // pass the short bound on to the next one.
        CVEventKitCalendarStore::setAllTasksTimeout(30);
        CVUninstallCalendarModel();
        CalendarTest::TearDown();
    }

    std::shared_ptr<CVCalendarTask> task(ns::Dictionary d = {}) {
        d["storeType"] = "EVENTKIT";
        // Only a missing calendar is filled in, so a test can name one of its own, even one that
        // does not exist. event() below overwrites the calendar instead.
        if (!d.count("calendarIdentifier")) d["calendarIdentifier"] = reminders_;
        return CVCalendarTask::taskWithCorvaneDictionaryRepresentation(d);
    }
    std::shared_ptr<CVCalendarEvent> event(ns::Dictionary d = {}) {
        d["storeType"] = "EVENTKIT";
        d["calendarIdentifier"] = events_;
        return CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(d);
    }
    // Takes the to-dos as shared pointers, so identifier, status and synchronization time set by
    // the push can be read from the caller's own objects.
    void push(const std::vector<std::shared_ptr<CVCalendarTask>>& tasks) {
        offMain([&] { store_->pushTaskUpdates(tasks); });
    }
    // Looks up by the to-do's current identifier, which a successful push replaces with the
    // reminder's. Before that, or when the identifier belongs to an event, the result is null.
    std::shared_ptr<ek::Reminder> reminderOf(const CVCalendarTask& t) {
        return std::dynamic_pointer_cast<ek::Reminder>(ek_->calendarItemWithIdentifier(t.identifier().value_or("")));
    }
    // A record holding the to-do as stored (status 4), as after a load.
    std::shared_ptr<CorvaneData> recordWith(const std::shared_ptr<CVCalendarTask>& t) {
        // The to-do goes in as a dictionary, so the record builds an object of its own. What a
        // refresh changes has to be read through firstTask(), not from t.
        return std::make_shared<CorvaneData>(
            ns::Dictionary{{kCVTasksDataKey, ns::Array{t->corvaneDictionaryRepresentation()}}});
    }
    // Null when the record has no list, an empty list or a first entry that is not a to-do. A
    // removal therefore reads the same however the record stores it.
    std::shared_ptr<CVCalendarTask> firstTask(const CorvaneData& record) {
        auto tasks = record.tasks();
        return tasks && !tasks->empty() ? std::dynamic_pointer_cast<CVCalendarTask>(tasks->front()) : nullptr;
    }
    // Fetches on a worker thread and hands back its result. The record itself is updated as well,
    // so tests check both.
    CVCalendarFetchResult refresh(const std::shared_ptr<CorvaneData>& record) {
        CVCalendarFetchResult r;
        offMain([&] { r = store_->fetchTaskUpdates(record); });
        return r;
    }

    std::shared_ptr<ek::EventStore> ek_;
    std::shared_ptr<CVEventKitCalendarStore> store_;
    std::string reminders_, events_;
};

// The percent-encoded link is decoded for the notes: %3C and %3E become < and >. It goes on a line
// of its own after existing notes, or stands alone without them; without a link the notes stay as
// they are.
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
        // No uid is given, so the to-do starts with a generated one. It is copied here because the
        // push replaces it.
        std::string before = *t->identifier();
        push({t});
        auto reminder = reminderOf(*t);
        // Stops the test before the null reminder would be dereferenced below.
        ASSERT_TRUE(reminder) << c.reminderNotes.value_or("");
        EXPECT_NE(*t->identifier(), before) << "the to-do takes the reminder's UID";
        EXPECT_EQ(reminder->notes(), c.reminderNotes);
        EXPECT_EQ(t->remoteStatus(), kCVRemoteStatusInStep);
        EXPECT_EQ(t->lastSynchronizationTime(), reminder->lastModifiedDate());
    }
}

// The commit count runs on through the test: three to-dos share one commit, then three events add
// one each, 1 + 3 = 4.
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
    // A reminder keeps only the day of the due date, so 15:00 is lost on the far side while the
    // record still holds it.
    EXPECT_EQ(reminderOf(*t)->dueDateComponents(), ek::DateComponents::dayOnly(2016, 3, 14));
    auto record = recordWith(t);
    auto r = refresh(record);
    // The record says 15:00 and the reminder only March 14, so the refresh counts the to-do as
    // changed and takes midnight: 1457982000 - 15 * 3600 = 1457928000.
    EXPECT_EQ(r.changedItems.size(), 1u);
    EXPECT_EQ(firstTask(*record)->dueDate(), ns::Date::fromUnix(1457928000));
}

// A to-do may be dropped only once the store could really look and found no reminder. Refused
// access and a fetch that timed out both leave the record alone; the same record is refreshed each
// time to show that.
TEST_F(EventKitStoreTest, OnlyAMissingReminderRemovesItsToDo) {
    auto t = task({{"title", "Kept"}});
    push({t});
    auto record = recordWith(t);
    // The reminder still exists at this point; only access to it is refused.
    ek_->setAccessForTesting(ek::EntityType::Reminder, false);
    EXPECT_TRUE(refresh(record).removedItems.empty()) << "no access is not 'not found'";
    ek_->setAccessForTesting(ek::EntityType::Reminder, true);

    // A reminder fetch that does not answer in time cannot look up either.
    ek_->removeReminder(*reminderOf(*t), true);
    ek_->setAllRemindersAvailable(false);
    // From here the reminder is really gone, but the held fetch keeps the store from learning it.
    // The bound of 0.01 spares the test the usual wait of 30.
    ek_->holdReminderFetches(true);
    CVEventKitCalendarStore::setAllTasksTimeout(0.01);
    EXPECT_TRUE(refresh(record).removedItems.empty());
    // A timed-out fetch gives no list at all, not an empty one, so callers can tell "unknown" from
    // "no reminders".
    offMain([&] { EXPECT_FALSE(store_->allTasks()); });
    ek_->holdReminderFetches(false);
    // A fetch that answers must not race the short bound under load.
    CVEventKitCalendarStore::setAllTasksTimeout(30);

    // The fetch answers again, so the absence is now certain: the to-do is reported as removed
    // with status Missing and leaves the record.
    auto r = refresh(record);
    ASSERT_EQ(r.removedItems.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<CVCalendarTask>(r.removedItems[0])->remoteStatus(), kCVRemoteStatusMissing);
    EXPECT_FALSE(firstTask(*record));
}

// A to-do whose save or commit failed must look untouched: same identifier, still queued, no
// synchronization time. The store remembers it and tries again with its next push, whatever that
// push contains.
TEST_F(EventKitStoreTest, AFailedSaveOrCommitIsRetriedWithTheNextPush) {
    for (bool failCommit : {false, true}) {
        auto t = task();
        // Set beforehand so that the check after the failed push shows the status was kept.
        t->setRemoteStatus(kCVRemoteStatusQueued);
        std::string identifier = *t->identifier();
        if (failCommit)
            ek_->failNextCommits(1);
        else
            ek_->failNextSaves(1);
        // Cleared in each round, otherwise a line captured in the first could satisfy a check in
        // the second.
        ns::SystemLog::clearCaptured();
        // Only one failure was armed, so this push fails and the next one goes through. The 1 in
        // "committing 1 reminders failed" also shows that the to-do of the first round is no
        // longer waiting.
        push({t});
        // Logged with the activity log off.
        EXPECT_TRUE(cvtest::logged(failCommit ? "committing 1 reminders failed" : "saving reminder for task"));
        EXPECT_FALSE(cvtest::logged("pushing task update")) << "activity lines stay under their key";
        EXPECT_EQ(t->remoteStatus(), kCVRemoteStatusQueued);
        EXPECT_EQ(t->identifier(), identifier);
        EXPECT_FALSE(t->lastSynchronizationTime());
        EXPECT_EQ(ek_->calendarsForEntityType(ek::EntityType::Reminder).size(), 1u);
        // The failed attempt left no reminder behind under the to-do's old identifier.
        EXPECT_FALSE(ek_->calendarItemWithIdentifier(identifier));

        // The list is empty, so it is the remembered to-do that gets pushed. The store works on
        // the same object, which is why t itself shows the new status and identifier.
        push({});  // the store's next push
        EXPECT_EQ(t->remoteStatus(), kCVRemoteStatusInStep);
        EXPECT_TRUE(reminderOf(*t));
    }
}

// A calendar the store cannot find is not replaced by the default one. The to-do keeps its
// identifier and stays queued, and with nothing to save there is no commit either.
TEST_F(EventKitStoreTest, AnUnknownCalendarCreatesNothing) {
    auto t = task({{"calendarIdentifier", "no-such-calendar"}});
    t->setRemoteStatus(kCVRemoteStatusQueued);
    std::string identifier = *t->identifier();
    ns::SystemLog::clearCaptured();
    push({t});
    EXPECT_EQ(t->identifier(), identifier);
    EXPECT_EQ(t->remoteStatus(), kCVRemoteStatusQueued);
    EXPECT_EQ(ek_->commitCount(), 0);
    EXPECT_TRUE(cvtest::logged("no calendar no-such-calendar the store knows"));
}

// For an event a failing save and a failing commit are logged with the same text, while a to-do
// has a separate text for the commit.
TEST_F(EventKitStoreTest, AFailedEventSaveIsLogged) {
    for (bool failCommit : {false, true}) {
        if (failCommit)
            ek_->failNextCommits(1);
        else
            ek_->failNextSaves(1);
        ns::SystemLog::clearCaptured();
        offMain([&] { store_->pushEventsUpdates({event()}); });
        EXPECT_TRUE(cvtest::logged("saving event")) << failCommit;
        EXPECT_FALSE(cvtest::logged("pushing event update")) << "activity lines stay under their key";
    }
}

TEST_F(EventKitStoreTest, EventsAreSearchedThreeYearsBackAndFourAhead) {
    struct Case {
        double yearsBack;
        bool found;
    } cases[] = {{0.5, true}, {2, true}, {4, false}};
    for (const auto& c : cases) {
        auto e = ek_->newEvent();
        e->setCalendar(ek_->calendarWithIdentifier(events_));
        // A year counts as 365 days, 31536000 seconds. The extra hour moves the start slightly
        // towards now, so two years back means 63072000 - 3600 seconds ago, inside the window of
        // three.
        ns::Date start{ns::Clock::now().seconds - c.yearsBack * 31536000 + 3600};
        e->setStartDate(start);
        e->setEndDate(ns::Date{start.seconds + 3600});
        // Saved straight through ek_, so the store has to find the event by searching and cannot
        // know it from a push.
        ASSERT_TRUE(ek_->saveEvent(*e, ek::Span::ThisEvent, true));
        offMain([&] {
            EXPECT_EQ(bool(store_->searchForEventWithCalendarItemIdentifier(*e->calendarItemIdentifier()).item),
                      c.found)
                << c.yearsBack;
        });
    }
    // The list of all events keeps to the same window as the search: those at 0.5 and 2 years are
    // in it, the one at 4 is not.
    offMain([&] { EXPECT_EQ(store_->allEvents()->size(), 2u); });
}

TEST_F(EventKitStoreTest, LookupsRefuseTheMainThread) {
    auto t = task();
    push({t});
    // The reminder exists, as the next line shows; the lookup gives null only because the test
    // body runs on the main thread.
    EXPECT_FALSE(store_->remoteTaskForIdentifier(*t->identifier()));
    offMain([&] { EXPECT_TRUE(store_->remoteTaskForIdentifier(*t->identifier())); });
    offMain([&] { EXPECT_FALSE(store_->remoteEventForIdentifier(*t->identifier())) << "only of the asked kind"; });
}

}  // namespace

// ---- Link rescan ----

// The host's records by library id, as corvaneData answers them.
class RecordsByLibraryID : public CVHostMessageSaveRoadInterface {
public:
    std::map<uint64_t, CorvaneDataRef> records;
    CorvaneDataRef corvaneData(const CVHostMessageRef& message) override {
        // A reference that is not a library message gives null here and is treated like an unknown
        // id: no record.
        auto m = mail::libraryMessageFromRef(message);
        auto it = m ? records.find(m->libraryID()) : records.end();
        return it == records.end() ? nullptr : it->second;
    }
    void finalizeRuleActions(const CVHostMessageRef&) override {}
    std::vector<std::pair<CVHostMessageRef, std::vector<CVHostMessageRef>>> messagesSortedByStore(
        const std::vector<CVHostMessageRef>&) override {
        return {};
    }
    std::optional<ns::Color> hostColor(const CVHostMessageRef&) override { return std::nullopt; }
    void setColor(const CVHostMessageRef&, const ns::Color&, bool, const std::vector<CVHostMessageRef>&) override {}
};

// Adds the mail side to the fixture: library rows that carry message ids, and a host that answers
// a record for each row. A rescan has to connect these with items that exist only in ek_.
class RescanTest : public EventKitStoreTest {
protected:
    void SetUp() override {
        EventKitStoreTest::SetUp();
        mail::LibraryMessages::reset();
        host_ = std::make_shared<RecordsByLibraryID>();
        // update() changes this one service in place, so the others in the slot stay as they were.
        CVTagDataServicesSlot().update([this](CVTagDataServices& s) { s.hostMessagesSaveRoad = host_; });
    }
    void TearDown() override {
        mail::LibraryMessages::reset();
        EventKitStoreTest::TearDown();
    }
    // A message row with an empty record of its own.
    CorvaneDataRef message(uint64_t libraryID, const std::string& messageID) {
        mail::LibraryRow row;
        row.libraryID = libraryID;
        row.messageIDHeader = messageID;
        messages_.push_back(mail::LibraryMessages::addMessage(row));
        // The caller gets the very record the host will answer, so links added by a rescan can be
        // read from it directly.
        return host_->records[libraryID] = std::make_shared<CorvaneData>(ns::Dictionary{});
    }
    // Saved past the store under test, so the URL is the only thing that connects this reminder
    // with a message.
    std::shared_ptr<ek::Reminder> reminder(const std::string& url) {
        auto r = ek_->newReminder();
        r->setCalendar(ek_->calendarWithIdentifier(reminders_));
        r->setTitle("Reply");
        r->setURL(url);
        EXPECT_TRUE(ek_->saveReminder(*r, true));
        return r;
    }
    // Hides event(ns::Dictionary) of the base fixture: inside RescanTest the name means an event
    // saved in ek_, not a linked item.
    std::shared_ptr<ek::Event> event(const std::string& url, double yearsBack) {
        auto e = ek_->newEvent();
        e->setCalendar(ek_->calendarWithIdentifier(events_));
        ns::Date start{ns::Clock::now().seconds - yearsBack * 31536000 + 3600};
        e->setStartDate(start);
        e->setEndDate(ns::Date{start.seconds + 3600});
        e->setURL(url);
        EXPECT_TRUE(ek_->saveEvent(*e, ek::Span::ThisEvent, true));
        return e;
    }
    static std::vector<std::string> identifiers(const std::optional<CVCalendarItemList>& items) {
        std::vector<std::string> ids;
        // A missing list and an empty one both come out empty. An item without identifier shows as
        // "?" instead of vanishing from the comparison.
        for (const auto& i : items.value_or(CVCalendarItemList{})) ids.push_back(i->identifier().value_or("?"));
        return ids;
    }
    void rescan() {
        offMain([&] { store_->rescanCalendarItemLinks(); });
    }

    std::shared_ptr<RecordsByLibraryID> host_;
    std::vector<mail::LibraryMessageRef> messages_;
};

// Rows 1 and 2 are copies of one message, with the same message id under two library ids, and each
// record gets the to-do. The second rescan must find it there and add nothing.
TEST_F(RescanTest, EachCopyOfALinkedMessageGetsOneToDoHoweverOftenItRuns) {
    auto inbox = message(1, "<m1@example.com>"), archive = message(2, "<m1@example.com>");
    auto other = message(3, "<m2@example.com>");
    auto linked = reminder("message:%3Cm1@example.com%3E");
    // Contains the id of the third message but is not a message: link, so that record has to stay
    // empty.
    reminder("https://example.com/m2@example.com");
    rescan();
    rescan();
    // A restored to-do takes the reminder's calendar item identifier as its own.
    const std::vector<std::string> expected{*linked->calendarItemIdentifier()};
    EXPECT_EQ(identifiers(inbox->tasks()), expected);
    EXPECT_EQ(identifiers(archive->tasks()), expected);
    EXPECT_EQ(identifiers(other->tasks()), std::vector<std::string>{});
    auto task = std::dynamic_pointer_cast<CVCalendarTask>(inbox->tasks()->front());
    EXPECT_EQ(task->title(), "Reply");
    EXPECT_EQ(task->URL(), "message:%3Cm1@example.com%3E");
}

// Both events link to the same message; the one four years back lies outside the search window and
// is not restored.
TEST_F(RescanTest, EventsAreRestoredOnlyWithinTheYearWindows) {
    auto record = message(1, "<m1@example.com>");
    auto recent = event("message:%3Cm1@example.com%3E", 2);
    event("message:%3Cm1@example.com%3E", 4);
    rescan();
    EXPECT_EQ(identifiers(record->events()), std::vector<std::string>{*recent->calendarItemIdentifier()});
}

TEST_F(RescanTest, AnItemAlreadyLinkedIsKeptAndNothingIsAddedBesideIt) {
    auto record = message(1, "<m1@example.com>");
    // This link has plain angle brackets instead of %3C and %3E.
    auto r = reminder("message:<m1@example.com>");
    // Linked by hand under the reminder's identifier but with another title. Comparing the pointer
    // at the end shows that the object was neither replaced nor doubled.
    auto existing = task({{"calendarItemIdentifier", *r->calendarItemIdentifier()}, {"title", "Mine"}});
    existing->setIdentifier(r->calendarItemIdentifier());
    record->setTasks(CVCalendarItemList{existing});
    rescan();
    ASSERT_EQ(record->tasks()->size(), 1u);
    EXPECT_EQ(record->tasks()->front(), existing);
}

TEST_F(RescanTest, TheModelsInstallOffersTheRescanToTheRebuild) {
    EXPECT_TRUE(CVDatabaseServicesSlot().get()->calendarRescan);
    CVUninstallCalendarModel();
    EXPECT_FALSE(CVDatabaseServicesSlot().get()->calendarRescan);
    // Installed again so that TearDown finds the model in the state it expects to uninstall.
    CVInstallCalendarModel();
}

// ---- Calendar menus ----

class CalendarMenuTest : public EventKitStoreTest {
protected:
    // Removes the reminder calendars a fresh store brings along, so the menus list only what a
    // test adds. Afterwards reminders_ names a calendar that is gone.
    void SetUp() override {
        EventKitStoreTest::SetUp();
        for (const auto& c : ek_->calendarsForEntityType(ek::EntityType::Reminder))
            ASSERT_TRUE(ek_->removeCalendar(c->calendarIdentifier(), true));
    }
    void addCalendar(const std::string& id, const std::string& title, const std::string& sourceID,
                     const std::string& sourceTitle) {
        auto calendar = std::make_shared<ek::Calendar>(id, title, ek::EntityType::Reminder);
        calendar->setSource(std::make_shared<ek::Source>(sourceID, sourceTitle));
        ASSERT_TRUE(ek_->saveCalendar(calendar, true));
    }
    // "[Header]" for a disabled header, "-" for a separator, the title for an enabled calendar item
    // that carries its calendar.
    std::vector<std::string> menu(bool swatch) {
        std::vector<std::string> lines;
        for (const auto& item : CVCalendarUI::menuItemsForTaskCalendars(*store_, swatch)) {
            if (item->isSeparatorItem()) {
                lines.push_back("-");
            } else if (!item->isEnabled()) {
                // A header must not carry a calendar, or choosing code could take it for an entry.
                EXPECT_TRUE(item->representedObject().isNull());
                lines.push_back("[" + item->title() + "]");
            } else {
                auto calendar = item->representedObject().asObject<ek::Calendar>();
                EXPECT_TRUE(calendar && calendar->title() == item->title());
                // The attributed title is there only when a swatch is asked for; the plain title
                // is set in both cases.
                EXPECT_EQ(bool(item->attributedTitle()), swatch);
                lines.push_back(item->title());
            }
        }
        return lines;
    }
};

TEST_F(CalendarMenuTest, OneAccountGivesAHeaderAndItsCalendars) {
    addCalendar("home", "Home", "s1", "iCloud");
    addCalendar("work", "Work", "s1", "iCloud");
    for (bool swatch : {true, false}) EXPECT_EQ(menu(swatch), (std::vector<std::string>{"[iCloud]", "Home", "Work"}));
}

// Four sources but three groups: s2 and s3 have different ids and the same title "iCloud", and
// their calendars end up under one header. Separators stand only between groups, so there are two.
TEST_F(CalendarMenuTest, ThreeGroupsAreParted) {
    addCalendar("a", "Errands", "s1", "Exchange");
    addCalendar("b", "Home", "s2", "iCloud");
    addCalendar("c", "Shared", "s3", "iCloud");
    addCalendar("d", "Lists", "s4", "On My Mac");
    // Groups come in the dictionary's own order.
    EXPECT_EQ(menu(true), (std::vector<std::string>{"[Exchange]", "Errands", "-", "[On My Mac]", "Lists", "-",
                                                    "[iCloud]", "Home", "Shared"}));
}

TEST_F(CalendarMenuTest, AnEmptyGroupInBetweenLeavesNoTrace) {
    auto calendar = [](const char* title) { return ns::Value::object(std::make_shared<ek::Calendar>(title, title)); };
    // The groups are handed in directly to have an empty one in the middle. B must give neither a
    // header nor a second separator next to the one between A and C.
    const ns::Dictionary groups{{"A", ns::Array{calendar("a")}}, {"B", ns::Array{}}, {"C", ns::Array{calendar("c")}}};
    std::vector<std::string> titles;
    for (const auto& item : CVCalendarUI::menuItemsForCalendarsBySource(*store_, groups, true))
        titles.push_back(item->isSeparatorItem() ? "-" : item->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"A", "a", "-", "C", "c"}));
}
