/*
 * Implements windows together with the application-wide state they share: the front-to-back order,
 * the key and main windows, the event monitors and the active flag. An event enters at the free
 * sendEvent, passes the monitors, is tried as a key equivalent if it is a key press, and then
 * reaches Window::sendEvent, which gives keys to the first responder and pointer events to views.
 * The order list, key and main hold weak references, so being on screen does not keep a window
 * alive. This state has no lock and belongs to the main thread; the modal handler alone is guarded
 * by a mutex.
 */
#include "platform/appkit/Window.h"

#include <utility>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/appkit/EventQueue.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TextView.h"
#include "platform/foundation/Contracts.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

// ---- Application state -------------------------------------------------------------------------

namespace {

// The window references are weak, so a window that is destroyed simply stops being key, main or
// listed.
struct AppState {
    std::vector<std::weak_ptr<Window>> ordered;  // visible windows, front to back
    std::weak_ptr<Window> key, main;
    bool active = true;
    struct Monitor {
        uint64_t token;
        uint64_t mask;
        EventMonitor handler;
    };
    std::vector<Monitor> monitors;
    uint64_t nextToken = 1;
    // Plain pointers, valid because ~Window takes its own entries out.
    std::map<std::string, const Window*> autosaveNames;
};

// Never deleted, so a window destroyed while the program exits can still reach the state from its
// destructor.
AppState& app() {
    static auto* state = new AppState();
    return *state;
}

void prune() {
    auto& list = app().ordered;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
}

// Clears out expired entries as well. orderWindow relies on this: after the call it dereferences
// the locked entries without a test.
void removeFromOrder(const Window* window) {
    auto& list = app().ordered;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& w) { return w.expired() || w.lock().get() == window; }),
               list.end());
}

// The window travels as the notification's object, which needs it to be owned by a shared_ptr;
// posting from a constructor would not work.
void postWindowNote(const char* name, Window& window) {
    ns::NotificationCenter::defaultCenter().post(
        name, ns::Value::object(std::static_pointer_cast<Window>(window.shared_from_this())));
}

}  // namespace

// While this is not empty it replaces the built-in screen.
std::vector<Screen> gTestScreens;

std::vector<Screen> Screen::screens() {
    if (!gTestScreens.empty()) return gTestScreens;
    // The visible frame runs from y = 70 to 877, leaving 70 points free at the bottom and 23 at
    // the top, as y grows upwards.
    return {Screen{makeRect(0, 0, 1440, 900), makeRect(0, 70, 1440, 807)}};
}
Screen Screen::mainScreen() { return screens().front(); }
void Screen::setScreensForTesting(std::vector<Screen> screens) { gTestScreens = std::move(screens); }

// The result holds strong references and is a snapshot, so a caller may order windows in or out
// while walking it, as orderOut does.
std::vector<std::shared_ptr<Window>> orderedWindows() {
    prune();
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& w : app().ordered)
        if (auto s = w.lock()) out.push_back(s);
    return out;
}
std::shared_ptr<Window> keyWindow() { return app().key.lock(); }
std::shared_ptr<Window> mainWindow() { return app().main.lock(); }
bool isApplicationActive() { return app().active; }

// Observers of the "will" notes still find the old flag and those of the "did" notes the new one.
// Setting the current state again posts nothing.
void setApplicationActive(bool active) {
    if (app().active == active) return;
    auto& center = ns::NotificationCenter::defaultCenter();
    center.post(active ? ApplicationWillBecomeActiveNotification : ApplicationWillResignActiveNotification);
    app().active = active;
    center.post(active ? ApplicationDidBecomeActiveNotification : ApplicationDidResignActiveNotification);
}

// Tokens count up from 1 and are not given out again, even after resetApplicationStateForTesting,
// so an old token cannot remove a newer monitor.
uint64_t addLocalMonitorForEventsMatchingMask(uint64_t mask, EventMonitor handler) {
    uint64_t token = app().nextToken++;
    app().monitors.push_back({token, mask, std::move(handler)});
    return token;
}

void removeMonitor(uint64_t token) {
    auto& m = app().monitors;
    m.erase(std::remove_if(m.begin(), m.end(), [&](const auto& x) { return x.token == token; }), m.end());
}

void resetApplicationStateForTesting() {
    resetEventQueueForTesting();
    auto& s = app();
    s.ordered.clear();
    s.key.reset();
    s.main.reset();
    s.active = true;
    s.monitors.clear();
    s.autosaveNames.clear();
    gTestScreens.clear();
}

namespace {
// The event being handled; main thread only, as every event is.
std::shared_ptr<Event>& handledEvent() {
    static std::shared_ptr<Event> event;
    return event;
}
}  // namespace

std::shared_ptr<Event> currentEvent() { return handledEvent(); }

void setCurrentEventForTesting(std::shared_ptr<Event> event) { handledEvent() = std::move(event); }

