/*
 * Implements a floating window that reserves a band for an arrow towards an anchor point and lays
 * the caller's view inside a background view. The background is the window's real content view and
 * the caller's view its first subview, so layout goes through both. Placement picks the arrow
 * side, and a changed side or content frame leads to one resize routine. Opening installs an event
 * monitor that keeps the bubble alive until close, then shows a scaling picture in its place
 * between prepareForAnimation and finalizeAnimation. Tab keys are handled before ordinary
 * dispatch.
 */
#include "src/controls/TagBubble.h"

#include <charconv>
#include <cstdio>
#include <cxxabi.h>
#include <typeinfo>
#include <unordered_set>

#include "platform/appkit/Image.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextView.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/controls/CVBubbleTheme.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/ui/CVViewCategories.h"

using appkit::Point;
using appkit::Rect;

namespace {
constexpr double kMargin = 3;
constexpr double kArrowBand = 10;
constexpr uint16_t kEscape = 53, kReturn = 36;

const char* sideName(int side) {
    switch (side) {
        case 1:
            return "Left";
        case 2:
            return "Top";
        case 3:
            return "Right";
        case 4:
            return "Bottom";
        default:
            return "None";
    }
}

// Shortest text that reads back as the same double, so 3.0 gives "3" and 0.1 gives "0.1". to_chars
// writes no terminator, hence the string is built from the end pointer.
std::string numberText(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Falls back to the raw type name when demangling fails. The demangled buffer comes from malloc
// and belongs to the caller, so it is copied before being freed.
std::string typeName(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : type.name();
    std::free(name);
    return out;
}
}  // namespace

objc::Class TagBubble::cls() {
    // The static local registers the class once, on the first call; later calls return the same
    // class.
    static objc::Class cls =
        objc::ClassBuilder("TagBubble", appkit::Window::cls()).instancesAre<TagBubble>().registerClass();
    return cls;
}

TagBubble::TagBubble(objc::Class cls) : appkit::Window(cls) {}

// The order matters: setContentView does nothing until the theme view is installed, and
// setArrowSide can size the window only once a content view exists. The frame grown by 10 on each
// side is provisional and gives way to the exact size when the arrow side changes.
std::shared_ptr<TagBubble> TagBubble::make(Rect contentRect, unsigned styleMask) {
    auto bubble = objc::createInstance<TagBubble>(cls());
    Rect frame = contentRect.insetBy(-10, -10);
    bubble->setStyleMask(styleMask);
    bubble->setFrame(frame);
    // The qualified call reaches the window's own content view; the override would put the view
    // inside the theme instead.
    bubble->appkit::Window::setContentView(CVBubbleTheme::make(appkit::makeRect(0, 0, frame.width(), frame.height())));
    bubble->setContentView(appkit::View::make(appkit::makeRect(0, 0, contentRect.width(), contentRect.height())));
    bubble->setArrowSide(TagBubbleArrowLeft);
    bubble->setOpaque(false);
    bubble->setBackgroundColor(appkit::Color::calibratedWhite(0, 0));
    bubble->setHasShadow(true);
    bubble->setLevel(appkit::FloatingWindowLevel);
    return bubble;
}

TagBubble::~TagBubble() {
    // Logged before the delegate is cleared, because the description names the delegate.
    CVLogBug(1233, "deallocing: %s", debugDescription().c_str());
    setDelegate(nullptr);
    // No monitor to remove: an installed one holds the bubble, so it is gone before the bubble.
    stopObservingContentView();
}

// ---- Content and layout ---------------------------------------------------------------------------

std::shared_ptr<CVBubbleTheme> TagBubble::_themeView() const {
    // Null when the window's real content view is not a theme view; callers here that lay out
    // content return early in that case.
    return std::dynamic_pointer_cast<CVBubbleTheme>(appkit::Window::contentView());
}

std::shared_ptr<appkit::View> TagBubble::contentView() const {
    auto theme = _themeView();
    if (!theme || theme->subviews().empty()) return nullptr;
    return theme->subviews().front();
}

// Only a left or bottom arrow shifts the content, since its band lies on the side of the origin:
// (13, 3) for left, (3, 13) for bottom. For top and right the band is beyond the content, so the
// plain margin is enough.
appkit::Point TagBubble::contentOrigin() const {
    if (arrowSide_ == TagBubbleArrowLeft) return {kMargin + kArrowBand, kMargin};
    if (arrowSide_ == TagBubbleArrowBottom) return {kMargin, kMargin + kArrowBand};
    return {kMargin, kMargin};
}

// Replaces any earlier observer, so at most one is registered. The handler holds the bubble
// weakly; a strong reference would keep it alive as long as the observer, which the destructor is
// meant to remove.
void TagBubble::observeContentView(const std::shared_ptr<appkit::View>& view) {
    stopObservingContentView();
    if (!view) return;
    std::weak_ptr<TagBubble> weak = std::static_pointer_cast<TagBubble>(shared_from_this());
    contentObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        appkit::ViewFrameDidChangeNotification,
        [weak](const ns::Notification&) {
            if (auto self = weak.lock()) self->resizeWindowAccordingToContentView();
        },
        view.get());
}

