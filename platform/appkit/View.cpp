/*
 * Keeps a tree of views and carries geometry, window membership, events and drawing through it. A
 * superview owns its subviews and they point back weakly, so walks upward lock superview_ while
 * walks downward use subviews_, whose order is also the stacking order. A new size enters through
 * setFrame and passes from superview to subview by the autoresizing masks. addSubview and
 * removeFromSuperview keep superview_, subviews_ and window_ in step, and setWindow spreads a new
 * window over the subtree. Point conversion, hit testing and displayInContext rest on the same
 * frame, flip and bounds-origin mapping, so they must change together.
 */
#include "platform/appkit/View.h"

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "platform/appkit/FittedAttachmentCell.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TrackingArea.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class View::cls() {
    static objc::Class cls = objc::ClassBuilder("NSView", Responder::cls()).instancesAre<View>().registerClass();
    return cls;
}

std::shared_ptr<View> View::make(Rect frame) {
    auto view = objc::createInstance<View>(cls());
    // The frame is set after creation because setFrame may post the view itself, which needs a
    // shared_ptr owner already in place.
    view->setFrame(frame);
    return view;
}

View::View(objc::Class cls) : Responder(cls) {}

// ---- Geometry ----------------------------------------------------------------------------------

void View::setFrame(Rect frame) {
    if (frame == frame_) return;
    Size oldSize = frame_.size;
    // Stored before the subviews are resized, since resizeWithOldSuperviewSize reads the new size
    // back from the superview's frame.
    frame_ = frame;
    if (oldSize != frame.size) {
        if (autoresizesSubviews_) resizeSubviewsWithOldSize(oldSize);
        needsDisplay_ = true;
    }
    if (postsFrameChanged_) {
        auto self = std::static_pointer_cast<View>(shared_from_this());
        ns::NotificationCenter::defaultCenter().post(ViewFrameDidChangeNotification, ns::Value::object(self));
    }
}

void View::resizeSubviewsWithOldSize(Size oldSize) {
    // Works on a copy, so a resize that adds or removes subviews cannot invalidate the loop.
    for (const auto& sub : std::vector<std::shared_ptr<View>>(subviews_)) sub->resizeWithOldSuperviewSize(oldSize);
}

namespace {
// Shares a change of the superview's length among the flexible parts of one axis, in proportion to
// their lengths (equally when they are all zero), as the toolkit's springs and struts do.
void resizeAxis(double delta, double oldSuper, bool minFlex, bool sizeFlex, bool maxFlex, double& origin,
                double& length) {
    if (delta == 0) return;
    // With a superview growing from 100 to 145, origin 10, length 60 and a flexible size and max
    // margin, the parts are 60 and 30 of a total of 90. The length gains 30 and becomes 90. The
    // max margin is never stored: it gets the other 15 as what is left over.
    double minPart = origin, sizePart = length, maxPart = oldSuper - origin - length;
    double total = (minFlex ? minPart : 0) + (sizeFlex ? sizePart : 0) + (maxFlex ? maxPart : 0);
    int flexCount = int(minFlex) + int(sizeFlex) + int(maxFlex);
    if (flexCount == 0) return;
    auto share = [&](bool flex, double part) {
        if (!flex) return 0.0;
        return total > 0 ? delta * part / total : delta / flexCount;
    };
    double dMin = share(minFlex, minPart), dSize = share(sizeFlex, sizePart);
    origin += dMin;
    // The clamp loses the old proportions: a flexible length of 10 with a change of -30 becomes 0,
    // and a later +30 makes it 30, not 10.
    length = std::max(0.0, length + dSize);
}
}  // namespace

void View::resizeWithOldSuperviewSize(Size oldSize) {
    auto parent = superview();
    // A view that does not translate its mask keeps its frame here, so its layout is left to
    // constraints.
    if (!parent || !translatesMask_) return;
    Rect f = frame_;
    Size now = parent->frame().size;
    unsigned m = autoresizingMask_;
    resizeAxis(now.width - oldSize.width, oldSize.width, m & ViewMinXMargin, m & ViewWidthSizable, m & ViewMaxXMargin,
               f.origin.x, f.size.width);
    // In a flipped superview the bottom margin is the one at the larger y.
    bool flipped = parent->isFlipped();
    // With only ViewMinYMargin set in a flipped superview, the flexible part lies after the view,
    // so origin.y stays and the view keeps its distance from the top.
    resizeAxis(now.height - oldSize.height, oldSize.height, m & (flipped ? ViewMaxYMargin : ViewMinYMargin),
               m & ViewHeightSizable, m & (flipped ? ViewMinYMargin : ViewMaxYMargin), f.origin.y, f.size.height);
    // Going through setFrame hands the change on to this view's own subviews.
    setFrame(f);
}

