/*
 * Runs one opening of the tagging bubble: it takes a set of items, puts their views into the
 * bubble, routes Command keys to them, and collects their edits when the window closes. Items are
 * stored in the order given, while keyboard work goes through a copy sorted by view order. Edits
 * travel from each item into one dictionary and from there to the delegate, and this must happen
 * while the window is still visible. Losing main status or application focus closes the window
 * through the same saving path, unless a setting keeps it open.
 */
#include "src/tagwindow/CVPopUpTaggingWindowController.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "platform/appkit/TextView.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagwindow/CVPopWindowContentView.h"

namespace {
// The index is the item's position in view order, so the sequence must stay as it is even though
// the codes do not ascend; the key 0 sits at index 9 and picks the tenth item.
constexpr uint16_t kDigitKeys[] = {18, 19, 20, 21, 23, 22, 26, 28, 25, 29};  // 1 … 9, 0
constexpr uint16_t kMinus = 27, kEquals = 24, kLeft = 123, kRight = 124, kDown = 125, kUp = 126;

// Walks up the superclass chain, so an instance of a subclass matches too. A null object or a name
// with no registered class gives false.
bool isKindOfClassNamed(const objc::Object* object, const char* name) {
    objc::Class wanted = objc::objc_getClass(name);
    if (!wanted || !object) return false;
    for (objc::Class c = objc::object_getClass(object); c; c = objc::class_getSuperclass(c))
        if (c == wanted) return true;
    return false;
}

// Works byte by byte; taking each byte as unsigned keeps those above 0x7F within the range toupper
// accepts.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The first character of a text (UTF-8), "" for none.
std::string firstCharacter(const std::string& text) {
    if (text.empty()) return {};
    const unsigned char c = text[0];
    // The lead byte gives the length of the sequence: 0x41 means 1 byte, 0xC3 means 2, 0xE2 means
    // 3 and 0xF0 means 4. A text cut short is no problem, because substr stops at its end.
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return text.substr(0, n);
}
}  // namespace

objc::Class CVPopUpTaggingWindowController::cls() {
    // The static local registers the class on the first call only; later calls return the same
    // class.
    static objc::Class cls =
        objc::ClassBuilder("CVPopUpTaggingWindowController", "NSObject")
            .instancesAre<CVPopUpTaggingWindowController>()
            .method("corvaneTogglePanel:", [](CVPopUpTaggingWindowController* self,
                                              objc::Object* sender) { self->corvaneTogglePanel(sender); })
            .method("validateMenuItem:", [](CVPopUpTaggingWindowController*, objc::Object*) { return true; })
            .registerClass();
    return cls;
}

CVPopUpTaggingWindowController::CVPopUpTaggingWindowController(objc::Class cls) : objc::Object(cls) {}

std::shared_ptr<CVPopUpTaggingWindowController> CVPopUpTaggingWindowController::make() {
    auto controller = objc::createInstance<CVPopUpTaggingWindowController>(cls());
    auto bubble = TagBubble::make(appkit::Rect{}, appkit::WindowStyleMaskBorderless);
    bubble->setContentView(CVPopWindowContentView::make());
    // The controller keeps using its bubble after a close, so AppKit must not release the window
    // when it closes.
    bubble->setReleasedWhenClosed(false);
    bubble->setMouseDownCanMoveBubble(true);
    bubble->setTitle("Tagging Window");
    // This needs a controller already owned by a shared_ptr, since setWindow calls
    // shared_from_this; it could not be done in the constructor.
    controller->setWindow(bubble);
    bubble->setDelegate(controller);
    return controller;
}

// Items are shared and may outlive the controller, so their views are taken out of the bubble
// here.
CVPopUpTaggingWindowController::~CVPopUpTaggingWindowController() {
    stopObservingWindow();
    if (window_) window_->setDelegate(nullptr);
    for (const auto& item : items_)
        if (item->windowItemView && item->windowItemView->superview()) item->windowItemView->removeFromSuperview();
}

std::shared_ptr<CVPopWindowContentView> CVPopUpTaggingWindowController::contentView() const {
    return window_ ? std::dynamic_pointer_cast<CVPopWindowContentView>(window_->contentView()) : nullptr;
}

