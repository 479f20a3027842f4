/*
 * Opens the tagging window, holds the edited tag dictionary and carries news between the window's
 * items and the host. An opening turns identifiers into items that start from current_, hands them
 * to the bubble controller and animates its window. Edits come back through tagDataWasChanged,
 * which merges them into current_ before the host hears of them. Items receive the dictionary when
 * they are made, so the host has to set its tags before it opens a window. The bubble controller
 * is made at the first opening and reused, and the host is held weakly and looked up again at each
 * use.
 */
#include "src/tagwindow/CorvaneController.h"

#include <algorithm>

#include "platform/runtime/ClassBuilder.h"
#include "src/controls/CVOpenCloseWindowAnimation.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/ui/CVViewCategories.h"
#include "src/tagwindow/CVPopWindowContentView.h"
#include "src/tagwindow/CVWindowItems.h"

objc::Class CorvaneController::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CorvaneController", "NSObject").instancesAre<CorvaneController>().registerClass();
    return cls;
}

CorvaneController::CorvaneController(objc::Class cls) : objc::Object(cls) {}

// The delegate is kept weakly, so the host must keep it alive for as long as it wants to be told
// anything.
std::shared_ptr<CorvaneController> CorvaneController::make(const std::shared_ptr<CorvaneControllerDelegate>& delegate) {
    auto controller = objc::createInstance<CorvaneController>(cls());
    controller->delegate_ = delegate;
    return controller;
}

CorvaneController::~CorvaneController() {
    // With the delegate gone, the merge below updates current_ silently and no host is handed a
    // controller that is being destroyed.
    delegate_.reset();
    // Moving the pointer out leaves bubbleController_ null, so a height change reported during the
    // close returns early in itemViewDidChangeHeight.
    auto bubble = std::move(bubbleController_);
    if (!bubble) return;
    // The bubble controller can no longer reach this controller (its weak reference has expired),
    // so the saving close is run here, while the members it merges into are still alive.
    if (bubble->window() && bubble->window()->isVisible()) {
        observeChanges_ = false;
        auto items = bubble->items();
        for (const auto& item : items) item->windowWillClose();
        // Edits are gathered in item order, so when two items report the same key the later item's
        // value stands.
        ns::Dictionary edits;
        for (const auto& item : items)
            for (auto& [key, value] : item->_saveChanges()) edits[key] = value;
        tagDataWasChanged(edits);
    }
    // The delegate is cleared before the close, so closing cannot call back into this
    // half-destroyed object.
    bubble->setDelegate(nullptr);
    if (bubble->window()) bubble->window()->close();
}

// Needs a controller owned by a shared_ptr, as make() returns it. It cannot be used in the
// constructor or the destructor, where there is no shared owner.
std::shared_ptr<CorvaneController> CorvaneController::self() {
    return std::static_pointer_cast<CorvaneController>(shared_from_this());
}

// Both dictionaries start out equal, so comparing them later shows what was edited. Passing no
// tags gives two empty dictionaries, and the host is not notified.
void CorvaneController::setInitialTags(std::optional<ns::Dictionary> tags) {
    initial_ = tags.value_or(ns::Dictionary());
    current_ = initial_;
}

// ---- Openings -----------------------------------------------------------------------------------------

std::shared_ptr<appkit::Window> CorvaneController::popupWindowForIdentifiers(
    const std::vector<std::string>& identifiers, const std::shared_ptr<appkit::View>& sender, appkit::Rect screenRect) {
    std::vector<std::shared_ptr<CVInterfaceItemController>> items;
    items.reserve(identifiers.size());
    for (const auto& identifier : identifiers) {
        objc::Class cls = CVWindowItems::interfaceItemControllerClassForIdentifier(identifier);
        // An identifier without a class is passed over, so the window can hold fewer items than
        // were asked for; the rest keep the order of the identifiers.
        if (!cls) continue;
        auto item = CVInterfaceItemController::make(cls, self(), CVItemLocationWindow, current_);
        if (!item) {
            CVLogAlways("*** Assertion failure in %s: could not create item of class %s", __FILE__,
                        objc::class_getName(cls).c_str());
            continue;
        }
        item->loadNib();
        items.push_back(item);
    }
    // Switched on once the items are built and loaded; tagBubbleWillClose switches it off again.
    observeChanges_ = true;
    std::shared_ptr<appkit::View> anchor = sender;
    // Without a sender the window is anchored to the add-tag button, and screenRect is then read
    // in that button's coordinates and converted. If the button is gone too, the rectangle is
    // empty and nothing is anchored.
    if (!anchor) {
        auto button = addTagButton();
        anchor = button;
        screenRect = button ? CVconvertRectToScreen(*button, screenRect) : appkit::Rect{};
    }
    return popupWindowForControllers(items, anchor, screenRect);
}

