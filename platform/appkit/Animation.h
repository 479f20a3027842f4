#pragma once
// Time-based animations, headless: an animation runs for a duration, stepped by a repeating timer
// of the main run loop, whose clock is ns::Clock, so tests move time instead of waiting. Each step
// passes the elapsed fraction of the duration to setCurrentProgress (which subclasses override to
// move things); progress marks crossed on the way are reported to the delegate. The run loop has
// modes only as a flag here: a step is skipped while the current mode is not one the animation
// runs in (mouse tracking sets another mode).
//
// Also here: the screen-update hold that groups several window changes into one, and the
// modifier keys held down right now.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"

namespace appkit {

enum class AnimationCurve { EaseInOut = 0, EaseIn = 1, EaseOut = 2, Linear = 3 };
enum class AnimationBlockingMode { Blocking = 0, Nonblocking = 1, NonblockingThreaded = 2 };

inline constexpr const char* DefaultRunLoopMode = "kCFRunLoopDefaultMode";
inline constexpr const char* ModalPanelRunLoopMode = "NSModalPanelRunLoopMode";
inline constexpr const char* EventTrackingRunLoopMode = "NSEventTrackingRunLoopMode";
// The mode the main run loop is in now (DefaultRunLoopMode unless something set another).
const std::string& currentRunLoopMode();
void setCurrentRunLoopMode(std::string mode);

class Animation;

// What an animation tells its delegate (all optional).
class AnimationDelegate {
public:
    virtual ~AnimationDelegate() = default;
    // Asked by startAnimation; false leaves the animation where it is.
    virtual bool animationShouldStart(Animation& animation) { return true; }
    virtual void animationDidStop(Animation& animation) {}
    virtual void animationDidEnd(Animation& animation) {}
    virtual void animationDidReachProgressMark(Animation& animation, double mark) {}
};

class Animation : public std::enable_shared_from_this<Animation> {
public:
    explicit Animation(double duration = 1.0, AnimationCurve curve = AnimationCurve::EaseInOut);
    virtual ~Animation();
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;

    double duration() const { return duration_; }
    void setDuration(double seconds) { duration_ = seconds < 0 ? 0 : seconds; }
    AnimationCurve animationCurve() const { return curve_; }
    void setAnimationCurve(AnimationCurve curve) { curve_ = curve; }
    // Steps per second; 0 means the default (60).
    double frameRate() const { return frameRate_; }
    void setFrameRate(double rate) { frameRate_ = rate < 0 ? 0 : rate; }
    AnimationBlockingMode animationBlockingMode() const { return blocking_; }
    void setAnimationBlockingMode(AnimationBlockingMode mode) { blocking_ = mode; }
    std::shared_ptr<AnimationDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<AnimationDelegate>& delegate) { delegate_ = delegate; }

    const std::vector<double>& progressMarks() const { return marks_; }
    void setProgressMarks(std::vector<double> marks) { marks_ = std::move(marks); }
    void addProgressMark(double mark) { marks_.push_back(mark); }

    // Asks the delegate, then runs from the current progress (from 0 when it had ended). A blocking
    // animation runs the main run loop until it ends; the others return at once.
    void startAnimation();
    // Stops a running animation where it is (the delegate hears animationDidStop); nothing otherwise.
    virtual void stopAnimation();
    bool isAnimating() const { return animating_; }
    // The animations running now, of every kind (main thread): what a driver that acts as a person
    // waits for before it looks at the screen.
    static size_t runningCount();

    double currentProgress() const { return progress_; }
    // Moves the progress (clamped to 0..1) and reports the marks passed on the way up.
    virtual void setCurrentProgress(double progress);
    // The progress shaped by the curve.
    double currentValue() const;
    // The run-loop modes in which steps happen (default, modal panel and event tracking).
    virtual std::vector<std::string> runLoopModesForAnimating() const;

private:
    void step();
    void setAnimating(bool animating);

    double duration_;
    AnimationCurve curve_;
    double frameRate_ = 0;
    AnimationBlockingMode blocking_ = AnimationBlockingMode::Blocking;
    std::weak_ptr<AnimationDelegate> delegate_;
    std::vector<double> marks_;
    double progress_ = 0;
    bool animating_ = false;
    double start_ = 0;  // seconds of ns::Clock at progress 0
    ns::TimerHandle timer_;
};

// Screen updates held off: windows change together when the count returns to 0.
void disableScreenUpdates();
void enableScreenUpdates();
int screenUpdatesDisabledCount();

// The modifier keys held down at this moment (device-independent flags); tests set them.
uint64_t currentModifierFlags();
void setCurrentModifierFlagsForTesting(uint64_t flags);

}  // namespace appkit
