/*
 * Adds the tag commands to the viewer's list menu and list header menu, keeps their submenus
 * filled, decides which items are enabled and turns a picked item into a tag command sent to the
 * viewer. The items are copied from the principal object's tag menu once the host has set up its
 * window. The tag of an item in the list menu tells what its submenu is for, and both refilling
 * and picking rely on it. Notifications about changed keyword or project lists refill the
 * submenus, and other submenus are refilled by their delegate as they open. A table of tag columns
 * drives both the header items and the methods that toggle them.
 */
#include "src/viewer/CVViewerMenus.h"

#include <algorithm>
#include <set>

#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/Send.h"
#include "src/foundation/CVArrayHelpers.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/viewer/CVViewerCommands.h"
#include "src/viewer/CVViewerTargets.h"

namespace {

using appkit::Menu;
using appkit::MenuItem;
using MenuRef = std::shared_ptr<Menu>;
using ObjectRef = std::shared_ptr<objc::Object>;

// These tags are expected on the items of the principal object's tag menu and are copied along
// with them. Items are found again by tag, because their titles are localized.
constexpr int64_t kAddKeywordTag = 5001, kRemoveKeywordTag = 5002, kProjectTag = 5004, kPriorityTag = 5005;
// Shared by the items of the copied submenus. The action itself does not say what to do;
// subMenuItemAction finds that out from the item that holds the submenu.
constexpr const char* kSubMenuAction = "corvaneSubMenuItemAction:";
constexpr const char* kRemoveAction = "removeKeywordMenuItemAction:";

std::string localized(const std::string& key) { return CVPluginLocalizedString(key); }

// The principal object, which owns the tag menu and refills submenus as they open.
ObjectRef principal() {
    objc::Class cls = objc::objc_getClass("CorvaneBundle");
    if (!cls || !objc::respondsToSelector(cls, "sharedInstance")) return nullptr;
    objc::Object* shared = objc::send<objc::Object*>(cls, "sharedInstance");
    // Turns the raw pointer into an owning reference, so the object stays alive while a caller
    // works with it.
    return shared ? shared->shared_from_this() : nullptr;
}

MenuRef tagMenu() {
    auto owner = principal();
    return owner && objc::respondsToSelector(owner, "corvaneMenu") ? objc::send<MenuRef>(owner, "corvaneMenu")
                                                                   : nullptr;
}

// Any link from the viewer to the table's menu may be missing, for instance before the window is
// set up. Callers take null as nothing to do.
MenuRef listMenu(objc::Object* viewer) {
    auto manager = CVTableManagerOf(viewer);
    auto table = manager && objc::respondsToSelector(manager, "tableView")
                     ? objc::send<mail::MailTableViewRef>(manager, "tableView")
                     : nullptr;
    return table ? table->menu() : nullptr;
}

// Muted keywords are left out of the Add Keywords submenu, both when it is first filled and when
// the list changes.
std::vector<std::string> preferredKeywordTitles() {
    std::vector<std::string> titles;
    for (const auto& keyword : KeywordManager::sharedInstance().preferredKeywordsAndLabelsIncludingMuted(false))
        if (keyword) titles.push_back(keyword->title());
    return titles;
}

// New items are made because a menu item can belong to only one menu. The copy goes one level
// deep, and its items send kSubMenuAction whatever the action of the original was.
MenuRef copyOfSubmenu(const Menu& source) {
    auto copy = Menu::make(source.title());
    for (const auto& item : source.itemArray()) {
        if (item->isSeparatorItem()) {
            copy->addItem(MenuItem::separatorItem());
            continue;
        }
        auto made = copy->addItemWithTitle(item->title(), kSubMenuAction, "");
        // The tag has to come along, since it carries the value for the pick: the number of a
        // priority, or -1 for no project.
        made->setTag(item->tag());
    }
    return copy;
}

// The viewer's observers of the keyword and project lists; they go with the viewer.
struct ListObservers {
    std::vector<ns::ScopedObserver> observers;
};
// Serves only by its address, as the key under which the observers hang on the viewer.
const int kListObserversKey = 0;

// A second call changes nothing while observers are kept, so a list change is not handled twice.
// After stopObservingLists the kept pointer is null and observing can begin again.
void observeLists(objc::Object* viewer) {
    if (auto kept = objc::associatedValue<std::shared_ptr<ListObservers>>(viewer, &kListObserversKey); kept && *kept)
        return;
    // The viewer owns the observers and they own this block. A strong reference in it would close
    // a circle and the viewer would never be freed.
    std::weak_ptr<objc::Object> weak = viewer->weak_from_this();
    auto& center = ns::NotificationCenter::defaultCenter();
    auto lists = std::make_shared<ListObservers>();
    for (const char* name : {kCVKeywordListWasModified, kCVProjectListWasModified}) {
        // One side is made a std::string so that the characters are compared and not the addresses
        // of the two names.
        const std::string selector =
            name == std::string(kCVKeywordListWasModified) ? "keywordListModified:" : "projectListModified:";
        lists->observers.emplace_back(center, center.addObserver(name, [weak, selector](const ns::Notification&) {
            if (auto self = weak.lock()) objc::send<void>(self, selector, ns::Value());
        }));
    }
    objc::objc_setAssociatedObject(viewer, &kListObserversKey, std::move(lists));
}

// Putting a null pointer in place of the list releases the observers, and it also lets
// observeLists register new ones.
void stopObservingLists(objc::Object* viewer) {
    objc::objc_setAssociatedObject(viewer, &kListObserversKey, std::shared_ptr<ListObservers>());
}

// Refills the submenu that belongs to the changed list. Menus may only be touched on the main
// thread, so a call from another thread sends the same selector again over there and returns.
void listModified(objc::Object* viewer, const char* selector, bool keywords) {
    if (!ns::Thread::isMainThread()) {
        // The block owns the viewer and its own copy of the selector's name, so both are still
        // valid when it runs later.
        auto keep = viewer->shared_from_this();
        const std::string name = selector;
        ns::performOnMainThread([keep, name] { objc::send<void>(keep, name, ns::Value()); }, false);
        return;
    }
    auto menu = listMenu(viewer);
    if (!menu) return;
    if (keywords) {
        // The item for removing keywords is the sign that the tag items are in this menu. Its own
        // submenu is not filled here, because it depends on the messages and not on the keyword
        // list.
        if (!menu->itemWithTag(kRemoveKeywordTag)) return;
        if (auto add = menu->itemWithTag(kAddKeywordTag); add && add->submenu())
            CVConfigureAddKeywordsSubMenu(add->submenu(), preferredKeywordTitles());
        return;
    }
    if (auto project = menu->itemWithTag(kProjectTag); project && project->submenu())
        CVConfigureProjectSubMenu(project->submenu(), ProjectManager::sharedInstance().filteredProjects());
}

// Works out the meaning of a pick from where the item sits. An item with tag 2 in the submenu of
// the item tagged kPriorityTag sends "setPriority:" with 2; an item titled "Work" below
// kAddKeywordTag sends "addKeywords:" with "Work".
void subMenuItemAction(objc::Object* viewer, objc::Object* sender) {
    auto* item = dynamic_cast<MenuItem*>(sender);
    if (!item) return;
    // Goes up from the item to its menu and to the menu above, then looks for the entry there that
    // opens the submenu. An item that is not in a submenu has no menu above and is ignored.
    auto menu = item->menu();
    auto super = menu ? menu->supermenu() : nullptr;
    if (!super) return;
    const int64_t index = super->indexOfItemWithSubmenu(menu.get());
    if (index < 0) return;
    switch (super->itemAtIndex(static_cast<size_t>(index))->tag()) {
        case kAddKeywordTag:
            objc::send(viewer, "addKeywords:", std::vector<std::string>{item->title()});
            break;
        case kProjectTag:
            // Tag -1 marks the entry for no project. It is told by its tag, as its title would be
            // taken for a project's name.
            objc::send(viewer, "setProject:",
                       item->tag() == -1 ? std::optional<std::string>() : std::optional<std::string>(item->title()));
            break;
        case kPriorityTag:
            objc::send(viewer, "setPriority:", item->tag());
            break;
        default:
            break;
    }
}

// The rich list has no columns but a list of shown fields, stored in "messageListAttributes"; the
// classic list is asked by column number. toggleTagColumn makes the same distinction, so the check
// mark matches what a toggle would change.
bool columnShown(objc::Object* viewer, const std::string& attribute, int64_t column) {
    if (CVDefaults::sharedDefaults().mailDefaultForKey("RichMessageList").boolValue()) {
        const ns::Value attributes = CVDefaults::sharedDefaults().defaultForKey("messageListAttributes");
        // If no list of fields has been stored, the field counts as hidden.
        if (!attributes.isArray()) return false;
        const auto& list = attributes.asArray();
        return std::find(list.begin(), list.end(), ns::Value(attribute)) != list.end();
    }
    auto manager = CVTableManagerOf(viewer);
    return manager && objc::respondsToSelector(manager, "isColumnVisible:") &&
           objc::send<bool>(manager, "isColumnVisible:", column);
}

bool hasTags(const mail::MessageRef& message) {
    return objc::respondsToSelector(message, "hasCorvaneDataIncludingColorData:") &&
           objc::send<bool>(message, "hasCorvaneDataIncludingColorData:", true);
}

// The plug-in's own actions, which the host knows nothing of and so would enable.
bool isPluginAction(const std::string& action) {
    static const std::set<std::string> own = {kRemoveAction, "cvSetProjectMenuAction:", "cvSetKeywordMenuAction:",
                                              "cvSetImportanceMenuAction:", "setOtherProject:"};
    return own.count(action) > 0;
}

// The indent is capped at 20 spaces however deep the menu goes.
void dumpMenu(const Menu& menu, size_t depth = 0) {
    const std::string indent(std::min<size_t>(depth, 20), ' ');
    for (const auto& item : menu.itemArray()) {
        if (item->submenu()) {
            // An entry with a submenu is marked "+" and its content follows two spaces deeper;
            // other entries are marked "-". No shortcut is written for it.
            CVLogAlways("%s+%s", indent.c_str(), item->title().c_str());
            dumpMenu(*item->submenu(), depth + 2);
            continue;
        }
        std::string shortcut;
        if (!item->keyEquivalent().empty()) {
            const uint64_t mask = item->keyEquivalentModifierMask();
            // Each bit is tested by itself, so several modifiers give several signs, in this order
            // and ahead of the key.
            if (mask & 0x40000) shortcut += "\xE2\x8C\x83";
            if (mask & 0x80000) shortcut += "\xE2\x8C\xA5";
            if (mask & 0x20000) shortcut += "\xE2\x87\xA7";
            if (mask & 0x100000) shortcut += "\xE2\x8C\x98";
            std::string key = item->keyEquivalent();
            std::transform(key.begin(), key.end(), key.begin(), ::toupper);
            shortcut += key;
        }
        CVLogAlways("%s-%s %s", indent.c_str(), item->title().c_str(), shortcut.c_str());
    }
}

}  // namespace