// Runs the stages in order and stops at the first that takes the event: monitors, the key window's
// views, the menu bar, and last the event's window. A null event is ignored.
void sendEvent(std::shared_ptr<Event> event) {
    if (!event) return;
    // Puts the previous event back on every way out, the early returns and exceptions included. A
    // sendEvent nested in a handler therefore leaves currentEvent() right for the outer one.
    struct Handling {
        std::shared_ptr<Event> before;
        explicit Handling(std::shared_ptr<Event> now) : before(std::exchange(handledEvent(), std::move(now))) {}
        ~Handling() { handledEvent() = std::move(before); }
    } handling(event);
    // A key event belongs to the key window, as the platform's do: monitors see it so too.
    const bool keyEvent = event->type() == EventType::KeyDown || event->type() == EventType::KeyUp ||
                          event->type() == EventType::FlagsChanged;
    if (keyEvent && !event->window())
        if (auto key = keyWindow()) event->setWindow(key);
    // Newest monitor first; a copy, since a handler may add or remove monitors.
    auto monitors = app().monitors;
    // A monitor may return another event, which the next monitor gets and whose type is then
    // tested against that monitor's mask; returning null ends the handling. Because a copy is
    // walked, a monitor removed by an earlier handler still sees this event.
    for (auto it = monitors.rbegin(); it != monitors.rend() && event; ++it)
        if (it->mask & eventMaskFromType(event->type())) event = it->handler(event);
    if (!event) return;
    handledEvent() = event;  // as the monitors left it
    // Worked out again, since a monitor may have put in an event of another type or one without a
    // window.
    bool isKey = event->type() == EventType::KeyDown || event->type() == EventType::KeyUp ||
                 event->type() == EventType::FlagsChanged;
    auto window = event->window();
    if (!window && isKey) window = keyWindow();
    if (!window) return;
    if (event->type() == EventType::KeyDown) {
        // Key equivalents are offered to the key window even when the event names a different one.
        // Once taken, the press does not also arrive as typing.
        auto key = keyWindow();
        if (key && key->performKeyEquivalent(*event)) return;
        // What no view of the key window took goes to the menu bar's key equivalents.
        if (performKeyEquivalent(mainMenu(), *event)) return;
    }
    window->sendEvent(*event);
}

// ---- Window ------------------------------------------------------------------------------------

objc::Class Window::cls() {
    static objc::Class cls = objc::ClassBuilder("NSWindow", Responder::cls()).instancesAre<Window>().registerClass();
    return cls;
}

std::shared_ptr<Window> Window::make(Rect frame, std::string title) {
    auto window = objc::createInstance<Window>(cls());
    // Assigned directly, so the size limits, the saving and the notifications of setFrame do not
    // apply to a new window.
    window->frame_ = frame;
    window->setTitle(std::move(title));
    window->setContentView(View::make(makeRect(0, 0, frame.size.width, frame.size.height)));
    return window;
}

std::shared_ptr<Window> Window::make(Rect frame, unsigned styleMask, std::string title) {
    auto window = make(frame, std::move(title));
    window->setStyleMask(styleMask);
    return window;
}

Window::Window(objc::Class cls) : Responder(cls) {}

// Without this the table would keep a dangling pointer and the name would stay taken.
Window::~Window() {
    auto& names = app().autosaveNames;
    for (auto it = names.begin(); it != names.end();) it = it->second == this ? names.erase(it) : std::next(it);
}

// Limits the size, moves the children along, resizes the content, saves the frame and then tells
// the delegate and observers, who thus find everything in place. A frame that changes both origin
// and size is announced as a resize only.
void Window::setFrame(Rect frame) {
    // The upper bound is never below the lower one, as std::clamp requires. If the limits
    // contradict each other the minimum wins: with minimum 200 and maximum 100, a width of 150
    // becomes 200.
    frame.size.width = std::clamp(frame.size.width, minSize_.width, std::max(minSize_.width, maxSize_.width));
    frame.size.height = std::clamp(frame.size.height, minSize_.height, std::max(minSize_.height, maxSize_.height));
    // Compared after the limits, so a request that is clamped back to the present frame saves and
    // posts nothing.
    if (frame == frame_) return;
    double dx = frame.origin.x - frame_.origin.x, dy = frame.origin.y - frame_.origin.y;
    bool resized = frame.size != frame_.size;
    frame_ = frame;
    // Children shift by the same offset and so keep their place relative to this window: a move
    // from x = 100 to 130 takes a child at 300 to 330.
    for (const auto& child : childWindows())
        child->setFrameOrigin({child->frame().origin.x + dx, child->frame().origin.y + dy});
    if (resized && contentView_) {
        contentView_->setFrame(makeRect(0, 0, frame.size.width, std::max(0.0, frame.size.height - titlebarHeight_)));
        layoutIfNeeded();
    }
    saveFrame();
    if (resized) {
        if (auto d = delegate()) d->windowDidResize(*this);
        postWindowNote(WindowDidResizeNotification, *this);
    } else {
        postWindowNote(WindowDidMoveNotification, *this);
    }
}

