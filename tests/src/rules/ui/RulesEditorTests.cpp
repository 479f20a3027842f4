// The tag actions of the rules editor: rows from a rule, their order, the enabling of the action
// entries, the values written back, alternates, colours, the vocabulary refresh and OK's refusals.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <tuple>

#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/DatePicker.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Nib.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/mail/MessageRouterRules.h"
#include "platform/mail/ui/RulesPreferences.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/CVServices.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/rules/MFMessageRule_CV.h"
#include "src/rules/ui/CVRulesEditorServices.h"
#include "src/rules/ui/CorvaneSorterActionController.h"
#include "src/rules/ui/RulesPreferences_CV.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"
#include "tests/support/TestHome.h"

namespace {

using ViewRef = std::shared_ptr<appkit::View>;

// Each test runs against its own temporary home, with the rule actions installed and a rules
// editor already loaded. The helpers name a row by its action tag and a control inside the row by
// its view tag, so one test can open a rule, change controls and read back what the rows would
// write.
class RulesEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home comes first; the remembered paths and shared defaults are then dropped so that
        // no value from an earlier test is used with it.
        home = std::make_unique<cvtest::TestHome>();
        CVResetRememberedPathsForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
        mail::registerHostClasses();
        // Both vocabularies must have finished loading before the test adds its own entries to
        // them.
        ASSERT_TRUE(KeywordManager::sharedInstance().waitForInitialization());
        ASSERT_TRUE(ProjectManager::sharedInstance().waitForInitialization());
        // Set before the project below is added; TearDown turns the writes on again.
        ProjectManager::sharedInstance().setSuspendFileWrites(true);
        KeywordManager::sharedInstance().addPreferredKeywordsWithTitles({"Work", "urgent", "Home"});
        ProjectManager::sharedInstance().addPreferredProject("Alpha");
        // Lets work queued by the vocabulary changes run before the editor exists.
        ns::RunLoop::main().runUntilIdle();
        // The three installs come before the editor is made, and TearDown undoes them in the
        // reverse order.
        CVInstallMessageRuleActions();
        CVInstallBeforeDeliveryRuleValues();
        CVInstallRulesEditor();
        editor = mail::RulesPreferences::make();
        // The view is asked for before the controller is fetched; a null controller ends the
        // set-up, since the tests dereference it.
        objc::send<ViewRef>(editor, "viewForPreferenceNamed:", std::string("Rules"));
        controller = objc::send<std::shared_ptr<CorvaneSorterActionController>>(editor, "cvSorterActionsController");
        ASSERT_TRUE(controller);
    }
    // The editor and controller are let go while the installed actions are still in place, because
    // freeing an editor also empties the alternate rows. Only then are the installs undone.
    void TearDown() override {
        editor.reset();
        controller.reset();
        CVUninstallRulesEditor();
        CVUninstallBeforeDeliveryRuleValues();
        CVUninstallMessageRuleActions();
        CVServices::resetAllForTesting();
        // What is still queued runs here, while project file writes are still suspended.
        ns::RunLoop::main().runUntilIdle();
        ProjectManager::sharedInstance().setSuspendFileWrites(false);
        // Some tests fix the clock at 800000000; clearing it here keeps that time out of the next
        // test.
        ns::Clock::setNowForTesting(std::nullopt);
        CVDefaults::resetSharedDefaultsForTesting();
        home.reset();
    }

    // The dictionary is taken by value, so the two identity entries never reach the caller's copy,
    // which a test may later compare with the saved values.
    std::shared_ptr<mail::MFMessageRule> ruleWith(ns::Dictionary entries) {
        entries.emplace("RuleId", "R1");
        entries.emplace("RuleName", "Boss");
        return objc::send<std::shared_ptr<mail::MFMessageRule>>(mail::MFMessageRule::cls(),
                                                                "ruleWithDictionaryRepresentation:", entries);
    }
    void open(const std::shared_ptr<mail::MFMessageRule>& rule) {
        objc::send(editor, "_configureActionsForRule:", rule);
    }
    std::vector<int64_t> rowTags() {
        std::vector<int64_t> tags;
        for (const auto& row : editor->actionViews()) tags.push_back(row->tag());
        return tags;
    }
    // Finds the nth row with a tag, counting from 0. The countdown runs only on a tag match: with
    // nth 1, the first 1900 row lowers it to 0 and the second is returned. Gives null when there
    // are too few such rows.
    ViewRef row(int64_t tag, int nth = 0) {
        for (const auto& r : editor->actionViews())
            if (r->tag() == tag && nth-- == 0) return r;
        return nullptr;
    }
    // Gives null when the tagged view is not a pop-up button. The row itself must not be null.
    static std::shared_ptr<appkit::PopUpButton> popUp(const ViewRef& r, long tag) {
        return std::dynamic_pointer_cast<appkit::PopUpButton>(r->viewWithTag(tag));
    }
    // The null value means the row is added without anything from a rule to fill it.
    void add(int64_t tag) { objc::send(editor, "configureCorvaneActionForTag:withObject:", tag, ns::Value()); }
    // What the editor writes into a rule from its rows.
    ns::Dictionary written(std::optional<ns::Error>* error = nullptr) {
        // The rule starts with only an id and a name, so the tag values found in it afterwards
        // come from the rows. A refusal is reported through the error, not through the return
        // value, which is dropped here.
        auto rule = ruleWith({});
        objc::send<bool>(editor, "putCorvaneActionsIntoRule:error:", rule, error);
        return objc::send<ns::Dictionary>(rule, "_otherInfo");
    }
    // Asks whether an entry may be chosen from the menu of a row that now has currentTag. The item
    // is made just for the question and carries nothing but its tag.
    bool enabled(int64_t entryTag, int64_t currentTag) {
        auto item = appkit::MenuItem::make("entry");
        item->setTag(entryTag);
        return objc::send<bool>(editor, "_validateActionMenuItem:currentTag:", item.get(), currentTag);
    }

    std::unique_ptr<cvtest::TestHome> home;
    std::shared_ptr<mail::RulesPreferences> editor;
    std::shared_ptr<CorvaneSorterActionController> controller;
};

