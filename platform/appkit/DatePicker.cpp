/*
 * Turns a stored date into either a line of text or a month calendar, and turns clicks on that
 * calendar back into dates. The layout rests on dayCell: drawing, hit testing and finding a day by
 * name all take their rectangles from it, so they agree on where a day lies. mouseDown maps the
 * point to a day and passes it to pickDate, which stores the date before sending the action. The
 * shown month is worked out from the stored date each time, so changing the date also changes the
 * page.
 */
#include "platform/appkit/DatePicker.h"

#include <algorithm>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/Event.h"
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
    // The calendar starts with year, month and day but no time. This happens only here;
    // setDatePickerStyle leaves the elements as they are.
    if (style == DatePickerStyle::ClockAndCalendar) picker->elements_ = 0xE0;
    return picker;
}

void DatePicker::setTarget(objc::Object* target) {
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

bool DatePicker::pickDate(ns::Date date) {
    // A disabled picker keeps its date and sends nothing. When enabled, the result is true even
    // without a target, and picking the date already held sends the action again.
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
    // The whole group of bits must be present, and the larger group is tested first because 0xE0
    // contains 0xC0. The default 0xEC gives "yyyy-MM-dd HH:mm"; 0x10 alone gives no pattern and so
    // an empty text.
    if ((elements_ & 0xE0) == 0xE0)
        pattern = "yyyy-MM-dd";
    else if ((elements_ & 0xC0) == 0xC0)
        pattern = "yyyy-MM";
    if (elements_ & 0x0C) {
        if (!pattern.empty()) pattern += " ";
        // Seconds need all of 0x0E; with 0x0C alone the text stops at minutes.
        pattern += (elements_ & 0x0E) == 0x0E ? "HH:mm:ss" : "HH:mm";
    }
    return pattern.empty() ? std::string() : ns::formatDate(date_, pattern, "en_US_POSIX", timeZone);
}

// ---- The graphical calendar ------------------------------------------------------------------------

namespace {
constexpr double kTitleHeight = 20, kWeekdayHeight = 14;

// The first of the date's month, at the date's time of day, and the number of days of that month.
std::pair<ns::Date, int> monthOf(ns::Date date) {
    ns::DateComponents parts = ns::components(date);
    const int today = parts.day;
    // Steps back to day 1: from the 16th this adds -15 days.
    const ns::Date first = ns::addDays(date, 1 - today);
    // No month is shorter than 28 days, so counting starts there and goes on while the next day is
    // still in the month. In a 30-day month, first plus 30 days falls in the next month and the
    // count stops at 30.
    int days = 28;
    while (days < 31 && ns::components(ns::addDays(first, days)).month == parts.month) ++days;
    return {first, days};
}
}  // namespace

Rect DatePicker::dayCell(int day) const {
    if (style_ != DatePickerStyle::ClockAndCalendar) return {};
    const auto [first, days] = monthOf(date_);
    if (day < 1 || day > days) return {};
    // Counts cells from the Sunday of the first week. In a month that starts on a Tuesday (weekday
    // 3), day 16 gets index 2 + 15 = 17, which is row 2, column 3.
    const int index = ns::components(first).weekday - 1 + day - 1;
    const Rect b = bounds();
    // Six rows are enough for any month: day 31 of a month starting on Saturday has index 36, in
    // row 5. A view shorter than the two header rows gets cells of zero height.
    const double w = b.width() / 7, h = std::max(0.0, b.height() - kTitleHeight - kWeekdayHeight) / 6;
    const int row = index / 7, column = index % 7;
    // Row 0 lies just under the weekday initials.
    const double top = b.maxY() - kTitleHeight - kWeekdayHeight;
    // The y axis points up here, so a row's origin is its lower edge, one cell height below its
    // top.
    return makeRect(b.minX() + column * w, top - (row + 1) * h, w, h);
}

std::optional<ns::Date> DatePicker::dayAtPoint(Point p) const {
    if (style_ != DatePickerStyle::ClockAndCalendar) return std::nullopt;
    const int days = monthOf(date_).second;
    // Blank cells before the first and after the last day match nothing. The result is an offset
    // from the stored date: with the 16th stored, a hit on the 20th adds 4 days and keeps the
    // time.
    for (int day = 1; day <= days; ++day)
        if (dayCell(day).contains(p)) return ns::addDays(date_, day - ns::components(date_).day);
    return std::nullopt;
}

std::optional<Point> DatePicker::locationOfElement(const std::string& name) {
    if (style_ != DatePickerStyle::ClockAndCalendar || name.empty() || name.size() > 10) return std::nullopt;
    int day = 0;
    if (name.find('-') != std::string::npos) {
        auto date = ns::parseDate(name, "yyyy-MM-dd");
        if (!date) return std::nullopt;
        const ns::DateComponents wanted = ns::components(*date), shown = ns::components(date_);
        // A full date is found only in the month now shown; the calendar does not turn to another
        // page.
        if (wanted.year != shown.year || wanted.month != shown.month) return std::nullopt;
        day = wanted.day;
    } else {
        // Builds the number digit by digit, so "16" goes through 1 to 16; any other character
        // means no such element.
        for (char c : name) {
            if (c < '0' || c > '9') return std::nullopt;
            day = day * 10 + (c - '0');
        }
    }
    const Rect cell = dayCell(day);
    // dayCell returns an empty rectangle for numbers outside the month, such as 0 or 40, so they
    // end here.
    if (cell.isEmpty()) return std::nullopt;
    return Point{cell.midX(), cell.midY()};
}

void DatePicker::mouseDown(const Event& event) {
    if (!enabled_ || style_ != DatePickerStyle::ClockAndCalendar) return;
    if (auto day = dayAtPoint(convertPointFromView(event.locationInWindow(), nullptr))) pickDate(*day);
}

void DatePicker::drawRect(const Rect&) {
    GraphicsContext* c = GraphicsContext::current();
    if (!c) return;
    const Rect b = bounds();
    c->fill(BezierPath::rect(b), Color::whiteColor());
    // The half-point inset keeps the border line from being cut off at the view's edge.
    c->stroke(BezierPath::rect(b.insetBy(0.5, 0.5)), Color::calibratedWhite(0.7));
    if (style_ == DatePickerStyle::ClockAndCalendar) {
        TextAttributes title;
        title.font = Font::boldSystemFontOfSize(11);
        title.paragraphStyle = ParagraphStyle{TextAlignment::Center, LineBreakMode::Clipping};
        c->drawString(AttributedString(ns::formatDate(date_, "MMMM yyyy"), title),
                      makeRect(0, b.maxY() - kTitleHeight + 3, b.width(), kTitleHeight - 4));
        TextAttributes small;
        small.font = Font::systemFontOfSize(9);
        small.foregroundColor = Color::calibratedWhite(0.45);
        small.paragraphStyle = ParagraphStyle{TextAlignment::Center, LineBreakMode::Clipping};
        const double w = b.width() / 7;
        const char* initials[] = {"S", "M", "T", "W", "T", "F", "S"};
        for (int i = 0; i < 7; ++i)
            c->drawString(AttributedString(initials[i], small),
                          makeRect(i * w, b.maxY() - kTitleHeight - kWeekdayHeight + 1, w, kWeekdayHeight - 2));
        // The day of the picker's own date, not the current day; it gets the blue marker below.
        const int today = ns::components(date_).day, days = monthOf(date_).second;
        for (int day = 1; day <= days; ++day) {
            const Rect cell = dayCell(day);
            TextAttributes a;
            a.font = Font::systemFontOfSize(10);
            a.paragraphStyle = ParagraphStyle{TextAlignment::Center, LineBreakMode::Clipping};
            a.foregroundColor = enabled_ ? Color::blackColor() : Color::calibratedWhite(0.55);
            if (day == today) {
                c->fill(BezierPath::roundedRect(cell.insetBy(1, 1), 3, 3), Color::deviceRGB(0.2, 0.45, 0.9));
                a.foregroundColor = Color::whiteColor();
            }
            // Centres a 13-point line in the cell: a cell 20 high leaves 3.5 points below the
            // text.
            c->drawString(AttributedString(std::to_string(day), a),
                          makeRect(cell.minX(), cell.minY() + (cell.height() - 13) / 2, cell.width(), 13));
        }
        return;
    }
    TextAttributes a;
    a.font = font_;
    a.foregroundColor = enabled_ ? Color::blackColor() : Color::calibratedWhite(0.55);
    // The text styles show the date in the local zone, with four points free on each side.
    c->drawString(AttributedString(shownText(), a), makeRect(4, 2, std::max(0.0, b.width() - 8), b.height() - 4));
}

}  // namespace appkit