// May be called repeatedly: the token is emptied after removal, so a second call does nothing.
void TagBubble::stopObservingContentView() {
    if (contentObserver_) ns::NotificationCenter::defaultCenter().removeObserver(contentObserver_);
    contentObserver_ = {};
}

// Replaces the caller's view without resizing the window; the size follows at the next frame
// change of the view or change of arrow side. Null leaves the theme view empty and nothing
// observed.
void TagBubble::setContentView(const std::shared_ptr<appkit::View>& view) {
    auto theme = _themeView();
    if (!theme) return;
    stopObservingContentView();
    // Iterates over a copy, because removing a view changes the theme's own list of subviews.
    for (auto sub : std::vector<std::shared_ptr<appkit::View>>(theme->subviews())) sub->removeFromSuperview();
    if (!view) return;
    view->setFrameOrigin(contentOrigin());
    view->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
    theme->addSubview(view);
    observeContentView(view);
}

void TagBubble::tile() {
    if (auto tiling = std::dynamic_pointer_cast<CVTilingView>(contentView())) tiling->tile();
}

// An unchanged side returns early, so calling this again with the same value does not force a new
// layout.
void TagBubble::setArrowSide(int side) {
    if (side == arrowSide_) return;
    arrowSide_ = side;
    resizeWindowAccordingToContentView();
}

// Fits the window around the content, never the reverse: the content's size is read after tiling,
// then margins and the arrow band are added.
void TagBubble::resizeWindowAccordingToContentView() {
    auto content = contentView();
    auto theme = _themeView();
    if (!content || !theme) return;
    // Tiling and moving the content can change its frame, which would call this method again from
    // within itself. Observation resumes once the new layout is in place.
    stopObservingContentView();
    tile();
    // Content of 200 by 100 with a left arrow gives W = 200 + 6 + 10 = 216 and H = 100 + 6 = 106;
    // with a top arrow it gives 206 by 116.
    double W = content->bounds().width() + 2 * kMargin, H = content->bounds().height() + 2 * kMargin;
    if (arrowSide_ == TagBubbleArrowLeft || arrowSide_ == TagBubbleArrowRight) W += kArrowBand;
    if (arrowSide_ == TagBubbleArrowTop || arrowSide_ == TagBubbleArrowBottom) H += kArrowBand;
    // With autoresizing on, the new window and theme sizes would stretch the content that has just
    // been measured. It is switched back on at the end, so later resizes of the window do reach
    // the content.
    theme->setAutoresizesSubviews(false);
    Rect old = frame();
    Point origin = old.origin;
    if (arrowSide_ == TagBubbleArrowTop) origin.y += old.height() - H;   // keeps the top edge
    if (arrowSide_ == TagBubbleArrowRight) origin.x += old.width() - W;  // keeps the right edge
    setFrame({origin, {W, H}});
    theme->setFrame(appkit::makeRect(0, 0, W, H));
    content->setFrameOrigin(contentOrigin());
    theme->setNeedsDisplay();
    content->setNeedsDisplay();
    observeContentView(content);
    theme->setAutoresizesSubviews(true);
}