// Goes the whole way round: a rule is opened, its rows are checked, and the rows are then put back
// into that same rule.
TEST_F(RulesEditorTest, ARuleOpensInTheEditorsOrderAndAnUnchangedSaveWritesTheSameKeys) {
    const ns::Dictionary tags{{"CorvaneRemoveKeywords", ns::Array{"Home"}},
                              {"CorvaneAddKeywords", ns::Array{"Work"}},
                              {"CorvaneComment", "call back"},
                              {"CorvaneCommentLocation", "append"},
                              {"CorvaneDueDateOffset", 3},
                              {"CorvaneDueDateFromExisting", "YES"},
                              {"CorvanePriority", 4},
                              {"CorvaneProject", "Zeta"},
                              {"MarkUnflagged", "YES"}};
    // A copy takes the two extra entries, so that the plain tags remain as the base of the
    // expected result.
    ns::Dictionary stored = tags;
    stored["MarkRead"] = "YES";
    stored["CorvaneShouldClearDueDate"] = "YES";  // has no row: kept by a save
    auto rule = ruleWith(stored);
    open(rule);
    // Eleven stored entries give eight rows. The comment location and the from-existing flag
    // belong to the rows of the comment and the due date offset, and the clear-due-date entry has
    // no row at all.
    EXPECT_EQ(rowTags(), (std::vector<int64_t>{800, 950, 1900, 1900, 1408, 1500, 1600, 1700}))
        << "no transfer row for a rule that does not move; adds before removes";
    EXPECT_EQ(popUp(row(1900, 0), 11000)->titleOfSelectedItem(), "Work");
    // In the keyword row's second pop-up, index 1 means add and index 2 means remove. Both kinds
    // share tag 1900, so this index is what tells them apart.
    EXPECT_EQ(popUp(row(1900, 0), 11100)->indexOfSelectedItem(), 1);
    EXPECT_EQ(popUp(row(1900, 1), 11100)->indexOfSelectedItem(), 2);
    // Zeta is not among the preferred projects, where the set-up put Alpha, so the pop-up has to
    // make room for it.
    auto project = popUp(row(1408), 11000);
    EXPECT_EQ(project->itemAtIndex(0)->title(), "Zeta") << "a project not in the list stands first";
    EXPECT_TRUE(project->itemAtIndex(1)->isSeparatorItem());
    EXPECT_EQ(project->titleOfSelectedItem(), "Zeta");
    // The thread entry for the rule being configured must not outlive the opening, or later work
    // on this thread would still find it.
    EXPECT_FALSE(ns::Thread::current().threadDictionary().count(kCVRuleBeingConfiguredKey));

    std::optional<ns::Error> error;
    objc::send<bool>(editor, "putCorvaneActionsIntoRule:error:", rule, &error);
    EXPECT_FALSE(error);
    ns::Dictionary info = objc::send<ns::Dictionary>(rule, "_otherInfo");
    // MarkRead is left out of the expected values although it was stored, while MarkUnflagged
    // stays in: only the latter shows up among the rule's other values.
    ns::Dictionary expected = tags;
    expected["CorvaneShouldClearDueDate"] = "YES";
    EXPECT_EQ(info, expected);
}

// Row 300 is the transfer row. A bare rule gets it so that the editor is not left without a row; a
// rule with a mailbox gets it ahead of its tag actions; a rule that only flags gets row 900 alone.
TEST_F(RulesEditorTest, TheTransferRowStandsOnlyForRulesThatMoveOrHaveNoOtherAction) {
    struct Case {
        const char* name;
        ns::Dictionary rule;
        std::vector<int64_t> rows;
    } cases[] = {
        {"bare rule", {}, {300}},
        {"moves", {{"Mailbox", "Archive"}, {"CorvaneShouldClearAll", "YES"}}, {300, 1800}},
        {"tag action only", {{"CorvaneShouldClearAll", "YES"}}, {1800}},
        {"host action only", {{"MarkFlagged", "YES"}}, {900}},
    };
    // One editor opens all the cases in turn, so a row left over from the previous rule would also
    // fail the comparison.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(ruleWith(c.rule));
        EXPECT_EQ(rowTags(), c.rows);
    }
}

