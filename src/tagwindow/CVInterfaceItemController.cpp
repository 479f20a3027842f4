/*
 * Carries an item of the tagging window from creation to saving. make fills in the value first and
 * then starts observation; loadNib builds the views, and awakeFromNib ties them to the item and
 * restores the expanded state. From then on property changes pass through observeValueForKeyPath
 * to the delegate, and _saveChanges ends editing, stores the view settings and answers the final
 * tags. Layout hangs on a flag in each view: _tileView clears it and calls the tileView hook,
 * while retileView lays out regardless of it.
 */
#include "src/tagwindow/CVInterfaceItemController.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/appkit/TextField.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagwindow/CVPopUpTaggingWindowController.h"
#include "src/tagwindow/CVWindowItems.h"

// ---- CVItemView -----------------------------------------------------------------------------------

objc::Class CVItemView::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVItemView", CVColourBackgroundView::cls()).instancesAre<CVItemView>().registerClass();
    return cls;
}

CVItemView::CVItemView(objc::Class cls) : CVColourBackgroundView(cls) { setFlipped(true); }

std::shared_ptr<CVItemView> CVItemView::make(appkit::Rect frame) {
    auto view = objc::createInstance<CVItemView>(cls());
    view->setFrame(frame);
    return view;
}

// An owner whose identifier has no place in the order gives INT64_MAX, the far end from the 0 of a
// view without an owner.
long CVItemView::tag() const {
    auto item = owner();
    return item ? static_cast<long>(item->viewOrder()) : 0;
}

std::string CVItemView::title() const {
    auto field = std::dynamic_pointer_cast<appkit::TextField>(const_cast<CVItemView*>(this)->viewWithTag(1));
    return field ? field->stringValue() : std::string();
}

void CVItemView::setTitle(const std::string& title) {
    if (auto field = std::dynamic_pointer_cast<appkit::TextField>(viewWithTag(1))) field->setStringValue(title);
}

// _tileView does nothing while the view's flag is clear, so the height then stays equal and the
// superview is left alone. The superview is only marked here; its own tiling has to follow.
void CVItemView::tile() {
    const double before = bounds().height();
    if (auto item = owner()) item->_tileView(*this);
    if (bounds().height() != before)
        if (auto super = std::dynamic_pointer_cast<CVTilingView>(superview())) super->setNeedsTiling(true);
}

std::string CVItemView::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    auto item = owner();
    const appkit::Rect f = frame();
    return "<CVItemView " + std::string(address) + "> Owner: " + (item ? item->identifier() : std::string("(null)")) +
           " Frame: {{" + std::to_string(f.origin.x) + ", " + std::to_string(f.origin.y) + "}, {" +
           std::to_string(f.size.width) + ", " + std::to_string(f.size.height) + "}}";
}

// ---- CVInterfaceItemController ----------------------------------------------------------------------

namespace {
// One nib object per item class, kept for the life of the process.
std::map<std::string, std::shared_ptr<appkit::Nib>>& nibsByClass() {
    static std::map<std::string, std::shared_ptr<appkit::Nib>> table;
    return table;
}
}  // namespace

// The awakeFromNib entry calls the virtual member, so an item class that overrides it in C++ is
// reached without registering the method again.
objc::Class CVInterfaceItemController::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVInterfaceItemController", "NSObject")
            .instancesAre<CVInterfaceItemController>()
            .method("toggleExpandedView:",
                    [](CVInterfaceItemController* self, objc::Object* sender) { self->toggleExpandedView(sender); })
            .method("toggleWindow:",
                    [](CVInterfaceItemController* self, objc::Object* sender) { self->toggleWindow(sender); })
            .method("awakeFromNib", [](CVInterfaceItemController* self) { self->awakeFromNib(); })
            .registerClass();
    return cls;
}

CVInterfaceItemController::CVInterfaceItemController(objc::Class cls) : objc::Object(cls) {}

// Others may still hold the views when the item goes, so they are taken out of their superviews
// and lose their owner here. Observation ends first, before any of that can report a change.
CVInterfaceItemController::~CVInterfaceItemController() {
    removeKeyValueObservers();
    for (const auto& view : {windowItemView, paneItemView}) {
        if (!view) continue;
        view->removeFromSuperview();
        view->setOwner(nullptr);
    }
}

// The order matters: the delegate is set before setTagData because an item may ask it about the
// messages while reading its tags, and observation starts last so that the first filling is not
// reported as an edit. The location is not yet known inside setTagData.
std::shared_ptr<CVInterfaceItemController> CVInterfaceItemController::make(
    objc::Class cls, const std::shared_ptr<CVInterfaceItemControllerDelegate>& delegate, int32_t location,
    const ns::Dictionary& tagData) {
    auto item = objc::createInstance<CVInterfaceItemController>(cls);
    if (!item) return nullptr;
    item->delegate_ = delegate;
    item->setTagData(tagData);
    item->controllerLocation_ = location;
    item->addKeyValueObservers();
    return item;
}

