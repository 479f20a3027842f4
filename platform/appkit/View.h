#pragma once
// Headless views: a rectangle in its superview with its own coordinate system (bounds, optionally
// flipped so y grows downwards), a tag, a hidden flag and an ordered list of subviews, inside at
// most one window. Views lay themselves out by autoresizing masks or by constraints
// (LayoutConstraint.h), answer hit tests, take part in the key-view loop and the responder chain,
// and draw with drawRect into the current graphics context (GraphicsContext.h), so any view and
// window renders to an image.
//
// Views are shared runtime objects (class "NSView" and subclasses), made with make() or
// objc::createInstance; a view owns its subviews, a subview refers back to its superview weakly.
// Views belong to the main thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Geometry.h"
#include "platform/appkit/Responder.h"
#include "platform/runtime/Runtime.h"

namespace appkit {

class Window;
class Image;
class Menu;
class LayoutConstraint;
class GraphicsContext;
class TrackingArea;

// Autoresizing mask bits.
inline constexpr unsigned ViewNotSizable = 0;
inline constexpr unsigned ViewMinXMargin = 1;
inline constexpr unsigned ViewWidthSizable = 2;
inline constexpr unsigned ViewMaxXMargin = 4;
inline constexpr unsigned ViewMinYMargin = 8;
inline constexpr unsigned ViewHeightSizable = 16;
inline constexpr unsigned ViewMaxYMargin = 32;

// Posted (object: the view) after a view's frame changed, when the view posts such notices.
inline constexpr const char* ViewFrameDidChangeNotification = "NSViewFrameDidChangeNotification";

// An intrinsic size component that the view does not have.
inline constexpr double ViewNoIntrinsicMetric = -1;

enum class LayoutOrientation { Horizontal = 0, Vertical = 1 };
inline constexpr float LayoutPriorityRequired = 1000;
inline constexpr float LayoutPriorityDefaultHigh = 750;
inline constexpr float LayoutPriorityDefaultLow = 250;
inline constexpr float LayoutPriorityFittingSizeCompression = 50;

// The pointer's look over a cursor rectangle.
enum class Cursor { Arrow, IBeam, PointingHand, OpenHand, ClosedHand };

class View : public Responder {
public:
    static objc::Class cls();  // "NSView"
    static std::shared_ptr<View> make(Rect frame = {});

    explicit View(objc::Class cls);

    // ---- Geometry ------------------------------------------------------------------------------
    const Rect& frame() const { return frame_; }
    // Moves and sizes the view; a new size resizes the subviews by their masks (when the view
    // autoresizes them) and posts the frame notice.
    void setFrame(Rect frame);
    void setFrameOrigin(Point origin) { setFrame({origin, frame_.size}); }
    void setFrameSize(Size size) { setFrame({frame_.origin, size}); }
    // The view's own coordinates: origin (0, 0) unless moved, the frame's size.
    Rect bounds() const { return {boundsOrigin_, frame_.size}; }
    void setBoundsOrigin(Point origin) { boundsOrigin_ = origin; }
    virtual bool isFlipped() const { return flipped_; }
    void setFlipped(bool flipped) { flipped_ = flipped; }

    unsigned autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
    bool autoresizesSubviews() const { return autoresizesSubviews_; }
    void setAutoresizesSubviews(bool on) { autoresizesSubviews_ = on; }
    bool postsFrameChangedNotifications() const { return postsFrameChanged_; }
    void setPostsFrameChangedNotifications(bool on) { postsFrameChanged_ = on; }
    // What a superview does to this view when its size changed from oldSize.
    virtual void resizeWithOldSuperviewSize(Size oldSize);
    virtual void resizeSubviewsWithOldSize(Size oldSize);

    // Conversions between this view and another view of the same window; null = the window's base
    // coordinates (lower-left origin, y up).
    Point convertPointToView(Point p, const View* view) const;
    Point convertPointFromView(Point p, const View* view) const;
    Rect convertRectToView(const Rect& r, const View* view) const;
    Rect convertRectFromView(const Rect& r, const View* view) const;

    long tag() const { return tag_; }
    void setTag(long tag) { tag_ = tag; }
    // A name for the view that a driver or test can find it by ("" = none).
    const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    bool isHiddenOrHasHiddenAncestor() const;
    double alphaValue() const { return alpha_; }
    void setAlphaValue(double alpha) { alpha_ = alpha; }
    const std::string& toolTip() const { return toolTip_; }
    void setToolTip(std::string tip) { toolTip_ = std::move(tip); }

