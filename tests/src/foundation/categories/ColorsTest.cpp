// Tag colours, shades, colour-model conversions and the day arithmetic behind due-date colours.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDateCategories.h"
#include "src/foundation/settings/CVDefaults.h"

namespace {

// Checks how stored colour texts become colours and how dates become colours, day counts and
// display texts. The fixture points the shared settings at a temporary home, overrides single
// settings in memory and freezes the clock at noon on 5 March 2024, Berlin time, so that "today"
// is fixed. Tests then change a setting and call the function again, expecting the new value to
// count at once. The last test does without the fixture's overrides, to see the initial settings
// by themselves.
class ColorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = ns::makeTemporaryDirectory("cv-colors");
        // The environment is set before the shared settings are reset, so that the instance
        // created next belongs to this home. The zone matters for the clock-change case, the
        // language for month names and AM/PM.
        setenv("HOME", home_.c_str(), 1);
        setenv("TZ", "Europe/Berlin", 1);
        setenv("LANG", "en_US.UTF-8", 1);
        CVDefaults::resetSharedDefaultsForTesting();
        // Only priorities 1, 3 and 5 get a colour; the gaps let a test tell a missing entry from a
        // priority outside the range.
        defaults().setVolatileDefault(ns::Dictionary{{"PastDue", "255 0 0"},
                                                     {"DueToday", "0 128 255"},
                                                     {"PriorityVeryLow", "1 1 1"},
                                                     {"PriorityNormal", "3 3 3"},
                                                     {"PriorityUrgent", "5 5 5"}},
                                      "corvaneColors");
        defaults().setVolatileDefault("NO", "enableProgressiveTickleDateColors");
        // Noon, 2024-03-05 in Berlin.
        ns::Clock::setNowForTesting(ns::dateFromComponents({2024, 3, 5, 12, 0, 0, 0}));
    }
    void TearDown() override {
        // Hands the clock back to real time, which later tests in the same process would otherwise
        // not see.
        ns::Clock::setNowForTesting(std::nullopt);
        ns::removeItem(home_);
    }
    CVDefaults& defaults() { return CVDefaults::sharedDefaults(); }
    // Takes local Berlin time, with seconds and fraction at zero.
    ns::Date at(int year, int month, int day, int hour, int minute) {
        return ns::dateFromComponents({year, month, day, hour, minute, 0, 0});
    }
    std::string home_;
};

// Turns a missing colour into "none", so that both outcomes compare as plain text.
std::string rgba(const std::optional<ns::Color>& c) { return c ? RGBAstringRepresentation(*c) : "none"; }

}  // namespace

TEST_F(ColorsTest, ColourTexts) {
    // Text without an alpha gives an opaque colour; the text form writes alpha as a percentage,
    // hence 100.
    auto red = colorFromCVColorString(std::string("255 0 0"));
    ASSERT_TRUE(red);
    EXPECT_EQ(red->alphaComponent(), 1.0);
    EXPECT_EQ(RGBAstringRepresentation(*red), "255 0 0 100");
    EXPECT_EQ(CV_CSSstringRepresentation(*red), "rgba(255,0,0,100)");
    EXPECT_FALSE(colorFromCVColorString(std::nullopt));
    // This reader takes three numbers only: the 40 is not used as alpha, unlike in
    // colorFromTagColorText.
    EXPECT_EQ(rgba(colorFromCVColorString(std::string("10 20 30 40 50"))), "10 20 30 100");  // extra numbers ignored
    // Too few numbers give opaque white, whereas a missing text gives no colour at all.
    EXPECT_EQ(rgba(colorFromCVColorString(std::string("7"))), "255 255 255 100");

    struct Case {
        ns::Color colour;
        const char* text;
    };
    // Components are scaled and cut: 0.5 * 255 = 127.5 gives 127. Alpha 0.29 gives 28, because
    // 0.29 * 100 is slightly below 29 in binary floating point. A grey value is written as three
    // equal components.
    for (const Case& c : {Case{ns::Color::calibratedRGB(1, 0.5, 0, 1), "255 127 0 100"},  // truncated, not rounded
                          Case{ns::Color::calibratedRGB(0, 0, 0, 0.29), "0 0 0 28"},
                          Case{ns::Color::deviceRGB(0.2, 0.4, 0.6, 1), "51 102 153 100"},
                          Case{ns::Color::calibratedWhite(0.5, 1), "127 127 127 100"}}) {
        EXPECT_EQ(RGBAstringRepresentation(c.colour), c.text) << c.colour.description();
    }
    // Tag colour text keeps its alpha: every alpha reads back to the same text.
    for (int alpha = 0; alpha <= 100; ++alpha) {
        const std::string text = "255 166 129 " + std::to_string(alpha);
        EXPECT_EQ(RGBAstringRepresentation(colorFromTagColorText(text)), text);
    }
    // Alpha is limited to 0 to 100, so 250 reads as 100 and -5 as 0. A missing or unreadable alpha
    // counts as 100, and fewer than three numbers give white.
    for (const auto& [given, read] : std::vector<std::pair<std::string, std::string>>{{"1 2 3", "1 2 3 100"},
                                                                                      {"1 2 3 ", "1 2 3 100"},
                                                                                      {"1 2 3 x", "1 2 3 100"},
                                                                                      {"1 2 3 250", "1 2 3 100"},
                                                                                      {"1 2 3 -5", "1 2 3 0"},
                                                                                      {"7", "255 255 255 100"}})
        EXPECT_EQ(RGBAstringRepresentation(colorFromTagColorText(given)), read) << given;
}

