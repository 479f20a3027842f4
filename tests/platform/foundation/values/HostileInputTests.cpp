// Bytes from outside (message files, attributes, export files) through the JSON and property-list
// readers: each answers a value or none, drops what it cannot represent with one log line, and
// never throws or aborts. Files under tests/fixtures/readers/ are also the fuzzers' seeds; every
// input a fuzzer found to break a reader belongs there with a case below.
#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>

#include <functional>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"

namespace {

// A file that cannot be read is recorded as a failure under its name and gives an empty text, so
// the table of cases is still built and the other cases still run.
std::string fixture(const std::string& name) {
    auto bytes = ns::readFile(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/readers/" + name);
    EXPECT_TRUE(bytes) << name;
    return bytes.value_or("");
}

bool loggedContaining(const std::string& text) {
    for (const auto& line : ns::SystemLog::capturedLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// A binary property list from its objects' bytes: two-byte offsets, one-byte references.
std::string bplist(const std::vector<std::string>& objects, uint64_t top = 0) {
    std::string b = "bplist00";
    std::vector<size_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(b.size());
        b += object;
    }
    const size_t table = b.size();
    // High byte first: the header is eight bytes long, so the first object's offset is stored as
    // 00 08. Two bytes reach only 65535, so no object given may start past that.
    for (size_t offset : offsets) b += {static_cast<char>(offset >> 8), static_cast<char>(offset & 0xFF)};
    // The trailer takes the last 32 bytes: six zeros, the two size bytes, then object count, top
    // object and table offset at eight bytes each. It is found by counting back from the end, so
    // nothing may be appended after it.
    b += std::string(6, '\0');
    b += "\x02\x01";
    for (uint64_t v : {uint64_t{objects.size()}, top, uint64_t{table}})
        for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
    return b;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The strings below with a NUL inside are built from explicit lengths.
std::string bytes(const char* text, size_t n) { return std::string(text, n); }

// One input and what its reading must give. When logged is left null the log is not checked, so
// such a case says nothing about whether a line was written.
struct Case {
    const char* what;
    std::string input;
    // Checks the value read (none when the reader must refuse the whole input).
    std::function<void(const std::optional<ns::Value>&)> check;
    const char* logged = nullptr;  // a text one log line must hold
};

// Runs each case through read with a cleared log and a fresh error, then lets the case judge the
// value. An ASSERT inside a check leaves only that check, so the log text is still compared and
// the later cases still run.
void runCases(const std::vector<Case>& cases,
              const std::function<std::optional<ns::Value>(std::string_view, ns::Error*)>& read) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ns::SystemLog::clearCaptured();
        ns::Error error;
        std::optional<ns::Value> value;
        EXPECT_NO_THROW(value = read(c.input, &error));
        if (!value) {
            EXPECT_FALSE(error.message.empty());
        }
        c.check(value);
        if (c.logged) {
            EXPECT_TRUE(loggedContaining(c.logged)) << c.logged;
        }
    }
}

auto none = [](const std::optional<ns::Value>& v) { EXPECT_FALSE(v) << v->description(); };

// A string or key holding U+0000 costs only itself when something around it can stay, but the
// whole input when it is the top value. Numbers past the double range, bytes that are not UTF-8,
// lone surrogates and too deep nesting refuse the whole input. The depth limit is pinned from both
// sides: 513 nested arrays are read and 514 are refused.
TEST(HostileInput, JsonReader) {
    const std::vector<Case> cases = {
        {"ordinary tag JSON", fixture("json/tags.json"),
         [](const auto& v) {
             ASSERT_TRUE(v);
             EXPECT_EQ((*v)["corvanePriority"].asInteger(), 3);
             EXPECT_EQ((*v)["corvaneNote"].asString(), "see é");
         }},
        {"a number beyond the double range", fixture("json/overflow.json"), none},
        {"a negative one", "[-1e999]", none},
        {"an integer of 400 digits", fixture("json/huge-integer.json"), none},
        {"strings and keys holding U+0000 are left out", fixture("json/nul.json"),
         [](const auto& v) {
             ASSERT_TRUE(v);
             EXPECT_EQ(*v, ns::Value(ns::Dictionary{{"corvaneKeywords", ns::Array{"Plan"}}, {"ok", 2}}));
         },
         "3 string(s) holding U+0000"},
        {"a top-level string holding U+0000", "\"a\\u0000\"", none},
        {"bytes that are not UTF-8", "{\"corvaneProject\":\"Proj\xE9t\"}", none},
        {"nesting far beyond the limit", std::string(100000, '['), none},
        {"a key holding U+0000 leaves out its whole value", R"({"a\u0000":[["x\u0000"]],"b":["\u0000",1]})",
         [](const auto& v) {
             // Three strings here hold U+0000, but the one inside the value of the dropped key is
             // not counted: the key and the first element of b make the 2 in the log.
             ASSERT_TRUE(v);
             EXPECT_EQ(*v, ns::Value(ns::Dictionary{{"b", ns::Array{1}}}));
         },
         "2 string(s) holding U+0000"},
        {"nesting at the limit", std::string(513, '[') + std::string(513, ']'), [](const auto& v) { EXPECT_TRUE(v); }},
        {"nesting one past the limit", std::string(514, '[') + std::string(514, ']'), none},
        {"a lone surrogate escape", "[\"\\ud800\"]", none},
    };
    runCases(cases, [](std::string_view text, ns::Error* error) { return ns::parseJSON(text, error); });
}

TEST(HostileInput, PropertyListReaders) {
    const ns::Date taggedDate{479640600};  // 2016-03-14 09:30:00 UTC
    auto sampleRead = [taggedDate](const std::optional<ns::Value>& v) {
        ASSERT_TRUE(v);
        EXPECT_EQ((*v)["corvane"]["corvaneTickleDate"].asDate(), taggedDate);
        EXPECT_EQ((*v)["gmailMessageID"].asInteger(), 1234567890123);
        EXPECT_EQ((*v)["name"].asString(), "Projét ✓");
        EXPECT_EQ((*v)["blob"].asData(), (ns::Data{0, 1, 255}));
    };
    auto year2100 = [](const std::optional<ns::Value>& v) {
        ASSERT_TRUE(v);
        // This is 2100-01-01 00:00:00 UTC, counted from 2001. The number is above 2147483647, the
        // end of a signed 32-bit integer, so a reader passing it through one would land on another
        // date.
        EXPECT_EQ((*v)["when"].asDate().seconds, 3124137600.0);
    };
    // An array holding itself; and 40 arrays each holding the next one twice, which would expand to
    // 2^40 values if read naively.
    std::vector<std::string> doubling;
    // A2 marks an array of two references. Object 0 names object 1 twice, and so on up to object
    // 39, which names object 40, the integer 7 added after the loop.
    for (int i = 0; i < 40; ++i) doubling.push_back({'\xA2', static_cast<char>(i + 1), static_cast<char>(i + 1)});
    doubling.push_back("\x10\x07");
    std::string laughs = R"(<?xml version="1.0"?>
<!DOCTYPE plist [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>
<plist><array><string>&b;</string><string>kept</string></array></plist>)";

    // In the binary cases the high half of an object's first byte gives its kind and the low half
    // its length: A2 is an array of two, 56 six ASCII bytes, 61 one UTF-16 unit, and a low half of
    // F means that the length follows as an integer. For integers the low half is a power of two:
    // 14 takes 2^4 bytes, here holding 2^64. A bad element is left out of its array, while a bad
    // top value or a broken structure refuses the whole input.
    const std::vector<Case> cases = {
        {"a sample written as XML", fixture("plist/sample.xml"), sampleRead},
        {"a sample written as binary", fixture("plist/sample.bplist"), sampleRead},
        {"a binary date in 2100 does not wrap", fixture("plist/date-2100.bplist"), year2100},
        {"an XML date in 2100 does not wrap", fixture("plist/date-2100.xml"), year2100},
        {"a binary date of 1e300 is left out", fixture("plist/date-1e300.bplist"),
         [](const auto& v) {
             ASSERT_TRUE(v);
             EXPECT_EQ(*v, ns::Value(ns::Dictionary{{"keep", 1}}));
         },
         "a date is outside the years 1 to 9999"},
        {"XML strings and keys referring to U+0000", fixture("plist/nul-string.xml"),
         [](const auto& v) {
             ASSERT_TRUE(v);
             EXPECT_EQ(*v, ns::Value(ns::Dictionary{{"corvane", ns::Dictionary{{"corvanePriority", 2}}}}));
         },
         "2 value(s) that cannot be represented; the first: a string holds U+0000"},
        {"UTF-16 strings and keys holding U+0000", fixture("plist/utf16-nul.bplist"),
         [](const auto& v) {
             ASSERT_TRUE(v);
             EXPECT_EQ(*v, ns::Value(ns::Dictionary{{"keep", "é"}}));
         },
         "a string holds U+0000"},
        {"a raw NUL byte in XML", bytes("<plist><string>a\0b</string></plist>", 35), none},
        {"an ASCII string holding NUL",
         bplist({"\xA2\x01\x02",
                 bytes("\x52"
                       "a\0",
                       3),
                 "\x51x"}),
         [](const auto& v) { EXPECT_EQ(v, ns::Value(ns::Array{"x"})); }},
        {"a string that is not UTF-8", bplist({"\xA2\x01\x02", "\x56Proj\xE9t", "\x51x"}),
         [](const auto& v) { EXPECT_EQ(v, ns::Value(ns::Array{"x"})); }, "not valid UTF-8"},
        {"an unpaired surrogate", bplist({bytes("\x61\xD8\x00", 3)}), none},
        {"an array holding itself", bplist({bytes("\xA2\x00\x01", 3), "\x10\x05"}),
         [](const auto& v) { EXPECT_EQ(v, ns::Value(ns::Array{5})); }, "a collection is referenced twice"},
        {"doubling arrays are read once each", bplist(doubling), [](const auto& v) { ASSERT_TRUE(v); },
         "a collection is referenced twice"},
        {"a reference past the objects", bplist({"\xA2\x01\x09", "\x10\x05"}),
         [](const auto& v) { EXPECT_EQ(v, ns::Value(ns::Array{5})); }, "outside the property list"},
        {"a length running past the end", bplist({"\x4F\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"}), none},
        {"a trailer claiming more objects than fit",
         [] {
             std::string b = bplist({"\x10\x05"});
             // The object count is the first of the three closing numbers, 24 bytes from the end,
             // and is stored high byte first, so adding 7 reaches its lowest byte. The count goes
             // from 1 to 127 while the table still holds one offset.
             b[b.size() - 24 + 7] = '\x7F';
             return b;
         }(),
         none},
        {"an integer wider than 64 bits",
         bplist({std::string("\x14") + std::string(7, '\0') + "\x01" + std::string(8, '\0')}), none},
        {"XML numbers beyond their ranges",
         "<plist><array><integer>99999999999999999999</integer><real>1e999</real><integer>-9223372036854775808"
         "</integer></array></plist>",
         [](const auto& v) { EXPECT_EQ(v, ns::Value(ns::Array{INT64_MIN})); }, "2 value(s)"},
        {"XML dates outside the calendar",
         "<plist><array><date>2016-02-30T00:00:00Z</date><date>0000-01-01T00:00:00Z</date>"
         "<date>9999-12-31T23:59:59Z</date></array></plist>",
         [](const auto& v) {
             ASSERT_TRUE(v);
             // Only the last of the three dates is kept: February has no 30th and year 0 is out of
             // range. The size is asserted first because the next line reads element 0.
             ASSERT_EQ(v->asArray().size(), 1u);
             EXPECT_EQ(v->asArray()[0].asDate().seconds, 252423993599.0);
         }},
        {"entities defined in the document are not expanded", laughs,
         [](const auto& v) { EXPECT_EQ(v, ns::Value(ns::Array{"kept"})); }, "unknown entity"},
        {"a dictionary key without value", "<plist><dict><key>a</key></dict></plist>", none},
        {"nesting beyond the limit", "<plist>" + repeated("<array>", 600) + repeated("</array>", 600) + "</plist>",
         none},
    };
    runCases(cases, [](std::string_view bytes, ns::Error* error) { return ns::propertyListFromData(bytes, error); });
}

// A value read by key that is the dictionary being read, or a collection the document holds twice,
// is dropped: the other keys' values are still read.
TEST(HostileInput, DictionaryValuesReadByKeyRefuseCycles) {
    // {"a": <the top dictionary>, "b": 5, "c": ["x"], "d": <the same array>}
    const std::string b = bplist({bytes("\xD4\x01\x02\x03\x04\x00\x05\x06\x06", 9),
                                  "\x51"
                                  "a",
                                  "\x51"
                                  "b",
                                  "\x51"
                                  "c",
                                  "\x51"
                                  "d",
                                  "\x10\x05", "\xA1\x07",
                                  "\x51"
                                  "x"});
    // Object 0 lists its keys as objects 1 to 4 and its values as 0, 5, 6, 6. So a leads back to
    // the dictionary itself and is dropped, b gives 5, c reaches object 6 first and gets the
    // array, and d finds it already used. A dropped value leaves a null slot, which keeps the
    // results in line with the keys.
    std::vector<ns::Value> values;
    ASSERT_TRUE(ns::dictionaryValuesFromData(b, {"a", "b", "c", "d"}, values));
    EXPECT_EQ(ns::Value(values),
              ns::Value(ns::Array{ns::Value(), ns::Value(5), ns::Value(ns::Array{"x"}), ns::Value()}))
        << ns::Value(values).description();
}

// Text that is not UTF-8 is tried as a value and as a key, and a NUL inside an array.
// isPropertyList and the writer must agree: the first says no and the second gives empty data, its
// sign of failure.
TEST(HostileInput, PropertyListWritersRefuseTextsTheyWouldChange) {
    for (auto format : {ns::PlistFormat::XML, ns::PlistFormat::Binary}) {
        for (const ns::Value& bad :
             {ns::Value(ns::Dictionary{{"corvaneProject", "Proj\xE9t"}}), ns::Value(ns::Dictionary{{"Proj\xE9t", 1}}),
              ns::Value(ns::Array{bytes("a\0b", 3)})}) {
            EXPECT_FALSE(ns::isPropertyList(bad)) << bad.description();
            EXPECT_TRUE(ns::dataFromPropertyList(bad, format).empty()) << bad.description();
        }
        // Characters outside the basic plane survive the UTF-16 form.
        const ns::Value good(ns::Dictionary{{"corvaneProject", "Proj😀t é"}});
        // The emoji takes two UTF-16 units, D83D DE00, so the binary form must write a surrogate
        // pair and join it again on reading.
        EXPECT_EQ(ns::propertyListFromData(ns::dataFromPropertyList(good, format)), good);
    }
}

}  // namespace