// The titles are taken by value, so sorting them leaves the caller's list as it was. The menu is
// emptied first, and filling it again does not double the items.
void CVConfigureAddKeywordsSubMenu(const MenuRef& menu, std::vector<std::string> titles) {
    if (!menu) return;
    menu->removeAllItems();
    CVSortTitlesIgnoringCase(titles);
    for (const auto& title : titles) menu->addItemWithTitle(title, kSubMenuAction, "");
}

// Offers every keyword found on at least one of the messages. The messages the action would apply
// to come first, and the plain selection stands in when there are none.
void CVConfigureRemoveKeywordMenu(objc::Object* viewer, const MenuRef& menu) {
    if (!menu) return;
    menu->removeAllItems();
    auto messages = CVActionMessagesForAction(viewer, nullptr);
    if (messages.empty()) messages = CVSelectedMessages(viewer);
    std::vector<std::string> keywords;
    for (const auto& message : messages) {
        if (!objc::respondsToSelector(message, "corvaneKeywords")) continue;
        // Keeps the first appearance of each keyword. Messages with "a, b" and "b, c" give a, b,
        // c.
        for (const auto& keyword : objc::send<std::vector<std::string>>(message, "corvaneKeywords"))
            if (std::find(keywords.begin(), keywords.end(), keyword) == keywords.end()) keywords.push_back(keyword);
    }
    // A disabled entry stands in, so that the submenu does not open empty.
    if (keywords.empty()) {
        menu->addItemWithTitle(localized("None"), "", "")->setEnabled(false);
        return;
    }
    // Pointless for a single keyword, where removing it is the same as removing all. The entry is
    // known by tag -1, so a keyword that happens to have the same title is still removed as a
    // keyword.
    if (keywords.size() > 1) {
        menu->addItemWithTitle(localized("ALL_KEYWORDS"), kRemoveAction, "")->setTag(-1);
        menu->addItem(MenuItem::separatorItem());
    }
    for (const auto& keyword : keywords) menu->addItemWithTitle(keyword, kRemoveAction, "");
}

