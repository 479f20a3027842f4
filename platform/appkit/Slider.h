#pragma once
// A horizontal slider (class "NSSlider"), headless: a value between a minimum and a maximum, tick
// marks spread evenly over the track, and a target and action. Program changes (setDoubleValue)
// send nothing. A person's click on the track moves the knob to the value under the pointer (the
// nearest tick mark's value when the slider takes tick values only), writes the value through the
// "value" binding and sends the action with the slider as sender. Main thread.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/appkit/View.h"
#include "platform/foundation/KeyValueObserving.h"

namespace appkit {

class Slider : public View {
public:
    static objc::Class cls();  // "NSSlider", a subclass of NSView
    static std::shared_ptr<Slider> make(Rect frame = {});
    explicit Slider(objc::Class cls) : View(cls) {}
    ~Slider() override;

    double minValue() const { return min_; }
    void setMinValue(double value) { min_ = value; }
    double maxValue() const { return max_; }
    void setMaxValue(double value) { max_ = value; }
    double doubleValue() const { return value_; }
    int64_t integerValue() const;
    // Clamped to the range.
    void setDoubleValue(double value);

    // 0 = none; with two or more the first sits at the track's start and the last at its end.
    int64_t numberOfTickMarks() const { return ticks_; }
    void setNumberOfTickMarks(int64_t count) { ticks_ = count < 0 ? 0 : count; }
    bool allowsTickMarkValuesOnly() const { return tickValuesOnly_; }
    void setAllowsTickMarkValuesOnly(bool on) { tickValuesOnly_ = on; }
    // The tick mark's value and its centre on the track (view coordinates); the index is clamped.
    double tickMarkValueAtIndex(int64_t index) const;
    double xForValue(double value) const;
    // The value a click at x (view coordinates) picks.
    double valueForX(double x) const;

    objc::Object* target() const { return target_.lock().get(); }
    void setTarget(objc::Object* target);
    const std::string& action() const { return action_; }
    void setAction(std::string selector) { action_ = std::move(selector); }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

    // Binds the value to a whole-number property: the property sets the knob now and at every change;
    // a person's move writes the new value.
    void bindValue(const std::shared_ptr<ns::KeyValueObservable>& object, std::string key);
    void unbindValue();

    // A person's move of the knob to the value (snapped and clamped as a click would); false when
    // the slider is disabled (nothing changes).
    bool moveKnobToValue(double value);

    bool acceptsFirstResponder() const override { return enabled_; }
    void mouseDown(const Event& event) override;
    void drawRect(const Rect& dirty) override;

private:
    double snapped(double value) const;
    double min_ = 0;
    double max_ = 1;
    double value_ = 0;
    int64_t ticks_ = 0;
    bool tickValuesOnly_ = false;
    bool enabled_ = true;
    std::weak_ptr<objc::Object> target_;
    std::string action_;
    std::weak_ptr<ns::KeyValueObservable> bound_;
    std::string boundKey_;
    uint64_t bindingToken_ = 0;
};

}  // namespace appkit
