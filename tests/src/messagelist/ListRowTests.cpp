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
#include "src/messagelist/ui/CVRichListRows.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/ui/MessageListViews.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/tagdata/CorvaneData+Calendar.h"
#include "tests/src/messagelist/ListTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using mail::MessageList;
using mail::MessageRef;

// The tag colours of the test's messages, as the message hooks answer them.
std::map<const objc::Object*, ns::Color>& colours() {
    // Keyed by address without owning the message. An entry outlives its message, and a new
    // message may get the same address, so tests that make messages in a loop clear the map first.
    static std::map<const objc::Object*, ns::Color> c;
    return c;
}

void addRowSelectors() {
    // The initializer runs once per process and the methods stay on the classes afterwards. They
    // look the colour up at each call, which lets a test change the map at will.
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

// What the rich rows read of a message beyond the shared selectors.
void addRichSelectors() {
    static bool added = [] {
        // Shared by the methods below: a message without a record gives null, and each of them
        // must answer for that case.
        auto record = [](mail::MCMessage* self) -> std::shared_ptr<CorvaneData> {
            auto it = cvtest::records().find(self);
            return it == cvtest::records().end() ? nullptr : it->second;
        };
        objc::addMethod(mail::MCMessage::cls(), "hasListViewTagData", [record](mail::MCMessage* self) {
            auto r = record(self);
            // Any one of keywords, project, importance or due date is enough. An empty keyword
            // list does not count, and neither does a note, so a message with nothing but a note
            // answers false.
            return r && ((r->keywords() && !r->keywords()->empty()) || r->project() || !r->importance().isNull() ||
                         CVearliestDueDate(*r).has_value());
        });
        objc::addMethod(mail::MCMessage::cls(), "corvaneProjectArray",
                        [record](mail::MCMessage* self) -> std::optional<std::vector<std::string>> {
                            auto r = record(self);
                            if (!r || !r->project()) return std::nullopt;
                            return std::vector<std::string>{*r->project()};
                        });
        objc::addMethod(mail::MCMessage::cls(), "earliestDueDate",
                        [record](mail::MCMessage* self) -> std::optional<ns::Date> {
                            auto r = record(self);
                            return r ? CVearliestDueDate(*r) : std::nullopt;
                        });
        objc::addMethod(mail::MCMessage::cls(), "corvaneNotes", [record](mail::MCMessage* self) {
            auto r = record(self);
            return r ? r->notes() : std::nullopt;
        });
        objc::addMethod(mail::MCMessage::cls(), "corvaneNotesAsSubject", [record](mail::MCMessage* self) {
            auto r = record(self);
            return r && r->notesAsSubjectFlag();
        });
        objc::addMethod(mail::MCMessage::cls(), "corvaneAlternateSubject",
                        [record](mail::MCMessage* self) -> std::optional<std::string> {
                            auto r = record(self);
                            // Three things send the caller back to the real subject: no record,
                            // the flag not set, or a note that is absent or empty.
                            if (!r || !r->notesAsSubjectFlag() || !r->notes() || r->notes()->empty())
                                return std::nullopt;
                            return r->notes();
                        });
        objc::addMethod(mail::MCMessage::cls(), "colorBasedOnTagData",
                        [](mail::MCMessage* self) -> std::optional<ns::Color> {
                            // The same map answers backgroundColorBasedOnTagData, so one entry
                            // sets the colour whichever of the two selectors is asked.
                            auto it = colours().find(self);
                            if (it == colours().end()) return std::nullopt;
                            return it->second;
                        });
        return true;
    }();
    (void)added;
}

// The viewer a row's cell finds through its window: it answers its list's table manager.
class TestViewer : public objc::Object {
public:
    static objc::Class cls() {
        static objc::Class c = objc::ClassBuilder("ListRowsTestViewer", "NSObject")
                                   .instancesAre<TestViewer>()
                                   .method("tableManager", [](TestViewer* self) { return self->manager; })
                                   .registerClass();
        return c;
    }
    explicit TestViewer(objc::Class c) : Object(c) {}
    // Set by putInWindow before the table is displayed. It is a second owner of the manager, so
    // the fixture lets go of the viewer as well when it tears down.
    std::shared_ptr<objc::Object> manager;
};

class ListRowsTest : public ::testing::Test {
protected:
    // The defaults are reset before anything can read them, and the selectors are on the message
    // classes before the hooks go in.
    void SetUp() override {
        CVDefaults::resetSharedDefaultsForTesting();
        cvtest::addMessageSelectors();
        addRowSelectors();
        addRichSelectors();
        release_.emplace(13);
        reinstall();
    }
    void TearDown() override {
        // The teardown runs from the outside in: the window that shows the table, the viewer its
        // controller pointer refers to, the manager, and then the hooks. The records and colours
        // go last because rows may still read them until then.
        if (window) window->close();
        window.reset();
        viewer.reset();
        manager.reset();
        CVUninstallMessageListHooks();
        release_.reset();
        cvtest::records().clear();
        colours().clear();
        CVForgetTagRowSettings();
        CVDefaults::resetSharedDefaultsForTesting();
    }
    void useRelease(int minor) {
        // The list made under the former release is dropped first. A test must call show again
        // before it touches the manager.
        manager.reset();
        release_.reset();
        release_.emplace(minor);
        reinstall();
    }
    void reinstall() {
        // Removing first keeps the hooks from being installed twice. SetUp comes through here with
        // none installed, so removal has to cope with that too.
        CVUninstallMessageListHooks();
        CVInstallMessageListHooks();
    }
    static void setting(const std::string& key, ns::Value value) {
        CVDefaults::sharedDefaults().setVolatileDefault(std::move(value), key);
        // The tag row keeps its settings in a cache, so a new value takes effect when that cache
        // is dropped. Tests change settings through here for that reason.
        CVForgetTagRowSettings();
    }
    void richLayout(bool on) {
        ns::createDirectory(home.file("Library/Preferences"), true);
        // The layout is read from the mail preferences file in the test home, not from a volatile
        // default. The file is written first and the two caches are dropped after it, so that the
        // next read finds the new value.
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
        // Assignment also replaces a record left by a freed message that had the same address. The
        // record carries the same id as the message, which retag relies on as well.
        cvtest::records()[m.get()] = std::make_shared<CorvaneData>(id, tags, std::nullopt);
        return m;
    }
    // A list showing the messages, loaded as the host loads a mailbox.
    void show(const MessageList& rows) {
        // Each call builds a new manager and table, so nothing of an earlier list, such as its
        // selection or reloaded rows, carries over.
        manager = mail::TableViewManager::make(mail::MessageListColumnManager::make(home.file("columns.plist")));
        manager->viewingOptionsFile = home.file("options.plist");
        auto box = mail::MFMailbox::make();
        box->setMailboxName("INBOX");
        box->setURLString("local://INBOX");
        manager->showMailbox(box, rows);
    }
    // Asked through the table, as the host does, so the answer includes the tag row when there is
    // one.
    double height(int64_t row) { return objc::send<double>(manager->table, "heightOfRow:", row); }
    // Puts the shown list into a window of a viewer, in a scroll view, and displays it once.
    void putInWindow() {
        viewer = objc::createInstance<TestViewer>(TestViewer::cls());
        viewer->manager = manager;
        window = appkit::Window::make(appkit::makeRect(0, 0, 600, 400), "Inbox");
        // The window gets a bare pointer. The viewer member keeps the object alive, and TearDown
        // closes and releases the window before it.
        window->setWindowController(viewer.get());
        auto scroll = appkit::ScrollView::make(appkit::makeRect(0, 0, 600, 400));
        window->contentView()->addSubview(scroll);
        scroll->setDocumentView(manager->table);
        manager->table->setFrameSize({600, manager->table->frame().size.height});
        // The reload and the display pass together create the row views. Without them cellOfRow
        // has nothing to find, because it asks the table for existing views and does not have them
        // made.
        objc::send(manager->table, "reloadData");
        window->contentView()->prepareForDisplay();
    }
    std::shared_ptr<mail::RichMessageCellView> cellOfRow(long row) {
        // Null for a row without a view and for a view of another kind, so callers assert the
        // result before using it.
        return std::dynamic_pointer_cast<mail::RichMessageCellView>(manager->table->viewAtColumn(0, row, false));
    }
    static std::shared_ptr<CVRichListTagView> tagViewOf(const std::shared_ptr<objc::Object>& cell) {
        return objc::send<std::shared_ptr<CVRichListTagView>>(cell, "corvaneView");
    }
    void postChange(const MessageRef& m) {
        const ns::Dictionary info{{kCVMessagesUserInfoKey, ns::Array{ns::Value::object(mail::messageRef(m))}}};
        ns::NotificationCenter::defaultCenter().post(kCVTagsDidChangeForMessagesNotification, ns::Value(), info);
    }
    void retag(const MessageRef& m, const ns::Dictionary& tags) {
        // A whole new record under the same id: the undo entries and the note flag of the old one
        // are gone. Nothing is announced here; postChange has to follow for the list to notice.
        cvtest::records()[m.get()] =
            std::make_shared<CorvaneData>(objc::send<uint64_t>(m, "libraryID"), tags, std::nullopt);
    }
    std::shared_ptr<TestViewer> viewer;
    std::shared_ptr<appkit::Window> window;
    // The host's own height of a row, without the tag row.
    double hostHeight(int64_t row) {
        // Sent to the manager under the prefixed selector, which answers without the tag row even
        // while the hooks are in. Expected heights are written as this plus a difference, so they
        // do not depend on the host's row height.
        return objc::send<double>(manager, "CVtableView:heightOfRow:", manager->table, row);
    }

    cvtest::TestHome home;
    std::shared_ptr<mail::TableViewManager> manager;
    std::optional<cvtest::Release> release_;
    uint64_t lastID_ = 0;
};

const ns::Dictionary kKeyword{{"corvaneKeyWords", ns::Array{"work"}}};
const ns::Dictionary kKeywordAndProject{{"corvaneKeyWords", ns::Array{"work"}}, {"corvaneProject", "Zoo"}};
const ns::Dictionary kDueAndPriority{{"corvaneDueDate", ns::Value(ns::Date::fromUnix(1000))}, {"corvanePriority", 2}};
const ns::Array kAllKinds{"Keywords", "Project", "TickleDate", "Priority"};

// A tag row line is 19 points high and the row gets 2 more around the tag row. One line makes 19 +
// 2 = 21 and two make 38 + 2 = 40; with no line the 2 points are left out too.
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
        // Layout and settings are in place before the list is made, so the first heights asked for
        // already follow them.
        richLayout(c.rich);
        setting("messageListAttributes", c.attributes);
        show({message("a", c.tags)});
        EXPECT_EQ(height(0), hostHeight(0) + c.extra) << c.what;
        // The manager reports the tag row alone, without the 2 points: 19 for a growth of 21 and
        // 38 for 40. A row that does not grow reports 0, not -2.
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
    // Row 0 becomes a thread after loading, in the place of its first member, so the number of
    // rows stays as the table knows it.
    manager->groups->conversations[0] = mail::MFMessageThread::make(members);
    // The members need 19, 0 and 38 points. The tallest counts, 38 + 2 = 40; adding them up would
    // give 59.
    EXPECT_EQ(height(0), hostHeight(0) + 40);
    EXPECT_EQ(height(1), hostHeight(1) + 21);
}

