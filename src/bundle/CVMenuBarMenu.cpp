/*
 * Builds the plug-in's menus and connects them to the principal object. CVInstallMenus only stores
 * a buildMenus service and observes the keyword and project lists; when the service runs, it loads
 * the tag menu from a property list and then copies it into the host's menu bar, with further
 * items for panel, columns, sorting, copy and paste. The items and menus needed later are kept in
 * one shared set of fields. CVAddMenuOperations gives the principal class the selectors that these
 * items, and the menu delegate calls, send to it.
 */
#include "src/bundle/CVMenuBarMenu.h"

#include "platform/application/Application.h"
#include "platform/application/Workspace.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVBundleServices.h"
#include "src/diagnostics/CVDebugWindowController.h"
#include "src/viewer/CVContextualMenuController.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

namespace {

using appkit::Menu;
using appkit::MenuItem;

std::string localized(const std::string& key) { return CVPluginLocalizedString(key); }

// A copy of one item of the tag menu for the menu bar, targeting the principal object.
std::shared_ptr<MenuItem> copyTagMenuItem(objc::Object* principal, const MenuItem& source) {
    if (source.isSeparatorItem()) return MenuItem::separatorItem();
    // An item without an action of its own gets the general sub-menu action, so choosing it still
    // reaches the principal object.
    auto item = MenuItem::make(source.title(), source.action().empty() ? "corvaneSubMenuItemAction:" : source.action(),
                               source.keyEquivalent());
    item->setKeyEquivalentModifierMask(source.keyEquivalentModifierMask());
    item->setTag(source.tag());
    item->setTarget(principal);
    item->setEnabled(true);
    if (const auto& sourceSubmenu = source.submenu()) {
        auto submenu = Menu::make(sourceSubmenu->title());
        for (const auto& child : sourceSubmenu->itemArray()) {
            if (child->isSeparatorItem()) {
                submenu->addItem(MenuItem::separatorItem());
                continue;
            }
            // Only the first level is re-aimed at the principal object; deeper levels stay as they are.
            auto copy = MenuItem::make(child->title(), "corvaneSubMenuItemAction:", child->keyEquivalent());
            // The child's own action is replaced here; its tag and represented object are carried
            // over, so the shared action can tell the items apart.
            copy->setKeyEquivalentModifierMask(child->keyEquivalentModifierMask());
            copy->setTag(child->tag());
            copy->setRepresentedObject(child->representedObject());
            copy->setTarget(principal);
            // The deeper menu is made empty first and filled by the loop below.
            if (child->submenu()) copy->setSubmenu(Menu::make(child->submenu()->title()));
            if (const auto& deeper = child->submenu())
                for (const auto& grandchild : deeper->itemArray()) {
                    // Items at this level keep their own action and get no target, so the
                    // responder chain finds the receiver. Submenus below this level are not
                    // copied.
                    auto g = grandchild->isSeparatorItem() ? MenuItem::separatorItem()
                                                           : MenuItem::make(grandchild->title(), grandchild->action(),
                                                                            grandchild->keyEquivalent());
                    g->setTag(grandchild->tag());
                    copy->submenu()->addItem(g);
                }
            submenu->addItem(copy);
        }
        item->setSubmenu(submenu);
        const int64_t tag = item->tag();
        // A delegate is asked to update its menu before it opens, so the keyword and project
        // submenus can be refreshed by the principal object. Other submenus stay as copied.
        if (tag == kCVKeywordsToAddTag || tag == kCVKeywordsToRemoveTag || tag == kCVProjectTag)
            submenu->setDelegate(principal);
    }
    return item;
}

// The submenu of the item with the tag in the menu, or null.
std::shared_ptr<Menu> submenuOfTag(const std::shared_ptr<Menu>& menu, int64_t tag) {
    // Accepts a null menu so that lookups can be nested: if the outer tag is not found, the inner
    // call gives null as well.
    if (!menu) return nullptr;
    auto item = menu->itemWithTag(tag);
    return item ? item->submenu() : nullptr;
}

void addSortItems(const std::shared_ptr<Menu>& sortMenu) {
    // Tag 25 is one of the items added below, so finding it means that the menu has been extended
    // already and a second run adds nothing.
    if (!sortMenu || sortMenu->indexOfItemWithTag(25) >= 0) return;
    int64_t separator = -1;
    for (size_t i = 0; i < sortMenu->numberOfItems(); ++i)
        if (sortMenu->itemAtIndex(i)->isSeparatorItem()) {
            separator = static_cast<int64_t>(i);
            break;
        }
    // The new items go in front of the first separator. Without one, or with one at the very top,
    // the menu is left as it is.
    if (separator <= 0) return;
    const size_t at = static_cast<size_t>(separator);
    const std::pair<int64_t, const char*> items[] = {
        {23, "Priority"}, {22, "Due Date"}, {25, "Project"}, {21, "singularKeyword"}};
    // Each insertion uses the same index and pushes the earlier ones down, so the list appears in
    // reverse. With the separator at 5, the result is a new separator at 5, then the tags 21, 25,
    // 22 and 23 at 6 to 9, and the old separator at 10.
    for (const auto& [tag, key] : items)
        sortMenu->insertItemWithTitle(localized(key), "sortByTagOfSender:", "", at)->setTag(tag);
    sortMenu->insertItem(MenuItem::separatorItem(), at);
}

void addDebugMenu(objc::Object* principal, const std::shared_ptr<Menu>& mainMenu) {
    auto owner = mainMenu->addItemWithTitle("CV Debug", "", "");
    auto menu = Menu::make("CV Debug");
    struct Row {
        const char* title;
        const char* action;
        // Rows with false get no target, so their action goes along the responder chain to
        // whatever handles it in the front window.
        bool principalTarget;
    };
    const Row rows[] = {
        {"Show Debug Window", "showDebugWindow:", true},
        {"-", "", false},
        {"View Data for Messages", "cvDebugViewCorvaneData:", false},
        {"View emlxFile for Messages", "cvDebugViewEmlx:", false},
        {"View Spotlight Data for Messages", "cvDebugViewSpotlightData:", false},
        {"Set Mailboxes for SMB Count Logging", "cvDebugMonitorMessageCounts:", false},
        {"View Messages Used For SMB Count", "cvDebugViewMessageCounts:", false},
        {"-", "", false},
        {"Open Library Id...", "openLibraryID:", true},
        {"Trace Messages", "cvDebugTraceMessages:", false},
        {"Rescan emlx file for messages", "cvDebugRescanEmlxFile:", false},
        {"-", "", false},
        {"View Console", "viewConsole:", true},
    };
    for (const Row& row : rows) {
        // A title of "-" stands for a separator; its other columns are not used.
        if (std::string(row.title) == "-") {
            menu->addItem(MenuItem::separatorItem());
            continue;
        }
        auto item = menu->addItemWithTitle(row.title, row.action, "");
        if (row.principalTarget) item->setTarget(principal);
    }
    owner->setSubmenu(menu);
}

}  // namespace