// Where the arrow sits along its side, clamped to the theme's extent so that an anchor beyond an
// end gives that end. For left and right arrows the height is subtracted from: with H = 106, a y
// of 40 gives 66, and a y of 150 gives 0.
double TagBubble::arrowLocation() const {
    auto theme = _themeView();
    auto content = contentView();
    if (!theme || !content) return 0;
    double W = theme->bounds().width(), H = theme->bounds().height();
    Point p = CVconvertPointFromScreen(*content, anchorPointOnScreen());
    if (arrowSide_ == TagBubbleArrowLeft || arrowSide_ == TagBubbleArrowRight)
        return H - std::min(H, std::max(0.0, p.y));
    return std::min(W, std::max(0.0, p.x));
}

// ---- Placement ------------------------------------------------------------------------------------

void TagBubble::positionRelativeToBaseRect(const Rect& B) {
    // The size is the present one, including the band of the current arrow side; the side chosen
    // below may still change it.
    double fw = frame().width(), fh = frame().height();
    Point m{B.midX(), B.midY()};
    std::optional<Rect> visible;
    for (const auto& screen : appkit::Screen::screens())
        if (screen.visibleFrame.contains(m)) {
            visible = screen.visibleFrame;
            break;
        }
    // The screen holding the middle of B decides the limits; if none contains it, the main screen
    // does.
    const Rect V = visible.value_or(appkit::Screen::mainScreen().visibleFrame);
    auto clampX = [&](double x) {
        if (x + fw > V.maxX()) return V.maxX() - fw;
        if (x < V.minX()) return V.minX();
        return x;
    };
    auto clampY = [&](double y) {
        if (y + fh > V.maxY()) return V.maxY() - fh;
        if (y < V.minY()) return V.minY();
        return y;
    };
    Point origin, anchor;
    int side;
    // Tries below, above, right, then left of B and takes the first that fits. With B at (100,
    // 500) sized 50 by 20, a 200 by 100 window and a screen starting at (0, 0), y is 400, x is 125
    // - 100 = 25, and the anchor is (125, 500) under a top arrow.
    if (double y = B.minY() - fh; !(y < V.minY())) {
        origin = {clampX(m.x - fw / 2), y}, anchor = {m.x, B.minY()}, side = TagBubbleArrowTop;
    } else if (double y2 = B.maxY(); !(V.maxY() < y2 + fh)) {
        origin = {clampX(m.x - fw / 2), y2}, anchor = {m.x, B.maxY()}, side = TagBubbleArrowBottom;
    } else if (double x = B.maxX(); !(V.maxX() < x + fw)) {
        origin = {x, clampY(m.y - fh / 2)}, anchor = {B.maxX(), m.y}, side = TagBubbleArrowLeft;
    } else if (double x2 = B.minX() - fw; !(x2 < V.minX())) {
        origin = {x2, clampY(m.y - fh / 2)}, anchor = {B.minX(), m.y}, side = TagBubbleArrowRight;
    } else {
        // Nowhere fits: below, clamped horizontally only, possibly reaching below the screen.
        origin = {clampX(m.x - fw / 2), B.minY() - fh}, anchor = {m.x, B.minY()}, side = TagBubbleArrowTop;
    }
    anchorPoint_ = anchor;
    // The anchor was computed in screen coordinates, so a view left from anchorToView must not be
    // used to convert it.
    anchorView_.reset();
    // The origin is set before the side, because a new side may resize the window from where it
    // stands. That resize keeps the top edge for a top arrow and the right edge for a right arrow,
    // so the edge touching B stays put.
    setFrameOrigin(origin);
    setArrowSide(side);
}

void TagBubble::anchorToView(const std::shared_ptr<appkit::View>& view) {
    // Read before the anchor view changes, since the stored point has meaning only together with
    // the view it was stored for. The anchor thus keeps its place on screen and from then on
    // follows the view.
    const Point onScreen = anchorPointOnScreen();
    anchorView_ = view;
    anchorPoint_ = view ? CVconvertPointFromScreen(*view, onScreen) : onScreen;
}

Point TagBubble::anchorPointOnScreen() const {
    auto view = anchorView_.lock();
    return view ? CVconvertPointToScreen(*view, anchorPoint_) : anchorPoint_;
}

// ---- Closing by events ----------------------------------------------------------------------------

