/*
 * Checks the string helpers: number texts, UUIDs, angle brackets, modified UTF-7, MD5 digests and
 * the parsing of search input. The search keys depend on string tables found through environment
 * variables, so temporary bundles are written to disk and the variables pointed at them. The host
 * table is set up once before all tests, and the plug-in table lasts only for the test that
 * declares it. The remaining tests need no set-up.
 */
#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/foundation/headers/CVStringUtilities.h"

// Bit texts always have 64 digits, highest bit first, with negative values in two's complement. So
// 5 is 61 zeros and then 101.
TEST(StringUtilitiesTest, IntegerTexts) {
    EXPECT_EQ(CVStringWithBits(5), std::string(61, '0') + "101");
    EXPECT_EQ(CVStringWithBits(-1), std::string(64, '1'));
    EXPECT_EQ(CVStringWithBits(INT64_MIN), "1" + std::string(63, '0'));
    EXPECT_EQ(CVStringWithUInteger(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(NSString_uuid::stringFromNSUInteger(42), "42");
    EXPECT_EQ(NSString_uuid::stringFromNSInteger(-42), "-42");

    // Reading skips leading blanks, accepts a plus sign and stops at the first character that is
    // not a digit. Without digits the value is 0, and a number too large stays at UINT64_MAX
    // instead of wrapping.
    const std::pair<const char*, uint64_t> values[] = {
        {"  42abc", 42},
        {"+7", 7},
        {"abc", 0},
        {"", 0},
        {"0012", 12},
        {"18446744073709551615", UINT64_MAX},
        {"99999999999999999999999", UINT64_MAX},
    };
    for (const auto& [text, value] : values) EXPECT_EQ(CVullValue(text), value) << text;
}

// The 36 characters are 32 upper-case hex digits and 4 hyphens.
TEST(StringUtilitiesTest, UUIDText) {
    const std::string a = NSString_uuid::UUID(), b = NSString_uuid::UUID();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(StringUtilitiesTest, BracketsAndFirstCharacter) {
    // Line breaks at both ends are removed before the brackets are considered, but spaces stay.
    // Text that already starts with "<" is left as it is, even when the closing bracket is absent.
    const std::pair<const char*, const char*> bracketed[] = {
        {"abc@host\n", "<abc@host>"},
        {"<abc@host>", "<abc@host>"},
        {"\r\n<abc@host\n", "<abc@host"},
        {"\n", ""},
        {"", ""},
        {" abc ", "< abc >"},
    };
    for (const auto& [in, out] : bracketed) EXPECT_EQ(CVbracketedString(in), out) << in;
    // Whole runs of brackets are removed at the two ends, while inner ones stay: "<<a<b>c>>"
    // becomes "a<b>c". A space outside the brackets shields them.
    const std::pair<const char*, const char*> unbracketed[] = {
        {"<abc@host>\r", "abc@host"},
        {"<<a<b>c>>", "a<b>c"},
        {"abc", "abc"},
        {"<>\r", ""},
        {" <a> ", " <a> "},
        {"", ""},
        {"<ünï@höst>\r", "ünï@höst"},
    };
    for (const auto& [in, out] : unbracketed) EXPECT_EQ(CVunbracketedString(in), out) << in;

    // Empty text gives a single space, not an empty string. The last check shows that a whole
    // character is taken and not one byte.
    EXPECT_EQ(CVfirstAlphaCharacter(""), " ");
    EXPECT_EQ(CVfirstAlphaCharacter("work"), "W");
    EXPECT_EQ(CVfirstAlphaCharacter("éclair"), "É");
}

// "&" opens an encoded run, so a literal one is written "&-". A run without its closing "-" makes
// decoding fail.
TEST(StringUtilitiesTest, ModifiedUTF7) {
    EXPECT_EQ(encodedUTF7String("[Gmail]/Entwürfe & Co"), "[Gmail]/Entw&APw-rfe &- Co");
    EXPECT_EQ(decodedUTF7String("[Gmail]/Entw&APw-rfe &- Co"), "[Gmail]/Entwürfe & Co");
    EXPECT_EQ(decodedUTF7String("&Jjo"), std::nullopt);
}

TEST(StringUtilitiesTest, Digests) {
    EXPECT_EQ(CVmd5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(CVmd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(CVmd5("Grüße"), "49c5f675b49037b6044b803ac9d1a6d7");
    // The text is hashed only up to its first zero byte.
    EXPECT_EQ(CVmd5(std::string("abc\0xyz", 7)), CVmd5("abc"));
    EXPECT_EQ(CVmd5DigestDataWithLength("abc", 4), std::string("\x90\x01\x50\x98", 4));
    // A length above the 16 bytes of an MD5 digest is cut to 16.
    EXPECT_EQ(CVmd5DigestDataWithLength("abc", 100).size(), 16u);
    EXPECT_EQ(CVmd5DigestString("abc"), "a0FGUW1EelNUN0RX");
}

namespace {

// The host's search keys come from its own string table. The host bundle object is made once per
// process, so an emulated system root whose Mail carries that table is set up before any test.
class HostStringsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer that belongs
        // to this string.
        std::string pattern = (std::filesystem::temp_directory_path() / "cv-host-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        const auto contents = root_ / "Applications/Mail.app/Contents";
        std::filesystem::create_directories(contents / "Resources/en.lproj");
        std::filesystem::copy_file(
            std::string(CORVANE_DEFAULT_SYSTEM_ROOT) + "/Applications/Mail.app/Contents/Info.plist",
            contents / "Info.plist");
        // The stream is a temporary, closed at the end of the statement, so the table is complete
        // on disk before the variable names its root.
        std::ofstream(contents / "Resources/en.lproj/Localizable.strings")
            << "\"MV_SEARCH_TO\" = \"To\";\n\"MV_SEARCH_FROM\" = \"From\";\n\"MV_SEARCH_SUBJECT\" = \"Subject\";\n";
        setenv("CORVANE_SYSTEM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

private:
    std::filesystem::path root_;
};

// Registration happens during static initialisation, ahead of the test run, and GoogleTest takes
// ownership of the object. The variable exists only to trigger that call.
[[maybe_unused]] const auto* const kHostStrings = ::testing::AddGlobalTestEnvironment(new HostStringsEnvironment);

// A plug-in bundle whose string table renames the keyword key, for the duration of a test.
class LocalizedBundle {
public:
    LocalizedBundle() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cv-strings-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        const auto resources = root_ / "Corvane.mailbundle/Contents/Resources";
        std::filesystem::create_directories(resources);
        std::ofstream(resources / "CorvaneStrings.strings") << "\"singularKeyword\" = \"Schlagwort\";\n";
        const char* old = std::getenv("CORVANE_PLUGIN_BUNDLE");
        // Copied because the setenv below may invalidate the pointer that getenv returned.
        if (old) old_ = old;
        setenv("CORVANE_PLUGIN_BUNDLE", (root_ / "Corvane.mailbundle").c_str(), 1);
    }
    // Puts the variable back as it was, so later tests do not look into a deleted directory.
    ~LocalizedBundle() {
        if (old_)
            setenv("CORVANE_PLUGIN_BUNDLE", old_->c_str(), 1);
        else
            unsetenv("CORVANE_PLUGIN_BUNDLE");
        std::filesystem::remove_all(root_);
    }

private:
    std::filesystem::path root_;
    // Empty when the variable was not set at all, which is different from being set to an empty
    // text.
    std::optional<std::string> old_;
};

}  // namespace

TEST(StringUtilitiesTest, SearchKeys) {
    // Has to be alive before the first key look-up and until the last.
    LocalizedBundle bundle;
    // Localised names work beside the built-in ones, and case does not matter. Short forms are
    // told apart by length: "P" is project but "pr" is priority.
    const std::pair<const char*, std::optional<std::string>> keys[] = {
        {"schlagwort", "keyword"}, {"KW", "keyword"}, {"tag", "keyword"}, {"From", "from"},         {"to", "to"},
        {"SUBJECT", "subject"},    {"fr", "from"},    {"s", "subject"},   {"P", "project"},         {"pr", "priority"},
        {"due", "tickleDate"},     {"d", "date"},     {"Note", "note"},   {"colour", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, key] : keys) EXPECT_EQ(normalizedKey(text), key) << text;
}

TEST(StringUtilitiesTest, SearchTexts) {
    using E = CVSearchElement;
    // Each element holds the value, its key and the exact source text, including blanks before it.
    // Joining the source texts gives back the input, except for input of blanks alone, which has
    // no elements. An unknown key such as colour falls back to "term", and quotes keep spaces
    // inside one element.
    const std::pair<std::string, std::vector<E>> cases[] = {
        {"from:sales \"quarterly report\"",
         {{"sales", "from", "from:sales"}, {"quarterly report", "term", " \"quarterly report\""}}},
        {"colour:red", {{"red", "term", "colour:red"}}},
        {"kw:\"to do\" budget", {{"to do", "keyword", "kw:\"to do\""}, {"budget", "term", " budget"}}},
        {"  plain", {{"plain", "term", "  plain"}}},
        {"p: x", {{"p", "term", "p:"}, {"x", "term", " x"}}},
        {":abc\"q r\" z", {{":abc\"q r\"", "term", ":abc\"q r\""}, {"z", "term", " z"}}},
        {"\"unclosed phrase", {{"unclosed phrase", "term", "\"unclosed phrase"}}},
        {"   ", {}},
        {"", {}},
    };
    for (const auto& [text, elements] : cases) EXPECT_EQ(parseSearchString(text), elements) << text;
}
