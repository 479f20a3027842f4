// The viewer's road to the tagging window: the one dictionary it shows for several messages, the
// identifiers it opens with, what a closed window writes back into each message, and the messages
// of the message view when it has the focus.
#include "platform/appkit/Animation.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TextView.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/ConversationSearch.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/ui/EmailView.h"
#include "platform/mail/ui/MessageViewingPane.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagwindow/CVPopUpTaggingWindowController.h"
#include "src/tagwindow/CorvaneController.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

namespace {

using viewertest::ViewerTest;

// Follows tags from messages into the tagging window and back. The first tests call the merging,
// editing and copy-selecting functions directly on library messages. The later ones send the
// viewer its commands, run the main loop until cvTagWindowState reports an open window, and read
// the tags it started with from that state. Viewer, table and selection come from the shared
// world(). Where a window has opened, the same command sent again closes it, so the commands go in
// pairs.
class ViewerWindowRoad : public ViewerTest {};

// Keyword lists are united in order of first appearance: A, B and B, C give A, B, C. A single
// value survives only if both messages have it; X against Y, or X against nothing, gives the mixed
// marker. The note-as-subject flag has a rule of its own: set on the second message only it gives
// true, set on both it gives the marker.
TEST_F(ViewerWindowRoad, MergingSeveralMessages) {
    const ns::Value X("X"), Y("Y"), yes(true), multiple = CorvaneData::multiple();
    struct Case {
        const char* name;
        ns::Dictionary first, second;
        const char* key;
        ns::Value merged;  // null: the key is absent
        // Tells which keyword item the window gets: MultiMessageKeywords when the lists differ,
        // even if only in order, otherwise the plain Keywords. Rows without keywords expect the
        // plain one too.
        bool multiKeywords;
    } cases[] = {
        {"keyword lists that differ",
         {{"corvaneKeyWords", strings({"A", "B"})}},
         {{"corvaneKeyWords", strings({"B", "C"})}},
         "corvaneKeyWords",
         strings({"A", "B", "C"}),
         true},
        {"the same keywords in another order",
         {{"corvaneKeyWords", strings({"A", "B"})}},
         {{"corvaneKeyWords", strings({"B", "A"})}},
         "corvaneKeyWords",
         strings({"A", "B"}),
         true},
        {"the same keywords",
         {{"corvaneKeyWords", strings({"A"})}},
         {{"corvaneKeyWords", strings({"A"})}},
         "corvaneKeyWords",
         strings({"A"}),
         false},
        {"keywords on the first only",
         {{"corvaneKeyWords", strings({"A"})}},
         {},
         "corvaneKeyWords",
         strings({"A"}),
         true},
        {"projects X and Y", {{"corvaneProject", X}}, {{"corvaneProject", Y}}, "corvaneProject", multiple, false},
        {"no project, then X", {}, {{"corvaneProject", X}}, "corvaneProject", multiple, false},
        {"X, then no project", {{"corvaneProject", X}}, {}, "corvaneProject", multiple, false},
        {"the same project", {{"corvaneProject", X}}, {{"corvaneProject", X}}, "corvaneProject", X, false},
        {"note as subject on the second only",
         {{"corvaneAnnotation", ns::Value("n")}},
         {{"corvaneAnnotation", ns::Value("n")}, {"corvaneShowNoteAsSubject", yes}},
         "corvaneShowNoteAsSubject",
         yes,
         false},
        {"note as subject on both",
         {{"corvaneAnnotation", ns::Value("n")}, {"corvaneShowNoteAsSubject", yes}},
         {{"corvaneAnnotation", ns::Value("n")}, {"corvaneShowNoteAsSubject", yes}},
         "corvaneShowNoteAsSubject",
         multiple,
         false},
    };
    // Each row takes two fresh ids (1 and 2, then 3 and 4), so its messages never meet those of an
    // earlier row.
    uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const mail::MessageList messages{message(id, c.first), message(id + 1, c.second)};
        id += 2;
        // The identifiers are made first because the merge takes them; they are checked only after
        // it, as the merge leaves them.
        std::vector<std::string> identifiers = CVWindowItemIdentifierForMessages(messages);
        const ns::Dictionary merged = CVMergedTagDictionary(messages, identifiers);
        auto found = merged.find(c.key);
        if (c.merged.isNull())
            EXPECT_EQ(found, merged.end());
        else
            EXPECT_EQ(found == merged.end() ? ns::Value() : found->second, c.merged) << ns::toJSON(ns::Value(merged));
        // The two items exclude each other. Counting also catches a plain Keywords item that is
        // listed twice, which a simple search would miss.
        const bool multi = std::count(identifiers.begin(), identifiers.end(), "MultiMessageKeywords") == 1;
        EXPECT_EQ(multi, c.multiKeywords);
        EXPECT_EQ(std::count(identifiers.begin(), identifiers.end(), "Keywords"), c.multiKeywords ? 0 : 1);
    }
}

