// Due-date notifications: the time of the daily run, the count of due messages, the notification
// delivered, and how settings changes, wake-ups and runs keep the schedule.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/notifications/UserNotifications.h"
#include "tests/src/tagdata/mailboxes/MailboxTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using mailboxtest::MailboxTest;

// A fixed day in the local zone: 2024-03-14 at the given time.
ns::Date at(int hour, int minute, int second = 0, int day = 14) {
    // The day comes last and defaults to the 14th, so at(8, 0) is eight in the morning of the
    // fixed day and at(8, 0, 0, 15) is the same time one day later.
    return ns::dateFromComponents(
        {.year = 2024, .month = 3, .day = day, .hour = hour, .minute = minute, .second = second});
}

// The subject is built from the Message-ID, so the logging test can expect "About <t@x>" for
// "<t@x>". The box may be null, which gives a message that belongs to no mailbox.
mail::MessageRef message(const std::string& messageID, const mail::MailboxRef& box, uint64_t flags = 0) {
    auto m = mail::MCMessage::make();
    m->setMessageIDHeader(messageID);
    m->setSubject("About " + messageID);
    m->setMessageFlags(flags);
    mail::LibrarySearch::setMailbox(m, box);
    return m;
}

// The id matters as much as the name: the inactive mailboxes are given as ids, so each mailbox of
// a test needs an id of its own.
mail::MailboxRef mailbox(const std::string& name, int64_t id) {
    auto box = mail::MFMailbox::make();
    box->setMailboxName(name);
    box->setMailboxID(id);
    return box;
}

class DueDateTest : public MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        // Seven o'clock is one hour before the alarm time set below, so a schedule made by a test
        // stays pending until that test moves the clock.
        ns::Clock::setNowForTesting(at(7, 0));
        set("notifyOfTickleItems", true);
        set("notifyOfTickleItemsWhenWaking", false);
        set("doNotNotifyPastDueTickleItems", false);
        set("notificationAlarmTime", "8:00");
        // The notification center is shared by the whole process; what an earlier test delivered
        // would otherwise be counted here.
        center().removeAllDeliveredNotifications();
        manager.resetForTesting();
        // The library answers the follow-up groups of the criterion's tag leaf.
        mail::LibrarySearch::setMatcher([this](const mail::CriterionRef& criterion, int64_t) {
            // Follows the shape of a follow-up mailbox's criteria: entry 2 is the user-criteria
            // compound, after the junk and trash entries, and its entry 0 is the tag leaf. The
            // leaf's expression, such as "Today" or "PastDue", is the key into found.
            const auto user = criterion->criteria().at(2)->criteria().at(0);
            auto it = found.find(user->expression());
            return it == found.end() ? mail::MessageList{} : it->second;
        });
    }
    void TearDown() override {
        // The runs must end before anything is taken down: the matcher captures this fixture and
        // reads found, so a run still searching later would use a destroyed object.
        manager.waitUntilRunsFinished();
        manager.resetForTesting();
        mail::LibrarySearch::setMatcher(nullptr);
        mail::LibrarySearch::setInactiveMailboxIDs({});
        mail::MFMailAccount::setAccountTrashMailboxes({});
        ns::Clock::setNowForTesting(std::nullopt);
        MailboxTest::TearDown();
    }
    static ns::UserNotificationCenter& center() { return ns::UserNotificationCenter::defaultUserNotificationCenter(); }
    std::vector<ns::UserNotification> delivered() {
        manager.waitUntilRunsFinished();
        return center().deliveredNotifications();
    }
    // Fires what is due on the main run loop at the test clock's time, then waits for the runs
    // this started. Without the second step a test could look before the notification is there.
    void runMainLoop() {
        ns::RunLoop::main().runUntilIdle();
        manager.waitUntilRunsFinished();
    }

    TickleDateManager& manager = TickleDateManager::sharedInstance();
    std::map<std::string, mail::MessageList> found;  // by follow-up group
    mail::MailboxRef inbox = mailbox("INBOX", 1), archive = mailbox("Archive", 2);
};

