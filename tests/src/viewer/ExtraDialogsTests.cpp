// The small dialogs: the entry panels, the log switches and the keyword list.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/appkit/Driver.h"
#include "platform/appkit/Responder.h"
#include "platform/foundation/RunLoop.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/viewer/ui/CorvaneExtraDialogsOwner.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

namespace {

bool contains(const std::vector<std::string>& list, const std::string& title) {
    return std::find(list.begin(), list.end(), title) != list.end();
}

// The fixture waits for both tag managers and holds back the project manager's file writes while a
// test runs. answer() must be called before a dialog is run, because the modal handler does its
// typing and clicking while the dialog's call is still on the stack.
class ExtraDialogsTest : public viewertest::ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        // The static makes the waits happen once per process and remembers the outcome. If the
        // keyword manager fails, the project manager is not waited for, and every later test of
        // this fixture stops at the assertion below.
        static const bool ready = KeywordManager::sharedInstance().waitForInitialization() &&
                                  ProjectManager::sharedInstance().waitForInitialization();
        // A failure leaves SetUp here and the test body is skipped, but TearDown still runs, so it
        // has to cope with the steps below not having been done.
        ASSERT_TRUE(ready);
        ProjectManager::sharedInstance().setSuspendFileWrites(true);
        world().window->makeKeyAndOrderFront();
    }
    void TearDown() override {
        // The handler goes first: the one in the log switch test refers to locals of a test body
        // that has already ended, so nothing run by the loop below may reach it.
        appkit::setModalHandler(nullptr);
        // Queued work is finished while file writes are still suspended; the other order would let
        // it write project files.
        ns::RunLoop::main().runUntilIdle();
        ProjectManager::sharedInstance().setSuspendFileWrites(false);
        ViewerTest::TearDown();
    }
    static viewertest::World& world() { return viewertest::world(); }
    // A person: types the text, switches the list box when asked, then presses the buttons in turn.
    static void answer(const std::string& text, bool addToList, std::vector<std::string> presses) {
        // Captured by copy, since the handler is called after answer() has returned and its
        // arguments are gone.
        appkit::setModalHandler([=](appkit::Window& window) {
            if (!text.empty()) appkit::Driver::type(text);
            if (addToList) appkit::Driver::click(window.title(), "addToList");
            // With {"OK", "Cancel"} the refused OK leaves the panel open and Cancel then closes
            // it. Without the second press such a panel would have nothing to end it.
            for (const auto& press : presses) appkit::Driver::click(window.title(), press);
        });
    }
};

