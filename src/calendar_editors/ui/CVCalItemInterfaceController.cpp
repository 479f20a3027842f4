/*
 * Runs one editor row from loading its views to closing its bubbles. _loadNib instantiates the
 * class's nib with the editor as owner, awakeFromNib tiles the row and arranges for the calendar
 * pop-up to be refilled before it opens, and editItem switches between display and editing while
 * telling the delegate. Subclasses supply the item, its calendar menu and the saving steps through
 * virtual methods that the shared code calls. Layout, Tab order and teardown walk
 * alarmControllers, which the task editor fills only after its nib has loaded, so tiling has to
 * run again then.
 */
#include "src/calendar_editors/ui/CVCalItemInterfaceController.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/appkit/Button.h"
#include "platform/eventkit/EventKit.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/calendar/ui/CVCalendarSwatches.h"
#include "src/calendar_editors/CVCalBubblePlacement.h"
#include "src/calendar_editors/ui/CVCalAlarmViewController.h"
#include "src/calendar_editors/ui/CVCalEditorNibs.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVViewCategories.h"

namespace {
// Events that close the editors' bubbles: left mouse down and key down.
constexpr uint64_t kBubbleCloseMask = 0x402;

// A function-local static is built at first use, so the lock exists whenever it is asked for,
// whatever the order of static initialisation.
std::mutex& calItemInterfaceControllerNibLock() {
    static std::mutex lock;
    return lock;
}
// Keyed by runtime class name, not by nib name, so each subclass gets an entry of its own. The
// reference may only be used while the lock above is held.
std::map<std::string, std::shared_ptr<appkit::Nib>>& loadedNibs() {
    static std::map<std::string, std::shared_ptr<appkit::Nib>> nibs;
    return nibs;
}
}  // namespace

std::string CVCalEditorString(const std::string& key) { return CVPluginLocalizedString(key, "CorvaneStrings"); }

objc::Class CVCalItemInterfaceController::cls() {
    static objc::Class cls = [] {
        // Sits in the static's initialiser, so it runs once and before the class is registered. A
        // subclass that names this cls() as its superclass gets the nib registration with it.
        CVRegisterCalendarEditorNibs();
        return objc::ClassBuilder("CVCalItemInterfaceController", "NSObject")
            .instancesAre<CVCalItemInterfaceController>()
            .method("awakeFromNib", [](CVCalItemInterfaceController* self) { self->awakeFromNib(); })
            .method("editItem:", [](CVCalItemInterfaceController* self, objc::Object* s) { self->editItem(s); })
            .method("setCalendarMenuItemAction:",
                    [](CVCalItemInterfaceController* self, objc::Object* s) { self->setCalendarMenuItemAction(s); })
            .registerClass();
    }();
    return cls;
}

CVCalItemInterfaceController::CVCalItemInterfaceController(objc::Class cls) : objc::Object(cls) {}

CVCalItemInterfaceController::~CVCalItemInterfaceController() {
    // The registration in the notification centre would outlive the editor if it were not taken
    // out here.
    if (popUpObserver_) ns::NotificationCenter::defaultCenter().removeObserver(popUpObserver_);
}

void CVCalItemInterfaceController::initWithDelegate(
    const std::shared_ptr<CVCalItemInterfaceControllerDelegate>& delegate) {
    delegate_ = delegate;
    isBeingEdited_ = false;
}

std::shared_ptr<appkit::Nib> CVCalItemInterfaceController::loadedNib(const std::string& className) {
    std::lock_guard hold(calItemInterfaceControllerNibLock());
    auto it = loadedNibs().find(className);
    return it == loadedNibs().end() ? nullptr : it->second;
}