// The messages carry no tags, so their number alone decides: one keeps the item, two lose it.
TEST_F(ViewerWindowRoad, OnlyOneMessageKeepsTheCalendarItem) {
    auto has = [](const std::vector<std::string>& ids) {
        return std::find(ids.begin(), ids.end(), "Calendar") != ids.end();
    };
    EXPECT_TRUE(has(CVWindowItemIdentifierForMessages({message(1)})));
    EXPECT_FALSE(has(CVWindowItemIdentifierForMessages({message(2), message(3)})));
}

// As an edit, the mixed marker leaves each message its own value and a null clears it. An appended
// note is joined without a separator: "a" and "x" give "ax", and a message without a note gets
// just "x". For keywords the added and removed lists are applied to each message's own list: A, B
// without B and with D gives A, D, and the united list in the same edits is not written.
TEST_F(ViewerWindowRoad, ClosedWindowEditsWrittenPerMessage) {
    const ns::Value multiple = CorvaneData::multiple();
    struct Case {
        const char* name;
        ns::Dictionary first, second, edits;
        const char* key;
        ns::Value firstAfter, secondAfter;
    } cases[] = {
        {"an untouched mixed project keeps each",
         {{"corvaneProject", ns::Value("X")}},
         {{"corvaneProject", ns::Value("Y")}},
         {{"corvaneProject", multiple}},
         "corvaneProject",
         ns::Value("X"),
         ns::Value("Y")},
        {"a cleared project is cleared on both",
         {{"corvaneProject", ns::Value("X")}},
         {{"corvaneProject", ns::Value("Y")}},
         {{"corvaneProject", ns::Value()}},
         "corvaneProject",
         ns::Value(),
         ns::Value()},
        {"an appended note follows each note",
         {{"corvaneAnnotation", ns::Value("a")}},
         {},
         {{"corvaneAnnotation", ns::Value("x")}, {"appendNote", ns::Value(true)}},
         "corvaneAnnotation",
         ns::Value("ax"),
         ns::Value("x")},
        {"a note without the append flag replaces",
         {{"corvaneAnnotation", ns::Value("a")}},
         {},
         {{"corvaneAnnotation", ns::Value("x")}},
         "corvaneAnnotation",
         ns::Value("x"),
         ns::Value("x")},
        {"added and removed keywords edit each list",
         {{"corvaneKeyWords", strings({"A", "B"})}},
         {{"corvaneKeyWords", strings({"B", "C"})}},
         {{"corvaneKeyWords", strings({"A", "B", "C"})},
          {"MultiMessagesAddedKeywords", strings({"D"})},
          {"MultiMessagesRemovedKeywords", strings({"B"})}},
         "corvaneKeyWords",
         strings({"A", "D"}),
         strings({"C", "D"})},
    };
    uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = message(id, c.first), second = message(id + 1, c.second);
        id += 2;
        CVApplyTagEdits(c.edits, {first, second});
        // A cleared key is compared with null, so the check does not tell a key that is gone from
        // one that holds null. The whole dictionary is printed on failure, which does show it.
        EXPECT_EQ(tag(first, c.key), c.firstAfter) << ns::toJSON(ns::Value(tagsOf(first)));
        EXPECT_EQ(tag(second, c.key), c.secondAfter) << ns::toJSON(ns::Value(tagsOf(second)));
    }
}

TEST_F(ViewerWindowRoad, AnUnchangedMessageIsNotWritten) {
    auto same = message(1, {{"corvaneProject", ns::Value("X")}});
    auto other = message(2, {{"corvaneProject", ns::Value("Y")}});
    // The result counts the messages written. The first already has project X and is passed over,
    // so only the second counts.
    EXPECT_EQ(CVApplyTagEdits({{"corvaneProject", ns::Value("X")}}, {same, other}), 1u);
    EXPECT_EQ(tag(other, "corvaneProject"), ns::Value("X"));
}

