#include "platform/appkit/DatePicker.h"

#include "platform/appkit/GraphicsContext.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

objc::Class DatePicker::cls() {
    static objc::Class cls = objc::ClassBuilder("NSDatePicker", View::cls()).instancesAre<DatePicker>().registerClass();
    return cls;
}

std::shared_ptr<DatePicker> DatePicker::make(Rect frame, DatePickerStyle style) {
    auto picker = objc::createInstance<DatePicker>(cls());
    picker->setFrame(frame);
    picker->style_ = style;
    if (style == DatePickerStyle::ClockAndCalendar) picker->elements_ = 0xE0;
    return picker;
}

void DatePicker::setTarget(objc::Object* target) {
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

bool DatePicker::pickDate(ns::Date date) {
    if (!enabled_) return false;
    date_ = date;
    auto target = target_.lock();
    if (target && !action_.empty()) {
        // The sender stays alive while its action runs, even if the action closes its window.
        auto keep = shared_from_this();
        objc::send<void>(target, action_, static_cast<objc::Object*>(this));
    }
    return true;
}

std::string DatePicker::shownText(const std::string& timeZone) const {
    std::string pattern;
    if ((elements_ & 0xE0) == 0xE0)
        pattern = "yyyy-MM-dd";
    else if ((elements_ & 0xC0) == 0xC0)
        pattern = "yyyy-MM";
    if (elements_ & 0x0C) {
        if (!pattern.empty()) pattern += " ";
        pattern += (elements_ & 0x0E) == 0x0E ? "HH:mm:ss" : "HH:mm";
    }
    return pattern.empty() ? std::string() : ns::formatDate(date_, pattern, "en_US_POSIX", timeZone);
}

void DatePicker::drawRect(const Rect&) {
    GraphicsContext* c = GraphicsContext::current();
    if (!c) return;
    const Rect b = bounds();
    c->fill(BezierPath::rect(b), Color::whiteColor());
    c->stroke(BezierPath::rect(b.insetBy(0.5, 0.5)), Color::calibratedWhite(0.7));
    TextAttributes a;
    a.font = Font::systemFontOfSize(11);
    a.foregroundColor = enabled_ ? Color::blackColor() : Color::calibratedWhite(0.55);
    c->drawString(AttributedString(shownText(), a), makeRect(4, 2, std::max(0.0, b.width() - 8), b.height() - 4));
}

}  // namespace appkit