CVMenuFields& CVPrincipalMenuFields() {
    static auto* fields = new CVMenuFields();  // lives as long as the principal object: the process
    return *fields;
}

void CVResetMenusForTesting() { CVPrincipalMenuFields() = CVMenuFields(); }

// The property list is an array of dictionaries, read in order. An entry is either a separator or
// an item with title, action, key, tag and modifiers, plus an optional "items" array for a
// submenu. Returns null when the file cannot be read or its root is not an array.
std::shared_ptr<Menu> CVLoadTagMenu() {
    auto root =
        ns::readPropertyListFile(CVPluginBundlePath() + "/Contents/Resources/CorvaneMessageViewerContextMenu.plist");
    if (!root || !root->isArray()) return nullptr;
    // Needs a named std::function because the lambda calls itself for nested items. Capturing it
    // by reference is fine since it runs only inside this function.
    std::function<std::shared_ptr<Menu>(const std::string&, const ns::Array&)> build =
        [&build](const std::string& title, const ns::Array& entries) {
            auto menu = Menu::make(title);
            for (const ns::Value& entry : entries) {
                // For a separator the entry's other keys are ignored.
                if (entry["separator"].boolValue()) {
                    menu->addItem(MenuItem::separatorItem());
                    continue;
                }
                auto item = menu->addItemWithTitle(entry["title"].stringValue(), entry["action"].stringValue(),
                                                   entry["key"].stringValue());
                item->setTag(entry["tag"].integerValue());
                item->setKeyEquivalentModifierMask(static_cast<uint64_t>(entry["modifiers"].integerValue()));
                // The same builder makes the submenu, so menus may nest to any depth in the file;
                // the submenu takes the title of its item.
                if (entry["items"].isArray()) item->setSubmenu(build(item->title(), entry["items"].asArray()));
            }
            return menu;
        };
    return build("CorvaneMessageViewerContextMenu", root->asArray());
}

