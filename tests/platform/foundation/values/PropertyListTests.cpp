/*
 * Checks property lists in both forms: what is written must read back with value and kind intact,
 * hand-made documents must be understood, and bad input or values must be refused. Values pass
 * through dataFromPropertyList or the append functions into bytes, and propertyListFromData finds
 * the form from those bytes. The direct reader and writers have a counterpart in plist_detail, and
 * their tests require equal results from both, down to the bytes or the dropped values. A refusal
 * shows as empty data, false or none, and must leave existing files and buffers as they were.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/PropertyListReaders.h"
#include "tests/platform/foundation/values/TempHome.h"

namespace {

// Holds values that survive both forms, so one expected value serves the tests that use it: the
// date has whole seconds, because XML drops fractions, and 0.25 is exact in binary. The value 2^40
// is past 32 bits. There is no null, which has no property-list form.
ns::Value sample() {
    return ns::Dictionary{
        {"name", "Corvane ✓"},
        {"count", 42},
        {"negative", -7},
        {"big", int64_t{1} << 40},
        {"ratio", 0.25},
        {"on", true},
        {"off", false},
        {"when", ns::Date{600000000}},
        {"bytes", ns::Data{0, 1, 2, 255}},
        {"empty", ns::Dictionary{}},
        {"list", ns::Array{"a", 1, ns::Array{ns::Dictionary{{"deep", "yes"}}}}},
    };
}

class PropertyListFormats : public ::testing::TestWithParam<ns::PlistFormat> {};

TEST_P(PropertyListFormats, RoundTripsEveryKindThroughFiles) {
    TempHome home;
    const std::string path = home.file("sample.plist");
    ns::Error error;
    ASSERT_TRUE(ns::writePropertyListFile(path, sample(), GetParam(), &error)) << error.message;
    auto back = ns::readPropertyListFile(path, &error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, sample()) << back->description();
    // Kinds survive, not only numeric equality.
    EXPECT_TRUE((*back)["count"].isInteger());
    EXPECT_TRUE((*back)["ratio"].isReal());
    EXPECT_TRUE((*back)["on"].isBool());
    EXPECT_EQ((*back)["negative"].asInteger(), -7);
    // The write left only the target behind.
    EXPECT_EQ(ns::contentsOfDirectory(home.path()), std::vector<std::string>{"sample.plist"});
}

INSTANTIATE_TEST_SUITE_P(Both, PropertyListFormats, ::testing::Values(ns::PlistFormat::XML, ns::PlistFormat::Binary));

TEST(PropertyList, FormatIsDetectedFromTheBytes) {
    auto xml = ns::dataFromPropertyList(sample(), ns::PlistFormat::XML);
    auto bin = ns::dataFromPropertyList(sample(), ns::PlistFormat::Binary);
    ASSERT_FALSE(xml.empty());
    ASSERT_GE(bin.size(), 8u);
    EXPECT_EQ(std::string(bin.begin(), bin.begin() + 8), "bplist00");
    // A failed read becomes a null value, which differs from the sample, so the test fails without
    // dereferencing none.
    EXPECT_EQ(ns::propertyListFromData(xml).value_or(ns::Value()), sample());
    EXPECT_EQ(ns::propertyListFromData(bin).value_or(ns::Value()), sample());
}

TEST(PropertyList, DateFractionsSurviveBinaryButXmlKeepsWholeSeconds) {
    const ns::Value date = ns::Date{-86400.25};  // before the reference date
    auto bin = ns::propertyListFromData(ns::dataFromPropertyList(date, ns::PlistFormat::Binary));
    auto xml = ns::propertyListFromData(ns::dataFromPropertyList(date, ns::PlistFormat::XML));
    ASSERT_TRUE(bin && xml);
    EXPECT_NEAR(bin->asDate().seconds, -86400.25, 1e-6);
    // -86400.25 becomes -86400; rounding down would give -86401.
    EXPECT_EQ(xml->asDate().seconds, -86400);
}

TEST(PropertyList, ReadsHandWrittenXml) {
    const std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>ProductVersion</key>
	<string>10.13.6</string>
	<key>Build</key>
	<integer>3445</integer>
	<key>Enabled</key>
	<true/>
	<key>Since</key>
	<date>2001-01-02T00:00:00Z</date>
	<key>Blob</key>
	<data>AAEC</data>
	<key>Items</key>
	<array><real>1.5</real><string>a &amp; b</string></array>
</dict>
</plist>
)";
    auto value = ns::propertyListFromData(std::string_view(text));
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["ProductVersion"].asString(), "10.13.6");
    EXPECT_EQ((*value)["Build"].asInteger(), 3445);
    EXPECT_TRUE((*value)["Enabled"].asBool());
    EXPECT_EQ((*value)["Since"].asDate(), ns::Date{86400});
    EXPECT_EQ((*value)["Blob"].asData(), (ns::Data{0, 1, 2}));
    EXPECT_EQ((*value)["Items"], (ns::Value(ns::Array{1.5, "a & b"})));
}

// A binary property list assembled byte by byte, as other software writes them:
// {"a": 1, "d": <date 86400.5>, "u": "é" (stored as UTF-16)}.
// A string's text comes over in pieces between its references: each piece and each reference in
// place, with CDATA sections among them; a bad reference leaves the string out.
TEST(PropertyList, XmlStringsDecodeTheirReferencesInPlace) {
    // The CDATA case shows what decoding in place means: &amp; inside the section stays as five
    // characters, while the same reference after it becomes one ampersand. The four cases without
    // text have a lone ampersand, an entity XML does not define, U+0000 and a surrogate.
    struct Case {
        const char* element;
        std::optional<std::string> text;  // none: the string is left out
    } cases[] = {
        {"<string>plain text</string>", "plain text"},
        {"<string>&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos;</string>", "<a> & \"b\" 'c'"},
        {"<string>x&#65;y&#x42;z&#x1F600;</string>", "xAyBz\xF0\x9F\x98\x80"},
        {"<string>&amp;</string>", "&"},
        {"<string>head <![CDATA[<raw &amp;>]]> tail&amp;</string>", "head <raw &amp;> tail&"},
        {"<string>a & b</string>", std::nullopt},
        {"<string>a &nbsp; b</string>", std::nullopt},
        {"<string>a &#0; b</string>", std::nullopt},
        {"<string>a &#xD800; b</string>", std::nullopt},
    };
    for (const Case& c : cases) {
        // The element sits in an array so that a dropped string leaves an empty array behind,
        // while a refused document would give no value at all.
        const std::string text = std::string("<plist version=\"1.0\"><array>") + c.element + "</array></plist>";
        auto value = ns::propertyListFromData(std::string_view(text));
        ASSERT_TRUE(value && value->isArray()) << c.element;
        if (c.text) {
            ASSERT_EQ(value->asArray().size(), 1u) << c.element;
            EXPECT_EQ(value->asArray().front().asString(), *c.text) << c.element;
        } else {
            EXPECT_TRUE(value->asArray().empty()) << c.element;
        }
    }
}

// XML in the common form is read straight from its bytes; whatever that reading does not take goes
// through the document tree. Either way a document reads the same: its value, error and drops.
TEST(PropertyList, XmlReadsAlikeDirectlyAndThroughTheDocumentTree) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD "
        "PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    auto wrapped = [&](const std::string& body) { return head + "<plist version=\"1.0\">\n" + body + "\n</plist>\n"; };
    // The test compares two readings and does not say what either should be, so refused documents
    // belong here as well as accepted ones. The entries are points where a reading by bytes could
    // go its own way, such as line breaks inside base64, hexadecimal integers, self-closing
    // elements, repeated and empty keys, text between elements and elements left open.
    std::vector<std::string> documents = {
        wrapped("<dict>\n\t<key>corvane</key>\n\t<dict>\n\t\t<key>corvaneKeyWords</key>\n\t\t<array>\n\t\t\t<string>"
                "Invoice</string>\n\t\t</array>\n\t</dict>\n\t<key>flags</key>\n\t<integer>1012139</integer>\n</dict>"),
        wrapped(
            "<array><string>  </string><string></string><string/><key>k</key><dict/><array/><true/><false/>"
            "<real> 2.5 </real><integer>0x1F</integer><date>2001-01-02T00:00:00Z</date><data>AA\nEC</data></array>"),
        wrapped("<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer><key></key><string>e</string>"
                "</dict>"),
        wrapped("<array><string>&lt;&amp;&gt; &#x1F600; a > b</string></array>"),
        "<dict><key>bare</key><string>top</string></dict>",
        "<plist><string>only</string></plist>",
        // Taken by the document tree only, or refused there.
        wrapped("<dict>\r\n<key>crlf</key><string>a\r\nb</string></dict>"),
        wrapped("<array><!-- note --><string>a<![CDATA[<b>]]></string></array>"),
        wrapped("<array><string kind=\"x\">attribute</string><true>yes</true></array>"),
        wrapped("<array><string>one</string></array><string>two</string>"),
        wrapped("<array>text<string>x</string></array>"),
        wrapped("<array><integer>nine</integer><string>a & b</string><date>2016-02-30T00:00:00Z</date></array>"),
        wrapped("<dict><key>a</key></dict>"),
        wrapped("<dict><string>no key</string><string>v</string></dict>"),
        wrapped("<array><string>open</array>"),
        wrapped("<array><unknown/></array>"),
        head + "<plist version=\"1.0\"/>",
        "\xEF\xBB\xBF<plist><string>marked</string></plist>",
        "<!DOCTYPE plist [<!ENTITY a \"x\">]><plist><string>&a;</string></plist>",
        "<plist>   </plist>",
        [] {
            std::string deep;
            for (int i = 0; i < 600; ++i) deep += "<array>";
            for (int i = 0; i < 600; ++i) deep += "</array>";
            return "<plist>" + deep + "</plist>";
        }(),
    };
    for (const ns::Value& value :
         {sample(), ns::Value(ns::Dictionary{{"corvane", ns::Dictionary{{"note", "a<b>&c"}}}})}) {
        const ns::Data written = ns::dataFromPropertyList(value, ns::PlistFormat::XML);
        documents.emplace_back(written.begin(), written.end());
    }
    for (const std::string& document : documents) {
        // readXML tries the direct reading and hands over what it does not take; readXMLDocument
        // goes through the tree at once. Comparing the number of drops and the first reason as
        // well as the value catches a reading that gives the same result but would report it
        // differently.
        const ns::plist_detail::ReadResult direct = ns::plist_detail::readXML(document);
        const ns::plist_detail::ReadResult tree = ns::plist_detail::readXMLDocument(document);
        EXPECT_EQ(direct.value, tree.value) << document;
        EXPECT_EQ(direct.error, tree.error) << document;
        EXPECT_EQ(direct.dropped, tree.dropped) << document;
        EXPECT_EQ(direct.firstDropped, tree.firstDropped) << document;
    }
}

TEST(PropertyList, ReadsHandAssembledBinary) {
    std::string b = "bplist00";
    // D3 is a dictionary of three pairs. All key references come first, then the value references
    // in the same order, so key 1 goes with value 4.
    b += "\xD3\x01\x02\x03\x04\x05\x06";  // dictionary: key refs 1-3, value refs 4-6
    // The literals are split after 51 because a following a or d is a hex digit and would become
    // part of the escape.
    b += "\x51"
         "a"
         "\x51"
         "d"
         "\x51"
         "u";         // ASCII keys
    b += "\x10\x01";  // integer 1
    b += '\x33';      // date: big-endian double
    const double when = 86400.5;
    uint64_t bits;
    // Copies the double's bits into an integer so that the shifts below can put them out high byte
    // first, whatever the machine's byte order.
    std::memcpy(&bits, &when, sizeof bits);
    for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((bits >> shift) & 0xFF);
    b += std::string("\x61\x00\xE9", 3);  // UTF-16 string of one unit
    const size_t tableOffset = b.size();
    // The header is 8 bytes, so the dictionary starts at 08 and its 7 bytes end at 0F. The keys
    // take two bytes each (0F, 11, 13), the integer two (15), the date nine (17) and the string
    // three (20), which puts the table at hex 23, that is 35. A change in the length of an object
    // moves the offsets of those after it.
    b += std::string("\x08\x0F\x11\x13\x15\x17\x20", 7);  // object offsets
    b += std::string(6, '\0');                            // trailer: unused, sort version
    b += "\x01\x01";                                      // offset size, reference size
    auto be64 = [&](uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
    };
    be64(7);  // objects
    be64(0);  // top object
    be64(tableOffset);

    auto value = ns::propertyListFromData(std::string_view(b));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, (ns::Value(ns::Dictionary{{"a", 1}, {"d", ns::Date{86400.5}}, {"u", "é"}})))
        << value->description();
}

// One slot comes back for each asked key, in the order of the keys. The missing key gives a null
// slot in its place, so the values after it do not move up. The accented key must be found
// although the binary form stores it as UTF-16.
TEST(PropertyList, DictionaryValuesAreReadForTheAskedKeysOnly) {
    const ns::Value whole(ns::Dictionary{{"a", 1},
                                         {"b", ns::Array{ns::Value("x"), ns::Value(2)}},
                                         {"k\u00E9", "\u00E9t\u00E9"},  // a key stored as UTF-16
                                         {"z", ns::Dictionary{{"inner", true}}}});
    const std::vector<std::string> keys{"b", "missing", "k\u00E9", "z"};
    const std::vector<ns::Value> expected{whole["b"], ns::Value(), whole["k\u00E9"], whole["z"]};
    // The slots a read before left filled are all set again.
    std::vector<ns::Value> values{ns::Value("left over"), ns::Value(7)};
    for (const auto format : {ns::PlistFormat::Binary, ns::PlistFormat::XML}) {
        const ns::Data bytes = ns::dataFromPropertyList(whole, format);
        const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        ASSERT_TRUE(ns::dictionaryValuesFromData(view, keys, values));
        EXPECT_EQ(ns::Value(values), ns::Value(expected)) << ns::Value(values).description();
        // Asking for no keys still succeeds and empties the vector, so the XML round starts with
        // no slots where the binary round started with two.
        EXPECT_TRUE(ns::dictionaryValuesFromData(view, {}, values));
        EXPECT_TRUE(values.empty());
    }
    const ns::Data array = ns::dataFromPropertyList(ns::Value(ns::Array{ns::Value(1)}), ns::PlistFormat::Binary);
    EXPECT_FALSE(ns::dictionaryValuesFromData(
        std::string_view(reinterpret_cast<const char*>(array.data()), array.size()), keys, values))
        << "the top value is not a dictionary";
    // The text has the right first eight bytes but no proper trailer; the start alone must not be
    // enough.
    EXPECT_FALSE(ns::dictionaryValuesFromData("bplist00 not really", keys, values));
}

// The same vector serves three reads, and each slot changes what it holds: a goes from a long text
// to a short one to an array, b from a text to nothing to a text, c from a number to a text to
// nothing, d from UTF-16 to ASCII and back. A reader that reuses a slot's storage must not leave
// old content in it.
TEST(PropertyList, DictionaryValuesReadAgainReplaceTheSlotsOfTheReadBefore) {
    const std::vector<std::string> keys{"a", "b", "c", "d"};
    const std::vector<ns::Value> entries{
        ns::Value(
            ns::Dictionary{{"a", "a text longer than a short string's room"}, {"b", "x"}, {"c", 3}, {"d", "\u00E9"}}),
        ns::Value(ns::Dictionary{{"a", "short"}, {"c", "now a text"}, {"d", "plain"}}),
        ns::Value(ns::Dictionary{{"a", ns::Array{ns::Value("in a list")}}, {"b", "y"}, {"d", "\u00E9t\u00E9"}}),
    };
    std::vector<ns::Value> values;
    for (const ns::Value& entry : entries) {
        const ns::Data bytes = ns::dataFromPropertyList(entry, ns::PlistFormat::Binary);
        ASSERT_TRUE(ns::dictionaryValuesFromData(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), keys, values));
        std::vector<ns::Value> expected;
        for (const auto& key : keys) expected.push_back(entry[key]);
        EXPECT_EQ(ns::Value(values), ns::Value(expected)) << ns::Value(values).description();
    }
}

TEST(PropertyList, RefusesWhatItCannotReadOrWrite) {
    TempHome home;
    ns::Error error;
    EXPECT_FALSE(ns::readPropertyListFile(home.file("missing.plist"), &error));
    EXPECT_EQ(error.code, ENOENT);

    for (std::string_view junk : {"", "not a plist", "bplist00garbage", "<plist><dict><key>a</key></plist>"}) {
        // Cleared each time, or the message of the previous failure would satisfy the check.
        error = {};
        EXPECT_FALSE(ns::propertyListFromData(junk, &error)) << junk;
        EXPECT_FALSE(error.message.empty()) << junk;
    }

    // Values without a property-list form fail the write and leave the old file untouched.
    const std::string path = home.file("keep.plist");
    ASSERT_TRUE(ns::writePropertyListFile(path, ns::Dictionary{{"v", 1}}));
    for (const ns::Value& bad :
         {ns::Value(ns::Dictionary{{"n", ns::Value()}}),
          ns::Value(ns::Array{ns::Value::object(std::make_shared<int>(3))}), ns::Value(ns::Date{1e12})}) {
        // The three values fail for different reasons: a null inside a dictionary, an object
        // inside an array, and a date some 31,700 years after 2001, far past year 9999.
        EXPECT_FALSE(ns::isPropertyList(bad)) << bad.description();
        EXPECT_TRUE(ns::dataFromPropertyList(bad).empty());
        EXPECT_FALSE(ns::writePropertyListFile(path, bad, ns::PlistFormat::Binary, &error));
    }
    EXPECT_EQ(*ns::readPropertyListFile(path), ns::Value(ns::Dictionary{{"v", 1}}));
    EXPECT_EQ(ns::contentsOfDirectory(home.path()), std::vector<std::string>{"keep.plist"});
}

}  // namespace

// Metadata attributes are written by the direct binary writer: its bytes must be the library's,
// or attributes already on files would read as changed and other readers would see new encodings.
// The XML form is written directly for the values a message file's property list holds, byte for
// byte as the library writes them; reals and data, written by the library, mix in anywhere.
TEST(PropertyList, XmlIsWrittenAsTheLibraryWritesIt) {
    // The cases cover empty containers, a top value that is no container, an integer wider than 32
    // bits, a key full of characters to escape, nested empties, and dates with fractions on both
    // sides of the reference date, where the cut to whole seconds can go either way.
    const ns::Value cases[] = {
        ns::Value(ns::Dictionary{}),
        ns::Value(ns::Array{}),
        ns::Value("top"),
        ns::Value(int64_t{-7}),
        ns::Value(ns::Dictionary{
            {"flags", int64_t{8590195713}},
            {"date-received", int64_t{1700000000}},
            {"remote-id", "4711"},
            {"read", true},
            {"junk", false},
            {"escaped <&> 'quoted' \"text\"\tand\r\nlines \x01\x7f ]]> \xe2\x82\xac", "a<b>&c"},
            {"corvane", ns::Dictionary{{"keywords", ns::Array{"Work", "Home"}},
                                       {"empty", ns::Array{}},
                                       {"nested", ns::Array{ns::Dictionary{}, ns::Array{"x", int64_t{0}}}},
                                       {"note", ""}}},
        }),
        ns::Value(ns::Array{ns::Date{-978307200}, ns::Date{-4.000001}, ns::Date{-5.5}, ns::Date{0.75},
                            ns::Date{700000000.25}, ns::Date{2147483647}}),
        ns::Value(ns::Dictionary{{"real", 0.1}, {"data", ns::Data{1, 2, 3}}, {"text", "t"}}),
    };
    for (const ns::Value& value : cases) {
        const ns::Data written = ns::dataFromPropertyList(value);
        EXPECT_EQ(std::string(written.begin(), written.end()), [&] {
            const ns::Data library = ns::plist_detail::xmlThroughLibrary(value);
            return std::string(library.begin(), library.end());
        }()) << value.description();
        // Only the kind is compared, since XML loses the fractions of dates such as 0.75. A failed
        // read gives the null kind and does not match.
        EXPECT_EQ(ns::propertyListFromData(written).value_or(ns::Value()).kind(), value.kind());
        // Appended after other bytes, the list is the same bytes.
        std::string appended = "before";
        EXPECT_TRUE(ns::appendXMLPropertyList(value, appended));
        EXPECT_EQ(appended, "before" + std::string(written.begin(), written.end())) << value.description();
    }
    // Without a property-list form nothing is written, nor appended.
    for (const ns::Value& value : {ns::Value(ns::Array{"x", ns::Value()}), ns::Value(std::string("a\0b", 3)),
                                   ns::Value(ns::Dictionary{{std::string("\xff"), 1}}), ns::Value(ns::Date{1e10})}) {
        // The date of 1e10 seconds is some 317 years after 2001 and is refused on writing. The
        // range for writing is therefore narrower than the one for reading, where a date in year
        // 9999 is accepted.
        EXPECT_TRUE(ns::dataFromPropertyList(value).empty()) << value.description();
        std::string appended = "before";
        EXPECT_FALSE(ns::appendXMLPropertyList(value, appended));
        // In the first value x comes before the null that spoils the list, so a writer that emits
        // as it goes must take back what it wrote.
        EXPECT_EQ(appended, "before");
    }
}

TEST(PropertyList, DirectBinaryWriterWritesTheLibrarysBytes) {
    const std::string longText(300, 'x');
    std::string wide = "Zürich ✓ 🍎";
    // Six doublings give 64 copies of 11 UTF-16 units, 704 in all.
    for (int i = 0; i < 6; ++i) wide += wide;  // past 15 units and past 256 bytes
    // Many cases sit at an edge of the encoding. A length up to 14 fits the first byte of a string
    // and 15 is the first that needs an integer after it, hence the texts of 14 and 15 characters.
    // Integers outgrow their width after 255, 65535 and 4294967295. The arrays with repeats test
    // which equal values share one object: an integer 1, a real 1.0, true and the text 1 have to
    // stay apart, while the second integer 1 refers to the first.
    const ns::Value cases[] = {
        "",
        "a",
        "Office move",
        "fourteen chars",
        "fifteen chars!!",
        longText,
        "Zürich",
        "✓ done",
        "🍎 and 🍐",
        wide,
        0,
        1,
        255,
        256,
        65535,
        65536,
        16777215,
        16777216,
        int64_t{4294967295},
        int64_t{4294967296},
        -1,
        std::numeric_limits<int64_t>::min(),
        std::numeric_limits<int64_t>::max(),
        0.0,
        -0.0,
        0.25,
        0.1,
        1e300,
        -3.5,
        std::numeric_limits<double>::infinity(),
        true,
        false,
        ns::Date{0},
        ns::Date{600000000.123456},
        ns::Date{-86400.25},
        ns::Date{1e9 + 0.9999996},
        ns::Array{},
        ns::Array{"Receipts", "Urgent", "Ideas"},
        ns::Array{"A", "A", "B", "A"},
        ns::Array{1, 1.0, true, "1", ns::Date{1}, 1},
        ns::Array{0.0, -0.0, 0.0},
        ns::Array{ns::Date{683000000}},
        ns::Array{"Zürich", "Zürich", wide},
        ns::Array(20, ns::Value("same")),
        ns::Dictionary{{"a", 1}},
        ns::Dictionary{},
        ns::Array{ns::Array{}},
        ns::Data{1, 2},
        ns::Data{},
        std::string(70000, 'y'),
        // Keys and strings are told apart; equal keys and numbers are written once, equal data twice.
        ns::Dictionary{{"a", "a"},
                       {"b", ns::Dictionary{{"a", 1}, {"c", ns::Array{1, "a", ns::Data{7}, ns::Data{7}}}}},
                       {"kMDItemAuthors", ns::Array{"Zoë <zoe@example.com>"}},
                       {"kMDItemFSSize", 1003},
                       {"when", ns::Date{683000000.5}}},
        ns::Array{ns::Dictionary{{"k", 1}}, ns::Dictionary{{"k", 1}}},
        // Equal values on both sides of the few objects searched one by one, and past them after
        // objects that are never shared.
        [] {
            // The items a and 7 come first, followed by 100 to 169. The closing a, 7 and 120 must
            // each refer to the object written before, 120 being the item with i = 20, while b is
            // new.
            ns::Array items{"a", 7};
            for (int i = 0; i < 70; ++i) items.emplace_back(100 + i);
            items.insert(items.end(), {"a", 7, 120, "b"});
            return ns::Value(items);
        }(),
        [] {
            ns::Array items(70, ns::Value(ns::Array{}));
            items.insert(items.end(), {"a", ns::Data{1}, "a", ns::Data{1}});
            return ns::Value(items);
        }(),
    };
    for (const ns::Value& value : cases) {
        ns::Data direct{0xEE};  // appended after what the buffer holds
        ASSERT_TRUE(ns::appendBinaryPropertyList(value, direct)) << value.description();
        // The byte before the list is skipped. The list's offsets must count from its own start
        // and not from the buffer's, or they would be one too high and differ from the library's.
        EXPECT_EQ(ns::Data(direct.begin() + 1, direct.end()), ns::plist_detail::binaryThroughLibrary(value))
            << value.description();
        EXPECT_EQ(ns::dataFromPropertyList(value, ns::PlistFormat::Binary), ns::Data(direct.begin() + 1, direct.end()));
    }
    // Past one-byte references and two-byte offsets.
    ns::Array many;
    // The array and its 300 different integers make 301 objects, more than a one-byte reference
    // can number.
    for (int i = 0; i < 300; ++i) many.emplace_back(i);
    ns::Dictionary large;
    // The remainder gives only seven different texts for 3000 entries, so the sharing of equal
    // strings is tried among thousands of other objects.
    for (int i = 0; i < 3000; ++i) large["key " + std::to_string(i)] = ns::Array{i, "text " + std::to_string(i % 7)};
    for (const ns::Value& value : {ns::Value(many), ns::Value(large)}) {
        ns::Data direct;
        ASSERT_TRUE(ns::appendBinaryPropertyList(value, direct));
        EXPECT_EQ(direct, ns::plist_detail::binaryThroughLibrary(value));
    }
    // A value without a property-list form is not written, and the buffer stays as it was.
    for (const ns::Value& value :
         {ns::Value(ns::Date{1e10}), ns::Value(std::string("a\0b", 3)), ns::Value(),
          ns::Value(ns::Array{"x", ns::Value()}), ns::Value(ns::Dictionary{{"x", ns::Dictionary{{"y", ns::Value()}}}}),
          ns::Value(ns::Dictionary{{std::string("\xff"), 1}})}) {
        ns::Data buffer{1, 2};
        EXPECT_FALSE(ns::appendBinaryPropertyList(value, buffer)) << value.description();
        // The buffer already holds two bytes, so a writer that clears it on failure is caught as
        // well as one that leaves half a list.
        EXPECT_EQ(buffer, (ns::Data{1, 2}));
        EXPECT_TRUE(ns::dataFromPropertyList(value, ns::PlistFormat::Binary).empty());
    }
}
