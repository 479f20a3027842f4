#pragma once
// Menus, headless: a menu is an ordered list of items; an item has a title (and optionally an
// attributed title that is what the user sees), an action selector and a target, a tag, a
// represented object, a state, an enabled flag, a key equivalent and optionally a submenu.
//
// Items and menus are runtime objects ("NSMenuItem", "NSMenu") so that actions reach their targets
// through the runtime, as every control's do. An item belongs to at most one menu at a time; the
// menu owns its items, an item owns its submenu, and back references (an item's menu, a submenu's
// supermenu, an item's target) are weak.
//
// Item titles may be attributed text (AttributedString.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"

namespace appkit {

// ---------------------------------------------------------------------------------------------
// Menus.

class Menu;

enum class ControlState : int { Mixed = -1, Off = 0, On = 1 };

class MenuItem : public objc::Object {
public:
    static objc::Class cls();  // "NSMenuItem"
    static std::shared_ptr<MenuItem> make(std::string title = "", std::string action = "",
                                          std::string keyEquivalent = "");
    static std::shared_ptr<MenuItem> separatorItem();

    explicit MenuItem(objc::Class cls);

    bool isSeparatorItem() const { return separator_; }

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    // What the user sees; the plain title still names the item (pop-up buttons select by it).
    const std::optional<AttributedString>& attributedTitle() const { return attributedTitle_; }
    void setAttributedTitle(std::optional<AttributedString> title) { attributedTitle_ = std::move(title); }

    // The action's selector takes the sender: void(objc::Object*). Empty = no action.
    const std::string& action() const { return action_; }
    void setAction(std::string selector) { action_ = std::move(selector); }
    objc::Object* target() const { return target_.lock().get(); }
    void setTarget(objc::Object* target);

    int64_t tag() const { return tag_; }
    void setTag(int64_t tag) { tag_ = tag; }
    const ns::Value& representedObject() const { return representedObject_; }
    void setRepresentedObject(ns::Value object) { representedObject_ = std::move(object); }
    ControlState state() const { return state_; }
    void setState(ControlState state) { state_ = state; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key) { keyEquivalent_ = std::move(key); }
    uint64_t keyEquivalentModifierMask() const { return modifierMask_; }
    void setKeyEquivalentModifierMask(uint64_t mask) { modifierMask_ = mask; }
    // An alternate entry stands in for the entry before it while its modifier keys are held
    // (the Option key in practice); a pop-up shows it only then.
    bool isAlternate() const { return alternate_; }
    void setAlternate(bool alternate) { alternate_ = alternate; }
    int64_t indentationLevel() const { return indentationLevel_; }
    void setIndentationLevel(int64_t level) { indentationLevel_ = level; }
    const std::string& toolTip() const { return toolTip_; }
    void setToolTip(std::string tip) { toolTip_ = std::move(tip); }

    const std::shared_ptr<Menu>& submenu() const { return submenu_; }
    bool hasSubmenu() const { return submenu_ != nullptr; }
    // Gives the item a submenu (or removes it with nullptr); a menu can be the submenu of one item.
    bool setSubmenu(std::shared_ptr<Menu> submenu);

    // The menu the item is in, or null.
    std::shared_ptr<Menu> menu() const { return menu_.lock(); }

private:
    friend class Menu;
    bool separator_ = false;
    std::string title_;
    std::optional<AttributedString> attributedTitle_;
    std::string action_;
    std::weak_ptr<objc::Object> target_;
    int64_t tag_ = 0;
    ns::Value representedObject_;
    ControlState state_ = ControlState::Off;
    bool enabled_ = true;
    bool hidden_ = false;
    std::string keyEquivalent_;
    uint64_t modifierMask_ = 0;
    bool alternate_ = false;
    int64_t indentationLevel_ = 0;
    std::string toolTip_;
    std::shared_ptr<Menu> submenu_;
    std::weak_ptr<Menu> menu_;
};

class Menu : public objc::Object {
public:
    static objc::Class cls();  // "NSMenu"
    static std::shared_ptr<Menu> make(std::string title = "");