// The interval runs from the test clock to the next occurrence of the set time. At exactly 8:00 it
// is 0, and at 8:00:30 it reaches to the next day, 86400 - 30 = 86370 seconds.
TEST_F(DueDateTest, IntervalUntilTheSetTime) {
    struct Case {
        ns::Value setTime;  // "": unset
        ns::Date now;
        ns::Date next;
    };
    // The type of the value decides how it is read: the number 540 is 540 / 60 = 9:00 and 1425.0
    // is 23:45, while the text "540" counts as midnight. Other texts that are not hour:minute,
    // such as "8:00:00" or "x:y", also end at midnight of the next day.
    const Case cases[] = {
        {"8:00", at(7, 59), at(8, 0)},
        {"8:00", at(8, 0), at(8, 0)},
        {"8:00", at(8, 0, 30), at(8, 0, 0, 15)},
        {"08:30", at(8, 0), at(8, 30)},
        {"", at(7, 30), at(8, 0)},
        {"540", at(7, 30), at(0, 0, 0, 15)},  // a text without colon is midnight
        {540, at(7, 30), at(9, 0)},           // a stored number is minutes after midnight
        {1425.0, at(7, 30), at(23, 45)},
        {"800", at(7, 59), at(0, 0, 0, 15)},
        {"8:00:00", at(7, 59), at(0, 0, 0, 15)},
        {"x:y", at(7, 59), at(0, 0, 0, 15)},
        {"23:59", at(23, 58), at(23, 59)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setTime.description());
        set("notificationAlarmTime", c.setTime);
        ns::Clock::setNowForTesting(c.now);
        EXPECT_DOUBLE_EQ(manager.intervalUntilNextNotification(), c.next.seconds - c.now.seconds);
    }
    // Checks one case against a plain number, since the table takes its expected values from date
    // differences: 7:59 to 8:00 is 60 seconds.
    ns::Clock::setNowForTesting(at(7, 59));
    set("notificationAlarmTime", "8:00");
    EXPECT_DOUBLE_EQ(manager.intervalUntilNextNotification(), 60);
}

// Three of the ten entries count: "a@x", "b@x" and "f@x". The others are repeats of these, or are
// deleted, in the trash, in an inactive mailbox or without a Message-ID.
TEST_F(DueDateTest, CountsEachMessageIDOnceWithoutDeletedTrashOrInactiveMessages) {
    auto trash = mailbox("Trash", 3), gone = mailbox("Old account", 4);
    // The null entry in the trash list must do no harm, and it must not make the message without a
    // mailbox look like a trashed one.
    mail::MFMailAccount::setAccountTrashMailboxes({trash, nullptr});
    mail::LibrarySearch::setInactiveMailboxIDs({4});
    auto shown = message("<a@x>", inbox);
    const mail::MessageList messages = {
        shown,
        shown,                      // the same message found twice
        message("<a@x>", archive),  // another copy with the same Message-ID
        message("b@x", archive),    // brackets do not matter
        message("<b@x>", inbox),
        message("<c@x>", inbox, mail::kMessageFlagDeleted),
        message("<d@x>", trash),
        message("<e@x>", gone),
        message("", inbox),         // no Message-ID, no digest
        message("<f@x>", nullptr),  // no mailbox: mailbox id 0, active
    };
    std::set<std::string> digests;
    EXPECT_EQ(TickleDateManager::countMessages(messages, mail::MFMailAccount::trashMailboxes(), digests, nullptr, ""),
              3);
    // The set is filled by the count and holds one digest for each counted message; a skipped
    // message leaves none behind.
    EXPECT_EQ(digests.size(), 3u);
    EXPECT_TRUE(digests.count(mail::messageIDHeaderDigestOf("<a@x>")));
    // Blanks and angle brackets around the ID are dropped before the digest is made, which is why
    // "b@x" and "<b@x>" above are one message.
    EXPECT_EQ(mail::messageIDHeaderDigestOf(" <a@x> "), mail::messageIDHeaderDigestOf("a@x"));
    EXPECT_EQ(mail::messageIDHeaderDigestOf("a@x").size(), 32u);
}

