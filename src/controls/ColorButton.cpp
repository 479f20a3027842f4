/*
 * Draws a small swatch button in one of three conditions: a single colour, the several-values
 * rainbow, or no value, where the standard button drawing takes over. The two setColor overloads
 * never leave both a colour and the marker flag set, and drawRect picks its path from them. The
 * cell functions are static and keep nothing of the button: they read its colour, highlight, state
 * and focus at each drawing. Setting a value asks for no redraw, while a change of focus does.
 */
#include "src/controls/ColorButton.h"

#include "platform/appkit/ColorBlending.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/ui/CVViewCategories.h"
#include "src/tagdata/CorvaneData.h"

objc::Class ColorButton::cls() {
    static objc::Class cls =
        objc::ClassBuilder("ColorButton", appkit::Button::cls()).instancesAre<ColorButton>().registerClass();
    return cls;
}

ColorButton::ColorButton(objc::Class cls) : appkit::Button(cls) {
    setBordered(false);
    setButtonType(appkit::ButtonType::MomentaryPushIn);
    setBezelStyle(appkit::BezelStyle::ShadowlessSquare);
    setTitle("");
    setEnabled(true);
}

std::shared_ptr<ColorButton> ColorButton::make(appkit::Rect frame) {
    auto button = objc::createInstance<ColorButton>(cls());
    button->setFrame(frame);
    return button;
}

std::shared_ptr<ColorButton> ColorButton::make(appkit::Rect frame, const appkit::Color& color) {
    auto button = make(frame);
    button->setColor(color);
    return button;
}

std::shared_ptr<ColorButton> ColorButton::make(appkit::Rect frame, const ns::Value& marker) {
    auto button = make(frame);
    button->setColor(marker);
    return button;
}

void ColorButton::setColor(std::optional<appkit::Color> color) {
    color_ = std::move(color);
    multiple_ = false;
}

void ColorButton::setColor(const ns::Value& marker) {
    color_.reset();
    // Only the address is compared, so a copy of the marker, even an equal one, leaves the button
    // with no value.
    multiple_ = &marker == &CorvaneData::multiple();
}

bool ColorButton::becomeFirstResponder() {
    setNeedsDisplay();
    return true;
}

bool ColorButton::resignFirstResponder() {
    setNeedsDisplay();
    return true;
}

void ColorButton::drawRect(const appkit::Rect& dirty) {
    // The base class draws only when there is no value; otherwise the swatch takes the place of
    // its drawing.
    if (!hasValue()) {
        appkit::Button::drawRect(dirty);
        return;
    }
    ColorButtonCell::drawWithFrame(bounds(), *this);
}

namespace {
appkit::Gradient hueCircle(double brightness) {
    std::vector<appkit::Color> colors;
    std::vector<double> locations;
    // Hue 0 and hue 1 are the same red, so the rainbow ends on the colour it began with. Each stop
    // sits at the location equal to its hue.
    for (double at : {0.0, 0.2, 0.4, 0.6, 0.8, 1.0}) {
        colors.push_back(appkit::Color::deviceHSB(at, 0.5, brightness, 1.0));
        locations.push_back(at);
    }
    return appkit::Gradient(colors, locations);
}
}  // namespace

const appkit::Gradient& ColorButtonCell::normalGradient() {
    static const appkit::Gradient gradient = hueCircle(1.0);
    return gradient;
}

const appkit::Gradient& ColorButtonCell::darkGradient() {
    static const appkit::Gradient gradient = hueCircle(0.75);
    return gradient;
}

void ColorButtonCell::drawWithFrame(const appkit::Rect& frame, ColorButton& view) {
    auto* c = appkit::GraphicsContext::current();
    if (!c) return;
    auto window = view.window();
    // A button outside a window gets no ring. The ring is drawn first, so the swatch and its
    // border go over it.
    if (window && window->firstResponder().get() == &view) {
        c->saveGState();
        c->drawFocusRing(bezierPathForRoundedRect(frame.insetBy(1, 1), int64_t{0}));
        c->restoreGState();
    }
    appkit::BezierPath swatch = bezierPathForRoundedRect(frame.insetBy(1, 1), int64_t{3});
    if (view.showsMultiple()) {
        (view.isHighlighted() ? darkGradient() : normalGradient()).drawInBezierPath(swatch, 0);
    } else if (view.color()) {
        c->fill(swatch, view.isHighlighted() ? appkit::shadowWithLevel(*view.color(), 0.25) : *view.color());
    }
    // Any state but Off gets the heavy border: 2 wide on a path inset by 1.5, it covers 0.5 to 2.5
    // from the frame's edge and so stays inside it. The Off border covers 0.75 to 1.25.
    if (view.state() != appkit::ControlState::Off) {
        appkit::BezierPath border = bezierPathForRoundedRect(frame.insetBy(1.5, 1.5), int64_t{3});
        border.setLineWidth(2.0);
        c->stroke(border, appkit::highlightWithLevel(appkit::Color::blackColor(), 0.2));
    } else {
        appkit::BezierPath border = bezierPathForRoundedRect(frame.insetBy(1, 1), int64_t{3});
        border.setLineWidth(0.5);
        c->stroke(border, appkit::darkGrayColor());
    }
}

objc::Class ColorPickerView::cls() {
    static objc::Class cls =
        objc::ClassBuilder("ColorPickerView", appkit::View::cls()).instancesAre<ColorPickerView>().registerClass();
    return cls;
}

std::shared_ptr<ColorPickerView> ColorPickerView::make(appkit::Rect frame) {
    auto view = objc::createInstance<ColorPickerView>(cls());
    view->setFrame(frame);
    return view;
}
