// The list's rows: colours by tags, the highlight inset, dark rows, the rich layout's taller rows,
// redisplay of exactly the changed rows, and the project colour table.
#include <gtest/gtest.h>

#include <map>

#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/Send.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/messagelist/ui/CVListRows.h"
#include "src/messagelist/ui/TableViewManager_CV.h"
#include "tests/src/messagelist/ListTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using mail::MessageList;
using mail::MessageRef;

// The tag colours of the test's messages, as the message hooks answer them.
std::map<const objc::Object*, ns::Color>& colours() {
    static std::map<const objc::Object*, ns::Color> c;
    return c;
}

void addRowSelectors() {
    static bool added = [] {
        objc::addMethod(mail::MCMessage::cls(), "backgroundColorBasedOnTagData",
                        [](mail::MCMessage* self) -> std::optional<ns::Color> {
                            auto it = colours().find(self);
                            if (it == colours().end()) return std::nullopt;
                            return it->second;
                        });
        objc::addMethod(mail::MFMessageThread::cls(), "cvOrderedMessages", [](mail::MFMessageThread* self) {
            return mail::conversationMembers(self->shared_from_this());
        });
        return true;
    }();
    (void)added;
}

class ListRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        CVDefaults::resetSharedDefaultsForTesting();
        cvtest::addMessageSelectors();
        addRowSelectors();
        release_.emplace(13);
        reinstall();
    }
    void TearDown() override {
        manager.reset();
        CVUninstallMessageListHooks();
        release_.reset();
        cvtest::records().clear();
        colours().clear();
        CVForgetTagRowSettings();
        CVDefaults::resetSharedDefaultsForTesting();
    }
    void useRelease(int minor) {
        manager.reset();
        release_.reset();
        release_.emplace(minor);
        reinstall();
    }
    void reinstall() {
        CVUninstallMessageListHooks();
        CVInstallMessageListHooks();
    }
    static void setting(const std::string& key, ns::Value value) {
        CVDefaults::sharedDefaults().setVolatileDefault(std::move(value), key);
        CVForgetTagRowSettings();
    }
    void richLayout(bool on) {
        ns::createDirectory(home.file("Library/Preferences"), true);
        ns::writePropertyListFile(home.file("Library/Preferences/com.apple.mail.plist"),
                                  ns::Value(ns::Dictionary{{"RichMessageList", ns::Value(on)}}));
        CVDefaults::sharedDefaults().resetCache();
        CVForgetTagRowSettings();
    }
    MessageRef message(const std::string& subject, const ns::Dictionary& tags = {}) {
        auto m = objc::createInstance<mail::MFLibraryMessage>(mail::MFLibraryMessage::cls());
        const uint64_t id = ++lastID_;
        m->setStoredLibraryID(id);
        m->setSubject(subject);
        cvtest::records()[m.get()] = std::make_shared<CorvaneData>(id, tags, std::nullopt);
        return m;
    }
    // A list showing the messages, loaded as the host loads a mailbox.
    void show(const MessageList& rows) {
        manager = mail::TableViewManager::make(mail::MessageListColumnManager::make(home.file("columns.plist")));
        manager->viewingOptionsFile = home.file("options.plist");
        auto box = mail::MFMailbox::make();
        box->setMailboxName("INBOX");
        box->setURLString("local://INBOX");
        manager->showMailbox(box, rows);
    }
    double height(int64_t row) { return objc::send<double>(manager->table, "heightOfRow:", row); }

    cvtest::TestHome home;
    std::shared_ptr<mail::TableViewManager> manager;
    std::optional<cvtest::Release> release_;
    uint64_t lastID_ = 0;
};

const ns::Dictionary kKeyword{{"corvaneKeyWords", ns::Array{"work"}}};
const ns::Dictionary kKeywordAndProject{{"corvaneKeyWords", ns::Array{"work"}}, {"corvaneProject", "Zoo"}};
const ns::Dictionary kDueAndPriority{{"corvaneDueDate", ns::Value(ns::Date::fromUnix(1000))}, {"corvanePriority", 2}};
const ns::Array kAllKinds{"Keywords", "Project", "TickleDate", "Priority"};

TEST_F(ListRowsTest, RichRowsGrowByTheirTagRow) {
    struct Case {
        const char* what;
        bool rich;
        ns::Value attributes;
        ns::Dictionary tags;
        double extra;
    };
    for (const Case& c : std::vector<Case>{
             {"classic layout", false, kAllKinds, kKeywordAndProject, 0},
             {"no tags", true, kAllKinds, {}, 0},
             {"keywords only", true, kAllKinds, kKeyword, 21},
             {"keywords and project", true, kAllKinds, kKeywordAndProject, 40},
             {"due date and priority", true, kAllKinds, kDueAndPriority, 40},
             {"project not listed", true, ns::Array{"Keywords"}, kKeywordAndProject, 21},
             {"no kind listed", true, ns::Array{}, kKeywordAndProject, 0},
         }) {
        richLayout(c.rich);
        setting("messageListAttributes", c.attributes);
        show({message("a", c.tags)});
        const double host = manager->table->rowHeight();
        EXPECT_EQ(height(0), host + c.extra) << c.what;
        EXPECT_EQ(objc::send<double>(manager, "heightOfTagDataForRow:", int64_t{0}), c.extra > 0 ? c.extra - 2 : 0)
            << c.what;
    }
}

