/*
 * Hands a submenu that is about to open to whatever fills it. CVRouteMenuNeedsUpdate tests the
 * menu against each known tag and calls into the shared services table, where a service may be
 * unset. Keywords and projects go through CVCallBundleService; the remove-keyword menu is sent to
 * a target object instead.
 */
#include "src/bundle/CVSubmenuRouting.h"

#include "platform/appkit/Menu.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVBundleServices.h"

namespace {

// Compares by identity, so another menu under an item of the same tag does not count; a menu
// without a supermenu answers false.
bool isSubmenuOfItemWithTag(appkit::Menu* menu, int64_t tag) {
    auto supermenu = menu->supermenu();
    if (!supermenu) return false;
    auto item = supermenu->itemWithTag(tag);
    return item && item->submenu().get() == menu;
}

}  // namespace

void CVRouteMenuNeedsUpdate(appkit::Menu* menu, bool menuIsTracking) {
    if (!menu || !menuIsTracking) return;
    auto services = CVBundleServicesSlot().get();
    // An unset service is passed on as an empty function, still under its name.
    if (isSubmenuOfItemWithTag(menu, kCVKeywordsSubmenuTag))
        CVCallBundleService("configureKeywordsSubMenu", services->configureKeywordsSubMenu ? std::function<void()>([&] {
                                services->configureKeywordsSubMenu(menu, kCVKeywordsSubmenuTag);
                            })
                                                                                           : std::function<void()>());
    if (isSubmenuOfItemWithTag(menu, kCVRemoveKeywordSubmenuTag) && services->removeKeywordMenuTarget) {
        objc::Object* target = services->removeKeywordMenuTarget();
        if (objc::respondsToSelector(target, "removeKeywordMenuItemAction:") &&
            objc::respondsToSelector(target, "configureRemoveKeywordMenu:"))
            objc::send<void>(target, "configureRemoveKeywordMenu:", menu);
    }
    if (isSubmenuOfItemWithTag(menu, kCVProjectSubmenuTag))
        CVCallBundleService("configureProjectSubMenu", services->configureProjectSubMenu ? std::function<void()>([&] {
                                services->configureProjectSubMenu(menu);
                            })
                                                                                         : std::function<void()>());
}
