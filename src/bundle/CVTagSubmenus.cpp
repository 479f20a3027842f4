// The keyword and project submenus of the menu-bar copy of the tag menu, refilled when they are
// about to open and when the lists change, and the helpers that place single items into the
// host's menus.
#include <algorithm>

#include "platform/foundation/Thread.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVMenuBarMenu.h"
#include "src/foundation/CVArrayHelpers.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

namespace {

using appkit::Menu;
using appkit::MenuItem;

// The depth-first visit shared by the searches: each item is tested before its submenu is searched.
std::shared_ptr<MenuItem> findItem(const std::shared_ptr<Menu>& menu,
                                   const std::function<bool(const MenuItem&)>& matches) {
    // A null menu ends the recursion, so an item without a submenu needs no test of its own.
    if (!menu) return nullptr;
    for (const auto& item : menu->itemArray()) {
        if (matches(*item)) return item;
        if (auto found = findItem(item->submenu(), matches)) return found;
    }
    return nullptr;
}

// The list observers' common road: only once the menu-bar menu exists, and on the main thread.
void refillOnMainThread(objc::Object* principal, const char* selector, const std::function<void()>& refill) {
    if (!CVPrincipalMenuFields().corvaneMenuItem) return;
    if (!ns::Thread::isMainThread()) {
        // Off the main thread nothing is refilled here: the selector is sent to the principal
        // again, so the observer starts over on the main thread and tests the menu-bar item once
        // more. The block keeps its own copy of the name.
        const std::string name = selector;
        ns::performOnMainThread([principal, name] { objc::send<void>(principal, name, ns::Value()); }, false);
        return;
    }
    refill();
}

}  // namespace

// Refills a keyword submenu with the unmuted titles, sorted without regard to case. The tag
// decides what survives: the remove menu keeps its first two items, the add menu keeps none, and
// with any other tag the titles are appended to what is there.
void configureKeywordsSubMenu(const std::shared_ptr<Menu>& menu, uint64_t tag) {
    if (!menu) return;
    if (tag == static_cast<uint64_t>(kCVKeywordsToRemoveTag)) {
        while (menu->numberOfItems() > 2) menu->removeItemAtIndex(menu->numberOfItems() - 1);
    } else if (tag == static_cast<uint64_t>(kCVKeywordsToAddTag)) {
        menu->removeAllItems();
    }
    std::vector<std::string> titles;
    for (const auto& keyword : KeywordManager::sharedInstance().preferredKeywordsAndLabelsIncludingMuted(false))
        if (keyword) titles.push_back(keyword->title());
    CVSortTitlesIgnoringCase(titles);
    for (const auto& title : titles) menu->addItemWithTitle(title, "corvaneSubMenuItemAction:", "");
}

// Rebuilds everything below the first item, which stays. Listed projects "A" and "B" give: first
// item, separator, A, B, then whatever the external sources add, a separator and "Other..."; with
// an empty list the first separator is left out.
void configureProjectSubMenu(const std::shared_ptr<Menu>& menu) {
    if (!menu) return;
    while (menu->numberOfItems() > 1) menu->removeItemAtIndex(1);
    ProjectManager& projects = ProjectManager::sharedInstance();
    const ns::Array list = projects.filteredProjects();
    if (!list.empty()) menu->addItem(MenuItem::separatorItem());
    for (const ns::Value& entry : list) {
        const ns::Value title = entry["title"];
        // An entry without a string title is skipped, and the title "-" stands for a separator.
        if (!title.isString()) continue;
        if (title.asString() == "-")
            menu->addItem(MenuItem::separatorItem());
        else
            menu->addItemWithTitle(title.asString(), "corvaneSubMenuItemAction:", "");
    }
    projects.cacheExternalProjects();
    projects.addOmniFocusProjectsToMenu(menu, "cvSetProjectMenuAction:");
    projects.addThingsProjectsToMenu(menu, "cvSetProjectMenuAction:");
    projects.addHitListProjectsToMenu(menu, "cvSetProjectMenuAction:");
    projects.addCalendarNamesToMenu(menu, "cvSetProjectMenuAction:");
    menu->addItem(MenuItem::separatorItem());
    menu->addItemWithTitle(CVPluginLocalizedString("Other..."), "setOtherProject:", "");
}

// Refills both keyword submenus of the menu-bar copy; an absent owner item or submenu is passed
// over.
void keywordListModified(objc::Object* principal) {
    refillOnMainThread(principal, "keywordListModified:", [] {
        // refillOnMainThread has already checked that corvaneMenuItem exists, so it is used here
        // without a test.
        auto copy = CVPrincipalMenuFields().corvaneMenuItem->submenu();
        if (!copy) return;
        for (int64_t tag : {kCVKeywordsToAddTag, kCVKeywordsToRemoveTag})
            if (auto owner = copy->itemWithTag(tag); owner && owner->submenu())
                configureKeywordsSubMenu(owner->submenu(), static_cast<uint64_t>(tag));
    });
}