// A conversation's tag row starts where a single message's does, under the row's text, not at the
// cell's left edge.
TEST_F(ListRowsTest, ConversationTagRowLinesUpWithAMessagesTagRow) {
    richLayout(true);
    setting("messageListAttributes", kAllKinds);
    const MessageList members{message("first", kKeyword), message("second", kKeywordAndProject)};
    show({members[0], message("single", kKeyword)});
    // Swapped in before the list goes into its window, so that the row's cell is built for the
    // conversation from the start.
    manager->groups->conversations[0] = mail::MFMessageThread::make(members);
    putInWindow();
    auto conversation = cellOfRow(0), single = cellOfRow(1);
    ASSERT_TRUE(conversation && single);
    objc::send(conversation, "adjustForCorvaneItems");
    objc::send(single, "adjustForCorvaneItems");
    auto rowOf = tagViewOf(conversation), messageRow = tagViewOf(single);
    ASSERT_TRUE(rowOf && messageRow);
    // Guards the comparison that follows: two tag rows both at the left edge would be equal as
    // well.
    EXPECT_GT(messageRow->frame().origin.x, 10);
    EXPECT_EQ(rowOf->frame().origin.x, messageRow->frame().origin.x);
    EXPECT_EQ(rowOf->frame().size.width, messageRow->frame().size.width);
    // The second member brings a project beside the keywords, so the conversation shows two lines
    // of 19 points.
    EXPECT_EQ(rowOf->frame().size.height, 38);
}

