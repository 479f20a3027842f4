/*
 * Builds menu trees, finds the receiver of an action and plays out a person's choice without a
 * screen. Choices by title path and by key equivalent pass through receiverOf and itemIsEnabled
 * before the action is sent, while performActionForItemAtIndex relies on the item's stored enabled
 * flag and its own search for a receiver. Process-wide state holds the main menu, the responder
 * chain, and the record and scripted answers of context menus. A thread-local pointer lets a
 * target report, during a send, that nothing took the action.
 */
#include "platform/appkit/Menu.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "platform/appkit/Window.h"
#include "platform/application/Application.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/StringCompare.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

// ---------------------------------------------------------------------------------------------
// Items

objc::Class MenuItem::cls() {
    // The static local registers the class once, on the first call. The three getters are
    // registered as methods so that a receiver holding the sender only as a runtime object can ask
    // for them by selector.
    static objc::Class cls = objc::ClassBuilder("NSMenuItem", "NSObject")
                                 .instancesAre<MenuItem>()
                                 .method("tag", [](MenuItem* self) { return self->tag(); })
                                 .method("title", [](MenuItem* self) { return self->title(); })
                                 .method("action", [](MenuItem* self) { return self->action(); })
                                 .registerClass();
    return cls;
}

std::shared_ptr<MenuItem> MenuItem::make(std::string title, std::string action, std::string keyEquivalent) {
    auto item = objc::createInstance<MenuItem>(cls());
    item->title_ = std::move(title);
    item->action_ = std::move(action);
    item->keyEquivalent_ = std::move(keyEquivalent);
    return item;
}

std::shared_ptr<MenuItem> MenuItem::separatorItem() {
    auto item = make();
    item->separator_ = true;
    item->enabled_ = false;
    return item;
}

MenuItem::MenuItem(objc::Class cls) : Object(cls) {}

void MenuItem::setTarget(objc::Object* target) {
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

bool MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
    // Setting the submenu the item already has passes this test; its supermenu link is then
    // cleared and set again below.
    if (submenu && submenu != submenu_ && submenu->supermenu()) return false;  // already someone's submenu
    if (submenu_) submenu_->supermenu_.reset();
    submenu_ = std::move(submenu);
    // For an item that is in no menu yet, this link stays empty until adopt fills it in.
    if (submenu_) submenu_->supermenu_ = menu_;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Menus

namespace {
// Guards gResponderChain. Readers copy the function under the lock and call it after release, so a
// chain that itself calls setResponderChain or targetForAction does not deadlock.
std::mutex gChainMutex;
Menu::ResponderChain gResponderChain;
}  // namespace

objc::Class Menu::cls() {
    static objc::Class cls = objc::ClassBuilder("NSMenu", "NSObject").instancesAre<Menu>().registerClass();
    return cls;
}

std::shared_ptr<Menu> Menu::make(std::string title) {
    auto menu = objc::createInstance<Menu>(cls());
    menu->title_ = std::move(title);
    return menu;
}

Menu::Menu(objc::Class cls) : Object(cls) {}

std::shared_ptr<MenuItem> Menu::itemAtIndex(size_t index) const {
    return index < items_.size() ? items_[index] : nullptr;
}

// Claims the item for this menu by setting its weak back reference, and points its submenu, if it
// has one, at this menu. It does not touch items_; insertItem does that next, and
// removeItemAtIndex undoes both links.
bool Menu::adopt(const std::shared_ptr<MenuItem>& item) {
    if (!item || item->menu()) return false;
    auto self = std::static_pointer_cast<Menu>(shared_from_this());
    item->menu_ = self;
    if (item->submenu_) item->submenu_->supermenu_ = self;
    return true;
}

bool Menu::addItem(const std::shared_ptr<MenuItem>& item) { return insertItem(item, items_.size()); }

bool Menu::insertItem(const std::shared_ptr<MenuItem>& item, size_t index) {
    // The index is tested before adopt runs. In the other order, a bad index would leave the item
    // claimed by a menu that does not list it. An index equal to the size is valid and appends.
    if (index > items_.size() || !adopt(item)) return false;
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), item);
    return true;
}