// The title, the text and the "Tickle" value depend on which of the two counts are above zero,
// after the past-due count has been left out if the setting says so.
TEST_F(DueDateTest, NotificationTitleTextAndUserInfo) {
    struct Case {
        const char* name;
        int today, past;
        bool skipPast;
        const char* title;  // nullptr: nothing delivered
        const char* text;
        const char* tickle;
    };
    const Case cases[] = {
        {"today only", 2, 0, false, "Due Today", "2 message(s) due today", "TickleToday"},
        {"past only", 0, 1, false, "Past Due", "1 message(s) past due", "TicklePast"},
        {"both", 1, 3, false, "Follow-up Messages", "1 message(s) due today\n3 message(s) past due",
         "TickleTodayAndPast"},
        {"past left out", 1, 3, true, "Due Today", "1 message(s) due today", "TickleToday"},
        {"past left out, nothing today", 0, 3, true, nullptr, "", ""},
        {"nothing due", 0, 0, false, nullptr, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        center().removeAllDeliveredNotifications();
        found.clear();
        // The index gives each message its own ID ("<t0@x>", "<t1@x>"), and past-due ones start
        // with p; equal IDs would be counted once and spoil the expected numbers.
        for (int i = 0; i < c.today; ++i) found["Today"].push_back(message("<t" + std::to_string(i) + "@x>", inbox));
        for (int i = 0; i < c.past; ++i) found["PastDue"].push_back(message("<p" + std::to_string(i) + "@x>", inbox));
        set("doNotNotifyPastDueTickleItems", c.skipPast);
        manager._notifyOfTodaysTickles();
        auto notes = delivered();
        if (!c.title) {
            EXPECT_TRUE(notes.empty());
            continue;
        }
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].title, c.title);
        EXPECT_EQ(notes[0].informativeText, c.text);
        // Compares the whole dictionary, so an additional key in the user info fails the test too.
        EXPECT_EQ(notes[0].userInfo, (ns::Dictionary{{"Tickle", c.tickle}}));
        EXPECT_EQ(notes[0].identifier.size(), 36u);
    }
    // One message is due and past-due ones are not left out, so the empty result can only come
    // from the setting that turns notifications off.
    found["Today"] = {message("<t@x>", inbox)};
    set("notifyOfTickleItems", false);
    center().removeAllDeliveredNotifications();
    manager._notifyOfTodaysTickles();
    EXPECT_TRUE(delivered().empty());
}

// Every release the version gate admits has each method the run calls: the run delivers, and no
// exception escapes it onto its queue.
TEST_F(DueDateTest, TheRunDeliversOnEveryAdmittedRelease) {
    for (const char* release : {"10.8.5", "10.9.5", "10.10.5", "10.11.6", "10.12.6", "10.13.6"}) {
        SCOPED_TRACE(release);
        emulateOS(release);
        // The captured log is emptied for each release; an exception logged under one release
        // would otherwise fail the following ones as well.
        ns::SystemLog::clearCaptured();
        center().removeAllDeliveredNotifications();
        found["Today"] = {message("<t@x>", inbox)};
        manager._notifyOfTodaysTickles();
        EXPECT_EQ(delivered().size(), 1u);
        // Must come after delivered(), which waits for the run: only then has an exception had its
        // chance to reach the log.
        EXPECT_FALSE(cvtest::logged("uncaught exception"));
    }
}

// Both copies of one message are listed, each with its mailbox, but only one is counted, as the "1
// message(s)" in the last line shows. The past-due heading is logged even though no such message
// was found.
TEST_F(DueDateTest, LoggingListsTheExaminedMessages) {
    set("logTickleNotifications", true);
    ns::SystemLog::clearCaptured();
    found["Today"] = {message("<t@x>", inbox), message("<t@x>", archive)};
    manager._notifyOfTodaysTickles();
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_TRUE(cvtest::logged("Notifying Todays Messages"));
    EXPECT_TRUE(cvtest::logged("|Subject: About <t@x>... | # |Tickle: (null) |mbox: INBOX> - notifying!"));
    EXPECT_TRUE(cvtest::logged("|mbox: Archive>"));
    EXPECT_TRUE(cvtest::logged("Notifying Past Due Messages"));
    EXPECT_TRUE(cvtest::logged("delivered \"Due Today\": 1 message(s) due today"));
}