TEST_F(ListRowsTest, RowColourFollowsTheSettingsOnceTheListHasLoaded) {
    const ns::Color tag = ns::Color::calibratedRGB(0.8, 0.2, 0.2);
    const ns::Color host = ns::Color::calibratedRGB(0.9, 0.9, 0.9);
    struct Case {
        const char* what;
        bool colourByTags, rich, fade, tagged;
        std::optional<ns::Color> expected;
    };
    // The fourth case has fading on in the classic layout and expects the full colour: the fade
    // setting counts with the rich layout alone.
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
        // A message of the last round may have left its address to the new one. Without this the
        // untagged case could find a colour.
        colours().clear();
        auto m = message("a");
        if (c.tagged) colours()[m.get()] = tag;
        show({m});
        objc::send(manager->table, "reloadData");
        // The slot goes in with the host's colour and comes back either replaced or as it was. An
        // untagged row must leave it alone, not empty it.
        std::optional<ns::Color> slot = host;
        // Both numbers have a fraction above one half. The stored edge 3 and width 500 therefore
        // show that they are cut off; rounding would give 4 and 501.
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
    // The messages are put straight into the controller and showMailbox is not called. The
    // setting, the colour and the reload are all in place, so the missing load is what keeps the
    // host's colour.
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
    // The plain table goes first because the added column stays for the second round.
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
        // The right edge ends 2 points inside the table both times. Without column 15 the left
        // inset is 2, which takes 4 from the width; with it the left inset is 18, which takes 20.
        EXPECT_EQ(drawn.rect, appkit::makeRect(withColumn15 ? 18 : 2, 34, width - (withColumn15 ? 20 : 4), 17));
        // Style 1 went in, so the hook changes the style as well as the rectangle.
        EXPECT_EQ(drawn.style, 2);
    }
}

