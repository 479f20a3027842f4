// Tag criteria in the host's criterion rows: the type menus of rules and smart mailboxes, the tag
// views filled from a criterion and the criterion written back from them.
#include <gtest/gtest.h>

#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/mail/ui/CriterionView.h"
#include "platform/runtime/Send.h"
#include "src/foundation/CVServices.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/rules/ui/CVCriteriaItemsOwner.h"
#include "src/rules/ui/RulesPreferences_CV.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "tests/support/TestHome.h"

namespace {

using ViewRef = std::shared_ptr<appkit::View>;

// Each test runs against a fresh home directory, with the managers loaded and the rules editor
// installed into the host's criterion rows. The tests build rows themselves, feed them a criterion
// and look at the view the row then shows. The helpers reach into the row by instance variable
// name and by view tag: 100 is the type pop-up, 101 the qualifier pop-up, 102 the value.
class CriterionRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home comes first, and the remembered paths and shared defaults are dropped right
        // after it, so that nothing cached by an earlier test is carried into this one.
        home = std::make_unique<cvtest::TestHome>();
        CVResetRememberedPathsForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
        mail::registerHostClasses();
        // A fatal failure here leaves SetUp early: the test body is skipped, but TearDown still
        // runs, even though the editor was not installed.
        ASSERT_TRUE(KeywordManager::sharedInstance().waitForInitialization());
        ASSERT_TRUE(ProjectManager::sharedInstance().waitForInitialization());
        KeywordManager::sharedInstance().addPreferredKeywordsWithTitles({"Work", "Home"});
        ns::RunLoop::main().runUntilIdle();
        // Host classes are registered and keywords are in place by now; rows are made only in the
        // test bodies, after this call.
        CVInstallRulesEditor();
    }
    void TearDown() override {
        // Teardown runs roughly backwards: the editor goes before the services, the run loop then
        // works off what is still queued, and the home is released last, so that late work still
        // finds it.
        CVUninstallRulesEditor();
        CVServices::resetAllForTesting();
        ns::RunLoop::main().runUntilIdle();
        CVDefaults::resetSharedDefaultsForTesting();
        home.reset();
    }
    static mail::CriterionRef criterion(int64_t type, int64_t qualifier, const std::string& expression) {
        auto c = mail::MFMessageCriterion::make();
        c->setCriterionType(type);
        c->setCriterionIdentifier(mail::MFMessageCriterion::stringForCriterionType(type));
        c->setQualifier(qualifier);
        c->setExpression(expression);
        return c;
    }
    // Reads the instance variable afresh on every call. Configuring a row or changing its type can
    // swap the view, so a result kept from before still refers to the old one.
    static ViewRef current(const std::shared_ptr<mail::CriterionView>& row) {
        return objc::object_ivar<ViewRef>(row.get(), "_currentView");
    }
    // Gives null both when no subview has the tag and when the one found is not a pop-up button.
    static std::shared_ptr<appkit::PopUpButton> popUp(const ViewRef& view, long tag) {
        return std::dynamic_pointer_cast<appkit::PopUpButton>(view->viewWithTag(tag));
    }

    std::unique_ptr<cvtest::TestHome> home;
};