// Picks the screen that covers the largest part of the window. The comparison is strict, so equal
// shares go to the screen listed first, and a window that overlaps none gets the main screen.
Screen Window::screen() const {
    Screen best = Screen::mainScreen();
    double bestArea = 0;
    for (const auto& s : Screen::screens()) {
        Rect i = s.frame.intersection(frame_);
        if (i.size.width * i.size.height > bestArea) {
            bestArea = i.size.width * i.size.height;
            best = s;
        }
    }
    return best;
}

// Two thirds of the free height go below the window. On the built-in screen a 400 by 300 window
// lands at x = 720 - 200 = 520 and y = 70 + (807 - 300) * 2 / 3 = 408, with 338 points free below
// and 169 above.
void Window::center() {
    const Screen on = screen();
    const Rect v = on.visibleFrame;
    // Horizontally centred, a little above the middle, as the platform places it.
    Rect placed{{std::round(v.midX() - frame_.size.width / 2),
                 std::round(v.origin.y + (v.size.height - frame_.size.height) * 2 / 3)},
                frame_.size};
    if (styleMask_ & WindowStyleMaskTitled) placed = constrainFrameRect(placed, on);
    setFrameOrigin(placed.origin);
}

// Moves the frame and leaves its size alone. With a visible frame up to y = 877, a window at y =
// 700 and 300 high would end at 1000 and is put at 577; one wholly below is raised to the lower
// edge. One wholly to the right, 400 wide on a 1440 wide screen, goes to x = 1040. An empty
// visible frame changes nothing.
Rect Window::constrainFrameRect(Rect frame, const Screen& screen) {
    const Rect& v = screen.visibleFrame;
    if (v.size.width <= 0 || v.size.height <= 0) return frame;
    // Vertically: the top edge on the visible frame, so the title bar can be reached.
    if (frame.maxY() > v.maxY() || frame.size.height > v.size.height)
        frame.origin.y = v.maxY() - frame.size.height;
    else if (frame.maxY() <= v.minY())
        frame.origin.y = v.minY();
    // Horizontally: partly off the screen is allowed, wholly beside it is not.
    if (frame.maxX() <= v.minX())
        frame.origin.x = v.minX();
    else if (frame.minX() >= v.maxX())
        frame.origin.x = v.maxX() - std::min(frame.size.width, v.size.width);
    return frame;
}

std::string Window::frameAutosaveFile() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/Library/Preferences/AppKitWindowFrames.plist";
}

// Claims the name, then restores the frame stored under it, or stores the present frame if there
// is none that can be read. A name held by another window gives false and changes nothing, so the
// old name stays in force. An empty name gives up the old one and ends the saving.
bool Window::setFrameAutosaveName(const std::string& name) {
    auto& names = app().autosaveNames;
    if (!name.empty()) {
        auto it = names.find(name);
        if (it != names.end() && it->second != this) return false;
    }
    if (!autosaveName_.empty()) names.erase(autosaveName_);
    autosaveName_ = name;
    if (name.empty()) return true;
    names[name] = this;
    auto saved = ns::readPropertyListFile(frameAutosaveFile());
    if (saved && saved->isDictionary()) {
        const auto& dict = saved->asDictionary();
        auto found = dict.find("NSWindow Frame " + name);
        if (found != dict.end()) {
            std::istringstream in(found->second.stringValue());
            Rect r;
            if (in >> r.origin.x >> r.origin.y >> r.size.width >> r.size.height) {
                // The name is already set, so the restored frame passes through the size limits
                // and, if it differs from the present one, is saved again.
                setFrame(r);
                return true;
            }
        }
    }
    saveFrame();
    return true;
}

void Window::saveFrame() {
    if (autosaveName_.empty()) return;
    std::string file = frameAutosaveFile();
    ns::Dictionary dict;
    // The file is shared by the named windows, so its contents are read back first and one key is
    // replaced; the other entries survive. If nothing usable can be read, a new dictionary is
    // started.
    if (auto saved = ns::readPropertyListFile(file); saved && saved->isDictionary()) dict = saved->asDictionary();
    std::ostringstream out;
    // Four numbers separated by spaces, such as "100 200 640 480", in the order
    // setFrameAutosaveName reads them.
    out << frame_.origin.x << ' ' << frame_.origin.y << ' ' << frame_.size.width << ' ' << frame_.size.height;
    dict["NSWindow Frame " + autosaveName_] = ns::Value(out.str());
    ns::createDirectory(ns::deletingLastPathComponent(file), true);
    ns::writePropertyListFile(file, ns::Value(dict));
}

// The old view is detached from the window before the new one takes its place. The new view keeps
// the frame it came with; setFrame and setTitlebarHeight are what fit it to the window.
void Window::setContentView(const std::shared_ptr<View>& view) {
    if (contentView_) contentView_->setWindow({});
    contentView_ = view;
    if (view) {
        // A content view is the root of its tree, so it leaves any superview before it is given
        // this window.
        view->removeFromSuperview();
        view->setWindow(std::static_pointer_cast<Window>(shared_from_this()));
    }
}