// The weights add up to 1, so a grey has its own component as brightness and 0.39 and 0.41 lie on
// either side of the limit. The last two colours test the weights: a plain average would give
// about 0.47 and 0.28 and turn both answers round.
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
    // Up to 10.11 the changed row alone is expected, from 10.12 its neighbours too. Rows 0 and 4
    // have a neighbour on one side, so the result has two rows there and not three.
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
        // Row 3 is selected in each case, whether or not it is among the reloaded rows, to show
        // that the reload leaves the selection as it was.
        manager->table->selectRowIndexes({3}, false);
        // Loading and selecting may have noted rows already; what is left after this comes from
        // the notification.
        manager->table->lastReloadedRows.clear();
        const ns::Dictionary info{
            {kCVMessagesUserInfoKey, ns::Array{ns::Value::object(mail::messageRef(rows[c.changedRow]))}}};
        ns::NotificationCenter::defaultCenter().post(kCVTagsDidChangeForMessagesNotification, ns::Value(), info);
        EXPECT_EQ(manager->table->lastReloadedRows, c.expected) << "10." << c.minor << " row " << c.changedRow;
        // The same rows must also be measured again, since a tag change can add or remove a tag
        // row.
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
    // The two project cases differ in the projectArray entry alone. An empty array is still a
    // reason to reload, a missing one is not.
    for (const Case& c : std::vector<Case>{
             {"CorvanePreferencesDidChange", {{"colorMessageUsingTagData", true}}, true},
             {"CVPriorityColorsWereModified", {}, true},
             {"CVProjectListWasModified", {{"projectArray", ns::Array{}}}, true},
             {"CVProjectListWasModified", {}, false},
         }) {
        setting("colorMessageUsingTagData", ns::Value(false));
        show({message("a"), message("b")});
        // The table takes up the false setting here. The setting turns true later without a
        // reload, so cvColorMessageUsingTags stays false until a notification reloads the table
        // and thereby serves as its trace.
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
    // The service holds a reference to the local counter, so it has to go before the test returns.
    CVMessageListServicesSlot().uninstall();
}

