// The plug-in's menus in the host's menu bar: where the "Corvane" item lands in each host layout,
// the sort keys, the debug menu, the submenu refills while a menu is tracked and after a list
// change, the product menu and the input window.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/appkit/Driver.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/mail/SingleMessageViewer.h"
#include "platform/mailhost/HostMenu.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVBundleServices.h"
#include "src/bundle/CVInputWindow.h"
#include "src/bundle/CVMenuBarMenu.h"
#include "src/bundle/CVSingleMessageViewer.h"
#include "src/foundation/CVServices.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/viewer/CVContextualMenuController.h"
#include "tests/support/TestHome.h"

namespace {

using appkit::Menu;
using appkit::MenuItem;

// Set and cleared by the two notification observers in SetUp and read back through the principal's
// menuIsTracking, which is how the menu code under test learns whether a menu is open.
bool gTracking = false;

// A stand-in principal class: the menu operations, and the tracking flag the real one keeps.
objc::Class principalClass() {
    // The static initializer registers the class once per process; later tests create new
    // instances of the same class instead of registering the name again.
    static objc::Class cls = [] {
        objc::ClassBuilder builder("MenuTestPrincipal", "NSObject");
        CVAddMenuOperations(builder);
        builder.method("menuIsTracking", [](objc::Object*) { return gTracking; })
            .method("checkForUpdatesInBackground:", [](objc::Object*, bool) {});
        return builder.registerClass();
    }();
    return cls;
}

// Flattens a menu for comparison: a separator becomes "---" and a tag other than zero is appended,
// so the item Mark with tag 147 reads "Mark#147" and one with tag 0 is just its title.
std::vector<std::string> titles(const std::shared_ptr<Menu>& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu->itemArray())
        out.push_back(item->isSeparatorItem() ? "---"
                                              : item->title() + (item->tag() ? "#" + std::to_string(item->tag()) : ""));
    return out;
}

// A missing menu or item gives null, so calls can be nested and a test can ask whether a menu
// exists. titles() has no such check and needs a real menu.
std::shared_ptr<Menu> submenu(const std::shared_ptr<Menu>& menu, const std::string& title) {
    auto item = menu ? menu->itemWithTitle(title) : nullptr;
    return item ? item->submenu() : nullptr;
}

// The keyword and project managers are shared by the whole process and initialised once for the
// suite. Services, defaults, menus and the principal instance are set up afresh for each test.
class MenuTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ns::Thread::markMainThread();
        // The managers start under a temporary TestHome that ends with this lambda. settle() runs
        // before that, so work queued by their start-up is finished while that home still exists.
        static const bool ready = [] {
            cvtest::TestHome startup;
            const bool done = KeywordManager::sharedInstance().waitForInitialization() &&
                              ProjectManager::sharedInstance().waitForInitialization();
            settle();
            return done;
        }();
        ASSERT_TRUE(ready);
    }
    // The main loop goes first because what it runs may hand work to the worker thread, which is
    // then waited for.
    static void settle() {
        ns::RunLoop::main().runUntilIdle();
        mail::MCWorkerThread::waitUntilIdle();
    }
    void SetUp() override {
        CVServices::resetAllForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
        // Project lists are changed by the tests; with writes suspended those changes stay in
        // memory until TearDown lifts the suspension.
        ProjectManager::sharedInstance().setSuspendFileWrites(true);
        principal_ = objc::class_createInstance(principalClass());
        tracking_ = ns::NotificationCenter::defaultCenter().addObserver(
            appkit::MenuDidBeginTrackingNotification, [](const ns::Notification&) { gTracking = true; });
        ended_ = ns::NotificationCenter::defaultCenter().addObserver(
            appkit::MenuDidEndTrackingNotification, [](const ns::Notification&) { gTracking = false; });
    }
    void TearDown() override {
        ns::NotificationCenter::defaultCenter().removeObserver(tracking_);
        ns::NotificationCenter::defaultCenter().removeObserver(ended_);
        // Waiting work runs while the menus still exist; only then are the menus and the main menu
        // taken away.
        settle();
        CVResetMenusForTesting();
        appkit::setMainMenu(nullptr);
        // Some handlers capture locals of their test by reference, so none may stay installed
        // after the test returns.
        appkit::setModalHandler(nullptr);
        ProjectManager::sharedInstance().setSuspendFileWrites(false);
        CVDefaults::resetSharedDefaultsForTesting();
        CVServices::resetAllForTesting();
    }
    // The host's menu bar without `without`, the tag menu loaded and the menu-bar menu built.
    std::shared_ptr<Menu> build(const std::set<std::string>& without = {}, const std::string& debug = "NO") {
        auto main = mailhost::makeHostMainMenu(without);
        appkit::setMainMenu(main);
        // A test may build several times. The fields of the earlier menu bar are cleared first,
        // and the tag menu must be loaded into them before the menu-bar menu is built.
        CVResetMenusForTesting();
        CVPrincipalMenuFields().corvaneMenu = CVLoadTagMenu();
        EXPECT_TRUE(CVPrincipalMenuFields().corvaneMenu);
        setCorvaneMenuInMenuBarIncludingDebugMenu(principal_.get(), debug);
        return main;
    }
    cvtest::TestHome home_{"cv-menus-"};
    std::shared_ptr<objc::Object> principal_;
    ns::ObserverToken tracking_, ended_;
};

