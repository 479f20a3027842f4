/*
 * Makes the tag toolbar item and adjusts how the host's viewer builds and validates toolbar items,
 * words its counts, handles mailbox selection and picks an action's targets. The hooks pass their
 * work on by sending their own CV-prefixed selector, which reaches the host's method once the two
 * are exchanged. Two of them work through thread flags: one sets a flag around the host's
 * selection handling, the other reads a flag to change the action it passes on. The toolbar image
 * is shared by the whole process behind a lock.
 */
#include "src/viewer/CVViewerWindowHooks.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Window.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MailToolbar.h"
#include "platform/runtime/Send.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/mailboxes/MFMailbox_CV.h"

namespace {

using O = objc::Object;
using ObjectRef = std::shared_ptr<objc::Object>;
using ItemRef = std::shared_ptr<mail::ToolbarItem>;

// The Option bit of the modifier flags, 1 << 19. It is tested with a bitwise and, so other
// modifiers held at the same time make no difference.
constexpr uint64_t kOptionKey = 0x80000;

// The item's image: made once per process, by name or from the bundle's file of that name.
std::shared_ptr<appkit::Image> toolbarImage(const std::string& name) {
    static std::mutex lock;
    static std::shared_ptr<appkit::Image> image;
    static bool made = false;
    std::lock_guard guard(lock);
    // An empty name returns what is there without using up the single attempt. After the first
    // real name, later calls get that same image whatever name they pass, or null if loading
    // failed, since a failure is not tried again.
    if (made || name.empty()) return image;
    made = true;
    image = appkit::Image::imageNamed(name);
    if (!image) {
        const std::string base = CVPluginBundlePath() + "/Contents/Resources/" + name;
        image = appkit::Image::imageWithContentsOfFile(base + ".pdf");
        if (!image) image = appkit::Image::imageWithContentsOfFile(base + ".png");
        if (image) image->setName(name);
    }
    return image;
}

}  // namespace

ItemRef CVTagToolbarItem(O* owner, const std::string& identifier) {
    ns::Value definitions = objc::send<ns::Value>(owner, "_toolbarItems");
    // An unknown identifier gives an empty definition, not an error: the item is then requested
    // under `identifier` itself, with no texts to localize.
    ns::Dictionary definition =
        definitions[identifier].isDictionary() ? definitions[identifier].asDictionary() : ns::Dictionary{};
    // Uses find, not the index operator, so a key the definition lacks is not added. Values that
    // are not strings keep their form.
    for (const char* key : {"help", "title", "paletteLabel", "altTitle"}) {
        auto value = definition.find(key);
        if (value != definition.end() && value->second.isString())
            value->second = ns::Value(CVPluginLocalizedString(value->second.asString()));
    }
    auto name = definition.find("image");
    auto image = toolbarImage(name != definition.end() ? name->second.stringValue() : "");
    const std::string itemIdentifier =
        definition.count("identifier") ? definition["identifier"].stringValue() : identifier;
    auto item = objc::send<ItemRef>(mail::ToolbarItem::cls(),
                                    "segmentedOrBorderlessItemForItemIdentifier:withDictionary:", itemIdentifier,
                                    ns::Value(definition));
    if (!item) return nullptr;
    objc::send(owner, "configureSegmentedItem:withDictionary:forSegment:", item, ns::Value(definition), int64_t{0});
    // Set after the configuring call, so the shared image is the one that stays whatever that call
    // did with the definition's image entry.
    item->image = image;
    return item;
}

namespace {

bool hasSelectedMessage(O* viewer) {
    return objc::respondsToSelector(viewer, "selectedMessages") &&
           !objc::send<mail::MessageList>(viewer, "selectedMessages").empty();
}

// An empty selection answers false, so the unread figure is left to the caller's choice. One
// ordinary mailbox among several tag mailboxes is enough for false as well.
bool onlyTagMailboxes(O* viewer) {
    if (!objc::respondsToSelector(viewer, "selectedMailboxes")) return false;
    const auto mailboxes = objc::send<mail::MailboxList>(viewer, "selectedMailboxes");
    if (mailboxes.empty()) return false;
    for (const auto& mailbox : mailboxes)
        if (!MFMailbox_CV::isCorvaneMailbox(mailbox)) return false;
    return true;
}

}  // namespace

void CVAddWindowHookMethods(objc::ClassBuilder& provider) {
    provider
        .method("CVtoolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:",
                [](O* self, ObjectRef toolbar, std::string identifier, bool inserted) -> ItemRef {
                    if (identifier == kCVTogglePanelToolbarItem) return CVTagToolbarItem(self, identifier);
                    return objc::send<ItemRef>(self,
                                               "CVtoolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:", toolbar,
                                               identifier, inserted);
                })
        .method("CVvalidateToolbarItem:",
                [](O* self, ItemRef item) {
                    // The host is asked even about the tag item, whose answer is then replaced by
                    // the selection test.
                    const bool host = objc::send<bool>(self, "CVvalidateToolbarItem:", item);
                    if (!item || item->action != kCVTogglePanelToolbarItem) return host;
                    return hasSelectedMessage(self);
                })
        .method("CV_countStringForType:isDrafts:omitUnread:totalCount:",
                [](O* self, int64_t type, bool drafts, bool omitUnread, int64_t total) {
                    // The flag can only be switched on here: a caller that already omits the
                    // unread figure keeps that, whatever is selected.
                    return objc::send<std::string>(self, "CV_countStringForType:isDrafts:omitUnread:totalCount:", type,
                                                   drafts, omitUnread || onlyTagMailboxes(self), total);
                })
        .method("CVmailboxSelectionChanged:",
                [](O* self, ObjectRef sender) {
                    // A missing event counts as not being a key press, so the modifier state alone
                    // then decides.
                    auto event = appkit::currentEvent();
                    const bool optionClick = (!event || event->type() != appkit::EventType::KeyDown) &&
                                             (appkit::currentModifierFlags() & kOptionKey);
                    if (optionClick) CVThread::setCorvaneThreadFlag("MailboxSelectionOptionKeyIsDown", true);
                    // The destructor clears the flag after the host's handling on every way out,
                    // an exception included. Otherwise a later selection on this thread would
                    // still look like an Option click.
                    struct Clear {
                        ~Clear() { CVThread::setCorvaneThreadFlag("MailboxSelectionOptionKeyIsDown", false); }
                    } clear;
                    objc::send(self, "CVmailboxSelectionChanged:", sender);
                })
        .method("CVmessagesTargetedByAction:",
                [](O* self, std::string action) -> mail::MessageList {
                    // During such a drop the host is asked about a move, whatever action came in,
                    // so the dragged messages are found by the host's rules for moving.
                    if (CVThread::corvaneThreadFlag(kCVDraggingToTagMailboxFlag)) action = "moveMessagesToMailbox:";
                    return objc::send<mail::MessageList>(self, "CVmessagesTargetedByAction:", action);
                })
        .protocol("MessageViewer_CV",
                  {"-CVtoolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:", "-CVvalidateToolbarItem:",
                   "-CV_countStringForType:isDrafts:omitUnread:totalCount:", "-CVmailboxSelectionChanged:",
                   "-CVmessagesTargetedByAction:"});
}
