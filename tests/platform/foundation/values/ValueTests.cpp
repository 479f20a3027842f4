/*
 * Pins down how a Value is built, converted, compared and copied. Lenient readings such as
 * integerValue and boolValue turn text and numbers into a best guess, whereas the exact accessors
 * give an empty result when the kind differs. The later tests build nested arrays and dictionaries
 * to show that equality looks inside them and that changing a copy leaves its source alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/foundation/Value.h"

namespace {

// Leading blanks, a sign and zeros are passed over, and the next character decides: "+0007"
// reaches 7 and is true, while "0.5" stops at the point and is false although the number is not
// zero.
TEST(Value, BoolValueReadsStringsLikeThePlatform) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"YES", true},  {"yes", true},   {"true", true},  {"T", true},      {"1", true},   {" 12", true},
        {"-3", true},   {"+0007", true}, {"\t\nY", true}, {"no", false},    {"NO", false}, {"0", false},
        {"0.5", false}, {"", false},     {"   ", false},  {"false", false}, {"x1", false}, {"000", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ns::Value(c.text).boolValue(), c.expected) << '"' << c.text << '"';
}

TEST(Value, LenientNumberReadings) {
    // One value with its three lenient readings. Text gives its longest leading number, so
    // "+1.5e3x" is 1 as an integer, which stops at the point, but 1500 as a double. Out-of-range
    // numbers clamp to the int64_t limits instead of wrapping, and fractions are cut toward zero,
    // so -2.7 becomes -2.
    struct Case {
        ns::Value value;
        int64_t integer;
        double real;
        bool boolean;
    } cases[] = {
        {"12abc", 12, 12, true},
        {"  -42", -42, -42, true},
        {"3.9", 3, 3.9, true},
        {"+1.5e3x", 1, 1500, true},
        {"abc", 0, 0, false},
        {"--5", 0, 0, false},  // one sign only
        {"+-5", 0, 0, false},
        {"99999999999999999999", std::numeric_limits<int64_t>::max(), 1e20, true},
        {"-99999999999999999999", std::numeric_limits<int64_t>::min(), -1e20, true},
        {-2.7, -2, -2.7, true},
        {1e300, std::numeric_limits<int64_t>::max(), 1e300, true},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0, true},
        {true, 1, 1, true},
        {0, 0, 0, false},
        {ns::Value(), 0, 0, false},
        {ns::Array{1}, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.description());
        EXPECT_EQ(c.value.integerValue(), c.integer);
        // NaN equals nothing, itself included, so its row ends after the integer check and its
        // last two columns are not compared.
        if (c.value.isReal() && std::isnan(c.value.asReal())) continue;
        EXPECT_DOUBLE_EQ(c.value.doubleValue(), c.real);
        EXPECT_EQ(c.value.boolValue(), c.boolean);
    }
}

TEST(Value, LeadingNumbersStopAtTheEndOfTheView) {
    // Callers hand a slice of a larger buffer (a file's first line): the digits after it are not read.
    std::string_view line("1234\n5678", 4);
    EXPECT_EQ(ns::leadingInteger(line.substr(0, 2)), 12);
    EXPECT_EQ(ns::leadingInteger(line), 1234);
    // The view covers only "2.5" of the literal; reading on into the exponent would give 2500.
    EXPECT_DOUBLE_EQ(ns::leadingDouble(std::string_view("2.5e3", 3)), 2.5);
}

TEST(Value, StringValueFormatsNumbersAndDates) {
    EXPECT_EQ(ns::Value(42).stringValue(), "42");
    EXPECT_EQ(ns::Value(1.0).stringValue(), "1");
    EXPECT_EQ(ns::Value(0.1).stringValue(), "0.1");
    EXPECT_EQ(ns::Value(1e20).stringValue(), "1e+20");
    EXPECT_EQ(ns::Value(true).stringValue(), "1");
    EXPECT_EQ(ns::Value("as is").stringValue(), "as is");
    // Dates count seconds from 2001-01-01 00:00:00 UTC: 86400 is one day and 3661 is 1 h 1 min 1
    // s, which gives 01:01:01 on January 2.
    EXPECT_EQ(ns::Value(ns::Date{86400 + 3661}).stringValue(), "2001-01-02 01:01:01 +0000");
    EXPECT_EQ(ns::Value(ns::Data{1}).stringValue(), "");
}

TEST(Value, ExactAccessorsGiveEmptyValuesOnKindMismatch) {
    const ns::Value number = 5;
    EXPECT_EQ(number.asString(), "");
    EXPECT_TRUE(number.asArray().empty());
    EXPECT_TRUE(number.asDictionary().empty());
    // Even an integer is not widened here: asReal on 5 gives 0.0, so code that accepts either
    // number kind needs doubleValue instead.
    EXPECT_EQ(number.asReal(), 0.0);
    EXPECT_EQ(number.asInteger(), 5);
    EXPECT_TRUE(number["key"].isNull());
    EXPECT_EQ(ns::Value("5").asInteger(), 0);
}

TEST(Value, KindsOfConstructedValues) {
    // The constructors must keep neighbouring C++ types apart: true must not become an Integer,
    // nor a string literal a Bool through pointer conversion.
    struct Case {
        ns::Value value;
        ns::Value::Kind kind;
    } cases[] = {
        {ns::Value(), ns::Value::Kind::Null},
        {nullptr, ns::Value::Kind::Null},
        {true, ns::Value::Kind::Bool},
        {7, ns::Value::Kind::Integer},
        {uint64_t{7}, ns::Value::Kind::Integer},
        {size_t{7}, ns::Value::Kind::Integer},
        {2.5, ns::Value::Kind::Real},
        {"s", ns::Value::Kind::String},
        {std::string("s"), ns::Value::Kind::String},
        {ns::Date{1}, ns::Value::Kind::Date},
        {ns::Data{1}, ns::Value::Kind::Data},
        {ns::Array{}, ns::Value::Kind::Array},
        {ns::Dictionary{}, ns::Value::Kind::Dictionary},
        {ns::Value::object(std::make_shared<int>(1)), ns::Value::Kind::Object},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.kind(), c.kind) << c.value.description();
    // A Bool counts as a number, but text made of digits does not.
    EXPECT_TRUE(ns::Value(true).isNumber());
    EXPECT_FALSE(ns::Value("1").isNumber());
}

TEST(Value, EqualityIsDeepAndNumeric) {
    EXPECT_EQ(ns::Value(1), ns::Value(1.0));
    EXPECT_EQ(ns::Value(true), ns::Value(1));
    EXPECT_NE(ns::Value(1), ns::Value(1.5));
    EXPECT_NE(ns::Value(1), ns::Value("1"));
    EXPECT_NE(ns::Value(), ns::Value(0));
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. Converting the integer to double
    // would round it to 2^53 and make the two sides equal, so the comparison has to be exact.
    EXPECT_NE(ns::Value(int64_t{9007199254740993}), ns::Value(9007199254740992.0));
    const ns::Value a = ns::Dictionary{{"k", ns::Array{1, "x", ns::Dictionary{{"d", ns::Data{1, 2}}}}}};
    // Differs from a only in holding 1.0 instead of 1 inside the nested array, so the numeric rule
    // must apply at depth too.
    ns::Value b = ns::Dictionary{{"k", ns::Array{1.0, "x", ns::Dictionary{{"d", ns::Data{1, 2}}}}}};
    EXPECT_EQ(a, b);
    (*b.mutableDictionary())["k"].mutableArray()->push_back(3);
    EXPECT_NE(a, b);
}

TEST(Value, CopiesAreIndependent) {
    ns::Value original = ns::Dictionary{{"list", ns::Array{1}}};
    ns::Value copy = original;
    (*copy.mutableDictionary())["list"].mutableArray()->push_back(2);
    // The append went through the copy's nested array, so a copy that still shared inner storage
    // would show 2 here.
    EXPECT_EQ(original["list"].count(), 1u);
    EXPECT_EQ(copy["list"].count(), 2u);

    ns::Value moved = std::move(copy);
    EXPECT_EQ(moved["list"].count(), 2u);
    ns::Value again = copy;  // a moved-from value stays usable
    EXPECT_EQ(again.count(), 0u);
    // mutableArray gives null for another kind instead of turning the value into an array, so
    // callers must know the kind or check the pointer.
    EXPECT_EQ(ns::Value(5).mutableArray(), nullptr);
}

TEST(Value, ObjectsComeBackOnlyAsTheirOwnType) {
    struct Thing {
        int n = 4;
    };
    auto thing = std::make_shared<Thing>();
    const ns::Value v = ns::Value::object(thing);
    // The value hands back the same shared object, not a copy, and gives null when asked for a
    // different type.
    EXPECT_EQ(v.asObject<Thing>(), thing);
    EXPECT_EQ(v.asObject<int>(), nullptr);
    EXPECT_EQ(ns::Value(3).asObject<Thing>(), nullptr);
    EXPECT_EQ(v, ns::Value::object(thing));
    // Objects compare by identity: two separate Things with equal contents are different values.
    EXPECT_NE(v, ns::Value::object(std::make_shared<Thing>()));
    // An empty pointer becomes a Null value, so an Object value never starts out holding nothing.
    EXPECT_TRUE(ns::Value::object(std::shared_ptr<Thing>()).isNull());
}

}  // namespace