    explicit Menu(objc::Class cls);

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    bool autoenablesItems() const { return autoenablesItems_; }
    void setAutoenablesItems(bool on) { autoenablesItems_ = on; }

    const std::vector<std::shared_ptr<MenuItem>>& itemArray() const { return items_; }
    size_t numberOfItems() const { return items_.size(); }
    std::shared_ptr<MenuItem> itemAtIndex(size_t index) const;

    // Adding an item that already is in a menu (this one or another) is refused: false.
    bool addItem(const std::shared_ptr<MenuItem>& item);
    bool insertItem(const std::shared_ptr<MenuItem>& item, size_t index);
    // A new item with the title, action and key equivalent, appended; null when refused.
    std::shared_ptr<MenuItem> addItemWithTitle(std::string title, std::string action, std::string keyEquivalent = "");
    std::shared_ptr<MenuItem> insertItemWithTitle(std::string title, std::string action, std::string keyEquivalent,
                                                  size_t index);
    void removeItem(const std::shared_ptr<MenuItem>& item);
    void removeItemAtIndex(size_t index);
    void removeAllItems();

    // -1 when absent (the toolkit's not-found index for menus).
    int64_t indexOfItem(const MenuItem* item) const;
    int64_t indexOfItemWithTitle(const std::string& title) const;
    int64_t indexOfItemWithTag(int64_t tag) const;
    int64_t indexOfItemWithRepresentedObject(const ns::Value& object) const;
    int64_t indexOfItemWithSubmenu(const Menu* submenu) const;
    std::shared_ptr<MenuItem> itemWithTitle(const std::string& title) const;
    std::shared_ptr<MenuItem> itemWithTag(int64_t tag) const;

    // The item whose submenu this menu is the menu of, or null.
    std::shared_ptr<Menu> supermenu() const { return supermenu_.lock(); }

    // The delegate (weak) is asked "menuNeedsUpdate:" (taking the menu) just before the menu opens
    // while a menu is tracked, so it can refill the menu first.
    objc::Object* delegate() const { return delegate_.lock().get(); }
    void setDelegate(objc::Object* delegate);
    // What the platform does as the menu is about to open: asks the delegate, when it answers it.
    void menuWillOpen();
    // Sets the submenu of an item of this menu.
    void setSubmenu(const std::shared_ptr<Menu>& submenu, const std::shared_ptr<MenuItem>& item);

    // Choosing the item: sends its action to its target, or, without a target, to the first object
    // that the responder chain offers and that answers the action. False when the item is disabled,
    // has no action or nobody answers it.
    bool performActionForItemAtIndex(size_t index);

    // The responder chain of the application (key window first); set by the application stand-in.
    using ResponderChain = std::function<std::vector<std::shared_ptr<objc::Object>>()>;
    static void setResponderChain(ResponderChain chain);

    // Shows the menu as a context menu for the view. Headless: the showing is recorded (the newest
    // last) and the installed chooser, when there is one, picks an item index to perform.
    static void popUpContextMenu(const std::shared_ptr<Menu>& menu, const Event& event,
                                 const std::shared_ptr<View>& view);
    struct ShownContextMenu {
        std::shared_ptr<Menu> menu;
        std::weak_ptr<View> view;
        Point locationInWindow;
    };
    static const std::vector<ShownContextMenu>& shownContextMenus();
    // Records the menu as shown at the point of the view's window and answers the index of the
    // person's choice, performing nothing (for cells that pop a menu up themselves): the pending
    // title a driver set (taken by this one showing; nothing when the menu lacks it), else the
    // installed chooser's pick.
    static void setPendingChoice(std::optional<std::string> title);
    static std::optional<size_t> showAndAskChooser(const std::shared_ptr<Menu>& menu, const std::shared_ptr<View>& view,
                                                   Point locationInWindow);
    static void setContextMenuChooser(std::function<std::optional<size_t>(const Menu&)> chooser);
    static void resetContextMenusForTesting();

private:
    friend class MenuItem;
    bool adopt(const std::shared_ptr<MenuItem>& item);

