/*
 * Draws a progress bar in one of two forms: a fill whose width comes from fractionDone, or
 * diagonal stripes placed by the clock. No timer runs here, so the stripes move only when
 * something draws the bar again.
 */
#include "platform/appkit/ProgressIndicator.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/foundation/Date.h"

#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class ProgressIndicator::cls() {
    static objc::Class cls =
        objc::ClassBuilder("NSProgressIndicator", View::cls()).instancesAre<ProgressIndicator>().registerClass();
    return cls;
}

std::shared_ptr<ProgressIndicator> ProgressIndicator::make(long tag) {
    auto bar = objc::createInstance<ProgressIndicator>(cls());
    bar->setTag(tag);
    return bar;
}

ProgressIndicator::ProgressIndicator(objc::Class cls) : View(cls) {}

double ProgressIndicator::fractionDone() const {
    // An empty or reversed range gives 0 and avoids dividing by zero. With a range of 20 to 120, a
    // value of 45 gives 0.25 and a value of 200 is held at 1.
    if (indeterminate_ || max_ <= min_) return 0;
    return std::clamp((value_ - min_) / (max_ - min_), 0.0, 1.0);
}

void ProgressIndicator::drawRect(const Rect&) {
    GraphicsContext* context = GraphicsContext::current();
    if (!context) return;
    const Rect b = bounds();
    context->fillRect(b, Color::calibratedWhite(0.88));
    const Color fill = Color::calibratedRGB(0.23, 0.51, 0.96);
    if (!indeterminate_) {
        // Rounded down to whole units: width 101 at 0.25 fills 25.
        const double width = std::floor(b.size.width * fractionDone());
        if (width > 0) context->fillRect(makeRect(b.origin.x, b.origin.y, width, b.size.height), fill);
    } else {
        // Diagonal stripes, one stripe width apart.
        const double stripe = std::max(4.0, b.size.height);
        // The phase runs through one full pattern, two stripe widths, each second. At height 10 a
        // quarter second past the full second shifts it by 5.
        const double phase = animating_ ? std::fmod(ns::Clock::now().seconds * stripe * 2, 2 * stripe) : 0;
        context->saveGState();
        context->clipToRect(b);
        // Starts one pattern to the left so the shifted stripes still cover the left edge; the
        // clip trims what overhangs.
        for (double x = b.origin.x - 2 * stripe + phase; x < b.origin.x + b.size.width; x += 2 * stripe) {
            BezierPath band;
            band.moveTo({x, b.origin.y + b.size.height});
            band.lineTo({x + stripe, b.origin.y + b.size.height});
            band.lineTo({x + 2 * stripe, b.origin.y});
            band.lineTo({x + stripe, b.origin.y});
            band.closePath();
            context->fill(band, fill);
        }
        context->restoreGState();
    }
    context->frameRect(b, Color::calibratedWhite(0.6));
}

}  // namespace appkit