void projectListModified(objc::Object* principal) {
    CVLog(kLogExternalProjects, "ProjectListModified ... updating Project Menu");
    // The selector must be this observer's own, as it is what gets sent again on the main thread.
    refillOnMainThread(principal, "projectListModified:", [] {
        auto copy = CVPrincipalMenuFields().corvaneMenuItem->submenu();
        if (!copy) return;
        if (auto owner = copy->itemWithTag(kCVProjectTag); owner && owner->submenu())
            configureProjectSubMenu(owner->submenu());
    });
}

void CVMenuNeedsUpdate(objc::Object* principal, Menu* menu) {
    if (!menu || !objc::send<bool>(principal, "menuIsTracking")) return;
    auto supermenu = menu->supermenu();
    if (!supermenu) return;
    auto owns = [&](int64_t tag) {
        auto item = supermenu->itemWithTag(tag);
        return item && item->submenu().get() == menu;
    };
    // The fill functions take a shared_ptr; shared_from_this needs the menu to be held by one
    // already.
    auto self = std::static_pointer_cast<Menu>(menu->shared_from_this());
    if (owns(kCVKeywordsToAddTag)) configureKeywordsSubMenu(self, static_cast<uint64_t>(kCVKeywordsToAddTag));
    if (owns(kCVKeywordsToRemoveTag)) {
        // On opening, the remove menu is filled by the object that would handle
        // removeKeywordMenuItemAction: at this moment, whereas after a list change
        // keywordListModified fills it. Without such an object, or if it lacks
        // configureRemoveKeywordMenu:, the menu stays as it is.
        auto viewer = appkit::targetForAction("removeKeywordMenuItemAction:");
        if (viewer && objc::respondsToSelector(viewer, "configureRemoveKeywordMenu:"))
            objc::send<void, std::shared_ptr<Menu>>(viewer, "configureRemoveKeywordMenu:", std::shared_ptr<Menu>(self));
    }
    if (owns(kCVProjectTag)) configureProjectSubMenu(self);
}

// Inserts the new item right after the first item, in depth-first order, whose action is
// anchorAction, and returns it; null when none matches. The search stops at the first insertion,
// so at most one item is added.
std::shared_ptr<MenuItem> insertMenuItemWithTitle(const std::string& title, const std::string& action,
                                                  const std::string& keyEquivalent, const std::shared_ptr<Menu>& menu,
                                                  const std::string& anchorAction) {
    CVLogBranch("bugs/1184", "inserting MenuItem with title :%s in menu %s under item with selector: %s", title.c_str(),
                menu ? menu->title().c_str() : "(null)", anchorAction.c_str());
    if (!menu) return nullptr;
    for (size_t i = 0; i < menu->numberOfItems(); ++i) {
        const auto item = menu->itemAtIndex(i);
        // An item with an empty action would equal an empty anchor, so an empty anchor is made to
        // match nothing.
        if (item->action() == anchorAction && !anchorAction.empty())
            return menu->insertItemWithTitle(title, action, keyEquivalent, i + 1);
        if (item->submenu())
            if (auto inserted = insertMenuItemWithTitle(title, action, keyEquivalent, item->submenu(), anchorAction))
                return inserted;
    }
    return nullptr;
}

// Adds a title once, in order, to the items before the first separator. With "Apple", "Cherry",
// separator, the title "Banana" goes in at index 1 and "Zebra" at index 2, just above the
// separator. Those items must already be sorted, since the first greater title ends the search;
// the comparison is case-sensitive.
void CVaugmentMenu(const std::shared_ptr<Menu>& menu, const std::string& title, const std::string& action) {
    CVLogBranch("bugs/1184", "CVaugmentMenu %s with title %s and action %s", menu ? menu->title().c_str() : "(null)",
                title.c_str(), action.c_str());
    if (!menu || menu->indexOfItemWithTitle(title) >= 0) return;
    size_t index = 0;
    for (; index < menu->numberOfItems(); ++index) {
        const auto item = menu->itemAtIndex(index);
        if (item->isSeparatorItem()) break;
        if (item->title() > title) break;
    }
    menu->insertItemWithTitle(title, action, "", index);
}

// Answers the first match in depth-first order, or null; item tags are signed, hence the cast.
std::shared_ptr<MenuItem> menuItemWithTag(uint64_t tag, const std::shared_ptr<Menu>& menu) {
    return findItem(menu, [tag](const MenuItem& item) { return item.tag() == static_cast<int64_t>(tag); });
}

std::shared_ptr<MenuItem> menuItemWithSelector(const std::string& action, const std::shared_ptr<Menu>& menu) {
    return findItem(menu, [&action](const MenuItem& item) { return item.action() == action; });
}