// Expects the tag menu to be in the shared fields already, because the menu-bar copy is made from
// it. Each optional part is skipped when its place in the host's menus is not found, and the
// others still go ahead.
void setCorvaneMenuInMenuBarIncludingDebugMenu(objc::Object* principal, const std::string& includeDebugMenu) {
    CVMenuFields& fields = CVPrincipalMenuFields();
    auto mainMenu = appkit::mainMenu();
    // Comes before the test for a main menu, so it runs even when there is none.
    setupProductMenu(principal);
    if (!mainMenu) return;

    // The "Corvane" item in the menu at index 5: after the item tagged 147, else after the untargeted
    // "Apply Rules" item; with neither it stays out of the menu bar.
    fields.corvaneMenuItem = MenuItem::make("Corvane", "", "");
    // The index depends on the host's menu order; when there is no item there, or it has no
    // submenu, the insertion is skipped.
    if (auto owner = mainMenu->itemAtIndex(5); owner && owner->submenu()) {
        const auto& hostMenu = owner->submenu();
        int64_t anchor = hostMenu->indexOfItemWithTag(147);
        if (anchor < 0)
            for (size_t i = 0; i < hostMenu->numberOfItems(); ++i) {
                const auto& item = hostMenu->itemAtIndex(i);
                if (!item->target() && item->action() == "reapplySortingRules:") {
                    anchor = static_cast<int64_t>(i);
                    break;
                }
            }
        // Directly below the anchor: an anchor at index 7 puts the item at 8.
        if (anchor >= 0) hostMenu->insertItem(fields.corvaneMenuItem, static_cast<size_t>(anchor + 1));
    }
    if (!fields.corvaneMenuItem) {
        CVLogAlways("### corvane: unable to add submenu <Corvane>");
    } else {
        // A menu item can belong to only one menu, so the tag menu's items are copied and the
        // loaded menu stays whole for use as a context menu.
        auto copy = Menu::make("CorvaneSubMenu");
        copy->setDelegate(principal);
        // If loading the tag menu failed, the item gets an empty submenu.
        if (fields.corvaneMenu)
            for (const auto& source : fields.corvaneMenu->itemArray())
                copy->addItem(copyTagMenuItem(principal, *source));
        fields.corvaneMenuItem->setSubmenu(copy);

        fields.togglePanelMenuItem =
            insertMenuItemWithTitle(localized("Show Corvane Panel"), "corvaneTogglePanel:", "m", mainMenu, "focus:");
        // The insertion can come back without an item, so the result is checked before use; the
        // same holds for the three copy and paste items further down.
        if (fields.togglePanelMenuItem) {
            fields.togglePanelMenuItem->setKeyEquivalentModifierMask(kCVControlCommand);
            fields.togglePanelMenuItem->setTarget(principal);
        }
    }

    // Looks up the column menu by its tags, one inside the other, so it is found in any language.
    // If either is missing, no column items are added.
    auto columnMenu = submenuOfTag(submenuOfTag(mainMenu, 138), 139);
    if (columnMenu) {
        CVaugmentMenu(columnMenu, CVnonLocalizedString("Corvane"), "toggleCorvaneColumn:");
        CVaugmentMenu(columnMenu, localized("Project"), "toggleProjectColumn:");
        CVaugmentMenu(columnMenu, localized("Keyword"), "toggleKeywordColumn:");
        CVaugmentMenu(columnMenu, localized("Due Date"), "toggleDueDateColumn:");
        CVaugmentMenu(columnMenu, localized("Priority"), "togglePriorityColumn:");
    }
    if (CV_OSVersion() >= 9) addSortItems(submenuOfTag(submenuOfTag(mainMenu, 138), 140));

    // The order of these three insertions matters: the last one names "cvCopyTags:", the action of
    // the item added by the first, as its reference point.
    fields.copyTagsMenuItem = insertMenuItemWithTitle(localized("Copy Corvane"), "cvCopyTags:", "c", mainMenu, "copy:");
    fields.pasteTagsMenuItem =
        insertMenuItemWithTitle(localized("Paste Corvane"), "cvPasteTags:", "v", mainMenu, "paste:");
    fields.copyMessageUrlMenuItem =
        insertMenuItemWithTitle(localized("Copy Message Url"), "_CVcopyUrl:", "u", mainMenu, "cvCopyTags:");
    // One modifier mask for all three sets their shortcuts apart from the host's own copy and
    // paste, which use the same letters.
    for (const auto& item : {fields.copyTagsMenuItem, fields.pasteTagsMenuItem, fields.copyMessageUrlMenuItem})
        if (item) item->setKeyEquivalentModifierMask(kCVControlOptionCommand);

    // Either condition is enough: the user default brings up the debug menu even when the caller
    // asked to leave it out. The text must be exactly "YES".
    if (CVDefaults::sharedDefaults().boolForKey("showDebugMenu") || includeDebugMenu == "YES")
        addDebugMenu(principal, mainMenu);
}

