// The viewer's direct tag commands: what each changes, its one undo step, copy and paste of tag
// sets, and the message URL.
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Color.h"
#include "platform/foundation/Date.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/MessageColors.h"
#include "platform/mail/ui/MessageViewingPane.h"
#include "platform/foundation/NotificationCenter.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"
#include "tests/support/ThreadGuards.h"

namespace {

using viewertest::ViewerTest;
using viewertest::world;

// The tests show messages in the viewer, send it a command by its selector as a menu would, and
// compare the tags, the clipboard or the undo stack afterwards. The tag clipboard and the general
// pasteboard outlive a single test, so SetUp empties both. Commands that change tags are also
// checked through the shared undo manager, which should gain one step per command however many
// messages were selected.
class ViewerCommands : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        // nullopt means that no tag set was copied. An empty dictionary is something else: a valid
        // set whose pasting clears the target's tags.
        CVSetCorvanePasteboardData(std::nullopt);
        appkit::Pasteboard::general().resetForTesting();
    }
    // For actions that take just a sender, which is null here. Commands with real arguments are
    // sent with objc::send directly.
    void send(const char* action) { objc::send(viewer, action, static_cast<objc::Object*>(nullptr)); }
};

// Table of single commands. Each case starts from a new message carrying the tags in "before",
// selects it alone, runs the command and compares one key with "after"; a null "after" means the
// key must be gone.
TEST_F(ViewerCommands, PriorityAndDueDates) {
    // 1000 days plus ten hours, 86,436,000 seconds. A time other than midnight shows that moving
    // by days keeps the time of day: one day later is 86,522,400.
    const double tenOClock = 1000 * 86400.0 + 10 * 3600;
    struct Case {
        const char* name;
        std::function<void(objc::Object*)> command;
        // An empty dictionary gives an untagged message. The cases that must change nothing start
        // with a value instead, so that an accidental clearing would show.
        ns::Dictionary before;
        const char* key;
        ns::Value after;
    } cases[] = {
        {"priority 3",
         [](objc::Object* v) { objc::send(v, "setPriority:", int64_t{3}); },
         {},
         "corvanePriority",
         ns::Value(int64_t{3})},
        {"priority 0 clears",
         [](objc::Object* v) { objc::send(v, "setPriority:", int64_t{0}); },
         {{"corvanePriority", ns::Value(int64_t{2})}},
         "corvanePriority",
         ns::Value()},
        {"priority 9 is no priority: nothing changes",
         [](objc::Object* v) { objc::send(v, "setPriority:", int64_t{9}); },
         {{"corvanePriority", ns::Value(int64_t{2})}},
         "corvanePriority",
         ns::Value(int64_t{2})},
        {"a day later at 10:00",
         [](objc::Object* v) { objc::send(v, "moveDueDateByOffset:useTodayIfNoDate:", ns::Value(int64_t{1}), false); },
         {{"corvaneDueDate", ns::Value(ns::Date{tenOClock})}},
         "corvaneDueDate",
         ns::Value(ns::Date{tenOClock + 86400})},
        {"a week earlier",
         [](objc::Object* v) { objc::send(v, "moveDueDateByOffset:useTodayIfNoDate:", ns::Value(int64_t{-7}), false); },
         {{"corvaneDueDate", ns::Value(ns::Date{tenOClock})}},
         "corvaneDueDate",
         ns::Value(ns::Date{tenOClock - 7 * 86400})},
        {"no due date and no today: nothing",
         [](objc::Object* v) { objc::send(v, "moveDueDateByOffset:useTodayIfNoDate:", ns::Value(int64_t{1}), false); },
         {},
         "corvaneDueDate",
         ns::Value()},
        {"\"None\" clears",
         [](objc::Object* v) { objc::send(v, "setDueDate:", ns::Value("None")); },
         {{"corvaneDueDate", ns::Value(ns::Date{tenOClock})}},
         "corvaneDueDate",
         ns::Value()},
        {"a date is set",
         [&](objc::Object* v) { objc::send(v, "setDueDate:", ns::Value(ns::Date{tenOClock})); },
         {},
         "corvaneDueDate",
         ns::Value(ns::Date{tenOClock})},
        {"another value changes nothing",
         [](objc::Object* v) { objc::send(v, "setDueDate:", ns::Value("soon")); },
         {{"corvaneDueDate", ns::Value(ns::Date{tenOClock})}},
         "corvaneDueDate",
         ns::Value(ns::Date{tenOClock})},
    };
    // Counts on across the cases, so that no case meets the tags an earlier one left on a message.
    uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = message(id++, c.before);
        show({m}, {0});
        c.command(viewer.get());
        EXPECT_EQ(tag(m, c.key), c.after) << ns::toJSON(ns::Value(tagsOf(m)));
    }
}

