/*
 * Registers the button's runtime class and carries out presses, key matching, sizing and drawing
 * for push buttons, check boxes and radio buttons. A mouse click and a matching key both end in
 * performClick, which moves the state before it sends the action, so the target already reads the
 * new state from the sender. mouseDown only sets the highlight; mouseUp clears it and uses its old
 * value to decide whether a press happens. Drawing reads these same fields and changes none of
 * them.
 */
#include "platform/appkit/Button.h"

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

// The static local registers the class on the first call and hands back the same handle
// afterwards. Calling View::cls() in the initialiser makes sure the superclass exists first.
objc::Class Button::cls() {
    static objc::Class cls = objc::ClassBuilder("NSButton", View::cls()).instancesAre<Button>().registerClass();
    return cls;
}

std::shared_ptr<Button> Button::make() { return objc::createInstance<Button>(cls()); }

std::shared_ptr<Button> Button::make(ButtonType type, std::string title, long tag, objc::Object* target,
                                     std::string action) {
    auto button = make();
    button->setButtonType(type);
    button->setTitle(std::move(title));
    button->setTag(tag);
    button->setTarget(target);
    button->setAction(std::move(action));
    return button;
}

Button::Button(objc::Class cls) : View(cls) {}

// The button keeps only a weak reference, so the caller must keep the target alive. A target that
// no shared_ptr owns gives an empty reference and counts as no target.
void Button::setTarget(objc::Object* target) {
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

bool Button::performClick() {
    if (!enabled_) return false;
    if (type_ == ButtonType::Switch) state_ = state_ == ControlState::On ? ControlState::Off : ControlState::On;
    if (type_ == ButtonType::Radio) state_ = ControlState::On;
    // Locking holds the target for the whole send. The state has already moved by now, so a false
    // result from here on does not mean that nothing changed.
    std::shared_ptr<objc::Object> target = target_.lock();
    if (!target || action_.empty()) return false;
    // The sender stays alive while its action runs, even if the action closes its window.
    auto self = shared_from_this();
    objc::send<void, objc::Object*>(target, action_, this);
    return true;
}

}  // namespace appkit

#include <cmath>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Text.h"

namespace appkit {

bool Button::performKeyEquivalent(const Event& event) {
    if (keyEquivalent_.empty() || !enabled_ || isHiddenOrHasHiddenAncestor()) return false;
    // Only these four modifiers are compared, and they must match exactly: with a mask of Command,
    // Command+Shift fails, while caps lock makes no difference.
    uint64_t relevant =
        EventModifierFlagShift | EventModifierFlagControl | EventModifierFlagOption | EventModifierFlagCommand;
    if ((event.modifierFlags() & relevant) != (keyMask_ & relevant)) return false;
    if (event.charactersIgnoringModifiers() != keyEquivalent_) return false;
    // The result is dropped on purpose of the return below: a matching key counts as handled even
    // when there is no target to receive the action.
    performClick();
    return true;
}

void Button::mouseDown(const Event&) {
    if (enabled_) highlighted_ = true;
}

void Button::mouseUp(const Event& event) {
    // The old value is read before the highlight is cleared, so the action runs with the button
    // already unhighlighted, and a release outside the bounds still clears it.
    bool was = highlighted_;
    highlighted_ = false;
    Point p = convertPointFromView(event.locationInWindow(), nullptr);
    if (was && bounds().contains(p)) performClick();
}

Size Button::intrinsicContentSize() const {
    // The width is rounded up to whole points: text 40.2 wide becomes 41, giving 67 by 21 for a
    // push button and 63 by 18 for the other kinds.
    double text = std::ceil(sizeOfString(title_, font_).width);
    if (type_ != ButtonType::MomentaryPushIn) return {text + 22, 18};
    return {text + 26, 21};
}

double Button::lastBaselineOffsetFromBottom() const {
    // Half the height left over by the line lies below it. With height 21, line height 15 and
    // descender -3, the inset is 3 and the result 6.
    double inset = (frame().size.height - font_.lineHeight()) / 2;
    return inset - font_.descender();
}

void Button::drawRect(const Rect&) {
    GraphicsContext* c = GraphicsContext::current();
    if (!c) return;
    Rect b = bounds();
    TextAttributes a;
    a.font = font_;
    a.foregroundColor = enabled_ ? Color::blackColor() : Color::calibratedWhite(0.55);
    double lh = font_.lineHeight();
    if (type_ == ButtonType::MomentaryPushIn) {
        Rect face = b.insetBy(1, 1.5);
        // The default mask includes CellChangeGray, so a highlighted button is lit; the pushed-in
        // look needs a mask with neither change bit.
        const bool lit = highlighted_ && (highlightsBy_ & (CellChangeGray | CellChangeBackground));
        // Pushed in without being lit: a shaded face one point deeper, the title moved down with it.
        const bool pushedIn = highlighted_ && (highlightsBy_ & CellPushIn) && bordered_ && !lit;
        if (pushedIn) face = face.insetBy(1, 1);
        BezierPath shape = BezierPath::roundedRect(face, 4, 4);
        bool isDefault = keyEquivalent_ == "\r";
        if (bordered_) {
            const Color fill = lit || isDefault ? Color::calibratedRGB(0.25, 0.55, 0.98)
                               : pushedIn       ? Color::calibratedWhite(0.8)
                                                : Color::whiteColor();
            c->fill(shape, fill);
            c->stroke(shape, Color::calibratedWhite(pushedIn ? 0.45 : 0.65));
            if (isDefault || lit) a.foregroundColor = Color::whiteColor();
        }
        ParagraphStyle ps;
        ps.alignment = TextAlignment::Center;
        ps.lineBreakMode = LineBreakMode::Clipping;
        a.paragraphStyle = ps;
        const double down = pushedIn ? 1 : 0;
        double titleX = 0;
        if (image_ && imagePosition_ != ImagePosition::NoImage) {
            const Size is = image_->size();
            const double x = imagePosition_ == ImagePosition::ImageOnly ? (b.size.width - is.width) / 2 : 4;
            c->drawImage(*image_, makeRect(x, (b.size.height - is.height) / 2 - down, is.width, is.height));
            if (imagePosition_ == ImagePosition::ImageOnly) return;
            // The title is centred in what the image leaves over: an image 16 wide starts at 4, so
            // the title's room starts at 20.
            titleX = x + is.width;
        }
        // Down is towards larger y in a flipped context and smaller y otherwise, hence the sign.
        const Rect room = makeRect(titleX, c->isFlipped() ? down : -down, b.size.width - titleX, b.size.height);
        c->drawString(AttributedString(title_, a), lineRectCentredIn(room, font_, c->isFlipped()));
        return;
    }
    // The mark spans x from 1 to 15 and the title starts at 20; the width is held at zero for a
    // view narrower than that.
    Rect box = makeRect(1, (b.size.height - 14) / 2, 14, 14);
    BezierPath mark = type_ == ButtonType::Radio ? BezierPath::ovalInRect(box) : BezierPath::roundedRect(box, 3, 3);
    bool on = state_ == ControlState::On;
    c->fill(mark, on ? Color::calibratedRGB(0.25, 0.55, 0.98) : Color::whiteColor());
    c->stroke(mark, Color::calibratedWhite(0.6));
    c->drawString(AttributedString(title_, a),
                  makeRect(20, (b.size.height - lh) / 2, std::max(0.0, b.size.width - 20), lh));
}

}  // namespace appkit
