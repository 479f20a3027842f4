/*
 * Builds a small bundle on disk for each fixture test and checks what ns::Bundle reads back from
 * it: Info.plist values, resource paths and localized strings. SetUp lays out Contents/Info.plist
 * and a Resources folder whose files are spread over the top level, Base.lproj and en.lproj, so
 * the tests can tell which place answered. The string tables come in several encodings, one of
 * them malformed, and reach the parser through localizedString. Two plain tests need no fixture:
 * one feeds text straight to ns::parseStringsTable, the other asks for the main bundle.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "tests/platform/foundation/values/TempHome.h"

namespace {

// The parent folder is made first because an atomic write into a missing folder fails with ENOENT.
// ASSERT_TRUE needs a void function, and on failure it returns from this helper only, so the
// caller carries on with the test already marked failed.
void put(const std::string& path, std::string_view bytes) {
    ASSERT_TRUE(ns::createDirectory(ns::deletingLastPathComponent(path), true));
    ASSERT_TRUE(ns::writeFileAtomically(path, bytes));
}

// A little-endian UTF-16 file with its byte-order mark, as strings tables are often saved.
std::string utf16le(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        // The low byte goes first: Ω, U+03A9, becomes A9 03. Units are taken one by one, so a
        // character outside the basic plane would go out as its two surrogates.
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No trailing slash here, since the tests build their expected paths by appending to root
        // and compare them as exact text.
        root = home.file("Corvane.mailbundle");
        const std::string contents = root + "/Contents";
        ASSERT_TRUE(ns::createDirectory(contents, true));
        ASSERT_TRUE(ns::writePropertyListFile(contents + "/Info.plist",
                                              ns::Dictionary{{"CFBundleIdentifier", "quenbry.Corvane"},
                                                             {"CFBundleVersion", "512"},
                                                             {"CFBundleShortVersionString", "5.0"},
                                                             {"CFBundleExecutable", "Corvane"},
                                                             {"Supported", ns::Array{"3445.9.1"}}},
                                              ns::PlistFormat::Binary));
        const std::string res = contents + "/Resources";
        // Tag.png exists both at the top level and in Base.lproj, so a lookup shows which one
        // wins. Window.nib and Help.html each exist in one language folder only.
        put(res + "/Tag.png", "png");
        put(res + "/Base.lproj/Tag.png", "base png");
        put(res + "/Base.lproj/Window.nib", "nib");
        put(res + "/en.lproj/Help.html", "help");
        // The C++ escapes leave single backslashes in the file, so the table parser has to undo
        // \", \n and \U itself. \UD83D\UDE00 is a surrogate pair that must join into the one
        // character U+1F600. The last entry has no value and stands for its own key.
        put(res + "/en.lproj/Localizable.strings",
            "/* Menu titles */\n"
            "\"Add Tag\" = \"Add Tag…\";\n"
            "// a line comment\n"
            "\"quote\" = \"say \\\"hi\\\"\\n\";\n"
            "\"smile\" = \"\\U263A \\UD83D\\UDE00\";\n"
            "bare_key = bare.value;\n"
            "\"alone\";\n");
        put(res + "/Base.lproj/Menu.strings", utf16le(u"\"File\" = \"Fichier\";\n\"Zoë\" = \"Ω\";"));
        // The bytes are copied before the temporary they point into dies at the end of the full
        // expression. The explicit length matters because serialized data may contain zero bytes.
        put(res + "/Errors.strings",
            std::string(reinterpret_cast<const char*>(
                            ns::dataFromPropertyList(ns::Dictionary{{"E1", "Disk full"}, {"n", 3}}).data()),
                        ns::dataFromPropertyList(ns::Dictionary{{"E1", "Disk full"}, {"n", 3}}).size()));
        // The quote before x closes the key, so the parser meets a bare x where an equals sign or
        // a semicolon belongs, and the whole table is rejected.
        put(res + "/Broken.strings", "\"unterminated = \"x\";");
    }

    TempHome home;
    std::string root;
};