// What counts is the other rows: an entry that would double or contradict one of them is off, but
// a row may always take the entry that replaces its own action. With rows 900 and 1800, choosing
// 950 from row 1800 would leave flagged and unflag side by side, while choosing it from row 900
// replaces flagged.
TEST_F(RulesEditorTest, EachActionEntryIsEnabledOnlyAsOftenAsItMayBeChosen) {
    // The alternate is set up from base tag 1400, but its entry and row go by 1401, the tag used
    // in the cases below.
    auto alternate =
        CVRulesEditor::setUpMenuAlt(editor.get(), 1400, "Set Project (alternate)", controller->projectActionView,
                                    objc::object_ivar<std::shared_ptr<appkit::Menu>>(editor.get(), "_actionMenu"));
    ASSERT_TRUE(alternate);
    struct Case {
        const char* name;
        std::vector<int64_t> rows;
        int64_t entry, current;
        bool enabled;
    } cases[] = {
        {"set project, other row", {1408, 1900}, 1408, 1900, false},
        {"set project, its own row", {1408, 1900}, 1408, 1408, true},
        {"set project, none yet", {1900}, 1408, 1900, true},
        {"keyword rows any number", {1900, 1900}, 1900, 1800, true},
        {"unflag beside flagged, other row", {900, 1800}, 950, 1800, false},
        {"unflag from the flagged row itself", {900, 1800}, 950, 900, true},
        {"flagged beside unflag, other row", {950, 1800}, 900, 1800, false},
        {"unread from the read row itself", {800}, 850, 800, true},
        {"unread beside read, other row", {800, 1800}, 850, 1800, false},
        {"read from the unread row", {850}, 800, 850, true},
        {"alternate absent", {1800}, 1401, 1800, true},
        {"alternate present", {1401, 1800}, 1401, 1800, false},
        {"host colour once", {100, 1800}, 100, 1800, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(ruleWith({{"CorvaneShouldClearAll", "YES"}}));
        // The row that came from the rule is dropped, and index -1 then appends, so the editor
        // holds exactly the rows of the case, in that order.
        editor->actionViews().clear();
        for (int64_t tag : c.rows) objc::send(editor, "_addActionForTag:atIndex:", tag, int64_t{-1});
        EXPECT_EQ(rowTags(), c.rows);
        EXPECT_EQ(enabled(c.entry, c.current), c.enabled);
    }
}

// The mode pop-up uses 0 for none, 1 for on, 2 for off, 3 for a date and 4 for a weekday. Row 1650
// writes a value in each of these modes, but in the cases here the before-delivery row 10700
// writes only a weekday: mode 4 with weekday 5 stores 5, and modes 0 to 2 leave the key out.
TEST_F(RulesEditorTest, DueDateRowsWriteTheirMode) {
    ns::Clock::setNowForTesting(ns::Date{800000000});
    struct Case {
        const char* name;
        int64_t tag, mode, weekday;
        ns::Value stored;  // null: nothing written
    } cases[] = {
        {"weekday Wednesday", 1650, 4, 3, 3},
        {"on", 1650, 1, 0, "On"},
        {"off", 1650, 2, 0, "Off"},
        {"none", 1650, 0, 0, "None"},
        {"a date", 1650, 3, 0, ns::Date{800000000}},
        {"before delivery, none", 10700, 0, 0, ns::Value()},
        {"before delivery, on", 10700, 1, 0, ns::Value()},
        {"before delivery, off", 10700, 2, 0, ns::Value()},
        {"before delivery, weekday", 10700, 4, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows of the former case go first, so that only the row under test can write a due date.
        editor->actionViews().clear();
        add(c.tag);
        auto r = row(c.tag);
        ASSERT_TRUE(r);
        popUp(r, 11000)->selectItemWithTag(c.mode);
        // The test selects the mode in code and then sends the change message itself; the
        // visibility checks below depend on that handler having run.
        objc::send(editor, "setDueDateQualiferChanged:", static_cast<objc::Object*>(popUp(r, 11000).get()));
        // The picker shows for a date only and the weekday pop-up for a weekday only; in the other
        // modes both are hidden.
        EXPECT_EQ(r->viewWithTag(11001)->isHidden(), c.mode != 3);
        EXPECT_EQ(r->viewWithTag(11002)->isHidden(), c.mode != 4);
        // Weekday and date are set whatever the mode is, so a row that wrote the value of a hidden
        // control would be caught.
        popUp(r, 11002)->selectItemWithTag(c.weekday);
        if (auto picker = std::dynamic_pointer_cast<appkit::DatePicker>(r->viewWithTag(11001)))
            picker->setDateValue(ns::Date{800000000});
        const ns::Dictionary info = written();
        const char* key = c.tag == 1650 ? "CorvaneSetDueDate" : "corvaneDueDate";
        // A missing key is read as a null value, which is how the cases say that nothing is
        // written.
        EXPECT_EQ(info.count(key) ? info.at(key) : ns::Value(), c.stored);
    }
}

// Covers the picker of both due date rows, the ordinary one and the before-delivery one.
TEST_F(RulesEditorTest, DueDatePickersShowTheSmallSystemFont) {
    for (int64_t tag : {1650, 10700}) {
        SCOPED_TRACE(tag);
        add(tag);
        auto picker = std::dynamic_pointer_cast<appkit::DatePicker>(row(tag)->viewWithTag(11001));
        ASSERT_TRUE(picker);
        EXPECT_EQ(picker->font(), appkit::Font::systemFontOfSize(11));
    }
}

// Switches one row twice: from the project action to its alternate, which must keep the chosen
// project, and from there to the due date action, which must start from the default offset.
TEST_F(RulesEditorTest, SwitchingARowCarriesValuesToItsAlternateAndPreparesTheDueDate) {
    ns::Clock::setNowForTesting(ns::Date{800000000});
    // With the clock fixed and an offset of 2 days, the date that the new row should show is known
    // exactly.
    CVDefaults::sharedDefaults().setDefault(2, "corvaneDefaultDueDateOffset");
    auto menu = objc::object_ivar<std::shared_ptr<appkit::Menu>>(editor.get(), "_actionMenu");
    CVRulesEditor::setUpMenuAlt(editor.get(), 1400, "Set Project (alternate)", controller->projectActionView, menu);
    EXPECT_TRUE(menu->itemWithTag(1401)->isAlternate());
    open(ruleWith({{"CorvaneProject", "Alpha"}}));
    // View 10000 is the row's own action pop-up, the one that decides what kind of row it is;
    // 11000 holds the value.
    auto project = popUp(row(1408), 10000);
    ASSERT_TRUE(project->selectItemWithTag(1401));
    objc::send(editor, "actionPopupChanged:", static_cast<objc::Object*>(project.get()));
    // The row is looked up again by its new tag, because after the switch it is no longer found as
    // 1408.
    ASSERT_TRUE(row(1401));
    EXPECT_EQ(popUp(row(1401), 11000)->titleOfSelectedItem(), "Alpha");

    auto alternate = popUp(row(1401), 10000);
    ASSERT_TRUE(alternate->selectItemWithTag(1650));
    objc::send(editor, "actionPopupChanged:", static_cast<objc::Object*>(alternate.get()));
    auto due = row(1650);
    ASSERT_TRUE(due);
    // Mode 3 is a date, so the new row opens with its picker showing and its weekday pop-up
    // hidden.
    EXPECT_EQ(popUp(due, 11000)->selectedTag(), 3);
    auto picker = std::dynamic_pointer_cast<appkit::DatePicker>(due->viewWithTag(11001));
    // Two days of 86400 seconds are 172800, so the picker must show 800172800.
    EXPECT_EQ(picker->dateValue().seconds, 800000000 + 2 * 86400.0);
    EXPECT_FALSE(picker->isHidden());
    EXPECT_TRUE(due->viewWithTag(11002)->isHidden());
}

// The alternate rows live for the process until an editor goes: freeing it empties them, so the
// next editor offers no row for an alternate it has not set up.
TEST_F(RulesEditorTest, AFreedEditorEmptiesTheAlternateRows) {
    auto menu = objc::object_ivar<std::shared_ptr<appkit::Menu>>(editor.get(), "_actionMenu");
    CVRulesEditor::setUpMenuAlt(editor.get(), 1400, "Set Project (alternate)", controller->projectActionView, menu);
    EXPECT_TRUE(objc::send<ViewRef>(editor, "_actionViewForTag:", int64_t{1401}));
    // The weak pointer proves that the editor is really gone. If something still held it, the
    // check on the next editor would say nothing about freeing.
    std::weak_ptr<mail::RulesPreferences> freed = editor;
    editor.reset();
    controller.reset();
    ASSERT_TRUE(freed.expired());
    // Built as in the set-up but with no alternate of its own, so a row found under 1401 could
    // only be left from the freed editor.
    editor = mail::RulesPreferences::make();
    objc::send<ViewRef>(editor, "viewForPreferenceNamed:", std::string("Rules"));
    EXPECT_FALSE(objc::send<ViewRef>(editor, "_actionViewForTag:", int64_t{1401}));
}

// The tag colours form a block with its own heading, placed ahead of the host's closing separator
// and its last entry, and a further request to add them must not double the block.
TEST_F(RulesEditorTest, TagColoursGoInOnceBeforeTheHostsLastTwoEntries) {
    open(ruleWith({{"CorvaneShouldClearAll", "YES"}}));
    // Adding the host's colour row is what makes the colour pop-up available to fetch.
    objc::send(editor, "_addActionForTag:atIndex:", int64_t{100}, int64_t{0});
    auto colours = objc::object_ivar<std::shared_ptr<appkit::PopUpButton>>(editor.get(), "_colorPopup");
    ASSERT_TRUE(colours);
    // Whatever the row already put into the menu, exactly one set of tag colours may be there
    // after this call.
    objc::send(editor, "addCorvaneColorsToPopup:", colours);
    std::vector<std::string> titles;
    for (const auto& item : colours->popUpMenu()->itemArray())
        titles.push_back(item->isSeparatorItem() ? "-" : item->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Red", "Orange", "Yellow", "Green", "Blue", "Purple", "Gray", "-",
                                                CVPluginLocalizedString("COLORS_SAVED_TO_CORVANE_MENU_TITLE"),
                                                "Corvane 1", "Corvane 2", "Corvane 3", "Corvane 4", "Corvane 5",
                                                "Corvane 6", "Corvane 7", "-", "Other…"}));
    // Index 8 is the heading, after seven host colours at 0 to 6 and a separator at 7. It must not
    // be selectable.
    EXPECT_FALSE(objc::send<bool>(editor, "validateMenuItem:", colours->popUpMenu()->itemAtIndex(8).get()));
}

