/*
 * Moves a list of windows on one clock. The factories and add methods only append entries; each
 * progress step goes through the list, works out a frame between an entry's two rectangles and
 * sets it on the target's animation window. Stopping a running animation makes one more step at
 * 1.0, so the windows land on their end frames.
 */
#include "src/controls/CVOpenCloseWindowAnimation.h"

#include <algorithm>
#include <cmath>

CVOpenCloseWindowAnimation::CVOpenCloseWindowAnimation()
    : CVOpenCloseWindowAnimation(std::vector<CVWindowAnimationInfo>{}) {}

CVOpenCloseWindowAnimation::CVOpenCloseWindowAnimation(std::vector<CVWindowAnimationInfo> animations)
    : appkit::Animation(1.0, appkit::AnimationCurve::EaseOut), viewAnimations_(std::move(animations)) {
    setAnimationBlockingMode(appkit::AnimationBlockingMode::Nonblocking);
    // The delegate hears the end as a progress mark too.
    setProgressMarks({1.0});
}

std::shared_ptr<CVOpenCloseWindowAnimation> CVOpenCloseWindowAnimation::openAnimationForWindow(
    const std::shared_ptr<appkit::Window>& window, appkit::Rect startFrame, appkit::Rect endFrame) {
    auto animation = std::make_shared<CVOpenCloseWindowAnimation>(std::vector<CVWindowAnimationInfo>{});
    animation->addOpenAnimationForWindow(window, startFrame, endFrame);
    return animation;
}

std::shared_ptr<CVOpenCloseWindowAnimation> CVOpenCloseWindowAnimation::closeAnimationForWindow(
    const std::shared_ptr<appkit::Window>& window, appkit::Rect startFrame, appkit::Rect endFrame) {
    auto animation = std::make_shared<CVOpenCloseWindowAnimation>(std::vector<CVWindowAnimationInfo>{});
    animation->addCloseAnimationForWindow(window, startFrame, endFrame);
    return animation;
}

void CVOpenCloseWindowAnimation::addOpenAnimationForWindow(const std::shared_ptr<appkit::Window>& window,
                                                           appkit::Rect startFrame, appkit::Rect endFrame) {
    addAnimationDictionary({window, startFrame, endFrame, true});
}

void CVOpenCloseWindowAnimation::addCloseAnimationForWindow(const std::shared_ptr<appkit::Window>& window,
                                                            appkit::Rect startFrame, appkit::Rect endFrame) {
    addAnimationDictionary({window, startFrame, endFrame, false});
}

void CVOpenCloseWindowAnimation::addAnimationDictionary(CVWindowAnimationInfo info) {
    auto list = viewAnimations_;
    list.push_back(std::move(info));
    viewAnimations_ = std::move(list);
}

std::optional<CVWindowAnimationInfo> CVOpenCloseWindowAnimation::animationInformationForTarget(
    const appkit::Window* target) const {
    for (const auto& info : viewAnimations_)
        if (info.target.get() == target) return info;
    return std::nullopt;
}

// From {0, 0, 100, 50} to {100, 0, 200, 100} at 0.5 the size is 150 by 75 and the centre 125,
// 37.5, rounded to 125, 38. The origin is then 50, 0.5, rounded to 50, 1, so the result stays on
// whole points.
appkit::Rect CVOpenCloseWindowAnimation::frameAtProgress(const appkit::Rect& s, const appkit::Rect& e, double p) {
    // std::round rounds halves away from zero.
    double w = std::round(s.width() + (e.width() - s.width()) * p);
    double h = std::round(s.height() + (e.height() - s.height()) * p);
    // Only the centre is held at its end value. A progress above 1 still enlarges or shrinks the
    // size past the end: a width going from 100 to 200 is 210 at 1.1.
    double q = std::min(p, 1.0);
    double cx = std::round(s.midX() + (e.midX() - s.midX()) * q);
    double cy = std::round(s.midY() + (e.midY() - s.midY()) * q);
    return appkit::makeRect(std::round(cx - w / 2), std::round(cy - h / 2), w, h);
}

void CVOpenCloseWindowAnimation::setCurrentProgress(double progress) {
    // All animation windows change as one on screen.
    appkit::disableScreenUpdates();
    appkit::Animation::setCurrentProgress(progress);
    // viewAnimations() returns a copy, so a list changed while the frames are being set does not
    // disturb this loop, and the targets stay alive through it.
    for (const auto& info : viewAnimations()) {
        // A target that is null or does not adopt the protocol gives null here and is skipped.
        auto* animating = dynamic_cast<CVAnimatingWindowProtocol*>(info.target.get());
        auto window = animating ? animating->animationWindow() : nullptr;
        if (!window) continue;
        window->setFrame(frameAtProgress(info.startFrame.value_or(appkit::Rect{}),
                                         info.endFrame.value_or(appkit::Rect{}), progress));
    }
    // Must pair with the disable above. The loop therefore skips entries instead of returning,
    // which would leave screen updates off.
    appkit::enableScreenUpdates();
}

void CVOpenCloseWindowAnimation::stopAnimation() {
    // Without this check, stopping an animation that is not running would still push its windows
    // to the end frames.
    if (!isAnimating()) return;
    appkit::Animation::stopAnimation();
    setCurrentProgress(1.0);
}

std::vector<std::string> CVOpenCloseWindowAnimation::runLoopModesForAnimating() const {
    return {appkit::DefaultRunLoopMode};
}
