/*
 * Registers the runtime classes of a headless mailbox sidebar and keeps the outline view,
 * controller and section storage they share. The outline asks its controller for rows; the
 * controller gets the root rows from the storage by message, and the rows below them from the
 * mailboxes controller and the accounts. Section rows travel as strings, mailbox rows as object
 * values. The shared state sits in file-level variables under one lock that a thread can't take
 * twice, so messages are sent with it released. Registration has to come before any lookup of
 * these classes by name.
 */
#include "platform/mail/ui/Sidebar.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using Storage = objc::Object;
using OutlineController = objc::Object;

// These strings serve at once as row items, as keys in the saved order and as the names
// childrenOfSection compares, so changing one here alone breaks the others. Their order is the
// default order, and also the order in which sections absent from a saved list are appended.
const std::vector<std::string> kHostSections{"FavoritesSection", "MailboxesSection", "SmartMailboxesSection",
                                             "OnMyMacSection"};

// Guards the variables below. It is not recursive: code holding it must not call a function or
// send a message that takes it again, or the thread deadlocks.
std::mutex gLock;
std::shared_ptr<objc::Object> gStorage, gController;
std::shared_ptr<appkit::OutlineView> gOutline;
// Stays in place through resetSidebarForTesting, unlike the other shared variables here.
SidebarMessageLookup gLookup;
int gReloading = 0;
// The mailboxes last passed to selectPathsToMailboxes:scrollToVisible:, including those that had
// no row to select. It isn't read back from the outline's selected rows.
std::vector<MailboxRef> gSelected;
// No value means not worked out yet; an empty array is a valid cached answer and isn't computed
// again.
std::optional<ns::Array> gSectionItems;

// A missing key gives a null value, so callers test the type of the answer before they use it.
ns::Value sidebarHostDefault(const std::string& key) {
    const ns::Dictionary defaults = ns::UserDefaults::standardDictionaryRepresentation();
    auto it = defaults.find(key);
    return it == defaults.end() ? ns::Value() : it->second;
}

// Turns a row item into text that can be saved: a section string stays as it is, a mailbox becomes
// its URL. Anything else gives the empty string.
std::string keyOf(const ns::Value& element) {
    if (element.isString()) return element.asString();
    if (auto box = mailboxOfItem(element)) return box->URLString();
    return "";
}

// The host's own answer: its sections in the saved order, the others after them; unknown strings go.
ns::Array hostSectionItems(const ns::Array& saved) {
    // Duplicates are dropped too, the first one keeping its place. For example, a saved order of
    // MailboxesSection, "X", MailboxesSection first yields just MailboxesSection; the second loop
    // then appends FavoritesSection, SmartMailboxesSection and OnMyMacSection.
    ns::Array out;
    for (const auto& item : saved)
        if (item.isString() &&
            std::find(kHostSections.begin(), kHostSections.end(), item.asString()) != kHostSections.end() &&
            std::find(out.begin(), out.end(), item) == out.end())
            out.push_back(item);
    for (const auto& name : kHostSections)
        if (std::find(out.begin(), out.end(), ns::Value(name)) == out.end()) out.emplace_back(name);
    return out;
}

// The host's name of a section row (other items: their key).
std::string hostSectionName(const ns::Value& item) {
    static const std::pair<const char*, const char*> names[] = {{"FavoritesSection", "Favorites"},
                                                                {"MailboxesSection", "Mailboxes"},
                                                                {"SmartMailboxesSection", "Smart Mailboxes"},
                                                                {"OnMyMacSection", "On My Mac"}};
    for (const auto& [key, name] : names)
        if (item.isString() && item.asString() == key) return name;
    return keyOf(item);
}

// Builds the list anew at each call, so the count and the children reported to the outline follow
// the current accounts. Account mailboxes come in account order, then in the order the account
// gives them. Unknown sections and the two without contents give an empty list.
MailboxList childrenOfSection(const std::string& section) {
    if (section == "SmartMailboxesSection") return MailboxesController::shared()->smartMailboxes();
    if (section != "MailboxesSection") return {};
    MailboxList out;
    for (const auto& account : MFMailAccount::mailAccounts()) {
        // Accounts are asked by message, so one whose class has no such method is passed over
        // instead of being sent a selector it can't answer.
        if (!objc::respondsToSelector(account, "mailboxes")) continue;
        for (const auto& box : objc::send<MailboxList>(account, "mailboxes"))
            if (box) out.push_back(box);
    }
    return out;
}