TEST_F(ListRowsTest, ConversationTakesItsTallestMember) {
    richLayout(true);
    setting("messageListAttributes", kAllKinds);
    const MessageList members{message("one line", kKeyword), message("untagged"),
                              message("two lines", kKeywordAndProject)};
    show({members[0], message("single", kKeyword)});
    manager->groups->conversations[0] = mail::MFMessageThread::make(members);
    EXPECT_EQ(height(0), manager->table->rowHeight() + 40);
    EXPECT_EQ(height(1), manager->table->rowHeight() + 21);
}

TEST_F(ListRowsTest, RowColourFollowsTheSettingsOnceTheListHasLoaded) {
    const ns::Color tag = ns::Color::calibratedRGB(0.8, 0.2, 0.2);
    const ns::Color host = ns::Color::calibratedRGB(0.9, 0.9, 0.9);
    struct Case {
        const char* what;
        bool colourByTags, rich, fade, tagged;
        std::optional<ns::Color> expected;
    };
    for (const Case& c : std::vector<Case>{
             {"colouring off", false, false, false, true, host},
             {"colouring on", true, false, false, true, tag},
             {"faded in the rich layout", true, true, true, true, paleShade(tag)},
             {"fading only in the rich layout", true, false, true, true, tag},
             {"untagged row", true, false, false, false, host},
         }) {
        richLayout(c.rich);
        setting("colorMessageUsingTagData", ns::Value(c.colourByTags));
        setting("fadeListColors", ns::Value(c.fade));
        colours().clear();
        auto m = message("a");
        if (c.tagged) colours()[m.get()] = tag;
        show({m});
        objc::send(manager->table, "reloadData");
        std::optional<ns::Color> slot = host;
        appkit::Rect rect = appkit::makeRect(3.7, 0, 500.9, 17);
        objc::send<int64_t>(manager, "mailTableView:highlightStyleForRow:inRect:color:", manager->table, int64_t{0},
                            &rect, &slot);
        EXPECT_EQ(slot, c.expected) << c.what;
        EXPECT_EQ(manager->colorHighlightWidth, 500) << c.what;
        EXPECT_EQ(manager->colorHighlightLeftEdge, 3) << c.what;
    }
    // Before the list has loaded no row is coloured.
    setting("colorMessageUsingTagData", ns::Value(true));
    auto m = message("b");
    colours()[m.get()] = tag;
    auto early = mail::TableViewManager::make(mail::MessageListColumnManager::make(home.file("c2.plist")));
    early->contentController->messages = {m};
    objc::send(early->table, "reloadData");
    std::optional<ns::Color> slot = host;
    objc::send<int64_t>(early, "mailTableView:highlightStyleForRow:inRect:color:", early->table, int64_t{0},
                        static_cast<appkit::Rect*>(nullptr), &slot);
    EXPECT_EQ(slot, host);
}

TEST_F(ListRowsTest, HighlightInsetAndStyle) {
    show({message("a")});
    const double width = manager->table->frame().size.width;
    for (bool withColumn15 : {false, true}) {
        if (withColumn15) {
            auto column = std::make_shared<mail::MessageListColumn>();
            column->identifier = "15";
            objc::send(manager->table, "addTableColumn:", column);
        }
        objc::send(manager->table, "_highlightRect:withColor:usingStyle:", appkit::makeRect(0, 34, width, 17),
                   ns::Color::blackColor(), int64_t{1});
        ASSERT_TRUE(manager->table->lastHighlight);
        const auto& drawn = *manager->table->lastHighlight;
        EXPECT_EQ(drawn.rect, appkit::makeRect(withColumn15 ? 18 : 2, 34, width - (withColumn15 ? 20 : 4), 17));
        EXPECT_EQ(drawn.style, 2);
    }
}

TEST_F(ListRowsTest, DarkRowsAreThoseBelowFourTenthsBrightness) {
    // Brightness 0.3 r + 0.5 g + 0.2 b.
    EXPECT_TRUE(CVRowColourIsDark(ns::Color::deviceRGB(0.39, 0.39, 0.39)));
    EXPECT_FALSE(CVRowColourIsDark(ns::Color::deviceRGB(0.41, 0.41, 0.41)));
    EXPECT_TRUE(CVRowColourIsDark(ns::Color::deviceRGB(1.0, 0.0, 0.4)));    // 0.38
    EXPECT_FALSE(CVRowColourIsDark(ns::Color::deviceRGB(0.0, 0.84, 0.0)));  // 0.42
}