void Window::setTitlebarHeight(double height) {
    // Negative heights count as 0. The content view gets what remains: a window 600 high with a
    // bar of 28 leaves 572.
    titlebarHeight_ = std::max(0.0, height);
    if (contentView_)
        contentView_->setFrame(makeRect(0, 0, frame_.size.width, std::max(0.0, frame_.size.height - titlebarHeight_)));
}

std::shared_ptr<View> Window::viewWithTag(long tag) const {
    return contentView_ ? contentView_->viewWithTag(tag) : nullptr;
}

namespace {
// Works from the leaves up, so a view's awakeFromNib finds its subviews already awake.
void awake(const std::shared_ptr<View>& view) {
    if (!view) return;
    for (const auto& sub : view->subviews()) awake(sub);
    view->awakeFromNib();
}
}  // namespace

void Window::awakeFromNib() { awake(contentView_); }

// ---- Ordering ----------------------------------------------------------------------------------

void Window::setLevel(long level) {
    level_ = level;
    // The level decides where a window stands in the list, so one that is on screen has to be
    // inserted anew.
    if (visible_) orderFront();
}

// Takes the window out of the list, finds its new place and puts it back, then does the same for
// its children. The key and main windows are not changed here, except through orderOut for mode
// Out.
void Window::orderWindow(WindowOrderingMode mode, const Window* relativeTo) {
    if (mode == WindowOrderingMode::Out) {
        orderOut();
        return;
    }
    auto self = std::static_pointer_cast<Window>(shared_from_this());
    // Coming on screen: a titled window of its own is kept where a person can reach it.
    if (!visible_ && (styleMask_ & WindowStyleMaskTitled) && !isSheet() && !parentWindow()) {
        const Rect placed = constrainFrameRect(frame_, screen());
        if (placed != frame_) setFrameOrigin(placed.origin);
    }
    // Must come before the search: it keeps the window from being listed twice and removes expired
    // entries, which the level tests could not dereference.
    removeFromOrder(this);
    auto& list = app().ordered;
    // Inserting at a position means in front of the window found there. With levels 3, 0, 0 from
    // front to back, a window of level 0 goes to index 1 for Above and to the end for Below. Next
    // to a given window its level is not considered, and if that window is not listed the new one
    // goes to the back.
    auto at = list.end();
    if (relativeTo) {
        at = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.lock().get() == relativeTo; });
        if (at != list.end() && mode == WindowOrderingMode::Below) ++at;
    } else if (mode == WindowOrderingMode::Above) {
        // In front of every window of its own or a lower level.
        at = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.lock()->level() <= level_; });
    } else {
        at = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.lock()->level() < level_; });
    }
    list.insert(at, self);
    visible_ = true;
    // Each child is placed again next to this window on its own side, which also shows children
    // that were not visible, and through them their own children.
    for (const auto& child : childWindows()) child->orderWindow(child->childOrdering_, this);
}

void Window::orderFront() { orderWindow(WindowOrderingMode::Above, nullptr); }
void Window::orderBack() { orderWindow(WindowOrderingMode::Below, nullptr); }

// The window is ordered in first, so that it is on screen when the key and main notifications go
// out.
void Window::makeKeyAndOrderFront() {
    orderFront();
    makeKeyWindow();
    if (canBecomeMainWindow()) makeMainWindow();
}

// Does nothing if the window refuses to be key or already is.
void Window::makeKeyWindow() {
    if (!canBecomeKeyWindow()) return;
    auto old = keyWindow();
    if (old.get() == this) return;
    auto self = std::static_pointer_cast<Window>(shared_from_this());
    // Changed before anyone is told, so the old window's delegate and observers already see the
    // new key window.
    app().key = self;
    if (old) {
        if (auto d = old->delegate()) d->windowDidResignKey(*old);
        postWindowNote(WindowDidResignKeyNotification, *old);
    }
    // The first time a window becomes key its initial first responder takes the focus.
    if (firstResponder_.expired())
        if (auto initial = initialFirstResponder()) makeFirstResponder(initial);
    // Comes after the focus is set, so the delegate finds the initial first responder in place.
    if (auto d = delegate()) d->windowDidBecomeKey(*this);
    postWindowNote(WindowDidBecomeKeyNotification, *this);
}

// The same order as makeKeyWindow, with the state changed before the notes, but without delegate
// calls or a change of focus.
void Window::makeMainWindow() {
    if (!canBecomeMainWindow()) return;
    auto old = mainWindow();
    if (old.get() == this) return;
    app().main = std::static_pointer_cast<Window>(shared_from_this());
    if (old) postWindowNote(WindowDidResignMainNotification, *old);
    postWindowNote(WindowDidBecomeMainNotification, *this);
}

bool Window::isKeyWindow() const { return keyWindow().get() == this; }
bool Window::isMainWindow() const { return mainWindow().get() == this; }