// Keeps the first item, which the project list does not supply, and rebuilds all that follows, so
// repeated calls do not pile up items. The order is the listed projects, those of other
// applications, then the entry for another name.
void CVConfigureProjectSubMenu(const MenuRef& menu, const ns::Array& projects) {
    if (!menu) return;
    while (menu->numberOfItems() > 1) menu->removeItemAtIndex(1);
    if (!projects.empty()) menu->addItem(MenuItem::separatorItem());
    for (const auto& project : projects) {
        const ns::Value title = project["title"];
        // An entry without a text title cannot be shown and is passed over.
        if (!title.isString()) continue;
        // A project titled "-" stands for a dividing line in the list and not for a project.
        if (title.asString() == "-")
            menu->addItem(MenuItem::separatorItem());
        else
            menu->addItemWithTitle(title.asString(), kSubMenuAction, "");
    }
    ProjectManager& manager = ProjectManager::sharedInstance();
    // The cache is filled before the three calls that add external projects. Their items send
    // "cvSetProjectMenuAction:", which does not look at the item above and so needs no particular
    // place in the menu.
    manager.cacheExternalProjects();
    manager.addOmniFocusProjectsToMenu(menu, "cvSetProjectMenuAction:");
    manager.addThingsProjectsToMenu(menu, "cvSetProjectMenuAction:");
    manager.addHitListProjectsToMenu(menu, "cvSetProjectMenuAction:");
    menu->addItem(MenuItem::separatorItem());
    menu->addItemWithTitle(localized("Other..."), "setOtherProject:", "");
}