// The title names what the next click will do, so true means that the panel is hidden now. Does
// nothing while the item has not been made.
void setTogglePanelMenuItemTitleToShow(bool show) {
    if (auto item = CVPrincipalMenuFields().togglePanelMenuItem)
        item->setTitle(localized(show ? "Show Corvane Panel" : "Hide Corvane Panel"));
}

void CVInstallMenus(objc::Object* principal) {
    auto& center = ns::NotificationCenter::defaultCenter();
    // The observers hold only a weak reference: they do not keep the principal object alive, and a
    // notification that arrives after it has gone is dropped. The object must already be owned by
    // a shared pointer, or the reference is empty from the start.
    std::weak_ptr<objc::Object> weak = principal->weak_from_this();
    for (const char* name : {kCVKeywordListWasModified, kCVProjectListWasModified}) {
        // Compared as std::string, so the text decides and not the address of the constant.
        const std::string selector =
            name == std::string(kCVKeywordListWasModified) ? "keywordListModified:" : "projectListModified:";
        center.addObserver(name, [weak, selector](const ns::Notification&) {
            if (auto self = weak.lock()) objc::send<void>(self, selector, ns::Value());
        });
    }
    // Nothing is built here; the function is only stored for a later call. It keeps the raw
    // principal pointer, so that object must outlive the service.
    CVBundleServicesSlot().update([principal](CVBundleServices& services) {
        services.buildMenus = [principal](bool includeDebugMenu) {
            CVMenuFields& fields = CVPrincipalMenuFields();
            // Loaded anew on each call, and before the menu-bar step below, which copies from this
            // field.
            fields.corvaneMenu = CVLoadTagMenu();
            if (!fields.corvaneMenu) {
                CVLogAlways("Assertion failure: ### Corvane: Unable to load CorvaneMessageViewerContextMenu.nib");
            } else {
                // The menu file's owner takes every item and hands it to the window in front.
                fields.contextualMenuController = CVContextualMenuController::owningMenu(fields.corvaneMenu, principal);
                fields.corvaneMenu->setDelegate(principal);
            }
            // Runs after a failed load as well, so the menu-bar items that do not depend on the
            // tag menu are still added.
            setCorvaneMenuInMenuBarIncludingDebugMenu(principal, includeDebugMenu ? "YES" : "NO");
        };
    });
}

