// The keyword area (menu, label toggles, the rename check, label removal, saves) and the keyword and
// project list actions (new names, imports, exports, collecting, filters).
#include <gtest/gtest.h>

#include "platform/appkit/Menu.h"
#include "platform/foundation/FileManager.h"
#include "src/preferences/ui/CVPreferencesServices.h"
#include "src/tagwindow/CVTokenButton.h"
#include "tests/src/preferences/ui/PreferencesSupport.h"

using prefstest::PreferencesTest;

namespace {

// Exercises the keyword and project actions of the preferences controller against the shared
// KeywordManager and ProjectManager. Each test starts from four keywords whose sources are 17, 4,
// 8 and 17, shown as token buttons in the Keywords tab. Actions are called on the controller
// directly or sent through a token's menu, and the results are read from the managers, the keyword
// objects or the arranged project list. The managers are shared, so a test changes their contents
// first and then has the pane reload or tile again before using it.
CorvaneKeywordPtr keyword(const std::string& title, int32_t source) {
    auto k = CorvaneKeyword::make();
    k->setTitle(title);
    k->setSource(source);
    return k;
}

// Gives entries such as "News:4", so one comparison covers title, source and order.
std::vector<std::string> titles(const CorvaneKeywordList& list) {
    std::vector<std::string> out;
    for (const auto& k : list) out.push_back(k->title() + ":" + std::to_string(k->source()));
    return out;
}

class KeywordPaneTest : public PreferencesTest {
protected:
    // The keywords are set before initializeFromDefaults() so that the pane picks them up. Tiling
    // is forced because token() searches the buttons that exist now, and the final check stops a
    // test that would otherwise work on null buttons.
    void SetUp() override {
        PreferencesTest::SetUp();
        KeywordManager::sharedInstance().setKeywords(
            {keyword("Work", 17), keyword("News", 4), keyword("Quiet", 8), keyword("Home", 17)});
        controller->initializeFromDefaults();
        controller->tabView->selectTabViewItemWithIdentifier("Keywords");
        // Quiet, with source 8, is the muted keyword, and several tests need its button.
        controller->showMutedKeywordsSwitch(true);
        controller->tokenAreaView->forceTilingNow();
        ASSERT_TRUE(token("Work"));
    }
    void TearDown() override {
        // The manager outlives the fixture, so its list is emptied before the base class takes the
        // rest down.
        KeywordManager::sharedInstance().setKeywords({});
        PreferencesTest::TearDown();
    }
    // Matches the title exactly, including case, and returns null if no button carries it. Buttons
    // without a keyword are skipped.
    std::shared_ptr<CVTokenButton> token(const std::string& title) {
        for (const auto& b : controller->tokenAreaView->buttons())
            if (b->keyword() && b->keyword()->title() == title) return b;
        return nullptr;
    }
    std::string file(const std::string& name, const std::string& contents) {
        const std::string path = home->file(name);
        EXPECT_TRUE(ns::writeFileAtomically(path, contents));
        return path;
    }
};

TEST_F(KeywordPaneTest, TheTokenMenuMarksFollowTheClickedToken) {
    struct Case {
        std::string title;
        std::vector<std::pair<std::string, bool>> items;
    };
    // The marks follow from the source. Work (17) is no label, so its menu has no muted item at
    // all; News (4) is a label that is not muted; Quiet (8) has both marks on. The order of the
    // items is compared as well.
    const std::vector<Case> cases{
        {"Work", {{"toggleGmailLabelStatus:", false}, {"removeLabelFromMessages:", false}}},
        {"News",
         {{"toggleGmailLabelStatus:", true}, {"toggleMutedLabelStatus:", false}, {"removeLabelFromMessages:", false}}},
        {"Quiet",
         {{"toggleGmailLabelStatus:", true}, {"toggleMutedLabelStatus:", true}, {"removeLabelFromMessages:", false}}}};
    for (const auto& c : cases) {
        ASSERT_TRUE(token(c.title)) << c.title;
        auto menu = controller->menuForToken(*token(c.title));
        ASSERT_TRUE(menu);
        std::vector<std::pair<std::string, bool>> items;
        for (const auto& item : menu->itemArray())
            items.emplace_back(item->action(), item->state() == appkit::ControlState::On);
        EXPECT_EQ(items, c.items) << c.title;
    }
}

TEST_F(KeywordPaneTest, LabelTogglesSetTheWholeSource) {
    // The rows build on each other: Quiet goes from 8 to 4 in the third and from 4 back to 8 in
    // the fourth. Work goes from 17 to exactly 4, so a toggle replaces the number and does not add
    // a bit to it.
    const std::vector<std::tuple<std::string, std::string, int32_t>> cases{{"Work", "toggleGmailLabelStatus:", 4},
                                                                           {"News", "toggleGmailLabelStatus:", 1},
                                                                           {"Quiet", "toggleGmailLabelStatus:", 4},
                                                                           {"Quiet", "toggleMutedLabelStatus:", 8}};
    for (const auto& [title, action, source] : cases) {
        auto button = token(title);
        ASSERT_TRUE(button) << title;
        auto menu = controller->menuForToken(*button);
        // The action goes to the item's own target, as a click would send it. If the menu lacks
        // the item nothing is sent, the source stays as it was and the check below fails.
        for (const auto& item : menu->itemArray())
            if (item->action() == action) appkit::sendAction(action, item->target(), item.get());
        EXPECT_EQ(button->keyword()->source(), source) << title;
    }
}

// 1 refuses the save and 0 allows it. Titles are compared without regard to case, so HOME collides
// with Home, while WORK is accepted because the copy is still recognised as the keyword it was
// made from.
TEST_F(KeywordPaneTest, ARenameToAnotherKeywordsTitleIsRefused) {
    auto copy = token("Work")->keyword()->copy();
    copy->setTitle("HOME");
    EXPECT_EQ(controller->keywordEditorShouldSaveKeyword(copy), 1);
    copy->setTitle("WORK");
    EXPECT_EQ(controller->keywordEditorShouldSaveKeyword(copy), 0) << "its own title in other letters";
}

TEST_F(KeywordPaneTest, ASavedEditGainsTheLocalBitAndADeleteRemovesTheKeyword) {
    auto work = token("Work");
    auto original = work->keyword();
    auto edited = original->copy();
    edited->setTitle("Job");
    // Result 1 means saved. The edit is written into the original object, so pointers held
    // elsewhere see the new title.
    controller->keywordEditorDidEnd(original, 1, edited, work);
    EXPECT_EQ(original->title(), "Job");
    auto news = token("News")->keyword();
    // The copy is unchanged, yet the save still adds 16 to the source, making 20 out of 4.
    controller->keywordEditorDidEnd(news, 1, news->copy(), token("News"));
    EXPECT_EQ(news->source(), 4 | 16);
    // Result 2 means deleted, and no edited keyword is passed with it.
    controller->keywordEditorDidEnd(token("Home")->keyword(), 2, nullptr, token("Home"));
    EXPECT_FALSE(KeywordManager::sharedInstance().keywordForTitle("Home"));
}

TEST_F(KeywordPaneTest, RemovingALabelAsksForEveryActedOnToken) {
    std::vector<std::string> removed;
    // The service is swapped for a recorder that refers to a local vector. It has to be restored
    // before the test returns.
    auto saved = CVPreferencesServicesSlot().update([&](CVPreferencesServices& t) {
        t.removeKeywordFromMessages = [&](const std::string& s) { removed.push_back(s); };
    });
    controller->tokenAreaView->selectTokenButtons({token("Work"), token("News")});
    controller->removeLabelFromMessages({token("Work"), token("News")});
    CVPreferencesServicesSlot().restore(saved);
    EXPECT_EQ(removed, (std::vector<std::string>{"Work", "News"}));
}

TEST_F(KeywordPaneTest, KeywordImportsReplaceOrAdd) {
    // With replace on, Work and Home disappear because the file does not name them. The line
    // "news" finds News despite its case and keeps that title and source 4, Quiet comes back with
    // 4 instead of 8, and the unknown title gets 17. The blank line adds nothing.
    const std::string text = file("list.txt", "news\nQuiet\nNew One\n\n");
    ASSERT_TRUE(controller->importKeywordsFromFile(text, true));
    EXPECT_EQ(titles(KeywordManager::sharedInstance().keywords()),
              (std::vector<std::string>{"News:4", "Quiet:4", "New One:17"}));
    const std::string plist = file("list.plist",
                                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>title</key>"
                                   "<string>Extra</string></dict></array></plist>");
    // With replace off, the new keyword goes to the end. An entry with only a title gets source
    // 17.
    ASSERT_TRUE(controller->importKeywordsFromFile(plist, false));
    EXPECT_EQ(titles(KeywordManager::sharedInstance().keywords()).back(), "Extra:17");
    const std::string wrongShape = file(
        "strings.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>");
    const auto before = titles(KeywordManager::sharedInstance().keywords());
    // A readable list of the wrong shape counts as handled but changes nothing, even with replace
    // on. Only the file that cannot be read returns false.
    EXPECT_TRUE(controller->importKeywordsFromFile(wrongShape, true));
    EXPECT_EQ(titles(KeywordManager::sharedInstance().keywords()), before);
    EXPECT_FALSE(controller->importKeywordsFromFile(home->file("missing.txt"), true));
}

TEST_F(KeywordPaneTest, ExportedKeywordsReadBack) {
    controller->tokenAreaView->selectTokenButtons({token("News")});
    // With true as second argument only the selected token is written: one entry out of four
    // keywords. The uuid goes along with the title.
    ASSERT_TRUE(controller->exportKeywordsToFile(home->file("out.plist"), true));
    auto back = ns::readPropertyListFile(home->file("out.plist"));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->count(), 1u);
    EXPECT_EQ(back->asArray()[0]["title"], ns::Value("News"));
    EXPECT_EQ(back->asArray()[0]["uuid"], ns::Value(token("News")->keyword()->uuid()));
}