bool TagBubble::setAutomaticallyCloseWithMask(uint64_t mask, bool passEvent,
                                              std::function<void(const appkit::Event&)> block) {
    if (eventMonitor_) {
        // Refused rather than thrown: the monitor already installed keeps working.
        CVLogAlways("*** Assertion failure in %s: _eventMonitor should not be created yet",
                    "-[TagBubble setAutomaticallyCloseWithMask:passEvent:block:]");
        return false;
    }
    // The handler holds the bubble until close removes the monitor.
    auto self = std::static_pointer_cast<TagBubble>(shared_from_this());
    // The monitor itself never closes the bubble; it calls the block, which decides. Returning
    // null swallows the event, returning the event lets it go on.
    eventMonitor_ = appkit::addLocalMonitorForEventsMatchingMask(
        mask, [self, passEvent, block](std::shared_ptr<appkit::Event> event) -> std::shared_ptr<appkit::Event> {
            bool keyDown = event->type() == appkit::EventType::KeyDown;
            auto window = event->window();
            // A key event without a window is attributed to the key window, so the delegate and
            // child window checks below still have something to work on.
            if (!window && keyDown) window = appkit::keyWindow();
            auto run = [&] {
                if (block) block(*event);
            };
            // Command keys are settled first: Command-Return runs the block and is swallowed,
            // others are offered to the window's delegate and go on if it declines. None of them
            // reaches the outside-event rule below.
            if (keyDown && (event->modifierFlags() & appkit::EventModifierFlagCommand)) {
                if (event->keyCode() == kReturn) {
                    run();
                    return nullptr;
                }
                auto delegate = window ? std::dynamic_pointer_cast<TagBubbleDelegate>(window->delegate()) : nullptr;
                if (delegate && delegate->handleCommandKeyEvent(*event)) return nullptr;
                return event;
            }
            if (keyDown && event->keyCode() == kEscape) {
                // While the window has child windows, Escape is swallowed without running the
                // block, so the bubble does not react to it.
                if (window && !window->childWindows().empty()) return nullptr;
                run();
                return nullptr;
            }
            // Events in the bubble or in a direct child window count as inside and pass untouched.
            // This test comes after Escape and Command-Return, which must work inside the bubble
            // too.
            if (window && (window.get() == self.get() || window->parentWindow().get() == self.get())) return event;
            run();
            return passEvent ? event : nullptr;
        });
    return true;
}

void TagBubble::close() {
    // Removing the monitor ends the handler's hold on the bubble, and emptying the token allows a
    // new monitor to be installed when the bubble is opened again.
    if (eventMonitor_) appkit::removeMonitor(*eventMonitor_);
    eventMonitor_.reset();
    appkit::Window::close();
}

// ---- Opening --------------------------------------------------------------------------------------

void TagBubble::animateOpenWithDelegate(const std::shared_ptr<appkit::AnimationDelegate>& delegate) {
    // An installed monitor means the bubble was already opened, so it is only brought forward; no
    // second monitor or animation is started.
    if (eventMonitor_) {
        makeKeyAndOrderFront();
        return;
    }
    std::weak_ptr<TagBubble> weak = std::static_pointer_cast<TagBubble>(shared_from_this());
    setAutomaticallyCloseWithMask(TagBubbleTaggingWindowMask, true, [weak](const appkit::Event& event) {
        auto self = weak.lock();
        auto controller = self ? std::dynamic_pointer_cast<CVTaggingWindowBubbleDelegate>(self->delegate()) : nullptr;
        if (!controller) return;
        // The controller hears of the event before any closing. Escape then closes with 0 and
        // Command-Return with 1, while other keys close nothing; the persistWindow setting holds
        // back only events that are not key presses.
        controller->ignoreEvent(event);
        if (event.type() == appkit::EventType::KeyDown) {
            if (event.keyCode() == kEscape) controller->closeWindow(nullptr, 0);
            if (event.keyCode() == kReturn && (event.modifierFlags() & appkit::EventModifierFlagCommand))
                controller->closeWindow(nullptr, 1);
            return;
        }
        if (CVDefaults::sharedDefaults().boolForKey("persistWindow")) return;
        controller->closeWindow(nullptr, 1);
    });
    Rect end = frame();
    _themeView()->setNeedsDisplay();
    // The animation starts from an empty rectangle at the anchor point, so the bubble seems to
    // grow out of it. Holding Shift slows it from 0.15 to 3 seconds.
    auto animation = CVOpenCloseWindowAnimation::openAnimationForWindow(
        std::static_pointer_cast<appkit::Window>(shared_from_this()), Rect{anchorPointOnScreen(), {0, 0}}, end);
    animation->setDuration(appkit::currentModifierFlags() & appkit::EventModifierFlagShift ? 3.0 : 0.15);
    animation->setFrameRate(0);
    animation->setDelegate(delegate);
    animation->setAnimationCurve(appkit::AnimationCurve::Linear);
    animation->setAnimationBlockingMode(appkit::AnimationBlockingMode::Nonblocking);
    animation->startAnimation();
}