    // ---- The view tree ----------------------------------------------------------------------------
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    // Appends the view (taking it from its previous superview first).
    void addSubview(const std::shared_ptr<View>& view);
    // Puts the view above (true) or below (false) another subview, or at the top/bottom without one.
    void addSubview(const std::shared_ptr<View>& view, bool above, const View* relativeTo);
    virtual void removeFromSuperview();
    std::shared_ptr<View> superview() const { return superview_.lock(); }
    bool isDescendantOf(const View* view) const;
    // This view or the first of its descendants (depth first, in subview order) with the tag.
    std::shared_ptr<View> viewWithTag(long tag);

    // The window whose content holds this view (none when it is in no window).
    std::shared_ptr<Window> window() const;

    // The deepest visible view under the point (in the superview's coordinates), this view
    // included; null when the point is outside. Later subviews lie on top of earlier ones.
    virtual std::shared_ptr<View> hitTest(Point pointInSuperview);

    // Views that show a document (the web view): the centre of its element with the name (an id),
    // in this view's coordinates, so that a click can reach it; and the document's address and its
    // markup as shown now. Other views have neither.
    virtual std::optional<Point> locationOfElement(const std::string& name) { return std::nullopt; }
    struct ShownDocument {
        std::string url;
        std::string html;
    };
    virtual std::optional<ShownDocument> shownDocument() { return std::nullopt; }

    // Called once by the loader after a window definition was built (see Window::awakeFromNib).
    virtual void awakeFromNib() {}
    // Called after the view moved into (or out of) a window.
    virtual void viewDidMoveToWindow() {}

    // ---- Responder chain and key-view loop ---------------------------------------------------------
    std::shared_ptr<Responder> nextResponder() const override;
    std::shared_ptr<View> nextKeyView() const { return nextKeyView_.lock(); }
    std::shared_ptr<View> previousKeyView() const { return previousKeyView_.lock(); }
    // Links this view to the next one of the loop (and that one back to this).
    void setNextKeyView(const std::shared_ptr<View>& next);
    // Whether the view can take the focus now: it accepts it, it and its ancestors are visible and
    // it is in a window.
    virtual bool canBecomeKeyView() const;
    // The next or previous view of the loop that can take the focus. Each view is visited once and
    // the starting view is never the answer: null when no other view can take it.
    std::shared_ptr<View> nextValidKeyView() const;
    std::shared_ptr<View> previousValidKeyView() const;
    // A right click: records the menu of menuForEvent as the shown context menu (Menu.h).
    void rightMouseDown(const Event& event) override;
    virtual std::shared_ptr<Menu> menuForEvent(const Event& event) { return menu_; }
    const std::shared_ptr<Menu>& menu() const { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }

    // ---- Tracking and cursor rectangles ---------------------------------------------------------
    // Watches a rectangle of the view (its coordinates when added) for the pointer: as mouse-moved
    // events reach the window, the owner (not retained) is sent mouseEntered: and mouseExited: when
    // the pointer crosses its edge, the events carrying the tag and the user data. assumeInside
    // starts it as inside. Answers the tag, never 0; removing it (or the view leaving its window)
    // ends the watch.
    int64_t addTrackingRect(Rect rect, Responder* owner, void* userData, bool assumeInside);
    void removeTrackingRect(int64_t tag);
    size_t trackingRectCount() const { return trackingRects_.size(); }
    // Tracking areas (TrackingArea.h): each watches its rectangle as a tracking rectangle does, and
    // stays with the view when the view changes windows.
    void addTrackingArea(const std::shared_ptr<TrackingArea>& area);
    void removeTrackingArea(const std::shared_ptr<TrackingArea>& area);
    const std::vector<std::shared_ptr<TrackingArea>>& trackingAreas() const { return trackingAreas_; }
    // Where the window shows which cursor: a view sets its rectangles in resetCursorRects, which the
    // window calls (after discarding the old ones) when the view's rectangles were invalidated
    // (Window::invalidateCursorRectsForView) or the view came into the window.
    virtual void resetCursorRects() {}
    void addCursorRect(Rect rect, Cursor cursor);
    void discardCursorRects() { cursorRects_.clear(); }
    struct CursorRect {
        Rect rect;
        Cursor cursor = Cursor::Arrow;
    };
    const std::vector<CursorRect>& cursorRects() const { return cursorRects_; }
    // Scrolls the nearest enclosing clip view so that the event's point (window coordinates) comes
    // into view, as a drag past the visible edge does; false when nothing scrolled.
    bool autoscroll(const Event& event);