// Searches the lists that also feed the outline, smart mailboxes first, so a mailbox found in both
// counts as smart. The empty string means that no section shows it.
std::string sectionOfMailbox(const MailboxRef& box) {
    for (const char* section : {"SmartMailboxesSection", "MailboxesSection"})
        for (const auto& b : childrenOfSection(section))
            if (b == box) return section;
    return "";
}

// The viewer is whatever the mailboxes controller names as owner of the selection. Null, also when
// the controller lacks the method, makes acceptDrop refuse the drop.
std::shared_ptr<objc::Object> frontViewer() {
    auto controller = MailboxesController::shared();
    if (!objc::respondsToSelector(controller, "mailboxSelectionOwner")) return nullptr;
    return objc::send<std::shared_ptr<objc::Object>>(controller, "mailboxSelectionOwner");
}

// Draws an icon once per kind and size and then hands out the same image object, so a caller that
// changes the image changes it for the others as well. It has a lock of its own and doesn't touch
// gLock.
std::shared_ptr<appkit::Image> hostMailboxIcon(bool smart, double size) {
    static std::mutex lock;
    static std::map<std::pair<bool, double>, std::shared_ptr<appkit::Image>> icons;
    std::lock_guard guard(lock);
    // Indexing inserts a null entry for a new key, which is what the test below looks for.
    auto& icon = icons[{smart, size}];
    if (!icon) {
        // Zero and negative sizes are drawn at 16 but stay cached under the size asked for. A size
        // of 32 gives a 32 by 32 image with a 30 by 30 square inside a margin of 1.
        const double side = size > 0 ? size : 16;
        icon = appkit::Image::make({side, side});
        appkit::Image::Drawing drawing(*icon);
        drawing.fillRect(
            appkit::makeRect(1, 1, side - 2, side - 2),
            smart ? appkit::Color::calibratedRGB(0.55, 0.45, 0.75) : appkit::Color::calibratedRGB(0.35, 0.55, 0.85));
    }
    return icon;
}

// Missing dragging info, a missing property list or one that isn't an array gives no ids, and
// entries that aren't integers are skipped. Both drop methods rely on this and treat an empty
// result as nothing to move.
std::vector<int64_t> draggedIDs(const appkit::DraggingInfoRef& info) {
    std::vector<int64_t> ids;
    if (!info) return ids;
    auto list = info->draggingPasteboard().propertyListForType(messageDragPasteboardType());
    if (!list || !list->isArray()) return ids;
    for (const auto& v : list->asArray())
        if (v.isInteger()) ids.push_back(v.asInteger());
    return ids;
}