std::shared_ptr<MenuItem> Menu::addItemWithTitle(std::string title, std::string action, std::string keyEquivalent) {
    return insertItemWithTitle(std::move(title), std::move(action), std::move(keyEquivalent), items_.size());
}

std::shared_ptr<MenuItem> Menu::insertItemWithTitle(std::string title, std::string action, std::string keyEquivalent,
                                                    size_t index) {
    auto item = MenuItem::make(std::move(title), std::move(action), std::move(keyEquivalent));
    return insertItem(item, index) ? item : nullptr;
}

void Menu::removeItemAtIndex(size_t index) {
    if (index >= items_.size()) return;
    // This copy keeps the item alive after the erase, so its back references can still be cleared.
    // Clearing them is what lets the item be added to a menu again.
    auto item = items_[index];
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    item->menu_.reset();
    if (item->submenu_) item->submenu_->supermenu_.reset();
}

void Menu::removeItem(const std::shared_ptr<MenuItem>& item) {
    const int64_t index = indexOfItem(item.get());
    if (index >= 0) removeItemAtIndex(static_cast<size_t>(index));
}

// Each item goes through removeItemAtIndex so that its links are cleared, which a plain clear() of
// the vector would not do. Working from the end avoids shifting the remaining items.
void Menu::removeAllItems() {
    while (!items_.empty()) removeItemAtIndex(items_.size() - 1);
}

namespace {
// Returns the lowest matching index, so among items with equal titles or tags the first in the
// menu is found.
template <class Pred>
int64_t indexWhere(const std::vector<std::shared_ptr<MenuItem>>& items, Pred pred) {
    for (size_t i = 0; i < items.size(); ++i)
        if (pred(*items[i])) return static_cast<int64_t>(i);
    return -1;
}
}  // namespace

int64_t Menu::indexOfItem(const MenuItem* item) const {
    return indexWhere(items_, [item](const MenuItem& i) { return &i == item; });
}
int64_t Menu::indexOfItemWithTitle(const std::string& title) const {
    // Separators are made with an empty title; skipping them keeps a search for "" from landing on
    // one.
    return indexWhere(items_, [&](const MenuItem& i) { return !i.isSeparatorItem() && i.title() == title; });
}
int64_t Menu::indexOfItemWithTag(int64_t tag) const {
    return indexWhere(items_, [tag](const MenuItem& i) { return i.tag() == tag; });
}
int64_t Menu::indexOfItemWithRepresentedObject(const ns::Value& object) const {
    return indexWhere(items_, [&](const MenuItem& i) { return i.representedObject() == object; });
}
int64_t Menu::indexOfItemWithSubmenu(const Menu* submenu) const {
    // A null submenu matches the first item that has none.
    return indexWhere(items_, [submenu](const MenuItem& i) { return i.submenu().get() == submenu; });
}

std::shared_ptr<MenuItem> Menu::itemWithTitle(const std::string& title) const {
    const int64_t index = indexOfItemWithTitle(title);
    return index < 0 ? nullptr : items_[static_cast<size_t>(index)];
}

std::shared_ptr<MenuItem> Menu::itemWithTag(int64_t tag) const {
    const int64_t index = indexOfItemWithTag(tag);
    return index < 0 ? nullptr : items_[static_cast<size_t>(index)];
}

void Menu::setSubmenu(const std::shared_ptr<Menu>& submenu, const std::shared_ptr<MenuItem>& item) {
    // An item of another menu is ignored. The result of MenuItem::setSubmenu is dropped, so a
    // caller that must know about a refusal should call that directly.
    if (item && item->menu().get() == this) item->setSubmenu(submenu);
}

void Menu::setDelegate(objc::Object* delegate) {
    delegate_ = delegate ? delegate->weak_from_this() : std::weak_ptr<objc::Object>();
}

void Menu::menuWillOpen() {
    auto delegate = delegate_.lock();
    if (delegate && objc::respondsToSelector(delegate, "menuNeedsUpdate:"))
        objc::send<void, objc::Object*>(delegate, "menuNeedsUpdate:", this);
}