TEST_F(ColorsTest, MessageColoursFollowTheSetting) {
    // color3 is empty and color5 is absent; both must read as white and keep their place, so that
    // an index still equals the colour's number.
    defaults().setVolatileDefault(
        ns::Dictionary{
            {"color1", "255 0 0"}, {"color2", "0 255 0"}, {"color3", ""}, {"color4", "0 0 255"}, {"color6", "1 2 3"}},
        "messageColors");
    auto colours = preferredCorvaneMessageColors();
    ASSERT_EQ(colours.size(), 7u);
    std::vector<std::string> texts;
    for (const auto& c : colours) texts.push_back(RGBAstringRepresentation(c));
    EXPECT_EQ(texts, (std::vector<std::string>{"255 255 255 100", "255 0 0 100", "0 255 0 100", "255 255 255 100",
                                               "0 0 255 100", "255 255 255 100", "1 2 3 100"}));
    // The second call must see the replaced setting, so a list kept from the first call would fail
    // here.
    defaults().setVolatileDefault(ns::Dictionary{{"color1", "9 9 9"}}, "messageColors");
    EXPECT_EQ(RGBAstringRepresentation(preferredCorvaneMessageColors()[1]), "9 9 9 100");
}

TEST_F(ColorsTest, PriorityColours) {
    struct Case {
        ns::Value priority;
        const char* expected;
    };
    // 0 and 6 lie just outside the range 1 to 5. The text "5" is accepted like the number, and 2
    // is in range but has no stored colour.
    for (const Case& c : {Case{ns::Value(), "none"}, Case{0, "none"}, Case{6, "none"}, Case{1, "1 1 1 100"},
                          Case{3, "3 3 3 100"}, Case{"5", "5 5 5 100"}, Case{2, "none"} /* no entry */}) {
        EXPECT_EQ(rgba(colorForPriority(c.priority)), c.expected) << c.priority.description();
    }
}

TEST_F(ColorsTest, DueDateColoursGetPalerOverThreeDays) {
    ns::Date now = ns::Clock::now();
    EXPECT_EQ(rgba(colorForDueDate(ns::addDays(now, -1))), "255 0 0 100");
    // 23:59 is almost twelve hours ahead yet still today: the calendar day decides, not the time
    // left.
    EXPECT_EQ(rgba(colorForDueDate(at(2024, 3, 5, 23, 59))), "0 128 255 100");
    // With progressive colours switched off, a future date has no colour.
    EXPECT_EQ(rgba(colorForDueDate(ns::addDays(now, 1))), "none");
    // Text is not parsed, even where it spells today's date; only a date value gets a colour.
    EXPECT_EQ(rgba(colorForDueDate("2024-03-05")), "none");

    defaults().setVolatileDefault("YES", "enableProgressiveTickleDateColors");
    ns::Color today = *colorForDueDate(ns::Value(now));
    // Measured in device RGB because the paler colours come back in that space, and the comparison
    // needs both sides alike.
    double lastSaturation = today.usingDeviceRGB()->saturationComponent();
    double lastBrightness = today.usingDeviceRGB()->brightnessComponent();
    for (int days = 1; days <= 3; ++days) {
        auto c = colorForDueDate(ns::addDays(now, days));
        ASSERT_TRUE(c) << days;
        EXPECT_EQ(c->colorSpace(), ns::ColorSpace::DeviceRGB);
        // Saturation must fall on each day, but brightness need only not fall: "0 128 255" already
        // has a full blue component, so it has no room to rise. The hue stays, which keeps the
        // colour recognisable.
        EXPECT_LT(c->saturationComponent(), lastSaturation) << days;
        EXPECT_GE(c->brightnessComponent(), lastBrightness) << days;
        EXPECT_NEAR(c->hueComponent(), today.hueComponent(), 1e-9) << days;
        lastSaturation = c->saturationComponent();
        lastBrightness = c->brightnessComponent();
    }
    EXPECT_DOUBLE_EQ(lastBrightness, 1.0);
    // The fourth day is past the last step, so the colour is absent rather than very pale.
    EXPECT_FALSE(colorForDueDate(ns::addDays(now, 4)));
}