TEST_F(CriterionRowsTest, RuleRowsAndSmartMailboxRowsOfferTheirOwnEntriesAndViews) {
    auto rule = mail::CriterionView::make(nullptr, false);
    auto smart = mail::CriterionView::make(nullptr, true);
    auto menuOf = [](const std::shared_ptr<mail::CriterionView>& row) {
        return objc::object_ivar<std::shared_ptr<appkit::Menu>>(row.get(), "_criterionMenu");
    };
    EXPECT_GE(menuOf(rule)->indexOfItemWithTag(4005), 0);
    // A negative index means that the menu has no entry with this tag.
    EXPECT_LT(menuOf(rule)->indexOfItemWithTag(4012), 0);
    EXPECT_GE(menuOf(smart)->indexOfItemWithTag(4012), 0);
    EXPECT_GE(menuOf(smart)->indexOfItemWithTag(4007), 0);
    auto ruleOwner = objc::send<std::shared_ptr<CVCriteriaItemsOwner>>(rule, "corvaneCriteriaItems");
    auto smartOwner = objc::send<std::shared_ptr<CVCriteriaItemsOwner>>(smart, "corvaneCriteriaItems");
    // Both rows get an equal criterion, so a difference in the view shown can come only from the
    // kind of row, the second argument of make.
    rule->configureForCriterion(criterion(4004, 3, "2"));
    smart->configureForCriterion(criterion(4004, 3, "2"));
    EXPECT_EQ(current(rule), ruleOwner->rulePriorityCriterionView);
    EXPECT_EQ(current(smart), smartOwner->SMB_priorityCriterionView);
}