void CVPopUpTaggingWindowController::stopObservingWindow() {
    auto& center = ns::NotificationCenter::defaultCenter();
    if (resignMain_) center.removeObserver(resignMain_);
    if (resignActive_) center.removeObserver(resignActive_);
    // Clearing the tokens makes a repeated call harmless: setWindow and the destructor can both
    // run this.
    resignMain_ = {};
    resignActive_ = {};
}

void CVPopUpTaggingWindowController::setWindow(const std::shared_ptr<TagBubble>& window) {
    if (window == window_) return;
    stopObservingWindow();
    if (window_) window_->close();
    window_ = window;
    if (!window_) return;
    // The notification center holds the handlers, so they capture a weak pointer; a strong one
    // would keep the controller alive and its destructor, which removes them, would never run.
    std::weak_ptr<CVPopUpTaggingWindowController> weak =
        std::static_pointer_cast<CVPopUpTaggingWindowController>(shared_from_this());
    auto& center = ns::NotificationCenter::defaultCenter();
    resignMain_ = center.addObserver(
        appkit::WindowDidResignMainNotification,
        [weak](const ns::Notification&) {
            if (auto self = weak.lock()) self->windowDidResignMain();
        },
        window_.get());
    resignActive_ = center.addObserver(appkit::ApplicationDidResignActiveNotification, [weak](const ns::Notification&) {
        if (auto self = weak.lock()) self->applicationDidResignActive();
    });
}

// ---- Items ------------------------------------------------------------------------------------------

void CVPopUpTaggingWindowController::setItemControllers(
    const std::vector<std::shared_ptr<CVInterfaceItemController>>& items) {
    // The old items' views must leave the bubble before items_ is replaced, as nothing here would
    // reach them afterwards.
    for (const auto& item : items_)
        if (item->windowItemView && item->windowItemView->superview()) item->windowItemView->removeFromSuperview();
    items_ = items;
    auto content = contentView();
    for (const auto& item : items_) {
        // An item without a window view stays in the list and still counts for ordering and
        // saving, but it is neither added nor configured.
        if (!item->windowItemView || !content) continue;
        content->addSubview(item->windowItemView);
        item->configureWindowItem();
    }
    tile();
    setKeyViewChain();
    selectFirstKeyView();
}

std::vector<std::shared_ptr<CVTaggingWindowItem>> CVPopUpTaggingWindowController::itemControllers() const {
    return {items_.begin(), items_.end()};
}

std::vector<std::shared_ptr<CVInterfaceItemController>> CVPopUpTaggingWindowController::orderedItemControllers() const {
    auto ordered = items_;
    // The sort is stable and works on a copy: items with equal view order keep the order they were
    // given in, and items_ is untouched.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a->viewOrder() < b->viewOrder(); });
    return ordered;
}

std::shared_ptr<CVInterfaceItemController> CVPopUpTaggingWindowController::itemControllerForIdentifier(
    const std::string& identifier) const {
    // If two items share an identifier, the first in view order wins.
    for (const auto& item : orderedItemControllers())
        if (item->identifier() == identifier) return item;
    return nullptr;
}

std::shared_ptr<CVTaggingWindowItem> CVPopUpTaggingWindowController::itemControllerAfterController(
    const std::shared_ptr<CVTaggingWindowItem>& item) const {
    auto ordered = orderedItemControllers();
    // The cast brings the interface pointer to the type stored in the list, so that the same
    // object is compared. The last item and an unknown item both give null.
    for (size_t i = 0; i < ordered.size(); ++i)
        if (ordered[i].get() == dynamic_cast<CVInterfaceItemController*>(item.get()))
            return i + 1 < ordered.size() ? ordered[i + 1] : nullptr;
    return nullptr;
}

std::shared_ptr<CVTaggingWindowItem> CVPopUpTaggingWindowController::itemControllerBeforeController(
    const std::shared_ptr<CVTaggingWindowItem>& item) const {
    auto ordered = orderedItemControllers();
    for (size_t i = 0; i < ordered.size(); ++i)
        if (ordered[i].get() == dynamic_cast<CVInterfaceItemController*>(item.get()))
            return i > 0 ? ordered[i - 1] : nullptr;
    return nullptr;
}

