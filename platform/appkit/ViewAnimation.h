#pragma once
// An animation of views (the platform's view animation): each entry moves its view from a start
// frame to an end frame and may fade it in (shown at the start, its alpha rising) or out (hidden at
// the end). By default 0.5 seconds, ease-in-out and non-blocking, stepped on the run loop's clock.
#include <memory>
#include <optional>
#include <vector>

#include "platform/appkit/Animation.h"
#include "platform/appkit/View.h"

namespace appkit {

struct ViewAnimationEntry {
    enum class Effect { None, FadeIn, FadeOut };
    std::shared_ptr<View> target;
    std::optional<Rect> startFrame{};
    std::optional<Rect> endFrame{};
    Effect effect = Effect::None;
};

class ViewAnimation : public Animation {
public:
    explicit ViewAnimation(std::vector<ViewAnimationEntry> entries);
    const std::vector<ViewAnimationEntry>& viewAnimations() const { return entries_; }
    void setCurrentProgress(double progress) override;

private:
    std::vector<ViewAnimationEntry> entries_;
};

}  // namespace appkit
