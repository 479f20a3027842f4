/*
 * Adds toolbar, message count and selection methods to the viewer's runtime class, once per
 * process. Toolbar items are made from definitions the viewer's toolbar supplies, fetched by
 * selector at each request. The count text and the targeted messages rest on the viewer's
 * selection, which is taken as empty when the viewer does not answer the selector for it.
 */
#include "platform/mail/MessageViewerPeriphery.h"

#include "platform/mail/MFMailbox.h"
#include "platform/mail/MailToolbar.h"
#include "platform/mail/MessageViewer.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using ItemRef = std::shared_ptr<ToolbarItem>;

// With the empty list the unread sum in the count text stays 0.
MailboxList selectedMailboxesOf(MessageViewer* viewer) {
    if (!objc::respondsToSelector(viewer, "selectedMailboxes")) return {};
    return objc::send<MailboxList>(viewer, "selectedMailboxes");
}

}  // namespace

void registerViewerPeripheryMethods() {
    // The static's initializer runs the additions on the first call only; later calls do nothing.
    // Asking for the class inside it registers the viewer if nothing has yet.
    static const bool registered = [] {
        objc::Class viewer = MessageViewer::cls();
        objc::addMethod(viewer, "_toolbarItems",
                        [](MessageViewer* self) { return self->toolbar->configureToolbarItems(); });
        objc::addMethod(viewer, "toolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:",
                        [](MessageViewer* self, ObjectRef, std::string identifier, bool) -> ItemRef {
                            // Asked through the runtime, not from the toolbar directly, so a
                            // replaced "_toolbarItems" also decides which items can be made.
                            const ns::Value definition = objc::send<ns::Value>(self, "_toolbarItems")[identifier];
                            if (!definition.isDictionary()) return nullptr;
                            // Each call makes a new item without a view, and fills in only its
                            // label and action.
                            auto item = ToolbarItem::make(identifier, nullptr);
                            item->label = definition["label"].stringValue();
                            item->action = definition["action"].stringValue();
                            return item;
                        });
        objc::addMethod(viewer, "configureSegmentedItem:withDictionary:forSegment:",
                        [](MessageViewer*, ItemRef item, ns::Value definition, int64_t) {
                            if (!item) return;
                            // The label comes from the key "title" here, while the method above
                            // reads "label". All five fields are overwritten, even where the
                            // dictionary lacks the key, and the segment number is not used.
                            item->label = definition["title"].stringValue();
                            item->help = definition["help"].stringValue();
                            item->paletteLabel = definition["paletteLabel"].stringValue();
                            item->action = definition["action"].stringValue();
                            item->imageName = definition["image"].stringValue();
                        });
        objc::addMethod(viewer, "validateToolbarItem:", [](MessageViewer*, ItemRef) { return true; });
        objc::addMethod(viewer, "_countStringForType:isDrafts:omitUnread:totalCount:",
                        [](MessageViewer* self, int64_t, bool, bool omitUnread, int64_t total) {
                            // Only a total of exactly 1 takes the singular: 0 gives "0 messages".
                            std::string line = std::to_string(total) + (total == 1 ? " message" : " messages");
                            // Returns before any mailbox is asked for its count.
                            if (omitUnread) return line;
                            int64_t unread = 0;
                            // Null mailboxes and those without "unreadCount" are skipped. With a
                            // total of 12 and two selected mailboxes holding 3 and 4 unread, the
                            // text is "12 messages, 7 unread".
                            for (const auto& mailbox : selectedMailboxesOf(self))
                                if (mailbox && objc::respondsToSelector(mailbox.get(), "unreadCount"))
                                    unread += objc::send<int64_t>(mailbox, "unreadCount");
                            return line + ", " + std::to_string(unread) + " unread";
                        });
        objc::addMethod(viewer, "mailboxSelectionChanged:", [](MessageViewer*, ObjectRef) {});
        // The action's name is ignored: every action gets the same selection.
        objc::addMethod(viewer, "messagesTargetedByAction:", [](MessageViewer* self, std::string) {
            return objc::respondsToSelector(self, "selectedMessages")
                       ? objc::send<MessageList>(self, "selectedMessages")
                       : MessageList{};
        });
        objc::addMethod(viewer, "windowDidBecomeMain:", [](MessageViewer*, ObjectRef) {});
        // The value only gives the static something to hold, so that its initializer can do the
        // work.
        return true;
    }();
    (void)registered;
}

}  // namespace mail