TEST_F(ListRowsTest, FollowingBubbleTakesItsRowsHeightAndStaysOnItsScreen) {
    const std::vector<appkit::Screen> screens{
        {.frame = appkit::makeRect(0, 0, 1440, 900), .visibleFrame = appkit::makeRect(0, 0, 1440, 878)},
        {.frame = appkit::makeRect(1440, 0, 1024, 768), .visibleFrame = appkit::makeRect(1440, 0, 1024, 768)}};
    struct Case {
        const char* what;
        appkit::Rect bubble;
        double anchoredY;
        appkit::Rect expected;
    };
    // The bubble at 1300 would end at 1620, so it moves left to 1440 - 320 = 1120. It has 140
    // points on the first screen and 180 on the second, yet stays on the one where its origin
    // lies. The one at 2300 moves to 2464 - 320 = 2144. Off the screens the x is kept and the y
    // still changes.
    for (const Case& c : std::vector<Case>{
             {"inside its screen", appkit::makeRect(300, 400, 320, 200), 350, appkit::makeRect(300, 350, 320, 200)},
             {"past the right edge", appkit::makeRect(1300, 400, 320, 200), 420, appkit::makeRect(1120, 420, 320, 200)},
             {"on the second screen", appkit::makeRect(2300, 100, 320, 200), 90, appkit::makeRect(2144, 90, 320, 200)},
             {"on no screen", appkit::makeRect(-900, 100, 320, 200), 90, appkit::makeRect(-900, 90, 320, 200)},
         }) {
        EXPECT_EQ(CVFollowingBubbleFrame(c.bubble, c.anchoredY, screens), c.expected) << c.what;
    }
}

TEST_F(ListRowsTest, RowsToRedisplayStayInsideTheTable) {
    // Row 0 asks for -1 to 1 and row 4 for 3 to 5; what lies outside 0 to 4 is dropped. Row 9 and
    // its neighbours are beyond the five rows. The result is sorted and has no duplicates.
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
    // A missing colour does not remove the project's entry, and a missing project adds none: both
    // calls leave the table as it was.
    CVProjectColors::setColorForProject(std::nullopt, std::string("Zoo"));
    CVProjectColors::setColorForProject(ns::Color::blackColor(), std::nullopt);
    EXPECT_EQ(CVProjectColors::projectColors(), table);
    CVProjectColors::setColorForProject(ns::Color::blackColor(), std::string("Home"));
    EXPECT_EQ(CVProjectColors::projectColors().at("Home"), ns::Color::blackColor());
}

// The rich layout's tag row: its height for a message or a conversation, and what it reads out.
TEST_F(ListRowsTest, TagRowHeightCountsEachShownKindOnce) {
    struct Case {
        const char* what;
        bool rich;
        ns::Value attributes;
        std::vector<ns::Dictionary> members;  // one: a message; more: a conversation
        double height;
    };
    const ns::Dictionary otherKeyword{{"corvaneKeyWords", ns::Array{"home"}}};
    for (const Case& c : std::vector<Case>{
             {"no tags", true, kAllKinds, {{}}, 0},
             {"keywords only", true, kAllKinds, {kKeyword}, 19},
             {"keywords and project", true, kAllKinds, {kKeywordAndProject}, 38},
             {"due date and priority", true, kAllKinds, {kDueAndPriority}, 38},
             {"conversation of two keyword sets", true, kAllKinds, {kKeyword, otherKeyword}, 19},
             {"conversation adding a project", true, kAllKinds, {kKeyword, {{"corvaneProject", "Zoo"}}}, 38},
             {"no kind listed", true, ns::Array{}, {kKeywordAndProject}, 0},
             {"classic layout", false, kAllKinds, {kKeywordAndProject}, 0},
         }) {
        richLayout(c.rich);
        setting("messageListAttributes", c.attributes);
        MessageList messages;
        for (const auto& tags : c.members) messages.push_back(message("m", tags));
        // The view takes a message or a thread; a single member is passed as the message itself,
        // as in a list without conversations.
        std::shared_ptr<objc::Object> shown =
            messages.size() == 1 ? std::shared_ptr<objc::Object>(messages[0]) : mail::MFMessageThread::make(messages);
        auto view = CVRichListTagView::make(appkit::makeRect(0, 0, 300, 38));
        auto proxy = mail::MessageListObjectProxy::make(shown);  // the cell's object value keeps it
        view->setRepresentedObject(proxy);
        EXPECT_EQ(view->heightOfData(), c.height) << c.what;
    }
    richLayout(true);
    setting("messageListAttributes", kAllKinds);
    auto m = message("m", kKeywordAndProject);
    auto view = CVRichListTagView::make(appkit::makeRect(0, 0, 300, 38));
    // This time the message is set directly, without a proxy. The local variable is then its
    // owner, which makes the release further down the end of the message.
    view->setRepresentedObject(m);
    ASSERT_TRUE(view->drawStrings);
    EXPECT_EQ(view->drawStrings->size(), 2u) << "project and keywords, nothing for the kinds the message lacks";
    const std::string text = objc::send<std::string>(view, "accessibilityValue");
    EXPECT_NE(text.find("Zoo"), std::string::npos) << text;
    EXPECT_NE(text.find("work"), std::string::npos) << text;
    // The records map holds the address and not the message, so nothing else in the test keeps it
    // alive.
    m.reset();
    EXPECT_EQ(view->representedObject(), nullptr) << "the view does not keep a freed message alive";
}

