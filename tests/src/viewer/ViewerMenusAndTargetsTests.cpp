// The viewer's menus (the submenus it fills, its validation), which messages a command applies
// to on each host release, and transfers onto tag mailboxes.
#include "platform/appkit/Menu.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/mail/ui/MessageViewingPane.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/HostOS.h"
#include "platform/suggestions/Suggestions.h"
#include "src/diagnostics/CVDebugWindowController.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/ProjectManager.h"
#include "src/viewer/CVViewerMenus.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using viewertest::ViewerTest;
using viewertest::world;

// Flattens a menu into a list that can be compared in one go. Separators become "-", so in the
// expectations below "-" stands for a separator line.
std::vector<std::string> titlesOf(const appkit::Menu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.itemArray()) out.push_back(item->isSeparatorItem() ? "-" : item->title());
    return out;
}

class ViewerMenus : public ViewerTest {};

// Fills one menu again and again with different content, which also checks that each filling
// replaces the items of the one before.
TEST_F(ViewerMenus, SubmenusFilledFromKeywordsAndProjects) {
    auto menu = appkit::Menu::make();
    show({message(1, {{"corvaneKeyWords", strings({"b", "a"})}}),
          message(2, {{"corvaneKeyWords", strings({"a", "c"})}})},
         {0, 1});
    // The keywords of both messages are united in the order they are first met: {b, a} and {a, c}
    // give b, a, c. With more than one keyword, an item for all of them and a separator come
    // first.
    CVConfigureRemoveKeywordMenu(viewer.get(), menu);
    EXPECT_EQ(titlesOf(*menu), (std::vector<std::string>{"All Keywords", "-", "b", "a", "c"}));
    // The tag -1 marks the item that removes all keywords; removeKeywordMenuItemAction: goes by it
    // and not by the title.
    EXPECT_EQ(menu->itemAtIndex(0)->tag(), -1);
    // With a single keyword the "All Keywords" item and its separator are left out.
    show({message(3, {{"corvaneKeyWords", strings({"solo"})}})}, {0});
    CVConfigureRemoveKeywordMenu(viewer.get(), menu);
    EXPECT_EQ(titlesOf(*menu), (std::vector<std::string>{"solo"}));
    show({message(4)}, {0});
    CVConfigureRemoveKeywordMenu(viewer.get(), menu);
    EXPECT_EQ(titlesOf(*menu), (std::vector<std::string>{"None"}));
    // "None" is a placeholder, so it must not be clickable.
    EXPECT_FALSE(menu->itemAtIndex(0)->isEnabled());

    // The add menu is sorted, unlike the remove menu, which keeps the order of the tags.
    CVConfigureAddKeywordsSubMenu(menu, {"beta", "Alpha", "gamma"});
    EXPECT_EQ(titlesOf(*menu), (std::vector<std::string>{"Alpha", "beta", "gamma"}));

    auto projects = appkit::Menu::make();
    // This item belongs to the menu before it is filled, and it has to stay first through both
    // fillings.
    projects->addItemWithTitle("No Project", "corvaneSubMenuItemAction:")->setTag(-1);
    const ns::Array list{ns::Value(ns::Dictionary{{"title", ns::Value("Home")}}),
                         ns::Value(ns::Dictionary{{"title", ns::Value("-")}}),
                         ns::Value(ns::Dictionary{{"title", ns::Value("Work")}})};
    CVConfigureProjectSubMenu(projects, list);
    CVConfigureProjectSubMenu(projects, list);  // refilled, never doubled
    const auto titles = titlesOf(*projects);
    // The first "-" divides the fixed item from the projects, and the second comes from the list's
    // own entry titled "-".
    EXPECT_EQ(std::vector<std::string>(titles.begin(), titles.begin() + 5),
              (std::vector<std::string>{"No Project", "-", "Home", "-", "Work"}));
    EXPECT_EQ(titles.back(), "Other...");
    // A second filling that appended its items would give 2 here.
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Home"), 1);
}

