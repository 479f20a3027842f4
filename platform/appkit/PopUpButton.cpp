/*
 * Runs a pop-up button that remembers the selected entry of its menu by weak reference, and a
 * stand-alone cell that pops a menu up at a view. A click goes from mouseDown through popUp, which
 * announces the menu before opening it, to chooseItemAtIndex, where the choice is checked,
 * selected, written to the bound object and sent as an action. Selection by the program or by the
 * binding ends at selectItem and sends nothing. The pending choice and the Option flag are shared
 * by all buttons in the process.
 */
#include "platform/appkit/PopUpButton.h"

#include <atomic>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

namespace {
// One slot serves all buttons, so the next enabled button clicked takes the choice, whichever it
// is.
std::optional<std::string>& pendingPopUpChoice() {
    static std::optional<std::string> choice;
    return choice;
}
}  // namespace

objc::Class PopUpButton::cls() {
    static objc::Class cls =
        objc::ClassBuilder("NSPopUpButton", Button::cls()).instancesAre<PopUpButton>().registerClass();
    return cls;
}

PopUpButton::PopUpButton(objc::Class cls) : Button(cls), menu_(Menu::make()) {}

// Removes the observer from the bound object, which may well outlive this button.
PopUpButton::~PopUpButton() { unbindSelectedTag(); }

std::shared_ptr<PopUpButton> PopUpButton::make(Rect frame) {
    auto button = objc::createInstance<PopUpButton>(cls());
    button->setFrame(frame);
    return button;
}

void PopUpButton::setPopUpMenu(std::shared_ptr<Menu> menu) {
    // A null menu becomes an empty one, so menu_ can be used everywhere without a null check.
    menu_ = menu ? std::move(menu) : Menu::make();
    // The old selection belonged to the old menu. Nothing is selected afterwards, not even the new
    // menu's first entry.
    selected_.reset();
}

std::shared_ptr<MenuItem> PopUpButton::lastItem() const {
    // The count is unsigned, so subtracting 1 from an empty menu's count would wrap around.
    return menu_->numberOfItems() ? menu_->itemAtIndex(menu_->numberOfItems() - 1) : nullptr;
}

std::shared_ptr<MenuItem> PopUpButton::addItem(std::string title, int64_t tag) {
    auto item = MenuItem::make(std::move(title));
    item->setTag(tag);
    menu_->addItem(item);
    // The first entry added becomes the selection, as does one added after the selected entry was
    // destroyed. An attributed title stays in place because selectItem is not used.
    if (!selectedItem()) selected_ = item;
    return item;
}

int64_t PopUpButton::indexOfSelectedItem() const {
    auto item = selectedItem();
    return item ? menu_->indexOfItem(item.get()) : -1;
}

int64_t PopUpButton::selectedTag() const {
    auto item = selectedItem();
    // The item can outlive its place in the menu if someone else still holds it, so membership is
    // checked too.
    return item && menu_->indexOfItem(item.get()) >= 0 ? item->tag() : -1;
}

std::string PopUpButton::titleOfSelectedItem() const {
    auto item = selectedItem();
    return item ? item->title() : std::string();
}

// Null clears the selection. The binding is not written here, which keeps the observer in
// bindSelectedTag from writing back the value it has just received.
void PopUpButton::selectItem(const std::shared_ptr<MenuItem>& item) {
    selected_ = item;
    attributedTitle_.reset();
    setNeedsDisplay();
}

bool PopUpButton::selectItemAtIndex(int64_t index) {
    // A bad index clears the selection, while an unknown tag or title leaves it alone. Passing the
    // -1 from indexOfSelectedItem therefore restores "nothing selected".
    if (index < 0 || static_cast<size_t>(index) >= menu_->numberOfItems()) {
        selectItem(nullptr);
        return false;
    }
    selectItem(menu_->itemAtIndex(static_cast<size_t>(index)));
    return true;
}

bool PopUpButton::selectItemWithTag(int64_t tag) {
    auto item = menu_->itemWithTag(tag);
    if (!item) return false;
    selectItem(item);
    return true;
}