// A keyword added to a shown row: the row grows by 21 points through the table's animation, its
// tag row hidden until the row has arrived; removing it shrinks the row and the tag row goes at once.
TEST_F(ListRowsTest, TagRowFollowsItsRowGrowingAndShrinking) {
    richLayout(true);
    setting("messageListAttributes", kAllKinds);
    auto m = message("grows");
    show({m, message("below")});
    putInWindow();
    auto cell = cellOfRow(0);
    ASSERT_TRUE(cell);
    auto tagView = tagViewOf(cell);
    ASSERT_TRUE(tagView);
    EXPECT_TRUE(tagView->isHidden());
    // Taken before the change, as the height from which both directions are measured.
    const double native = hostHeight(0);
    EXPECT_EQ(cell->frame().size.height, native);

    // The record changes first and the notice follows, because the list reads the tags when it is
    // told.
    retag(m, kKeyword);
    postChange(m);
    // The record exists while the row is on its way. It keeps the height without tag row, the
    // height the animation starts from and the one it ends at; the first two are equal because the
    // row had no tags.
    auto record = CVHeightRecordOf(cell.get());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->native, native);
    EXPECT_EQ(record->start, native);
    EXPECT_EQ(record->future, native + 21);
    int steps = 0;
    while (manager->table->isAnimatingRowHeights()) {
        ns::RunLoop::main().runOnce(0);
        ++steps;
        // The last step is left out of the check: once the row has its full height the tag row may
        // show.
        if (cell->frame().size.height < native + 21) {
            EXPECT_TRUE(tagView->isHidden()) << "step " << steps << " at " << cell->frame().size.height;
        }
    }
    // More than one step means the row grew through the animation and did not jump.
    EXPECT_GT(steps, 1);
    EXPECT_EQ(cellOfRow(0), cell) << "the reloaded row keeps its view";
    EXPECT_EQ(cell->frame().size.height, native + 21);
    EXPECT_FALSE(tagView->isHidden());
    EXPECT_EQ(tagView->frame().size.height, 19);
    EXPECT_FALSE(CVHeightRecordOf(cell.get())) << "arrived: the record is gone";
    // The next row starts 2 points beyond the height of the grown one.
    EXPECT_EQ(manager->table->rectOfRow(1).origin.y, native + 21 + 2) << "the row below moved down";

    retag(m, {});
    postChange(m);
    // One pass is enough to see the tag row go, while the row itself may still be shrinking.
    ns::RunLoop::main().runOnce(0);
    EXPECT_TRUE(tagView->isHidden()) << "shrinking: the tag row goes at once";
    while (manager->table->isAnimatingRowHeights()) ns::RunLoop::main().runOnce(0);
    EXPECT_EQ(cell->frame().size.height, native);
    EXPECT_TRUE(tagView->isHidden());
    EXPECT_FALSE(CVHeightRecordOf(cell.get()));
}

TEST_F(ListRowsTest, RichSubjectShowsMessageIdOrNote) {
    richLayout(true);
    setting("messageListAttributes", kAllKinds);
    setting("showMessageIDsInSubject", ns::Value(true));
    auto plain = message("Hello", kKeyword);
    // The note contains a format placeholder on purpose. It has to come through unchanged, so the
    // note must be handled as text and not as a format.
    auto noted = message("Hidden", {{"corvaneAnnotation", "call %@ back"}});
    cvtest::records()[noted.get()]->setNotesAsSubjectFlag(true);
    show({plain, noted});
    putInWindow();
    auto first = cellOfRow(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->subjectView->value.string(), "[" + plain->messageID() + "] Hello");
    auto second = cellOfRow(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->subjectView->value.string(), "\xF0\x9F\x93\x94 call %@ back") << "the note shows as typed";
    const appkit::TextRun* run = second->subjectView->value.runAtIndex(3);
    ASSERT_TRUE(run);
    // Either form passes: an obliqueness of 0.16 on the run or an italic font. A run with neither
    // attribute counts as upright.
    const bool slanted =
        run->attributes.obliqueness.value_or(0) == 0.16 || (run->attributes.font && run->attributes.font->italic);
    EXPECT_TRUE(slanted);
}