void Window::orderOut() {
    // The notifications below may lead someone to drop the last other reference; this one keeps
    // the window alive until the method ends.
    auto keep = shared_from_this();
    // Children go first, so none of them is left on screen to take over as key or main window.
    for (const auto& child : childWindows()) child->orderOut();
    // The window leaves the list before a successor is sought, so it cannot be chosen itself.
    removeFromOrder(this);
    visible_ = false;
    bool wasKey = isKeyWindow(), wasMain = isMainWindow();
    if (wasKey) app().key.reset();
    if (wasMain) {
        app().main.reset();
        postWindowNote(WindowDidResignMainNotification, *this);
    }
    // The front-most remaining window that can takes over.
    for (const auto& w : orderedWindows()) {
        if (wasKey && !keyWindow() && w->canBecomeKeyWindow()) w->makeKeyWindow();
        if (wasMain && !mainWindow() && w->canBecomeMainWindow()) w->makeMainWindow();
    }
}

// The polite way to close: the delegate may refuse, which is answered with a beep. close() does
// not ask.
void Window::performClose() {
    if (auto d = delegate(); d && !d->windowShouldClose(*this)) {
        beep();
        return;
    }
    close();
}

// Observers and the delegate are told while the window is still in the order, and only then is it
// taken off screen. The window object itself lives on for as long as someone holds it.
void Window::close() {
    auto keep = shared_from_this();
    postWindowNote(WindowWillCloseNotification, *this);
    if (auto d = delegate()) d->windowWillClose(*this);
    orderOut();
}

// A child has one parent, so it is first taken from its old one. Parent and child refer to each
// other weakly: the caller must keep the child alive. A null child or the window itself is
// ignored.
void Window::addChildWindow(const std::shared_ptr<Window>& child, WindowOrderingMode mode) {
    if (!child || child.get() == this) return;
    if (auto old = child->parentWindow()) old->removeChildWindow(child);
    children_.push_back(child);
    child->parent_ = std::static_pointer_cast<Window>(shared_from_this());
    child->childOrdering_ = mode;
    // Under a hidden parent the child is merely recorded; orderWindow shows it together with the
    // parent.
    if (visible_) child->orderWindow(mode, this);
}

void Window::removeChildWindow(const std::shared_ptr<Window>& child) {
    children_.erase(std::remove_if(children_.begin(), children_.end(),
                                   [&](const auto& w) { return w.expired() || w.lock() == child; }),
                    children_.end());
    // The parent is cleared only if it is this window, so passing another window's child does no
    // harm to that link.
    if (child && child->parent_.lock().get() == this) child->parent_.reset();
}

// Returns strong references to the children still alive, so callers may change the child list
// while they walk the result.
std::vector<std::shared_ptr<Window>> Window::childWindows() const {
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& w : children_)
        if (auto s = w.lock()) out.push_back(s);
    return out;
}

// ---- Responders and events -----------------------------------------------------------------------

std::shared_ptr<Responder> Window::firstResponder() const {
    // The window answers for itself when no responder is set or the one that was set has been
    // destroyed, so the result is not null.
    if (auto r = firstResponder_.lock()) return r;
    return std::static_pointer_cast<Responder>(const_cast<Window*>(this)->shared_from_this());
}

// Asks in a fixed order: the new responder whether it accepts, the old one whether it resigns, the
// new one to take over. A refusal at either of the first two steps leaves the focus where it was.
// Null means the window itself, which is not asked.
bool Window::makeFirstResponder(const std::shared_ptr<Responder>& responder) {
    auto self = std::static_pointer_cast<Responder>(shared_from_this());
    auto current = firstResponder();
    auto target = responder ? responder : self;
    if (current == target) return true;
    if (target != self && !target->acceptsFirstResponder()) return false;
    if (current != self && !current->resignFirstResponder()) return false;
    if (target != self && !target->becomeFirstResponder()) {
        // The old responder has already resigned here, so the focus cannot stay with it and falls
        // back to the window.
        firstResponder_.reset();
        return false;
    }
    // The window as its own first responder is stored as an empty reference, the state
    // firstResponder() reads as the window.
    firstResponder_ = target == self ? std::weak_ptr<Responder>() : std::weak_ptr<Responder>(target);
    // A responder may name another to hold the focus in its place; firstResponder() then returns
    // that one and not the target.
    if (auto through = target->focusTarget()) firstResponder_ = through;
    return true;
}

namespace {
std::shared_ptr<View> focusView(const Window& w) { return std::dynamic_pointer_cast<View>(w.firstResponder()); }
// A field editor stands for the text field it edits.
std::shared_ptr<View> keyLoopAnchor(const Window& w) {
    auto view = focusView(w);
    if (auto editor = std::dynamic_pointer_cast<TextView>(view); editor && editor->isFieldEditor())
        if (auto client = editor->fieldEditorClient()) return client;
    return view;
}
}  // namespace