// The same eleven titles are expected by two routes: the table manager's menu on the newer
// releases, and the menu the header asks the viewer for on 10.11.
TEST_F(ViewerMenus, HeaderMenuGetsTheTagColumnsOnce) {
    // The five added columns are sorted in among the host's four above the separator; "Mailbox"
    // keeps its place below it.
    const std::vector<std::string> expected{"Attachments", "Corvane", "Date Received", "Due Date", "From",   "Keyword",
                                            "Priority",    "Project", "Subject",       "-",        "Mailbox"};
    auto hostMenu = [] {
        auto header = appkit::Menu::make();
        for (const char* title : {"Attachments", "Date Received", "From", "Subject"})
            header->addItemWithTitle(title, "toggleColumn:");
        header->addItem(appkit::MenuItem::separatorItem());
        header->addItemWithTitle("Mailbox", "toggleColumn:");
        return header;
    };
    // From 10.12 the table manager's menu, after the viewer's set-up (twice: no doubles).
    world().manager->headerMenu = hostMenu();
    // The second round meets a menu that already has the columns and must add nothing.
    for (int i = 0; i < 2; ++i) objc::send(viewer, "_setupUIAndOrderFront:andMakeKey:", true, true);
    EXPECT_EQ(titlesOf(*world().manager->headerMenu), expected);
    // Index 5 is "Keyword", counting from "Attachments" at 0.
    EXPECT_EQ(world().manager->headerMenu->itemAtIndex(5)->action(), "toggleKeywordColumn:");
    // Up to 10.11 also the menu the header asks the viewer for.
    auto runOn = [&](const std::string& release) {
        // The order matters: the new version is set, the remembered one is dropped, and then the
        // hooks are installed again so that they fit the new release.
        system_->setVersions(release, "3445.9.1");
        mail::resetHostOSVersionForTesting();
        CVUninstallViewerHooks();
        CVInstallViewerHooks();
    };
    runOn("10.11.6");
    // A new host menu, because the first one already holds the added columns.
    world().manager->headerMenu = hostMenu();
    auto asked = objc::send<std::shared_ptr<appkit::Menu>>(
        viewer, "tableHeaderViewGetDefaultMenu:", std::shared_ptr<objc::Object>());
    // The release is put back before the assertions, since a failing ASSERT leaves the test at
    // once and would otherwise leave 10.11.6 set.
    runOn("10.13.6");
    ASSERT_TRUE(asked);
    EXPECT_EQ(titlesOf(*asked), expected);
}

// Follows clicks from the menu items to the tags. Adding a keyword and setting a priority share
// one action, so the submenu an item hangs in has to tell them apart; the parents carry the tags
// 5001 and 5005 for this.
TEST_F(ViewerMenus, SubmenuItemsReachTheCommands) {
    auto m = message(1, {{"corvaneKeyWords", strings({"a", "b"})}});
    show({m}, {0});
    auto bar = appkit::Menu::make();
    auto add = bar->addItemWithTitle("Add Keyword", "");
    add->setTag(5001);
    add->setSubmenu(appkit::Menu::make());
    auto priority = bar->addItemWithTitle("Priority", "");
    priority->setTag(5005);
    priority->setSubmenu(appkit::Menu::make());
    auto urgent = add->submenu()->addItemWithTitle("Urgent", "corvaneSubMenuItemAction:");
    auto high = priority->submenu()->addItemWithTitle("High", "corvaneSubMenuItemAction:");
    // For a priority the item's tag is the value, here 4. For a keyword it is the title, so
    // "Urgent" needs no tag.
    high->setTag(4);
    objc::send(viewer, "corvaneSubMenuItemAction:", static_cast<objc::Object*>(urgent.get()));
    objc::send(viewer, "corvaneSubMenuItemAction:", static_cast<objc::Object*>(high.get()));
    EXPECT_EQ(tag(m, "corvaneKeyWords"), strings({"a", "b", "Urgent"}));
    EXPECT_EQ(tag(m, "corvanePriority"), ns::Value(int64_t{4}));
    // This item sits in no menu: removing a keyword needs just the item's title.
    auto remove = appkit::MenuItem::make("a", "removeKeywordMenuItemAction:");
    objc::send(viewer, "removeKeywordMenuItemAction:", static_cast<objc::Object*>(remove.get()));
    EXPECT_EQ(tag(m, "corvaneKeyWords"), strings({"b", "Urgent"}));
    // With the tag -1 the title "a" no longer counts, and both remaining keywords go.
    remove->setTag(-1);
    objc::send(viewer, "removeKeywordMenuItemAction:", static_cast<objc::Object*>(remove.get()));
    EXPECT_TRUE(tag(m, "corvaneKeyWords").isNull());
}

