// The calendar store kept as iCalendar files: what it writes reads back, other programs' edits are
// picked up and announced, its own are not, and the failures tests can ask for.
#include <thread>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/eventkit/EventStore.h"
#include "platform/foundation/NotificationCenter.h"
#include "tests/support/TestHome.h"

namespace {

// A path that cannot be opened reads as empty text, so a search in it finds nothing and the
// caller's own check fails.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Another program rewriting a file: a new file renamed over the old one.
void replaceFile(const std::string& path, const std::string& contents) {
    // The temporary file sits in the same folder, which keeps the rename within one file system: a
    // reader sees either the whole old file or the whole new one.
    std::string temp = path + ".other";
    // The unnamed stream closes at the end of this statement, so the contents are written out
    // before the rename.
    std::ofstream(temp) << contents;
    std::filesystem::rename(temp, path);
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" in "aba" gives "aabaa". The searched text must not be empty,
// since that matches at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Gives each test its own store and counts the change notifications in `changes`. The default
// calendars fetched here are the ones the tests save into, and their identifiers lead to the files
// the tests edit.
class EventStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = ek::EventStore::create();
        // Registered after the store is made, so the count covers only what is posted from here
        // on.
        observer = ns::ScopedObserver(
            ns::NotificationCenter::defaultCenter(),
            ns::NotificationCenter::defaultCenter().addObserver(ek::EKEventStoreChangedNotification,
                                                                [this](const ns::Notification&) { ++changes; }));
        reminders = store->defaultCalendarForNewReminders();
        events = store->defaultCalendarForNewEvents();
    }
    void TearDown() override {
        // The callback writes to this fixture through its captured pointer, so the observer goes
        // first and the store after it.
        observer.reset();
        store.reset();
    }

    // Saves and commits at once, so the reminder is in the calendar's file on return. The check is
    // an EXPECT because an ASSERT cannot be used in a function that returns a value.
    std::shared_ptr<ek::Reminder> saveReminder(const std::string& title) {
        auto reminder = store->newReminder();
        reminder->setCalendar(reminders);
        reminder->setTitle(title);
        EXPECT_TRUE(store->saveReminder(*reminder, true));
        return reminder;
    }

    // Declared first, so it is set up before SetUp creates the store and is destroyed after the
    // members below.
    cvtest::TestHome home;
    std::shared_ptr<ek::EventStore> store;
    ns::ScopedObserver observer;
    // Atomic because a notification can be posted from the watching thread while the test's thread
    // reads the count.
    std::atomic<int> changes{0};
    std::shared_ptr<ek::Calendar> reminders, events;
};

TEST_F(EventStoreTest, AFreshHomeGetsOneReminderAndOneEventCalendar) {
    ASSERT_TRUE(reminders && events);
    EXPECT_EQ(store->calendarsForEntityType(ek::EntityType::Reminder).size(), 1u);
    EXPECT_EQ(store->calendarsForEntityType(ek::EntityType::Event).size(), 1u);
    // The path is spelled out by hand, which pins the layout on disk: one file for the calendar,
    // named by its identifier with .ics.
    std::string file = readFile(home.path() + "/Library/Calendars/" + reminders->calendarIdentifier() + ".ics");
    EXPECT_NE(file.find("BEGIN:VCALENDAR"), std::string::npos);
    EXPECT_NE(file.find("X-WR-CALNAME:Reminders"), std::string::npos);
    // Writing the default calendars does not count as a commit, so later tests can count from
    // zero.
    EXPECT_EQ(store->commitCount(), 0);
}

