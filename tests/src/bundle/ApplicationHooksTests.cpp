// The application hooks through the host's own classes: links clicked in the host, the
// should-terminate guard, the message file being opened, toolbar items, the account class's
// answers and the routing of the tag menu's submenus.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <stdexcept>

#include "platform/appkit/Menu.h"
#include "platform/application/Application.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MailAccount.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/mail/MailApp.h"
#include "platform/mail/MailToolbar.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVApplicationHooks.h"
#include "src/bundle/CVBundleClasses.h"
#include "src/bundle/CVBundleServices.h"
#include "src/foundation/settings/CVDefaults.h"
#include "tests/support/TestHome.h"

namespace {

// Each test gets a new fixture, and with it a new home and a new application object. The
// registered classes and the installed hooks belong to the process and are shared by all tests
// here.
class ApplicationHooksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ns::Thread::markMainThread();
        mail::registerHostClasses();
        CVRegisterBundleClasses();
        // The host runs these +load methods when the bundle loads; the principal class's is left
        // out, so nothing else starts.
        static bool loaded = [] {
            // The static initialiser runs the load methods once per process, even when the suite
            // is set up again by a repeated run.
            for (const char* provider : {"MFMailAccount_CV", "MailApp_CV", "NSToolbar_CV"})
                objc::send<void>(objc::objc_getClass(provider), "load");
            return true;
        }();
        (void)loaded;
    }
    void TearDown() override { mail::MailApp::resetForTesting(); }

    // First, so that the settings and library identity the hooks read are the test's own.
    cvtest::TestHome home_;
    // Created from the host's class object, so messages sent to it go through the same class that
    // the load methods extended.
    std::shared_ptr<ns::Application> app_ = objc::createInstance<ns::Application>(mail::MailApp::cls());
};

