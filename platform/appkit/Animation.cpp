/*
 * Derives an animation's progress from clock time. startAnimation fixes a start time and a
 * repeating timer, step turns elapsed time into progress, and setCurrentProgress reports marks to
 * the delegate. A run ends in step at progress 1, or earlier through stopAnimation. The mode, hold
 * count, running count and modifier flags are unlocked process-wide globals.
 */
#include "platform/appkit/Animation.h"

#include <algorithm>
#include <cmath>

namespace appkit {

namespace {
std::string& modeSlot() {
    static std::string mode = DefaultRunLoopMode;
    return mode;
}
int gScreenUpdatesDisabled = 0;
size_t gRunningAnimations = 0;
uint64_t gModifierFlags = 0;
}  // namespace

const std::string& currentRunLoopMode() { return modeSlot(); }
void setCurrentRunLoopMode(std::string mode) { modeSlot() = std::move(mode); }

void disableScreenUpdates() { ++gScreenUpdatesDisabled; }
void enableScreenUpdates() {
    if (gScreenUpdatesDisabled > 0) --gScreenUpdatesDisabled;
}
int screenUpdatesDisabledCount() { return gScreenUpdatesDisabled; }

uint64_t currentModifierFlags() { return gModifierFlags; }
void setCurrentModifierFlagsForTesting(uint64_t flags) { gModifierFlags = flags; }

Animation::Animation(double duration, AnimationCurve curve) : duration_(duration < 0 ? 0 : duration), curve_(curve) {}

Animation::~Animation() {
    timer_.invalidate();
    setAnimating(false);
}

size_t Animation::runningCount() { return gRunningAnimations; }

void Animation::setAnimating(bool animating) {
    // Repeated calls with the same state leave the count alone, so the destructor can call this
    // after a stop.
    if (animating == animating_) return;
    animating_ = animating;
    if (animating)
        ++gRunningAnimations;
    else
        --gRunningAnimations;
}

void Animation::startAnimation() {
    if (animating_) return;
    if (auto d = delegate(); d && !d->animationShouldStart(*this)) return;
    if (progress_ >= 1) progress_ = 0;
    // Backdates the start so a stopped run resumes where it was: with progress 0.25 and duration
    // 2, the start lies 0.5 seconds in the past.
    start_ = ns::Clock::now().seconds - progress_ * duration_;
    setAnimating(true);
    double rate = frameRate_ > 0 ? frameRate_ : 60;
    // The timer keeps the animation alive while it runs, as the run loop does on the platform.
    std::shared_ptr<Animation> keep = weak_from_this().lock();
    timer_ = ns::RunLoop::main().addTimer(1.0 / rate, true, [this, keep]() { step(); });
    if (blocking_ == AnimationBlockingMode::Blocking)
        ns::RunLoop::main().runUntil([this] { return !animating_; }, duration_ + 1);
}

void Animation::step() {
    if (!animating_) return;
    auto modes = runLoopModesForAnimating();
    // A skipped step loses no time: elapsed counts from start_, so the next step in an allowed
    // mode jumps ahead.
    if (std::find(modes.begin(), modes.end(), currentRunLoopMode()) == modes.end()) return;
    double elapsed = ns::Clock::now().seconds - start_;
    double p = duration_ > 0 ? std::min(1.0, elapsed / duration_) : 1.0;
    // Delegate calls below may release other references; this one holds the object until step
    // returns.
    auto keep = shared_from_this();
    setCurrentProgress(p);
    // A mark callback may have stopped the animation, so animating_ is tested again; otherwise the
    // delegate would hear both a stop and an end.
    if (animating_ && progress_ >= 1) {
        setAnimating(false);
        timer_.invalidate();
        timer_ = {};
        if (auto d = delegate()) d->animationDidEnd(*this);
    }
}

void Animation::stopAnimation() {
    if (!animating_) return;
    setAnimating(false);
    timer_.invalidate();
    timer_ = {};
    if (auto d = delegate()) d->animationDidStop(*this);
}

void Animation::setCurrentProgress(double progress) {
    progress = std::clamp(progress, 0.0, 1.0);
    double old = progress_;
    progress_ = progress;
    if (progress <= old) return;
    auto d = delegate();
    if (!d) return;
    auto marks = marks_;
    std::sort(marks.begin(), marks.end());
    // The lower bound is exclusive: going from 0.2 to 0.5 reports a mark at 0.5 but not one at
    // 0.2, which an earlier move covered.
    for (double m : marks)
        if (m > old && m <= progress) d->animationDidReachProgressMark(*this, m);
}

double Animation::currentValue() const {
    double p = progress_;
    switch (curve_) {
        case AnimationCurve::Linear:
            return p;
        case AnimationCurve::EaseIn:
            return p * p;
        case AnimationCurve::EaseOut:
            return 1 - (1 - p) * (1 - p);
        case AnimationCurve::EaseInOut:
            return p * p * (3 - 2 * p);
    }
    return p;
}

std::vector<std::string> Animation::runLoopModesForAnimating() const {
    return {DefaultRunLoopMode, ModalPanelRunLoopMode, EventTrackingRunLoopMode};
}

}  // namespace appkit