// The view-based rows' subject: from 10.10 the note replaces it, the note's part slanted.
TEST_F(ListRowsTest, PreparedCellShowsTheNoteFrom1010) {
    for (int minor : {9, 13}) {
        useRelease(minor);
        auto noted = message("Hidden", {{"corvaneAnnotation", "a note"}});
        cvtest::records()[noted.get()]->setNotesAsSubjectFlag(true);
        show({noted});
        // The host's text for column 2 is the subject and the other columns are empty, so what the
        // subject view shows comes from the message or from the note.
        manager->hostColumnText = [](const MessageRef& m, const std::string& id) {
            return id == "2" ? m->subject() : std::string();
        };
        // The cell stands alone, without a window, and is handed to the prepare method directly;
        // the test needs no display pass.
        auto cell = mail::RichMessageCellView::make(appkit::makeRect(0, 0, 300, 71));
        objc::send(manager, "_prepareCell:withMessage:", std::static_pointer_cast<appkit::View>(cell),
                   MessageRef(noted));
        EXPECT_EQ(cell->subjectView->value.string(), minor >= 10 ? "\xF0\x9F\x93\x94 a note" : "Hidden") << minor;
    }
}

TEST_F(ListRowsTest, TagColourStripAndPaleShade) {
    richLayout(true);
    setting("messageListAttributes", kAllKinds);
    setting("colorMessageUsingTagData", ns::Value(true));
    auto m = message("red", kKeyword);
    colours()[m.get()] = ns::Color::calibratedRGB(1, 0, 0);
    show({m});
    putInWindow();
    auto cell = cellOfRow(0);
    ASSERT_TRUE(cell);
    const int y = static_cast<int>(cell->frame().size.height / 2);
    for (bool selected : {false, true}) {
        // The cell is drawn anew after each change, since an image shows the state at the time it
        // was made.
        cell->highlighted = selected;
        auto image = cell->imageOfView();
        EXPECT_EQ(image->pixelAt(5, y), (appkit::Pixel{255, 0, 0, 255})) << "the strip, selected " << selected;
        // Far to the right of the strip, so this pixel belongs to the row's own background.
        const appkit::Pixel rest = image->pixelAt(300, y);
        if (selected) {
            EXPECT_EQ(rest.alpha, 0) << "a selected row keeps only the strip";
        } else {
            EXPECT_EQ(rest.red, 255);
            // Pure red has no green, so a green above 100 can come from the pale shade but not
            // from the tag colour itself.
            EXPECT_GT(rest.green, 100) << "pale, not the tag colour itself";
        }
    }
    // The host's read VIP mark turns to its unread form on a tag-coloured row; other marks stay.
    auto vipUnread = appkit::Image::make({10, 10});
    // The image is registered by name so that the cell can find it when it exchanges the mark. The
    // row is still highlighted from the loop above while the marks are drawn.
    ASSERT_TRUE(vipUnread->setName("VIP-unread-selected"));
    for (const char* name : {"VIP-read", "VIP-read-selected", "VIP-unread"}) {
        auto mark = appkit::Image::make({10, 10});
        ASSERT_TRUE(mark->setName(name));
        cell->unreadView->setImage(mark);
        // The picture is not used; drawing the cell is what exchanges the mark.
        cell->imageOfView();
        EXPECT_EQ(cell->unreadView->image(), std::string(name) == "VIP-unread" ? mark : vipUnread) << name;
        mark->setName("");
    }
    vipUnread->setName("");
}

// Every string of the tag row is drawn within the tag view: the due date and priority at its right
// edge, the keywords and project beside them.
TEST_F(ListRowsTest, TagRowStringsStayInsideTheTagView) {
    richLayout(true);
    setting("messageListAttributes", kAllKinds);
    ns::Dictionary tags = kKeywordAndProject;
    // Merges the two tag sets so that one message has the four kinds and the row has to fit them
    // side by side.
    for (const auto& [key, value] : kDueAndPriority) tags[key] = value;
    show({message("all", tags)});
    putInWindow();
    auto cell = cellOfRow(0);
    ASSERT_TRUE(cell);
    auto tagView = tagViewOf(cell);
    ASSERT_TRUE(tagView);
    std::vector<appkit::DrawingRecord> drawn;
    // The recorder keeps a pointer to the local vector, so it is taken away again right after the
    // drawing.
    appkit::GraphicsContext::setRecorder(&drawn);
    tagView->imageOfView();
    appkit::GraphicsContext::setRecorder(nullptr);
    int strings = 0;
    for (const auto& record : drawn) {
        // Text without this marker is passed over, as are records that are not text.
        if (record.kind != "text" || record.text.find("\xEF\xBF\xBC") == std::string::npos) continue;
        ++strings;
        EXPECT_GE(record.rect.minX(), 0);
        EXPECT_LE(record.rect.maxX(), tagView->bounds().size.width) << "a string of " << record.text.size() << " bytes";
    }
    // Without this count the test would also pass if nothing had been drawn, because the loop
    // would have nothing to check.
    EXPECT_EQ(strings, 4) << "keywords, project, due date and priority";
}