TEST_F(ColorsTest, Shades) {
    // Brightness is the largest component, 0.8, and saturation is (0.8 - 0.2) / 0.8 = 0.75, which
    // leaves room for both to move.
    ns::Color base = ns::Color::calibratedRGB(0.2, 0.4, 0.8);
    ns::Color pale = paleShade(base), dark = darkShade(base);
    // An equal colour must give an equal shade on a repeated call.
    EXPECT_EQ(pale, paleShade(ns::Color::calibratedRGB(0.2, 0.4, 0.8)));
    EXPECT_GT(pale.brightnessComponent(), base.brightnessComponent());
    EXPECT_LT(pale.saturationComponent(), base.saturationComponent());
    // The dark shade scales brightness by 0.67: 0.8 becomes 0.536.
    EXPECT_NEAR(dark.brightnessComponent(), 0.67 * 0.8, 1e-9);
    EXPECT_NEAR(pale.hueComponent(), base.hueComponent(), 1e-9);
    EXPECT_EQ(pale.colorSpace(), ns::ColorSpace::CalibratedRGB);
    // White has no saturation to lose; its pale shade stays white.
    EXPECT_EQ(RGBAstringRepresentation(paleShade(ns::Color::whiteColor())), "255 255 255 100");
}

TEST_F(ColorsTest, ColourModelConversions) {
    // 9 is no valid result for any of the three, so an output left unwritten would be noticed.
    double h = 9, s = 9, v = 9;
    RGBtoHSV(0, 0, 0, &h, &s, &v);
    // Black has no hue, which is reported as -1; callers must not take it for a position on the
    // colour wheel.
    EXPECT_EQ(h, -1);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(v, 0);
    RGBtoHSV(0, 0, 0, nullptr, nullptr, nullptr);  // absent outputs are fine

    double r0, g0, b0, r1, g1, b1;
    // Hue runs from 0 to 1 and wraps, so both ends must give the same red.
    HSVtoRGB(0.0, 0.7, 0.9, &r0, &g0, &b0);
    HSVtoRGB(1.0, 0.7, 0.9, &r1, &g1, &b1);
    EXPECT_DOUBLE_EQ(r0, r1);
    EXPECT_DOUBLE_EQ(g0, g1);
    EXPECT_DOUBLE_EQ(b0, b1);

    // The largest component is red, then green, then blue, so the hue calculation is tried for
    // each of its three cases.
    for (auto [r, g, b] : {std::tuple{0.9, 0.2, 0.1}, std::tuple{0.1, 0.8, 0.3}, std::tuple{0.2, 0.3, 0.7}}) {
        double rr, gg, bb;
        RGBtoHSV(r, g, b, &h, &s, &v);
        HSVtoRGB(h, s, v, &rr, &gg, &bb);
        EXPECT_NEAR(rr, r, 1e-9);
        EXPECT_NEAR(gg, g, 1e-9);
        EXPECT_NEAR(bb, b, 1e-9);
        double lh, ls, ll, vh, vs, vv;
        // Going to HSL and back must restore saturation and value. The saturations of the two
        // models differ, so ls can't simply be used as s.
        HSVtoHSL(h, s, v, &lh, &ls, &ll);
        HSLtoHSV(lh, ls, ll, &vh, &vs, &vv);
        EXPECT_NEAR(vs, s, 1e-9);
        EXPECT_NEAR(vv, v, 1e-9);
    }
}