TEST_F(KeywordPaneTest, CollectingRebuildsTheListFromTheDatabase) {
    auto saved = CVPreferencesServicesSlot().update([](CVPreferencesServices& t) {
        t.databaseKeywords = [] { return std::vector<std::string>{"work", "Zeta"}; };
        t.databaseGmailLabels = [] { return std::vector<std::string>{"Inbox-Label"}; };
        t.gmailAccountMailboxNames = [] { return std::vector<std::string>{"ZETA"}; };
    });
    controller->collectKeywords();
    CVPreferencesServicesSlot().restore(saved);
    // The old list is gone, and News, Quiet and Home with it. Zeta and ZETA merge into one entry
    // that keeps the database spelling and gets 20 because a mailbox has that name; work has no
    // such match and gets 17. The order ignores case, since plain byte order would put Zeta before
    // work.
    EXPECT_EQ(titles(KeywordManager::sharedInstance().keywords()),
              (std::vector<std::string>{"Inbox-Label:20", "work:17", "Zeta:20"}));
}

TEST_F(KeywordPaneTest, NewKeywordsAndProjectsGetFreeTitles) {
    controller->tabView->selectTabViewItemWithIdentifier("Projects");
    ProjectManager::sharedInstance().setAllProjects(
        ns::Array{ns::Value(ns::Dictionary{{"title", ns::Value("New Project")}}),
                  ns::Value(ns::Dictionary{{"title", ns::Value("New Project 1")}})});
    controller->initializeFromDefaults();
    // "New Project" and "New Project 1" are taken, so the number goes on to 2. The count of three
    // below shows that the manager received the project, not just the table.
    controller->addProject();
    EXPECT_EQ(controller->projectArrayController->arrangedObjects().back()["title"], ns::Value("New Project 2"));
    EXPECT_EQ(ProjectManager::sharedInstance().allProjects().size(), 3u);

    // The lower-case title still occupies the name, so the first free one is "New Keyword 1".
    KeywordManager::sharedInstance().setKeywords({keyword("new keyword", 17)});
    controller->tokenAreaView->forceTilingNow();
    auto added = controller->addKeyWord();
    EXPECT_EQ(added->title(), "New Keyword 1");
    EXPECT_EQ(added->source(), 17);
}