// One of the two messages has a keyword already and the other has none, so a single undo has to
// restore two different earlier states.
TEST_F(ViewerCommands, OneUndoStepRestoresAndPostsWithoutRedo) {
    auto a = message(1, {{"corvaneKeyWords", strings({"Old"})}}), b = message(2);
    show({a, b}, {0, 1});
    int posted = 0;
    // The observer holds a reference to the local counter, so it has to be removed before the test
    // returns.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(kCVUndoWasPerformed,
                                                                     [&](const ns::Notification&) { ++posted; });
    objc::send(viewer, "addKeywords:", std::vector<std::string>{"Urgent"});
    EXPECT_EQ(tag(a, "corvaneKeyWords"), strings({"Old", "Urgent"}));
    EXPECT_EQ(tag(b, "corvaneKeyWords"), strings({"Urgent"}));
    // Two messages changed, but the command is one step.
    EXPECT_EQ(world().undo->undoCount(), 1u);
    EXPECT_EQ(world().undo->undoActionName(), "Add Keywords");
    ASSERT_TRUE(world().undo->undo());
    EXPECT_EQ(tag(a, "corvaneKeyWords"), strings({"Old"}));
    // The message had no keywords before, so undo has to take the key away and not leave an empty
    // list behind.
    EXPECT_TRUE(tag(b, "corvaneKeyWords").isNull());
    EXPECT_EQ(posted, 1);
    EXPECT_FALSE(world().undo->canRedo());
    ns::NotificationCenter::defaultCenter().removeObserver(token);
}

// First a table of copies, then three pastes onto one target that build on each other: a good set,
// a refused set and an empty set.
TEST_F(ViewerCommands, CopyAndPasteOfTagSets) {
    struct Case {
        const char* name;
        std::vector<ns::Dictionary> sources;
        std::optional<ns::Dictionary> copied;  // nullopt: the clipboard keeps what it had
    } cases[] = {
        {"shared project, keywords united",
         {{{"corvaneProject", ns::Value("A")}, {"corvaneKeyWords", strings({"x"})}},
          {{"corvaneProject", ns::Value("A")}, {"corvaneKeyWords", strings({"y"})}}},
         ns::Dictionary{{"corvaneProject", ns::Value("A")}, {"corvaneKeyWords", strings({"x", "y"})}}},
        {"projects in conflict",
         {{{"corvaneProject", ns::Value("A")}}, {{"corvaneProject", ns::Value("B")}}},
         std::nullopt},
        {"one untagged message: an empty set", {{}}, ns::Dictionary{}},
    };
    uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Put on the clipboard before each copy to tell the outcomes apart. A refused copy leaves
        // "before" in place, while copying one untagged message replaces it with an empty set.
        const ns::Dictionary marker{{"corvaneProject", ns::Value("before")}};
        CVSetCorvanePasteboardData(marker);
        mail::MessageList sources;
        std::set<long> rows;
        for (const auto& tags : c.sources) {
            // The row is the list's size before the message is appended, so the first source gets
            // row 0, the next row 1, and all sources end up selected.
            rows.insert(static_cast<long>(sources.size()));
            sources.push_back(message(id++, tags));
        }
        show(sources, rows);
        objc::send(viewer, "cvCopyTags:", static_cast<objc::Object*>(nullptr));
        EXPECT_EQ(CVCorvanePasteboardData(), c.copied.value_or(marker));
    }
    // Pasting replaces every tag of the targets; an empty set clears them.
    auto target = message(id++, {{"corvanePriority", ns::Value(int64_t{4})}});
    show({target}, {0});
    CVSetCorvanePasteboardData(ns::Dictionary{{"corvaneProject", ns::Value("A")}});
    send("cvPasteTags:");
    // The whole tag set is compared, which shows that the old priority 4 went away although the
    // pasted set does not mention priority.
    EXPECT_EQ(tagsOf(target), (ns::Dictionary{{"corvaneProject", ns::Value("A")}}));
    // A set with keys no tag set has is refused and changes nothing.
    CVSetCorvanePasteboardData(ns::Dictionary{{"corvaneProject", ns::Value("B")}, {"../../path", ns::Value("x")}});
    send("cvPasteTags:");
    // The refused set also held a valid project "B". The project staying "A" shows that the set is
    // refused as a whole and not stripped of its unknown key.
    EXPECT_EQ(tag(target, "corvaneProject"), ns::Value("A"));
    CVSetCorvanePasteboardData(ns::Dictionary{});
    send("cvPasteTags:");
    EXPECT_TRUE(tagsOf(target).empty()) << ns::toJSON(ns::Value(tagsOf(target)));
}