    std::string title_;
    bool autoenablesItems_ = true;
    std::vector<std::shared_ptr<MenuItem>> items_;
    std::weak_ptr<Menu> supermenu_;
    std::weak_ptr<objc::Object> delegate_;
};

// ---------------------------------------------------------------------------------------------
// The application's menu bar and how a chosen item's action finds its receiver.

inline constexpr const char* MenuDidBeginTrackingNotification = "NSMenuDidBeginTrackingNotification";
inline constexpr const char* MenuDidEndTrackingNotification = "NSMenuDidEndTrackingNotification";

// The application's main menu (the menu bar); index 0 is the application menu.
std::shared_ptr<Menu> mainMenu();
void setMainMenu(std::shared_ptr<Menu> menu);

// The object the application sends an action without target to: the key window's first responder
// and its chain, the key window and its controller, the same in the main window, the installed
// responder chain (Menu::setResponderChain), then the
// application object; the first that answers the action. Null when none does.
std::shared_ptr<objc::Object> targetForAction(const std::string& action);
// Sends the action (taking the sender) to the target, or to targetForAction when none is given;
// false when there is no receiver that answers it.
bool sendAction(const std::string& action, objc::Object* target, objc::Object* sender);

// Choosing an item of the main menu as a person's click does: tracking begins (posted with the main
// menu), each menu on the way is about to open (menuWillOpen), the item is validated — by its
// target's, or the action's receiver's, "validateMenuItem:" when it answers it, else enabled when
// someone takes the action — and its action is sent; tracking ends. `path` names the titles from a
// top-level item down to the chosen one. A disabled item says why (no one takes its action, its
// validator said no, it has no action). An action that was sent but reached no one who acts on it
// (a target that passes it on said so through reportActionNotTaken) is NotTaken, with the reason.
struct MenuChoice {
    enum class Outcome { NotFound, Disabled, Sent, NotTaken };
    Outcome outcome = Outcome::NotFound;
    std::string detail;  // the title that was not found, or the action
    std::string reason;  // why a Disabled item is disabled, or why a NotTaken action was not taken
    // NotFound: the menu the title was looked for in ("" for the top one), the titles of its shown
    // items (what the title may have meant), and whether an item of that title was there but has
    // no submenu to go further into.
    std::string inMenu;
    std::vector<std::string> shownTitles;
    bool withoutSubmenu = false;
};
MenuChoice chooseMainMenuItem(const std::vector<std::string>& path);
// The same for any menu (a context menu: `topOpens`, it opens as the click shows it).
MenuChoice chooseMenuItem(const std::shared_ptr<Menu>& menu, const std::vector<std::string>& path, bool topOpens);
// A key-down that no view of the key window took, offered to the menu (the menu bar) as the
// platform does: the first item, of this menu or of a submenu, whose key equivalent and modifier
// keys are the event's (a capital letter asks for Shift) is validated as a choice would be and, when
// enabled, its action is sent. False when no item matches or the one that matches is disabled.
bool performKeyEquivalent(const std::shared_ptr<Menu>& menu, const Event& event);
// A menu as it opens, for showing: its delegate is asked (menuWillOpen) and, where the menu
// enables its items itself, each item is enabled as a choice would find it; submenus the same.
void prepareMenuForDisplay(const std::shared_ptr<Menu>& menu);

// Said by a target that passes an action on (a plug-in's menu-bar items target its principal
// object, which forwards to the front window) when nothing took it: the menu choice under way on
// this thread becomes NotTaken with the reason. Outside a choice it does nothing.
void reportActionNotTaken(const std::string& reason);

}  // namespace appkit