// A keyword removed from the vocabulary while a row uses it must stay in that row, or the rule
// would lose its value just by being open.
TEST_F(RulesEditorTest, AKeywordRowKeepsItsKeywordWhenTheListChanges) {
    open(ruleWith({{"CorvaneAddKeywords", ns::Array{"urgent"}}}));
    // The same pop-up is held throughout, so the checks after the change see its menu refilled in
    // place.
    auto keyword = popUp(row(1900), 11000);
    EXPECT_GE(keyword->popUpMenu()->indexOfItemWithTag(1), 0) << "None while the row is filled from the rule";
    KeywordManager::sharedInstance().removePreferredKeywordWithTitle("urgent");
    // The list change reaches the open rows through the run loop; without this the old menu would
    // still be there.
    ns::RunLoop::main().runUntilIdle();
    std::vector<std::string> titles;
    for (const auto& item : keyword->popUpMenu()->itemArray()) titles.push_back(item->title());
    // By the alphabet urgent would stand between Home and Work. It comes last because it is no
    // longer in the list and is put after the sorted entries.
    EXPECT_EQ(titles.back(), "urgent");
    EXPECT_EQ(keyword->titleOfSelectedItem(), "urgent");
    EXPECT_LT(keyword->popUpMenu()->indexOfItemWithTag(1), 0) << "no None";
    EXPECT_LT(keyword->popUpMenu()->indexOfItemWithTag(2), 0) << "no Other..";
    // The last title is left out of the order check for that reason. The comparison ignores case,
    // as the list does.
    EXPECT_TRUE(std::is_sorted(titles.begin(), titles.end() - 1, [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }));
}