// Each case selects its whole message list, sets the tag clipboard and asks the viewer whether one
// action is enabled.
TEST_F(ViewerMenus, Validation) {
    // The last message is given the Message-ID that the first one has by default, so the two pass
    // for copies of one message in the URL cases.
    auto untagged = message(1), projectA = message(2, {{"corvaneProject", ns::Value("A")}}),
         projectB = message(3, {{"corvaneProject", ns::Value("B")}}),
         keywordsX = message(4, {{"corvaneProject", ns::Value("A")}, {"corvaneKeyWords", strings({"x"})}}),
         copyOfUntagged = message(5, {}, "<m1@example.org>");
    struct Case {
        const char* name;
        mail::MessageList selection;
        // False means that nothing was copied. True puts an empty set on the clipboard, which is
        // enough to enable paste.
        bool clipboard;
        const char* action;
        bool enabled;
    } cases[] = {
        {"copy: one untagged message", {untagged}, false, "cvCopyTags:", false},
        {"copy: one tagged message", {projectA}, false, "cvCopyTags:", true},
        {"copy: projects differ", {projectA, projectB}, false, "cvCopyTags:", false},
        {"copy: only keywords differ", {projectA, keywordsX}, false, "cvCopyTags:", true},
        {"paste: empty clipboard", {projectA}, false, "cvPasteTags:", false},
        {"paste: after a copy", {projectA}, true, "cvPasteTags:", true},
        {"paste: nothing selected", {}, true, "cvPasteTags:", false},
        {"URL: different Message-IDs", {untagged, projectA}, false, "_CVcopyUrl:", false},
        {"URL: copies of one message", {untagged, copyOfUntagged}, false, "_CVcopyUrl:", true},
        {"URL: nothing selected", {}, false, "_CVcopyUrl:", false},
        {"a tag command with a selection", {untagged}, false, "corvaneClearAll:", true},
        {"a tag command without one", {}, false, "corvaneClearAll:", false},
        {"debug commands", {}, false, "cvDebugShowLog:", true},
        {"dead items", {projectA}, false, "dead:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CVSetCorvanePasteboardData(c.clipboard ? std::optional<ns::Dictionary>(ns::Dictionary{}) : std::nullopt);
        std::set<long> rows;
        for (size_t i = 0; i < c.selection.size(); ++i) rows.insert(static_cast<long>(i));
        show(c.selection, rows);
        auto item = appkit::MenuItem::make("Item", c.action);
        EXPECT_EQ(objc::send<bool>(viewer, "validateMenuItem:", static_cast<objc::Object*>(item.get())), c.enabled);
    }
    // The tag command's title says how many messages it tags.
    auto item = appkit::MenuItem::make("Tag", "corvaneTagMessage:");
    show({untagged, projectA}, {0, 1});
    // Sent for its side effect: validating the item also rewrites its title, so the returned value
    // is ignored here.
    objc::send<bool>(viewer, "validateMenuItem:", static_cast<objc::Object*>(item.get()));
    EXPECT_EQ(item->title(), "Tag Selected Messages…");
    show({untagged}, {0});
    objc::send<bool>(viewer, "validateMenuItem:", static_cast<objc::Object*>(item.get()));
    EXPECT_EQ(item->title(), "Tag Message…");
    // Leaves no copied tag set behind for the tests that follow.
    CVSetCorvanePasteboardData(std::nullopt);
}

// While the viewing pane stands for a multiple selection, the tag command names the messages it
// holds, and the tag commands act on them even without a selection in the list.
TEST_F(ViewerMenus, ThePanesMultipleSelectionRetitlesAndEnablesTheTagCommands) {
    // Static, because the method added to the class below captures nothing and has to find the
    // pane by itself.
    static std::shared_ptr<objc::Object> pane;
    pane = mail::MessageViewingPaneViewController::make();
    objc::Class viewerClass = mail::MessageViewer::cls();
    objc::addMethod(viewerClass, "viewingPaneViewController",
                    [](mail::MessageViewer*) -> std::shared_ptr<objc::Object> { return pane; });
    // The association is looked up by the key's identity. Registering the same selector name gives
    // the same selector, so the viewer's code and this test reach the same entry.
    const auto key = objc::sel_registerName("CorvaneMultipleSelectedMessages");
    auto validate = [&](appkit::MenuItem& item) {
        return objc::send<bool>(viewer, "validateMenuItem:", static_cast<objc::Object*>(&item));
    };
    auto tagItem = appkit::MenuItem::make("Tag", "corvaneTagMessage:");
    auto clearItem = appkit::MenuItem::make("Clear", "corvaneClearAll:");

    objc::objc_setAssociatedObject(pane.get(), key, mail::MessageList{message(1), message(2)});
    // The list is empty, so whatever is enabled or retitled below comes from the pane's two
    // messages.
    show({}, {});
    validate(*tagItem);
    EXPECT_EQ(tagItem->title(), "Tag Messages…");
    EXPECT_TRUE(validate(*clearItem));

    // An empty list counts as no multiple selection: the title falls back to the singular, and
    // with nothing selected in the list either, clearing is disabled.
    objc::objc_setAssociatedObject(pane.get(), key, mail::MessageList{});
    validate(*tagItem);
    EXPECT_EQ(tagItem->title(), "Tag Message…");
    EXPECT_FALSE(validate(*clearItem));

    // The method must not go on answering for viewers in later tests.
    objc::class_removeMethod(viewerClass, objc::sel_registerName("viewingPaneViewController"));
    pane.reset();
}

// The list's project submenu follows the project list from the host's registering of the viewer's
// application notifications until it unregisters them.
TEST_F(ViewerMenus, TheProjectSubmenuFollowsTheListOnlyWhileRegistered) {
    ASSERT_TRUE(ns::Thread::isMainThread());  // the observer refills at once on the main thread
    auto listMenu = appkit::Menu::make();
    auto project = listMenu->addItemWithTitle("Project", "");
    project->setTag(5004);
    // Puts the submenu back to its one fixed item, so that a refill can be seen again.
    auto emptied = [&] {
        project->setSubmenu(appkit::Menu::make());
        project->submenu()->addItemWithTitle("No Project", "corvaneSubMenuItemAction:")->setTag(-1);
    };
    emptied();
    world().manager->table->setMenu(listMenu);
    // A filled submenu ends in "Other...", while an emptied one ends in "No Project".
    auto refilled = [&] { return titlesOf(*project->submenu()).back() == "Other..."; };
    auto postChange = [] { ns::NotificationCenter::defaultCenter().post(kCVProjectListWasModified); };

    // Posted before registration, so a viewer that observes from its creation on would fail here.
    postChange();
    EXPECT_FALSE(refilled()) << "observing before the host registered";
    objc::send(viewer, "_registerForApplicationNotifications");
    postChange();
    EXPECT_TRUE(refilled());

    objc::send(viewer, "_unregisterForApplicationNotifications");
    // The submenu filled above still ends in "Other...", so it has to be emptied before the last
    // check can mean anything.
    emptied();
    postChange();
    EXPECT_FALSE(refilled()) << "still observing after the host unregistered";
}

// Which messages a command acts on, by release: the clicked row alone when it lies outside the
// selection, the selection when inside; conversations as their members in display order.
class ViewerTargets : public ViewerTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Hands the release of the current parameter to the base fixture, so the whole set-up runs for
    // that release.
    std::string release() const override { return GetParam(); }
};