// Returns false when the class names no nib, when the nib cannot be loaded or when instantiating
// it fails.
bool CVCalItemInterfaceController::_loadNib() {
    const std::string className = objc::class_getName(objc::object_getClass(this));
    const std::string name = nibName();
    if (name.empty()) {
        CVLogAlways("*** Assertion failure in -[CVCalItemInterfaceController _loadNib]: No nibName for Class: %s",
                    className.c_str());
        return false;
    }
    std::shared_ptr<appkit::Nib> nib;
    {
        // The lock covers lookup and loading, so two threads cannot load the same nib twice.
        // Instantiation waits until the lock is released, because it can run awakeFromNib and
        // other code, and std::mutex must not be locked again by the thread that holds it.
        std::lock_guard hold(calItemInterfaceControllerNibLock());
        auto& kept = loadedNibs()[className];
        if (!kept) kept = appkit::Nib::nibNamed(name);
        nib = kept;
        // operator[] has already inserted a null entry. Erasing it keeps the map to nibs that
        // really loaded; the next call tries again.
        if (!nib) loadedNibs().erase(className);
    }
    return nib && nib->instantiateWithOwner(*this, &topLevelObjects_);
}

void CVCalItemInterfaceController::awakeFromNib() {
    tileView();
    if (!calendarPopupButton) return;
    std::weak_ptr<CVCalItemInterfaceController> weak = self();
    // The object filter limits this to the editor's own button, so another row's pop-up does not
    // refill this menu. The block holds the editor weakly, since a strong reference kept by the
    // centre would prevent the destructor from ever removing the observer.
    popUpObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        appkit::PopUpButtonWillPopUpNotification,
        [weak](const ns::Notification&) {
            if (auto editor = weak.lock()) editor->calendarPopupWillPopup();
        },
        calendarPopupButton.get());
}

std::string CVCalDescription(const objc::Object* object) {
    if (!object) return "(null)";
    char text[256];
    // snprintf cuts the text at 255 characters plus the terminator, so a very long class name
    // loses its tail instead of overrunning the buffer.
    std::snprintf(text, sizeof text, "<%s: %p>", objc::class_getName(object->isa()).c_str(),
                  static_cast<const void*>(object));
    return text;
}

void CVCalItemInterfaceController::highlightOnPushIn(std::initializer_list<const char*> actions) {
    if (!editingView) return;
    // Looks at direct subviews only; a button nested in a further container keeps its
    // highlighting.
    for (const auto& view : editingView->subviews()) {
        auto button = std::dynamic_pointer_cast<appkit::Button>(view);
        if (!button) continue;
        for (const char* action : actions)
            if (button->action() == action) button->setHighlightsBy(appkit::CellPushIn);
    }
}

// ---- Showing and editing -----------------------------------------------------------------------------

std::shared_ptr<appkit::View> CVCalItemInterfaceController::visibleView() const {
    return isBeingEdited_ ? editingView : view;
}

// Sets the toggle in both views, although one of them is showing, so the other is already right
// when the row switches. A missing view, or a tag 100 on something that is not a button, is passed
// over.
void CVCalItemInterfaceController::setToggles(bool on) {
    for (const auto& container : {editingView, view})
        if (container)
            if (auto toggle = std::dynamic_pointer_cast<appkit::Button>(container->viewWithTag(100)))
                toggle->setState(on ? appkit::ControlState::On : appkit::ControlState::Off);
}

void CVCalItemInterfaceController::editItem(objc::Object* sender) {
    auto* toggle = dynamic_cast<appkit::Button*>(sender);
    // Everything but a button in the On state counts as off, so a null sender ends editing.
    const bool on = toggle && toggle->state() == appkit::ControlState::On;
    isBeingEdited_ = on;
    setToggles(on);
    auto d = delegate();
    if (on) {
        // isBeingEdited_ is set by now, so a delegate that asks for visibleView gets the editing
        // view.
        if (d) d->icalItemControllerDidBeginEditing(*this);
        return;
    }
    // The title goes into the item before the delegate hears that editing has ended, so the
    // delegate and the refreshed header both see it.
    takeTitleFromField();
    const ns::Value old(headerString());
    if (d) d->icalItemControllerDidEndEditing(*this);
    refreshHeader();
    didChangeValueForKey("headerString", old);
}

// Changes state only: unlike editItem it does not call the delegate.
void CVCalItemInterfaceController::beginEditing() {
    isBeingEdited_ = true;
    setToggles(true);
}

