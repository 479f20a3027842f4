// The calendar editors' date arithmetic (local zone with summer time) and where their bubbles go.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/appkit/Window.h"
#include "src/calendar_editors/CVCalBubblePlacement.h"
#include "src/calendar_editors/CVCalEditorDates.h"

namespace {

using appkit::makeRect;

// Local wall-clock times in America/New_York, which moves to summer time on 2016-03-13 at 02:00.
ns::Date local(int y, int mo, int d, int h, int mi, int s = 0) {
    return ns::dateFromComponents({y, mo, d, h, mi, s, 0});
}
std::string text(ns::Date date) { return ns::formatDate(date, "yyyy-MM-dd HH:mm:ss"); }

class EditorDatesTest : public ::testing::Test {
protected:
    // Set before the test body runs, since the tables there call local, which depends on the zone.
    void SetUp() override { setenv("TZ", "America/New_York", 1); }
};

// The quarter is strictly later than the current one: minute 0 goes to 15, 7 to 15, 59 to the next
// hour, and 23:50 runs over into the next day. Seconds are carried along and not cleared.
TEST_F(EditorDatesTest, NewEventStartsAtTheNextQuarterHourKeepingItsSeconds) {
    struct Case {
        ns::Date now;
        std::string start;
    } cases[] = {
        {local(2016, 3, 14, 10, 7, 42), "2016-03-14 10:15:42"},
        {local(2016, 3, 14, 10, 0, 5), "2016-03-14 10:15:05"},
        {local(2016, 3, 14, 10, 59, 30), "2016-03-14 11:00:30"},
        {local(2016, 3, 14, 23, 50, 10), "2016-03-15 00:00:10"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(CVCalEditorDates::addEventStart(c.now)), c.start) << text(c.now);
    const ns::Date start = local(2016, 3, 14, 10, 15, 42);
    // No duration means 60 minutes, so 10:15:42 ends at 11:15:42.
    EXPECT_EQ(text(CVCalEditorDates::addEventEnd(start, std::nullopt)), "2016-03-14 11:15:42");
    EXPECT_EQ(text(CVCalEditorDates::addEventEnd(start, 30)), "2016-03-14 10:45:42");
}

TEST_F(EditorDatesTest, DueAndReminderDefaultsAreNineOClockOnCalendarDays) {
    const ns::Date now = local(2016, 3, 12, 22, 30);  // the evening before summer time starts
    // The day is counted on the calendar and the time set afterwards. Without an offset it is
    // tomorrow, and 0 is today even though 09:00 has long passed at 22:30. Three days from 30
    // April run over the month's end to 3 May.
    EXPECT_EQ(text(CVCalEditorDates::defaultDueDate(now, std::nullopt)), "2016-03-13 09:00:00");
    EXPECT_EQ(text(CVCalEditorDates::defaultDueDate(now, 0)), "2016-03-12 09:00:00");
    EXPECT_EQ(text(CVCalEditorDates::defaultDueDate(local(2016, 4, 30, 8, 0), 3)), "2016-05-03 09:00:00");
    EXPECT_EQ(text(CVCalEditorDates::defaultReminderDate(std::nullopt, now)), "2016-03-13 09:00:00");
    // Only the day of the due date is taken; its 17:45 gives way to 09:00.
    EXPECT_EQ(text(CVCalEditorDates::defaultReminderDate(local(2016, 3, 20, 17, 45), now)), "2016-03-20 09:00:00");
    // 14:30:12 goes up to the next whole hour, and its minutes and seconds are dropped.
    EXPECT_EQ(text(CVCalEditorDates::alarmBaseTime(local(2016, 3, 14, 14, 30, 12))), "2016-03-14 15:00:00");
}

TEST_F(EditorDatesTest, AllDaySchemesCountCalendarDaysAcrossSummerTime) {
    const ns::Date start = local(2016, 3, 14, 0, 0);
    // Only the time of day counts. The date lies in winter time, so adding it as a plain interval
    // could shift alarms in March by an hour.
    const ns::Date nine = local(2000, 1, 1, 9, 0);
    struct Case {
        int32_t scheme;
        int64_t count;
        std::string alarm;
    } cases[] = {
        {21, 0, "2016-03-14 09:00:00"}, {22, 0, "2016-03-13 09:00:00"}, {23, 3, "2016-03-11 09:00:00"},
        {24, 3, "2016-03-17 09:00:00"}, {30, 5, "2016-03-14 09:00:00"},
    };
    // Scheme 23 with 3 days crosses the change of 13 March: going back 72 hours from 09:00 on the
    // 14th would give 08:00 on the 11th, while calendar days keep 09:00. Scheme 30 ignores its
    // count of 5 and stays on the start's day.
    for (const auto& c : cases)
        EXPECT_EQ(text(CVCalEditorDates::allDayAlarmDate(start, c.scheme, c.count, nine)), c.alarm) << c.scheme;
}

class PlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The visible frame reaches from y = 40 to 780 and from x = 0 to 1000, with y growing
        // upwards. The cases below are measured against it and not against the full 800 points.
        appkit::Screen::setScreensForTesting({{makeRect(0, 0, 1000, 800), makeRect(0, 40, 1000, 740)}});
    }
    void TearDown() override { appkit::Screen::setScreensForTesting({}); }
    // A bubble 200 × 100 with its arrow on the left or right, 190 × 110 on top or bottom.
    static appkit::Size size(int side) {
        // The placement asks for the size of the side it tries. The two sizes differ, so a frame
        // built with the wrong side's size shows up.
        return side == 1 || side == 3 ? appkit::Size{200, 100} : appkit::Size{190, 110};
    }
};