    // ---- Drawing -----------------------------------------------------------------------------------
    virtual bool needsDisplay() const { return needsDisplay_; }
    void setNeedsDisplay(bool needs = true) { needsDisplay_ = needs; }
    // The focus ring around the rectangle is to be drawn again (the view and its superview, which
    // the ring overlaps).
    void setKeyboardFocusRingNeedsDisplayInRect(const Rect& rect);
    // Draws the view's own content in its bounds coordinates (the current context is set up).
    virtual void drawRect(const Rect& dirtyRect) {}
    // Called just before the view draws (and before its subviews do): a last chance to lay out or
    // to change subviews.
    virtual void viewWillDraw() {}
    // Runs viewWillDraw on the view and then on every subview, as a display pass would, without
    // drawing (for views whose state follows what would be drawn, outside a snapshot).
    void prepareForDisplay();
    // Draws this view and its visible subviews into the context, whose current coordinates are this
    // view's superview's (or the window base for a content view).
    void displayInContext(GraphicsContext& context);
    // The view and its subviews as an image of the bounds' size.
    std::shared_ptr<Image> imageOfView();

    // ---- Constraint layout (LayoutConstraint.h) ------------------------------------------------
    bool translatesAutoresizingMaskIntoConstraints() const { return translatesMask_; }
    void setTranslatesAutoresizingMaskIntoConstraints(bool on) { translatesMask_ = on; }
    // Constraints held by this view (they may relate any views under it).
    const std::vector<std::shared_ptr<LayoutConstraint>>& constraints() const { return constraints_; }
    void addConstraint(const std::shared_ptr<LayoutConstraint>& constraint);
    void addConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);
    void removeConstraint(const std::shared_ptr<LayoutConstraint>& constraint);
    // The size the content wants (ViewNoIntrinsicMetric where it has none).
    virtual Size intrinsicContentSize() const { return {ViewNoIntrinsicMetric, ViewNoIntrinsicMetric}; }
    // The distance of the last text line's baseline above the view's bottom edge.
    virtual double lastBaselineOffsetFromBottom() const { return 0; }
    float contentHuggingPriority(LayoutOrientation o) const { return hugging_[static_cast<int>(o)]; }
    void setContentHuggingPriority(float p, LayoutOrientation o) { hugging_[static_cast<int>(o)] = p; }
    float contentCompressionResistancePriority(LayoutOrientation o) const { return compression_[static_cast<int>(o)]; }
    void setContentCompressionResistancePriority(float p, LayoutOrientation o) {
        compression_[static_cast<int>(o)] = p;
    }

private:
    friend class Window;
    void setWindow(const std::weak_ptr<Window>& window);
    struct TrackingRect {
        int64_t tag = 0;
        Rect rect;
        std::weak_ptr<objc::Object> owner;
        void* userData = nullptr;
        bool inside = false;
    };
    std::vector<TrackingRect> trackingRects_;
    std::vector<std::shared_ptr<TrackingArea>> trackingAreas_;
    std::vector<CursorRect> cursorRects_;
    bool cursorRectsValid_ = false;

    Rect frame_;
    Point boundsOrigin_;
    bool flipped_ = false;
    unsigned autoresizingMask_ = ViewNotSizable;
    bool autoresizesSubviews_ = true;
    bool postsFrameChanged_ = true;
    long tag_ = 0;
    std::string identifier_;
    bool hidden_ = false;
    double alpha_ = 1;
    std::string toolTip_;
    bool needsDisplay_ = true;
    std::vector<std::shared_ptr<View>> subviews_;
    std::weak_ptr<View> superview_;
    std::weak_ptr<Window> window_;
    std::weak_ptr<View> nextKeyView_, previousKeyView_;
    std::shared_ptr<Menu> menu_;
    bool translatesMask_ = true;
    std::vector<std::shared_ptr<LayoutConstraint>> constraints_;
    float hugging_[2] = {LayoutPriorityDefaultLow, LayoutPriorityDefaultLow};
    float compression_[2] = {LayoutPriorityDefaultHigh, LayoutPriorityDefaultHigh};
};

// A view of a type under a view, depth first: the first one, or every one.
template <class T>
std::shared_ptr<T> firstSubviewOfType(const std::shared_ptr<View>& root) {
    if (!root) return nullptr;
    for (const auto& sub : root->subviews()) {
        if (auto match = std::dynamic_pointer_cast<T>(sub)) return match;
        if (auto deeper = firstSubviewOfType<T>(sub)) return deeper;
    }
    return nullptr;
}

}  // namespace appkit