void CVAddTagItemsToListMenu(objc::Object* viewer) {
    auto menu = listMenu(viewer);
    // The setup method can run more than once for a viewer. An item tagged kAddKeywordTag shows
    // that the items are already there.
    if (!menu || menu->itemWithTag(kAddKeywordTag)) return;
    menu->addItem(MenuItem::separatorItem());
    // Sets the first item apart from the rest. The separator added just before guarantees at least
    // one item, so index 1 exists even in a menu that was empty.
    menu->insertItem(MenuItem::separatorItem(), std::min<size_t>(1, menu->numberOfItems()));
    menu->addItemWithTitle(localized("Copy Corvane"), "cvCopyTags:", "");
    menu->addItemWithTitle(localized("Paste Corvane"), "cvPasteTags:", "");
    menu->addItemWithTitle(localized("Copy Message Url"), "_CVcopyUrl:", "");
    menu->addItem(MenuItem::separatorItem());
    auto owner = principal();
    if (auto source = tagMenu()) {
        for (const auto& item : source->itemArray()) {
            if (item->isSeparatorItem()) {
                menu->addItem(MenuItem::separatorItem());
                continue;
            }
            // An item that has its own action keeps it; one without, such as a mere holder of a
            // submenu, gets kSubMenuAction.
            auto copy =
                menu->addItemWithTitle(item->title(), item->action().empty() ? kSubMenuAction : item->action(), "");
            // Without the tag neither the lookups below nor subMenuItemAction would recognize the
            // copied item.
            copy->setTag(item->tag());
            copy->setEnabled(true);
            if (item->submenu()) copy->setSubmenu(copyOfSubmenu(*item->submenu()));
        }
    }
    // This submenu is filled right away and afterwards only when the keyword list changes, as it
    // does not depend on the selection.
    if (auto add = menu->itemWithTag(kAddKeywordTag); add && add->submenu())
        CVConfigureAddKeywordsSubMenu(add->submenu(), preferredKeywordTitles());
    // These two get the principal object as delegate, which fills them as they open. What can be
    // removed depends on the messages selected at that moment. Without a principal object they
    // keep their copied items.
    for (int64_t tag : {kRemoveKeywordTag, kProjectTag})
        if (auto item = menu->itemWithTag(tag); item && item->submenu() && owner)
            item->submenu()->setDelegate(owner.get());
}