// Needs an item already held by a shared_ptr, so it cannot run from the constructor. The callback
// keeps a weak pointer, since a strong one stored with the item's own observers would keep the
// item alive for good.
void CVInterfaceItemController::addKeyValueObservers() {
    std::lock_guard<std::recursive_mutex> hold(observersLock_);
    std::weak_ptr<CVInterfaceItemController> weak =
        std::static_pointer_cast<CVInterfaceItemController>(shared_from_this());
    auto forward = [weak](const std::string& keyPath, const ns::KeyValueChange& change) {
        if (auto self = weak.lock()) self->observeValueForKeyPath(keyPath, change);
    };
    observerTokens_.push_back(
        addObserver("tagData", ns::KeyValueObservingOptionOld | ns::KeyValueObservingOptionNew, forward));
    for (const auto& keyPath : observationKeyPaths())
        observerTokens_.push_back(addObserver(
            keyPath,
            ns::KeyValueObservingOptionOld | ns::KeyValueObservingOptionNew | ns::KeyValueObservingOptionInitial,
            forward));
}

// Clearing the tokens makes a second call harmless, which the destructor relies on when
// observation was ended earlier.
void CVInterfaceItemController::removeKeyValueObservers() {
    std::lock_guard<std::recursive_mutex> hold(observersLock_);
    for (uint64_t token : observerTokens_) removeObserver(token);
    observerTokens_.clear();
}