bool PopUpButton::selectItemWithTitle(const std::string& title) {
    auto item = menu_->itemWithTitle(title);
    if (!item) return false;
    selectItem(item);
    return true;
}

std::string PopUpButton::shownTitle() const {
    return attributedTitle_ ? attributedTitle_->string() : titleOfSelectedItem();
}

void PopUpButton::bindSelectedTag(const std::shared_ptr<ns::KeyValueObservable>& object, std::string key) {
    // A button has one binding at a time. The old observer must go while bound_ and bindingToken_
    // still describe it.
    unbindSelectedTag();
    if (!object) return;
    bound_ = object;
    boundKey_ = std::move(key);
    // The callback holds the button weakly, so being bound does not keep it alive. The button must
    // already be owned by a shared_ptr, so this cannot run from a constructor.
    std::weak_ptr<PopUpButton> weak = std::static_pointer_cast<PopUpButton>(shared_from_this());
    bindingToken_ = object->addObserver(boundKey_, ns::KeyValueObservingOptionNew | ns::KeyValueObservingOptionInitial,
                                        [weak](const std::string&, const ns::KeyValueChange& change) {
                                            auto self = weak.lock();
                                            if (self && change.newValue.isInteger())
                                                self->selectItemWithTag(change.newValue.asInteger());
                                        });
}

void PopUpButton::unbindSelectedTag() {
    // A zero token means no observer. If the object is already gone there is nothing to remove,
    // and a repeated call does nothing.
    if (auto object = bound_.lock(); object && bindingToken_) object->removeObserver(bindingToken_);
    bound_.reset();
    bindingToken_ = 0;
}

void PopUpButton::popUp() {
    ns::NotificationCenter::defaultCenter().post(PopUpButtonWillPopUpNotification,
                                                 ns::Value::object(shared_from_this()));
    ns::NotificationCenter::defaultCenter().post(PopUpButtonCellWillPopUpNotification,
                                                 ns::Value::object(shared_from_this()));
    menu_->menuWillOpen();
}

bool PopUpButton::chooseItemAtIndex(size_t index) {
    auto item = menu_->itemAtIndex(index);
    // With Option held, choosing entry 2 when entry 3 is its alternate moves both item and index
    // to 3, so the action performed below is the alternate's.
    if (item && optionKeyHeld() && !item->isAlternate())
        if (auto next = menu_->itemAtIndex(index + 1); next && next->isAlternate()) item = next, ++index;
    // Every refusal comes before selectItem, so a refused choice leaves the selection and the
    // bound property as they were.
    if (!item || item->isSeparatorItem() || item->isHidden() || !item->isEnabled() || !isEnabled()) return false;
    if (item->isAlternate() && !optionKeyHeld()) return false;
    // The selection and the bound property are updated before the action goes out, so its handler
    // finds the new choice in both.
    selectItem(item);
    if (auto object = bound_.lock()) object->setValueForKey(ns::Value(item->tag()), boundKey_);
    // An entry's own action takes the place of the button's; the two are not both sent.
    if (!item->action().empty())
        menu_->performActionForItemAtIndex(index);
    else if (target() && !action().empty())
        objc::send<void>(target(), action(), static_cast<objc::Object*>(this));
    return true;
}

bool PopUpButton::chooseItemWithTitle(const std::string& title) {
    const int64_t index = menu_->indexOfItemWithTitle(title);
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    return index >= 0 && chooseItemAtIndex(static_cast<size_t>(index));
}

void PopUpButton::setPendingChoice(std::optional<std::string> title) { pendingPopUpChoice() = std::move(title); }

namespace {
std::atomic<bool> gOptionKeyHeld{false};
}

void PopUpButton::setOptionKeyHeld(bool held) { gOptionKeyHeld = held; }
bool PopUpButton::optionKeyHeld() { return gOptionKeyHeld; }