// Library messages of a mailbox whose size is their library id's last digit (so 12 and 22 have one size).
objc::Class sizedMessageClass() {
    // Registered once and kept, since the test asks for the class twice, once for each mailbox it
    // binds.
    static objc::Class cls =
        objc::ClassBuilder("CVTestSizedMessage", mail::MFLibraryMessage::cls())
            .method("messageSize", [](mail::MFLibraryMessage* self) { return self->storedLibraryID() % 10; })
            .registerClass();
    return cls;
}

// Hidden copies are deleted from the server only when both answers of the list agree and the copy
// is the visible message's twin: the same Message-ID, mailbox and size, and it has a server id.
TEST_F(ViewerWindowRoad, HiddenCopiesSafeToDelete) {
    auto inbox = mail::MFMailbox::make(), other = mail::MFMailbox::make();
    // The mailboxes are bound before the messages are added, because each message names its
    // mailbox by these numbers.
    mail::LibraryMessages::bindMailbox(1, {sizedMessageClass(), inbox, nullptr});
    mail::LibraryMessages::bindMailbox(2, {sizedMessageClass(), other, nullptr});
    auto add = [](uint64_t id, int64_t box, const char* messageID, const char* remoteID) {
        return mail::LibraryMessages::addMessage({id, messageID, "Subject", 0, box, "", remoteID});
    };
    // Apart from the twin, each copy misses the mark in one point only, so each condition is
    // tested alone. 23 has size 3 instead of 2, 32 another Message-ID, 42 another mailbox, 52 no
    // server id, and 62 matches in all of these but is missing from the second list.
    auto shown = add(12, 1, "<same@x>", "100");
    auto twin = add(22, 1, "<same@x>", "101");
    auto otherSize = add(23, 1, "<same@x>", "102");
    auto otherID = add(32, 1, "<other@x>", "103");
    auto otherBox = add(42, 2, "<same@x>", "104");
    auto noServerID = add(52, 1, "<same@x>", "");
    auto unlisted = add(62, 1, "<same@x>", "106");
    const mail::MessageList expanded{shown, twin, otherSize, otherID, otherBox, noServerID, unlisted};
    const mail::MessageList listed{shown, twin, otherSize, otherID, otherBox, noServerID};
    // The visible message is in both lists and matches itself, yet it must not be returned, or the
    // copy the user sees would be deleted along with the hidden one.
    EXPECT_EQ(CVHiddenCopiesToDelete(expanded, {shown}, listed), mail::MessageList{twin});
}

}  // namespace

namespace {

TEST_F(ViewerWindowRoad, WithTheFocusInTheMessageViewTheConversationIsTagged) {
    // Static, so that the method added to the viewer class can read it without a capture.
    static std::shared_ptr<mail::MessageViewingPaneViewController> pane;
    pane = mail::MessageViewingPaneViewController::make();
    objc::Class viewerClass = mail::MessageViewer::cls();
    objc::addMethod(viewerClass, "viewingPaneViewController",
                    [](mail::MessageViewer*) -> std::shared_ptr<objc::Object> { return pane; });
    auto messageView = mail::MUIWKWebView::make(appkit::makeRect(0, 200, 600, 200));
    // The view has to be in the window before it is made first responder further down.
    viewertest::world().window->contentView()->addSubview(messageView);
    messageView->addSubview(pane->conversation->headerView);
    viewertest::world().window->makeKeyAndOrderFront();

    // Only the conversation's messages have a project, so an "A" in the window cannot come from
    // the list's selection. Both have the same one, so merging them keeps "A" instead of the mixed
    // marker.
    auto listed = message(1), shown = message(2, {{"corvaneProject", ns::Value("A")}}),
         copy = message(3, {{"corvaneProject", ns::Value("A")}});
    show({listed}, {0});
    pane->conversation->messages = {shown};
    pane->conversation->duplicates = {copy};
    viewertest::world().window->makeFirstResponder(messageView);
    // The cast gives the null sender an object pointer type; a bare nullptr would pass a type of
    // its own.
    objc::send(viewer, "corvaneTagMessage:", static_cast<objc::Object*>(nullptr));
    // The conversation's messages with their duplicates are tagged, not the list's selection.
    EXPECT_EQ(objc::send<mail::MessageList>(viewer, "messagesForTagging"), (mail::MessageList{shown, copy}));
    // The window opens while the main loop runs, so the state is polled for up to five seconds.
    // Running out of time does not fail here; the check on "open" below does that.
    ns::RunLoop::main().runUntil([&] { return objc::send<ns::Value>(viewer, "cvTagWindowState")["open"].boolValue(); },
                                 5.0);
    const ns::Value state = objc::send<ns::Value>(viewer, "cvTagWindowState");
    EXPECT_TRUE(state["open"].boolValue());
    EXPECT_EQ(state["initial"]["corvaneProject"], ns::Value("A"));
    objc::send(viewer, "corvaneTagMessage:", static_cast<objc::Object*>(nullptr));  // closes it again

    // The method was added to the host's class, which the viewers of later tests share, so it has
    // to be taken off again. Only then is the pane it answers with released.
    objc::class_removeMethod(viewerClass, objc::sel_registerName("viewingPaneViewController"));
    pane.reset();
}

}  // namespace