// Each case is refused twice, first by writing the rows directly and then through OK, and both
// ways must give the same message.
TEST_F(RulesEditorTest, OkRefusesAKeywordRowWithoutAKeywordAndWritesNothing) {
    struct Case {
        const char* name;
        int64_t tag;
        long qualifierIndex;
        long code;
    } cases[] = {
        {"add", 1900, 1, kCVErrorNoKeywordToSet},
        {"remove", 1900, 2, kCVErrorNoKeywordToRemove},
        {"before delivery", 10550, 0, kCVErrorNoKeywordToSet},
    };
    // The rule list outlives an editor, so it is emptied here for the later check that OK saved
    // nothing.
    mail::MessageRouterRules::setRules({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(editor->editRuleWithId(""));
        add(c.tag);
        // Only the 1900 row has the add or remove choice, and its index decides which of the two
        // error codes comes back.
        if (c.tag == 1900) popUp(row(1900), 11100)->selectItemAtIndex(c.qualifierIndex);
        std::optional<ns::Error> error;
        written(&error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, kCVRuleErrorDomain);
        EXPECT_EQ(error->code, c.code);
        objc::send(editor, "okClicked:", static_cast<objc::Object*>(nullptr));
        EXPECT_EQ(editor->errorText(), error->message);
        EXPECT_TRUE(editor->ruleSheet()) << "the sheet stays open";
        EXPECT_TRUE(mail::MessageRouterRules::rules().empty());
        // OK sets this thread entry while it works and must take it away on a refusal too, not
        // only after a save.
        EXPECT_FALSE(ns::Thread::current().threadDictionary().count(CVRuleActions::kCVRulesEditorThreadKey));
    }
    // The marker entry stands for a keyword chosen when the rule runs, in its own row's list.
    ASSERT_TRUE(editor->editRuleWithId(""));
    add(1900);
    auto keyword = popUp(row(1900), 11000);
    keyword->addItem("Choose when applied", 1000);
    // The entry is recognised by tag 1000, not by its title, and what gets written is a fixed
    // marker string in place of the title.
    keyword->selectItemWithTag(1000);
    popUp(row(1900), 11100)->selectItemAtIndex(2);
    EXPECT_EQ(written()["CorvaneRemoveKeywords"], ns::Value(ns::Array{"BKO3_SELECT_KEYWORD_WHEN_APPLYING_RULE"}));
}

// An editor of the sibling rule-actions plug-in: a kind of the host's editor that offers the
// before-delivery entries and fills their rows whenever it opens a rule.
objc::Class outboxEditorClass() {
    // The static makes the class register once, on the first call; later calls return the same
    // class.
    static objc::Class cls =
        objc::ClassBuilder("OutboxRuleSorterPreferences", mail::RulesPreferences::cls())
            .method("awakeFromNib",
                    [](mail::RulesPreferences* self) {
                        // The host's part runs first, so that the action menu is in place when the
                        // entries are added to it. The super call names this class itself, not the
                        // class of self, so that it goes on to the parent even if self is of a
                        // further subclass.
                        objc::sendSuper(objc::objc_getClass("OutboxRuleSorterPreferences"), self, "awakeFromNib");
                        objc::send(self, "setUpCVBeforeDeliveryMenu:",
                                   objc::object_ivar<std::shared_ptr<appkit::Menu>>(self, "_actionMenu"));
                    })
            .method("_configureActionsForRule:",
                    [](mail::RulesPreferences* self, std::shared_ptr<mail::MFMessageRule> rule) {
                        // The host builds its rows for the rule first, and the before-delivery
                        // rows are then added to them.
                        objc::sendSuper(objc::objc_getClass("OutboxRuleSorterPreferences"), self,
                                        "_configureActionsForRule:", rule);
                        objc::send(self, "_CV_configureBKOActionsForRule:", rule);
                    })
            .registerClass();
    return cls;
}

// Saves a rule with each kind of before-delivery row, opens it again, saves it unchanged, and
// finally saves it with one row removed, comparing the stored values after each step.
TEST_F(RulesEditorTest, AnOutboxRulesBeforeDeliveryRowsComeBackWhenTheRuleIsOpenedAgain) {
    mail::MessageRouterRules::setRules({});
    mail::LibraryDatabase::setMailFolder(home->path() + "/Library/Mail/V5");  // where OK writes the rules
    auto outbox = mail::RulesPreferences::make(outboxEditorClass());
    ASSERT_TRUE(outbox);
    ASSERT_TRUE(outbox->editRuleWithId(""));
    // The rows that a new rule starts with are dropped, so that only the rows added below are
    // saved.
    outbox->actionViews().clear();
    // Index -1 appends, which is why the last row is the one just added.
    auto addRow = [&](int64_t tag) {
        objc::send(outbox, "_addActionForTag:atIndex:", tag, int64_t{-1});
        return outbox->actionViews().back();
    };
    popUp(addRow(10550), 11000)->selectItemWithTitle("Work");
    popUp(addRow(10550), 11000)->selectItemWithTitle("Home");
    popUp(addRow(10600), 11000)->selectItemWithTitle("Alpha");
    // The priority row keeps its value in view 11001, not 11000. In the due date row that same
    // number is the date picker.
    popUp(addRow(10650), 11001)->selectItemWithTag(4);
    auto due = addRow(10700);
    popUp(due, 11000)->selectItemWithTag(4);
    popUp(due, 11002)->selectItemWithTag(3);
    auto note = addRow(10750);
    std::dynamic_pointer_cast<appkit::TextField>(note->viewWithTag(11003))->setStringValue("sent by rule");
    popUp(note, 11004)->selectItemAtIndex(2);
    objc::send(outbox, "okClicked:", static_cast<objc::Object*>(nullptr));
    // A closed sheet is the sign that OK accepted the rule; if it stays open, the editor's message
    // is printed with the failure.
    ASSERT_FALSE(outbox->ruleSheet()) << outbox->errorText();
    const ns::Array saved = mail::MessageRouterRules::rules();
    ASSERT_EQ(saved.size(), 1u);
    const std::string id = saved[0]["RuleId"].stringValue();
    // Rebuilds the rule from the saved list on each call, so the comparisons see what was stored
    // and not what an editor still holds.
    auto storedValues = [&] {
        auto rule = objc::send<std::shared_ptr<mail::MFMessageRule>>(
            mail::MFMessageRule::cls(),
            "ruleWithDictionaryRepresentation:", mail::MessageRouterRules::rules().at(0).asDictionary());
        return objc::send<ns::Dictionary>(rule, "_otherInfo");
    };
    const ns::Dictionary written = storedValues();
    // The two keyword rows come together in one array, in row order. The note's text and place go
    // into a dictionary of their own, with index 2 of its pop-up stored as prepend.
    EXPECT_EQ(written, (ns::Dictionary{{"corvaneKeyWords", ns::Array{"Work", "Home"}},
                                       {"corvaneProject", "Alpha"},
                                       {"corvanePriority", 4},
                                       {"corvaneDueDate", 3},
                                       {"corvaneNote", ns::Dictionary{{"corvaneAnnotation", "sent by rule"},
                                                                      {"corvaneAnnotationLocation", "prepend"}}}}));

    // Opened again: the same rows with the same values, and an unchanged OK writes the same values.
    ASSERT_TRUE(outbox->editRuleWithId(id));
    std::vector<int64_t> tags;
    // Tags above 10000 are the before-delivery ones; a host row that the editor may show for this
    // rule is passed over.
    for (const auto& r : outbox->actionViews())
        if (r->tag() > 10000) tags.push_back(r->tag());
    EXPECT_EQ(tags, (std::vector<int64_t>{10550, 10550, 10600, 10650, 10700, 10750}));
    auto rowOf = [&](int64_t tag, int nth = 0) {
        for (const auto& r : outbox->actionViews())
            if (r->tag() == tag && nth-- == 0) return r;
        return ViewRef();
    };
    EXPECT_EQ(popUp(rowOf(10550, 0), 11000)->titleOfSelectedItem(), "Work");
    EXPECT_EQ(popUp(rowOf(10550, 1), 11000)->titleOfSelectedItem(), "Home");
    EXPECT_EQ(popUp(rowOf(10600), 11000)->titleOfSelectedItem(), "Alpha");
    EXPECT_EQ(popUp(rowOf(10650), 11001)->selectedTag(), 4);
    EXPECT_EQ(popUp(rowOf(10700), 11000)->selectedTag(), 4);
    EXPECT_EQ(popUp(rowOf(10700), 11002)->selectedTag(), 3);
    // The test sends no mode change here, so opening the rule must itself bring out the weekday
    // pop-up.
    EXPECT_FALSE(rowOf(10700)->viewWithTag(11002)->isHidden());
    EXPECT_EQ(std::dynamic_pointer_cast<appkit::TextField>(rowOf(10750)->viewWithTag(11003))->stringValue(),
              "sent by rule");
    EXPECT_EQ(popUp(rowOf(10750), 11004)->indexOfSelectedItem(), 2);
    objc::send(outbox, "okClicked:", static_cast<objc::Object*>(nullptr));
    ASSERT_FALSE(outbox->ruleSheet()) << outbox->errorText();
    // The first save is the measure: opening a rule and pressing OK must not change, add or drop a
    // value.
    EXPECT_EQ(storedValues(), written);

    // A row taken out takes its value with it.
    ASSERT_TRUE(outbox->editRuleWithId(id));
    // The sender is the remove button inside the row, view 4000, and this is how the editor knows
    // which row to take out.
    objc::send(outbox, "removeAction:", static_cast<objc::Object*>(rowOf(10600)->viewWithTag(4000).get()));
    ASSERT_FALSE(rowOf(10600));
    objc::send(outbox, "okClicked:", static_cast<objc::Object*>(nullptr));
    // Only the project entry is taken from the expected values, so the other rows must be saved
    // just as before.
    ns::Dictionary withoutProject = written;
    withoutProject.erase("corvaneProject");
    EXPECT_EQ(storedValues(), withoutProject);
    // The rule list and the mail folder are shared by the whole process, so both are put back for
    // the tests that follow.
    mail::MessageRouterRules::setRules({});
    mail::LibraryDatabase::setMailFolder("");
}

// The edit sheet is as high as its rows, whatever their number: every row shows inside it, the
// action rows right below the criterion rows and the criterion rows at its top, with no band of
// empty sheet between them.
TEST_F(RulesEditorTest, TheRuleSheetHoldsItsRowsWithoutAnEmptyBand) {
    ASSERT_TRUE(editor->editRuleWithId(""));
    auto sheet = editor->ruleSheet();
    ASSERT_TRUE(sheet);
    // Each pass measures first and then adds a keyword row for the next, so the sheet is checked
    // at eight successive heights. The trace shows the real number of rows, not the loop counter.
    for (int rows = 1; rows <= 8; ++rows) {
        SCOPED_TRACE(std::to_string(editor->actionViews().size()) + " action rows");
        // Read again in each pass, because the sheet changes its size with the rows.
        auto content = sheet->contentView();
        const appkit::Rect all = content->bounds();
        // Every rectangle is brought into the content view's coordinates, so that action rows and
        // criterion rows can be compared whatever views hold them.
        auto inContent = [&](const appkit::View& view) { return view.convertRectToView(view.bounds(), content.get()); };
        auto inside = [&](const appkit::Rect& r) {
            return r.minX() >= all.minX() && r.maxX() <= all.maxX() && r.minY() >= all.minY() && r.maxY() <= all.maxY();
        };
        // The y axis points up, so the lowest criterion edge is a minimum and the highest action
        // edge a maximum. If there were no criterion rows the 1e9 would remain and the gap check
        // below would fail.
        double criteriaBottom = 1e9, criteriaTop = 0, actionsTop = 0;
        for (const auto& row : editor->criterionViews()) {
            const appkit::Rect r = inContent(*row);
            EXPECT_TRUE(inside(r)) << appkit::stringFromRect(r);
            criteriaBottom = std::min(criteriaBottom, r.minY());
            criteriaTop = std::max(criteriaTop, r.maxY());
        }
        for (const auto& row : editor->actionViews()) {
            const appkit::Rect r = inContent(*row);
            EXPECT_TRUE(inside(r)) << appkit::stringFromRect(r);
            actionsTop = std::max(actionsTop, r.maxY());
        }
        // Less than 20 points may lie between the lowest criterion row and the highest action row,
        // and the same holds between the top criterion row and the top of the sheet.
        EXPECT_LT(criteriaBottom - actionsTop, 20);
        EXPECT_LT(all.maxY() - criteriaTop, 20);
        objc::send(editor, "_addActionForTag:atIndex:", int64_t{1900}, int64_t{-1});
    }
}

// An exception out of the host's OK must still reach the caller, and the editor's thread entry
// must be gone by then.
TEST_F(RulesEditorTest, ThreadKeysGoEvenWhenTheHostThrows) {
    auto throwing = [](objc::Object*, objc::Object*) { throw std::runtime_error("host failed"); };
    // The editor's okClicked: goes through CVokClicked:, so replacing that method makes the host's
    // part fail. The former implementation is kept to be put back.
    objc::IMP before = objc::class_replaceMethod(mail::RulesPreferences::cls(), objc::sel_registerName("CVokClicked:"),
                                                 objc::imp(throwing), objc::typeEncodingOf(throwing));
    ASSERT_TRUE(editor->editRuleWithId(""));
    EXPECT_THROW(objc::send(editor, "okClicked:", static_cast<objc::Object*>(nullptr)), std::runtime_error);
    // Methods belong to the class and not to this editor, so the former one must return before
    // another test presses OK.
    objc::class_replaceMethod(mail::RulesPreferences::cls(), objc::sel_registerName("CVokClicked:"), before, "");
    EXPECT_FALSE(ns::Thread::current().threadDictionary().count(CVRuleActions::kCVRulesEditorThreadKey));
}

TEST_F(RulesEditorTest, WithoutItsInterfaceFileTheEditorGoesOnWithTheHostsRowsOnly) {
    // Registers the interface name with nothing in it, then makes a fresh editor, since the one
    // from the set-up has already loaded the real interface.
    appkit::Nib::registerNib(kCVRuleActionsInterfaceName, {});
    editor = mail::RulesPreferences::make();
    objc::send<ViewRef>(editor, "viewForPreferenceNamed:", std::string("Rules"));
    open(ruleWith({{"CorvaneProject", "Alpha"}, {"MarkFlagged", "YES"}, {"CorvaneAddKeywords", ns::Array{"Work"}}}));
    // The project and the keyword get no row, and no error stops the opening; the host's flag row
    // alone remains.
    EXPECT_EQ(rowTags(), (std::vector<int64_t>{900}));
    auto menu = objc::object_ivar<std::shared_ptr<appkit::Menu>>(editor.get(), "_actionMenu");
    EXPECT_LT(menu->indexOfItemWithTag(1800), 0) << "no tag entries without the file";
    // The registration is shared by the process, so the real interface is put back for later
    // tests.
    CVRegisterRuleActionsInterface();
}

TEST_F(RulesEditorTest, OtherProjectAndKeywordEntriesTakeTheDialogsTrimmedAnswer) {
    std::optional<std::string> answer;
    // Keeps the former table for the restore at the end. That restore has to come before the
    // function returns, because the installed functions refer to the local answer.
    auto previous = CVRulesEditorServicesSlot().update([&](CVRulesEditorServices& table) {
        table.runProjectModal = [&] { return answer; };
        table.runKeywordModal = [&] { return answer; };
    });
    open(ruleWith({{"CorvaneProject", "Alpha"}, {"CorvaneAddKeywords", ns::Array{"Work"}}}));
    auto project = popUp(row(1408), 11000);
    auto keyword = popUp(row(1900), 11000);
    // Tag 2 is the entry that asks for another name. The item itself is the sender, as it would be
    // when chosen in the menu.
    auto other = [](const std::shared_ptr<appkit::PopUpButton>& p, int64_t tag) {
        return static_cast<objc::Object*>(p->popUpMenu()->itemWithTag(tag).get());
    };
    answer = std::nullopt;
    objc::send(editor, "setOtherProject:", other(project, 2));
    objc::send(editor, "addKeyword:", other(keyword, 2));
    EXPECT_EQ(project->titleOfSelectedItem(), "Alpha") << "cancelled: nothing changes";
    EXPECT_EQ(keyword->titleOfSelectedItem(), "Work");
    // Two blanks trim to an empty name, which counts as no answer.
    answer = "  ";
    objc::send(editor, "addKeyword:", other(keyword, 2));
    EXPECT_EQ(keyword->titleOfSelectedItem(), "Work") << "empty: nothing changes";
    // The blanks at both ends are cut off, and Beta becomes the selection although it was not
    // offered before.
    answer = "  Beta ";
    objc::send(editor, "setOtherProject:", other(project, 2));
    objc::send(editor, "addKeyword:", other(keyword, 2));
    EXPECT_EQ(project->titleOfSelectedItem(), "Beta");
    EXPECT_EQ(keyword->titleOfSelectedItem(), "Beta");
    EXPECT_GE(keyword->popUpMenu()->indexOfItemWithTag(1), 0) << "None stays";
    CVRulesEditorServicesSlot().restore(previous);
}

// A row's add and remove buttons answer to the editor; from 10.10 on they show the platform's
// small add/remove glyphs alone and sit one point right and a point and a half lower.
TEST(RulesEditorRowSetUp, AddAndRemoveButtonsTakeThePlatformsGlyphsFromTenTen) {
    // The releases on either side of 10.10 show where the change begins: 10.9.5 keeps the plain
    // buttons, while 10.10.5 and 10.13.6 get the glyphs.
    struct Case {
        const char* release;
        bool glyphs;
    } cases[] = {{"10.9.5", false}, {"10.10.5", true}, {"10.13.6", true}};
    auto target = appkit::View::make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        // The emulated release lasts for one pass of the loop, so both the row set-up and the
        // checks run under it.
        EmulatedSystem system(c.release);
        auto row = appkit::View::make(appkit::makeRect(0, 0, 400, 30));
        // The buttons carry tags 4000 and 5000, the numbers that mark remove and add inside a row.
        auto remove = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, "-", 4000);
        auto addButton = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, "+", 5000);
        remove->setFrame(appkit::makeRect(340, 4, 22, 22));
        addButton->setFrame(appkit::makeRect(368, 4, 22, 22));
        row->addSubview(remove);
        row->addSubview(addButton);
        CorvaneSorterActionController::setUpView(row, target.get(), 1500);
        EXPECT_EQ(row->tag(), 1500);
        // With y pointing up, -1.5 moves a button down: from 10.10 on the remove button goes from
        // (340, 4) to (341, 2.5) and the add button from (368, 4) to (369, 2.5).
        const double dx = c.glyphs ? 1.0 : 0.0, dy = c.glyphs ? -1.5 : 0.0;
        for (const auto& [button, glyph, x] :
             {std::tuple{remove, "NSRemoveTemplate", 340.0}, std::tuple{addButton, "NSAddTemplate", 368.0}}) {
            SCOPED_TRACE(glyph);
            EXPECT_EQ(button->target(), target.get());
            // Before 10.10 the button must have no image at all, so its text sign remains what is
            // shown.
            EXPECT_EQ(button->image(), c.glyphs ? appkit::Image::imageNamed(glyph) : nullptr);
            EXPECT_EQ(button->imagePosition(),
                      c.glyphs ? appkit::ImagePosition::ImageOnly : appkit::ImagePosition::NoImage);
            EXPECT_EQ(button->controlSize(), c.glyphs ? appkit::ControlSize::Small : appkit::ControlSize::Regular);
            EXPECT_EQ(button->frame().origin.x, x + dx);
            EXPECT_EQ(button->frame().origin.y, 4 + dy);
        }
    }
}

}  // namespace
