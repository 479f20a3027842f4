/*
 * Keeps a number within a range and maps it to and from a position along a track. A click runs
 * from mouseDown through valueForX to moveKnobToValue, which stores the value, writes it to the
 * bound object and then sends the action. Changes in the bound property arrive the other way,
 * through the observer into setDoubleValue, which neither writes back nor sends. Drawing and
 * clicks share the same inset and range, so xForValue and valueForX undo each other unless
 * snapping steps in.
 */
#include "platform/appkit/Slider.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/Event.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

namespace {
// The knob's half width: the track's ends sit this far inside the view so the knob stays whole.
constexpr double kKnobInset = 10;
}  // namespace

objc::Class Slider::cls() {
    static objc::Class cls = objc::ClassBuilder("NSSlider", View::cls()).instancesAre<Slider>().registerClass();
    return cls;
}

std::shared_ptr<Slider> Slider::make(Rect frame) {
    auto slider = objc::createInstance<Slider>(cls());
    slider->setFrame(frame);
    return slider;
}

Slider::~Slider() { unbindValue(); }

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
int64_t Slider::integerValue() const { return static_cast<int64_t>(std::llround(value_)); }

// The limits are put in order first because std::clamp needs low <= high and the setters accept a
// minimum above the maximum.
void Slider::setDoubleValue(double value) { value_ = std::clamp(value, std::min(min_, max_), std::max(min_, max_)); }

double Slider::tickMarkValueAtIndex(int64_t index) const {
    // A single tick would make the divisor below zero. With range 0 to 10 and 5 ticks, index 3
    // gives 10 * 3 / 4 = 7.5.
    if (ticks_ < 2) return min_;
    index = std::clamp<int64_t>(index, 0, ticks_ - 1);
    return min_ + (max_ - min_) * static_cast<double>(index) / static_cast<double>(ticks_ - 1);
}

// With a frame 120 wide, bounds starting at 0 and range 0 to 10, the value 2.5 lies at 10 + 0.25 *
// 100 = 35. An empty range puts everything at the left end.
double Slider::xForValue(double value) const {
    const double width = std::max(0.0, frame().width() - 2 * kKnobInset);
    const double span = max_ - min_;
    const double fraction =
        span == 0 ? 0 : (std::clamp(value, std::min(min_, max_), std::max(min_, max_)) - min_) / span;
    return bounds().origin.x + kKnobInset + fraction * width;
}

double Slider::valueForX(double x) const {
    const double width = frame().width() - 2 * kKnobInset;
    if (width <= 0) return min_;
    // Clicks in the insets beyond the track count as its ends.
    const double fraction = std::clamp((x - bounds().origin.x - kKnobInset) / width, 0.0, 1.0);
    return snapped(min_ + fraction * (max_ - min_));
}

double Slider::snapped(double value) const {
    value = std::clamp(value, std::min(min_, max_), std::max(min_, max_));
    if (!tickValuesOnly_ || ticks_ < 2) return value;
    // In a reversed range both the step and the distance from min_ are negative, so the index
    // still comes out positive. Range 0 to 10 with 3 ticks has step 5: 2.5 is half a step, rounds
    // up to index 1 and gives 5.
    const double step = (max_ - min_) / static_cast<double>(ticks_ - 1);
    if (step == 0) return min_;
    return tickMarkValueAtIndex(static_cast<int64_t>(std::llround((value - min_) / step)));
}

void Slider::setTarget(objc::Object* target) {
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

void Slider::bindValue(const std::shared_ptr<ns::KeyValueObservable>& object, std::string key) {
    // Dropping the old binding first keeps at most one observer registered; a null object
    // therefore just unbinds.
    unbindValue();
    if (!object) return;
    bound_ = object;
    boundKey_ = std::move(key);
    // The observer holds the slider weakly, so a binding does not keep it alive. shared_from_this
    // needs a slider already owned by a shared_ptr, as make returns.
    std::weak_ptr<Slider> weak = std::static_pointer_cast<Slider>(shared_from_this());
    bindingToken_ = object->addObserver(boundKey_, ns::KeyValueObservingOptionNew | ns::KeyValueObservingOptionInitial,
                                        [weak](const std::string&, const ns::KeyValueChange& change) {
                                            auto self = weak.lock();
                                            if (!self) return;
                                            // A value that is neither integer nor real leaves the
                                            // knob where it is.
                                            if (change.newValue.isInteger())
                                                self->setDoubleValue(static_cast<double>(change.newValue.asInteger()));
                                            else if (change.newValue.isReal())
                                                self->setDoubleValue(change.newValue.asReal());
                                        });
}

void Slider::unbindValue() {
    if (auto object = bound_.lock(); object && bindingToken_) object->removeObserver(bindingToken_);
    bound_.reset();
    bindingToken_ = 0;
}

bool Slider::moveKnobToValue(double value) {
    if (!enabled_) return false;
    // The property write and the action run other code that may drop the last outside reference;
    // this one keeps the slider alive until the return.
    auto keep = shared_from_this();
    value_ = snapped(value);
    // The property gets the rounded number, so a move to 2.6 writes 3. Writing before the action
    // lets the target read the new property value.
    if (auto object = bound_.lock()) object->setValueForKey(ns::Value(integerValue()), boundKey_);
    if (auto target = target_.lock(); target && !action_.empty())
        objc::send<void>(target, action_, static_cast<objc::Object*>(this));
    return true;
}

void Slider::mouseDown(const Event& event) {
    const Point local = convertPointFromView(event.locationInWindow(), nullptr);
    moveKnobToValue(valueForX(local.x));
}

void Slider::drawRect(const Rect&) {
    auto* context = GraphicsContext::current();
    if (!context) return;
    const Rect b = bounds();
    const double trackY = b.origin.y + b.size.height - 12;
    const double left = xForValue(min_);
    const double right = xForValue(max_);
    context->fillRect(makeRect(left, trackY - 2, right - left, 4), Color::calibratedWhite(0.7));
    for (int64_t i = 0; i < ticks_; ++i)
        context->fillRect(makeRect(xForValue(tickMarkValueAtIndex(i)) - 0.5, b.origin.y + 2, 1, 5),
                          Color::calibratedWhite(0.45));
    const double knob = xForValue(value_);
    context->fillRect(makeRect(knob - 6, trackY - 7, 12, 14),
                      enabled_ ? Color::calibratedWhite(0.98) : Color::calibratedWhite(0.85));
    context->frameRect(makeRect(knob - 6, trackY - 7, 12, 14), Color::calibratedWhite(0.5));
}

}  // namespace appkit