namespace {

// Selected rows out of sight: the window opens over the first of them, scrolled into view.
TEST_F(ViewerWindowRoad, TheAnchorRowIsScrolledIntoView) {
    auto& table = viewertest::world().manager->table;
    auto scroll = appkit::ScrollView::make(appkit::makeRect(0, 0, 600, 100));
    // The table leaves the window's content view before it becomes the document of the scroll
    // view, whose height of 100 limits what is visible.
    table->removeFromSuperview();
    scroll->setDocumentView(table);
    viewertest::world().window->contentView()->addSubview(scroll);
    // The focus is given again after the move, so that the command finds it in the message list.
    viewertest::world().window->makeFirstResponder(table);
    mail::MessageList shown;
    for (uint64_t id = 1; id <= 40; ++id) shown.push_back(message(id));
    // Rows count from zero: rows 30 and 31 are the messages with ids 31 and 32. The first of the
    // two is the one that has to come into view.
    show(shown, {30, 31});
    // show() sets the message lists directly, so the table is told to reload before it is asked
    // where a row lies.
    objc::send(table, "reloadData");
    const appkit::Rect row = table->rectOfRow(30);
    // The whole height of the row must be visible, not just a part. The row's place is fixed,
    // while the visible area is read afresh on each call.
    auto inSight = [&] {
        const appkit::Rect visible = table->visibleRect();
        return visible.minY() <= row.minY() && row.maxY() <= visible.maxY();
    };
    // If the row were in sight from the start, the check after the command would prove nothing, so
    // the test stops here.
    ASSERT_FALSE(inSight());
    objc::send(viewer, "corvaneTagMessage:", static_cast<objc::Object*>(nullptr));
    EXPECT_TRUE(inSight());
    objc::send(viewer, "corvaneTagMessage:", static_cast<objc::Object*>(nullptr));  // closes it again
}

// Hosts before 10.9: the message view shows the viewing pane's content controller's message, and
// a multiple selection is tagged by the viewing pane itself.
class ViewerOnOlderHosts : public ViewerTest {
protected:
    std::string release() const override { return "10.8.5"; }
};

// What the older pane's methods answer with. They read it at each call, so a test can change the
// message or take the content controller away between two commands.
struct OlderPane {
    mail::MessageRef action;
    std::shared_ptr<objc::Object> content;  // the content controller of `action`, or none
    // One entry for each tagMessagesForIdentifiers: call, holding the identifiers passed.
    std::vector<std::vector<std::string>> tagged;
};
OlderPane& olderPane() {
    static OlderPane pane;
    return pane;
}

// The host's 10.8 viewing pane and content controller, as far as the viewer asks them.
std::shared_ptr<objc::Object> makeOlderPane(const std::shared_ptr<appkit::View>& header) {
    // The three classes are registered on the first call and reused afterwards; the objects are
    // new each time.
    static objc::Class pane =
        objc::ClassBuilder("MessageViewingPaneController", "NSObject")
            .method("actionMessage", [](objc::Object*) { return olderPane().action; })
            .method("contentControllerForMessage:",
                    [](objc::Object*, mail::MessageRef m) {
                        // Any message other than the one acted on gets no controller, and neither
                        // does that one while `content` is empty.
                        return m == olderPane().action ? olderPane().content : nullptr;
                    })
            .method("tagMessagesForIdentifiers:",
                    [](objc::Object*, std::vector<std::string> ids) { olderPane().tagged.push_back(std::move(ids)); })
            .registerClass();
    // Declared and assigned in two steps: an initializer would run only once and keep the header
    // of the first call for good.
    static std::shared_ptr<appkit::View> headerView;
    headerView = header;
    // One object plays both the content view and the message view by answering with itself, so
    // either way of asking ends at the same header view.
    static objc::Class views =
        objc::ClassBuilder("CVTestOlderMessageViews", "NSObject")
            .method("messageContentView", [](objc::Object* self) { return self->shared_from_this(); })
            .method("messageView", [](objc::Object* self) { return self->shared_from_this(); })
            .method("headerView", [](objc::Object*) { return std::static_pointer_cast<objc::Object>(headerView); })
            .registerClass();
    static objc::Class content =
        // A name of its own: the host's body views register the real class in this program too.
        objc::ClassBuilder("CVTestOlderContentController", "NSObject")
            .method("message", [](objc::Object*) { return olderPane().action; })
            .method("messageContentView", [](objc::Object*) { return objc::class_createInstance(views); })
            .registerClass();
    // Besides returning the pane, the call leaves the content controller in olderPane(), where the
    // test picks it up.
    olderPane().content = objc::class_createInstance(content);
    return objc::class_createInstance(pane);
}

TEST_F(ViewerOnOlderHosts, TheMessageViewTagsTheShownMessageAndThePaneItsSelection) {
    static std::shared_ptr<objc::Object> pane;
    // The host's own header view class: this program registers it with the 10.8 body views.
    auto header = objc::createInstance<mail::MessageHeaderView>(mail::MessageHeaderView::cls());
    header->setFrame(appkit::makeRect(0, 300, 600, 100));
    viewertest::world().window->contentView()->addSubview(header);
    viewertest::world().window->makeKeyAndOrderFront();
    pane = makeOlderPane(header);
    objc::Class viewerClass = mail::MessageViewer::cls();
    // This is the older host's selector; the pane of the newer hosts is asked for as
    // viewingPaneViewController.
    objc::addMethod(viewerClass, "viewingPaneController", [](mail::MessageViewer*) { return pane; });

    // The selected message has no project and the shown one has "A", so the tags of the window
    // tell which of them it opened for.
    auto listed = message(1), shown = message(2, {{"corvaneProject", ns::Value("A")}});
    show({listed}, {0});
    olderPane().action = shown;
    // The message's body has the focus.
    auto body = appkit::TextView::make(appkit::makeRect(0, 200, 600, 100));
    viewertest::world().window->contentView()->addSubview(body);
    viewertest::world().window->makeFirstResponder(body);
    // No content controller for the message acted on: nothing opens.
    auto content = olderPane().content;
    // The controller stays alive in `content` and is put back for the last part of the test.
    olderPane().content.reset();
    objc::send(viewer, "corvaneTagMessage:", static_cast<objc::Object*>(nullptr));
    // Although a message is selected in the list, the viewer does not fall back to it while the
    // focus is in the message view.
    EXPECT_TRUE(objc::send<mail::MessageList>(viewer, "messagesForTagging").empty());
    EXPECT_FALSE(objc::send<ns::Value>(viewer, "cvTagWindowState")["open"].boolValue());

    // The multiple-selection placeholder's messages go to the pane's own window.
    objc::objc_setAssociatedObject(pane.get(), objc::sel_registerName("CorvaneMultipleSelectedMessages"),
                                   mail::MessageList{listed, shown});
    objc::send(viewer, "corvaneTogglePanelForMessage:", static_cast<objc::Object*>(nullptr));
    // The expected value is a list holding one empty list: the pane was called exactly once, with
    // no identifiers.
    EXPECT_EQ(olderPane().tagged, (std::vector<std::vector<std::string>>{{}}));
    EXPECT_FALSE(objc::send<ns::Value>(viewer, "cvTagWindowState")["open"].boolValue());
    // An empty list ends the multiple selection, so that the next command goes to the shown
    // message and not to the pane.
    objc::objc_setAssociatedObject(pane.get(), objc::sel_registerName("CorvaneMultipleSelectedMessages"),
                                   mail::MessageList{});

    // A one-item command with the focus in the message view opens the whole window for the shown
    // message.
    olderPane().content = content;
    objc::send(viewer, "corvaneSetNote:", static_cast<objc::Object*>(nullptr));
    EXPECT_EQ(objc::send<mail::MessageList>(viewer, "messagesForTagging"), mail::MessageList{shown});
    ns::RunLoop::main().runUntil([&] { return objc::send<ns::Value>(viewer, "cvTagWindowState")["open"].boolValue(); },
                                 5.0);
    const ns::Value state = objc::send<ns::Value>(viewer, "cvTagWindowState");
    EXPECT_TRUE(state["open"].boolValue());
    EXPECT_EQ(state["initial"]["corvaneProject"], ns::Value("A"));
    objc::send(viewer, "corvaneSetNote:", static_cast<objc::Object*>(nullptr));  // closes it again

    objc::class_removeMethod(viewerClass, objc::sel_registerName("viewingPaneController"));
    pane.reset();
    // The state is static and would otherwise hold on to the messages and the controller after the
    // test is torn down.
    olderPane() = OlderPane{};
}

}  // namespace