void CVCalItemInterfaceController::refreshHeader() {
    if (headerField) headerField->setStringValue(headerString());
}

void CVCalItemInterfaceController::showCalendarTitle() {
    if (!calendarPopupButton) return;
    auto item = currentItem();
    auto swatched = item ? CVCalendarUI::swatchedCalendarTitle(*item) : std::nullopt;
    calendarPopupButton->setAttributedTitle(swatched ? swatched
                                                     : std::optional<appkit::AttributedString>(appkit::AttributedString(
                                                           CVCalEditorString("NO_CALENDAR_TITLE"))));
}

void CVCalItemInterfaceController::calendarPopupWillPopup() {
    if (!calendarPopupButton) return;
    auto menu = calendarPopupButton->popUpMenu();
    menu->removeAllItems();
    const auto items = menuItemsForGroupedCalendars();
    auto item = currentItem();
    const auto wanted = item ? item->calendarIdentifier() : std::nullopt;
    // Stays -1 when no entry carries the item's calendar, and the selection is then cleared. The
    // index counts menu positions, including entries without a calendar: if entry 0 has none and
    // the item's calendar is entry 2, match ends as 2.
    int64_t match = -1;
    for (size_t i = 0; i < items.size(); ++i) {
        menu->addItem(items[i]);
        auto calendar = items[i]->representedObject().asObject<ek::Calendar>();
        if (calendar && wanted && calendar->calendarIdentifier() == *wanted) match = static_cast<int64_t>(i);
    }
    selectedCalendarIndex_ = match;
    if (match >= 0)
        calendarPopupButton->selectItemAtIndex(match);
    else
        calendarPopupButton->selectItem(nullptr);
}

// The choice is written straight into the working item. An entry without a calendar behind it, or
// an editor without an item, changes nothing.
void CVCalItemInterfaceController::setCalendarMenuItemAction(objc::Object* sender) {
    auto* popUp = dynamic_cast<appkit::PopUpButton*>(sender);
    auto chosen = popUp ? popUp->selectedItem() : nullptr;
    auto calendar = chosen ? chosen->representedObject().asObject<ek::Calendar>() : nullptr;
    auto item = currentItem();
    if (!calendar || !item) return;
    item->setCalendarIdentifier(calendar->calendarIdentifier());
}

// Returns the last view of the chain so that the caller can link on from there; null when there is
// neither a view before the alarms nor one from an alarm.
std::shared_ptr<appkit::View> CVCalItemInterfaceController::recalculateKeyViewLoop() {
    if (editingView) {
        // Tag 0 means no place in the Tab order, so a link left on such a view is cut.
        for (const auto& sub : editingView->subviews())
            if (sub->tag() == 0) sub->setNextKeyView(nullptr);
        auto current = editingView->viewWithTag(1);
        // Stops at the first missing number, so the tags must run without gaps. With tags 1, 2 and
        // 4, view 1 links to 2, view 2 gets a null link because 3 is missing, and 4 is not
        // reached.
        for (long tag = 2; current; ++tag) {
            auto next = editingView->viewWithTag(tag);
            current->setNextKeyView(next);
            current = next;
        }
    }
    std::shared_ptr<appkit::View> end = lastKeyViewBeforeAlarm;
    for (const auto& alarm : alarmControllers) {
        if (!alarm) continue;
        // The end of one stretch links to the start of the next; without an end there is nothing
        // to link yet.
        if (end) end->setNextKeyView(alarm->firstKeyView);
        end = alarm->recalculateKeyViewLoop();
    }
    return end;
}

// Reports an alarm's change as a change of the whole item, since the delegate's call takes an
// editor and not an alarm.
void CVCalItemInterfaceController::alarmViewDidChange(CVCalAlarmViewController&) {
    if (auto d = delegate()) d->icalItemControllerDidChange(*this);
}

// Alarm controllers are shared objects and may outlive the editor, so they must stop observing and
// drop their link back to it.
void CVCalItemInterfaceController::tearDownAlarmControllers() {
    for (const auto& alarm : alarmControllers) {
        if (!alarm) continue;
        alarm->removeKVObservers();
        alarm->setDelegate(nullptr);
    }
}