void Menu::setResponderChain(ResponderChain chain) {
    std::lock_guard<std::mutex> guard(gChainMutex);
    gResponderChain = std::move(chain);
}

// Uses the enabled flag as it stands and does not ask validateMenuItem:, unlike chooseMenuItem. A
// target that no longer exists counts as no target, so the responder chain is searched; a living
// target that lacks the action is not replaced by another receiver, and the result is false.
bool Menu::performActionForItemAtIndex(size_t index) {
    auto item = itemAtIndex(index);
    if (!item || !item->isEnabled() || item->isSeparatorItem() || item->action().empty()) return false;
    std::shared_ptr<objc::Object> receiver = item->target_.lock();
    if (!receiver) {
        ResponderChain chain;
        {
            std::lock_guard<std::mutex> guard(gChainMutex);
            chain = gResponderChain;
        }
        if (chain)
            for (const auto& candidate : chain())
                if (objc::respondsToSelector(candidate, item->action())) {
                    receiver = candidate;
                    break;
                }
    }
    if (!receiver || !objc::respondsToSelector(receiver, item->action())) return false;
    objc::send<void, objc::Object*>(receiver, item->action(), item.get());
    return true;
}

}  // namespace appkit

namespace appkit {

namespace {
std::vector<Menu::ShownContextMenu>& shownMenus() {
    // Allocated once and not deleted, so the reference that shownContextMenus hands out stays
    // valid even while other statics are destroyed at exit. The two functions below use the same
    // pattern.
    static auto* list = new std::vector<Menu::ShownContextMenu>();
    return *list;
}
std::function<std::optional<size_t>(const Menu&)>& chooser() {
    static auto* c = new std::function<std::optional<size_t>(const Menu&)>();
    return *c;
}
std::optional<std::string>& pendingChoice() {
    static auto* title = new std::optional<std::string>();
    return *title;
}
}  // namespace

void Menu::popUpContextMenu(const std::shared_ptr<Menu>& menu, const Event& event, const std::shared_ptr<View>& view) {
    if (!menu) return;
    // The pick needs no range check here: for an index past the end, itemAtIndex gives null and
    // performActionForItemAtIndex returns false.
    if (auto index = showAndAskChooser(menu, view, event.locationInWindow())) menu->performActionForItemAtIndex(*index);
}

std::optional<size_t> Menu::showAndAskChooser(const std::shared_ptr<Menu>& menu, const std::shared_ptr<View>& view,
                                              Point locationInWindow) {
    if (!menu) return std::nullopt;
    // The record is made before any choice, so a showing counts even when nothing is picked. It
    // shares ownership of the menu until the list is reset, but holds the view weakly.
    shownMenus().push_back({menu, view, locationInWindow});
    if (auto title = std::move(pendingChoice())) {
        // Moving from an optional leaves it holding a moved-from string, not empty. Without this
        // reset, the next showing would take that leftover as its choice instead of asking the
        // chooser.
        pendingChoice().reset();
        const int64_t index = menu->indexOfItemWithTitle(*title);
        return index >= 0 ? std::optional<size_t>(static_cast<size_t>(index)) : std::nullopt;
    }
    // Works on a copy, so a chooser may install or clear another one while it runs.
    if (auto pick = chooser(); pick) return pick(*menu);
    return std::nullopt;
}

void Menu::setPendingChoice(std::optional<std::string> title) { pendingChoice() = std::move(title); }

const std::vector<Menu::ShownContextMenu>& Menu::shownContextMenus() { return shownMenus(); }
void Menu::setContextMenuChooser(std::function<std::optional<size_t>(const Menu&)> c) { chooser() = std::move(c); }
void Menu::resetContextMenusForTesting() {
    shownMenus().clear();
    chooser() = nullptr;
    pendingChoice().reset();
}

}  // namespace appkit