// If the view has no valid follower the focus stays where it is.
void Window::selectKeyViewFollowingView(const std::shared_ptr<View>& view) {
    if (!view) return;
    if (auto next = view->nextValidKeyView()) makeFirstResponder(next);
}

void Window::selectKeyViewPrecedingView(const std::shared_ptr<View>& view) {
    if (!view) return;
    if (auto previous = view->previousValidKeyView()) makeFirstResponder(previous);
}

// Without a focused view the initial first responder is itself the next stop. If it cannot take
// the focus, the search goes on from it; if there is none, nothing happens.
void Window::selectNextKeyView() {
    auto anchor = keyLoopAnchor(*this);
    if (!anchor) {
        auto initial = initialFirstResponder();
        if (initial && initial->canBecomeKeyView()) {
            makeFirstResponder(initial);
            return;
        }
        anchor = initial;
    }
    selectKeyViewFollowingView(anchor);
}

void Window::selectPreviousKeyView() {
    auto anchor = keyLoopAnchor(*this);
    // Unlike the forward case, the initial first responder is just the starting point here, and
    // the focus goes to the view before it.
    if (!anchor) anchor = initialFirstResponder();
    selectKeyViewPrecedingView(anchor);
}

std::shared_ptr<TextView> Window::fieldEditor() {
    // Made on first use and then kept, so each call returns the same editor.
    if (!fieldEditor_) {
        fieldEditor_ = TextView::make();
        fieldEditor_->setFieldEditor(true);
    }
    return fieldEditor_;
}

namespace {
// Subviews are asked before the view that holds them, and the first to answer true ends the
// search. A hidden view rules out its whole subtree. The list is copied because a handler may add
// or remove subviews.
bool offerKeyEquivalent(const std::shared_ptr<View>& view, const Event& event) {
    if (!view || view->isHidden()) return false;
    for (const auto& sub : std::vector<std::shared_ptr<View>>(view->subviews()))
        if (offerKeyEquivalent(sub, event)) return true;
    return view->performKeyEquivalent(event);
}

// The view that took the last press, shared by the windows. Drags and the release go to it even
// after the pointer has left it; being weak, it allows for the view's destruction in between.
std::weak_ptr<View> gMouseDownView;
}  // namespace

bool Window::performKeyEquivalent(const Event& event) { return offerKeyEquivalent(contentView_, event); }

void Window::sendEvent(const Event& event) {
    // A handler may close the window and drop the last reference to it.
    auto keep = shared_from_this();
    switch (event.type()) {
        case EventType::KeyDown:
            firstResponder()->keyDown(event);
            break;
        case EventType::KeyUp:
            firstResponder()->keyUp(event);
            break;
        case EventType::FlagsChanged:
            firstResponder()->flagsChanged(event);
            break;
        case EventType::LeftMouseDown:
        case EventType::RightMouseDown:
        case EventType::ScrollWheel: {
            auto hit = contentView_ ? contentView_->hitTest(event.locationInWindow()) : nullptr;
            if (!hit) return;
            // Scrolling goes to the view under the pointer and leaves both the focus and the
            // pressed view alone.
            if (event.type() == EventType::ScrollWheel) {
                hit->scrollWheel(event);
                return;
            }
            // The focus moves before the press is delivered, so the view handles it already as
            // first responder if it took the focus.
            if (hit->acceptsFirstResponder()) makeFirstResponder(hit);
            gMouseDownView = hit;
            if (event.type() == EventType::LeftMouseDown)
                hit->mouseDown(event);
            else
                hit->rightMouseDown(event);
            break;
        }
        case EventType::LeftMouseDragged:
            if (auto v = gMouseDownView.lock()) v->mouseDragged(event);
            break;
        case EventType::LeftMouseUp:
            if (auto v = gMouseDownView.lock()) v->mouseUp(event);
            // Cleared after the release, so later drags without a new press reach no view.
            gMouseDownView.reset();
            break;
        case EventType::MouseMoved:
            mouseMovedTo(event);
            break;
        default:
            break;
    }
}

namespace {
// Visits the visible views under the view, depth first, in drawing order (a view before its subviews).
void visitVisibleViews(const std::shared_ptr<View>& view, const std::function<void(View&)>& visit) {
    if (!view || view->isHidden()) return;
    visit(*view);
    for (const auto& sub : std::vector<std::shared_ptr<View>>(view->subviews())) visitVisibleViews(sub, visit);
}
}  // namespace

