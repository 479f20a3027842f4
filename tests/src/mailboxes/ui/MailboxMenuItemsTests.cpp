// The account items of the host's mailbox menus (Gmail label sync, account traffic), their
// validation and actions, and the sidebar icons of tag mailboxes.
#include <gtest/gtest.h>

#include <map>

#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/ui/Sidebar.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/mailboxes/CVMailboxMenuServices.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/mailboxes/ui/MailboxesControllerAccountItems_CV.h"
#include "src/mailboxes/ui/MailboxesControllerMenus_CV.h"
#include "src/tagdata/ProjectManager.h"
#include "tests/src/database/DatabaseTestSupport.h"

namespace {

using mail::MailboxRef;
using MenuRef = std::shared_ptr<appkit::Menu>;

// Only the address of this byte matters: it is the key under which SetUp hangs the All Mail
// mailbox on the Gmail account and under which cvAllMailMailbox looks it up again.
char kAllMailKey = 0;

// Both classes are function-local statics, so each name is registered once per process, on the
// first call and whatever its argument; later tests get the same two classes back. State that
// differs between tests must therefore sit on the account instances, not in the classes.
objc::Class accountClass(bool gmail) {
    static objc::Class gmailClass =
        objc::ClassBuilder("CVTestMenuGmailAccount", mail::MFMailAccount::cls())
            .instancesAre<mail::MFMailAccount>()
            .method("cvIsGmailAccount", [](mail::MFMailAccount*) { return true; })
            .method("displayName", [](mail::MFMailAccount*) { return std::string("Work Gmail"); })
            .method("cvAllMailMailbox",
                    [](mail::MFMailAccount* self) {
                        // An account on which nothing was hung answers a null mailbox instead of
                        // failing.
                        return objc::associatedValue<MailboxRef>(self, &kAllMailKey).value_or(nullptr);
                    })
            .method("gmailReferenceMailboxName", [](mail::MFMailAccount*) { return std::optional<std::string>(); })
            .registerClass();
    // Only the display name is overridden here; whatever else the menus ask of this account is
    // answered by the MFMailAccount class it derives from.
    static objc::Class plainClass = objc::ClassBuilder("CVTestMenuPlainAccount", mail::MFMailAccount::cls())
                                        .instancesAre<mail::MFMailAccount>()
                                        .method("displayName", [](mail::MFMailAccount*) { return std::string("Home"); })
                                        .registerClass();
    return gmail ? gmailClass : plainClass;
}

// The one string serves as class name suffix and as selector. For "isTickleMailbox" the result is
// CVTestMenuBox_isTickleMailbox, an MFMailbox subclass whose isTickleMailbox answers true while
// its other answers are inherited.
objc::Class tagMailboxClass(const char* test) {
    static std::map<std::string, objc::Class> classes;
    // The reference points into the map, so the assignment below fills the entry itself and a
    // second call with the same string skips the registration.
    auto& cls = classes[test];
    if (!cls)
        cls = objc::ClassBuilder(std::string("CVTestMenuBox_") + test, mail::MFMailbox::cls())
                  .instancesAre<mail::MFMailbox>()
                  .method(test, [](mail::MFMailbox*) { return true; })
                  .registerClass();
    return cls;
}

// Gives each test two accounts with an inbox apiece, one Gmail and one plain, so the same menu
// code can be asked about both. All Mail is tied to the Gmail account by the association alone; it
// gets no account of its own.
class MailboxMenuItemsTest : public cvdbtest::TempHomeTest {
protected:
    // The host's classes and reply methods are registered before the extension and the menus are
    // installed, and TearDown takes those two off in reverse order.
    void SetUp() override {
        TempHomeTest::SetUp();
        mail::registerSidebarClasses();
        mail::registerReplyLookupMethods();
        CVInstallMailboxExtension();
        CVInstallMailboxesControllerMenus();
        gmail_ = objc::createInstance<mail::MFMailAccount>(accountClass(true));
        plain_ = objc::createInstance<mail::MFMailAccount>(accountClass(false));
        allMail_ = mail::MFMailbox::make();
        allMail_->setMailboxName("All Mail");
        objc::objc_setAssociatedObject(gmail_.get(), &kAllMailKey, std::any(allMail_));
        gmailInbox_ = mail::MFMailbox::make();
        plainInbox_ = mail::MFMailbox::make();
        mail::setMailboxAccount(gmailInbox_, gmail_);
        mail::setMailboxAccount(plainInbox_, plain_);
    }
    void TearDown() override {
        // The project list, first asked for by a menu, reads its files from the home on a queue of
        // its own: that read ends before the home goes.
        ProjectManager::sharedInstance().waitForInitialization();
        // The validation test leaves the trace naming "Work Gmail"; the empty value takes that
        // back, so it does not carry over to the next test.
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(), "traceAccountCommunication");
        CVUninstallMailboxesControllerMenus();
        CVUninstallMailboxExtension();
        TempHomeTest::TearDown();
    }
    // Goes through the host's own selector instead of calling the plug-in, so the menu that comes
    // back shows what the installed hooks really add.
    static MenuRef menuFor(const MailboxRef& box) {
        return objc::send<MenuRef>(mail::MailboxesController::shared(), "menuForMailbox:isContextMenu:", box, true);
    }
    // Actions, not titles, identify the items: comparing the lists checks presence, order and
    // number without depending on wording.
    static std::vector<std::string> actions(const appkit::Menu& menu) {
        std::vector<std::string> out;
        for (size_t i = 0; i < menu.numberOfItems(); ++i) out.push_back(menu.itemAtIndex(i)->action());
        return out;
    }
    std::shared_ptr<mail::MFMailAccount> gmail_, plain_;
    MailboxRef allMail_, gmailInbox_, plainInbox_;
};