// Goes through the possible states of one list in turn: a click outside the selection, a click
// inside it, no click, and no selection either.
TEST_P(ViewerTargets, ClickedRowSelectionAndConversations) {
    auto a = message(1), b = message(2), c = message(3), d1 = message(4), d2 = message(5), d3 = message(6);
    auto conversation = mail::MFMessageThread::make({d1, d2, d3});
    show({a, b, c, d1}, {0, 1});
    // Row 3 shows d1 but stands for the whole conversation of d1, d2 and d3.
    world().manager->groups->conversations[3] = conversation;
    auto& table = *world().manager->table;
    auto action = [&] { return CVActionMessagesForAction(viewer.get(), nullptr); };
    // Row 2 is outside the selected rows 0 and 1, so the click wins and the selection is ignored.
    table.setClickedRow(2);
    EXPECT_EQ(action(), (mail::MessageList{c}));
    table.setClickedRow(1);
    EXPECT_EQ(action(), (mail::MessageList{a, b}));
    // No row is clicked from here on, so the selection alone decides.
    table.setClickedRow(-1);
    // The false replaces the old selection instead of extending it, so rows 0 and 1 are no longer
    // part of it.
    table.selectRowIndexes({2, 3}, false);
    // Row 2 gives its one message and row 3 its three members, with d1 appearing once.
    EXPECT_EQ(action(), (mail::MessageList{c, d1, d2, d3}));
    table.deselectAll();
    EXPECT_TRUE(action().empty());
}

