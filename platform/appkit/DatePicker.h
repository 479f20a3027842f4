#pragma once
// A date picker, headless (class "NSDatePicker"): a date value, a style (a one-line text with
// stepper, or a graphical month calendar), the elements it shows (the platform's element flags:
// 0x0c hour and minute, 0x0e with seconds, 0x10 time zone, 0xc0 year and month, 0xe0 with day), and a
// target and action. Program changes (setDateValue) send nothing; a person's pick (pickDate, what a
// click on a calendar day or typing into the text does) stores the date and sends the action with
// the picker as sender.
//
// The graphical calendar shows the month of its date (local zone): a title row, a row of weekday
// initials, then the month's days in six rows of seven columns, Sunday first. A click on a day picks
// that day at the date's time of day. A driver finds a day by its date ("2026-12-16") or its number
// in the shown month ("16"), as an element of the view.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Date.h"

namespace appkit {

enum class DatePickerStyle { TextFieldAndStepper = 0, ClockAndCalendar = 1, TextField = 2 };

class DatePicker : public View {
public:
    static objc::Class cls();  // "NSDatePicker", a subclass of NSView
    static std::shared_ptr<DatePicker> make(Rect frame = {}, DatePickerStyle style = DatePickerStyle::TextField);
    explicit DatePicker(objc::Class cls) : View(cls) {}

    ns::Date dateValue() const { return date_; }
    void setDateValue(ns::Date date) { date_ = date; }
    DatePickerStyle datePickerStyle() const { return style_; }
    void setDatePickerStyle(DatePickerStyle style) { style_ = style; }
    uint32_t datePickerElements() const { return elements_; }
    void setDatePickerElements(uint32_t flags) { elements_ = flags; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on) { enabled_ = on; }
    // The font of the text styles' date (the platform's default: the system font of 13 points);
    // the calendar draws its own small type.
    const Font& font() const { return font_; }
    void setFont(const Font& font) { font_ = font; }
    objc::Object* target() const { return target_.lock().get(); }
    void setTarget(objc::Object* target);
    const std::string& action() const { return action_; }
    void setAction(std::string selector) { action_ = std::move(selector); }

    // A person's pick: false (nothing changes) when the picker is disabled.
    bool pickDate(ns::Date date);
    // The text the picker shows for its date in the zone ("" = the local zone), by its elements.
    std::string shownText(const std::string& timeZone = "") const;

    // The calendar's day under a point of the view (the date's time of day kept); nullopt off the
    // shown month's days or for the text styles.
    std::optional<ns::Date> dayAtPoint(Point p) const;
    std::optional<Point> locationOfElement(const std::string& name) override;

    bool acceptsFirstResponder() const override { return enabled_; }
    void mouseDown(const Event& event) override;
    void drawRect(const Rect& dirty) override;

private:
    // The cell of the shown month's day (1-based) in view coordinates; empty when no such day.
    Rect dayCell(int day) const;
    ns::Date date_{};
    DatePickerStyle style_ = DatePickerStyle::TextField;
    uint32_t elements_ = 0xEC;
    bool enabled_ = true;
    Font font_ = Font::systemFontOfSize(13);
    std::weak_ptr<objc::Object> target_;
    std::string action_;
};

}  // namespace appkit