void CVPopUpTaggingWindowController::setKeyViewChain() {
    for (const auto& item : orderedItemControllers()) item->recalculateKeyViewLoop();
}

void CVPopUpTaggingWindowController::selectFirstKeyView() {
    auto ordered = orderedItemControllers();
    if (ordered.empty() || !window_) return;
    window_->makeFirstResponder(ordered.front()->firstKeyView());
}

std::shared_ptr<appkit::View> CVPopUpTaggingWindowController::firstFocusableView(
    const CVInterfaceItemController& item) {
    // Key views may link back into a loop. With A to B to A, the walk tests A and B, then stops at
    // the second A.
    std::unordered_set<const appkit::View*> seen;
    for (auto view = item.firstKeyView(); view && seen.insert(view.get()).second; view = view->nextKeyView())
        if (!view->isHiddenOrHasHiddenAncestor() && view->acceptsFirstResponder()) return view;
    return nullptr;
}

void CVPopUpTaggingWindowController::focus(const CVInterfaceItemController& item) {
    if (!window_) return;
    window_->makeFirstResponder(firstFocusableView(item));
}

std::shared_ptr<CVInterfaceItemController> CVPopUpTaggingWindowController::focusedItem() const {
    std::shared_ptr<appkit::Responder> responder = window_ ? window_->firstResponder() : nullptr;
    // A text field is edited through a shared field editor, which is then the first responder; its
    // client is the field that belongs to an item.
    if (auto editor = std::dynamic_pointer_cast<appkit::TextView>(responder); editor && editor->isFieldEditor())
        responder = editor->fieldEditorClient();
    auto view = std::dynamic_pointer_cast<appkit::View>(responder);
    return view ? corvaneViewItemController(*view) : nullptr;
}

// ---- Keys and events --------------------------------------------------------------------------------

bool CVPopUpTaggingWindowController::handleCommandKeyEvent(const appkit::Event& event) {
    const uint16_t code = event.keyCode();
    auto ordered = orderedItemControllers();
    for (size_t n = 0; n < 10; ++n) {
        if (code != kDigitKeys[n]) continue;
        // With three items, the key 4 has n = 3 and 3 < 4, so it beeps. The key still counts as
        // handled and goes no further.
        if (ordered.size() < n + 1) {
            appkit::beep();
            return true;
        }
        focus(*ordered[n]);
        return true;
    }
    // Returns true on each path, so the key is consumed even when no item has the focus, the item
    // has nothing to expand, or it is already in the wanted state.
    auto resize = [&](bool expand) {
        auto item = focusedItem();
        if (!item || !item->expandedView) return true;
        if (item->expandedView->isHidden() != expand) return true;
        item->expandedView->setHidden(!expand);
        if (item->windowItemView) item->windowItemView->setNeedsTiling(true);
        tile();
        return true;
    };
    const bool passArrows = CVDefaults::sharedDefaults().boolForKey("controlArrowPassThrough");
    std::shared_ptr<appkit::Responder> responder = window_ ? window_->firstResponder() : nullptr;
    const bool inNote = isKindOfClassNamed(responder.get(), "CVNoteTextView");
    if (code == kMinus) return resize(false);
    if (code == kEquals) return resize(true);
    // With the pass-through setting on, left and right skip this block and are tried as shortcuts
    // further down; up and down ignore the setting.
    if (!passArrows && (code == kLeft || code == kRight)) {
        // Reported as unhandled, so that left and right remain available to the note's text.
        if (inNote) return false;
        return resize(code == kRight);
    }
    if (code == kDown || code == kUp) {
        auto item = focusedItem();
        if (!item) return true;
        auto it = std::find(ordered.begin(), ordered.end(), item);
        if (it == ordered.end()) return true;
        // Movement stops at either end without wrapping, and the key is still consumed there.
        if (code == kDown && it + 1 != ordered.end()) focus(**(it + 1));
        if (code == kUp && it != ordered.begin()) focus(**(it - 1));
        return true;
    }
    // Both sides are put in upper case, so "n" matches a shortcut stored as "N". Digits, minus and
    // equals were consumed above and never get this far.
    const std::string typed = upper(firstCharacter(event.characters()));
    if (typed.empty()) return false;
    const ns::Value order = CVDefaults::sharedDefaults().defaultForKey("windowItemOrder");
    if (!order.isArray()) return false;
    for (const ns::Value& entry : order.asArray()) {
        if (!entry.isDictionary()) continue;
        const ns::Value& shortcut = entry["shortcut"];
        // A shortcut is one character; anything else names no key.
        if (!shortcut.isString() || firstCharacter(shortcut.asString()) != shortcut.asString() ||
            shortcut.asString().empty())
            continue;
        if (upper(shortcut.asString()) != typed) continue;
        auto item = itemControllerForIdentifier(entry["identifier"].asString());
        auto view = item ? firstFocusableView(*item) : nullptr;
        // The first entry with a matching shortcut decides; if its item is absent or cannot take
        // the focus, later entries are not tried.
        if (!view) return false;
        window_->makeFirstResponder(view);
        return true;
    }
    return false;
}