TEST_F(MenuTest, TheCorvaneItemFollowsItsAnchorAndTheOtherItemsComeWithoutIt) {
    struct Case {
        std::set<std::string> without;
        const char* after;  // the item the "Corvane" item follows in the Message menu; "" = in no menu
        bool copyItems;
    };
    // The anchors are tried in order. With tag 147 present the item follows Mark; without it, it
    // follows Apply Rules; with both gone it has no place. Removing "copy:" takes away only the
    // two copy items and leaves the "Corvane" item where it was.
    const Case cases[] = {
        {{}, "Mark#147", true},
        {{"147"}, "Apply Rules", true},
        {{"147", "reapplySortingRules:"}, "", true},
        {{"copy:"}, "Mark#147", false},
    };
    for (const Case& c : cases) {
        auto main = build(c.without);
        const auto message = titles(submenu(main, "Message"));
        auto at = std::find(message.begin(), message.end(), "Corvane");
        if (*c.after) {
            ASSERT_NE(at, message.end()) << c.after;
            EXPECT_EQ(*(at - 1), c.after);
            EXPECT_EQ(CVPrincipalMenuFields().corvaneMenuItem->submenu()->title(), "CorvaneSubMenu");
        } else {
            EXPECT_EQ(at, message.end());
            // The item is still created when it finds no anchor; it just belongs to no menu, so
            // code that uses the field does not meet a null item.
            EXPECT_FALSE(CVPrincipalMenuFields().corvaneMenuItem->menu());
        }
        // The rest is there whatever became of the "Corvane" item.
        auto view = submenu(main, "View");
        const auto viewTitles = titles(view);
        EXPECT_NE(std::find(viewTitles.begin(), viewTitles.end(), "Show Corvane Panel"), viewTitles.end());
        EXPECT_EQ(CVPrincipalMenuFields().togglePanelMenuItem->keyEquivalentModifierMask(), kCVControlCommand);
        EXPECT_GE(submenu(view, "Columns")->indexOfItemWithTitle("Project"), 0);
        // Tag 25 is the Project sort key. A negative index would mean that it was not found.
        EXPECT_GE(submenu(view, "Sort By")->indexOfItemWithTag(25), 0);

        const auto edit = titles(submenu(main, "Edit"));
        auto has = [&](const char* title) { return std::find(edit.begin(), edit.end(), title) != edit.end(); };
        EXPECT_EQ(has("Copy Corvane"), c.copyItems);
        EXPECT_EQ(has("Copy Message Url"), c.copyItems);
        EXPECT_TRUE(has("Paste Corvane")) << "the paste item has its own anchor";
        if (c.copyItems) {
            auto copy = std::find(edit.begin(), edit.end(), "Copy Corvane");
            // The two added items form a block directly after the host's own Copy, in this order.
            EXPECT_EQ(*(copy - 1), "Copy");
            EXPECT_EQ(*(copy + 1), "Copy Message Url");
        }
    }
}