// Keyboard focus decides what copy and paste act on. With the message view as first responder it
// is the first message of the pane's conversation; with the table as first responder it is the
// list's selection.
TEST_F(ViewerCommands, CopyAndPasteInTheMessageViewActOnItsFirstMessage) {
    // The viewer's message pane, for this test only.
    static std::shared_ptr<mail::MessageViewingPaneViewController> pane;
    pane = mail::MessageViewingPaneViewController::make();
    objc::Class viewerClass = mail::MessageViewer::cls();
    // The method is added to the class, so it answers for any viewer until it is removed at the
    // end. The lambda captures nothing and reaches the pane through the static variable.
    objc::addMethod(viewerClass, "viewingPaneViewController",
                    [](mail::MessageViewer*) -> std::shared_ptr<objc::Object> { return pane; });
    auto messageView = mail::MUIWKWebView::make(appkit::makeRect(0, 200, 600, 200));
    world().window->contentView()->addSubview(messageView);

    auto shown = message(1, {{"corvaneProject", ns::Value("Shown")}});
    auto listed = message(2, {{"corvaneProject", ns::Value("Listed")}});
    auto second = message(3);
    // The list selects a message with another project, so the copied value tells which source was
    // used.
    show({listed}, {0});
    pane->conversation->messages = {shown, second};
    world().window->makeFirstResponder(messageView);
    send("cvCopyTags:");
    EXPECT_EQ(CVCorvanePasteboardData(), (ns::Dictionary{{"corvaneProject", ns::Value("Shown")}}));
    // Paste reaches the first message of the conversation, not the list's selection.
    pane->conversation->messages = {second, shown};
    // The order of the conversation was just reversed, so the untagged second message is now first
    // and receives the set copied from the other one.
    send("cvPasteTags:");
    EXPECT_EQ(tag(second, "corvaneProject"), ns::Value("Shown"));
    EXPECT_EQ(tag(listed, "corvaneProject"), ns::Value("Listed"));
    // An untagged first message leaves the clipboard as it was; the list's focus copies the list's.
    pane->conversation->messages = {message(4)};
    // This differs from the list, where copying one untagged message puts an empty set on the
    // clipboard.
    send("cvCopyTags:");
    EXPECT_EQ(CVCorvanePasteboardData(), (ns::Dictionary{{"corvaneProject", ns::Value("Shown")}}));
    world().window->makeFirstResponder(world().manager->table);
    send("cvCopyTags:");
    EXPECT_EQ(CVCorvanePasteboardData(), (ns::Dictionary{{"corvaneProject", ns::Value("Listed")}}));

    // Left in place, the method would go on answering for the viewers of later tests.
    objc::class_removeMethod(viewerClass, objc::sel_registerName("viewingPaneViewController"));
    pane.reset();
}