objc::Class makeStorageClass() {
    return objc::ClassBuilder("MailboxesOutlineViewStateStorage", "NSObject")
        .classMethod("sharedStorage",
                     [](objc::Class cls) {
                         // The instance is made with the lock held, so simultaneous first calls
                         // still end up with one storage.
                         std::lock_guard guard(gLock);
                         if (!gStorage) gStorage = objc::createInstance<objc::Object>(cls);
                         return gStorage;
                     })
        .method("_sectionItemsFromDefaultSectionItems:",
                [](Storage*, ns::Array saved) { return hostSectionItems(saved); })
        .method("sectionItems",
                [](Storage* self) {
                    {
                        // The inner block releases the lock before the message below is sent,
                        // since a replaced method may come back to code that takes it. Once
                        // filled, the cache answers until resetSidebarForTesting, so a later
                        // change of the saved default isn't seen.
                        std::lock_guard guard(gLock);
                        if (gSectionItems) return *gSectionItems;
                    }
                    const ns::Value saved = sidebarHostDefault("MailboxesOutlineSectionItems");
                    // A saved value of another type counts as none and the default order goes in
                    // instead. The result is cached as it comes back, so items that a replacement
                    // adds are kept.
                    ns::Array items = objc::send<ns::Array>(
                        self, "_sectionItemsFromDefaultSectionItems:",
                        saved.isArray() ? saved.asArray() : ns::Array(kHostSections.begin(), kHostSections.end()));
                    // Two threads may both have computed the list by now; the later one's result
                    // stays in the cache.
                    std::lock_guard guard(gLock);
                    gSectionItems = items;
                    return items;
                })
        .method("visibleSectionItems", [](Storage* self) { return objc::send<ns::Array>(self, "sectionItems"); })
        .method("saveSectionItems",
                [](Storage* self) {
                    const std::string identifier = ns::Bundle::mainBundle().bundleIdentifier();
                    // The identifier names both the defaults domain and the file, so without one
                    // nothing is saved.
                    if (identifier.empty()) return;
                    ns::Array keys;
                    // Asks by message, so the order saved is the one callers see, and flattens
                    // each item to its key because the file holds strings and not mailbox objects.
                    for (const auto& item : objc::send<ns::Array>(self, "sectionItems")) keys.emplace_back(keyOf(item));
                    const std::string folder = ns::homeDirectory() + "/Library/Preferences";
                    // The file is written as a whole, so the existing domain is read first and one
                    // key replaced in it; writing the order alone would lose the other settings.
                    ns::Dictionary defaults = ns::UserDefaults::persistentDomainForName(identifier);
                    defaults["MailboxesOutlineSectionItems"] = ns::Value(std::move(keys));
                    ns::createDirectory(folder, true);
                    ns::writePropertyListFile(folder + "/" + identifier + ".plist", ns::Value(std::move(defaults)));
                })
        .registerClass();
}

objc::Class makeItemControllerClass() {
    return objc::ClassBuilder("MailboxOutlineItemController", "NSObject")
        .ivar<ns::Value>("_item")
        .classMethod("controllerForItem:",
                     [](objc::Class cls, ns::Value item) {
                         auto made = objc::createInstance<objc::Object>(cls);
                         objc::object_ivar<ns::Value>(made.get(), "_item") = item;
                         return made;
                     })
        .method("item", [](objc::Object* self) { return objc::object_ivar<ns::Value>(self, "_item"); })
        .method("_sectionDisplayName",
                [](objc::Object* self) -> std::string {
                    // The bound of 9 matches the data source, which takes the path through this
                    // method when the minor version is above 8.
                    requireHostOS("_sectionDisplayName", 9);
                    return hostSectionName(objc::object_ivar<ns::Value>(self, "_item"));
                })
        .registerClass();
}

