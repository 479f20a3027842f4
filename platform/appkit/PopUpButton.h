#pragma once
// A pop-up button, headless: a button that shows the selected entry of its own menu. A person's
// click pops the menu up (the will-pop-up notice is posted and the menu's delegate may refill it),
// and the entry the person picks (the driver's pending choice) becomes the selected one, is
// written through the "selectedTag" binding and sends the button's action. Program changes
// (selectItem…) send nothing. An attributed title set on the button is shown instead of the
// selected entry's title until the next selection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Button.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/KeyValueObserving.h"

namespace appkit {

// Posted (object: the button) just before the menu pops up.
inline constexpr const char* PopUpButtonWillPopUpNotification = "NSPopUpButtonWillPopUpNotification";
// Posted right after it by the button's cell; the button stands in for its cell here (object: the
// button), so an observer of the cell's notice observes the button.
inline constexpr const char* PopUpButtonCellWillPopUpNotification = "NSPopUpButtonCellWillPopUpNotification";

class PopUpButton : public Button {
public:
    static objc::Class cls();  // "NSPopUpButton", a subclass of NSButton
    static std::shared_ptr<PopUpButton> make(Rect frame = {});
    explicit PopUpButton(objc::Class cls);
    ~PopUpButton() override;

    const std::shared_ptr<Menu>& popUpMenu() const { return menu_; }
    void setPopUpMenu(std::shared_ptr<Menu> menu);
    size_t numberOfItems() const { return menu_->numberOfItems(); }
    std::shared_ptr<MenuItem> itemAtIndex(size_t index) const { return menu_->itemAtIndex(index); }
    std::shared_ptr<MenuItem> lastItem() const;
    // Appends an entry with the title and tag; returns it.
    std::shared_ptr<MenuItem> addItem(std::string title, int64_t tag = 0);

    std::shared_ptr<MenuItem> selectedItem() const { return selected_.lock(); }
    // -1 when nothing is selected.
    int64_t indexOfSelectedItem() const;
    // The selected entry's tag; -1 when nothing is selected.
    int64_t selectedTag() const;
    std::string titleOfSelectedItem() const;
    void selectItem(const std::shared_ptr<MenuItem>& item);
    bool selectItemAtIndex(int64_t index);
    // False (selection unchanged) when no entry has the tag.
    bool selectItemWithTag(int64_t tag);
    bool selectItemWithTitle(const std::string& title);

    // What the button shows: the attributed title set last, else the selected entry's title.
    std::optional<AttributedString> shownAttributedTitle() const { return attributedTitle_; }
    void setAttributedTitle(std::optional<AttributedString> title) { attributedTitle_ = std::move(title); }
    std::string shownTitle() const;

    // Binds the selected tag to a property: the property's value (a whole number) selects the
    // entry with that tag now and at every change; a person's choice writes the chosen tag.
    void bindSelectedTag(const std::shared_ptr<ns::KeyValueObservable>& object, std::string key);
    void unbindSelectedTag();

    // A person's choice of the entry (by index or title) after the menu popped up: false for a
    // missing, hidden, disabled or separator entry, and for an alternate entry unless the Option
    // key is held (nothing changes). With Option held, an entry that has an alternate right after
    // it gives way to that alternate.
    bool chooseItemAtIndex(size_t index);
    bool chooseItemWithTitle(const std::string& title);
    // The entry the next click picks, as a person would (the driver sets it); consumed by the click.
    static void setPendingChoice(std::optional<std::string> title);
    // Whether the Option key is held while the person chooses (the driver sets it; off by default).
    static void setOptionKeyHeld(bool held);
    static bool optionKeyHeld();

    bool acceptsFirstResponder() const override { return isEnabled(); }
    void mouseDown(const Event& event) override;
    void mouseUp(const Event& event) override {}
    void drawRect(const Rect& dirty) override;

private:
    void popUp();
    std::shared_ptr<Menu> menu_;
    std::weak_ptr<MenuItem> selected_;
    std::optional<AttributedString> attributedTitle_;
    std::weak_ptr<ns::KeyValueObservable> bound_;
    std::string boundKey_;
    uint64_t bindingToken_ = 0;
};

// A pop-up button cell used on its own, to pop a menu up at a view without a button: a click
// with a rectangle of the view shows the menu there (its delegate is asked first), waits until it
// closes and answers the entry chosen (null when the person chose nothing, or chose the title entry
// of a pull-down, a separator, a hidden or a disabled entry). Headless, the menu shows as a context
// menu does (Menu::showAndAskChooser: the driver's pending choice or the test's chooser); a chosen
// entry becomes the selected one and its action is sent.
class PopUpButtonCell : public objc::Object {
public:
    static objc::Class cls();  // "NSPopUpButtonCell"
    static std::shared_ptr<PopUpButtonCell> make(std::string title, bool pullsDown);
    explicit PopUpButtonCell(objc::Class cls) : Object(cls) {}

    const std::string& title() const { return title_; }
    bool pullsDown() const { return pullsDown_; }
    const std::shared_ptr<Menu>& menu() const { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu);
    std::shared_ptr<MenuItem> selectedItem() const { return selected_.lock(); }
    void selectItem(const std::shared_ptr<MenuItem>& item) { selected_ = item; }
    std::shared_ptr<MenuItem> performClickWithFrame(Rect frame, const std::shared_ptr<View>& view);

private:
    std::string title_;
    bool pullsDown_ = false;
    std::shared_ptr<Menu> menu_;
    std::weak_ptr<MenuItem> selected_;
};

}  // namespace appkit