// The bubble is tried on the right first: for the button at 400, 400 its x is 420 and its y is 410
// - 50 = 360. If it would leave the visible frame at the right it goes left (3), at the top below
// the button (2), at the bottom above it (4).
TEST_F(PlacementTest, DatePickerBubbleGoesBesideItsButton) {
    using CVCalBubblePlacement::datePickerPlacement;
    struct Case {
        const char* what;
        appkit::Rect button;
        int side;
        appkit::Rect frame;
    } cases[] = {
        {"room everywhere", makeRect(400, 400, 20, 20), 1, makeRect(420, 360, 200, 100)},
        {"near the top", makeRect(400, 740, 20, 20), 2, makeRect(315, 630, 190, 110)},
        {"near the bottom", makeRect(400, 45, 20, 20), 4, makeRect(315, 65, 190, 110)},
        {"near the right", makeRect(900, 400, 20, 20), 3, makeRect(710, 360, 200, 100)},
        {"near the top right", makeRect(900, 740, 20, 20), 3, makeRect(710, 700, 200, 100)},
        {"on no screen", makeRect(400, 10, 20, 20), 1, makeRect(420, -30, 200, 100)},
        // The top-left corner exactly on the visible frame's top edge counts as outside.
        {"top edge exactly", makeRect(400, 720, 20, 20), 2, makeRect(315, 610, 190, 110)},
        // The bottom-right corner exactly on the right edge counts as outside.
        {"right edge exactly", makeRect(780, 400, 20, 20), 3, makeRect(590, 360, 200, 100)},
        // The bottom-left corner exactly on the bottom edge is inside.
        {"bottom edge exactly", makeRect(400, 80, 20, 20), 1, makeRect(420, 40, 200, 100)},
    };
    // The edge cases in numbers: a button at y = 720 puts the bubble's top at 680 + 100 = 780,
    // which is already outside, while one at y = 80 puts its bottom at 40, which is still inside.
    // When both right and top are exceeded, the left side wins and the bubble may reach past the
    // top. A button below y = 40 is on no visible frame, so its bubble stays on the right
    // unchecked.
    for (const auto& c : cases) {
        const auto placed = datePickerPlacement(c.button, size);
        EXPECT_EQ(placed.arrowSide, c.side) << c.what;
        EXPECT_EQ(placed.frame, c.frame) << c.what;
    }
}

// The editor hangs centred under the panel: x = 520 - 95 = 425 and y = 400 - 110 = 290. It moves
// to the panel's left when it would pass the bottom or the right edge.
TEST_F(PlacementTest, PopupEditorGoesUnderThePanelOrLeftOfIt) {
    using CVCalBubblePlacement::popupEditorPlacement;
    struct Case {
        const char* what;
        appkit::Rect panel;
        int side;
        appkit::Rect frame;
    } cases[] = {
        {"room under it", makeRect(400, 400, 240, 20), 2, makeRect(425, 290, 190, 110)},
        {"past the bottom", makeRect(400, 100, 240, 20), 3, makeRect(200, 60, 200, 100)},
        {"past the right", makeRect(880, 400, 240, 20), 3, makeRect(680, 360, 200, 100)},
        {"only past the left", makeRect(0, 400, 100, 20), 2, makeRect(-45, 290, 190, 110)},
        {"bottom edge exactly", makeRect(400, 150, 240, 20), 2, makeRect(425, 40, 190, 110)},
        {"on no screen", makeRect(400, 10, 240, 20), 2, makeRect(425, -100, 190, 110)},
    };
    // Passing the left edge alone changes nothing, so x = -45 is accepted. A panel at y = 150 puts
    // the editor's bottom exactly at 40, which still fits.
    for (const auto& c : cases) {
        const auto placed = popupEditorPlacement(c.panel, size);
        EXPECT_EQ(placed.arrowSide, c.side) << c.what;
        EXPECT_EQ(placed.frame, c.frame) << c.what;
    }
}

}  // namespace
