#pragma once
// An animation that grows (opens) or shrinks (closes) windows between a start and an end frame.
// It moves no target itself: each target names its animation window, which shows in its place
// while the animation runs, and every step sets that window's frame. The animation's delegate
// swaps the animation windows in and out (prepare when the animation should start, finalize when
// it ends or stops).
#include <memory>
#include <optional>
#include <vector>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Window.h"

// A window that shows another window in its place while it is animated.
class CVAnimatingWindowProtocol {
public:
    virtual ~CVAnimatingWindowProtocol() = default;
    // The window whose frame the animation sets; null: nothing moves for this target.
    virtual std::shared_ptr<appkit::Window> animationWindow() const = 0;
};

// One target of the animation (the dictionary of the view-animation keys and "windowIsGrowing").
struct CVWindowAnimationInfo {
    std::shared_ptr<appkit::Window> target;  // adopts CVAnimatingWindowProtocol
    std::optional<appkit::Rect> startFrame;  // screen coordinates; missing reads as a zero rectangle
    std::optional<appkit::Rect> endFrame;
    bool windowIsGrowing = true;
};

class CVOpenCloseWindowAnimation : public appkit::Animation {
public:
    // 1 s, ease out, non-blocking, one progress mark at the end; no targets.
    CVOpenCloseWindowAnimation();
    explicit CVOpenCloseWindowAnimation(std::vector<CVWindowAnimationInfo> animations);

    static std::shared_ptr<CVOpenCloseWindowAnimation> openAnimationForWindow(
        const std::shared_ptr<appkit::Window>& window, appkit::Rect startFrame, appkit::Rect endFrame);
    static std::shared_ptr<CVOpenCloseWindowAnimation> closeAnimationForWindow(
        const std::shared_ptr<appkit::Window>& window, appkit::Rect startFrame, appkit::Rect endFrame);

    void addOpenAnimationForWindow(const std::shared_ptr<appkit::Window>& window, appkit::Rect startFrame,
                                   appkit::Rect endFrame);
    void addCloseAnimationForWindow(const std::shared_ptr<appkit::Window>& window, appkit::Rect startFrame,
                                    appkit::Rect endFrame);
    void addAnimationDictionary(CVWindowAnimationInfo info);
    // The first entry whose target is that very window; nullopt when none.
    std::optional<CVWindowAnimationInfo> animationInformationForTarget(const appkit::Window* target) const;

    std::vector<CVWindowAnimationInfo> viewAnimations() const { return viewAnimations_; }
    void setViewAnimations(std::vector<CVWindowAnimationInfo> animations) { viewAnimations_ = std::move(animations); }

    // Sets every animation window's frame for the elapsed fraction p (the curve plays no part).
    void setCurrentProgress(double progress) override;
    // A running animation stops and jumps to the end frames; a stopped one is left alone.
    void stopAnimation() override;
    // Steps only in the default mode (not while the mouse is tracked).
    std::vector<std::string> runLoopModesForAnimating() const override;

    // The frame of a step: sizes and centre move evenly, rounded half away from zero.
    static appkit::Rect frameAtProgress(const appkit::Rect& start, const appkit::Rect& end, double progress);

private:
    std::vector<CVWindowAnimationInfo> viewAnimations_;
};