objc::Class makeOutlineControllerClass() {
    using C = OutlineController;
    return objc::ClassBuilder("MailboxesOutlineViewController", "NSObject")
        .method("init",
                [](C* self) {
                    // Takes gLock itself, so it must not be sent by code that holds it. An outline
                    // that already exists is kept, and the controller initialized last becomes its
                    // data source and delegate.
                    std::lock_guard guard(gLock);
                    if (!gOutline) gOutline = appkit::OutlineView::make(appkit::makeRect(0, 0, 240, 600));
                    gOutline->setDataSource(self);
                    gOutline->setDelegate(self);
                    // Up to 10.8 the sidebar is a cell-based outline; later ones are view-based.
                    gOutline->setCellBased(hostOSMinorVersion() <= 8);
                })
        .method("outlineView", [](C*) { return sidebarOutlineView(); })
        .method("outlineView:numberOfChildrenOfItem:",
                [](C*, appkit::OutlineView*, ns::Value item) -> int64_t {
                    // A null item stands for the invisible root. Its children come from the
                    // storage by message, and the child method below asks the same way; the two
                    // must agree or the outline would ask for rows that don't exist.
                    if (item.isNull()) {
                        auto storage = objc::send<std::shared_ptr<objc::Object>>(
                            objc::objc_getClass("MailboxesOutlineViewStateStorage"), "sharedStorage");
                        return static_cast<int64_t>(objc::send<ns::Array>(storage, "visibleSectionItems").size());
                    }
                    if (item.isString()) return static_cast<int64_t>(childrenOfSection(item.asString()).size());
                    return 0;
                })
        .method("outlineView:child:ofItem:",
                [](C*, appkit::OutlineView*, int64_t index, ns::Value item) -> ns::Value {
                    if (item.isNull()) {
                        auto storage = objc::send<std::shared_ptr<objc::Object>>(
                            objc::objc_getClass("MailboxesOutlineViewStateStorage"), "sharedStorage");
                        const ns::Array visible = objc::send<ns::Array>(storage, "visibleSectionItems");
                        // The list may have changed since the outline asked for the count, so an
                        // index outside it gives a null value instead of reading past the end.
                        return index >= 0 && index < static_cast<int64_t>(visible.size()) ? visible[index]
                                                                                          : ns::Value();
                    }
                    if (!item.isString()) return ns::Value();
                    const MailboxList children = childrenOfSection(item.asString());
                    return index >= 0 && index < static_cast<int64_t>(children.size()) ? itemForMailbox(children[index])
                                                                                       : ns::Value();
                })
        .method("outlineView:isItemExpandable:",
                [](C*, appkit::OutlineView*, ns::Value item) { return item.isString(); })
        .method("outlineView:objectValueForTableColumn:byItem:",
                [](C*, appkit::OutlineView*, ns::Value, ns::Value item) -> ns::Value {
                    // Mailboxes are answered first, on all host versions; what remains below is
                    // taken as a section.
                    if (auto box = mailboxOfItem(item)) return ns::Value(box->displayName());
                    // Before 10.9 the data source names the sections itself, in capitals.
                    if (hostOSMinorVersion() <= 8) {
                        std::string name = hostSectionName(item);
                        std::transform(name.begin(), name.end(), name.begin(),
                                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                        return ns::Value(name);
                    }
                    auto controller = objc::send<std::shared_ptr<objc::Object>>(
                        objc::objc_getClass("MailboxOutlineItemController"), "controllerForItem:", item);
                    return ns::Value(objc::send<std::string>(controller, "_sectionDisplayName"));
                })
        // The cell-based outline's delegate (up to 10.8): nothing of the host's own before a row is
        // drawn or after a reload; a mailbox row's name edits in place (a rename), a section's not.
        .method("outlineView:willDisplayCell:forTableColumn:item:",
                [](C*, appkit::OutlineView*, ns::Value, ns::Value, ns::Value) {
                    requireHostOS("outlineView:willDisplayCell:forTableColumn:item:", 0, 8);
                })
        .method("outlineViewDidReload:", [](C*, appkit::OutlineView*) { requireHostOS("outlineViewDidReload:", 0, 8); })
        .method("outlineView:willEditTableColumn:item:",
                [](C*, appkit::OutlineView*, ns::Value, ns::Value item) {
                    requireHostOS("outlineView:willEditTableColumn:item:", 0, 8);
                    return mailboxOfItem(item) != nullptr;
                })
        .method("outlineView:validateDrop:proposedItem:proposedChildIndex:",
                [](C*, appkit::OutlineView*, appkit::DraggingInfoRef info, ns::Value item, int64_t) -> int64_t {
                    // Nothing moves into a smart mailbox: its messages are found, not kept.
                    auto box = mailboxOfItem(item);
                    const bool smart = box && objc::send<bool>(box, "isSmartMailbox");
                    // A move is offered when the row is a mailbox, that mailbox isn't smart and
                    // the drag carries at least one integer id.
                    return box && !smart && !draggedIDs(info).empty() ? appkit::DragOperationMove
                                                                      : appkit::DragOperationNone;
                })
        .method("outlineView:acceptDrop:item:childIndex:",
                [](C*, appkit::OutlineView*, appkit::DraggingInfoRef info, ns::Value item, int64_t) {
                    auto box = mailboxOfItem(item);
                    auto viewer = frontViewer();
                    SidebarMessageLookup lookup;
                    {
                        // The callback is copied under the lock and called after its release, so a
                        // lookup that uses the sidebar can't deadlock and one replaced meanwhile
                        // stays alive until the call ends.
                        std::lock_guard guard(gLock);
                        lookup = gLookup;
                    }
                    if (!box || !viewer || !lookup) return false;
                    // The drag carries bare ids, and the viewer needs messages. When the lookup
                    // finds none of them, the drop is refused and no transfer starts.
                    const MessageList messages = lookup(draggedIDs(info));
                    if (messages.empty()) return false;
                    // Of the four flags, deleteOriginals and allowUndo are set, which makes this
                    // an undoable move and not a copy; the delete and archive flags stay off. The
                    // viewer's answer becomes the result of the drop.
                    return objc::send<bool>(viewer,
                                            "transferMessages:toMailbox:deleteOriginals:allowUndo:isDeleteOperation:"
                                            "isArchiveOperation:",
                                            messages, box, true, true, false, false);
                })
        .method("_beginReloading",
                [](C*) {
                    std::lock_guard guard(gLock);
                    ++gReloading;
                })
        .method("_endReloading",
                [](C*) {
                    std::lock_guard guard(gLock);
                    // An end without a begin stays at 0. Were it to reach -1, the next begin would
                    // bring the count to 0 and isReloading would answer false during a reload.
                    gReloading = std::max(0, gReloading - 1);
                })
        .method("isReloading",
                [](C*) {
                    std::lock_guard guard(gLock);
                    return gReloading > 0;
                })
        .method("selectedMailboxes",
                [](C*) {
                    std::lock_guard guard(gLock);
                    return gSelected;
                })
        .method("selectPathsToMailboxes:scrollToVisible:",
                [](C*, MailboxList boxes, bool) {
                    // The outline is used before the lock is taken, since it may ask the data
                    // source for rows, and that path locks gLock in sharedStorage.
                    auto outline = sidebarOutlineView();
                    std::vector<int64_t> rows;
                    // A mailbox without a row, such as one in a collapsed section, is left out of
                    // the selected rows yet still remembered in gSelected. With A at row 2 and B
                    // without a row, row 2 is selected and both mailboxes are stored.
                    for (const auto& box : boxes)
                        if (int64_t row = outline->rowForItem(itemForMailbox(box)); row >= 0) rows.push_back(row);
                    outline->selectRows(rows);
                    std::lock_guard guard(gLock);
                    gSelected = boxes;
                })
        .method("_revealMailbox:",
                [](C* self, MailboxRef box) {
                    // A null mailbox leaves the current selection untouched.
                    if (!box) return;
                    auto outline = sidebarOutlineView();
                    // Expanding has to come first, because a mailbox inside a collapsed section
                    // has no row to select. A mailbox in no section skips this step and is still
                    // recorded as selected.
                    if (const std::string section = sectionOfMailbox(box); !section.empty())
                        outline->expandItem(ns::Value(section));
                    objc::send(self, "selectPathsToMailboxes:scrollToVisible:", MailboxList{box}, true);
                })
        .method("clickedMailbox",
                [](C*) {
                    auto outline = sidebarOutlineView();
                    // A click on a section row gives null, since its item is a string.
                    return mailboxOfItem(outline->itemAtRow(outline->clickedRow()));
                })
        .registerClass();
}

}  // namespace