TEST_F(ListRowsTest, TagChangeRedisplaysOnlyTheChangedRowsAndTheirNeighbours) {
    struct Case {
        int minor;
        size_t changedRow;
        std::vector<int64_t> expected;
    };
    for (const Case& c : std::vector<Case>{
             {11, 0, {0}},
             {11, 2, {2}},
             {12, 0, {0, 1}},
             {13, 2, {1, 2, 3}},
             {13, 4, {3, 4}},
         }) {
        useRelease(c.minor);
        richLayout(true);
        MessageList rows;
        for (const char* s : {"a", "b", "c", "d", "e"}) rows.push_back(message(s, kKeyword));
        show(rows);
        manager->table->selectRowIndexes({3}, false);
        manager->table->lastReloadedRows.clear();
        const ns::Dictionary info{
            {kCVMessagesUserInfoKey, ns::Array{ns::Value::object(mail::messageRef(rows[c.changedRow]))}}};
        ns::NotificationCenter::defaultCenter().post(kCVTagsDidChangeForMessagesNotification, ns::Value(), info);
        EXPECT_EQ(manager->table->lastReloadedRows, c.expected) << "10." << c.minor << " row " << c.changedRow;
        EXPECT_EQ(manager->table->lastHeightChangedRows, c.expected) << "10." << c.minor;
        EXPECT_EQ(manager->table->selectedRowIndexes(), std::set<long>{3}) << "10." << c.minor;
    }
}

TEST_F(ListRowsTest, PreferenceColourAndProjectChangesReloadTheWholeTable) {
    struct Case {
        const char* name;
        ns::Dictionary info;
        bool reloads;
    };
    for (const Case& c : std::vector<Case>{
             {"CorvanePreferencesDidChange", {{"colorMessageUsingTagData", true}}, true},
             {"CVPriorityColorsWereModified", {}, true},
             {"CVProjectListWasModified", {{"projectArray", ns::Array{}}}, true},
             {"CVProjectListWasModified", {}, false},
         }) {
        setting("colorMessageUsingTagData", ns::Value(false));
        show({message("a"), message("b")});
        objc::send(manager->table, "reloadData");
        manager->table->selectRowIndexes({1}, false);
        // The table takes the colouring setting when it reloads.
        setting("colorMessageUsingTagData", ns::Value(true));
        ns::NotificationCenter::defaultCenter().post(c.name, ns::Value(), c.info);
        EXPECT_EQ(objc::send<bool>(manager->table, "cvColorMessageUsingTags"), c.reloads) << c.name;
        EXPECT_EQ(manager->table->selectedRowIndexes(), std::set<long>{1}) << c.name;
    }
}

TEST_F(ListRowsTest, ANewSelectionSendsThePendingServerWritesOnce) {
    int started = 0;
    CVMessageListServicesSlot().install({.startRemoteUpdate = [&] { ++started; }});
    show({message("a"), message("b"), message("c")});
    manager->table->selectRowIndexes({1}, false);
    EXPECT_EQ(started, 1);
    // The same selection object told again.
    objc::send(manager, "tableViewSelectionDidChange:", std::shared_ptr<objc::Object>());
    EXPECT_EQ(started, 1);
    manager->table->selectRowIndexes({2}, false);
    EXPECT_EQ(started, 2);
    CVMessageListServicesSlot().uninstall();
}

TEST_F(ListRowsTest, RowsToRedisplayStayInsideTheTable) {
    EXPECT_EQ(CVRowsToRedisplay({0, 4, 9, -1}, 5, 12), (std::vector<int64_t>{0, 1, 3, 4}));
    EXPECT_EQ(CVRowsToRedisplay({0, 4, 9}, 5, 11), (std::vector<int64_t>{0, 4}));
    EXPECT_TRUE(CVRowsToRedisplay({}, 5, 13).empty());
}

TEST_F(ListRowsTest, ProjectColourTable) {
    CVProjectColors::setProjectColors(ns::Array{
        ns::Dictionary{{"title", "Zoo"}, {"color", "255 0 51"}},
        ns::Dictionary{{"title", "No colour"}},
        ns::Dictionary{{"color", "0 0 0"}},
    });
    auto table = CVProjectColors::projectColors();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at("Zoo"), ns::Color::calibratedRGB(1.0, 0.0, 0.2));
    CVProjectColors::setColorForProject(std::nullopt, std::string("Zoo"));
    CVProjectColors::setColorForProject(ns::Color::blackColor(), std::nullopt);
    EXPECT_EQ(CVProjectColors::projectColors(), table);
    CVProjectColors::setColorForProject(ns::Color::blackColor(), std::string("Home"));
    EXPECT_EQ(CVProjectColors::projectColors().at("Home"), ns::Color::blackColor());
}

}  // namespace