// ---- Layout --------------------------------------------------------------------------------------------

void CVCalItemInterfaceController::tileView() {
    setToggles(isBeingEdited_);
    if (!editingView) return;
    double total = 0;
    for (auto it = alarmControllers.rbegin(); it != alarmControllers.rend(); ++it) {
        auto alarmView = *it ? (*it)->view() : nullptr;
        if (!alarmView) continue;
        // A view without a superview has not been placed yet; the test keeps later passes from
        // adding it again.
        if (!alarmView->superview() && alarmSubviewArea) {
            alarmView->setFrameOrigin({0, 0});
            alarmSubviewArea->addSubview(alarmView);
        }
        const double before = alarmView->frame().height();
        (*it)->tileView();
        // Once an alarm view has set its own height, the container must not autoresize its
        // subviews, or setting the container's frame below could change that height again.
        if (alarmView->frame().height() != before && alarmSubviewArea) alarmSubviewArea->setAutoresizesSubviews(false);
        total += alarmView->frame().height();
    }
    // The 125 is added whatever the alarms take up: alarm views of 60 and 40 give an editing view
    // of 225 and an alarm area of 100, and no alarm views give 125.
    editingView->setFrameSize({editingView->frame().width(), total + 125});
    if (CVgitBugNum() == 1329) {
        const auto first =
            alarmControllers.empty() || !alarmControllers.front() ? nullptr : alarmControllers.front()->view();
        CVLogBug(1329, "Tiling %s  editingView: %s", CVCalDescription(this).c_str(),
                 appkit::stringFromRect(editingView->frame()).c_str());
        CVLogBug(1329, "alarmView: %s", CVCalDescription(first.get()).c_str());
        CVLogBug(1329, "alarmView: %s", CVCalDescription(first.get()).c_str());
    }
    if (alarmSubviewArea) alarmSubviewArea->setFrame({{8, 4}, {alarmSubviewArea->frame().width(), total}});
}

// In the pop-up window the editor adjusts the heights itself; in the table the row height is the
// delegate's business.
void CVCalItemInterfaceController::retile() {
    if (popupEditingWindowIsVisible()) {
        tileView();
        if (auto content = editingPanel->contentView()) {
            appkit::Rect f = content->frame();
            // The 20 matches openPopupEditingWindow, which puts the editing view at y 10 and so
            // leaves 10 below and 10 above. An editing view of 225 needs a content view of 245.
            f.size.height = editingView->frame().height() + 20;
            content->setFrame(f);
        }
        return;
    }
    CVLogBug(1233, "retiling");
    if (auto d = delegate()) d->retile();
}

// ---- Bubbles -------------------------------------------------------------------------------------------

namespace {
// Measuring a side turns the bubble's arrow to it, so each query changes the bubble. The function
// refers to the bubble without owning it and must not outlive it.
CVCalBubblePlacement::SizeForSide sizesOf(TagBubble& bubble) {
    return [&bubble](int side) {
        bubble.setArrowSide(side);
        return bubble.frame().size;
    };
}
}  // namespace

void CVCalItemInterfaceController::showDatePickerBubble(appkit::View& sender, const std::function<void()>& setUp) {
    auto bubble = calendarPopupWindow;
    if (!bubble) return;
    const appkit::Rect S = CVconvertRectToScreen(sender, sender.bounds());
    const auto placement = CVCalBubblePlacement::datePickerPlacement(S, sizesOf(*bubble));
    // Measuring may have left the arrow on another side, so the chosen one is set again before the
    // frame.
    bubble->setArrowSide(placement.arrowSide);
    if (setUp) setUp();
    bubble->setFrame(placement.frame);
    bubble->makeKeyAndOrderFront();
    auto parent = sender.window();
    if (parent) parent->addChildWindow(bubble, appkit::WindowOrderingMode::Above);
    datePickerParent_ = parent;
    // A bubble that still has its monitor keeps it, with the closure it was given.
    if (bubble->eventMonitor()) return;
    std::weak_ptr<TagBubble> weakBubble = bubble;
    std::weak_ptr<appkit::Window> weakParent = parent;
    // Weak references, because a closure that is kept by the bubble and owns the bubble would keep
    // it alive for good.
    bubble->setAutomaticallyCloseWithMask(kBubbleCloseMask, true, [weakBubble, weakParent](const appkit::Event&) {
        auto b = weakBubble.lock();
        if (!b) return;
        if (auto p = weakParent.lock()) p->removeChildWindow(b);
        b->close();
    });
}