// Compares the pointer with each tracking rectangle's remembered state and sends an event for each
// change. The changes are collected first and sent afterwards, because a handler may alter views
// or rectangles that the walk is still using. Moving from rectangle A to B sends A's exit, then
// B's entry.
void Window::mouseMovedTo(const Event& event) {
    const Point at = event.locationInWindow();
    struct Crossing {
        std::shared_ptr<Responder> owner;
        bool entered;
        int64_t tag;
        void* userData;
    };
    std::vector<Crossing> crossings;
    visitVisibleViews(contentView_, [&](View& view) {
        for (auto& tracked : view.trackingRects_) {
            // Converting to a null view gives window coordinates, the ones the event's location is
            // in.
            const bool inside = view.convertRectToView(tracked.rect, nullptr).contains(at);
            if (inside == tracked.inside) continue;
            // Noted before the owner is looked up, so the state stays right even when the owner is
            // gone and no event is sent.
            tracked.inside = inside;
            if (auto owner = std::dynamic_pointer_cast<Responder>(tracked.owner.lock()))
                crossings.push_back({owner, inside, tracked.tag, tracked.userData});
        }
    });
    // Exits before entries, as the pointer leaves one rectangle before it enters the next.
    std::stable_partition(crossings.begin(), crossings.end(), [](const Crossing& c) { return !c.entered; });
    for (const auto& c : crossings) {
        auto crossing = Event::mouseEvent(c.entered ? EventType::MouseEntered : EventType::MouseExited, at,
                                          event.modifierFlags(), event.window());
        crossing->setTracking(c.tag, c.userData);
        if (c.entered)
            c.owner->mouseEntered(*crossing);
        else
            c.owner->mouseExited(*crossing);
    }
    // Set after the handlers have run, so cursor rectangles they invalidated are already made
    // anew.
    currentCursor_ = cursorAtPoint(at);
}

// Only marks them; cursorAtPoint builds them again when it next visits the view.
void Window::invalidateCursorRectsForView(View& view) { view.cursorRectsValid_ = false; }

Cursor Window::cursorAtPoint(Point at) {
    Cursor found = Cursor::Arrow;
    visitVisibleViews(contentView_, [&](View& view) {
        if (!view.cursorRectsValid_) {
            // Old rectangles are discarded before the view adds its own again, otherwise they
            // would pile up with each rebuild.
            view.discardCursorRects();
            view.resetCursorRects();
            view.cursorRectsValid_ = true;
        }
        // Later views draw on top, so the last holder wins.
        for (const auto& r : view.cursorRects())
            if (view.convertRectToView(r.rect, nullptr).contains(at)) found = r.cursor;
    });
    return found;
}

void Window::keyDown(const Event& event) {
    // Tab walks the key view loop, backwards with Shift. With Command or Control held it is left
    // to the ordinary responder handling, like the other keys.
    if (event.keyCode() == KeyCode::Tab &&
        !(event.modifierFlags() & (EventModifierFlagCommand | EventModifierFlagControl))) {
        if (event.modifierFlags() & EventModifierFlagShift)
            selectPreviousKeyView();
        else
            selectNextKeyView();
        return;
    }
    Responder::keyDown(event);
}

// True means the command was recognised, even if the delegate then refused the close; false leaves
// it for the caller to take elsewhere.
bool Window::handleCommand(const std::string& selector) {
    if (selector == "insertTab:") {
        selectNextKeyView();
        return true;
    }
    if (selector == "insertBacktab:") {
        selectPreviousKeyView();
        return true;
    }
    if (selector == "performClose:") {
        performClose();
        return true;
    }
    return false;
}

// ---- Layout and drawing ------------------------------------------------------------------------

void Window::layoutIfNeeded() {
    if (contentView_) LayoutEngine::layout(*contentView_);
}

Size Window::minimumSizeFromConstraints() { return contentView_ ? LayoutEngine::minimumSize(*contentView_) : Size{}; }

// In screen coordinates, with the children's own children included. A window from x = 0 to 100
// with a visible child from 90 to 150 gives 0 to 150.
Rect Window::snapshotBounds() const {
    Rect all = frame_;
    for (const auto& child : childWindows())
        if (child->isVisible()) all = all.unionWith(child->snapshotBounds());
    return all;
}

void Window::drawInto(GraphicsContext& context, const Rect& area) {
    context.saveGState();
    // Shifts the origin from the area's corner to the window's: a window at x = 300 in an area
    // that starts at 280 is drawn 20 points in.
    context.translate(frame_.origin.x - area.origin.x, frame_.origin.y - area.origin.y);
    // A translucent window is drawn into one layer and blended as a whole. Fading each part by
    // itself would let the background show through the views on top of it.
    if (alpha_ < 1) context.beginTransparencyLayer();
    Rect content = makeRect(0, 0, frame_.size.width, frame_.size.height);
    // Copy replaces what lies beneath; a window that is not opaque blends its background over it.
    context.fillRect(content, backgroundColor_,
                     opaque_ ? CompositingOperation::Copy : CompositingOperation::SourceOver);
    if (contentView_) contentView_->displayInContext(context);
    if (alpha_ < 1) context.endTransparencyLayer(alpha_);
    context.restoreGState();
}

std::shared_ptr<Image> Window::snapshot() {
    // Layout comes first, so the views are drawn at their solved frames.
    layoutIfNeeded();
    Rect area = snapshotBounds();
    auto image = Image::make(area.size);
    GraphicsContext context(*image);
    // Children ordered below the parent first, then the parent, then those above it.
    auto children = childWindows();
    for (const auto& c : children)
        if (c->isVisible() && c->childOrdering_ == WindowOrderingMode::Below) c->drawInto(context, area);
    drawInto(context, area);
    for (const auto& c : children)
        if (c->isVisible() && c->childOrdering_ != WindowOrderingMode::Below) c->drawInto(context, area);
    return image;
}

