// The viewer window's small hooks: the tag toolbar item, the count line of tag mailboxes, the
// Option key of a mailbox click and the action used during drops.
#include <gtest/gtest.h>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Window.h"
#include "platform/mail/MailToolbar.h"
#include "platform/runtime/Implementation.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/viewer/CVViewerWindowHooks.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

namespace {

using ItemRef = std::shared_ptr<mail::ToolbarItem>;

// Sends the viewer the host's own selectors and checks what its hooks make of the answers for
// toolbar items, the count line, mailbox clicks and drops. For clicks and drops, the method under
// the CV-prefixed name, through which a hook reaches the host's handling, is replaced by a
// recorder that notes what arrives there. The mailbox list returned here is shared state: the
// selectedMailboxes method answers with it, and the fixture empties it before and after a test.
mail::MailboxList& shownMailboxes() {
    static mail::MailboxList boxes;
    return boxes;
}

class ViewerWindowHooksTest : public viewertest::ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        // The method belongs to the class and outlives the test's viewer, so it is added once for
        // the whole program. What changes between tests is the list it reads.
        static const bool once = [] {
            objc::addMethod(mail::MessageViewer::cls(), "selectedMailboxes",
                            [](mail::MessageViewer*) { return shownMailboxes(); });
            return true;
        }();
        (void)once;
        shownMailboxes().clear();
    }
    // The modifier keys, the current event and the mailbox list are global; an Option key left
    // down here would still be held in the next test.
    void TearDown() override {
        appkit::setCurrentModifierFlagsForTesting(0);
        appkit::setCurrentEventForTesting(nullptr);
        shownMailboxes().clear();
        ViewerTest::TearDown();
    }
    // Type 0 means an ordinary mailbox: the setter is not called at all, so the box carries no tag
    // type.
    static mail::MailboxRef tagMailbox(const std::string& title, int64_t type) {
        auto box = mail::MFMailbox::make();
        box->setMailboxName(title);
        if (type) objc::send(box, "setCorvaneMailboxType:", type);
        return box;
    }
    // A toolbar whose definitions hold the tag item, as the bundle's toolbar file adds it.
    static std::shared_ptr<mail::Toolbar> toolbarWithTagItem() {
        // The class name can be registered only once, hence the static; each call still makes a
        // new toolbar.
        static objc::Class cls =
            objc::ClassBuilder("TagItemTestToolbar", mail::Toolbar::cls())
                .method("configureToolbarItems",
                        [](mail::Toolbar*) {
                            // The identifier appears three times: as the key of the definition,
                            // inside it, and in the list of all items. The image name matches no
                            // image, which gives the test its item without one.
                            return ns::Value(ns::Dictionary{
                                {"corvaneTogglePanel:",
                                 ns::Value(ns::Dictionary{{"identifier", ns::Value("corvaneTogglePanel:")},
                                                          {"action", ns::Value("corvaneTogglePanel:")},
                                                          {"title", ns::Value("Tags")},
                                                          {"help", ns::Value("Show the tagging window")},
                                                          {"image", ns::Value("NoSuchImage")}})},
                                {"AllToolbarItems", ns::Value(ns::Array{ns::Value("corvaneTogglePanel:")})}});
                        })
                .registerClass();
        return objc::createInstance<mail::Toolbar>(cls);
    }
};

TEST_F(ViewerWindowHooksTest, TheTagToolbarItemNeedsASelectedMessage) {
    viewer->toolbar = toolbarWithTagItem();
    auto item =
        objc::send<ItemRef>(viewer, "toolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:",
                            std::shared_ptr<objc::Object>(viewer->toolbar), std::string("corvaneTogglePanel:"), true);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->identifier, "corvaneTogglePanel:");
    EXPECT_EQ(item->label, "Tags");
    EXPECT_EQ(item->action, "corvaneTogglePanel:");
    EXPECT_FALSE(item->image) << "a missing image leaves the item without one";
    // Nothing is selected yet, so the item is refused; it is accepted below once row 0 is
    // selected.
    EXPECT_FALSE(objc::send<bool>(viewer, "validateToolbarItem:", item));
    auto m = message(1);
    show({m}, {0});
    EXPECT_TRUE(objc::send<bool>(viewer, "validateToolbarItem:", item));
    auto other = mail::ToolbarItem::make("flag", nullptr);
    // Without rows the selection is empty again, the state in which the tag item was refused. That
    // the other item is still accepted shows that the hook looks at which item it is asked about.
    show({m});
    EXPECT_TRUE(objc::send<bool>(viewer, "validateToolbarItem:", other)) << "other items keep the host's answer";
    EXPECT_FALSE(objc::send<ItemRef>(viewer, "toolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:",
                                     std::shared_ptr<objc::Object>(viewer->toolbar), std::string("unknown"), true));
}