TEST_F(KeywordPaneTest, ProjectImportsExportsAndFilters) {
    ProjectManager::sharedInstance().setAllProjects(
        ns::Array{ns::Value(ns::Dictionary{{"title", ns::Value("Alpha")}, {"count", ns::Value(int64_t{12})}})});
    controller->initializeFromDefaults();
    ASSERT_TRUE(controller->importProjectsFromFile(file("p.txt", "ALPHA\nBeta\nBeta\n"), false));
    auto projectTitles = [] {
        std::vector<std::string> out;
        for (const auto& p : ProjectManager::sharedInstance().allProjects()) out.push_back(p["title"].asString());
        return out;
    };
    // ALPHA is skipped because Alpha was there before the import. Both Beta lines are added, so
    // imported titles are not checked against each other.
    EXPECT_EQ(projectTitles(), (std::vector<std::string>{"Alpha", "Beta", "Beta"}));
    ASSERT_TRUE(controller->exportProjectsToFile(home->file("p.plist")));
    ASSERT_TRUE(controller->importProjectsFromFile(home->file("p.plist"), true));
    // Replacing the list with its own export must leave it the same, with the repeated Beta
    // included.
    EXPECT_EQ(projectTitles(), (std::vector<std::string>{"Alpha", "Beta", "Beta"}));
    ASSERT_TRUE(controller->importProjectsFromFile(file("q.txt", "Solo\n"), true));
    EXPECT_EQ(projectTitles(), (std::vector<std::string>{"Solo"}));

    ProjectManager::sharedInstance().setAllProjects(
        ns::Array{ns::Value(ns::Dictionary{{"title", ns::Value("Big")}, {"count", ns::Value(int64_t{10})}}),
                  ns::Value(ns::Dictionary{{"title", ns::Value("Small")}, {"preferred", ns::Value(int64_t{1})}})});
    // Big has a count but no preferred mark, and Small the reverse, so each filter must leave
    // exactly one of them. Type 2 goes by the count and type 1 by the mark.
    controller->setTypesOfProjectsToShow(2);
    ASSERT_EQ(controller->projectArrayController->arrangedCount(), 1u);
    EXPECT_EQ(controller->projectArrayController->arrangedObjectAt(0)["title"], ns::Value("Big"));
    controller->setTypesOfProjectsToShow(1);
    EXPECT_EQ(controller->projectArrayController->arrangedObjectAt(0)["title"], ns::Value("Small"));
}

}  // namespace