namespace {

// Option held: the window's first tags come from the selected message's whole conversation (a key
// press with Option does not widen); the messages written stay the selection.
TEST_F(ViewerWindowRoad, OptionWidensTheFirstTagsToWholeConversations) {
    auto shown = message(1, {{"corvaneProject", ns::Value("A")}}),
         sibling = message(2, {{"corvaneProject", ns::Value("B")}}),
         other = message(3, {{"corvaneProject", ns::Value("C")}});
    // The first two messages share conversation 7 and the third is alone in 8. The sibling is left
    // out of the list on purpose: widening has to find it through the conversation, not among the
    // rows shown.
    mail::ConversationSearch::setConversationID(shown, 7);
    mail::ConversationSearch::setConversationID(sibling, 7);
    mail::ConversationSearch::setConversationID(other, 8);
    show({shown, other}, {0});
    // Opens the window, reads the project it started with and closes it again, so that each call
    // begins with no window open.
    auto initialProject = [&] {
        objc::send(viewer, "corvaneTagMessage:", static_cast<objc::Object*>(nullptr));
        // Shown whole (past its opening), so that the command again closes it.
        ns::RunLoop::main().runUntil(
            [&] {
                // The window controller and its window may not exist yet while the loop runs, so
                // each is checked before it is used.
                auto bubble = objc::send<std::shared_ptr<CorvaneController>>(viewer, "corvaneController")
                                  ->taggingWindowController();
                return bubble && bubble->window() && bubble->window()->isVisible();
            },
            5.0);
        const ns::Value project = objc::send<ns::Value>(viewer, "cvTagWindowState")["initial"]["corvaneProject"];
        EXPECT_EQ(objc::send<mail::MessageList>(viewer, "messagesForTagging"), mail::MessageList{shown});
        objc::send(viewer, "corvaneTagMessage:", static_cast<objc::Object*>(nullptr));  // closes it again
        // Waiting for the end of the closing matters: sent to a window still open, the next call's
        // command would close it instead of opening one.
        ns::RunLoop::main().runUntil(
            [&] { return !objc::send<ns::Value>(viewer, "cvTagWindowState")["open"].boolValue(); }, 5.0);
        return project;
    };
    EXPECT_EQ(initialProject(), ns::Value("A"));
    // The command comes from a click (a key press before it would not widen).
    appkit::setCurrentEventForTesting(appkit::Event::mouseEvent(appkit::EventType::LeftMouseUp, {0, 0}));
    appkit::setCurrentModifierFlagsForTesting(appkit::EventModifierFlagOption);
    // The third message's "C" plays no part, as it belongs to another conversation.
    EXPECT_EQ(initialProject(), ns::Value("<multiple>")) << "A and B in one conversation";
    // Option is still held from above and only the event changes, so it is the key press that
    // prevents the widening.
    appkit::setCurrentEventForTesting(appkit::Event::keyDown(0, appkit::EventModifierFlagOption));
    EXPECT_EQ(initialProject(), ns::Value("A"));
    // Event, modifiers and conversation numbers are global and not part of the viewer, so the test
    // puts them back itself.
    appkit::setCurrentEventForTesting(nullptr);
    appkit::setCurrentModifierFlagsForTesting(0);
    mail::ConversationSearch::reset();
}

}  // namespace