TEST_F(EventStoreTest, ItemsReadBackFromTheFiles) {
    auto reminder = store->newReminder();
    reminder->setCalendar(reminders);
    reminder->setTitle("Call back");
    // The line break has to be escaped in an iCalendar text value, and the colon is also what
    // parts a property's name from its value; both must come back unchanged.
    reminder->setNotes("first\nmessage:<a@b>");
    reminder->setURL("message:%3Ca@b%3E");
    reminder->setPriority(5);
    reminder->setDueDateComponents(ek::DateComponents::dayOnly(2024, 3, 15));
    auto sound = ek::Alarm::alarmWithRelativeOffset(-900);
    sound->setSoundName("Sosumi");
    auto mail = ek::Alarm::alarmWithAbsoluteDate(ns::Date{700000000});
    mail->setEmailAddress("me@example.com");
    // An absolute alarm between two relative ones, with different extras, shows that order is kept
    // and that one alarm's properties do not run over into the next.
    reminder->setAlarms({sound, mail, ek::Alarm::alarmWithRelativeOffset(-60)});
    ASSERT_TRUE(store->saveReminder(*reminder, true));

    auto event = store->newEvent();
    event->setCalendar(events);
    event->setTitle("Meeting");
    event->setStartDate(ns::Date{700000000});
    event->setEndDate(ns::Date{700003600});
    event->setLocation("Room 4");
    event->addAlarm(ek::Alarm::alarmWithRelativeOffset(-300));
    ASSERT_TRUE(store->saveEvent(*event, ek::Span::ThisEvent, true));
    // Two saves, each asking for a commit, make two.
    EXPECT_EQ(store->commitCount(), 2);

    std::string file = readFile(store->pathForCalendarIdentifier(reminders->calendarIdentifier()));
    // A due day without a time is written as a bare date, with the month padded to two digits:
    // 2024, 3, 15 becomes 20240315.
    EXPECT_NE(file.find("DUE;VALUE=DATE:20240315"), std::string::npos) << file;

    // The old store is dropped before the new one is made, so what is read below comes from the
    // files. The objects saved above live on as the expected values.
    store.reset();
    store = ek::EventStore::create();
    auto r =
        std::dynamic_pointer_cast<ek::Reminder>(store->calendarItemWithIdentifier(*reminder->calendarItemIdentifier()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title(), "Call back");
    EXPECT_EQ(r->notes(), "first\nmessage:<a@b>");
    EXPECT_EQ(r->URL(), "message:%3Ca@b%3E");
    EXPECT_EQ(r->priority(), 5u);
    EXPECT_EQ(r->dueDateComponents(), ek::DateComponents::dayOnly(2024, 3, 15));
    // Loading must keep the saved modification date and not stamp a new one.
    EXPECT_EQ(r->lastModifiedDate(), reminder->lastModifiedDate());
    ASSERT_EQ(r->alarms().size(), 3u);
    EXPECT_EQ(r->alarms()[0]->soundName(), "Sosumi");
    EXPECT_EQ(r->alarms()[0]->relativeOffset(), -900);
    // An alarm's identifier survives the files, so the same alarm can be recognised after a
    // reload.
    EXPECT_EQ(r->alarms()[0]->sharedUID(), sound->sharedUID());
    EXPECT_EQ(r->alarms()[1]->emailAddress(), "me@example.com");
    EXPECT_EQ(r->alarms()[1]->absoluteDate(), ns::Date{700000000});
    EXPECT_FALSE(r->alarms()[2]->soundName());

    auto e = store->eventWithIdentifier(*event->calendarItemIdentifier());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->startDate(), ns::Date{700000000});
    EXPECT_EQ(e->endDate(), ns::Date{700003600});
    EXPECT_EQ(e->location(), "Room 4");
    ASSERT_EQ(e->alarms().size(), 1u);
    EXPECT_EQ(e->alarms()[0]->sharedUID(), event->alarms()[0]->sharedUID());
    EXPECT_FALSE(store->eventWithIdentifier(*reminder->calendarItemIdentifier())) << "only of the asked kind";
}

TEST_F(EventStoreTest, OtherProgramsEditsArePickedUpAndAnnounced) {
    auto reminder = saveReminder("Old title");
    std::string path = store->pathForCalendarIdentifier(reminders->calendarIdentifier());
    // The count is read straight after each flush, so a flush must have handled the pending file
    // events and posted their notifications by the time it returns.
    store->flushFileEvents();
    EXPECT_EQ(changes, 0) << "the store's own commit posts nothing";

    // Only the title changes; the identifier in the file stays, so the same lookup finds the
    // edited item.
    replaceFile(path, replaceAll(readFile(path), "SUMMARY:Old title", "SUMMARY:New title"));
    store->flushFileEvents();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(store->calendarItemWithIdentifier(*reminder->calendarItemIdentifier())->title(), "New title");

    replaceFile(path, "this is not a calendar");
    store->flushFileEvents();
    EXPECT_EQ(changes, 1) << "a file that does not parse changes nothing";
    EXPECT_TRUE(store->calendarItemWithIdentifier(*reminder->calendarItemIdentifier()));

    // A deleted file, unlike an unreadable one, is a real change: the calendar and its items go,
    // with one more notification.
    std::filesystem::remove(path);
    store->flushFileEvents();
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(store->calendarItemWithIdentifier(*reminder->calendarItemIdentifier()));
    EXPECT_FALSE(store->calendarWithIdentifier(reminders->calendarIdentifier()));
}

// Unasked: the watching thread sleeps until the kernel reports the edit, then reads and announces it.
TEST_F(EventStoreTest, AnotherProgramsEditIsAnnouncedWithoutBeingAskedFor) {
    auto reminder = saveReminder("Old title");
    const std::string path = store->pathForCalendarIdentifier(reminders->calendarIdentifier());
    // Settles the events of the store's own commit first, so that the count below can only come
    // from the other program's edit. No flush follows that edit.
    store->flushFileEvents();
    ASSERT_EQ(changes, 0);
    replaceFile(path, replaceAll(readFile(path), "SUMMARY:Old title", "SUMMARY:New title"));
    // The 20 seconds are only a ceiling: the loop looks every 10 ms and ends at the first
    // notification. The steady clock keeps changes of the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (changes == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(changes, 1);
    EXPECT_EQ(store->calendarItemWithIdentifier(*reminder->calendarItemIdentifier())->title(), "New title");
}