// Reading a drag in draggedIDs depends on this name, so whoever writes the drag has to use the
// same function.
std::string messageDragPasteboardType() {
    return hostOSMinorVersion() >= 10 ? "com.apple.mail.PasteboardTypeAutomator"
                                      : "Super-secret Automator pasteboard type";
}

// Section strings and null values give null, which is how the controller tells mailbox rows from
// the rest.
MailboxRef mailboxOfItem(const ns::Value& item) { return item.isObject() ? item.asObject<MFMailbox>() : nullptr; }
// A null mailbox becomes the null value, which the data source methods read as the root.
ns::Value itemForMailbox(const MailboxRef& mailbox) { return mailbox ? ns::Value::object(mailbox) : ns::Value(); }

// Replaces the previous lookup. Passing an empty function turns dropping off, because acceptDrop
// then answers false.
void setSidebarMessageLookup(SidebarMessageLookup lookup) {
    std::lock_guard guard(gLock);
    gLookup = std::move(lookup);
}

std::shared_ptr<objc::Object> sidebarController() {
    // The class is looked up by name below, so it must be registered by then.
    registerSidebarClasses();
    {
        std::lock_guard guard(gLock);
        if (gController) return gController;
    }
    // Made and initialized without the lock because init takes it. Another thread may do the same
    // meanwhile, so the pointer is checked again below and the controller stored first is the one
    // returned.
    auto made = objc::createInstance<objc::Object>(objc::objc_getClass("MailboxesOutlineViewController"));
    objc::send(made, "init");
    std::lock_guard guard(gLock);
    if (!gController) gController = made;
    return gController;
}

