/*
 * Checks the parsing of mail header dates, the log line left by a text that cannot be parsed, the
 * separate formatter of each thread, and a Base64 form fit for paths. Parsed dates are compared
 * with times written out in UTC, which tests the zone arithmetic. Captured log lines are shared
 * state, so they are cleared before the one parse whose line is read.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/SystemLog.h"
#include "src/foundation/headers/CVHeaderDates.h"

namespace {

// Seconds since the Unix epoch of a UTC wall-clock time.
double utc(int y, int mo, int d, int h, int mi, int s) {
    return ns::dateFromComponents({y, mo, d, h, mi, s, 0}, "UTC").toUnix();
}

}  // namespace

// Zone offsets are subtracted: 23:59 EST on 1 March is 04:59 UTC on 2 March. A missing zone is
// read as UTC and missing seconds as 0. The weekday is not compared with the date: 12 Dec 2026, a
// Saturday, passes as "Wed".
TEST(HeaderDatesTest, AcceptedForms) {
    struct {
        const char* text;
        double unix;
    } cases[] = {
        {"Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", utc(2003, 7, 1, 8, 52, 37)},
        {"Wed,  12   Dec 2026  09:05:01   -0500", utc(2026, 12, 12, 14, 5, 1)},
        {"12 Dec 2026 09:05:01 GMT", utc(2026, 12, 12, 9, 5, 1)},
        {"12 dec 2026 09:05:01 pst", utc(2026, 12, 12, 17, 5, 1)},
        {"1 Mar 2020 23:59 +0100", utc(2020, 3, 1, 22, 59, 0)},
        {"1 Mar 2020 23:59 EST", utc(2020, 3, 2, 4, 59, 0)},
        {"5 Jan 2021 07:08:09", utc(2021, 1, 5, 7, 8, 9)},
        {"5 Jan 2021 07:08", utc(2021, 1, 5, 7, 8, 0)},
        {"05-JAN-2021 07:08:09 +0000", utc(2021, 1, 5, 7, 8, 9)},
        {"5-Jan-2021 07:08:09 UT", utc(2021, 1, 5, 7, 8, 9)},
        {"5-Jan-2021 07:08 EDT", utc(2021, 1, 5, 11, 8, 0)},
        {"5-Jan-2021 07:08", utc(2021, 1, 5, 7, 8, 0)},
        {"  Mon, 4 Nov 2024 18:00:00 +0530\r\n", utc(2024, 11, 4, 12, 30, 0)},
    };
    for (const auto& c : cases) {
        const auto date = dateFromRFC822String(c.text);
        ASSERT_TRUE(date.has_value()) << c.text;
        EXPECT_DOUBLE_EQ(date->toUnix(), c.unix) << c.text;
    }
}

TEST(HeaderDatesTest, RejectedTextsAreLoggedCleaned) {
    for (const char* text : {"", "yesterday", "Tue, 32 Jan 2021 10:00:00 +0000", "1 Foo 2021 10:00:00",
                             "1 Jan 2021 25:00:00", "1 Jan 2021 10:00:00 +0000 trailing", "2021-01-01T10:00:00Z"}) {
        EXPECT_EQ(dateFromRFC822String(text), std::nullopt) << text;
    }
    ns::SystemLog::clearCaptured();
    EXPECT_EQ(dateFromRFC822String("Fri,  3  Foo 2021 (x)"), std::nullopt);
    const auto lines = ns::SystemLog::capturedLines();
    ASSERT_FALSE(lines.empty());
    // The logged text has lost its weekday, its comment and the doubled spaces.
    EXPECT_NE(lines.back().find("Could not parse RFC822 date: \"3 Foo 2021\" Possibly invalid format."),
              std::string::npos);
}

TEST(HeaderDatesTest, OneFormatterPerThread) {
    CVHeaderDateFormatter* first = &dateFormatterForHeaderDate();
    EXPECT_EQ(&dateFormatterForHeaderDate(), first);
    CVHeaderDateFormatter* other = nullptr;
    std::optional<ns::Date> parsedThere;
    std::thread([&] {
        other = &dateFormatterForHeaderDate();
        parsedThere = dateFromRFC822String("1 Jan 2001 00:00:00 +0000");
    }).join();
    // Only addresses are compared, as the other thread has ended and its formatter may be gone.
    EXPECT_NE(other, first);
    ASSERT_TRUE(parsedThere.has_value());
    // The seconds of ns::Date count from 1 January 2001 UTC, not from 1970.
    EXPECT_EQ(parsedThere->seconds, 0.0);
}

// Value 62 becomes '_' and 63 becomes '-', the reverse of the usual URL-safe alphabet, and padding
// stays: FB EF splits into 62, 62, 60 and gives "__8=". A standard URL-safe encoder is therefore
// no substitute.
TEST(HeaderDatesTest, PathSafeBase64) {
    struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"\xFB\xFF\xBF", "_-_-"},  // values 62, 63, 62, 63
        {"\xFF\xEF\xFE", "-_-_"}, {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"\xFB\xEF", "__8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathSafeBase64EncodedString(c.bytes), c.text);
        EXPECT_EQ(MKEpathSafeBase64EncodedString(c.bytes), c.text);
    }
    EXPECT_EQ(pathSafeBase64EncodedString(std::vector<uint8_t>{0xFB, 0xFF, 0xBF}), "_-_-");
}