TEST_F(EventStoreTest, CalendarFilesThatAreDevicesOrFifosAreLeftUnread) {
    auto reminder = saveReminder("Kept");
    const std::string path = store->pathForCalendarIdentifier(reminders->calendarIdentifier());
    const std::string folder = std::filesystem::path(path).parent_path().string();
    store->flushFileEvents();
    // Swapped by another program for a link to an endless device: the last good state stays.
    std::filesystem::remove(path);
    // The link takes the calendar's own name. A read of /dev/zero never reaches an end, so reading
    // it like a file would not return.
    std::filesystem::create_symlink("/dev/zero", path);
    store->flushFileEvents();
    EXPECT_TRUE(store->calendarItemWithIdentifier(*reminder->calendarItemIdentifier()));
    // A fresh store beside a FIFO and a device link starts without waiting and without them.
    ASSERT_EQ(::mkfifo((folder + "/fifo.ics").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder + "/zero.ics");
    store.reset();
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open of fifo.ics would hang this call.
    store = ek::EventStore::create();
    // A calendar file's name without .ics is its identifier, so these are the names the two
    // entries would have had.
    EXPECT_FALSE(store->calendarWithIdentifier("fifo"));
    EXPECT_FALSE(store->calendarWithIdentifier("zero"));
    EXPECT_TRUE(store->calendarWithIdentifier(events->calendarIdentifier()));
}

TEST_F(EventStoreTest, FailuresOnRequest) {
    // The failure is used up by one save: the same reminder, unchanged, is accepted on the next
    // try.
    store->failNextSaves(1);
    auto reminder = store->newReminder();
    reminder->setCalendar(reminders);
    EXPECT_FALSE(store->saveReminder(*reminder, false));

    // Saved without a commit, the reminder is held by the store as a pending change.
    ASSERT_TRUE(store->saveReminder(*reminder, false));
    store->failNextCommits(1);
    EXPECT_FALSE(store->commit());
    EXPECT_TRUE(store->calendarItemWithIdentifier(*reminder->calendarItemIdentifier())) << "kept until reset";
    // Reset drops the pending reminder that the failed commit left in place. Neither that save nor
    // the failed commit counts, so the commit count is still 0.
    store->reset();
    EXPECT_FALSE(store->calendarItemWithIdentifier(*reminder->calendarItemIdentifier()));
    EXPECT_EQ(store->commitCount(), 0);

    auto saved = saveReminder("kept");
    store->failNextRemoves(1);
    // The refused removal leaves the reminder in place, which is why the same call succeeds the
    // second time.
    EXPECT_FALSE(store->removeReminder(*saved, true));
    EXPECT_TRUE(store->removeReminder(*saved, true));

    auto wrongKind = store->newEvent();
    wrongKind->setCalendar(reminders);
    EXPECT_FALSE(store->saveEvent(*wrongKind, ek::Span::ThisEvent, true)) << "a calendar of the item's kind";
}

TEST_F(EventStoreTest, AccessAndTheReminderFetch) {
    saveReminder("one");
    // Denied access hides the reminders without deleting them: the fetch below finds the one again
    // once access is back. Events are not affected.
    store->setAccessForTesting(ek::EntityType::Reminder, false);
    EXPECT_TRUE(store->calendarsForEntityType(ek::EntityType::Reminder).empty());
    EXPECT_TRUE(store->allReminders().empty());
    EXPECT_EQ(store->calendarsForEntityType(ek::EntityType::Event).size(), 1u);
    store->setAccessForTesting(ek::EntityType::Reminder, true);

    std::mutex m;
    std::condition_variable cv;
    std::optional<size_t> answered;
    // Holding the fetch gives the test a moment in which the request is surely made but not yet
    // answered.
    store->holdReminderFetches(true);
    store->fetchRemindersMatchingPredicate(store->calendarsForEntityType(ek::EntityType::Reminder),
                                           [&](std::vector<std::shared_ptr<ek::Reminder>> found) {
                                               // The answer may come on another thread, so it is
                                               // stored under the lock. The callback refers to
                                               // locals of the test, which therefore must not
                                               // return before it has run.
                                               std::lock_guard g(m);
                                               answered = found.size();
                                               cv.notify_all();
                                           });
    {
        std::lock_guard g(m);
        EXPECT_FALSE(answered) << "held back";
    }
    store->holdReminderFetches(false);
    std::unique_lock g(m);
    // The predicate covers an answer that arrived before the wait began, as well as spurious
    // wake-ups.
    cv.wait(g, [&] { return answered.has_value(); });
    EXPECT_EQ(answered, 1u);
    store->setAllRemindersAvailable(false);
    EXPECT_FALSE(store->respondsToAllReminders());
}

}  // namespace