bool CVInterfaceItemController::handlesTagDataKey(const std::string& key) const {
    auto keys = tagDataKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// An identifier that is not listed, or a window item whose delegate is gone, answers INT64_MAX.
// The third panel identifier answers 2.
int64_t CVInterfaceItemController::viewOrder() const {
    if (controllerLocation_ == CVItemLocationPane) {
        auto ids = CVWindowItems::panelItemIdentifiers();
        auto it = std::find(ids.begin(), ids.end(), identifier());
        return it == ids.end() ? INT64_MAX : it - ids.begin();
    }
    if (controllerLocation_ == CVItemLocationWindow) {
        auto d = delegate();
        return d ? d->orderOfIdentifier(identifier()) : INT64_MAX;
    }
    return 0;
}

// The nib is kept under the runtime class name, not the nib name, so two item classes sharing a
// nib name each get their own entry. The objects built are stored in the item and live as long as
// it does.
bool CVInterfaceItemController::loadNib() {
    const std::string name = nibName();
    const std::string className = objc::class_getName(objc::object_getClass(this));
    if (name.empty()) {
        CVLogAlways("*** Assertion failure in %s: No nibName for Class: %s", __FILE__, className.c_str());
        return false;
    }
    // This is a reference into the table: after the erase below it dangles and must not be used.
    // The erase drops the empty slot that the lookup itself created.
    auto& kept = nibsByClass()[className];
    if (!kept) kept = appkit::Nib::nibNamed(name);
    if (!kept) {
        nibsByClass().erase(className);
        return false;
    }
    return kept->instantiateWithOwner(*this, &topLevelObjects_);
}

void CVInterfaceItemController::claimItemViews() {
    auto self = std::static_pointer_cast<CVInterfaceItemController>(shared_from_this());
    for (const auto& view : {windowItemView, paneItemView}) {
        if (!view) continue;
        view->setOwner(self);
        CVSetViewItemController(*view, self);
    }
}

// Answers a copy, empty when nothing usable is stored; changes to it count only once written back,
// as _saveChanges does.
ns::Dictionary CVInterfaceItemController::viewSettings() const {
    const ns::Value settings = CVDefaults::sharedDefaults().defaultForKey(viewSettingsKey());
    return settings.isDictionary() ? settings.asDictionary() : ns::Dictionary();
}

void CVInterfaceItemController::awakeFromNib() {
    claimItemViews();
    if (windowItemView)
        if (auto first = windowItemView->firstKeyView())
            if (auto previous = first->previousKeyView()) previous->setNextKeyView(nullptr);
    // Without a stored state the arrow keeps the one its nib gave it, so the nib decides how a new
    // item first appears.
    const ns::Dictionary settings = viewSettings();
    if (expandedViewDisclosureArrow && settings.count("viewIsExpanded"))
        expandedViewDisclosureArrow->setState(settings.at("viewIsExpanded").integerValue() ? appkit::ControlState::On
                                                                                           : appkit::ControlState::Off);
    // Visibility follows the arrow, so an item with an expanded part but no arrow starts with that
    // part hidden.
    const bool expanded =
        expandedViewDisclosureArrow && expandedViewDisclosureArrow->state() == appkit::ControlState::On;
    if (expandedView) expandedView->setHidden(!expanded);
}

void CVLogShouldBeImplementedInSubclass(const objc::Object& object) {
    CVLogAlways("should be implemented in subclass: %s", objc::class_getName(objc::object_getClass(&object)).c_str());
}

void CVInterfaceItemController::configureWindowItem() { CVLogShouldBeImplementedInSubclass(*this); }
void CVInterfaceItemController::configurePaneItem() { CVLogShouldBeImplementedInSubclass(*this); }

// Editing is ended first so that text still in a field can reach the value before it is read. The
// stored settings are loaded and then added to, which keeps keys this item does not write. The
// expanded state goes in after the subclass's entries and would replace one of the same name. The
// answer of changesWillBeSaved does not stop the save.
ns::Dictionary CVInterfaceItemController::_saveChanges() {
    if (windowItemView)
        if (auto window = windowItemView->window()) window->makeFirstResponder(nullptr);
    changesWillBeSaved();
    ns::Dictionary settings = viewSettings();
    saveSettingsToMutableDictionary(settings);
    const bool expanded =
        expandedViewDisclosureArrow && expandedViewDisclosureArrow->state() == appkit::ControlState::On;
    settings["viewIsExpanded"] = ns::Value(int64_t{expanded ? 1 : 0});
    CVDefaults::sharedDefaults().setDefault(ns::Value(settings), viewSettingsKey());
    return tagData();
}

void CVInterfaceItemController::observeValueForKeyPath(const std::string& keyPath, const ns::KeyValueChange& change) {
    if (!windowItemView || !windowItemView->window()) return;
    auto d = delegate();
    if (!d || !d->observeChanges()) return;
    auto paths = observationKeyPaths();
    // The base also observes "tagData"; a change of it is dropped here unless the item class lists
    // that key path.
    if (std::find(paths.begin(), paths.end(), keyPath) == paths.end()) return;
    if (change.oldValue == change.newValue) return;
    d->tagDataWasChanged(tagData());
}

// Here the arrow follows the view, the reverse of awakeFromNib: the hidden flag of the expanded
// part decides the state.
void CVInterfaceItemController::tileView(CVItemView&) {
    if (!expandedViewDisclosureArrow) return;
    const bool shown = expandedView && !expandedView->isHidden();
    expandedViewDisclosureArrow->setState(shown ? appkit::ControlState::On : appkit::ControlState::Off);
}

// The flag is cleared before the layout, so a request made while tileView runs survives for the
// next pass.
void CVInterfaceItemController::_tileView(CVItemView& view) {
    if (!view.needsTiling()) return;
    view.setNeedsTiling(false);
    tileView(view);
}

// Unlike CVItemView::tile, this lays out without looking at the flag and reports a new height to
// the delegate instead of the superview.
void CVInterfaceItemController::retileView(CVItemView& view) {
    view.setNeedsTiling(false);
    const double before = view.height();
    tileView(view);
    if (view.height() != before)
        if (auto d = delegate()) d->itemViewDidChangeHeight(view);
}

// Reads the button's state as it is after the click. A sender that is no button hides the expanded
// part. The row must be marked before the window tiles, or _tileView would skip it.
void CVInterfaceItemController::toggleExpandedView(objc::Object* sender) {
    if (!expandedView) return;
    auto* button = dynamic_cast<appkit::Button*>(sender);
    expandedView->setHidden(!button || button->state() == appkit::ControlState::Off);
    if (windowItemView) windowItemView->setNeedsTiling(true);
    if (auto controller = std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(windowDelegate()))
        controller->tile();
}

// Editing ends before the delegate is asked for the window, so that it works from the committed
// value. A sender that is no view is passed on as null.
void CVInterfaceItemController::toggleWindow(objc::Object* sender) {
    auto* view = dynamic_cast<appkit::View*>(sender);
    if (view)
        if (auto window = view->window()) window->makeFirstResponder(nullptr);
    auto d = delegate();
    if (!d) return;
    std::shared_ptr<appkit::View> senderView =
        view ? std::static_pointer_cast<appkit::View>(view->shared_from_this()) : nullptr;
    d->popupWindowForItemController(std::static_pointer_cast<CVInterfaceItemController>(shared_from_this()),
                                    senderView);
}

// Null while the row is in no window, or when the window's delegate is of another kind; callers
// have to test it.
std::shared_ptr<CVTaggingWindowBubbleDelegate> CVInterfaceItemController::windowDelegate() const {
    auto window = windowItemView ? windowItemView->window() : nullptr;
    return window ? std::dynamic_pointer_cast<CVTaggingWindowBubbleDelegate>(window->delegate()) : nullptr;
}

std::shared_ptr<appkit::View> CVInterfaceItemController::firstKeyView() const {
    return windowItemView ? windowItemView->firstKeyView() : nullptr;
}

std::shared_ptr<appkit::View> CVInterfaceItemController::lastKeyView() const {
    return windowItemView ? windowItemView->lastKeyView() : nullptr;
}

std::shared_ptr<appkit::View> CVInterfaceItemController::recalculateKeyViewLoop() { return lastKeyView(); }

// Owners are weak, so an item view whose item is gone is passed over and the climb goes on to the
// views above it.
std::shared_ptr<CVInterfaceItemController> corvaneViewItemController(const appkit::View& view) {
    for (auto v = std::static_pointer_cast<const appkit::View>(view.shared_from_this()); v; v = v->superview())
        if (auto itemView = std::dynamic_pointer_cast<const CVItemView>(v))
            if (auto owner = itemView->owner()) return owner;
    return nullptr;
}
