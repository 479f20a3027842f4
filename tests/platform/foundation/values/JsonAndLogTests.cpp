/*
 * Checks the JSON reader and writer and the process-wide log. Values are written by toJSON and
 * read back by parseJSON, and where the exact text matters it is compared byte for byte. Both
 * directions have a route of their own beside the JSON library, so some tests give the same
 * content in two forms and require one result. The log is shared static state: its test clears the
 * captured lines before and after, and takes its sink away before the locals the sink uses are
 * gone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/foundation/Json.h"
#include "platform/foundation/SystemLog.h"

namespace {

TEST(Json, RoundTripsNestedValues) {
    const ns::Value value = ns::Dictionary{
        {"name", "Zoë \"quoted\"\n"},
        {"n", -12},
        {"r", 0.5},
        {"on", true},
        {"none", ns::Value()},
        {"list", ns::Array{1, "two", ns::Dictionary{{"k", ns::Array{}}}}},
    };
    for (bool pretty : {false, true}) {
        auto back = ns::parseJSON(ns::toJSON(value, pretty));
        ASSERT_TRUE(back) << pretty;
        EXPECT_EQ(*back, value) << back->description();
        EXPECT_TRUE((*back)["n"].isInteger());
        EXPECT_TRUE((*back)["r"].isReal());
    }
    EXPECT_EQ(ns::toJSON(ns::Dictionary{{"b", 1}, {"a", ns::Array{true, ns::Value()}}}), R"({"a":[true,null],"b":1})");
}

// These values have no JSON form of their own: a date becomes its seconds, data becomes base64,
// and an object or an infinite number becomes null. The text no longer tells a date from a real.
TEST(Json, WritesDatesDataAndOddValuesPlainly) {
    EXPECT_EQ(ns::toJSON(ns::Array{ns::Date{12.5}, ns::Data{'h', 'i'}, ns::Value::object(std::make_shared<int>(1))}),
              R"([12.5,"aGk=",null])");
    EXPECT_EQ(ns::toJSON(std::numeric_limits<double>::infinity()), "null");
    // The byte FF is replaced by U+FFFD, the bytes EF BF BD, so the output stays valid UTF-8.
    EXPECT_EQ(ns::toJSON(std::string("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
}

// Compact text is written without the library's tree: it must still be the library's text, escapes,
// number forms and key order included, and a dictionary given as such writes as its value does.
TEST(Json, CompactTextKeepsTheLibrarysForms) {
    // The real 1.0 keeps its .0, without which it would read back as an integer. Keys are ordered
    // by their bytes, so B comes before aa, and the key with FF comes after aa.
    const struct {
        ns::Value value;
        const char* text;
    } cases[] = {
        {ns::Array{}, "[]"},
        {ns::Dictionary{}, "{}"},
        {ns::Array{ns::Array{}, ns::Dictionary{}, ns::Array{ns::Value()}}, "[[],{},[null]]"},
        {ns::Array{1.0, -0.0, 0.1, 1e300, 2.5e-8, INT64_MIN, INT64_MAX, false},
         "[1.0,-0.0,0.1,1e+300,2.5e-08,-9223372036854775808,9223372036854775807,false]"},
        {std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é 😀"), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é 😀\""},
        {ns::Dictionary{{"b\n", 1}, {"a\xff", ns::Array{"x"}}, {"B", ns::Dictionary{{"", ns::Value()}}}, {"aa", 2}},
         "{\"B\":{\"\":null},\"aa\":2,\"a\xEF\xBF\xBD\":[\"x\"],\"b\\n\":1}"},
        {ns::Dictionary{{"d", ns::Date{-1.5}}, {"n", std::nan("")}, {"t", ns::Data{0, 0xff}}},
         R"({"d":-1.5,"n":null,"t":"AP8="})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ns::toJSON(c.value), c.text);
        if (c.value.isDictionary()) {
            EXPECT_EQ(ns::toJSON(c.value.asDictionary()), c.text);
        }
        auto back = ns::parseJSON(ns::toJSON(c.value, true));
        ASSERT_TRUE(back) << c.text;
        // Texts are compared, not values, because a date, data or NaN reads back as a number, a
        // string or null; the text written from those is the same again.
        EXPECT_EQ(ns::toJSON(*back), ns::toJSON(c.value)) << c.text;
    }
}

// The spelling decides the kind: 1.0 and 1e2 are reals although whole, and -0 is an integer.
// 18446744073709551615 is 2^64 - 1, above the int64 limit of 9223372036854775807, and becomes a
// real.
TEST(Json, ReadsNumbersByTheirForm) {
    auto v = ns::parseJSON(R"([1, 1.0, 1e2, -0, 18446744073709551615])");
    ASSERT_TRUE(v);
    const auto& a = v->asArray();
    EXPECT_TRUE(a[0].isInteger());
    EXPECT_TRUE(a[1].isReal());
    EXPECT_TRUE(a[2].isReal());
    EXPECT_TRUE(a[3].isInteger());
    EXPECT_TRUE(a[4].isReal());  // beyond int64
}

// Plain text is read without the library; the same document written with escapes, fractions or
// spacing the plain reading does not take goes through the library. Both must give one value.
TEST(Json, PlainAndEscapedFormsOfADocumentReadAlike) {
    const struct {
        const char* plain;
        const char* other;
    } cases[] = {
        {R"({"corvaneKeyWords":["Urgent","Read later"],"corvaneProject":"Conference"})",
         R"({"corvaneKeyWords":["Urg\u0065nt","Read later"],"corvaneProject":"Conference"})"},
        {R"( { "a" : [ 1 , -2 , 0 , -0 , 123456789012345678 ] , "b" : { } , "c" : [ ] } )",
         "{\"a\":[1,-2,0,-0,123456789012345678],\"b\":{},\"c\":[],\"\\u0064\":1}"},
        {R"({"t":true,"f":false,"n":null,"s":""})", R"({"t":true,"f":false,"n":null,"s":"\u0000x","s":""})"},
        {R"({"a":"x","a":"y"})", R"({"a":"x","a":"\u0079"})"},
        {"[[[[\"deep\"]]]]", "[[[[\"d\\u0065ep\"]]]]"},
    };
    for (const auto& c : cases) {
        auto plain = ns::parseJSON(c.plain);
        auto other = ns::parseJSON(c.other);
        ASSERT_TRUE(plain && other) << c.plain;
        // One case carries an extra key d, spelled with an escape, that its plain form lacks; it
        // is erased so that the rest can be compared.
        if (std::string_view(c.other).find("\\u0064") != std::string_view::npos) other->mutableDictionary()->erase("d");
        EXPECT_EQ(*plain, *other) << c.plain;
        EXPECT_EQ(ns::toJSON(*plain), ns::toJSON(*other)) << c.plain;
    }
    // Whole numbers past 18 digits, fractions and exponents keep the library's forms.
    auto numbers = ns::parseJSON("[1234567890123456789, 9223372036854775807, -9223372036854775808, 2.5, 1e2]");
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->asArray()[0], ns::Value(int64_t{1234567890123456789}));
    // Both ends of int64 must come through exactly; a detour through a double would round
    // 9223372036854775807 up to 2^63, which no longer fits.
    EXPECT_EQ(numbers->asArray()[1], ns::Value(INT64_MAX));
    EXPECT_EQ(numbers->asArray()[2], ns::Value(INT64_MIN));
    EXPECT_TRUE(numbers->asArray()[3].isReal());
    EXPECT_TRUE(numbers->asArray()[4].isReal());
    // What is not JSON stays refused, with the library's words.
    for (const char* bad : {"[1,]", "{\"a\":1,}", "01", "-", "[1] x", "tru", "{\"a\" 1}", "\"tab\there\""}) {
        ns::Error error;
        EXPECT_FALSE(ns::parseJSON(bad, &error)) << bad;
        EXPECT_NE(error.message.find("Invalid JSON"), std::string::npos) << bad;
    }
}

TEST(Json, RejectsMalformedText) {
    for (std::string_view bad : std::initializer_list<std::string_view>{"", "{", "[1,]", "{'a':1}", "[1] x", "nul",
                                                                        std::string_view("\"a\0\"", 4)}) {
        ns::Error error;
        EXPECT_FALSE(ns::parseJSON(bad, &error)) << bad;
        EXPECT_EQ(error.code, 3840) << bad;
    }
    // The brackets balance, so depth is the only reason to refuse this text. Reading it by
    // unbounded recursion could exhaust the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(ns::parseJSON(deep));
}

TEST(SystemLog, KeepsABoundedRingAndFeedsTheSink) {
    ns::SystemLog::clearCaptured();
    std::vector<std::string> seen;
    // The sink can be called from the four threads below, so seen is guarded; it is read without
    // the lock only after the threads are joined.
    std::mutex seenMutex;
    ns::SystemLog::setSink([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back(line);
    });
    ns::SystemLog::log("quenbry.Corvane", "database", "opened");
    EXPECT_EQ(ns::SystemLog::capturedLines(), std::vector<std::string>{"quenbry.Corvane [database] opened"});

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) ns::SystemLog::log("s", "c", std::to_string(t) + ":" + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    // The sink refers to seen and seenMutex, locals of this test, so it must be gone before they
    // are. The line logged next must not reach it: seen holds 1 + 4 × 500 = 2001 lines.
    ns::SystemLog::setSink(nullptr);
    ns::SystemLog::log("s", "c", "after the sink is gone");

    EXPECT_EQ(seen.size(), 2001u);
    auto lines = ns::SystemLog::capturedLines();
    // 2002 lines were logged since the clearing, and the capture holds exactly its capacity, with
    // the newest line last.
    EXPECT_EQ(lines.size(), ns::SystemLog::kCapacity);
    EXPECT_EQ(lines.back(), "s [c] after the sink is gone");
    ns::SystemLog::clearCaptured();
    EXPECT_TRUE(ns::SystemLog::capturedLines().empty());
}

}  // namespace