bool TagBubble::isVisibleOrAnimating() const {
    // During the animation the bubble itself is ordered out and only the picture window shows, so
    // isVisible alone would answer false.
    return (animationWindow_ && animationWindow_->isVisible()) || isVisible();
}

// Puts a borderless window with a picture of the bubble in its place, so that resizing scales an
// image instead of laying out the content at each step. Missing information counts as growing
// between empty rectangles.
void TagBubble::prepareForAnimation(const CVOpenCloseWindowAnimation& animation) {
    auto info = animation.animationInformationForTarget(this);
    Rect start = info ? info->startFrame.value_or(Rect{}) : Rect{};
    Rect end = info ? info->endFrame.value_or(Rect{}) : Rect{};
    bool growing = info ? info->windowIsGrowing : true;
    auto snapshot = appkit::Window::make(start, appkit::WindowStyleMaskBorderless, "");
    // The picture is taken at full size, the larger of the two frames.
    setFrame(growing ? end : start);
    auto theme = _themeView();
    auto image = theme ? theme->imageOfView() : appkit::Image::make(frame().size);
    auto imageView = appkit::ImageView::make(appkit::makeRect(0, 0, frame().width(), frame().height()));
    imageView->setImage(image);
    // Each axis scales on its own, so the picture fills the window at every intermediate size,
    // even when the proportions differ.
    imageView->setImageScaling(appkit::ImageScaling::AxesIndependently);
    imageView->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
    snapshot->setContentView(imageView);
    imageView->setFrame(appkit::makeRect(0, 0, start.width(), start.height()));
    snapshot->setBackgroundColor(appkit::Color::calibratedWhite(0, 0));
    snapshot->setOpaque(false);
    snapshot->setLevel(appkit::FloatingWindowLevel);
    snapshot->setHasShadow(true);
    // The shared pointer owns the window; a release on closing would be one too many.
    snapshot->setReleasedWhenClosed(false);
    animationWindow_ = snapshot;
    // The picture goes above the bubble before the bubble is ordered out, so there is no moment
    // with neither on screen. Key status is passed on while the bubble still has it.
    snapshot->orderWindow(appkit::WindowOrderingMode::Above, this);
    if (isKeyWindow()) snapshot->makeKeyWindow();
    orderOut();
}

// Gives the bubble its end frame and orders it above the picture before the picture is removed,
// again leaving no gap. Without a picture window it still sets the frame and makes the bubble key.
void TagBubble::finalizeAnimation(const CVOpenCloseWindowAnimation& animation) {
    auto info = animation.animationInformationForTarget(this);
    setFrame(info ? info->endFrame.value_or(Rect{}) : Rect{});
    if (auto snapshot = animationWindow_) {
        orderWindow(appkit::WindowOrderingMode::Above, snapshot.get());
        snapshot->orderOut();
        snapshot->close();
    }
    animationWindow_.reset();
    makeKeyAndOrderFront();
}

void TagBubble::setMouseDownCanMoveBubble(bool on) {
    mouseDownCanMoveBubble_ = on;
    setMovableByWindowBackground(on);
}

// ---- Tab and Shift-Tab ----------------------------------------------------------------------------

std::shared_ptr<appkit::View> TagBubble::firstAcceptableKeyView(std::shared_ptr<appkit::View> view, bool forward) {
    // Key view chains are often closed loops, so the views already visited are remembered and the
    // walk ends at the first repeat. The starting view itself is a candidate.
    std::unordered_set<const appkit::View*> seen;
    for (; view && seen.insert(view.get()).second; view = forward ? view->nextKeyView() : view->previousKeyView())
        if (!view->isHiddenOrHasHiddenAncestor() && view->acceptsFirstResponder()) return view;
    return nullptr;
}