std::shared_ptr<appkit::OutlineView> sidebarOutlineView() {
    {
        std::lock_guard guard(gLock);
        if (gOutline) return gOutline;
    }
    // Called for its effect: the controller's init normally creates gOutline. The lock has to be
    // free here, as both the function and init take it.
    sidebarController();
    std::lock_guard guard(gLock);
    // Reached when init left no outline, as a replaced init may do. This one gets no data source
    // or delegate here, but callers can use the result without a null check.
    if (!gOutline) gOutline = appkit::OutlineView::make(appkit::makeRect(0, 0, 240, 600));
    return gOutline;
}

void registerSidebarClasses() {
    // The static initializer runs once, and other threads wait for it. Nothing inside may call
    // this function again, directly or through sidebarController, because re-entering a static's
    // initialization is undefined.
    static const bool registered = [] {
        // The mailbox classes come first, since methods are added to the mailboxes controller's
        // class further down.
        registerMailboxClasses();
        appkit::OutlineView::cls();
        appkit::DraggingInfo::cls();
        makeStorageClass();
        makeItemControllerClass();
        makeOutlineControllerClass();
        // The host's context menu of a sidebar mailbox: a smart mailbox's own items, or an account
        // mailbox's; every item targets the controller.
        objc::Class controller = MailboxesController::cls();
        objc::addMethod(
            controller, "menuForMailbox:isContextMenu:", [](MailboxesController* self, MailboxRef box, bool) {
                auto menu = appkit::Menu::make("Mailbox");
                // A null mailbox counts as not smart and so gets the account items.
                const bool smart = box && objc::send<bool>(box, "isSmartMailbox");
                for (const auto& [title, action] :
                     smart
                         ? std::vector<std::pair<std::string, std::string>>{{"Edit Smart Mailbox", "editSmartMailbox:"},
                                                                            {"Delete Mailbox", "deleteMailbox:"}}
                         : std::vector<std::pair<std::string, std::string>>{
                               {"Get Account Info", "showAccountInfo:"},
                               {"Take Account Offline", "connectThisAccountFromContextMenu:"}}) {
                    auto item = menu->addItemWithTitle(title, action);
                    item->setTarget(self);
                }
                return menu;
            });
        objc::addMethod(controller, "validateMenuItem:", [](MailboxesController*, objc::Object*) { return true; });
        // The host's sidebar icon of a mailbox: one plain square per kind (smart or not) and size.
        objc::addClassMethod(controller, "iconForMailbox:size:style:",
                             [](objc::Class, MailboxRef box, double size, int64_t) -> std::shared_ptr<appkit::Image> {
                                 return hostMailboxIcon(box && objc::send<bool>(box, "isSmartMailbox"), size);
                             });
        objc::ClassBuilder("FavoriteButton", "NSObject")
            .classMethod("enabledStateforMailbox:",
                         [](objc::Class, MailboxRef box) {
                             // Both the property and the type have to say that the mailbox isn't
                             // smart; a null mailbox gives false.
                             return box && !box->valueForKey("isSmartMailbox").boolValue() &&
                                    box->type() != kMailboxTypeSmart;
                         })
            .registerClass();
        return true;
    }();
    (void)registered;
}

// The next use builds a new storage, controller and outline and reads the section order from the
// defaults again. Registered classes, cached icons and the message lookup remain. Pointers handed
// out earlier keep the old objects alive but no longer lead to the shared ones.
void resetSidebarForTesting() {
    std::lock_guard guard(gLock);
    gStorage.reset();
    gController.reset();
    gOutline.reset();
    gReloading = 0;
    gSelected.clear();
    gSectionItems.reset();
}

}  // namespace mail