namespace {

// ---- The list header's menu: the tag columns ------------------------------------------------------

struct TagColumn {
    const char* title;  // key in "CorvaneStrings"; "Corvane" is not localized
    const char* action;
    const char* attribute;  // in "messageListAttributes" (rich list); null: the classic list only
    // The number by which the table manager knows the column. CVValidateViewerMenuItem has the
    // same numbers in its own code, so a change has to be made in both places.
    int64_t column;
};
// In the order the items are added.
const TagColumn kTagColumns[] = {{"Project", "toggleProjectColumn:", "Project", 25},
                                 {"Keyword", "toggleKeywordColumn:", "Keywords", 21},
                                 {"Due Date", "toggleDueDateColumn:", "TickleDate", 22},
                                 {"Priority", "togglePriorityColumn:", "Priority", 23},
                                 {"Corvane", "toggleCorvaneColumn:", nullptr, 24}};

// A null attribute also marks the one title that is shown as it stands instead of being looked up.
std::string tagColumnTitle(const TagColumn& c) { return c.attribute ? localized(c.title) : std::string(c.title); }

// Within the menu's first section, before the first title that compares greater (case counts); at
// the section's end otherwise. A title already there is left alone.
void augmentHeaderMenu(const MenuRef& menu, const std::string& title, const std::string& action) {
    // Makes repeated calls harmless: the header menu is gone through at setup and again whenever
    // the host asks for its default menu.
    if (!menu || menu->indexOfItemWithTitle(title) >= 0) return;
    // With "From", "Subject" and a separator, "Keyword" stops at "Subject" and goes in at index 1,
    // while "To" passes both and goes in at 2, just before the separator.
    size_t index = 0;
    for (; index < menu->numberOfItems(); ++index) {
        const auto item = menu->itemAtIndex(index);
        if (item->isSeparatorItem() || item->title() > title) break;
    }
    menu->insertItemWithTitle(title, action, "", index);
}

MenuRef headerMenu(objc::Object* viewer) {
    // From version 12 on the table manager supplies the menu and is asked with a null header view;
    // before that the viewer has it itself. Either way the result may be null, which
    // augmentHeaderMenu accepts.
    if (CV_OSVersion() >= 12) {
        auto manager = CVTableManagerOf(viewer);
        return manager && objc::respondsToSelector(manager, "defaultMenuForTableHeaderView:")
                   ? objc::send<MenuRef>(manager, "defaultMenuForTableHeaderView:", ObjectRef())
                   : nullptr;
    }
    return objc::respondsToSelector(viewer, "tableHeaderMenu") ? objc::send<MenuRef>(viewer, "tableHeaderMenu")
                                                               : nullptr;
}

void addTagColumnItems(const MenuRef& menu) {
    for (const auto& c : kTagColumns) augmentHeaderMenu(menu, tagColumnTitle(c), c.action);
}

// Shows or hides a tag column: a field of the rich list's rows, or a column of the classic list.
void toggleTagColumn(objc::Object* viewer, const TagColumn& c) {
    const bool rich = CVDefaults::sharedDefaults().mailDefaultForKey("RichMessageList").boolValue();
    auto manager = CVTableManagerOf(viewer);
    // A column without a field goes on to the classic way even when the rich list is on; its menu
    // item is disabled there.
    if (rich && c.attribute) {
        const ns::Value stored = CVDefaults::sharedDefaults().defaultForKey("messageListAttributes");
        ns::Array attributes = stored.isArray() ? stored.asArray() : ns::Array{};
        const ns::Value attribute(c.attribute);
        // Toggling "Project" in a list of "Project" and "Keywords" leaves "Keywords". Toggling it
        // again puts it at the end, not back in its old place.
        if (auto at = std::find(attributes.begin(), attributes.end(), attribute); at != attributes.end())
            attributes.erase(at);
        else
            attributes.push_back(attribute);
        CVDefaults::sharedDefaults().setDefault(ns::Value(attributes), "messageListAttributes");
        auto table = manager && objc::respondsToSelector(manager, "tableView")
                         ? objc::send<mail::MailTableViewRef>(manager, "tableView")
                         : nullptr;
        // Storing the list does not redraw the table by itself; reloading makes the rows follow
        // the new choice.
        if (table) objc::send(table, "reloadData");
        return;
    }
    if (!manager || !objc::respondsToSelector(manager, "setColumn:toVisible:")) return;
    // Sets the opposite of what the manager reports now, so no state of its own can drift from the
    // table.
    objc::send(manager, "setColumn:toVisible:", c.column, !objc::send<bool>(manager, "isColumnVisible:", c.column));
}

// Whether the viewing pane stands for a multiple selection whose messages it holds.
bool paneHoldsSelection(objc::Object* viewer) {
    const char* selector = CV_OSVersion() >= 9 ? "viewingPaneViewController" : "viewingPaneController";
    auto pane = objc::respondsToSelector(viewer, selector) ? objc::send<ObjectRef>(viewer, selector) : nullptr;
    // The registered selector serves as the key. The runtime returns the same pointer for the same
    // name everywhere, so whoever stores the list needs to share only the name.
    const auto held = pane ? objc::associatedValue<mail::MessageList>(
                                 pane.get(), objc::sel_registerName("CorvaneMultipleSelectedMessages"))
                           : std::nullopt;
    return held && !held->empty();
}

}  // namespace

