#pragma once
// The floating pop-over window with an arrow: borderless and transparent, its shape drawn by the
// theme view that fills it (CVBubbleTheme). It carries the tagging window and the smaller pickers:
// it places itself beside a screen rectangle and picks the side of its arrow, keeps its frame
// fitted around its content view (3 pt margins, a 10 pt band on the arrow side), installs at most
// one local event monitor through which its owner closes it, walks Tab and Shift-Tab across the
// tagging window's items, and opens with a grow animation out of the anchor point, during which a
// snapshot window stands in for it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "src/controls/CVOpenCloseWindowAnimation.h"
#include "src/controls/CVTaggingWindowInterface.h"

class CVBubbleTheme;

// Arrow sides: 0 none, 1 left, 2 top, 3 right, 4 bottom.
inline constexpr int TagBubbleArrowNone = 0, TagBubbleArrowLeft = 1, TagBubbleArrowTop = 2, TagBubbleArrowRight = 3,
                     TagBubbleArrowBottom = 4;

// The events the tagging window's monitor sees: left and right mouse down, key down.
inline constexpr uint64_t TagBubbleTaggingWindowMask = 0x40A;

class TagBubble : public appkit::Window, public CVAnimatingWindowProtocol {
public:
    static objc::Class cls();  // "TagBubble", a subclass of NSWindow
    // A hidden bubble around a content view of the rectangle's size; arrow on the left.
    static std::shared_ptr<TagBubble> make(appkit::Rect contentRect,
                                           unsigned styleMask = appkit::WindowStyleMaskBorderless);
    explicit TagBubble(objc::Class cls);
    ~TagBubble() override;

    // ---- Content and layout -----------------------------------------------------------------------
    // The bubble's content view: the theme view's one subview.
    std::shared_ptr<appkit::View> contentView() const;
    // Replaces it (placed by the arrow side's layout); the frame is refitted at the next change.
    void setContentView(const std::shared_ptr<appkit::View>& view);
    // The window's own content view, the theme.
    std::shared_ptr<CVBubbleTheme> _themeView() const;
    // Lets a content view that tiles itself lay out.
    void tile();
    int arrowSide() const { return arrowSide_; }
    // A different side is stored and the frame refitted, keeping the edge next to the anchor.
    void setArrowSide(int side);
    // The arrow's position along its edge in the theme's coordinates.
    double arrowLocation() const;

    // ---- Placement ------------------------------------------------------------------------------
    // Chooses side and origin beside the rectangle (screen coordinates) and points at it.
    void positionRelativeToBaseRect(const appkit::Rect& baseRect);
    // The point the arrow points at, in the anchor view's coordinates (on the screen without one).
    // Placing the bubble sets it on the screen and forgets the view.
    appkit::Point anchorPoint() const { return anchorPoint_; }
    void setAnchorPoint(appkit::Point p) { anchorPoint_ = p; }
    std::shared_ptr<appkit::View> anchorView() const { return anchorView_.lock(); }
    void setAnchorView(const std::shared_ptr<appkit::View>& view) { anchorView_ = view; }
    // Makes the view the anchor, keeping the point where it is (it moves with the view from then on).
    void anchorToView(const std::shared_ptr<appkit::View>& view);
    appkit::Point anchorPointOnScreen() const;
    double arrowPosition() const { return arrowPosition_; }
    void setArrowPosition(double position) { arrowPosition_ = position; }
    long animState() const { return animState_; }
    void setAnimState(long state) { animState_ = state; }

    // ---- Closing by events ----------------------------------------------------------------------
    // Installs the one auto-close monitor. A second one is refused: the assertion is logged, the
    // first monitor stays and the answer is false.
    bool setAutomaticallyCloseWithMask(uint64_t mask, bool passEvent, std::function<void(const appkit::Event&)> block);
    std::optional<uint64_t> eventMonitor() const { return eventMonitor_; }
    // Removes the monitor, then closes as a window does.
    void close();

    // ---- Opening --------------------------------------------------------------------------------
    // Opens as the tagging window: the monitor, then a grow animation out of the anchor point (0.15 s,
    // 3 s with Shift held) whose delegate swaps the snapshot in and out. With a monitor already
    // installed it only brings the bubble to the front.
    void animateOpenWithDelegate(const std::shared_ptr<appkit::AnimationDelegate>& delegate);
    bool isVisibleOrAnimating() const;
    std::shared_ptr<appkit::Window> animationWindow() const override { return animationWindow_; }
    void setAnimationWindow(std::shared_ptr<appkit::Window> window) { animationWindow_ = std::move(window); }
    void prepareForAnimation(const CVOpenCloseWindowAnimation& animation);
    void finalizeAnimation(const CVOpenCloseWindowAnimation& animation);

    bool mouseDownCanMoveBubble() const { return mouseDownCanMoveBubble_; }
    void setMouseDownCanMoveBubble(bool on);

    std::string debugDescription() const;

    // ---- Window behaviour -----------------------------------------------------------------------
    bool canBecomeKeyWindow() const override { return true; }
    bool canBecomeMainWindow() const override { return false; }
    bool autorecalculatesKeyViewLoop() const { return false; }
    void recalculateKeyViewLoop() {}
    void sendEvent(const appkit::Event& event) override;
    void mouseDragged(const appkit::Event& event) override;

private:
    void resizeWindowAccordingToContentView();
    void observeContentView(const std::shared_ptr<appkit::View>& view);
    void stopObservingContentView();
    appkit::Point contentOrigin() const;
    // Moves the focus along the key views from the start (included), skipping views that cannot
    // take it; a walk that comes round to a view it saw already has run out.
    static std::shared_ptr<appkit::View> firstAcceptableKeyView(std::shared_ptr<appkit::View> start, bool forward);
    bool handleTab(bool forward);

    bool mouseDownCanMoveBubble_ = false;
    int arrowSide_ = 0;
    long animState_ = 0;
    std::shared_ptr<appkit::Window> animationWindow_;
    double arrowPosition_ = 0;
    std::weak_ptr<appkit::View> anchorView_;
    std::optional<uint64_t> eventMonitor_;
    appkit::Point anchorPoint_;
    ns::ObserverToken contentObserver_;
};