namespace {
// A point in the view's bounds → its superview's coordinates, and back. The bounds map onto the
// frame upside down when the view and its superview (the window base: unflipped) differ in flipping.
bool flipsAgainstSuperview(const View& v) {
    auto parent = v.superview();
    return v.isFlipped() != (parent ? parent->isFlipped() : false);
}
// For a flipped view with frame (10, 20, 100, 50) in an unflipped superview, (5, 10) gives y = 50
// - 10 = 40 and so (15, 60). fromSuperview undoes these steps and must stay its exact inverse.
Point toSuperview(const View& v, Point p) {
    Rect b = v.bounds();
    double x = p.x - b.origin.x, y = p.y - b.origin.y;
    if (flipsAgainstSuperview(v)) y = b.size.height - y;
    return {v.frame().origin.x + x, v.frame().origin.y + y};
}
Point fromSuperview(const View& v, Point p) {
    Rect b = v.bounds();
    double x = p.x - v.frame().origin.x, y = p.y - v.frame().origin.y;
    if (flipsAgainstSuperview(v)) y = b.size.height - y;
    return {x + b.origin.x, y + b.origin.y};
}
// A null view leaves the point as it is, which is what makes null stand for the window base in the
// conversions.
Point toBase(const View* v, Point p) {
    for (; v; v = v->superview().get()) p = toSuperview(*v, p);
    return p;
}
Point fromBase(const View* v, Point p) {
    // The way down must start at the outermost view, but only upward links can be followed from v,
    // so the chain is collected first and applied in reverse.
    std::vector<const View*> chain;
    for (; v; v = v->superview().get()) chain.push_back(v);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = fromSuperview(**it, p);
    return p;
}
// A flip swaps which corner has the smaller y, hence min and abs: in a height of 50, y from 10 to
// 30 turns into 40 to 20, giving origin 20 and height 20. Two corners are enough because the
// conversions only shift and mirror.
Rect rectThrough(const Rect& r, auto convert) {
    Point a = convert(r.origin), b = convert(Point{r.maxX(), r.maxY()});
    return {{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::abs(b.x - a.x), std::abs(b.y - a.y)}};
}
}  // namespace

Point View::convertPointToView(Point p, const View* view) const { return fromBase(view, toBase(this, p)); }
Point View::convertPointFromView(Point p, const View* view) const { return fromBase(this, toBase(view, p)); }
Rect View::convertRectToView(const Rect& r, const View* view) const {
    return rectThrough(r, [&](Point p) { return convertPointToView(p, view); });
}
Rect View::convertRectFromView(const Rect& r, const View* view) const {
    return rectThrough(r, [&](Point p) { return convertPointFromView(p, view); });
}

void View::setHidden(bool hidden) {
    if (hidden_ == hidden) return;
    // Set before the focus is given up, so code run by that change already sees the view as
    // hidden. Showing the view again does not restore the focus.
    hidden_ = hidden;
    // A hidden view gives up the focus it or a subview holds.
    if (hidden) {
        if (auto w = window()) {
            auto focus = std::dynamic_pointer_cast<View>(w->firstResponder());
            if (focus && (focus.get() == this || focus->isDescendantOf(this))) w->makeFirstResponder(nullptr);
        }
    }
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View* v = this; v; v = v->superview().get())
        if (v->hidden_) return true;
    return false;
}

// ---- The view tree -----------------------------------------------------------------------------

void View::addSubview(const std::shared_ptr<View>& view) { addSubview(view, true, nullptr); }