void CVAddTagColumnsToHeaderMenu(objc::Object* viewer) { addTagColumnItems(headerMenu(viewer)); }

// Besides answering, it changes the item: column items get their check mark and the tagging item
// its title. The order of the tests counts, since special actions have to be caught before the
// general rule for names beginning with "corvane".
bool CVValidateViewerMenuItem(objc::Object* viewer, MenuItem& item) {
    // The host is asked for every item, so that whatever it does to its own items still happens,
    // but its answer only counts for actions none of the tests below recognizes.
    const bool host = objc::send<bool>(viewer, "CVvalidateMenuItem:", static_cast<objc::Object*>(&item));
    const std::string& action = item.action();
    const bool rich = CVDefaults::sharedDefaults().mailDefaultForKey("RichMessageList").boolValue();
    const mail::MessageList selected = CVSelectedMessages(viewer);
    struct Column {
        const char* action;
        const char* attribute;
        int64_t column;
    };
    static const Column columns[] = {{"toggleProjectColumn:", "Project", 25},
                                     {"toggleKeywordColumn:", "Keywords", 21},
                                     {"toggleDueDateColumn:", "TickleDate", 22},
                                     {"togglePriorityColumn:", "Priority", 23}};
    if (action == "dead:") return false;
    for (const auto& c : columns)
        if (action == c.action) {
            item.setState(columnShown(viewer, c.attribute, c.column) ? appkit::ControlState::On
                                                                     : appkit::ControlState::Off);
            return true;
        }
    // Handled apart from the table above because this column has no field in the rich list. There
    // the item is unchecked and disabled.
    if (action == "toggleCorvaneColumn:") {
        auto manager = CVTableManagerOf(viewer);
        const bool shown = !rich && manager && objc::respondsToSelector(manager, "isColumnVisible:") &&
                           objc::send<bool>(manager, "isColumnVisible:", int64_t{24});
        item.setState(shown ? appkit::ControlState::On : appkit::ControlState::Off);
        return !rich;
    }
    if (action == "corvaneTagMessage:") {
        // A selection held by the pane goes first and gives the plural. Otherwise none or one
        // selected message gives the singular, and two or more the title for a thread.
        item.setTitle(localized(paneHoldsSelection(viewer) ? "TAG_MESSAGES_PLURAL"
                                : selected.size() < 2      ? "TAG_MESSAGES_SINGULAR"
                                                           : "TAG_MESSAGES_THREAD"));
        return true;
    }
    if (action == "cvCopyTags:") {
        // With the focus in the message view the copy would take the message shown there, so that
        // one decides and not the list's selection.
        if (!CVListHasFocus(viewer)) {
            auto message = CVMessageViewMessage(viewer);
            return message && hasTags(message);
        }
        // One message needs tags of its own. Several need a tag set they agree on, and
        // CVSharedTagSet gives none when two of them differ in a key.
        if (selected.size() == 1) return hasTags(selected.front());
        return selected.size() > 1 && CVSharedTagSet(selected).has_value();
    }
    if (action == "_CVcopyUrl:") {
        // Has to come before the call to front(), which needs at least one message.
        if (selected.empty()) return false;
        const std::string id = selected.front()->messageIDHeader();
        // Several messages are accepted only when they all carry the same Message-ID, as copies of
        // one message in different mailboxes do, because only one URL can be copied.
        return std::all_of(selected.begin(), selected.end(),
                           [&](const mail::MessageRef& m) { return m->messageIDHeader() == id; });
    }
    if (action == "cvPasteTags:") {
        // An empty tag clipboard disables the item wherever the focus is; after that, the place
        // the tags would go to must hold a message.
        if (!CVCorvanePasteboardData()) return false;
        return CVListHasFocus(viewer) ? !selected.empty() : CVMessageViewMessage(viewer) != nullptr;
    }
    // Debug actions and the plug-in's own are enabled regardless of the selection, and everything
    // else outside the "corvane" names follows the host.
    if (action.rfind("corvane", 0) != 0) {
        if (action.rfind("cvDebug", 0) == 0) return true;
        return isPluginAction(action) || host;
    }
    // Reached by the "corvane" actions, kSubMenuAction among them, so the entries of the copied
    // submenus are enabled only when there are messages to tag.
    return !selected.empty() || paneHoldsSelection(viewer);
}