std::shared_ptr<appkit::Window> CorvaneController::popupFullWindowFromSender(
    const std::shared_ptr<appkit::View>& sender, appkit::Rect screenRect) {
    return popupWindowForIdentifiers(windowItemIdentifiers(), sender, screenRect);
}

void CorvaneController::popupFullWindow(const std::shared_ptr<appkit::View>& sender) {
    // The call works as a toggle. A window that is still animating counts as visible, so a second
    // call during the opening closes it instead of building a new set of items.
    if (isPopupWindowVisible()) {
        closePopupWindow();
        return;
    }
    auto window = std::dynamic_pointer_cast<TagBubble>(popupFullWindowFromSender(sender, appkit::Rect{}));
    if (window) window->animateOpenWithDelegate(self());
}

std::shared_ptr<appkit::Window> CorvaneController::popupWindowForControllers(
    const std::vector<std::shared_ptr<CVInterfaceItemController>>& items, const std::shared_ptr<appkit::View>& sender,
    appkit::Rect screenRect) {
    // Item views are laid out first, before the content view that arranges them is tiled below. An
    // item may have no view after configuring, and is then left out of this step.
    for (const auto& item : items) {
        item->configureWindowItem();
        if (!item->windowItemView) continue;
        item->windowItemView->setNeedsTiling(true);
        item->windowItemView->tile();
    }
    if (!bubbleController_) {
        bubbleController_ = CVPopUpTaggingWindowController::make();
        bubbleController_->setDelegate(self());
    }
    bubbleController_->setItemControllers(items);
    auto bubble = bubbleController_->window();
    if (auto content = bubbleController_->contentView()) content->tile();
    bubble->positionRelativeToBaseRect(screenRect);
    // The bubble points at its sender, and follows it when the list under it scrolls.
    if (sender) bubble->anchorToView(sender);
    bubble->animateOpenWithDelegate(self());
    return bubble;
}

std::shared_ptr<appkit::Window> CorvaneController::popupWindowForItemController(
    const std::shared_ptr<CVInterfaceItemController>& asking, const std::shared_ptr<appkit::View>& sender) {
    if (!asking) return nullptr;
    // A fresh item of the asking item's runtime class is made for the window, starting from
    // current_, so the asking item keeps its own view and place.
    auto item =
        CVInterfaceItemController::make(objc::object_getClass(asking.get()), self(), CVItemLocationWindow, current_);
    if (!item) return nullptr;
    item->loadNib();
    const appkit::Rect rect = sender ? CVconvertRectToScreen(*sender, sender->bounds()) : appkit::Rect{};
    auto window = std::dynamic_pointer_cast<TagBubble>(popupWindowForControllers({item}, sender, rect));
    if (window) window->animateOpenWithDelegate(self());
    return window;
}

void CorvaneController::closePopupWindow() {
    if (!bubbleController_) return;
    // Asked while the window still grows: the growing ends first, so the close is not lost.
    if (auto opening = opening_.lock(); opening && opening->isAnimating()) opening->stopAnimation();
    bubbleController_->closeWindow(nullptr);
}

// Closes the window directly, without first ending a running opening animation as closePopupWindow
// does.
void CorvaneController::closeBubble(objc::Object*) {
    if (bubbleController_ && bubbleController_->window()) bubbleController_->window()->close();
}

bool CorvaneController::isPopupWindowVisible() const {
    return bubbleController_ && bubbleController_->window() && bubbleController_->window()->isVisibleOrAnimating();
}

// Works out where the bubble belongs from its anchor's present position, keeping the size. With
// the anchor point at (300, 500) on screen, a left arrow at location 40 gives the origin (300,
// 460). With an arrow on neither side, a frame of 200 by 100 gets the origin (200, 400), centred
// under the point. Without an anchor the present frame is returned, and without a window an empty
// one.
appkit::Rect CorvaneController::defaultBubbleFrame() const {
    auto bubble = bubbleController_ ? bubbleController_->window() : nullptr;
    if (!bubble) return {};
    appkit::Rect f = bubble->frame();
    auto anchor = bubble->anchorView();
    if (!anchor) return f;
    const appkit::Point p = CVconvertPointToScreen(*anchor, bubble->anchorPoint());
    if (bubble->arrowSide() == TagBubbleArrowLeft || bubble->arrowSide() == TagBubbleArrowRight)
        f.origin = {p.x, p.y - bubble->arrowLocation()};
    else
        f.origin = {p.x - f.width() / 2, p.y - f.height()};
    return f;
}