namespace appkit {

namespace {
std::mutex gMainMenuMutex;
std::shared_ptr<Menu> gMainMenu;
}  // namespace

std::shared_ptr<Menu> mainMenu() {
    // The caller gets its own shared pointer, so the menu it works on survives a setMainMenu from
    // another thread.
    std::lock_guard<std::mutex> guard(gMainMenuMutex);
    return gMainMenu;
}

void setMainMenu(std::shared_ptr<Menu> menu) {
    std::lock_guard<std::mutex> guard(gMainMenuMutex);
    gMainMenu = std::move(menu);
}

std::shared_ptr<objc::Object> targetForAction(const std::string& action) {
    if (action.empty()) return nullptr;
    // Searches one window: first the first responder and its nextResponder links, then the window,
    // then its controller. The first object that answers the action ends the search, so the
    // nearest one to the focus wins.
    auto inWindow = [&](const std::shared_ptr<Window>& window) -> std::shared_ptr<objc::Object> {
        if (!window) return nullptr;
        for (std::shared_ptr<Responder> r = window->firstResponder(); r; r = r->nextResponder())
            if (objc::respondsToSelector(r, action)) return r;
        if (objc::respondsToSelector(window, action)) return window;
        if (objc::Object* controller = window->windowController())
            if (objc::respondsToSelector(controller, action)) return controller->shared_from_this();
        return nullptr;
    };
    auto key = keyWindow();
    if (auto found = inWindow(key)) return found;
    // When one window is both key and main, it has already been searched and is skipped. The same
    // test skips this step when there is neither.
    if (auto main = mainWindow(); main != key)
        if (auto found = inWindow(main)) return found;
    Menu::ResponderChain chain;
    {
        std::lock_guard<std::mutex> guard(gChainMutex);
        chain = gResponderChain;
    }
    if (chain)
        for (const auto& candidate : chain())
            if (objc::respondsToSelector(candidate, action)) return candidate;
    objc::Object* app = ns::NSApp();
    if (objc::respondsToSelector(app, action)) return app->shared_from_this();
    return nullptr;
}

bool sendAction(const std::string& action, objc::Object* target, objc::Object* sender) {
    // Holding a shared pointer keeps the receiver alive through the send, so an explicit target
    // must already be owned by one. An explicit target that lacks the action gives false; the
    // search is used only when target is null.
    std::shared_ptr<objc::Object> receiver = target ? target->shared_from_this() : targetForAction(action);
    if (!receiver || action.empty() || !objc::respondsToSelector(receiver, action)) return false;
    objc::send<void, objc::Object*>(receiver, action, static_cast<objc::Object*>(sender));
    return true;
}

namespace {
// The reason a forwarding target gave for the choice under way on this thread.
thread_local std::optional<std::string>* tNotTaken = nullptr;
}  // namespace

void reportActionNotTaken(const std::string& reason) {
    // Only the first reason given during a choice is kept; later reports do not overwrite it.
    if (tNotTaken && !*tNotTaken) *tNotTaken = reason;
}

namespace {

// Whether a person could choose the item now, as the menu validates it when it opens: by its
// target's (or its action's receiver's) validateMenuItem: when it answers it, else enabled when
// someone takes the action. `why` says why not.
bool itemIsEnabled(const Menu& menu, MenuItem& item, const std::shared_ptr<objc::Object>& receiver, std::string* why) {
    // With automatic enabling off, only the item's own flag counts and no validator is asked. Here
    // and before the validator call, `why` is written before the answer is known, so it means
    // something only when the result is false.
    if (!menu.autoenablesItems()) {
        if (why) *why = "it is disabled";
        return item.isEnabled();
    }
    if (item.action().empty()) {
        if (why) *why = "it has no action";
        return false;
    }
    if (!receiver || !objc::respondsToSelector(receiver, item.action())) {
        if (why) *why = "nothing takes its action " + item.action();
        return false;
    }
    if (objc::respondsToSelector(receiver, "validateMenuItem:")) {
        if (why)
            *why = std::string("its target (") + objc::class_getName(objc::object_getClass(receiver.get())) +
                   ") does not allow it now";
        return objc::send<bool, objc::Object*>(receiver, "validateMenuItem:", &item);
    }
    return true;
}

std::shared_ptr<objc::Object> receiverOf(const MenuItem& item) {
    // A target that has been destroyed reads as null, so the item is then treated like one without
    // a target.
    return item.target() ? item.target()->shared_from_this() : targetForAction(item.action());
}

// Enables the menu's own items (not those of its submenus) as they show when it opens.
void autoenableItems(const Menu& menu) {
    // Without automatic enabling, the flags set by the program must stay as they are.
    if (!menu.autoenablesItems()) return;
    // Items with a submenu are left out because one without an action would be turned off by
    // itemIsEnabled, although it still leads somewhere.
    for (const auto& item : menu.itemArray())
        if (!item->isSeparatorItem() && !item->submenu())
            item->setEnabled(itemIsEnabled(menu, *item, receiverOf(*item), nullptr));
}

}  // namespace

namespace {

// Whether the item's key equivalent is the key of the event, with the same modifier keys.
bool isKeyEquivalentOf(const MenuItem& item, const Event& event) {
    const std::string& key = item.keyEquivalent();
    const std::string& typed = event.charactersIgnoringModifiers();
    if (key.empty() || typed.empty() || item.isSeparatorItem() || item.isHidden()) return false;
    // Only these four modifiers are compared; other bits in the event's flags do not prevent a
    // match.
    constexpr uint64_t kKeys =
        EventModifierFlagShift | EventModifierFlagControl | EventModifierFlagOption | EventModifierFlagCommand;
    uint64_t wanted = item.keyEquivalentModifierMask() & kKeys;
    uint64_t held = event.modifierFlags() & kKeys;
    // The casts matter: std::isalpha and its relatives are undefined for negative char values,
    // which bytes outside ASCII can be.
    const bool letter = key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]));
    if (letter) {
        // A capital adds Shift to the wanted keys. Key "S" with a Command mask wants Command and
        // Shift, so Command-S alone does not match it, while key "s" with the same mask does. The
        // typed letter is compared without case, since Shift is already judged through the flags.
        if (std::isupper(static_cast<unsigned char>(key[0]))) wanted |= EventModifierFlagShift;
        return typed.size() == 1 &&
               std::tolower(static_cast<unsigned char>(typed[0])) == std::tolower(static_cast<unsigned char>(key[0])) &&
               wanted == held;
    }
    // A character typed with Shift ("?") needs no Shift in the item's mask.
    if (!(wanted & EventModifierFlagShift)) held &= ~EventModifierFlagShift;
    // For key "?" with a Command mask, a press with Command and Shift has Shift dropped from the
    // held keys, leaving Command on both sides. If the mask itself names Shift, it must be held.
    return (typed == key || event.characters() == key) && wanted == held;
}

}  // namespace