TEST_F(ExtraDialogsTest, EntryPanelsAnswerTheTrimmedNameAndFillTheListsOnlyWhenAsked) {
    struct Case {
        const char* name;
        bool project;
        // In the last row the hex escape stops before the n, which is no hex digit, so the name
        // holds the single control byte 1 between "Bad" and "name".
        std::string typed;
        bool addToList;
        std::vector<std::string> presses;
        // Empty when the panel ends by Cancel, which differs from an answered name that is not
        // listed: "Travel" is answered although its switch is off.
        std::optional<std::string> answered;
        bool listed;
    } cases[] = {
        {"project, switch on", true, "Budget", true, {"OK"}, "Budget", true},
        {"project, switch off", true, "Travel", false, {"OK"}, "Travel", false},
        {"project, trimmed", true, "  Rent \t", true, {"OK"}, "Rent", true},
        {"project, cancel", true, "Garden", true, {"Cancel"}, std::nullopt, false},
        {"project, blanks refused", true, "   ", true, {"OK", "Cancel"}, std::nullopt, false},
        {"keyword, switch on", false, "Urgent", true, {"OK"}, "Urgent", true},
        {"keyword, switch off", false, "Later", false, {"OK"}, "Later", false},
        {"keyword, control character refused", false, "Bad\x01name", true, {"OK", "Cancel"}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies taken before the panel runs. Titles added by earlier rows stay in the lists, so
        // each row is measured against its own starting point and not against an empty list.
        const auto projectsBefore = ProjectManager::sharedInstance().preferredProjects();
        const auto keywordsBefore = KeywordManager::sharedInstance().titlesOfPreferredKeywords();
        const long beeps = appkit::beepCount();
        answer(c.typed, c.addToList, c.presses);
        auto owner = CorvaneExtraDialogsOwner::make();
        const auto answered = c.project ? owner->runProjectModal() : owner->runKeywordModal();
        EXPECT_EQ(answered, c.answered);
        // Only the refused rows have two presses. "Garden" is cancelled with one press, so it must
        // not beep.
        EXPECT_EQ(appkit::beepCount() > beeps, c.presses.size() > 1) << "a refused OK beeps and keeps the panel";
        auto projects = ProjectManager::sharedInstance().preferredProjects();
        auto keywords = KeywordManager::sharedInstance().titlesOfPreferredKeywords();
        if (c.listed) {
            EXPECT_TRUE(contains(c.project ? projects : keywords, *c.answered));
            // Growth by exactly one shows that the title went in once, and that neither a
            // duplicate nor an untrimmed second form came with it.
            EXPECT_EQ((c.project ? projects.size() : keywords.size()),
                      (c.project ? projectsBefore.size() : keywordsBefore.size()) + 1)
                << "exactly one title";
        } else {
            // Both lists are compared, so a name that ends up in the wrong list is noticed as
            // well.
            EXPECT_EQ(projects, projectsBefore);
            EXPECT_EQ(keywords, keywordsBefore);
        }
    }
}

TEST_F(ExtraDialogsTest, LogSwitchesShowTheLevelAndStoreWhatIsLeftOn) {
    // The level is global, so it is kept here and put back on the last line. The checks between
    // are non-fatal, so a failed one can't skip that.
    const int64_t before = logLevel();
    // 1 | 4 is 5: two switches on, the others off.
    setLogLevel(1 | 4);
    CVDefaults::sharedDefaults().setBool(false, "logSearches");
    std::vector<long> shownOn;
    appkit::setModalHandler([&](appkit::Window& window) {
        // The boxes are read before any click, so the list shows how the sheet opened. A box's tag
        // is its bit in the level, hence level 5 gives the tags 1 and 4.
        for (const auto& view : window.contentView()->subviews())
            if (auto box = std::dynamic_pointer_cast<appkit::Button>(view);
                box && box->tag() > 0 && box->state() == appkit::ControlState::On)
                shownOn.push_back(box->tag());
        // This click turns a box off: "Searches" is the bit 4, so the level goes from 5 to 1. OK
        // then stores that 1 in the defaults as well as in the running level.
        appkit::Driver::click(window.title(), "Searches");
        appkit::Driver::click(window.title(), "OK");
    });
    CorvaneExtraDialogsOwner::make()->setLogLevelUsingViewer(viewer.get());
    EXPECT_EQ(shownOn, (std::vector<long>{1, 4}));
    EXPECT_EQ(logLevel(), 1);
    EXPECT_EQ(CVDefaults::sharedDefaults().integerForKey("corvaneDebugLogging"), 1);
    EXPECT_FALSE(CVDefaults::sharedDefaults().boolForKey("logSearches"));
    EXPECT_FALSE(world().window->attachedSheet()) << "the sheet has ended";
    setLogLevel(before);
}

TEST_F(ExtraDialogsTest, KeywordListRowsAddToggleAndSelect) {
    auto owner = CorvaneExtraDialogsOwner::make();
    owner->loadInterfaceIfNeeded();
    // With no keyword switched on the answer is an empty optional, not an empty list. The last
    // line of the test meets the same state again after both rows were switched off.
    EXPECT_FALSE(owner->selectedKeywords());
    owner->selectKeyWordField->setStringValue("Home");
    owner->addKeywordAction();
    // "Home" was added before this switch was turned on and counts for the message only; "Office"
    // comes after it and also goes into the stored preferences. The type column and the italic
    // label below tell the two apart.
    owner->addToKeywordListSwitch->setState(appkit::ControlState::On);
    owner->selectKeyWordField->setStringValue("Office");
    owner->addKeywordAction();
    owner->selectKeyWordField->setStringValue("");
    owner->addKeywordAction();  // an empty field adds nothing
    ASSERT_EQ(owner->numberOfRowsInTableView(), 2);
    EXPECT_EQ(owner->objectValueForTableColumn("type", 0).stringValue(), "message");
    EXPECT_EQ(owner->objectValueForTableColumn("type", 1).stringValue(), "preference");
    EXPECT_TRUE(owner->labelForRow(0).runs().front().attributes.font->italic);
    EXPECT_FALSE(owner->labelForRow(1).runs().front().attributes.font->italic);
    const ns::Value stored = CVDefaults::sharedDefaults().defaultForKey("corvaneKeyWords");
    ASSERT_TRUE(stored.isArray());
    // The stored array may hold other keywords from before, so only its last entry is looked at,
    // which is where a new one is appended.
    EXPECT_EQ(stored.asArray().back()["title"].stringValue(), "Office");
    EXPECT_EQ(owner->selectedKeywords(), (std::vector<std::string>{"Home", "Office"}));
    // The table selection only serves as a click: the action flips the row's own check and clears
    // the selection again. Row 0 goes off, which leaves "Office" of the two added keywords.
    owner->keywordTableView->selectRowIndexes({0}, false);
    owner->keywordTableViewSelected();
    EXPECT_EQ(owner->selectedKeywords(), (std::vector<std::string>{"Office"}));
    EXPECT_TRUE(owner->keywordTableView->selectedRowIndexes().empty());
    EXPECT_TRUE(owner->keywordListIsDirty);
    owner->keywordTableView->selectRowIndexes({1}, false);
    owner->keywordTableViewSelected();
    EXPECT_FALSE(owner->selectedKeywords());
}

TEST_F(ExtraDialogsTest, DueDateAndNoteSheetsReportWhatWasChosen) {
    auto owner = CorvaneExtraDialogsOwner::make();
    appkit::setModalHandler([](appkit::Window& window) {
        appkit::Driver::click(window.title(), "Remove due date");
        appkit::Driver::click(window.title(), "OK");
    });
    // True stands for OK. The getters are read after the sheet has closed, so the owner has to
    // keep the controls' state until then.
    EXPECT_TRUE(owner->editDueDatesForViewer(viewer.get()));
    EXPECT_EQ(owner->tagOfSelectedDueDateTabView(), 1);
    EXPECT_EQ(owner->setDateOption(), 0);
    EXPECT_FALSE(owner->dueDatePicker->isEnabled());
    EXPECT_TRUE(owner->clearExistingDueDateSwitch->isEnabled());
    appkit::setModalHandler([](appkit::Window& window) {
        appkit::Driver::type("Call back");
        appkit::Driver::click(window.title(), "Cancel");
    });
    // Cancel gives false, yet the typed note can still be read from the owner. A caller must
    // therefore go by the return value and not by whether there is note content.
    EXPECT_FALSE(owner->editNotesForViewer(viewer.get()));
    EXPECT_EQ(owner->noteContent(), "Call back");
    EXPECT_EQ(owner->tagOfSelectedNotePlacementOption(), 0);
}

}  // namespace