void View::addSubview(const std::shared_ptr<View>& view, bool above, const View* relativeTo) {
    // Refusing the view itself and its ancestors keeps the tree free of cycles, which would make
    // the upward walks endless and let views own each other.
    if (!view || view.get() == this || isDescendantOf(view.get())) return;
    // Must come before the insert position is looked up: when the view is already in this
    // superview, the removal changes subviews_ and would invalidate the iterator.
    view->removeFromSuperview();
    view->superview_ = std::static_pointer_cast<View>(shared_from_this());
    auto at = subviews_.end();
    if (relativeTo) {
        auto it =
            std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == relativeTo; });
        // When relativeTo is not among the subviews, the view goes on top, even if below was asked
        // for.
        if (it != subviews_.end()) at = above ? it + 1 : it;
    } else if (!above) {
        at = subviews_.begin();
    }
    subviews_.insert(at, view);
    view->setWindow(window_);
}

void View::removeFromSuperview() {
    auto parent = superview_.lock();
    if (!parent) return;
    // The focus is released while the view is still linked to its window and superview.
    if (auto w = window()) {
        auto focus = std::dynamic_pointer_cast<View>(w->firstResponder());
        if (focus && (focus.get() == this || focus->isDescendantOf(this))) w->makeFirstResponder(nullptr);
    }
    // The superview's list may hold the last reference, so this one keeps the view alive until the
    // function ends.
    auto keep = shared_from_this();
    auto& list = parent->subviews_;
    list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& v) { return v.get() == this; }), list.end());
    superview_.reset();
    // Runs after the unlinking, so viewDidMoveToWindow finds neither a window nor a superview.
    setWindow({});
}

// A view counts as its own descendant; a null argument gives false.
bool View::isDescendantOf(const View* view) const {
    for (const View* v = this; v; v = v->superview().get())
        if (v == view) return true;
    return false;
}

std::shared_ptr<View> View::viewWithTag(long tag) {
    // Tags start at 0, so a search for 0 finds the first view that was never given one, often this
    // view itself.
    if (tag_ == tag) return std::static_pointer_cast<View>(shared_from_this());
    for (const auto& sub : subviews_)
        if (auto found = sub->viewWithTag(tag)) return found;
    return nullptr;
}

std::shared_ptr<Window> View::window() const { return window_.lock(); }

void View::setWindow(const std::weak_ptr<Window>& window) {
    // Compares the live windows, so going from a destroyed window to none is no change and calls
    // no hook.
    bool changed = window_.lock() != window.lock();
    window_ = window;
    if (changed) {
        // Tracking rectangles belong to a window; cursor rectangles are set again for the new one.
        trackingRects_.clear();
        cursorRectsValid_ = false;
        // Each area gets a new tag here, because the rectangle its old tag named was just cleared.
        for (const auto& area : trackingAreas_)
            area->tag_ =
                addTrackingRect(area->rect_, area->owner(), nullptr, (area->options_ & TrackingAssumeInside) != 0);
    }
    // Subviews are updated first, so when this view's hook runs the whole subtree is in the new
    // window.
    for (const auto& sub : subviews_) sub->setWindow(window);
    if (changed) viewDidMoveToWindow();
}

// ---- Tracking and cursor rectangles -------------------------------------------------------------

namespace {
// One counter serves all views, so tags differ between views too. It starts at 1, which leaves 0
// to mean no tag, as removeTrackingArea sets it.
std::atomic<int64_t> gNextTrackingTag{1};
}  // namespace

int64_t View::addTrackingRect(Rect rect, Responder* owner, void* userData, bool assumeInside) {
    const int64_t tag = gNextTrackingTag++;
    TrackingRect tracked;
    tracked.tag = tag;
    tracked.rect = rect;
    if (owner) tracked.owner = owner->weak_from_this();
    tracked.userData = userData;
    tracked.inside = assumeInside;
    trackingRects_.push_back(tracked);
    return tag;
}

void View::removeTrackingRect(int64_t tag) {
    std::erase_if(trackingRects_, [tag](const TrackingRect& t) { return t.tag == tag; });
}

void View::addTrackingArea(const std::shared_ptr<TrackingArea>& area) {
    // A second registration would overwrite tag_, and the first rectangle could then no longer be
    // removed through the area.
    if (!area || std::find(trackingAreas_.begin(), trackingAreas_.end(), area) != trackingAreas_.end()) return;
    trackingAreas_.push_back(area);
    area->tag_ = addTrackingRect(area->rect_, area->owner(), nullptr, (area->options_ & TrackingAssumeInside) != 0);
}