TEST_F(ColorsTest, WholeDaysBetweenDates) {
    // Only an hour apart, but midnight lies between them, so the count is 1. "early" names the
    // hour of day; it is the later moment of the two.
    ns::Date late = at(2024, 3, 5, 23, 30), early = at(2024, 3, 6, 0, 30);
    EXPECT_EQ(numberOfDaysBetweendDate(late, early), 1);
    EXPECT_EQ(numberOfDaysBetweendDate(early, late), -1);
    // Over 23 hours within one date still count as 0 days.
    EXPECT_EQ(numberOfDaysBetweendDate(at(2024, 3, 5, 0, 1), late), 0);
    // Across the spring change of clocks (31 March 2024 in Berlin) a day is still one day.
    EXPECT_EQ(numberOfDaysBetweendDate(at(2024, 3, 30, 12, 0), at(2024, 4, 1, 0, 10)), 2);

    EXPECT_EQ(numberOfDaysInMonth(at(2024, 2, 10, 8, 0)), 29);
    EXPECT_EQ(numberOfDaysInMonth(at(2023, 2, 10, 8, 0)), 28);
    // The month's first day is returned at noon, whatever the time of the input.
    ns::DateComponents first = ns::components(firstDayOfMonth(at(2024, 2, 10, 8, 0)));
    EXPECT_EQ((std::tuple{first.day, first.hour}), (std::tuple{1, 12}));
    // December is the case where stepping to the next month also changes the year; the result must
    // stay in 2024.
    ns::DateComponents last = ns::components(lastDayOfMonth(at(2024, 12, 10, 8, 0)));
    EXPECT_EQ((std::tuple{last.year, last.month, last.day, last.hour}), (std::tuple{2024, 12, 31, 12}));
}

TEST_F(ColorsTest, RelativeAndFormattedDates) {
    struct Case {
        ns::Date date;
        std::string expected;
    };
    // Yesterday has no word of its own and falls back to the formatted date. Taking the expected
    // text from the formatter keeps the check independent of the date format in force.
    std::string formattedYesterday = CVformattedDateString(at(2024, 3, 4, 23, 59));
    // 23:59 and 0:00 are one minute apart but fall on either side of midnight, so the word changes
    // from Today to Tomorrow.
    for (const Case& c : {Case{at(2024, 3, 5, 23, 59), "Today"}, Case{at(2024, 3, 6, 0, 0), "Tomorrow"},
                          Case{at(2024, 3, 6, 23, 0), "Tomorrow"}, Case{at(2024, 3, 4, 23, 59), formattedYesterday}}) {
        EXPECT_EQ(CVrelativeDateString(c.date), c.expected);
    }
    // The setting holds either a pattern, as here, or the name of a style such as "long" or
    // "medium".
    defaults().setVolatileDefault("yyyy-MM-dd", "dateFormat");
    EXPECT_EQ(CVformattedDateString(at(2024, 3, 5, 9, 7)), "2024-03-05");
    std::string time = CVformattedTimeString(at(2024, 3, 5, 9, 7));  // medium style: with seconds
    // The start and the AM marker are checked separately, so the kind of space between them does
    // not matter.
    EXPECT_EQ(time.rfind("9:07:00", 0), 0u) << time;
    EXPECT_NE(time.find("AM"), std::string::npos) << time;
    defaults().setVolatileDefault("long", "dateFormat");
    EXPECT_EQ(CVformattedDateString(at(2024, 3, 5, 9, 7)), "March 5, 2024");
    defaults().setVolatileDefault("medium", "dateFormat");
    EXPECT_EQ(CVformattedDateString(at(2024, 3, 5, 9, 7)), "Mar 5, 2024");
}

// The shipped initial settings must give the six message colours and every priority colour on a
// first launch, before the user has stored any.
TEST(InitialColors, FirstLaunchHasMessageAndPriorityColours) {
    std::string home = ns::makeTemporaryDirectory("cv-initial-colors");
    setenv("HOME", home.c_str(), 1);
    // Dropping the shared instance after HOME has changed makes the next access start from the
    // empty home, as on a first launch.
    CVDefaults::resetSharedDefaultsForTesting();
    // Index 0 is "no colour" (white); 1 to 6 are the message colours.
    std::vector<ns::Color> colours = preferredCorvaneMessageColors();
    // Stops the test on a wrong size, since the loop relies on the colours being there.
    ASSERT_EQ(colours.size(), 7u);
    // A missing or empty entry would read as white, so a colour other than white shows that an
    // initial value exists.
    for (size_t i = 1; i < colours.size(); ++i)
        EXPECT_NE(RGBAstringRepresentation(colours[i]), RGBAstringRepresentation(ns::Color::whiteColor())) << i;
    for (int priority = 1; priority <= 5; ++priority)
        EXPECT_TRUE(colorForPriority(ns::Value(priority)).has_value()) << priority;
    // The shared settings are dropped before their home is removed, so that later tests don't
    // inherit an instance tied to a deleted directory.
    CVDefaults::resetSharedDefaultsForTesting();
    ns::removeItem(home);
}