// The unread figure goes only when the selected mailboxes are tag mailboxes throughout. One
// ordinary mailbox among them keeps it, and so does an empty selection, which a bare "all are tag
// mailboxes" check would get wrong.
TEST_F(ViewerWindowHooksTest, TagMailboxesShowNoUnreadFigure) {
    auto keyword = tagMailbox("Urgent", 1), inbox = tagMailbox("Inbox", 0);
    auto line = [&](mail::MailboxList boxes) {
        shownMailboxes() = std::move(boxes);
        // omitUnread is passed as false, so a line without the figure is the hook's doing and not
        // the caller's wish.
        return objc::send<std::string>(viewer, "_countStringForType:isDrafts:omitUnread:totalCount:", int64_t{0}, false,
                                       false, int64_t{12});
    };
    EXPECT_EQ(line({keyword}), "12 messages");
    EXPECT_EQ(line({keyword, inbox}), "12 messages, 0 unread");
    EXPECT_EQ(line({}), "12 messages, 0 unread");
}

TEST_F(ViewerWindowHooksTest, OptionFlagOnlyForAMouseSelection) {
    // Static, so that the lambda below can write to it without a capture.
    static bool seen = false;
    // The host's handling (reached through the hook's own name) reads the flag.
    auto host = [](mail::MessageViewer*, std::shared_ptr<objc::Object>) {
        seen = CVThread::corvaneThreadFlag("MailboxSelectionOptionKeyIsDown");
    };
    objc::class_replaceMethod(mail::MessageViewer::cls(), objc::sel_registerName("CVmailboxSelectionChanged:"),
                              objc::imp(host), objc::typeEncodingOf(host));
    // The first and last rows hold the same modifier and differ only in the event, so the kind of
    // event decides as well as the key.
    struct Case {
        const char* name;
        appkit::EventType type;
        uint64_t modifiers;
        bool flagged;
    } cases[] = {{"click with Option", appkit::EventType::LeftMouseDown, appkit::EventModifierFlagOption, true},
                 {"click", appkit::EventType::LeftMouseDown, 0, false},
                 {"key with Option", appkit::EventType::KeyDown, appkit::EventModifierFlagOption, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Modifiers and current event are two separate settings, and both have to be in place
        // before the selector is sent.
        appkit::setCurrentModifierFlagsForTesting(c.modifiers);
        appkit::setCurrentEventForTesting(c.type == appkit::EventType::KeyDown
                                              ? appkit::Event::keyDown(appkit::KeyCode::DownArrow, c.modifiers)
                                              : appkit::Event::mouseEvent(c.type, {10, 10}, c.modifiers));
        objc::send(viewer, "mailboxSelectionChanged:", std::shared_ptr<objc::Object>());
        EXPECT_EQ(seen, c.flagged);
        // The flag may be up only while the host handles the click. Left up, it would make a later
        // plain click look like one with Option.
        EXPECT_FALSE(CVThread::corvaneThreadFlag("MailboxSelectionOptionKeyIsDown"));
    }
}

TEST_F(ViewerWindowHooksTest, ADropAsksForTheMoveTargets) {
    static std::vector<std::string> asked;
    auto host = [](mail::MessageViewer*, std::string action) {
        asked.push_back(action);
        return mail::MessageList{};
    };
    objc::class_replaceMethod(mail::MessageViewer::cls(), objc::sel_registerName("CVmessagesTargetedByAction:"),
                              objc::imp(host), objc::typeEncodingOf(host));
    // The list is static and outlives the test, so a repeated run has to start by emptying it.
    asked.clear();
    objc::send<mail::MessageList>(viewer, "messagesTargetedByAction:", std::string("copyMessages:"));
    // The flag sits on the thread, not on the viewer. While it is up, the same "copyMessages:"
    // request reaches the host as "moveMessagesToMailbox:"; it is lowered again before the check
    // so that nothing later sees it.
    CVThread::setCorvaneThreadFlag(kCVDraggingToTagMailboxFlag, true);
    objc::send<mail::MessageList>(viewer, "messagesTargetedByAction:", std::string("copyMessages:"));
    CVThread::setCorvaneThreadFlag(kCVDraggingToTagMailboxFlag, false);
    EXPECT_EQ(asked, (std::vector<std::string>{"copyMessages:", "moveMessagesToMailbox:"}));
}

}  // namespace