// Each address can end in one of two places: a plug-in service, seen through the replaced
// callbacks, or the host's list of opened addresses. The table states both for every row.
TEST_F(ApplicationHooksTest, ClickedLinksReachThePluginOrTheHost) {
    const std::vector<mail::LibraryMessageRef> held = {mail::LibraryMessages::addMessage({9, "<abc@x>", "s", 0})};
    std::vector<std::string> seen;
    // update returns the services as they were. The callbacks hold a reference to the local list
    // "seen", so they must be taken out again with restore before this test returns.
    const auto previous = CVBundleServicesSlot().update([&](CVBundleServices& s) {
        s.searchInFrontViewer = [&](bool project, const std::string& text) {
            seen.push_back((project ? "project " : "keyword ") + text);
        };
        s.showSingleMessageViewer = [&](const mail::LibraryMessageRef& m) {
            seen.push_back("viewer " + m->messageIDHeader());
        };
    });
    struct Case {
        const char* url;
        std::vector<std::string> seen;
        bool byHost;
    };
    // In the message row, %3C and %3E decode to angle brackets, giving <abc@x>, the header of the
    // message added above. The log row reaches neither place: its effect is on the log keys
    // checked after the loop.
    const std::vector<Case> cases = {
        {"corvanekeyword:Work", {"keyword rk"}, false},  // the prefix is cut by its length
        {"message:///%3Cabc@x%3E", {"viewer <abc@x>"}, false},
        {"corvaneLog://SQLUpdates=1&NoSuchKey=1&junk", {}, false},
        {"https://example.com/a", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        seen.clear();
        // The host's list keeps growing from row to row, so only the difference is compared.
        const size_t before = mail::MailApp::urlsOpenedByHost().size();
        // The handler answers true in every row, so its result does not tell who took the address.
        // The next two checks do.
        EXPECT_TRUE(mail::MailApp::handleClickOnURL(app_.get(), c.url));
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(mail::MailApp::urlsOpenedByHost().size() - before, c.byHost ? 1u : 0u);
    }
    // The run-time log-key set keeps "log" followed by the key in lower case.
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    EXPECT_TRUE(defaults.shouldLogForKey("logsqlupdates"));
    EXPECT_TRUE(defaults.shouldLogForKey("lognosuchkey"));
    // Removal takes the key as written in the address, without the "log" in front. The defaults
    // object is shared, so keys left behind would stay on for later tests.
    defaults.removeLogKey("SQLUpdates");
    defaults.removeLogKey("NoSuchKey");
    CVBundleServicesSlot().restore(previous);
    mail::LibraryMessages::reset();
}

// Termination is held back only if the host holds it, the asking object is not the welcome window
// controller and the thread has no force key. Only the first row meets all three conditions.
TEST_F(ApplicationHooksTest, TerminateGuardLetsTheWelcomeWindowAndForcedThreadsQuitAtOnce) {
    // The rows store raw pointers to these two objects, so both have to outlive the table.
    auto welcome = objc::class_createInstance(mail::MailApp::welcomeWindowControllerClass());
    auto other = objc::class_createInstance(objc::objc_getClass("NSObject"));
    struct Case {
        const char* name;
        bool hostHolds;
        objc::Object* asking;
        bool forced;
        bool terminates;
    };
    const std::vector<Case> cases = {
        {"host holds, someone else asks", true, other.get(), false, false},
        {"host holds, welcome window asks", true, welcome.get(), false, true},
        {"host holds, thread forces", true, other.get(), true, true},
        {"host lets go", false, other.get(), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mail::MailApp::setTerminationHeld(c.hostHolds);
        ns::Dictionary& thread = ns::Thread::current().threadDictionary();
        // The key goes into the current thread's dictionary and is erased at the end of the row,
        // or the rows after it would count as forced as well.
        if (c.forced) thread[kCVForceTerminationKey] = ns::Value(std::string("x"));
        // The request is remembered by the application, so without the reset a row that terminates
        // would make a later one look as if it had too.
        app_->resetTerminationRequestsForTesting();
        app_->terminate(c.asking);
        EXPECT_EQ(app_->terminationRequested(), c.terminates);
        thread.erase(kCVForceTerminationKey);
    }
}

TEST_F(ApplicationHooksTest, TheMessageFileBeingOpenedIsKnownOnlyWhileTheHostOpensIt) {
    // The path is set only around the host's own step. Once the call has returned,
    // CVOpenMessagePath is empty again.
    EXPECT_TRUE(mail::MailApp::handleOpenMessage(app_.get(), "/m/1.emlx"));
    EXPECT_EQ(mail::MailApp::openedMessageFiles(), std::vector<std::string>{"/m/1.emlx"});
    EXPECT_FALSE(CVOpenMessagePath());

    // A host subclass whose own step reports what it sees, opens a second file from inside the
    // first, and fails on a third.
    static std::vector<std::string> seen;
    // The runtime registers a class under its name, so the probe is built once and kept. The
    // method captures nothing and can use the list only because that is static as well.
    static objc::Class probe =
        objc::ClassBuilder("OpenMessageProbeApp", mail::MailApp::cls())
            .method("CV_handleOpenMessage:",
                    [](objc::Object* self, std::string path) {
                        // Thrown before the path is recorded, so the bad file leaves no entry in
                        // the list.
                        if (path == "/m/bad.emlx") throw std::runtime_error("unreadable");
                        // The nested call finishes first, so the inner file is recorded before the
                        // outer one. The outer entry then shows that its own path was put back
                        // after the inner call, not merely cleared.
                        if (path == "/m/outer.emlx") mail::MailApp::handleOpenMessage(self, "/m/inner.emlx");
                        seen.push_back(path + " sees " + CVOpenMessagePath().value_or("nothing"));
                        return true;
                    })
            .registerClass();
    auto app = objc::createInstance<ns::Application>(probe);
    EXPECT_TRUE(mail::MailApp::handleOpenMessage(app.get(), "/m/outer.emlx"));
    // The exception passes through to the caller, and the last check of this test shows that the
    // path is cleared on that way out too.
    EXPECT_THROW(mail::MailApp::handleOpenMessage(app.get(), "/m/bad.emlx"), std::runtime_error);
    EXPECT_EQ(seen, (std::vector<std::string>{"/m/inner.emlx sees /m/inner.emlx", "/m/outer.emlx sees /m/outer.emlx"}));
    EXPECT_FALSE(CVOpenMessagePath());
}

TEST_F(ApplicationHooksTest, ViewerAndComposerToolbarsOfferThePluginsItems) {
    struct Case {
        const char* toolbar;
        std::vector<std::string> items;
    };
    const std::vector<std::string> viewer{"delete_junk", "reply_replyAll_forward", "flag", "get_mail"};
    const std::vector<std::string> composer{"send", "attachment"};
    // Both lists are taken by value, so the shared viewer and composer lists stay as they are.
    auto with = [](std::vector<std::string> items, std::vector<std::string> added) {
        items.insert(items.end(), added.begin(), added.end());
        return items;
    };
    // Added items follow the host's own, in a fixed order. ComposeWindow gets all three, the two
    // Tiger composers go without CorvaneClearAll, an unknown composer keeps only the host's items,
    // and the preferences toolbar has none.
    const std::vector<Case> cases = {
        {"MessageViewerTiger", with(viewer, {"CorvaneTagMessage", "CorvaneClearAll", "corvaneTogglePanel:"})},
        {"SingleMessageViewer-2", with(viewer, {"CorvaneTagMessage", "CorvaneClearAll", "corvaneTogglePanel:"})},
        {"ComposeWindow-1", with(composer, {"CorvaneTagMessage", "CorvaneClearAll", "corvaneTogglePanel:"})},
        {"ComposeNewOrDraftTiger", with(composer, {"CorvaneTagMessage", "corvaneTogglePanel:"})},
        {"ComposeReplyOrForwardTiger", with(composer, {"CorvaneTagMessage", "corvaneTogglePanel:"})},
        {"ComposeSomethingElse", composer},
        {"PreferencesToolbar", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toolbar);
        const ns::Value items = mail::Toolbar::withIdentifier(c.toolbar)->configureToolbarItems();
        EXPECT_EQ(mail::Toolbar::allItemIdentifiers(items), c.items);
        // Each item is stored under its identifier and also carries it inside, and the two have to
        // agree.
        for (const auto& id : c.items) EXPECT_EQ(items[id]["identifier"].stringValue(), id);
    }
    EXPECT_EQ(mail::Toolbar::withIdentifier("MainWindow")
                  ->configureToolbarItems()["CorvaneTagMessage"]["label"]
                  .stringValue(),
              "Tag");

    // A bundle without the resources adds nothing.
    cvtest::TestHome empty("cv-toolbar-");
    // Points the plug-in at an empty folder, so there are no toolbar resources to read. The
    // variable is process-wide and is unset afterwards for the sake of later tests.
    setenv("CORVANE_PLUGIN_BUNDLE", empty.path().c_str(), 1);
    EXPECT_EQ(mail::Toolbar::allItemIdentifiers(mail::Toolbar::withIdentifier("MainWindow")->configureToolbarItems()),
              viewer);
    unsetenv("CORVANE_PLUGIN_BUNDLE");
}

TEST_F(ApplicationHooksTest, AccountsAreNotGmailByDefaultAndTheClassKnowsWhenItsAccountsHaveLoaded) {
    auto account = objc::createInstance<mail::MFMailAccount>(mail::MFMailAccount::cls());
    EXPECT_FALSE(objc::send<bool>(account, "cvIsGmailAccount"));
    const auto complete = [] {
        return objc::send<bool>(mail::MFMailAccount::cls(), "cvMailAccountInitializationIsComplete");
    };
    // Clears the completion state and the read count that earlier tests may have left.
    mail::MailAccount::resetForTesting();
    // One account has a mailbox and the other has none. The expected count of 2 therefore counts
    // accounts read, not mailboxes found.
    mail::MailAccount::setActiveAccounts(
        {mail::MailAccount::make({mail::MFMailbox::make()}), mail::MailAccount::make({})});
    EXPECT_FALSE(complete());
    // This count is not reset above, so the test remembers where it started and expects two more
    // after two completions.
    const int hostRuns = mail::MFMailAccount::deferredInitializationCount();
    mail::MFMailAccount::completeDeferredAccountInitialization();
    EXPECT_TRUE(complete());
    EXPECT_EQ(mail::MailAccount::mailboxReadCount(), 2);  // every active account's mailboxes, once

    // The host completing again runs its own step but not the plug-in's.
    mail::MFMailAccount::completeDeferredAccountInitialization();
    EXPECT_EQ(mail::MFMailAccount::deferredInitializationCount(), hostRuns + 2);
    EXPECT_EQ(mail::MailAccount::mailboxReadCount(), 2);
    mail::MailAccount::resetForTesting();
}

// Standard error of this process, saved and put back around a redirection.
class SavedStandardError {
public:
    // dup makes a second descriptor for the file now behind standard error, which keeps it
    // reachable after descriptor 2 is pointed elsewhere.
    SavedStandardError() : saved_(::dup(STDERR_FILENO)) {}
    // The flush comes first so that text still buffered goes to the redirected file and not to the
    // restored one.
    ~SavedStandardError() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // Identifies the file behind descriptor 2. An unchanged number means that no redirection took
    // place.
    static ino_t inode() {
        struct stat info {};
        ::fstat(STDERR_FILENO, &info);
        return info.st_ino;
    }

private:
    int saved_;
};

TEST_F(ApplicationHooksTest, TheLogGoesToADatedFileInDocumentsOnlyWhenThatFileOpens) {
    cvtest::TestHome home("cv-redirect-");
    // Date zero is the start of 2001 in UTC, which gives the time in the expected name. Fixing the
    // clock keeps this path and the one used for the redirection the same.
    ns::Clock::setNowForTesting(ns::Date{0});
    const std::string expected = home.path() + "/Documents/Corvane_2001-01-01 00:00:00 +0000.log";
    EXPECT_EQ(CVRedirectedLogPath(), expected);
    {
        // No Documents folder: standard error stays where it was.
        SavedStandardError saved;
        const ino_t before = SavedStandardError::inode();
        objc::send<void>(app_, "redirectNSLogToDocumentFolder");
        EXPECT_EQ(SavedStandardError::inode(), before);
    }
    std::filesystem::create_directory(home.path() + "/Documents");
    // Existing content shows whether the redirection opens the file for appending or truncates it.
    ns::writeFileAtomically(expected, "earlier\n");
    {
        // The inner block matters: its end flushes and restores standard error, so the line is in
        // the file before it is read.
        SavedStandardError saved;
        objc::send<void>(app_, "redirectNSLogToDocumentFolder");
        std::fprintf(stderr, "written later\n");
    }
    // Gives the real time back before the checks that follow, so later tests do not run in 2001.
    ns::Clock::setNowForTesting(std::nullopt);
    std::ifstream file(expected);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "earlier\nwritten later\n");  // appended, not replaced
}

}  // namespace