TEST_F(MailboxMenuItemsTest, AGmailMenuGainsTheLabelItemAndEveryAccountMenuTheTrafficItem) {
    struct Case {
        const char* name;
        MailboxRef box;
        std::vector<std::string> actions;
    } cases[] = {
        {"gmail",
         gmailInbox_,
         {"logAccountCommunications:", "showAccountInfo:", "syncLabels:", "connectThisAccountFromContextMenu:"}},
        {"plain", plainInbox_, {"logAccountCommunications:", "showAccountInfo:", "connectThisAccountFromContextMenu:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null menu must stop the test at the assertion below, because the comparison after it
        // dereferences the pointer.
        auto menu = menuFor(c.box);
        ASSERT_TRUE(menu);
        EXPECT_EQ(actions(*menu), c.actions);
    }
    // A menu kept from a Gmail account loses the label item when shown for another account, and
    // the traffic item goes when the menu already holds it.
    auto kept = menuFor(gmailInbox_);
    // The menu is changed in place. It starts with the four actions of the Gmail case above;
    // syncLabels: and logAccountCommunications: go, and the other two keep their order.
    MailboxesControllerAccountItems_CV::updateAccountItems(mail::MailboxesController::shared().get(), *kept,
                                                           plainInbox_);
    EXPECT_EQ(actions(*kept), (std::vector<std::string>{"showAccountInfo:", "connectThisAccountFromContextMenu:"}));
}

TEST_F(MailboxMenuItemsTest, ValidationNamesTheMailboxToSynchroniseAndTheTraceFollowsTheAccount) {
    auto sync = appkit::MenuItem::make("Sync", "syncLabels:");
    // Validation answers an optional: a value is the verdict on an item it knows. It also has a
    // side effect, checked next: it stores the mailbox to synchronise in the item and puts the
    // account's name in the title.
    EXPECT_EQ(MailboxesControllerAccountItems_CV::validate(*sync, gmailInbox_), std::optional<bool>(true));
    EXPECT_EQ(sync->representedObject().asObject<mail::MFMailbox>(), allMail_);
    EXPECT_NE(sync->title().find("Work Gmail"), std::string::npos) << sync->title();
    // The same item is validated again on purpose. It stays enabled for the plain account, but All
    // Mail must be cleared from it, or the action would still carry the Gmail mailbox.
    EXPECT_EQ(MailboxesControllerAccountItems_CV::validate(*sync, plainInbox_), std::optional<bool>(true));
    EXPECT_TRUE(sync->representedObject().isNull());
    auto other = appkit::MenuItem::make("Other", "somethingElse:");
    // This tests the optional itself, so it passes only when there is no answer at all; an answer
    // of false would count as a value and fail.
    EXPECT_FALSE(MailboxesControllerAccountItems_CV::validate(*other, plainInbox_));

    // The traffic item: enabled only with Option held, on while the trace names the account.
    auto& defaults = CVDefaults::sharedDefaults();
    auto trace = appkit::MenuItem::make("Trace", "logAccountCommunications:");
    // The fallback of true makes a missing answer fail, so only an explicit false passes.
    EXPECT_FALSE(MailboxesControllerAccountItems_CV::validate(*trace, gmailInbox_).value_or(true));
    EXPECT_EQ(trace->state(), appkit::ControlState::Off);
    // The trace names an account by its display name. "Work Gmail" matches the first account and
    // turns the item on; the plain account is called "Home", so validating the same item for it
    // must switch the state off again.
    defaults.setVolatileDefault(ns::Value("Work Gmail"), "traceAccountCommunication");
    MailboxesControllerAccountItems_CV::validate(*trace, gmailInbox_);
    EXPECT_EQ(trace->state(), appkit::ControlState::On);
    MailboxesControllerAccountItems_CV::validate(*trace, plainInbox_);
    EXPECT_EQ(trace->state(), appkit::ControlState::Off);
}

TEST_F(MailboxMenuItemsTest, TagMailboxesShowTheTagImageAndOthersTheHostsIcon) {
    auto tag = appkit::Image::make({16, 16});
    ASSERT_TRUE(tag->setName("tintedTag"));
    // The message goes to the controller class, not to its shared instance.
    auto icon = [](const MailboxRef& box) {
        return objc::send<std::shared_ptr<appkit::Image>>(mail::MailboxesController::cls(),
                                                          "iconForMailbox:size:style:", box, 16.0, int64_t{0});
    };
    auto host = icon(plainInbox_);
    ASSERT_TRUE(host);
    // Images are compared as pointers throughout this test, so a tag mailbox passes only if it is
    // given the very object named "tintedTag" above.
    EXPECT_NE(host, tag);
    for (const char* test : {"isKeywordMailbox", "isTickleMailbox", "isProjectMailbox"}) {
        SCOPED_TRACE(test);
        auto box = objc::createInstance<mail::MFMailbox>(tagMailboxClass(test));
        box->setMailboxName("Garden");
        // A project mailbox shows its project's list icon.
        if (std::string(test) == "isProjectMailbox") {
            // The project's icon is not pinned to a given image; it only has to exist and differ
            // from the one an ordinary mailbox gets.
            EXPECT_TRUE(icon(box));
            EXPECT_NE(icon(box), host);
        } else {
            EXPECT_EQ(icon(box), tag);
        }
    }
    // Takes the name off again, so a later lookup of "tintedTag" in this process does not find
    // this blank test image.
    tag->setName("");
}

TEST_F(MailboxMenuItemsTest, TheLogTextsGoToTheViewerThroughTheTableAndAreLoggedWhileItIsEmpty) {
    // Sent before the table has a viewer, so this text has to end up in the system log, which the
    // end of the test searches.
    CVMailboxMenuDisplayLog("first text");
    std::vector<std::string> shown;
    // The viewer captures a local vector by reference. The previous table must therefore be
    // restored before the test returns, or the slot would keep a function that refers to a dead
    // vector.
    auto previous = CVMailboxMenuServicesSlot().update(
        [&](CVMailboxMenuServices& table) { table.displayLog = [&](const std::string& t) { shown.push_back(t); }; });
    CVMailboxMenuDisplayLog("second text");
    CVMailboxMenuServicesSlot().restore(previous);
    EXPECT_EQ(shown, std::vector<std::string>{"second text"});
    bool logged = false;
    // Other code may log as well, so the text is looked for inside every captured line and not
    // expected at a fixed place.
    for (const auto& line : ns::SystemLog::capturedLines())
        logged = logged || line.find("first text") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