bool performKeyEquivalent(const std::shared_ptr<Menu>& menu, const Event& event) {
    if (!menu || event.type() != EventType::KeyDown) return false;
    for (const auto& item : menu->itemArray()) {
        // Submenus are searched depth first, at their place in the order. An item with a submenu
        // is never matched by its own key equivalent.
        if (item->submenu()) {
            if (performKeyEquivalent(item->submenu(), event)) return true;
            continue;
        }
        if (!isKeyEquivalentOf(*item, event)) continue;
        std::shared_ptr<objc::Object> receiver = receiverOf(*item);
        if (!itemIsEnabled(*menu, *item, receiver, nullptr)) return false;
        objc::send<void, objc::Object*>(receiver, item->action(), item.get());
        return true;
    }
    return false;
}

void prepareMenuForDisplay(const std::shared_ptr<Menu>& menu) {
    if (!menu) return;
    // The order matters: the delegate may refill the menu, so enabling and the descent into
    // submenus must work on the items it leaves behind.
    menu->menuWillOpen();
    autoenableItems(*menu);
    for (const auto& item : menu->itemArray())
        if (!item->isSeparatorItem() && item->submenu()) prepareMenuForDisplay(item->submenu());
}

MenuChoice chooseMainMenuItem(const std::vector<std::string>& path) { return chooseMenuItem(mainMenu(), path, false); }