void CVPopUpTaggingWindowController::ignoreEvent(const appkit::Event& event) {
    // Key events stop here; other events go on to the delegate.
    if (event.type() == appkit::EventType::KeyDown || event.type() == appkit::EventType::KeyUp) return;
    if (auto d = delegate()) d->ignoreEvent(event);
}

// ---- Closing ------------------------------------------------------------------------------------------

void CVPopUpTaggingWindowController::closeWindow(objc::Object*, int64_t returnCode) {
    if (!visible()) return;
    // Holds the controller alive until the end, since a delegate callback may drop the last other
    // reference to it.
    auto keep = shared_from_this();
    if (auto d = delegate()) d->tagBubbleWillClose(*this);
    for (const auto& item : std::vector(items_)) item->windowWillClose();
    // Must come before the window closes, because saving does nothing once it is no longer
    // visible. Code 0 skips it, so the delegate gets no tagDataWasChanged call.
    if (returnCode != 0) _updateTagDataFromWindowItems();
    window_->close();
    if (auto d = delegate()) d->tagBubbleDidClose(*this, returnCode);
    // Emptied last, so the delegate can still read the items in tagBubbleDidClose.
    setItemControllers({});
}

// Unlike the version with a code, this one saves every time and leaves items_ filled.
void CVPopUpTaggingWindowController::closeWindow(objc::Object*) {
    if (!visible()) return;
    auto keep = shared_from_this();
    if (auto d = delegate()) d->tagBubbleWillClose(*this);
    for (const auto& item : std::vector(items_)) item->windowWillClose();
    _updateTagDataFromWindowItems();
    window_->close();
    if (auto d = delegate()) d->tagBubbleDidClose(*this);
}

void CVPopUpTaggingWindowController::_updateTagDataFromWindowItems() {
    if (!visible()) return;
    ns::Dictionary edits;
    // Loops over a copy, so a change to items_ during an item's call cannot invalidate the
    // iteration. When two items save the same key, the later one in items_ wins.
    for (const auto& item : std::vector(items_))
        for (auto& [key, value] : item->_saveChanges()) edits[key] = value;
    if (auto d = delegate()) d->tagDataWasChanged(edits);
}

void CVPopUpTaggingWindowController::updateItemControllersWithTagData(const ns::Dictionary& tags) {
    for (const auto& item : items_) {
        auto keys = item->tagDataKeys();
        // One matching key is enough: the note item is updated even if the tags hold only
        // "corvaneShowNoteAsSubject". Items with no matching key keep their present state.
        if (std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return tags.count(k) > 0; })) continue;
        item->setTagData(tags);
        item->configureWindowItem();
    }
    tile();
}

void CVPopUpTaggingWindowController::refreshViews() {
    if (!visible()) return;
    for (const auto& item : items_) item->refreshViews();
}

void CVPopUpTaggingWindowController::tile() {
    if (auto content = contentView()) content->tile();
}

void CVPopUpTaggingWindowController::windowDidResignMain() {
    // Leaving the application can trigger both this and applicationDidResignActive; once one has
    // closed the window, the other finds it not visible and returns.
    if (!CVDefaults::sharedDefaults().boolForKey("persistWindow")) closeWindow(nullptr);
}

void CVPopUpTaggingWindowController::applicationDidResignActive() {
    if (!CVDefaults::sharedDefaults().boolForKey("persistWindow")) closeWindow(nullptr);
}