TEST_F(BundleTest, ReadsInfoPlist) {
    // The slash added here must be gone from bundlePath, or the comparison with root below fails.
    auto bundle = ns::Bundle::bundleWithPath(root + "/");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundlePath(), root);
    EXPECT_EQ(bundle->bundleIdentifier(), "quenbry.Corvane");
    EXPECT_EQ(bundle->version(), "512");
    EXPECT_EQ(bundle->shortVersion(), "5.0");
    // SetUp makes no MacOS folder, so this path is composed from CFBundleExecutable without the
    // file having to exist.
    EXPECT_EQ(bundle->executablePath(), root + "/Contents/MacOS/Corvane");
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("Supported"), ns::Value(ns::Array{"3445.9.1"}));
    EXPECT_TRUE(bundle->objectForInfoDictionaryKey("Missing").isNull());

    // A path that does not exist gives a null bundle, while an existing folder without Info.plist
    // gives a usable one whose info is still a dictionary and whose executable path is empty.
    EXPECT_EQ(ns::Bundle::bundleWithPath(home.file("nowhere")), nullptr);
    auto bare = ns::Bundle::bundleWithPath(home.path());  // a folder without Info.plist
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->infoDictionary().isDictionary());
    EXPECT_EQ(bare->executablePath(), "");
}

TEST_F(BundleTest, FindsResourcesPlainThenLocalized) {
    auto bundle = ns::Bundle::bundleWithPath(root);
    const std::string res = root + "/Contents/Resources";
    // The type may be empty, or given with or without its dot. The "../Info" case names a file
    // that does exist, Contents/Info.plist, so its empty answer shows that a name may not climb
    // out of Resources. An absolute name is answered the same way.
    struct Case {
        std::string name, type, expected;
    } cases[] = {
        {"Tag", "png", res + "/Tag.png"},
        {"Tag.png", "", res + "/Tag.png"},
        {"Window", "nib", res + "/Base.lproj/Window.nib"},
        {"Help", ".html", res + "/en.lproj/Help.html"},
        {"Missing", "png", ""},
        {"", "png", ""},
        {"../Info", "plist", ""},
        {"/etc/passwd", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle->pathForResource(c.name, c.type), c.expected) << c.name;
}

TEST_F(BundleTest, LocalizedStringsFromEveryTableForm) {
    auto bundle = ns::Bundle::bundleWithPath(root);
    // An empty table name means Localizable. When the key is missing, the fallback is returned if
    // it has text, otherwise the key itself. A table that is absent or does not parse behaves like
    // one without the key, so "x" in Broken comes back as "x".
    struct Case {
        std::string key, fallback, table, expected;
    } cases[] = {
        {"Add Tag", "", "", "Add Tag…"},
        {"quote", "", "Localizable", "say \"hi\"\n"},
        {"smile", "", "", "☺ 😀"},
        {"bare_key", "", "", "bare.value"},
        {"alone", "", "", "alone"},
        {"File", "", "Menu", "Fichier"},
        {"Zoë", "", "Menu", "Ω"},
        {"E1", "", "Errors", "Disk full"},
        {"n", "", "Errors", "n"},  // not a string: treated as missing
        {"Unknown", "", "", "Unknown"},
        {"Unknown", "Default", "", "Default"},
        {"File", "", "NoSuchTable", "File"},
        {"x", "", "Broken", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bundle->localizedString(c.key, c.fallback, c.table), c.expected) << c.table << ":" << c.key;
}

TEST(StringsTable, ParsesAndRejects) {
    // Empty text is a valid table with no entries, which is a different answer from the false
    // result of a rejected one.
    EXPECT_EQ(ns::parseStringsTable(""), (std::map<std::string, std::string>{}));
    // A comment may stand between entries without any spaces. The parser sees \101 as an octal
    // escape: 64 + 1 = 65, the letter A.
    EXPECT_EQ(ns::parseStringsTable("\"a\"=\"1\";/*x*/\"b\" = \"\\101\\t\";"),
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "A\t"}}));
    // In order: no closing semicolon, no value, an unclosed string, an unclosed comment, no key,
    // and no equals sign. One fault rejects the whole text, with no partial map.
    for (std::string_view bad : {"\"a\" = \"1\"", "\"a\" = ;", "\"a\" = \"1", "/* open", "= \"1\";", "\"a\" \"b\";"})
        EXPECT_FALSE(ns::parseStringsTable(bad)) << bad;
}

TEST(Bundle, MainBundleIsTheHostMailProgram) {
    // The running executable is the test program, yet the main bundle must answer with the mail
    // program's identifier and version.
    const auto& main = ns::Bundle::mainBundle();
    EXPECT_EQ(main.bundleIdentifier(), "com.apple.mail");
    EXPECT_EQ(main.version(), "3445.9.1");
}

}  // namespace
