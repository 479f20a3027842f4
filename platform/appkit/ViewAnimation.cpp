/*
 * Drives the frames and fades of a list of views from one animation: each progress step goes to
 * the base class first, and the value it then reports is applied to every entry with a target.
 */
#include "platform/appkit/ViewAnimation.h"

namespace appkit {

ViewAnimation::ViewAnimation(std::vector<ViewAnimationEntry> entries)
    : Animation(0.5, AnimationCurve::EaseInOut), entries_(std::move(entries)) {
    setAnimationBlockingMode(AnimationBlockingMode::Nonblocking);
}

void ViewAnimation::setCurrentProgress(double progress) {
    Animation::setCurrentProgress(progress);
    const double v = currentValue();
    const bool done = currentProgress() >= 1.0;
    for (const auto& e : entries_) {
        if (!e.target) continue;
        if (e.startFrame && e.endFrame) {
            const Rect& a = *e.startFrame;
            const Rect& b = *e.endFrame;
            // The last step takes the end value itself, so no rounding remains.
            auto mix = [&](double x, double y) { return done ? y : x + (y - x) * v; };
            e.target->setFrame(makeRect(mix(a.origin.x, b.origin.x), mix(a.origin.y, b.origin.y),
                                        mix(a.size.width, b.size.width), mix(a.size.height, b.size.height)));
        } else if (e.endFrame && done) {
            e.target->setFrame(*e.endFrame);
        }
        if (e.effect == ViewAnimationEntry::Effect::FadeIn) {
            e.target->setHidden(false);
            e.target->setAlphaValue(done ? 1.0 : v);
        } else if (e.effect == ViewAnimationEntry::Effect::FadeOut) {
            // At the end alpha returns to 1 as the view is hidden, so showing it later finds it
            // opaque.
            e.target->setAlphaValue(done ? 1.0 : 1.0 - v);
            if (done) e.target->setHidden(true);
        }
        e.target->setNeedsDisplay();
    }
}

}  // namespace appkit