// ---- Sheets ------------------------------------------------------------------------------------

void Window::beginSheet(const std::shared_ptr<Window>& sheet, std::function<void(long)> handler) {
    // Sheets are shown one at a time in the order they were begun. If A is up when B begins, B
    // waits until endSheet has finished with A.
    if (!sheet) return;
    pendingSheets_.push_back({sheet, std::move(handler)});
    if (!attachedSheet_) beginNextSheet();
}

void Window::beginNextSheet() {
    if (pendingSheets_.empty()) return;
    PendingSheet next = std::move(pendingSheets_.front());
    pendingSheets_.pop_front();
    // The sheet, its handler and its parent are recorded before it is ordered in, so code called
    // during the ordering finds it attached. This reference also keeps the sheet alive while it is
    // up.
    attachedSheet_ = next.sheet;
    attachedHandler_ = std::move(next.handler);
    next.sheet->sheetParent_ = std::static_pointer_cast<Window>(shared_from_this());
    next.sheet->orderFront();
}

// Ends the attached sheet, or takes one that is still waiting out of the queue; in both cases its
// handler gets the code. A sheet this window does not know is ignored.
void Window::endSheet(const std::shared_ptr<Window>& sheet, long returnCode) {
    if (!sheet) return;
    std::function<void(long)> handler;
    if (sheet == attachedSheet_) {
        handler = std::move(attachedHandler_);
        // Cleared before the handler runs, so a handler that begins another sheet finds the place
        // free.
        attachedSheet_.reset();
        attachedHandler_ = nullptr;
    } else {
        auto it =
            std::find_if(pendingSheets_.begin(), pendingSheets_.end(), [&](const auto& p) { return p.sheet == sheet; });
        if (it == pendingSheets_.end()) return;
        handler = std::move(it->handler);
        pendingSheets_.erase(it);
    }
    sheet->sheetParent_.reset();
    sheet->orderOut();
    // Keep this window alive while the handler runs; it may drop the last reference to it.
    auto self = shared_from_this();
    if (handler) handler(returnCode);
    // Checked again, since the handler may already have brought up the next sheet.
    if (!attachedSheet_) beginNextSheet();
}

// ---- Modal sessions ----------------------------------------------------------------------------

namespace {

// One running modal call. It is shared between the waiting loop and the block queued on the run
// loop, so it outlives whichever finishes first.
struct Session {
    std::shared_ptr<Window> window;
    bool stopped = false;
    long code = ModalResponseAbort;
};

// Guards gModalHandler, which may be set from another thread.
std::mutex gModalLock;
ModalHandler gModalHandler;
std::vector<std::shared_ptr<Session>> gSessions;  // main thread only

}  // namespace

void setModalHandler(ModalHandler handler) {
    std::lock_guard guard(gModalLock);
    gModalHandler = std::move(handler);
}

// Blocks its caller while still turning the run loop, until stopModalWithCode marks this session.
// Calls may nest: the inner one must return before the outer loop can test its own flag again.
// Without a window or a handler it returns ModalResponseAbort at once and shows nothing.
long runModalForWindow(const std::shared_ptr<Window>& window) {
    NS_ASSERT_MAIN_THREAD("runModalForWindow");
    if (!window) return ModalResponseAbort;
    ModalHandler handler;
    {
        std::lock_guard guard(gModalLock);
        // Copied under the lock and called outside it, so the handler may itself call
        // setModalHandler without a deadlock.
        handler = gModalHandler;
    }
    if (!handler) return ModalResponseAbort;
    auto session = std::make_shared<Session>();
    session->window = window;
    gSessions.push_back(session);
    window->makeKeyAndOrderFront();
    // The handler runs from the run loop and not directly from here. The session may have been
    // stopped before that turn comes, hence the test; the captured pointer keeps the session valid
    // even then.
    ns::RunLoop::main().performOnNextTurn([handler, session] {
        if (!session->stopped) handler(*session->window);
    });
    while (!session->stopped) ns::RunLoop::main().runOnce(0.05);
    gSessions.erase(std::find(gSessions.begin(), gSessions.end(), session));
    return session->code;
}

// Stops the innermost session: if window A's session has opened one for B, the code goes to B's
// call and A's goes on waiting. Without a session it does nothing.
void stopModalWithCode(long code) {
    NS_ASSERT_MAIN_THREAD("stopModalWithCode");
    if (gSessions.empty()) return;
    gSessions.back()->stopped = true;
    gSessions.back()->code = code;
}

// The innermost session's window, or null when none is running.
std::shared_ptr<Window> modalWindow() { return gSessions.empty() ? nullptr : gSessions.back()->window; }

}  // namespace appkit