TEST_F(ListRowsTest, TextTurnsWhiteOnDarkRowsOnly) {
    struct Case {
        const char* what;
        bool setting;
        ns::Color colour;
        bool white;
    };
    // The last colour is far below the dark limit, so the setting alone can be what keeps its text
    // from turning white.
    for (const Case& c : std::vector<Case>{
             {"dark row", true, ns::Color::deviceRGB(0.39, 0.39, 0.39), true},
             {"bright row", true, ns::Color::deviceRGB(0.41, 0.41, 0.41), false},
             {"setting off", false, ns::Color::deviceRGB(0.1, 0.1, 0.1), false},
         }) {
        richLayout(false);
        setting("colorMessageUsingTagData", ns::Value(true));
        setting("inverseListColorWhenDark", ns::Value(c.setting));
        colours().clear();
        auto m = message("a");
        colours()[m.get()] = c.colour;
        show({m});
        auto column = manager->table->columnWithIdentifier("2");
        ASSERT_TRUE(column);
        auto view = objc::send<std::shared_ptr<appkit::View>>(
            manager, "tableView:viewForTableColumn:row:", manager->table, column, int64_t{0});
        ASSERT_TRUE(view);
        // An empty optional means that no text colour was set on the view, which is what bright
        // rows and the switched-off setting expect.
        const auto colour = objc::send<std::optional<ns::Color>>(view, "textColor");
        EXPECT_EQ(colour.has_value(), c.white) << c.what;
        if (colour) {
            EXPECT_EQ(*colour, ns::Color::whiteColor()) << c.what;
        }
    }
}

TEST_F(ListRowsTest, CompactingSparesUndoableEditsAndDeallocStopsTheList) {
    useRelease(9);
    auto m = message("a", kKeyword);
    show({m});
    const ns::Dictionary info{{kCVMessagesUserInfoKey, ns::Array{ns::Value::object(mail::messageRef(m))}}};
    // Tags alone do not stop the compaction: the message has a keyword but no undo entry yet, and
    // the count goes to 1.
    objc::send(manager, "messagesCompacted:", ns::Notification{"MessagesCompacted", ns::Value(), info});
    EXPECT_EQ(manager->compactions, 1);
    cvtest::records()[m.get()]->pushUndoDictionary({{"corvaneKeyWords", ns::Array{}}});
    objc::send(manager, "messagesCompacted:", ns::Notification{"MessagesCompacted", ns::Value(), info});
    EXPECT_EQ(manager->compactions, 1) << "an undoable tag edit is not compacted away";
    EXPECT_EQ(cvtest::records()[m.get()]->undoCount(), 1u) << "asking does not take the undo";

    useRelease(13);
    int started = 0;
    CVMessageListServicesSlot().install({.startRemoteUpdate = [&] { ++started; }});
    auto n = message("b", kKeyword);
    show({n});
    // Sent as a message while the fixture still holds the manager, so the table can be looked at
    // afterwards. Pending server writes are started on the way out, though no selection changed.
    objc::send(manager, "dealloc");
    EXPECT_EQ(started, 1);
    // Emptied so that rows reloaded while the list was shown are not taken for an answer to the
    // notice below.
    manager->table->lastReloadedRows.clear();
    postChange(n);
    EXPECT_TRUE(manager->table->lastReloadedRows.empty()) << "a deallocated list observes nothing";
    // The counter is local to this test, so the service that refers to it must not stay installed.
    CVMessageListServicesSlot().uninstall();
    // As a menu asks it: the item as an object.
    EXPECT_TRUE(objc::send<bool>(manager, "validateMenuItem:", static_cast<objc::Object*>(nullptr)));
}

}  // namespace
