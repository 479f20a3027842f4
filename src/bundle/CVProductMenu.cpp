// The menu actions of the principal object: forwarding tag commands to the responder that takes
// them, enabling their items, the product menu and the debug command that opens a message by its
// library id.
#include <any>
#include <cctype>

#include "platform/appkit/Menu.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVBundleServices.h"
#include "src/bundle/CVInputWindow.h"
#include "src/bundle/CVMenuBarMenu.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

using appkit::Menu;
using appkit::MenuItem;

const char kProductMenuKey[] = "pellmar.productMenu";

// A programming error of the build (a missing action or translation): reported, and the product
// menu is left as far as it got.
void assertionFailure(const std::string& text) { CVLogAlways("Assertion failure: %s", text.c_str()); }

// The receiver of an action, never the principal object itself (which would forward it again).
std::shared_ptr<objc::Object> receiverFor(objc::Object* principal, const std::string& action) {
    auto target = appkit::targetForAction(action);
    return target.get() == principal ? nullptr : target;
}

}  // namespace

const std::vector<CVProductMenuEntry>& CVProductMenuEntries() {
    static const std::vector<CVProductMenuEntry> entries{
        {"aboutProduct:", "ABOUT_PRODUCT_MENU_TITLE"},
        {"-", ""},
        {"openProductPreferences:", "OPEN_PRODUCT_PREFS_MENU_TITLE"},
        {"checkForUpdates:", "CHECK_FOR_UPDATE_MENU_TITLE"},
        {"-", ""},
        {"showWebsite:", "VISIT_WEBSITE_MENU_TITLE"},
        {"showSupport:", "SUPPORT_MENU_TITLE"},
    };
    return entries;
}

void corvaneForwardAction(objc::Object* principal, const std::string& action, objc::Object* sender) {
    auto target = receiverFor(principal, action);
    if (target && objc::respondsToSelector(target, action)) {
        appkit::sendAction(action, target.get(), sender);
        return;
    }
    // The item stays enabled, but a menu choice must not pass for done when nothing acted on it.
    appkit::reportActionNotTaken("no window in front takes its action " + action +
                                 " (the message viewer's and tagging window's tag commands)");
}

bool CVValidateMenuItem(objc::Object* principal, const MenuItem& item) {
    const std::string& action = item.action();
    auto target = receiverFor(principal, action);
    if (action == "viewConsole:" || action == "openLibraryID:") return true;
    if (target && objc::respondsToSelector(target, action) && objc::respondsToSelector(target, "validateMenuItem:"))
        return objc::send<bool, objc::Object*>(target, "validateMenuItem:", const_cast<MenuItem*>(&item));
    return true;
}

std::shared_ptr<Menu> CVProductMenu(objc::Object* principal) {
    std::any stored = objc::objc_getAssociatedObject(principal, kProductMenuKey);
    if (auto* menu = std::any_cast<std::shared_ptr<Menu>>(&stored)) return *menu;
    return nullptr;
}

void setupProductMenu(objc::Object* principal) {
    if (!ns::Thread::isMainThread()) {
        assertionFailure("must be called on main thread");
        return;
    }
    auto productMenu = CVProductMenu(principal);
    if (!productMenu) {
        productMenu = Menu::make("");
        const std::string name = CVPluginLocalizedString("PLUGIN_NAME");
        auto mainMenu = appkit::mainMenu();
        auto first = mainMenu ? mainMenu->itemAtIndex(0) : nullptr;
        if (const auto applicationMenu = first ? first->submenu() : nullptr) {
            auto item = applicationMenu->itemWithTitle(name);
            if (!item) {
                item = MenuItem::make(name, "", "");
                applicationMenu->insertItem(item, std::min<size_t>(1, applicationMenu->numberOfItems()));
            }
            // An item of that title already there is the product item: it takes the product menu.
            item->setSubmenu(productMenu);
        }
        objc::objc_setAssociatedObject(principal, kProductMenuKey, std::any(productMenu));
    }
    productMenu->removeAllItems();
    for (const CVProductMenuEntry& entry : CVProductMenuEntries()) {
        if (std::string(entry.action) == "-") {
            productMenu->addItem(MenuItem::separatorItem());
            continue;
        }
        const std::string title = CVPluginLocalizedString(entry.titleKey);
        if (!objc::respondsToSelector(principal, entry.action)) {
            assertionFailure(std::string("Bundle doesn't respond to selector: ") + entry.action);
            return;
        }
        if (title == entry.titleKey) {
            assertionFailure(std::string("menu item title \"") + entry.titleKey + "\" is not localized");
            return;
        }
        productMenu->addItemWithTitle(title, entry.action, "")->setTarget(principal);
    }
}

std::optional<uint64_t> CVLibraryIDFromText(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\n");
    if (begin == std::string::npos) return std::nullopt;
    const size_t end = text.find_last_not_of(" \t\n") + 1;
    const std::string digits = text.substr(begin, end - begin);
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const uint64_t id = std::stoull(digits);
    if (id == 0) return std::nullopt;
    return id;
}

void openLibraryID(objc::Object*) {
    displayInputSheetWithTitle(CVPluginLocalizedString("Open Message"), CVPluginLocalizedString("Enter LibraryID"),
                               std::nullopt, [](long result, const std::string& text) {
                                   if (result != 1) return;
                                   // Only a whole decimal id names a message: "12abc" or "-3" name none.
                                   const auto id = CVLibraryIDFromText(text);
                                   auto message = id ? mail::LibraryMessages::messageWithLibraryID(*id, 0) : nullptr;
                                   if (!message) {
                                       // Said to the log and to whoever chose the menu item; nothing opens.
                                       const std::string reason = "no message has the library id \"" + text + "\"";
                                       CVLogAlways("Open Message: %s", reason.c_str());
                                       appkit::reportActionNotTaken(reason);
                                       return;
                                   }
                                   auto services = CVBundleServicesSlot().get();
                                   CVCallBundleService("showSingleMessageViewer",
                                                       services->showSingleMessageViewer ? std::function<void()>([&] {
                                                           services->showSingleMessageViewer(message);
                                                       })
                                                                                         : std::function<void()>());
                               });
}
