// The plug-in's hooks on the host's notification controller.
#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/mail/SmartMailboxes.h"
#include "platform/mail/UserNotificationCenterController.h"
#include "platform/notifications/UserNotifications.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"
#include "src/viewer/UserNotificationCenterController_CV.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// Holds what the replaced viewer methods answer and record: the viewer reported as frontmost, and
// the mailboxes revealed and selected, in call order.
struct Front {
    ObjectRef viewer;
    std::vector<mail::MailboxRef> revealed;
    std::vector<mail::MailboxList> selected;
};
// One object for the whole process. The replaced methods are installed once and capture nothing,
// so they look the state up here on each call and see whatever the current test has set.
Front& front() {
    static Front f;
    return f;
}

class NotificationControllerTest : public viewertest::ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        // Runs once per process, and the replacements stay on the class afterwards. What changes
        // from test to test is only the state in front(), which is reset below.
        static const bool once = [] {
            objc::Class cls = mail::MessageViewer::cls();
            objc::addClassMethod(
                cls, "frontmostMessageViewerWithOptions:", [](objc::Class, int64_t) { return front().viewer; });
            objc::addMethod(cls, "revealMailbox:", [](mail::MessageViewer*, mail::MailboxRef box) {
                front().revealed.push_back(box);
            });
            objc::addMethod(
                cls, "setSelectedMailboxes:scrollToVisible:", [](mail::MessageViewer*, mail::MailboxList boxes, bool) {
                    front().selected.push_back(boxes);
                });
            return true;
        }();
        (void)once;
        front() = Front{};
        front().viewer = viewer;
        mail::registerUserNotificationClasses();
        center().removeAllDeliveredNotifications();
        // Installed before the controller is made, because making one is itself a hooked moment:
        // that is when the due-date notices may start.
        CVInstallNotificationHooks();
        controller = mail::UserNotificationCenterController::make();
    }
    void TearDown() override {
        controller.reset();
        // A new controller may have queued a due-date run and a daily timer: both end here, before
        // the next test changes the home folder and settings they read.
        auto& tickles = TickleDateManager::sharedInstance();
        tickles.waitUntilRunsFinished();
        tickles.resetForTesting();
        CVUninstallNotificationHooks();
        center().removeAllDeliveredNotifications();
        front() = Front{};
        ViewerTest::TearDown();
    }
    static ns::UserNotificationCenter& center() { return ns::UserNotificationCenter::defaultUserNotificationCenter(); }
    // An empty tickle leaves the "Tickle" key out altogether, which makes a notification that
    // isn't the plug-in's. The returned note has the same identifier as the delivered one, so a
    // test can click it and look for it later.
    static ns::UserNotification delivered(const std::string& tickle, const std::string& identifier) {
        ns::UserNotification note;
        note.identifier = identifier;
        if (!tickle.empty()) note.userInfo = ns::Dictionary{{"Tickle", ns::Value(tickle)}};
        center().deliverNotification(note);
        return note;
    }
    bool shouldSend(const mail::MessageRef& m) {
        return objc::send<bool>(controller, "_shouldSendUserNotificationForMessage:inMailbox:", m, mail::MailboxRef());
    }

    std::shared_ptr<mail::UserNotificationCenterController> controller;
};

TEST_F(NotificationControllerTest, ABackgroundSaveThreadAnnouncesNothing) {
    auto m = message(1);
    EXPECT_TRUE(shouldSend(m));
    // Starts as true so that the check below can only pass if the thread ran and the answer was
    // false.
    bool onSavingThread = true;
    std::thread([&] {
        // The mark lies in the dictionary of this one thread. The same message is announced when
        // asked from the test's own thread, so the mark alone decides.
        ns::Thread::current().threadDictionary()[kCVBackgroundSaveTagDataThreadKey] = true;
        onSavingThread = shouldSend(m);
    }).join();
    EXPECT_FALSE(onSavingThread);
}

TEST_F(NotificationControllerTest, DecisionsAreLoggedWhenSwitchedOn) {
    auto m = message(1);
    ns::SystemLog::clearCaptured();
    // Asked while the switch is off, so it must leave no line. With the two calls after it that
    // makes two decisions: 1 for the ordinary message, then 0 once it is flagged as deleted.
    shouldSend(m);
    CVDefaults::sharedDefaults().setBool(true, "logUserNotifications");
    shouldSend(m);
    m->setMessageFlags(mail::kMessageFlagDeleted);
    shouldSend(m);
    std::vector<std::string> decisions;
    for (const auto& line : ns::SystemLog::capturedLines())
        if (line.find("logUserNotifications") != std::string::npos || line.find(" : ") != std::string::npos)
            decisions.push_back(line);
    // Fatal, because the next lines index both entries.
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_NE(decisions[0].find(" : 1"), std::string::npos) << decisions[0];
    EXPECT_NE(decisions[1].find(" : 0"), std::string::npos) << decisions[1];
}