TEST_F(ViewerCommands, MessageURL) {
    // Three library entries with one Message-ID count as copies of one message, so the selection
    // still has a single URL.
    auto copies = {message(1, {}, "<same@example.org>"), message(2, {}, "<same@example.org>"),
                   message(3, {}, "<same@example.org>")};
    show(copies, {0, 1, 2});
    send("_CVcopyUrl:");
    auto& pasteboard = appkit::Pasteboard::general();
    // The angle brackets are part of the Message-ID and are percent-encoded, < as %3C and > as
    // %3E, while the @ stays as it is.
    EXPECT_EQ(pasteboard.stringForType(appkit::PasteboardTypeString), "message://%3Csame@example.org%3E");
    // Different Message-IDs: nothing is copied.
    pasteboard.resetForTesting();
    show({message(4), message(5)}, {0, 1});
    send("_CVcopyUrl:");
    EXPECT_FALSE(pasteboard.stringForType(appkit::PasteboardTypeString));
    // A crafted Message-ID stays inside the one URL.
    EXPECT_EQ(CVMessageURLForMessageID("<a?b#c/d e>"), "message://%3Ca%3Fb%23c%2Fd%20e%3E");
}

// Runs the same command with the setting off and on. The tags go both times; the red colour has to
// survive the first run and be gone after the second.
TEST_F(ViewerCommands, ClearAllResetsColoursOnlyWhenAsked) {
    for (bool clearColours : {false, true}) {
        SCOPED_TRACE(clearColours);
        CVDefaults::sharedDefaults().setBool(clearColours, "clearColorWithCorvane");
        auto box = mail::MFMailbox::make();
        auto store = mail::MFMessageStore::make(mail::MFMessageStore::cls(), box);
        // The message is built by hand here because it needs a mailbox with a store. The number 9
        // ties the two together: it is bound to the box and store here and named by the message
        // below.
        mail::LibraryMessages::bindMailbox(9, {nullptr, box, store});
        // Each run uses its own library id, 20 and then 21, so the second does not pick up the
        // first one's message.
        auto m = mail::LibraryMessages::addMessage({clearColours ? 21u : 20u, "<c@x>", "S", 0, 9});
        objc::send(m, "setCorvaneDataFromDictionary:", ns::Dictionary{{"corvaneProject", ns::Value("P")}});
        objc::send(m, "setColor:", std::optional<ns::Color>(ns::Color::calibratedRGB(1, 0, 0)));
        show({m}, {0});
        send("corvaneClearAll:");
        // The reset runs on a queue of its own, which the drain waits for as well. (The store's
        // colour call takes no colour as white.)
        cvtest::drainThreadQueues();
        EXPECT_TRUE(tagsOf(m).empty());
        const ns::Color red = ns::Color::calibratedRGB(1, 0, 0);
        // Compares with red and not with "no colour", since a reset message may read back as
        // white.
        EXPECT_EQ(objc::send<std::optional<ns::Color>>(m, "color") == red, !clearColours);
        EXPECT_EQ(world().undo->undoActionName(), "Clear Tags");
    }
}

// A command sent from another thread runs on the main thread, when the main loop next turns.
TEST_F(ViewerCommands, ACommandFromAnotherThreadRunsOnTheMainThread) {
    auto m = message(1);
    show({m}, {0});
    {
        // The inner block ends the helper thread's scope, so the command has been sent before the
        // tags are looked at.
        cvtest::JoinedThread other([&] { objc::send(viewer, "addKeywords:", std::vector<std::string>{"Later"}); });
    }
    EXPECT_TRUE(tag(m, "corvaneKeyWords").isNull()) << "not on the other thread";
    // Turning the main loop by hand is what lets the waiting command run; until then the message
    // has no keywords.
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(tag(m, "corvaneKeyWords"), strings({"Later"}));
    EXPECT_EQ(world().undo->undoCount(), 1u);
}

}  // namespace