TEST_F(MenuTest, SortKeysGoBetweenANewAndTheOldSeparatorOnceAndColumnsStayUnique) {
    auto main = build();
    auto sort = submenu(submenu(main, "View"), "Sort By");
    // The host's keys are Date, From and Subject, followed by its separator and the two
    // directions. The added separator and the four keys tagged 21, 25, 22 and 23 go in just before
    // the host's separator.
    const std::vector<std::string> expected{"Date#3",     "From#5",     "Subject#2",   "---",
                                            "Keyword#21", "Project#25", "Due Date#22", "Priority#23",
                                            "---",        "Ascending",  "Descending"};
    EXPECT_EQ(titles(sort), expected);
    auto columns = submenu(submenu(main, "View"), "Columns");
    const auto before = titles(columns);
    EXPECT_EQ(before.front(), "Attachments");
    EXPECT_EQ(before[1], "Corvane");  // ordered among the host's columns, before the separator

    // A second build adds no second sort keys nor columns.
    setCorvaneMenuInMenuBarIncludingDebugMenu(principal_.get(), "NO");
    EXPECT_EQ(titles(sort), expected);
    EXPECT_EQ(titles(columns), before);
}

TEST_F(MenuTest, TheDebugMenuBySettingOrArgument) {
    struct Case {
        bool setting;
        const char* argument;
        bool shown;
    };
    // Either source is enough: the setting alone or the argument "YES" alone shows the menu, and
    // it stays away only when both are off.
    for (const Case& c : {Case{true, "NO", true}, Case{false, "YES", true}, Case{false, "NO", false}}) {
        CVDefaults::sharedDefaults().setDefault(ns::Value(c.setting), "showDebugMenu");
        auto main = build({}, c.argument);
        auto debug = submenu(main, "CV Debug");
        ASSERT_EQ(debug != nullptr, c.shown) << c.setting << c.argument;
        if (!debug) continue;
        EXPECT_EQ(main->itemArray().back()->title(), "CV Debug");
        const std::vector<std::pair<std::string, std::string>> rows{
            {"Show Debug Window", "showDebugWindow:"},
            {"---", ""},
            {"View Data for Messages", "cvDebugViewCorvaneData:"},
            {"View emlxFile for Messages", "cvDebugViewEmlx:"},
            {"View Spotlight Data for Messages", "cvDebugViewSpotlightData:"},
            {"Set Mailboxes for SMB Count Logging", "cvDebugMonitorMessageCounts:"},
            {"View Messages Used For SMB Count", "cvDebugViewMessageCounts:"},
            {"---", ""},
            {"Open Library Id...", "openLibraryID:"},
            {"Trace Messages", "cvDebugTraceMessages:"},
            {"Rescan emlx file for messages", "cvDebugRescanEmlxFile:"},
            {"---", ""},
            {"View Console", "viewConsole:"}};
        // The count is asserted before the loop, as the loop indexes the menu by the positions in
        // rows.
        ASSERT_EQ(debug->numberOfItems(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            auto item = debug->itemAtIndex(i);
            if (rows[i].first == "---") {
                EXPECT_TRUE(item->isSeparatorItem()) << i;
                continue;
            }
            EXPECT_EQ(item->title(), rows[i].first);
            EXPECT_EQ(item->action(), rows[i].second);
            // These three commands are handled by the principal object itself; the remaining rows
            // must not have it as their target.
            const bool principalTarget = rows[i].second == "showDebugWindow:" || rows[i].second == "openLibraryID:" ||
                                         rows[i].second == "viewConsole:";
            EXPECT_EQ(item->target() == principal_.get(), principalTarget) << rows[i].first;
        }
    }
}

TEST_F(MenuTest, TrackedSubmenusRefillFromTheListsAndAListChangeReachesAnOpenOne) {
    // The keywords are added out of order and in mixed case on purpose for the check below, which
    // expects Alpha, beta, gamma: sorted without regard to case.
    KeywordManager::sharedInstance().addPreferredKeywordsWithTitles({"beta", "Alpha", "gamma"});
    // Four entries give three rows. The title "-" becomes a separator and the entry that has only
    // a color is left out, so the list part of the submenu reads Work, separator, Home.
    ProjectManager::sharedInstance().setAllProjects(ns::Array{ns::Value(ns::Dictionary{{"title", ns::Value("Work")}}),
                                                              ns::Value(ns::Dictionary{{"title", ns::Value("-")}}),
                                                              ns::Value(ns::Dictionary{{"color", ns::Value("1 1 1")}}),
                                                              ns::Value(ns::Dictionary{{"title", ns::Value("Home")}})});
    settle();
    CVInstallMenus(principal_.get());
    build();
    auto copy = CVPrincipalMenuFields().corvaneMenuItem->submenu();
    const auto linkedBefore = titles(submenu(copy, "Linked Item"));

    // Opening them while tracking refills them; their items carry no target and no viewer takes them.
    auto choice = appkit::chooseMainMenuItem({"Message", "Corvane", "Add Keyword", "beta"});
    EXPECT_EQ(choice.outcome, appkit::MenuChoice::Outcome::Disabled);
    EXPECT_EQ(titles(submenu(copy, "Add Keyword")), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    appkit::chooseMainMenuItem({"Message", "Corvane", "Set Project", "Work"});
    // The list sits between fixed items: "No Project" with tag -1 and a separator above it, a
    // separator and "Other..." below it.
    EXPECT_EQ(titles(submenu(copy, "Set Project")),
              (std::vector<std::string>{"No Project#-1", "---", "Work", "---", "Home", "---", "Other..."}));
    appkit::chooseMainMenuItem({"Message", "Corvane", "Linked Item", "New To Do"});
    EXPECT_EQ(titles(submenu(copy, "Linked Item")), linkedBefore) << "5003 keeps the tag menu's items";
    EXPECT_EQ(submenu(copy, "Add Keyword")->itemAtIndex(0)->target(), nullptr);

    // Not tracking: a delegate question changes nothing.
    submenu(copy, "Add Keyword")->removeAllItems();
    submenu(copy, "Add Keyword")->menuWillOpen();
    EXPECT_TRUE(titles(submenu(copy, "Add Keyword")).empty());

    // A list change reaches the submenus without a menu being opened; 5002 keeps its first two items.
    KeywordManager::sharedInstance().addPreferredKeywordsWithTitles({"delta"});
    settle();
    EXPECT_EQ(titles(submenu(copy, "Add Keyword")), (std::vector<std::string>{"Alpha", "beta", "delta", "gamma"}));
    EXPECT_EQ(titles(submenu(copy, "Remove Keyword")),
              (std::vector<std::string>{"Remove All Keywords", "---", "Alpha", "beta", "delta", "gamma"}));
}

TEST_F(MenuTest, TheProductMenuIsMadeOnceAndRefilledFromTheTable) {
    auto main = build();
    setupProductMenu(principal_.get());
    auto application = main->itemAtIndex(0)->submenu();
    // The product item stands directly after the first item of the application menu.
    EXPECT_EQ(application->itemAtIndex(1)->title(), "Corvane");
    long productItems = 0;
    // Each comparison adds 0 or 1, so the sum counts the items with this title and a second
    // insertion would give 2.
    for (const auto& item : application->itemArray()) productItems += item->title() == "Corvane";
    EXPECT_EQ(productItems, 1);
    auto product = CVProductMenu(principal_.get());
    ASSERT_EQ(product->numberOfItems(), 7u);
    // The menu and the table are both held to seven rows before the loop indexes them side by
    // side.
    ASSERT_EQ(CVProductMenuEntries().size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        const CVProductMenuEntry& entry = CVProductMenuEntries()[i];
        auto item = product->itemAtIndex(i);
        if (std::string(entry.action) == "-") {
            EXPECT_TRUE(item->isSeparatorItem());
            continue;
        }
        // A key missing from the table comes back unchanged. The title check below would then
        // still pass, with the key on both sides, so this line is the one that notices it.
        EXPECT_NE(CVPluginLocalizedString(entry.titleKey), entry.titleKey) << "not in the string table";
        EXPECT_EQ(item->title(), CVPluginLocalizedString(entry.titleKey));
        EXPECT_EQ(item->target(), principal_.get());
    }
}

// Enabled, but a choice that nothing acts on says so, with the action no window took.
TEST_F(MenuTest, TagCommandsWithoutAResponderAreEnabledAndReportThatNothingTookThem) {
    build();
    // The two priority items share one action, so they differ by the item that is sent and not by
    // the selector.
    struct Case {
        std::vector<std::string> path;
        std::string action;
    } cases[] = {
        {{"Message", "Corvane", "Clear All Tags"}, "corvaneClearAll:"},
        {{"Message", "Corvane", "Priority", "High"}, "corvaneSubMenuItemAction:"},
        {{"Message", "Corvane", "Priority", "Very Low"}, "corvaneSubMenuItemAction:"},
    };
    for (const auto& c : cases) {
        auto choice = appkit::chooseMainMenuItem(c.path);
        // NotTaken means the item was enabled and chosen but found no receiver, unlike the
        // Disabled outcome of the keyword items in the tracking test.
        EXPECT_EQ(choice.outcome, appkit::MenuChoice::Outcome::NotTaken) << c.path.back();
        EXPECT_NE(choice.reason.find("no window in front takes its action " + c.action), std::string::npos)
            << choice.reason;
    }
    EXPECT_TRUE(CVValidateMenuItem(principal_.get(), *CVPrincipalMenuFields().togglePanelMenuItem));
    // Outside a menu choice the forwarding's report goes nowhere.
    appkit::reportActionNotTaken("nothing");
    EXPECT_EQ(appkit::chooseMainMenuItem({"Message", "Corvane", "Clear All Tags"}).reason.find("nothing"),
              std::string::npos);
}

TEST_F(MenuTest, TheTagMenuBelongsToItsControllerWhichHandsItsItemsToTheWindowInFront) {
    appkit::setMainMenu(mailhost::makeHostMainMenu({}));
    CVInstallMenus(principal_.get());
    // Here the menus are built through the bundle's service slot, as opposed to the fixture's
    // build(), because the controller made on that road is what the test examines.
    CVBundleServicesSlot().get()->buildMenus(false);
    const CVMenuFields& fields = CVPrincipalMenuFields();
    auto controller = std::dynamic_pointer_cast<CVContextualMenuController>(fields.contextualMenuController);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->menu(), fields.corvaneMenu);
    EXPECT_EQ(controller->delegate(), principal_.get());
    // Items of the tag menu point at the controller, while the principal is only the controller's
    // delegate. The controller passes the action on to the window in front.
    EXPECT_EQ(fields.corvaneMenu->itemAtIndex(0)->target(), controller.get());

    // Nobody in front: nothing happens, and the choice says so.
    auto choice = appkit::chooseMenuItem(fields.corvaneMenu, {"Tag Messages…"}, false);
    EXPECT_EQ(choice.outcome, appkit::MenuChoice::Outcome::NotTaken);
    EXPECT_NE(choice.reason.find("no window in front takes corvaneTagMessage:"), std::string::npos) << choice.reason;

    // A window in front whose controller takes the action gets it, with the item as sender.
    static objc::Object* gSender = nullptr;
    static objc::Class taker =
        objc::ClassBuilder("CVMenuTestFrontViewer", "NSObject")
            .method("corvaneTagMessage:", [](objc::Object*, objc::Object* sender) { gSender = sender; })
            .registerClass();
    auto owner = objc::class_createInstance(taker);
    auto window = appkit::Window::make(appkit::makeRect(0, 0, 100, 100), "front");
    // The window receives a raw pointer, so owner has to live until the window is closed.
    window->setWindowController(owner.get());
    window->makeKeyAndOrderFront();
    choice = appkit::chooseMenuItem(fields.corvaneMenu, {"Tag Messages…"}, false);
    EXPECT_EQ(choice.outcome, appkit::MenuChoice::Outcome::Sent);
    // The receiver sees the chosen menu item as sender, not the controller that handed the action
    // on, so it can still read the item's own data.
    EXPECT_EQ(gSender, fields.corvaneMenu->itemAtIndex(0).get());
    // Closed here so that later tests do not find this window in front.
    window->close();
}

// Plays the user of the input window: types into its field, then presses a key or a button.
void answerInputWindow(const std::string& text, const std::string& key, const std::string& png = "") {
    // The strings are copied into the handler, which runs after this function has returned. The
    // picture is taken first and so shows the window before typing. Any key other than "return" is
    // taken as the title of a button to click.
    appkit::setModalHandler([=](appkit::Window& window) {
        if (!png.empty()) appkit::Driver::snapshot(window.title(), png);
        if (!text.empty()) appkit::Driver::type(text);
        if (key == "return")
            appkit::Driver::key("return");
        else
            appkit::Driver::click(window.title(), key);
    });
}

TEST_F(MenuTest, TheInputWindowAnswersOkOnReturnAndCancelAndGrowsWithItsPrompt) {
    struct Case {
        std::optional<std::string> title;
        std::string typed, press;
        long result;
        std::string text;
        std::string windowTitle;
    };
    // Without a title the window is called "Value needed". Return and OK both answer 1 and Cancel
    // answers 0, but the typed text is passed on in each case: the last row still gets "x" after
    // Cancel.
    const Case cases[] = {
        {"Open Message", "42", "return", 1, "42", "Open Message"},
        {std::nullopt, "", "OK", 1, "", "Value needed"},
        {"Ask", "x", "Cancel", 0, "x", "Ask"},
    };
    for (const Case& c : cases) {
        std::string seenTitle;
        appkit::setModalHandler([&, press = c.press, typed = c.typed](appkit::Window& window) {
            seenTitle = window.title();
            if (!typed.empty()) appkit::Driver::type(typed);
            if (press == "return")
                appkit::Driver::key("return");
            else
                appkit::Driver::click(window.title(), press);
        });
        // Neither -1 nor "unset" is an expected answer, so a completion that is never called fails
        // the checks below.
        long result = -1;
        std::string text = "unset";
        displayInputSheetWithTitle(c.title, "Enter LibraryID", std::nullopt, [&](long r, const std::string& t) {
            result = r;
            text = t;
        });
        EXPECT_EQ(seenTitle, c.windowTitle);
        EXPECT_EQ(result, c.result) << c.windowTitle;
        EXPECT_EQ(text, c.text) << c.windowTitle;
    }

    long ignored = 0;
    auto shortOne = CVMakeInputWindow(std::nullopt, "Enter LibraryID", std::nullopt, &ignored);
    // The prompt contains a run of 300 letters without a space, which is wider than a line, so it
    // has to be broken inside the word as well as between words. The fourth value, "7", is the one
    // expected in the input field below.
    auto longOne =
        CVMakeInputWindow(std::nullopt, std::string(40, 'w') + " " + std::string(300, 'x') + " words", "7", &ignored);
    EXPECT_EQ(shortOne->frame().size.width, 400);
    EXPECT_GT(longOne->frame().size.height, shortOne->frame().size.height + 20) << "the prompt wraps in 350 points";
    for (const auto& view : longOne->contentView()->subviews())
        if (auto field = std::dynamic_pointer_cast<appkit::TextField>(view); field && field->isEditable()) {
            EXPECT_EQ(field->stringValue(), "7");
            EXPECT_EQ(field->frame().size.width, 350);
        }

    // A picture of it, as the host's snapshot command takes one.
    const std::string png = home_.path() + "/input.png";
    answerInputWindow("", "Cancel", png);
    // The completion may be null: the window closes on Cancel and no answer is delivered.
    displayInputSheetWithTitle("Snap", "Enter LibraryID", std::nullopt, nullptr);
    EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

TEST_F(MenuTest, OpenLibraryIdOpensOnlyAWholeDecimalId) {
    struct Case {
        const char* text;
        std::optional<uint64_t> id;
    };
    // Blanks around the number are accepted, so " 42 " gives 42. Trailing letters, a minus sign,
    // empty text and zero give no id at all.
    for (const Case& c : {Case{"123", 123}, Case{" 42 ", 42}, Case{"abc", std::nullopt}, Case{"12abc", std::nullopt},
                          Case{"-3", std::nullopt}, Case{"", std::nullopt}, Case{"0", std::nullopt}})
        EXPECT_EQ(CVLibraryIDFromText(c.text), c.id) << c.text;

    // Through the start-up's default: a stored message opens in the host's single-message viewer;
    // text or an id that names no message is logged and opens nothing.
    mail::registerHostClasses();
    mail::LibraryMessages::reset();
    mail::SingleMessageViewer::resetShownForTesting();
    mail::LibraryMessages::addMessage({42, "<m42@example.org>", "Report", 0, 1});
    CVInstallSingleMessageViewer();
    // The two misses come first and end in the same log line by different ways: "letters" is no
    // number, while 43 is a proper id without a stored message. Only 42 was added above.
    for (const char* typed : {"letters", "43", "42"}) {
        // The log is cleared in each round, so a line from the round before cannot count for this
        // one.
        ns::SystemLog::clearCaptured();
        answerInputWindow(typed, "return");
        // The handler set just above answers the input window that this call opens; without it
        // nothing would type the id or press Return.
        objc::send<void, objc::Object*>(principal_, "openLibraryID:", nullptr);
        const auto lines = ns::SystemLog::capturedLines();
        const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("no message has the library id \"" + std::string(typed) + "\"") != std::string::npos;
        });
        EXPECT_EQ(logged, std::string(typed) != "42") << typed;
    }
    // The list holds what all three rounds opened together, so it also proves that the two misses
    // opened nothing.
    EXPECT_EQ(mail::SingleMessageViewer::shownLibraryIDs(), std::vector<uint64_t>{42});
    // The installed viewer, the stored message and the shown list outlast this test unless they
    // are taken back here, as the fixture's TearDown does not touch them itself.
    CVUninstallSingleMessageViewer();
    mail::LibraryMessages::reset();
    mail::SingleMessageViewer::resetShownForTesting();
}

}  // namespace