TEST_F(CriterionRowsTest, ATagCriterionIsShownAndWrittenBack) {
    struct Case {
        const char* name;
        int64_t type, qualifier;
        std::string expression;
        // A shownType of -1 does more than skip a check: it sends the case down the branch for
        // types without a menu entry.
        int64_t shownType, shownQualifier;  // -1: not checked
        // Compared only for type 4002; in the other cases the value has no effect.
        bool textShown;
        // What is written back may differ from what went in: 4009 with "YES" returns as 4008 with
        // "NO", and a due date with qualifier 0 returns with 3. "PastDue" selects 7 in the pop-up,
        // yet 3 is written back.
        int64_t type2, qualifier2;
        std::string expression2;
    } cases[] = {
        {"has to-dos NO", 4006, 3, "NO", 4007, -1, false, 4006, 3, "NO"},
        {"has to-dos YES", 4006, 3, "YES", 4006, -1, false, 4006, 3, "YES"},
        {"incomplete to-dos", 4009, 3, "YES", 4009, -1, false, 4008, 3, "NO"},
        {"past due", 4002, 3, "PastDue", 4002, 7, false, 4002, 3, "PastDue"},
        {"no due date", 4002, 3, "None", 4002, 8, false, 4002, 3, "None"},
        {"any due date", 4002, 3, "Anything", 4002, 9, false, 4002, 3, "Anything"},
        {"due today", 4002, 3, "Today", 4002, 3, true, 4002, 3, "Today"},
        {"due with qualifier 0", 4002, 0, "Today", 4002, 3, true, 4002, 3, "Today"},
        {"priority 4", 4004, 3, "4", 4004, 3, false, 4004, 3, "4"},
        {"saved to server", 4012, 0, "1", 4012, 1, false, 4012, 3, "1"},
        {"note", 4001, 0, "call", 4001, 0, false, 4001, 0, "call"},
        {"keyword gone from the list", 4005, 0, "Gone", 4005, 0, false, 4005, 0, "Gone"},
        {"to-do count shown as it stands", 4010, 1, "2", -1, -1, false, 4010, 1, "2"},
        {"awaiting shown as it stands", 4015, 3, "awaiting", -1, -1, false, 4015, 3, "awaiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = mail::CriterionView::make(nullptr, true);
        // Taken before configuring, and held so that the later comparison tells whether the row
        // moved to another view.
        const ViewRef hostView = current(row);
        row->configureForCriterion(criterion(c.type, c.qualifier, c.expression));
        const ViewRef view = current(row);
        if (c.shownType < 0) {
            // No entry of this row takes the type: its own pop-up shows the criterion as it stands
            // (not the host's text view, which would read it as a header criterion).
            EXPECT_NE(view, hostView);
            auto own = objc::object_ivar<std::shared_ptr<appkit::PopUpButton>>(row.get(), "_criterionPopUp");
            EXPECT_FALSE(own->isHidden());
            // The pop-up names it; beside it its comparison reads whole.
            std::string name = mail::MFMessageCriterion::stringForCriterionType(c.type);
            // A type without a name in the host is titled by its number, as in "Criterion 4010".
            if (name.empty()) name = "Criterion " + std::to_string(c.type);
            EXPECT_EQ(own->titleOfSelectedItem(), name);
            auto comparison = std::dynamic_pointer_cast<appkit::TextField>(view->viewWithTag(103));
            ASSERT_TRUE(comparison);
            // Only the end is pinned, for example a space and then "2" in quotes for type 4010;
            // the wording before it is left open.
            EXPECT_TRUE(comparison->stringValue().ends_with(" \"" + c.expression + "\"")) << comparison->stringValue();
        } else {
            ASSERT_NE(view, hostView);
            EXPECT_EQ(popUp(view, 100)->selectedTag(), c.shownType);
            if (c.shownQualifier >= 0) {
                EXPECT_EQ(popUp(view, 101)->selectedTag(), c.shownQualifier);
            }
            if (c.type == 4002) {
                EXPECT_EQ(!view->viewWithTag(102)->isHidden(), c.textShown);
            }
        }
        if (c.type == 4005) {
            auto value = popUp(view, 102);
            EXPECT_EQ(value->titleOfSelectedItem(), "Gone");
            // "Gone" is not among the titles added in SetUp, so the row has to add it itself,
            // directly before the entry for other values. The title check above matters here,
            // since a missing item would give -1 + 1 = 0.
            EXPECT_EQ(value->popUpMenu()->indexOfItemWithTitle("Gone") + 1,
                      value->popUpMenu()->indexOfItemWithTag(kCVOtherValueEntryTag));
        }
        // Nothing was edited in between, so this is the plain round trip from criterion to views
        // and back.
        auto back = row->criterion();
        EXPECT_EQ(back->criterionType(), c.type2);
        EXPECT_EQ(back->qualifier(), c.qualifier2);
        EXPECT_EQ(back->expression(), c.expression2);
    }
}

TEST_F(CriterionRowsTest, SwitchingToTheDueDateTypeSelectsItemThreeUnlessItWasAlreadyShown) {
    auto row = mail::CriterionView::make(nullptr, false);
    // Starting from another type makes the first choice of 4002 a real switch.
    row->configureForCriterion(criterion(4005, 0, "Work"));
    auto choose = [&](int64_t type) {
        auto typePopUp = popUp(current(row), 100);
        ASSERT_TRUE(typePopUp->selectItemWithTag(type));
        // The test sends the action itself after selecting, with the pop-up as sender, to play the
        // part of a user's choice.
        objc::send(row, "criterionPopupChanged:", static_cast<objc::Object*>(typePopUp.get()));
    };
    choose(4002);
    EXPECT_EQ(popUp(current(row), 101)->selectedTag(), 3);
    // 5 differs from the preset 3, so choosing 4002 again would show up if it reset the qualifier.
    popUp(current(row), 101)->selectItemWithTag(5);
    choose(4002);
    EXPECT_EQ(popUp(current(row), 101)->selectedTag(), 5);
}

// A row let go of by its editor is freed (its owner and tag views do not keep it), and the type
// pop-up it watched no longer reaches it.
TEST_F(CriterionRowsTest, ARowLetGoOfIsFreedAndStopsWatchingItsPopUp) {
    auto row = mail::CriterionView::make(nullptr, true);
    row->configureForCriterion(criterion(4005, 0, "Work"));
    // This reference keeps the pop-up alive after the row is gone, so it can still be the object
    // of the notification below.
    auto typePopUp = popUp(current(row), 100);
    ASSERT_TRUE(typePopUp);
    std::weak_ptr<mail::CriterionView> freed = row;
    // Drops the test's only strong reference; any other owner, such as a cycle through the tag
    // views, would keep the weak pointer from expiring.
    row.reset();
    EXPECT_TRUE(freed.expired());
    // No expectation follows: the post only has to complete, with no observer left that would call
    // into the freed row.
    ns::NotificationCenter::defaultCenter().post(appkit::PopUpButtonWillPopUpNotification,
                                                 ns::Value::object(typePopUp));
}

}  // namespace