// One release on each side of the change from 10.11 to 10.12; the expectations are the same for
// both.
INSTANTIATE_TEST_SUITE_P(Releases, ViewerTargets, ::testing::Values("10.11.6", "10.12.6"));

}  // namespace

namespace {

class ViewerSearch : public ViewerTest {
protected:
    void TearDown() override {
        // The maker is set on the class and not on one viewer, so it would otherwise carry over
        // into the next test.
        mail::MessageViewer::setSearchFieldMaker(nullptr);
        ViewerTest::TearDown();
    }
};

// Searches three times: without a field maker, then with a project name full of special
// characters, then with a plain one. The two later searches must share one toolbar item and leave
// two tokens in its field.
TEST_F(ViewerSearch, ProjectSearchPutsItsTokenIntoTheToolbarField) {
    // Without a search item nothing happens at all.
    objc::send(viewer, "searchForCorvaneProject:", std::string("Alpha"));
    EXPECT_TRUE(viewer->toolbar->items.empty());

    mail::MessageViewer::setSearchFieldMaker(
        [] { return std::shared_ptr<objc::Object>(sgt::SuggestionsSearchField::make()); });
    // The name holds a space, a double quote and a closing backslash. It must come through
    // unchanged as display name and value, and be escaped in the query alone.
    objc::send(viewer, "searchForCorvaneProject:", std::string("Al \"pha\\"));
    ASSERT_EQ(viewer->toolbar->items.size(), 1u);
    auto field = std::dynamic_pointer_cast<sgt::SuggestionsSearchField>(viewer->toolbar->items[0]->view);
    ASSERT_TRUE(field);
    // Stands for text the user typed before the second search.
    field->text = "typed";
    objc::send(viewer, "searchForCorvaneProject:", std::string("Beta"));
    // The typed text goes; each search adds its token; one search item only.
    EXPECT_EQ(field->text, "");
    ASSERT_EQ(field->tokens.size(), 2u);
    EXPECT_EQ(viewer->toolbar->items.size(), 1u);
    auto* token = dynamic_cast<sgt::SGTSuggestion*>(field->tokens[0].get());
    ASSERT_TRUE(token);
    // The token is handled here through its base type, so its actual class is checked by name at
    // run time.
    EXPECT_EQ(objc::class_getName(objc::object_getClass(token)), "SGTCorvaneProjectSuggestion");
    EXPECT_EQ(token->attributeNames, (std::vector<std::string>{"SGTItemMailProjects"}));
    EXPECT_EQ(token->displayName, "Al \"pha\\");
    EXPECT_EQ(token->values, (std::vector<std::string>{"Al \"pha\\"}));
    EXPECT_EQ(token->scope, 8);
    // The token refers to the genius weakly, so the pointer has to be locked before it can be
    // compared with the field's.
    EXPECT_EQ(token->genius.lock(), std::static_pointer_cast<objc::Object>(field->genius));
    EXPECT_EQ(std::any_cast<ns::Value>(token->representedObject)["SGTItemMailProjects"].stringValue(), "Al \"pha\\");
    EXPECT_EQ(objc::send<std::string>(token->category, "displayName"), "Projects");
    // Compares pointers: both tokens have to share one category object, not two that look alike.
    EXPECT_EQ(token->category, dynamic_cast<sgt::SGTSuggestion*>(field->tokens[1].get())->category);
    EXPECT_EQ(objc::send<std::string>(field->tokens[0], "tokenTitle"), "Project");
    // Quotes and backslashes of the project cannot end the query early.
    EXPECT_EQ(objc::send<std::string>(field->tokens[0], "queryStringFragment"),
              "kMDItemProjects = (\"Al \\\"pha\\\\\")");
    // When saved, the represented value is a single string made of the key, an equals sign and the
    // project in quotes.
    EXPECT_EQ(objc::send<ns::Value>(field->tokens[1], "propertyListRepresentation")["representedObject"].stringValue(),
              "SGTItemMailProjects=\"Beta\"");
}

class ViewerDebugWindow : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        // The controller is one shared instance, so it is reset before and after each test; a
        // debug window left open would change the first check.
        CVDebugWindowController::resetForTesting();
    }
    void TearDown() override {
        CVDebugWindowController::resetForTesting();
        ViewerTest::TearDown();
    }
};