void PopUpButton::mouseDown(const Event&) {
    // A disabled button leaves the pending choice in its slot for a later click.
    if (!isEnabled()) return;
    popUp();
    // Read after popUp, so observers can still set the choice and the title is looked up in the
    // menu as it then stands. The reset is needed because a moved-from optional still counts as
    // filled, and it comes before choosing so that a choice set by the action survives.
    auto choice = std::move(pendingPopUpChoice());
    pendingPopUpChoice().reset();
    if (choice) chooseItemWithTitle(*choice);
}

void PopUpButton::drawRect(const Rect&) {
    GraphicsContext* c = GraphicsContext::current();
    if (!c) return;
    Rect b = bounds();
    BezierPath shape = BezierPath::roundedRect(b.insetBy(1, 1.5), 4, 4);
    c->fill(shape, Color::whiteColor());
    c->stroke(shape, Color::calibratedWhite(0.65));
    TextAttributes a;
    a.font = font();
    a.foregroundColor = isEnabled() ? Color::blackColor() : Color::calibratedWhite(0.55);
    double lh = font().lineHeight();
    // An attributed title keeps its own font and colour; the attributes above apply to a plain
    // entry title only.
    AttributedString text = attributedTitle_ ? *attributedTitle_ : AttributedString(titleOfSelectedItem(), a);
    // Leaves 8 units at the left and 16 at the right: at width 100 the text spans 8 to 84 and the
    // arrows 86 to 94. The maximum keeps a very narrow button from asking for a negative width.
    c->drawString(text, makeRect(8, (b.size.height - lh) / 2, std::max(0.0, b.size.width - 24), lh));
    // The double arrow at the right edge.
    BezierPath arrows;
    double x = b.size.width - 14, m = b.size.height / 2;
    arrows.moveTo({x, m - 2});
    arrows.lineTo({x + 4, m - 6});
    arrows.lineTo({x + 8, m - 2});
    arrows.moveTo({x, m + 2});
    arrows.lineTo({x + 4, m + 6});
    arrows.lineTo({x + 8, m + 2});
    c->stroke(arrows, Color::calibratedWhite(0.3));
}

// ---- A cell on its own ------------------------------------------------------------------------------

objc::Class PopUpButtonCell::cls() {
    static objc::Class cls =
        objc::ClassBuilder("NSPopUpButtonCell", "NSObject").instancesAre<PopUpButtonCell>().registerClass();
    return cls;
}

std::shared_ptr<PopUpButtonCell> PopUpButtonCell::make(std::string title, bool pullsDown) {
    auto cell = objc::createInstance<PopUpButtonCell>(cls());
    cell->title_ = std::move(title);
    cell->pullsDown_ = pullsDown;
    cell->menu_ = Menu::make();
    return cell;
}

void PopUpButtonCell::setMenu(std::shared_ptr<Menu> menu) {
    // As in the button, null becomes an empty menu so that performClickWithFrame can use menu_
    // unchecked.
    menu_ = menu ? std::move(menu) : Menu::make();
    selected_.reset();
}

std::shared_ptr<MenuItem> PopUpButtonCell::performClickWithFrame(Rect frame, const std::shared_ptr<View>& view) {
    // The cell and its menu are both held for the whole call, since code run by the menu could
    // release the cell or replace its menu. The index then still refers to the menu that was
    // shown.
    auto keep = shared_from_this();
    auto menu = menu_;
    menu->menuWillOpen();
    const Point at = view ? view->convertPointToView(frame.origin, nullptr) : frame.origin;
    const std::optional<size_t> index = Menu::showAndAskChooser(menu, view, at);
    // A pull-down's first entry is its title, not a choice.
    if (!index || (pullsDown_ && *index == 0)) return nullptr;
    auto item = menu->itemAtIndex(*index);
    if (!item || item->isSeparatorItem() || item->isHidden() || !item->isEnabled()) return nullptr;
    // Set before the action is performed, so its handler can read selectedItem.
    selected_ = item;
    if (!item->action().empty()) menu->performActionForItemAtIndex(*index);
    return item;
}

}  // namespace appkit