void View::removeTrackingArea(const std::shared_ptr<TrackingArea>& area) {
    auto it = std::find(trackingAreas_.begin(), trackingAreas_.end(), area);
    if (it == trackingAreas_.end()) return;
    removeTrackingRect(area->tag_);
    area->tag_ = 0;
    trackingAreas_.erase(it);
}

void View::setKeyboardFocusRingNeedsDisplayInRect(const Rect&) {
    // The rectangle is ignored: both views are marked as a whole.
    setNeedsDisplay();
    if (auto parent = superview()) parent->setNeedsDisplay();
}

void View::addCursorRect(Rect rect, Cursor cursor) { cursorRects_.push_back({rect, cursor}); }

bool View::autoscroll(const Event& event) {
    // The search starts at the superview, so a clip view never picks itself.
    for (auto v = superview(); v; v = v->superview())
        if (auto clip = std::dynamic_pointer_cast<ClipView>(v)) {
            auto document = clip->documentView();
            if (!document) return false;
            const Point p = document->convertPointFromView(event.locationInWindow(), nullptr);
            const Point before = clip->bounds().origin;
            // A 1 by 1 rectangle at the pointer is enough to pull that point into view. Comparing
            // the bounds origin before and after tells whether anything moved, for instance at the
            // end of the document.
            clip->scrollRectToVisible({p, {1, 1}});
            const Point after = clip->bounds().origin;
            return before.x != after.x || before.y != after.y;
        }
    return false;
}

std::shared_ptr<View> View::hitTest(Point p) {
    // Subviews are asked only after this test, so a part of a subview that sticks out of this
    // frame cannot be hit.
    if (hidden_ || !frame_.contains(p)) return nullptr;
    Point local = fromSuperview(*this, p);
    // Goes from last to first, so the topmost of overlapping subviews wins.
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if (auto hit = (*it)->hitTest(local)) return hit;
    return std::static_pointer_cast<View>(shared_from_this());
}

// ---- Responder chain and key-view loop -----------------------------------------------------------

std::shared_ptr<Responder> View::nextResponder() const {
    // An explicitly set responder comes first, then the superview. Only the content view leads on
    // to the window, and a detached view ends the chain.
    if (auto set = Responder::nextResponder()) return set;
    if (auto parent = superview()) return parent;
    auto w = window();
    if (w && w->contentView().get() == this) return w;
    return nullptr;
}

void View::setNextKeyView(const std::shared_ptr<View>& next) {
    // The old neighbour's back link is cleared only if it still names this view. If A and then B
    // link to C, C points back to B, and relinking A must leave that alone.
    if (auto old = nextKeyView_.lock(); old && old->previousKeyView_.lock().get() == this)
        old->previousKeyView_.reset();
    nextKeyView_ = next;
    if (next) next->previousKeyView_ = std::static_pointer_cast<View>(const_cast<View*>(this)->shared_from_this());
}

bool View::canBecomeKeyView() const { return acceptsFirstResponder() && !isHiddenOrHasHiddenAncestor() && window(); }

namespace {
std::shared_ptr<View> walkKeyLoop(const View* start, bool forward) {
    // Seeding the set with the start ends a closed loop there. Remembering every view also ends a
    // chain that circles without returning to the start, such as A to B to C to B.
    std::unordered_set<const View*> seen{start};
    auto step = [forward](const View* v) { return forward ? v->nextKeyView() : v->previousKeyView(); };
    for (auto candidate = step(start); candidate && seen.insert(candidate.get()).second;
         candidate = step(candidate.get()))
        if (candidate->canBecomeKeyView()) return candidate;
    return nullptr;
}
}  // namespace

std::shared_ptr<View> View::nextValidKeyView() const { return walkKeyLoop(this, true); }
std::shared_ptr<View> View::previousValidKeyView() const { return walkKeyLoop(this, false); }

void View::rightMouseDown(const Event& event) {
    if (auto m = menuForEvent(event)) {
        Menu::popUpContextMenu(m, event, std::static_pointer_cast<View>(shared_from_this()));
        return;
    }
    Responder::rightMouseDown(event);
}

// ---- Drawing -----------------------------------------------------------------------------------

namespace {
// These three belong together: the view whose drawRect is running on this thread, its bounds in
// device coordinates, and the surface they were measured on.
thread_local View* tDrawingView = nullptr;
thread_local Rect tDrawingViewBox;
thread_local cairo_surface_t* tDrawingViewSurface = nullptr;
}  // namespace