// Walks the path one title per level. For {"File", "Save"}, level 0 finds "File" in the top menu
// and moves to its submenu; level 1 opens that menu and finds "Save". The item is then validated
// and its action sent.
MenuChoice chooseMenuItem(const std::shared_ptr<Menu>& top, const std::vector<std::string>& path, bool topOpens) {
    MenuChoice choice;
    auto menu = top;
    // Returns before tracking is announced, so an empty path or a null menu posts nothing and
    // reports NotFound.
    if (!menu || path.empty()) return choice;
    auto& center = ns::NotificationCenter::defaultCenter();
    center.post(MenuDidBeginTrackingNotification, ns::Value::object(menu));
    std::shared_ptr<MenuItem> item;
    for (size_t level = 0; level < path.size(); ++level) {
        // The menu bar itself does not open; every menu below it does, as the click reaches it.
        if (level > 0 || topOpens) menu->menuWillOpen();
        // A context menu shows its items as validated (titles included) before the click.
        if (topOpens) autoenableItems(*menu);
        item = menu->itemWithTitle(path[level]);
        // A title in other letter case names the item when no other does (as a script's
        // comparisons ignore case).
        if (!item || item->isHidden()) {
            std::shared_ptr<MenuItem> only;
            int matches = 0;
            for (const auto& entry : menu->itemArray())
                if (!entry->isSeparatorItem() && !entry->isHidden() &&
                    ns::compareCaseInsensitive(entry->title(), path[level]) == 0) {
                    only = entry;
                    ++matches;
                }
            // The looser match must be unique. With "Open" and "open" both shown, "OPEN" matches
            // twice and counts as not found rather than picking one. A hidden item with the exact
            // title also ends up here and is not counted.
            item = matches == 1 ? only : nullptr;
        }
        // Stops for a missing title, or for an item that should lead further but has no submenu;
        // withoutSubmenu tells the two apart. If {"File", "Export", "PDF"} fails at "Export",
        // detail is "Export" and inMenu is "File".
        if (!item || (level + 1 < path.size() && !item->hasSubmenu())) {
            choice.detail = path[level];
            choice.inMenu = level > 0 ? path[level - 1] : "";
            choice.withoutSubmenu = item != nullptr;
            for (const auto& entry : menu->itemArray())
                if (!entry->isSeparatorItem() && !entry->isHidden()) choice.shownTitles.push_back(entry->title());
            // Clearing the item skips the sending step below, which leaves the outcome at its
            // initial NotFound.
            item = nullptr;
            break;
        }
        // At the last level the menu is not advanced, so it is still the one containing the item,
        // whose autoenablesItems setting decides the validation.
        if (level + 1 < path.size()) menu = item->submenu();
    }
    if (item) {
        choice.detail = item->action();
        std::shared_ptr<objc::Object> receiver = receiverOf(*item);
        std::string why;
        const bool enabled = !item->isSeparatorItem() && itemIsEnabled(*menu, *item, receiver, &why);
        // The action is tested separately because, with automatic enabling off, itemIsEnabled can
        // say yes to an item without one.
        if (item->isSeparatorItem() || item->action().empty() || !enabled) {
            choice.outcome = MenuChoice::Outcome::Disabled;
            choice.reason = item->isSeparatorItem()  ? "it is a separator"
                            : item->action().empty() ? "it has no action"
                                                     : why;
        } else {
            std::optional<std::string> notTaken;
            // An action may itself start another choice on this thread. Saving the outer pointer
            // gives each choice its own reason and lets the outer one go on collecting afterwards.
            std::optional<std::string>* outer = tNotTaken;
            tNotTaken = &notTaken;
            try {
                objc::send<void, objc::Object*>(receiver, item->action(), item.get());
            } catch (...) {
                // The pointer refers to a local variable, so it must be restored before the
                // exception leaves this block, or a later reportActionNotTaken would write to a
                // dead object.
                tNotTaken = outer;
                throw;
            }
            tNotTaken = outer;
            // The action returns nothing, so a reason left by reportActionNotTaken is the only
            // sign that it was passed on without effect.
            choice.outcome = notTaken ? MenuChoice::Outcome::NotTaken : MenuChoice::Outcome::Sent;
            if (notTaken) choice.reason = *notTaken;
        }
    }
    center.post(MenuDidEndTrackingNotification, ns::Value::object(menu));
    return choice;
}

}  // namespace appkit