// The first half expects a run planned for 8:00 and nothing delivered at 7:00; the second half
// expects the plan to be dropped.
TEST_F(DueDateTest, SettingsChangeReschedulesWithoutRunning) {
    found["Today"] = {message("<t@x>", inbox)};
    ns::NotificationCenter::defaultCenter().post(kCorvanePreferencesDidChange, {}, {{"notificationAlarmTime", "8:00"}});
    ns::NotificationCenter::defaultCenter().post(kCorvanePreferencesDidChange, {}, {{"anything", 1}});
    runMainLoop();
    EXPECT_TRUE(delivered().empty());
    ASSERT_TRUE(manager.nextDailyRunDate());
    EXPECT_EQ(*manager.nextDailyRunDate(), at(8, 0));

    set("notifyOfTickleItems", false);
    ns::NotificationCenter::defaultCenter().post(kCorvanePreferencesDidChange, {}, {{"notifyOfTickleItems", false}});
    // This is the real proof that the run was cancelled. The empty delivery further down would
    // also follow from the setting, even if a run still fired at 8:01.
    EXPECT_FALSE(manager.nextDailyRunDate());
    ns::Clock::setNowForTesting(at(8, 1));
    runMainLoop();
    EXPECT_TRUE(delivered().empty());
}

// The first wake finds the setting off, as SetUp left it, and must deliver nothing; the second
// finds it on and delivers one notification.
TEST_F(DueDateTest, WakeQueuesOneRunWhenWanted) {
    found["Today"] = {message("<t@x>", inbox)};
    ns::workspaceNotificationCenter().post(ns::NSWorkspaceDidWakeNotification);
    EXPECT_TRUE(delivered().empty());
    set("notifyOfTickleItemsWhenWaking", true);
    ns::workspaceNotificationCenter().post(ns::NSWorkspaceDidWakeNotification);
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_FALSE(manager.nextDailyRunDate());  // the schedule is not touched
}

// At the set time the interval is 0, so the run is due at once. What follows it must be planned
// for the next day, or the same minute would deliver again and again.
TEST_F(DueDateTest, ARunAtExactlyTheSetTimeDeliversOnceAndSchedulesTomorrow) {
    found["Today"] = {message("<t@x>", inbox)};
    ns::Clock::setNowForTesting(at(8, 0));
    ns::NotificationCenter::defaultCenter().post(kCorvanePreferencesDidChange, {}, {{"notificationAlarmTime", "8:00"}});
    runMainLoop();
    // The clock still stands at 8:00, so this second pass would show a repeated run as a second
    // notification.
    runMainLoop();
    EXPECT_EQ(delivered().size(), 1u);
    ASSERT_TRUE(manager.nextDailyRunDate());
    EXPECT_EQ(*manager.nextDailyRunDate(), at(8, 0, 0, 15));

    ns::Clock::setNowForTesting(at(8, 0, 0, 15));
    runMainLoop();
    // Delivered notifications add up, so 2 means exactly one more run on the second day.
    EXPECT_EQ(delivered().size(), 2u);
    EXPECT_EQ(*manager.nextDailyRunDate(), at(8, 0, 0, 16));
}

// Both calls deliver at once and both plan the daily run, one from the main thread and one from
// another. The later plan has to replace the earlier one: at 8:00 the total goes from 2 to 3,
// where two pending runs would make it 4.
TEST_F(DueDateTest, OneDailyRunPendingWhicheverThreadSchedules) {
    found["Today"] = {message("<t@x>", inbox)};
    manager.notifyOfTodaysTickles();
    std::thread([this] { manager.notifyOfTodaysTickles(); }).join();
    EXPECT_EQ(delivered().size(), 2u);  // each call runs now
    ASSERT_TRUE(manager.nextDailyRunDate());
    EXPECT_EQ(*manager.nextDailyRunDate(), at(8, 0));
    ns::Clock::setNowForTesting(at(8, 0));
    runMainLoop();
    EXPECT_EQ(delivered().size(), 3u);  // one pending run fired, on the main run loop
    EXPECT_EQ(*manager.nextDailyRunDate(), at(8, 0, 0, 15));
}

// Only the first placeholder takes the count, "%%" becomes a single percent sign, and other
// sequences such as "%s" and "%n" stay as text. A format with wrong placeholders therefore cannot
// read arguments that do not exist.
TEST(CountPlaceholder, IsReplacedNeverFormatted) {
    const std::pair<const char*, const char*> cases[] = {
        {"%@ due", "7 due"},    {"%ld due", "7 due"},    {"due: %d", "due: 7"}, {"%@ and %@", "7 and %@"},
        {"100%% %@", "100% 7"}, {"%s %n %@", "%s %n 7"}, {"none", "none"},      {"trailing %", "trailing %"},
    };
    for (const auto& [format, expected] : cases) EXPECT_EQ(CVFillCountPlaceholder(format, "7"), expected) << format;
}

}  // namespace