void CVAddMenuMethods(objc::ClassBuilder& provider) {
    using O = objc::Object;
    provider
        .method("CV_setupUIAndOrderFront:andMakeKey:",
                [](O* self, bool front, bool key) {
                    // The host's setup goes first, because the menus looked up by the next two
                    // calls belong to the interface it builds.
                    objc::send(self, "CV_setupUIAndOrderFront:andMakeKey:", front, key);
                    CVAddTagItemsToListMenu(self);
                    CVAddTagColumnsToHeaderMenu(self);
                })
        .method(
            "cvAugmentHeaderMenuWithTagColumn:andToggleAction:",
            [](O* self, std::string title, std::string action) { augmentHeaderMenu(headerMenu(self), title, action); })
        .method("CVtableHeaderViewGetDefaultMenu:",
                [](O* self, ObjectRef view) {
                    // The host builds the menu, the tag columns are added to that same object, and
                    // it is handed back to the caller.
                    auto menu = objc::send<MenuRef>(self, "CVtableHeaderViewGetDefaultMenu:", view);
                    addTagColumnItems(menu);
                    return menu;
                })
        .method("configureAddKeywordsSubMenu:withKeywords:",
                [](O*, MenuRef menu, std::vector<std::string> titles) { CVConfigureAddKeywordsSubMenu(menu, titles); })
        .method("configureRemoveKeywordMenu:", [](O* self, MenuRef menu) { CVConfigureRemoveKeywordMenu(self, menu); })
        .method("configureProjectSubMenu:withItems:",
                [](O*, MenuRef menu, ns::Array projects) { CVConfigureProjectSubMenu(menu, projects); })
        .method("CV_registerForApplicationNotifications",
                [](O* self) {
                    objc::send(self, "CV_registerForApplicationNotifications");
                    observeLists(self);
                })
        .method("CV_unregisterForApplicationNotifications",
                [](O* self) {
                    // The host's counterpart runs first here as well, and the list observers set
                    // up at registration are released after it.
                    objc::send(self, "CV_unregisterForApplicationNotifications");
                    stopObservingLists(self);
                })
        .method("keywordListModified:", [](O* self, ns::Value) { listModified(self, "keywordListModified:", true); })
        .method("projectListModified:", [](O* self, ns::Value) { listModified(self, "projectListModified:", false); })
        .method(kSubMenuAction, [](O* self, O* sender) { subMenuItemAction(self, sender); })
        .method(kRemoveAction,
                [](O* self, O* sender) {
                    // A sender that is no menu item has neither title nor tag to act on and is
                    // ignored; the handlers below do the same.
                    auto* item = dynamic_cast<MenuItem*>(sender);
                    if (!item) return;
                    // The entry for all keywords is recognized by tag -1 and clears them in one
                    // command, instead of naming each of them.
                    if (item->tag() == -1)
                        objc::send(self, "corvaneClearKeywords:", static_cast<objc::Object*>(nullptr));
                    else
                        objc::send(self, "removeKeywords:", std::vector<std::string>{item->title()});
                })
        .method("cvSetProjectMenuAction:",
                [](O* self, O* sender) {
                    // Does the same as the project case of subMenuItemAction but without looking
                    // at the menu above, so it also serves items that are not directly in the
                    // project submenu.
                    auto* item = dynamic_cast<MenuItem*>(sender);
                    if (!item) return;
                    objc::send(
                        self, "setProject:",
                        item->tag() == -1 ? std::optional<std::string>() : std::optional<std::string>(item->title()));
                })
        .method("cvSetKeywordMenuAction:",
                [](O* self, O* sender) {
                    if (auto* item = dynamic_cast<MenuItem*>(sender))
                        objc::send(self, "addKeywords:", std::vector<std::string>{item->title()});
                })
        .method("cvSetImportanceMenuAction:",
                [](O* self, O* sender) {
                    // The item's tag is itself the priority that is set, so its title is free to
                    // be localized.
                    if (auto* item = dynamic_cast<MenuItem*>(sender)) objc::send(self, "setPriority:", item->tag());
                })
        .method("CVvalidateMenuItem:",
                [](O* self, O* sender) {
                    // Only menu items are judged here; any other sender goes straight to the
                    // host's method.
                    auto* item = dynamic_cast<MenuItem*>(sender);
                    return item ? CVValidateViewerMenuItem(self, *item)
                                : objc::send<bool>(self, "CVvalidateMenuItem:", sender);
                })
        .method("dumpMenu:", [](O*, MenuRef menu) {
            if (menu) dumpMenu(*menu);
        });
    for (const auto& c : kTagColumns) {
        // The pointer refers to an element of a table with static lifetime, so it stays valid for
        // as long as the method can be called.
        const TagColumn* column = &c;
        provider.method(c.action, [column](O* self, O*) { toggleTagColumn(self, *column); });
    }
    provider.protocol("MessageViewer_CV",
                      {"-CV_registerForApplicationNotifications", "-CV_unregisterForApplicationNotifications"});
    provider.protocol("MessageViewer_CV_10_11_MAX", {"-CVtableHeaderViewGetDefaultMenu:"});
}