// Two conditions have to hold before anything is listed: the debug window is open and the viewer's
// window is the main one. The test breaks each in turn and then meets both.
TEST_F(ViewerDebugWindow, ListsTheSelectionOnlyWhileTheViewerWindowIsMain) {
    auto debug = CVDebugWindowController::sharedInstance();
    show({message(7), message(3)}, {0, 1});
    // Closed debug window: nothing is listed.
    world().window->makeKeyAndOrderFront();
    objc::send(viewer, "cvDebugShowInternalForSelectedMessages");
    EXPECT_EQ(debug->webViewExport(), "");

    debug->showWindow(nullptr);
    // Bringing the debug window forward takes the main status from the viewer's window.
    debug->window()->makeKeyAndOrderFront();
    // Taken after the window was opened, so that the comparison covers just what the next command
    // might add.
    const std::string before = debug->webViewExport();
    objc::send(viewer, "cvDebugShowInternalForSelectedMessages");
    EXPECT_EQ(debug->webViewExport(), before) << "the viewer window is not main";

    world().window->makeKeyAndOrderFront();
    ASSERT_TRUE(world().window->isMainWindow());
    objc::send(viewer, "cvDebugShowInternalForSelectedMessages");
    const std::string listed = debug->webViewExport();
    // Message 7 is on row 0 and message 3 on row 1, yet 3 has to come first, so the listing does
    // not follow the order of the rows.
    const size_t first = listed.find("Subject 3"), second = listed.find("Subject 7");
    // Both are checked before the comparison because npos is the largest size_t: a missing second
    // subject would otherwise pass as coming later.
    ASSERT_NE(first, std::string::npos) << listed;
    ASSERT_NE(second, std::string::npos) << listed;
    EXPECT_LT(first, second);
}

}  // namespace
