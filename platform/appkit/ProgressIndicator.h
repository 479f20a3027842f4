#pragma once
// A progress bar, headless (class "NSProgressIndicator"): a value between a minimum and a maximum,
// or indeterminate, and whether it is animating.
#include <memory>

#include "platform/appkit/View.h"

namespace appkit {

class ProgressIndicator : public View {
public:
    static objc::Class cls();
    static std::shared_ptr<ProgressIndicator> make(long tag = 0);

    explicit ProgressIndicator(objc::Class cls);

    double minValue() const { return min_; }
    void setMinValue(double value) { min_ = value; }
    double maxValue() const { return max_; }
    void setMaxValue(double value) { max_ = value; }
    double doubleValue() const { return value_; }
    void setDoubleValue(double value) { value_ = value; }
    bool isIndeterminate() const { return indeterminate_; }
    void setIndeterminate(bool indeterminate) { indeterminate_ = indeterminate; }
    bool isAnimating() const { return animating_; }
    void startAnimation() { animating_ = true; }
    void stopAnimation() { animating_ = false; }
    // The part done, 0 to 1 (0 when the range is empty or the bar is indeterminate).
    double fractionDone() const;

    // A grey track with a border; a determinate bar fills its part done from the left in blue, an
    // indeterminate one is striped across its width (the stripes' phase follows the clock while it
    // animates, so consecutive drawings differ as the platform's moving bar does).
    void drawRect(const Rect& dirtyRect) override;

private:
    double min_ = 0;
    double max_ = 100;
    double value_ = 0;
    bool indeterminate_ = false;
    bool animating_ = false;
};

}  // namespace appkit