// The window's items are asked for their data before the answer is given. The result refers to the
// live dictionary, so copy it if it must outlast the next merge.
const ns::Dictionary& CorvaneController::currentTagsFromTagWindow() {
    if (bubbleController_) bubbleController_->_updateTagDataFromWindowItems();
    return current_;
}

std::vector<std::string> CorvaneController::windowItemIdentifiers() {
    if (auto d = delegate())
        if (auto ids = d->windowItemIdentifiers()) return *ids;
    return CVWindowItems::windowItemIdentifiers();
}

// ---- The items' side ---------------------------------------------------------------------------------

void CorvaneController::tagDataWasChanged(const ns::Dictionary& changes) {
    // Clearing wins over all other edits in the same call, and the host is told even if the
    // dictionary was already empty.
    if (auto clear = changes.find("corvaneClearTags"); clear != changes.end() && clear->second.boolValue()) {
        current_ = ns::Dictionary();
        if (auto d = delegate()) d->corvaneControllerDidChangeTagDictionary(*this, current_);
        return;
    }
    // The merge runs on a copy. With {a:1, b:2} and the changes {a:1, b:null, c:3}, a is skipped
    // as equal, b is removed and c is added, giving {a:1, c:3} and one call to the host.
    ns::Dictionary merged = current_;
    bool changed = false;
    for (const auto& [key, value] : changes) {
        auto existing = merged.find(key);
        if (existing != merged.end() && existing->second == value) continue;
        changed = true;
        if (value.isNull())
            merged.erase(key);
        else
            merged[key] = value;
    }
    // Stored before the host is told, so a host that reads currentTagDictionary() inside the
    // callback sees the new tags.
    current_ = std::move(merged);
    if (changed)
        if (auto d = delegate()) d->corvaneControllerDidChangeTagDictionary(*this, current_);
}

int64_t CorvaneController::orderOfIdentifier(const std::string& identifier) {
    if (auto d = delegate())
        if (auto order = d->orderOfIdentifier(identifier)) return *order;
    auto ids = windowItemIdentifiers();
    auto it = std::find(ids.begin(), ids.end(), identifier);
    // The position in the window's list serves as the order: in {x, y}, y gets 1. An identifier
    // that is not listed gets INT64_MAX and so sorts last in ascending order.
    return it == ids.end() ? INT64_MAX : it - ids.begin();
}

void CorvaneController::itemViewDidChangeHeight(CVItemView& view) {
    auto owner = view.owner();
    // A view that its owner no longer uses is ignored, so a late report from a replaced view
    // causes no new layout.
    if (!owner || owner->windowItemView.get() != &view || !bubbleController_) return;
    bubbleController_->setNeedsTiling(true);
    bubbleController_->tile();
}

void CorvaneController::tagOriginal() {
    if (auto d = delegate()) d->tagOriginal();
}

// ---- The bubble controller's side ---------------------------------------------------------------------------

void CorvaneController::tagBubbleDidClose(CVPopUpTaggingWindowController&, int64_t returnCode) {
    if (auto d = delegate()) d->tagsControllerDidCloseTagWindow(*this, returnCode);
}

void CorvaneController::tagBubbleDidClose(CVPopUpTaggingWindowController&) {
    if (auto d = delegate()) d->tagsControllerDidCloseTagWindow(*this);
}

// ---- The opening animation --------------------------------------------------------------------------------

bool CorvaneController::animationShouldStart(appkit::Animation& a) {
    // Remembered weakly so that closePopupWindow can stop the growing; once the animation is
    // destroyed the reference simply expires.
    opening_ = a.weak_from_this();
    if (auto* animation = dynamic_cast<CVOpenCloseWindowAnimation*>(&a))
        for (const auto& info : animation->viewAnimations())
            if (auto bubble = std::dynamic_pointer_cast<TagBubble>(info.target))
                bubble->prepareForAnimation(*animation);
    return true;
}

void CorvaneController::finalize(appkit::Animation& a) {
    auto* animation = dynamic_cast<CVOpenCloseWindowAnimation*>(&a);
    // Returning before screen updates are disabled keeps the disable and enable calls paired.
    if (!animation) return;
    // Updates are held back so that the final changes to the bubbles reach the screen together.
    // Both a finished and a stopped animation come through here.
    appkit::disableScreenUpdates();
    for (const auto& info : animation->viewAnimations())
        if (auto bubble = std::dynamic_pointer_cast<TagBubble>(info.target)) bubble->finalizeAnimation(*animation);
    appkit::enableScreenUpdates();
}
