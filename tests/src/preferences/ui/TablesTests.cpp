// The pane's lists: row drags within a table, Delete, and the colour panel of the project table.
#include <gtest/gtest.h>

#include "platform/appkit/ColorWell.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TextView.h"
#include "src/preferences/ui/CVPreferenceTables.h"
#include "tests/src/preferences/ui/PreferencesSupport.h"

using prefstest::PreferencesTest;

namespace {

// Each string becomes a dictionary with the single key "title", in the given order, so a test can
// tell rows apart by title and read them back with titlesOf.
ns::Array titled(const std::vector<std::string>& titles) {
    ns::Array out;
    for (const auto& t : titles) out.emplace_back(ns::Dictionary{{"title", ns::Value(t)}});
    return out;
}

// Reads the arranged rows, not the content that was set, so the result reflects reordering and the
// current filter alike.
std::vector<std::string> titlesOf(const appkit::ArrayController& c) {
    std::vector<std::string> out;
    for (const auto& v : c.arrangedObjects()) out.push_back(v["title"].asString());
    return out;
}

// The drop row counts positions in the list as it was before the dragged rows left it. The dragged
// rows keep their own order, end up next to each other and become the selection.
TEST(PreferenceTables, DraggedRowsLandTogetherAboveTheDropRow) {
    struct Case {
        std::vector<long> dragged;
        long drop;
        std::vector<std::string> order;
        std::set<size_t> selected;
    };
    // In the first case rows 0 and 2 go above row 4. Rows 1 and 3 stay ahead of that point, so the
    // dragged pair lands at indexes 2 and 3. Drop row 5 is one past the last row and means the
    // end, and -1 puts the row at the top.
    const std::vector<Case> cases{
        {{0, 2}, 4, {"1", "3", "0", "2", "4"}, {2, 3}},
        {{4}, 0, {"4", "0", "1", "2", "3"}, {0}},
        {{1, 3}, 5, {"0", "2", "4", "1", "3"}, {3, 4}},
        {{2}, -1, {"2", "0", "1", "3", "4"}, {0}},
    };
    // Only the address is used, as the identity that tells whether a drag began in the
    // controller's own table.
    int table = 0;
    for (size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        CVProjectArrayController controller;
        controller.setTable(&table);
        controller.setContent(titled({"0", "1", "2", "3", "4"}));
        appkit::Pasteboard& board = appkit::Pasteboard::withName("drag");
        // The dragging info holds just the source and the pasteboard, so the rows must be written
        // to the board before the drop is validated or accepted.
        controller.writeRows(c.dragged, board);
        appkit::TableDraggingInfo info{&table, &board};
        EXPECT_EQ(controller.validateDrop(info, c.drop), appkit::kDragOperationMove);
        ASSERT_TRUE(controller.acceptDrop(info, c.drop));
        EXPECT_EQ(titlesOf(controller), c.order) << n;
        EXPECT_EQ(controller.selectionIndexes(), c.selected) << n;
    }
}

// A foreign or null source still gets the copy operation from validateDrop; the refusal comes from
// acceptDrop, which returns false and leaves the list as it was.
TEST(PreferenceTables, DropsFromElsewhereAreRefused) {
    int table = 0, other = 0;
    CVColorPriorityArrayController controller;
    controller.setTable(&table);
    controller.setContent(titled({"a", "b"}));
    appkit::Pasteboard& board = appkit::Pasteboard::withName("drag");
    // The board holds a valid row of this list, so the source is what makes the drop fail, not an
    // empty board.
    controller.writeRows({0}, board);
    for (const void* source : {static_cast<const void*>(&other), static_cast<const void*>(nullptr)}) {
        appkit::TableDraggingInfo info{source, &board};
        EXPECT_EQ(controller.validateDrop(info, 1), appkit::kDragOperationCopy);
        EXPECT_FALSE(controller.acceptDrop(info, 2));
    }
    EXPECT_EQ(titlesOf(controller), (std::vector<std::string>{"a", "b"}));
}

TEST(PreferenceTables, ProjectDragsAnnounceTheReorder) {
    int table = 0;
    CVProjectArrayController controller;
    controller.setTable(&table);
    controller.setContent(titled({"a", "b", "c"}));
    std::vector<std::string> notices;
    bool reorderingSeen = false;
    // The flag is sampled inside the change callback and kept once seen, so a later change after
    // the reorder cannot hide it.
    controller.contentDidChange = [&] { reorderingSeen = reorderingSeen || controller.isReordering(); };
    auto& center = ns::NotificationCenter::defaultCenter();
    // Both observers capture locals by reference and sit in the shared notification center, so
    // they have to be removed before the test returns.
    auto will = center.addObserver(kCVProjectsWillReorder, [&](const ns::Notification&) { notices.push_back("will"); });
    auto did = center.addObserver(kCVProjectsDidReorder, [&](const ns::Notification&) { notices.push_back("did"); });
    controller.moveObjectsInArrangedObjectsFromIndexes({2}, 0);
    center.removeObserver(will);
    center.removeObserver(did);
    EXPECT_EQ(notices, (std::vector<std::string>{"will", "did"}));
    EXPECT_TRUE(reorderingSeen);
    EXPECT_FALSE(controller.isReordering());
}

TEST(PreferenceTables, DeleteSelectsTheRowAfterTheRemovedOnes) {
    struct Case {
        std::set<size_t> selected;
        std::vector<std::string> left;
        std::set<size_t> after;
    };
    // Removing rows 1 and 3 selects old row 4, which now has index 4 - 2 = 2. With rows 4 and 5
    // gone nothing follows, so the last remaining row, 3, is selected. An empty selection removes
    // nothing, yet the last row ends up selected.
    const std::vector<Case> cases{{{1, 3}, {"0", "2", "4", "5"}, {2}},
                                  {{4, 5}, {"0", "1", "2", "3"}, {3}},
                                  {{}, {"0", "1", "2", "3", "4", "5"}, {5}}};
    for (const auto& c : cases) {
        CVProjectArrayController controller;
        controller.setContent(titled({"0", "1", "2", "3", "4", "5"}));
        auto table = CVprefTableView::make(appkit::makeRect(0, 0, 200, 200));
        table->setDataSource(&controller);
        // The count is asked from the controller at each call, so the table sees the shorter list
        // after a deletion.
        table->numberOfRows = [&] { return static_cast<long>(controller.arrangedCount()); };
        controller.setSelectionIndexes(c.selected);
        // This goes through the key handling, while the one-row case below calls
        // deleteSelectedRows directly.
        table->keyDown(*appkit::Event::keyDown(51));
        EXPECT_EQ(titlesOf(controller), c.left);
        EXPECT_EQ(controller.selectionIndexes(), c.after);
    }
    CVProjectArrayController one;
    one.setContent(titled({"only"}));
    auto table = CVprefTableView::make();
    table->setDataSource(&one);
    one.setSelectionIndexes({0});
    table->deleteSelectedRows();
    EXPECT_TRUE(one.selectionIndexes().empty()) << "an emptied list has no selection";
}

TEST(PreferenceTables, FiltersKeepEntriesByTheirNumbers) {
    appkit::ArrayController controller;
    controller.setContent(
        ns::Array{ns::Value(ns::Dictionary{{"title", ns::Value("a")}, {"count", ns::Value(int64_t{12})}}),
                  ns::Value(ns::Dictionary{{"title", ns::Value("b")}, {"count", ns::Value(int64_t{9})}}),
                  ns::Value(ns::Dictionary{{"title", ns::Value("c")}, {"preferred", ns::Value(true)}})});
    // The comparison is numeric: as text, "9" would sort after "10" and let b through. Entry c has
    // no count and is dropped.
    controller.setFilterPredicate(appkit::FilterPredicate::make("%K >= 10", "count"));
    EXPECT_EQ(titlesOf(controller), (std::vector<std::string>{"a"}));
    // A new filter starts from the whole content, so c comes back although the previous filter hid
    // it. The stored true matches 1.
    controller.setFilterPredicate(appkit::FilterPredicate::make("%K == 1", "preferred"));
    EXPECT_EQ(titlesOf(controller), (std::vector<std::string>{"c"}));
    // A format that is not supported gives an empty result, which tests as false.
    EXPECT_FALSE(appkit::FilterPredicate::make("%K < 3", "count"));
}

TEST_F(PreferencesTest, TheColourPanelChangesAProjectOnlyWhileTheProjectTableHasFocus) {
    ProjectManager::sharedInstance().setAllProjects(titled({"Alpha", "Beta"}));
    controller->initializeFromDefaults();
    controller->tabView->selectTabViewItemWithIdentifier("Projects");
    auto& table = controller->projectsTable;
    table->numberOfRows = [this] { return static_cast<long>(controller->projectArrayController->arrangedCount()); };
    table->reloadData();
    table->selectRowIndexes({1}, false);
    controller->projectsManager->tableViewSelectionDidChange();
    EXPECT_TRUE(appkit::ColorPanel::sharedColorPanel().isVisible());
    EXPECT_EQ(controller->projectsManager->stateOfColorCellInRow(1), 1);

    controller->tabView->selectTabViewItemWithIdentifier("Colors");
    // The panel is still open and Beta still selected, but the focus is in another table, so the
    // picked colour must not reach the project.
    ASSERT_TRUE(window->makeFirstResponder(controller->colorPriorityTable));
    appkit::ColorPanel::sharedColorPanel().pickColor(ns::Color::calibratedRGB(1, 0, 0));
    EXPECT_TRUE(controller->projectArrayController->arrangedObjectAt(1)["color"].isNull());

    controller->tabView->selectTabViewItemWithIdentifier("Projects");
    ASSERT_TRUE(window->makeFirstResponder(table));
    appkit::ColorPanel::sharedColorPanel().pickColor(ns::Color::calibratedRGB(1, 0, 0));
    // Searching with rfind from position 0 is a prefix test: components of 1, 0, 0 are stored as
    // "255 0 0", and the rest of the string is left unchecked.
    EXPECT_EQ(controller->projectArrayController->arrangedObjectAt(1)["color"].asString().rfind("255 0 0", 0), 0u);
    EXPECT_TRUE(ProjectManager::sharedInstance().colorForProject("Beta").has_value());

    // A title cell being edited: the focus is the field editor that the table is the client of.
    auto editor = window->fieldEditor();
    // The editor is placed inside the table and given it as client before it takes the focus, so
    // that the focus can be traced back to the table.
    table->addSubview(editor);
    editor->setFieldEditorClient(table);
    ASSERT_TRUE(window->makeFirstResponder(editor));
    appkit::ColorPanel::sharedColorPanel().pickColor(ns::Color::calibratedRGB(0, 0, 1));
    EXPECT_EQ(controller->projectArrayController->arrangedObjectAt(1)["color"].asString().rfind("0 0 255", 0), 0u);
    // The editor is detached and the shared panel reset, because both could otherwise carry this
    // test's state further.
    editor->setFieldEditorClient(nullptr);
    editor->removeFromSuperview();
    appkit::ColorPanel::sharedColorPanel().resetForTesting();
}

}  // namespace