Rect deviceBoxOf(cairo_t* cr, const Rect& r) {
    // All four corners are converted, since under a rotation any of them can be the extreme one.
    double xs[4] = {r.minX(), r.maxX(), r.minX(), r.maxX()}, ys[4] = {r.minY(), r.minY(), r.maxY(), r.maxY()};
    double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
    for (int i = 0; i < 4; ++i) {
        cairo_user_to_device(cr, &xs[i], &ys[i]);
        minX = std::min(minX, xs[i]), maxX = std::max(maxX, xs[i]);
        minY = std::min(minY, ys[i]), maxY = std::max(maxY, ys[i]);
    }
    return makeRect(minX, minY, maxX - minX, maxY - minY);
}

View* drawingView() { return tDrawingView; }
void setDrawingView(View* view) { tDrawingView = view; }
Rect drawingViewBox(cairo_t* cr) {
    // The box only makes sense on the surface it was measured on, so a context with another target
    // gets an empty rectangle.
    return tDrawingView && cr && cairo_get_target(cr) == tDrawingViewSurface ? tDrawingViewBox : Rect{};
}

void View::displayInContext(GraphicsContext& context) {
    // A hidden view also keeps its needsDisplay_ mark, as the reset below is not reached.
    if (hidden_) return;
    context.saveGState();
    context.pushOuterClip();
    // The order matters: the frame origin and clip are in the superview's orientation, the flip
    // then turns the axis within the frame's height, and the bounds origin is in the view's own
    // coordinates.
    context.translate(frame_.origin.x, frame_.origin.y);
    context.clipToRect(makeRect(0, 0, frame_.size.width, frame_.size.height));
    if (isFlipped() != context.isFlipped()) context.flipWithin(frame_.size.height);
    context.translate(-boundsOrigin_.x, -boundsOrigin_.y);
    if (alpha_ < 1) context.beginTransparencyLayer();
    // The transform and clip are already set, so a frame changed in this hook moves this view only
    // at the next display. Subviews it adds are still drawn in this pass.
    viewWillDraw();
    // drawRect may itself render another view, for example through imageOfView, so the outer
    // values are saved and put back.
    View* outer = drawingView();
    const Rect outerBox = tDrawingViewBox;
    cairo_surface_t* outerSurface = tDrawingViewSurface;
    setDrawingView(this);
    tDrawingViewBox = deviceBoxOf(context.cairo(), bounds());
    tDrawingViewSurface = cairo_get_target(context.cairo());
    drawRect(bounds());
    setDrawingView(outer);
    tDrawingViewBox = outerBox;
    tDrawingViewSurface = outerSurface;
    for (const auto& sub : std::vector<std::shared_ptr<View>>(subviews_)) sub->displayInContext(context);
    if (alpha_ < 1) context.endTransparencyLayer(alpha_);
    // Cleared last, so a mark set on this view during the pass is dropped as well.
    needsDisplay_ = false;
    context.restoreGState();
    context.popOuterClip();
}

void View::prepareForDisplay() {
    if (hidden_) return;
    // The hook runs before the copy is taken, so subviews it adds are prepared too. needsDisplay_
    // stays untouched.
    viewWillDraw();
    for (const auto& sub : std::vector<std::shared_ptr<View>>(subviews_)) sub->prepareForDisplay();
}

std::shared_ptr<Image> View::imageOfView() {
    auto image = Image::make(frame_.size);
    GraphicsContext context(*image);
    // Cancels the shift to the frame origin in displayInContext, so the view lands at (0, 0) of
    // the image.
    context.translate(-frame_.origin.x, -frame_.origin.y);
    displayInContext(context);
    return image;
}

// ---- Constraints -------------------------------------------------------------------------------

void View::addConstraint(const std::shared_ptr<LayoutConstraint>& constraint) {
    if (!constraint) return;
    // Adding a constraint twice stores it once, but still marks it active.
    if (std::find(constraints_.begin(), constraints_.end(), constraint) == constraints_.end())
        constraints_.push_back(constraint);
    constraint->active_ = true;
}

void View::addConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
    for (const auto& c : constraints) addConstraint(c);
}

void View::removeConstraint(const std::shared_ptr<LayoutConstraint>& constraint) {
    constraints_.erase(std::remove(constraints_.begin(), constraints_.end(), constraint), constraints_.end());
}

}  // namespace appkit