// Returns true when the key was consumed, even if only with a beep; false only when the first
// responder leads to no view.
bool TagBubble::handleTab(bool forward) {
    std::shared_ptr<appkit::Responder> responder = firstResponder();
    // While a text field is being edited, the first responder is the shared field editor, which is
    // not part of the key view chain; its client is the field to start from.
    if (auto editor = std::dynamic_pointer_cast<appkit::TextView>(responder); editor && editor->isFieldEditor())
        responder = editor->fieldEditorClient();
    auto view = std::dynamic_pointer_cast<appkit::View>(responder);
    if (!view) return false;
    auto item = CVTaggingWindowItemOfView(*view);
    // The loop is rebuilt before its neighbours are read, so views added, removed or hidden since
    // the last Tab are taken into account.
    if (item) item->recalculateKeyViewLoop();
    if (forward) {
        if (auto next = firstAcceptableKeyView(view->nextKeyView(), true)) {
            makeFirstResponder(next);
            return true;
        }
    } else if (findPreviousKeyView(*view)) {
        return true;
    }
    if (!item) {
        appkit::beep();
        return true;
    }
    auto controller = item->windowDelegate();
    std::shared_ptr<CVTaggingWindowItem> neighbour;
    if (controller) {
        neighbour = forward ? controller->itemControllerAfterController(item)
                            : controller->itemControllerBeforeController(item);
        auto items = controller->itemControllers();
        // Past the last item Tab wraps to the first, and Shift-Tab before the first wraps to the
        // last.
        if (!neighbour && !items.empty()) neighbour = forward ? items.front() : items.back();
    }
    if (!neighbour) {
        appkit::beep();
        return true;
    }
    // Going forward enters the neighbour at its first key view and going back at its last, so the
    // focus order stays the same in both directions.
    auto target = firstAcceptableKeyView(forward ? neighbour->firstKeyView() : neighbour->lastKeyView(), forward);
    makeFirstResponder(target);
    return true;
}

void TagBubble::sendEvent(const appkit::Event& event) {
    int direction = 0;
    if (event.type() == appkit::EventType::KeyDown && !event.characters().empty() &&
        !(event.modifierFlags() & appkit::EventModifierFlagOption)) {
        if (event.characters()[0] == '\t') direction = 1;
        // Shift-Tab arrives as the back-tab character 0x19, not as a tab with a modifier. With
        // Option held neither is intercepted, and the event takes the ordinary route.
        if (event.characters()[0] == '\x19') direction = -1;
    }
    if (direction != 0 && handleTab(direction > 0)) return;
    appkit::Window::sendEvent(event);
}

void TagBubble::mouseDragged(const appkit::Event& event) {
    // A bubble dragged by its background leaves its anchor, so the arrow and its band are dropped.
    // The check on the side limits this to the first drag event.
    if (isMovableByWindowBackground() && arrowSide_ != TagBubbleArrowNone) setArrowSide(TagBubbleArrowNone);
    appkit::Window::mouseDragged(event);
}

// ---- Description ----------------------------------------------------------------------------------

std::string TagBubble::debugDescription() const {
    char head[128];
    std::snprintf(head, sizeof head, "<TagBubble: %p delegate=", static_cast<const void*>(this));
    std::string out = head;
    if (auto d = delegate()) {
        // A delegate that is an Objective-C object is named by its runtime class, any other by its
        // C++ type.
        auto* object = dynamic_cast<objc::Object*>(d.get());
        std::string name = object ? objc::class_getName(object->isa()) : typeName(typeid(*d));
        char who[64];
        std::snprintf(who, sizeof who, " *)%p", static_cast<const void*>(d.get()));
        out += "(" + name + who;
    } else {
        out += "nil";
    }
    out += ">\n\t\tFrame: " + appkit::stringFromRect(frame());
    out += "\n\t\tArrow: " + std::string(sideName(arrowSide_)) + " location: " + numberText(arrowPosition_);
    return out;
}