bool CVCalItemInterfaceController::popupEditingWindowIsVisible() const {
    return editingPanel && editingPanel->isVisible();
}

void CVCalItemInterfaceController::openPopupEditingWindow() {
    auto bubble = editingPanel;
    if (!bubble || !editingView || !panelView) return;
    if (auto toggle = editingView->viewWithTag(100)) toggle->setHidden(true);
    // Tiled first, because the frames below are taken from the editing view's height.
    tileView();
    // Only the right and top margins may stretch, so the view keeps its size and its place at the
    // lower left when retile changes the content view's height.
    editingView->setAutoresizingMask(appkit::ViewMaxXMargin | appkit::ViewMaxYMargin);
    if (auto content = bubble->contentView()) {
        const appkit::Rect e = editingView->frame();
        // For an editing view at y 0 with height 225, the content view gets y -10 and height 245,
        // and the editing view then moves to y 10 inside it.
        content->setFrame({{e.minX(), e.minY() - 10}, {e.width(), e.height() + 20}});
        editingView->setFrameOrigin({e.minX(), 10});
        // A view has one superview, so this also takes it out of where it was before.
        content->addSubview(editingView);
    }
    const appkit::Rect P = CVconvertRectToScreen(*panelView, panelView->bounds());
    const auto placement = CVCalBubblePlacement::popupEditorPlacement(P, sizesOf(*bubble));
    bubble->setArrowSide(placement.arrowSide);
    bubble->setFrame(placement.frame);
    auto parent = panelView->window();
    if (parent) parent->addChildWindow(bubble, appkit::WindowOrderingMode::Above);
    popupParent_ = parent;
    bubble->makeKeyAndOrderFront();
    if (bubble->eventMonitor()) return;
    std::weak_ptr<CVCalItemInterfaceController> weak = self();
    bubble->setAutomaticallyCloseWithMask(kBubbleCloseMask, true, [weak](const appkit::Event&) {
        auto editor = weak.lock();
        if (!editor || !editor->editingPanel) return;
        auto panel = editor->editingPanel;
        // Giving up first responder ends editing in the active field, so its last text is there
        // when changesWillBeSaved reads it. The delegate is told only after that, when the item is
        // complete, and the window closes last.
        panel->makeFirstResponder(nullptr);
        editor->changesWillBeSaved();
        if (auto d = editor->delegate()) d->tellDelegateDataWasChanged();
        editor->updateRemoteStoreIfNecessary();
        if (auto p = editor->popupParent_.lock()) p->removeChildWindow(panel);
        panel->close();
    });
}

void CVCalItemInterfaceController::closeDatePickerBubble() {
    auto bubble = calendarPopupWindow;
    if (!bubble) return;
    // Asks the bubble for its present parent, so it is detached from whichever window it was last
    // shown over.
    if (auto parent = bubble->parentWindow()) parent->removeChildWindow(bubble);
    // A hidden bubble that still has a monitor is closed too; one with neither is left alone.
    if (bubble->isVisible() || bubble->eventMonitor()) bubble->close();
}

void CVCalItemInterfaceController::closePopupEditingWindow() {
    auto bubble = editingPanel;
    if (!bubble) return;
    if (auto parent = bubble->parentWindow()) parent->removeChildWindow(bubble);
    if (bubble->isVisible() || bubble->eventMonitor()) bubble->close();
}

void CVCalItemInterfaceController::windowWillClose() {
    closeDatePickerBubble();
    closePopupEditingWindow();
}