TEST_F(NotificationControllerTest, ATickleClickSelectsItsMailboxesAndRemovesTheNotice) {
    auto& tickles = TickleDateManager::sharedInstance();
    // Looked up by identifier, so the expected lists hold the very objects that the click should
    // select.
    auto today = tickles.tickleMailboxWithIdentifier("CVTickle://today");
    auto past = tickles.tickleMailboxWithIdentifier("CVTickle://past");
    ASSERT_TRUE(today && past);
    struct Case {
        const char* value;
        mail::MailboxList selected;
    } cases[] = {{"TickleToday", {today}}, {"TickleTodayAndPast", {today, past}}, {"TicklePast", {past}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        front().revealed.clear();
        front().selected.clear();
        auto note = delivered(c.value, std::string("id-") + c.value);
        // A second notification stands beside the clicked one, so the removal has to work with
        // more than one delivered.
        delivered("", "other");
        objc::send(controller, "userNotificationCenter:didActivateNotification:", note);
        ASSERT_EQ(front().selected.size(), 1u);
        // The order counts. For "TickleTodayAndPast" the selection is today, then past, and the
        // one mailbox revealed is the first of them, today.
        EXPECT_EQ(front().selected[0], c.selected);
        ASSERT_EQ(front().revealed.size(), 1u);
        EXPECT_EQ(front().revealed[0], c.selected.front());
        for (const auto& left : center().deliveredNotifications()) EXPECT_NE(left.identifier, note.identifier);
        EXPECT_TRUE(controller->activatedNotifications().empty()) << "the host does not see a tickle click";
        center().removeAllDeliveredNotifications();
    }
    // Any other notification is the host's.
    front().selected.clear();
    // "TickleTomorrow" has the key but none of the three known values. The value decides, so the
    // click goes on to the host and selects nothing.
    auto other = delivered("TickleTomorrow", "id-other");
    objc::send(controller, "userNotificationCenter:didActivateNotification:", other);
    EXPECT_EQ(controller->activatedNotifications().size(), 1u);
    EXPECT_TRUE(front().selected.empty());
}

TEST_F(NotificationControllerTest, WithoutAFrontViewerTheNoticeIsStillRemoved) {
    // With nobody to select mailboxes in, the click has no visible effect, but the notice must
    // still go: removing it may not depend on finding a viewer.
    front().viewer = nullptr;
    auto note = delivered("TickleToday", "id-1");
    objc::send(controller, "userNotificationCenter:didActivateNotification:", note);
    EXPECT_TRUE(center().deliveredNotifications().empty());
}

TEST_F(NotificationControllerTest, DueDateNoticesStartWithTheControllerOnlyWhenSwitchedOn) {
    auto& tickles = TickleDateManager::sharedInstance();
    // Both conditions are needed: 10.13.6 with the setting off schedules nothing, and neither does
    // 10.8.5 with it on.
    struct Case {
        const char* release;
        bool on, scheduled;
    } cases[] = {{"10.13.6", false, false}, {"10.13.6", true, true}, {"10.8.5", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.release) + (c.on ? " on" : " off"));
        // Drops the schedule of the fixture's controller or of the previous case, so a date found
        // below was set by this case.
        tickles.resetForTesting();
        // The hooks are taken out and put in again around the version change, so that they are set
        // up under this case's release.
        CVUninstallNotificationHooks();
        system_->setVersions(c.release, "3445.9.1");
        CVInstallNotificationHooks();
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(c.on), "notifyOfTickleItems");
        // Only made for its side effect; the variable keeps the controller alive while the
        // schedule is checked.
        auto made = mail::UserNotificationCenterController::make();
        EXPECT_EQ(tickles.nextDailyRunDate().has_value(), c.scheduled);
    }
    tickles.waitUntilRunsFinished();
    tickles.resetForTesting();
}

TEST_F(NotificationControllerTest, TheHostsLaunchMailboxIsGivenBackOnce) {
    auto smart = mail::SmartMailboxes::makeSmartMailbox("Due", nullptr);
    mail::MailboxesController::shared()->setSmartMailboxes({smart});
    // The host's own setting, as its argument domain carries it.
    const auto arguments = ns::ProcessInfo::arguments();
    // A "-Name value" pair on the command line is read as a setting of that name, so this plays a
    // host launched with the smart mailbox chosen. The cache is reset next, or an earlier answer
    // could hide it.
    ns::ProcessInfo::setArguments({"tests", "-MailUserNotificationMailbox", smart->uuid()});
    CVDefaults::sharedDefaults().resetCache();
    CVUninstallNotificationHooks();
    CVInstallNotificationHooks();  // as the class loads
    auto inbox = mail::MFMailbox::make();
    // The host asks for the inbox, but the mailbox from the launch setting is put in its place.
    objc::send(controller, "_setUserNotificationMailbox:", inbox);
    EXPECT_EQ(controller->notificationMailbox(), smart);
    // The replacement ends when the main run loop has turned. The same call afterwards keeps the
    // inbox, so a later choice is not overridden.
    ns::RunLoop::main().runUntilIdle();
    objc::send(controller, "_setUserNotificationMailbox:", inbox);
    EXPECT_EQ(controller->notificationMailbox(), inbox);
    mail::MailboxesController::shared()->setSmartMailboxes({});
    // The arguments go back before the cache is reset, so that later reads don't pick up this
    // test's mailbox.
    ns::ProcessInfo::setArguments(arguments);
    CVDefaults::sharedDefaults().resetCache();
}

}  // namespace