// Registers the selectors by name, and these names have to match the action strings used in the
// menus above and in the tag menu's property list, since nothing checks them at compile time. Most
// handlers only unpack their arguments and pass them to a plain function.
void CVAddMenuOperations(objc::ClassBuilder& provider) {
    // The tag commands reach whatever responder takes them.
    for (const char* action : {"corvaneTagMessage:", "corvaneTogglePanel:", "corvaneClearAll:", "corvaneEditDueDate:",
                               "corvaneSetKeywords:", "corvaneSetNote:", "corvaneSetPriority:",
                               "corvaneSubMenuItemAction:", "corvaneSaveIMAPTags:", "corvaneSetShowAsSubject:"}) {
        // Each handler owns a copy of its action name, which it needs when it is called, long
        // after this loop has ended.
        const std::string name = action;
        provider.method(name,
                        [name](objc::Object* self, objc::Object* sender) { corvaneForwardAction(self, name, sender); });
    }
    provider
        .method("corvaneForwardAction:from:", [](objc::Object* self, std::string action,
                                                 objc::Object* sender) { corvaneForwardAction(self, action, sender); })
        .method("validateMenuItem:",
                [](objc::Object* self, objc::Object* item) {
                    auto* menuItem = dynamic_cast<MenuItem*>(item);
                    // An object that is not a menu item is reported as enabled.
                    return menuItem ? CVValidateMenuItem(self, *menuItem) : true;
                })
        .method("menuNeedsUpdate:",
                [](objc::Object* self, objc::Object* menu) { CVMenuNeedsUpdate(self, dynamic_cast<Menu*>(menu)); })
        .method("keywordListModified:", [](objc::Object* self, ns::Value) { keywordListModified(self); })
        .method("projectListModified:", [](objc::Object* self, ns::Value) { projectListModified(self); })
        .method(
            "setCorvaneMenuInMenuBarIncludingDebugMenu:",
            [](objc::Object* self, std::string include) { setCorvaneMenuInMenuBarIncludingDebugMenu(self, include); })
        .method("setTogglePanelMenuItemTitleToShow:",
                [](objc::Object*, bool show) { setTogglePanelMenuItemTitleToShow(show); })
        .method("corvaneMenu", [](objc::Object*) { return CVPrincipalMenuFields().corvaneMenu; })
        .method("corvaneMenuItem", [](objc::Object*) { return CVPrincipalMenuFields().corvaneMenuItem; })
        .method("configureKeywordsSubMenu:forMenuTag:",
                [](objc::Object*, std::shared_ptr<Menu> menu, uint64_t tag) { configureKeywordsSubMenu(menu, tag); })
        .method("configureProjectSubMenu:",
                [](objc::Object*, std::shared_ptr<Menu> menu) { configureProjectSubMenu(menu); })
        .method("setupProductMenu", [](objc::Object* self) { setupProductMenu(self); })
        .method("openLibraryID:", [](objc::Object* self, objc::Object*) { openLibraryID(self); })
        .method("viewConsole:",
                [](objc::Object*, objc::Object*) {
                    // Without a plug-in logger the command does nothing.
                    if (auto logger = CVpluginLogger()) logger->showConsoleWindow();
                })
        .method("showDebugWindow:",
                [](objc::Object*, objc::Object*) { CVDebugWindowController::sharedInstance()->showWindow(nullptr); })
        .method("aboutProduct:",
                [](objc::Object*, objc::Object*) {
                    CVCallBundleService("showCredits", CVBundleServicesSlot().get()->showCredits);
                })
        .method("openProductPreferences:",
                [](objc::Object* self, objc::Object*) {
                    // The host's preferences window is opened first, and only if the application
                    // has that method; then the service is asked to select the plug-in's pane in
                    // it.
                    objc::Object* app = ns::NSApp();
                    if (objc::respondsToSelector(app, "showPreferencesPanel:"))
                        objc::send<void, objc::Object*>(app, "showPreferencesPanel:", static_cast<objc::Object*>(self));
                    CVCallBundleService("showPreferencesPane", CVBundleServicesSlot().get()->showPreferencesPane);
                })
        .method(
            "checkForUpdates:",
            [](objc::Object* self, objc::Object*) { objc::send<void>(self, "checkForUpdatesInBackground:", false); })
        .method("showWebsite:", [](objc::Object*, objc::Object*) { ns::Workspace::openURL(kCVProductWebsiteURL); })
        .method("showSupport:", [](objc::Object*, objc::Object*) { ns::Workspace::openURL(kCVSupportWebsiteURL); });
}
