// Store calls and mailbox imports through a running mailhost with the built bundle loaded: colour
// and junk marking through the stores (and so the plug-in's store hooks), and import mailbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";
// The import refuses a relative path, so this has to be absolute. The mailbox takes its name from
// the file name without the extension, here "Fixture".
const std::string kFixture = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/import/Fixture.mbox";

// Each test gets its own home directory, with a generated mail store and the bundle installed in
// it. A test drives the host through runScript, then reads what the run left in the two databases
// and the .emlx files. That state stays on disk for the life of the fixture, so a second runScript
// in the same test sees what the first one stored.
class StoreCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        const emlxgen::Options options = mailhosttest::mailStoreOptions(mail_);
        // A fatal failure here keeps gtest from running the test body. The tests rely on this
        // count: messages 7, 8 and 9 must exist and 99 must not.
        ASSERT_EQ(emlxgen::generate(options).size(), 10u);
        mailhosttest::installBundle(mail_);
    }

    // Replies come back in the order of the lines, so got[i] answers lines[i]. Adding or removing
    // a script line shifts the index of every check after it.
    std::vector<ns::Value> runScript(const std::vector<std::string>& lines) {
        return mailhosttest::scriptReplies(home_.path(), lines);
    }

    // With the read-only flag SQLite fails on a missing database instead of creating an empty one,
    // and a check cannot change the data it looks at.
    std::vector<std::vector<std::string>> rows(const std::string& database, const std::string& sql) const {
        return cvtest::sqliteRows(database, sql, SQLITE_OPEN_READONLY);
    }
    // The host's own message list. Its messages.ROWID is the id that the tag database calls
    // LibraryID and that names the .emlx file, which is how the tests join all three.
    std::string envelopeIndex() const { return mail_ + "/V5/MailData/Envelope Index"; }
    std::string tagDatabase() const { return mail_ + "/Quenbry/Corvane5Data.db"; }

    cvtest::TestHome home_{"cv-storecmds-"};
    std::string mail_;
};

// The message inside an .emlx file.
std::string messageOfEmlx(const std::string& path) {
    // An unreadable file becomes an empty string, which has no newline and so ends in the empty
    // result below.
    const std::string bytes = ns::readFile(path).value_or("");
    const size_t line = bytes.find('\n');
    if (line == std::string::npos) return "";
    // The first line holds the message's length in bytes. For "12\nSubject: x\n\n" followed by a
    // property list, line is 2 and the message is the 12 bytes from offset 3. A first line that
    // does not start with a number makes stoull throw.
    return bytes.substr(line + 1, std::stoull(bytes.substr(0, line)));
}

// The property list after the message in an .emlx file; empty when there is none.
ns::Dictionary plistOfEmlx(const std::string& path) {
    const std::string bytes = ns::readFile(path).value_or("");
    const size_t line = bytes.find('\n');
    if (line == std::string::npos) return {};
    // The property list starts where the counted message ends: with a newline at offset 2 and a
    // count of 12, that is offset 15.
    const size_t start = line + 1 + std::stoull(bytes.substr(0, line));
    // The size check comes first because substr throws when its start lies beyond the end, as it
    // would with a count larger than the file.
    auto plist = start < bytes.size() ? ns::propertyListFromData(std::string_view(bytes).substr(start)) : std::nullopt;
    // A property list that cannot be parsed, or whose root is not a dictionary, also gives the
    // empty dictionary, so callers need to test for a key before using at().
    return plist && plist->isDictionary() ? plist->asDictionary() : ns::Dictionary{};
}

TEST_F(StoreCommandsTest, ImportMailboxMakesAMailboxWhoseFilesHoldTheMessagesExactly) {
    const std::string folder = home_.file("Exported");
    fs::create_directories(folder);
    // A plain folder with a single loose .emlx file is the second kind of source, beside the mbox
    // fixture.
    ASSERT_TRUE(emlxgen::writeFixtureFile(folder + "/1.emlx",
                                          emlxgen::emlxFileContents("Subject: from a folder\n\nfolder body\n",
                                                                    ns::Dictionary{{"flags", ns::Value(int64_t{0})}})));
    // The first import must come before its repeat, which is refused because the mailbox then
    // exists. The others try a relative path, a missing one, a folder with a trailing slash, a
    // path ending in ".." and a file without messages.
    const auto got = runScript({"import mailbox \"" + kFixture + "\"", "import mailbox \"" + kFixture + "\"",
                                "import mailbox \"Fixture.mbox\"", "import mailbox \"" + home_.file("none") + "\"",
                                "import mailbox \"" + folder + "/\"", "import mailbox \"" + folder + "/..\"",
                                "import mailbox \"" + home_.file("script.txt") + "\"", "idle", "quit"});
    ASSERT_TRUE(got[0]["ok"].boolValue()) << ns::toJSON(got[0]);
    EXPECT_EQ(got[0]["result"]["mailbox"].stringValue(), "Fixture");
    EXPECT_EQ(got[0]["result"]["messages"].integerValue(), 3);
    EXPECT_EQ(got[1]["error"].stringValue(), "a mailbox \"Fixture\" exists");
    EXPECT_EQ(got[2]["error"].stringValue(), "the path must be absolute");
    EXPECT_FALSE(got[3]["ok"].boolValue());
    ASSERT_TRUE(got[4]["ok"].boolValue()) << ns::toJSON(got[4]);
    // The trailing slash of the path does not leave the name empty.
    EXPECT_EQ(got[4]["result"]["mailbox"].stringValue(), "Exported");
    EXPECT_EQ(got[4]["result"]["messages"].integerValue(), 1);
    EXPECT_EQ(got[5]["error"].stringValue(), "not a mailbox name: \"..\"");
    EXPECT_EQ(got[6]["error"].stringValue(), "no messages in \"" + home_.file("script.txt") + "\"");

    // Ordering by ROWID lines imported[i] up with bodies[i], which relies on ids rising in the
    // order of the messages in the source.
    const auto imported = rows(envelopeIndex(),
                               "SELECT m.ROWID, m.subject FROM messages m JOIN mailboxes b ON m.mailbox = b.ROWID "
                               "WHERE b.url LIKE '%/Fixture' ORDER BY m.ROWID");
    ASSERT_EQ(imported.size(), 3u);
    // The second body has a line starting with "From ", which must neither split the message nor
    // keep any quoting. The first entry is not compared below, since that message's file gains tag
    // headers; it keeps the indexes aligned.
    const std::vector<std::string> bodies = {
        "From: Alice <alice@example.org>\nTo: bob@example.org\nSubject: First imported\nMessage-ID: "
        "<import-1@example.org>\nX-Corvane: {\"corvaneKeyWords\":[\"Imported\"]}\n\nThe first body.\n",
        "From: Bob <bob@example.org>\nTo: alice@example.org\nSubject: Second imported\nMessage-ID: "
        "<import-2@example.org>\n\nA quoted line follows:\nFrom the mbox writer, this line began with \"From \".\nLast "
        "line.\n",
        "From: Carol <carol@example.org>\nSubject: Third imported\nMessage-ID: <import-3@example.org>\n\nThird "
        "body.\n"};
    // Both maps are keyed by the file's stem, so "12.emlx" is found under the ROWID "12". Looking
    // up an id without a file adds an empty string, which then fails the comparison.
    std::map<std::string, std::string> files, paths;  // id → message, file
    for (const auto& entry : fs::recursive_directory_iterator(mail_ + "/V5/Mailboxes/Fixture.mbox"))
        if (entry.path().extension() == ".emlx") {
            files[entry.path().stem().string()] = messageOfEmlx(entry.path().string());
            paths[entry.path().stem().string()] = entry.path().string();
        }
    ASSERT_EQ(files.size(), 3u);
    // The first message's tags came in its header, which its file keeps; they were written like
    // any other message's: its tag row has its tag id and Message-ID, and its file the rest of the
    // tag header family and the tags in its property list.
    const std::string& tagged = files[imported[0][0]];
    EXPECT_NE(tagged.find("X-Corvane: {\"corvaneKeyWords\":[\"Imported\"]}\n"), std::string::npos) << tagged;
    EXPECT_NE(tagged.find("\nX-Corvane-Version: 4\n"), std::string::npos) << tagged;
    // Just the header's name is checked, as its value depends on when the test runs.
    EXPECT_NE(tagged.find("\nX-Corvane-TimeStamp: "), std::string::npos) << tagged;
    // The blank line directly before the body shows that the added headers went into the header
    // block and not after it.
    EXPECT_NE(tagged.find("\n\nThe first body.\n"), std::string::npos) << tagged;
    const ns::Dictionary plist = plistOfEmlx(paths[imported[0][0]]);
    // Stops here if the entry is missing, because the at() calls on the next line would throw.
    ASSERT_TRUE(plist.count("corvane") && plist.at("corvane").isDictionary()) << paths[imported[0][0]];
    EXPECT_EQ(plist.at("corvane").asDictionary().at("corvaneKeyWords"), ns::Value(ns::Array{"Imported"}));
    const auto tagRow = rows(tagDatabase(),
                             "SELECT coalesce(CorvaneID, ''), coalesce(messageID, '') FROM tagdata "
                             "WHERE LibraryID = " +
                                 imported[0][0]);
    ASSERT_EQ(tagRow.size(), 1u);
    EXPECT_NE(tagRow[0][0], "");
    // The row holds the Message-ID without the angle brackets it has in the header.
    EXPECT_EQ(tagRow[0][1], "import-1@example.org");
    for (size_t i = 1; i < imported.size(); ++i) EXPECT_EQ(files[imported[i][0]], bodies[i]) << imported[i][1];
    // Nothing staged is left behind, and the source is untouched.
    for (const auto& entry : fs::recursive_directory_iterator(mail_ + "/V5/Mailboxes"))
        EXPECT_EQ(entry.path().string().find(".importing"), std::string::npos) << entry.path();
    EXPECT_TRUE(ns::fileExists(folder + "/1.emlx"));
    // Imported tags are the message's own, under its new id; the message whose id the staged file
    // was named like keeps its tags.
    const auto tags = runScript(
        {"get \"Corvane Keywords\" of message " + imported[0][0], "get \"Corvane Keywords\" of message 1", "quit"});
    // These replies come from a second script run on the same home, so the tags are read back from
    // what the import stored.
    EXPECT_EQ(ns::toJSON(tags[0]["result"]), "[\"Imported\"]") << ns::toJSON(tags[0]);
    EXPECT_EQ(ns::toJSON(tags[1]["result"]).find("Imported"), std::string::npos) << ns::toJSON(tags[1]);
}

// Each case puts tags in the header, the property list, both or neither, and names the set that
// must survive in the tag row and in the new file.
TEST_F(StoreCommandsTest, AnImportedMessageKeepsTheTagsOfItsHeaderElseThoseOfItsPropertyList) {
    // Tags as the tag record's forms carry them: text dates in the header, dates in the property list.
    const ns::Dictionary allKeys{{kCVKeywordDataKey, ns::Array{"Travel", "Invoice"}},
                                 {kCVProjectDataKey, "Budget 2027"},
                                 {kCVPriorityDataKey, ns::Value(int64_t{4})},
                                 {kCVNoteDataKey, "Ask Ann"},
                                 {kCVTickleDateDataKey, ns::Value(ns::Date{795173400.0})}};
    // Has fewer keys than allKeys on purpose: in the "both" case a priority, note or date leaking
    // in from the property list would break the equality, so the header's set must replace the
    // other and not merge with it.
    const ns::Dictionary otherKeys{{kCVKeywordDataKey, ns::Array{"Receipts"}}, {kCVProjectDataKey, "Office move"}};
    // Gives the "neither" case something to point at, so that kept can be dereferenced without a
    // null check.
    const ns::Dictionary noTags;
    struct Case {
        const char* name;
        const ns::Dictionary* header;  // "X-Corvane"; null: none
        const ns::Dictionary* plist;   // the property list's "corvane"; null: none
        const ns::Dictionary* kept;
    };
    const Case cases[] = {
        {"header", &allKeys, nullptr, &allKeys},
        {"plist", nullptr, &allKeys, &allKeys},
        {"both", &otherKeys, &allKeys, &otherKeys},
        {"neither", nullptr, nullptr, &noTags},
    };
    const std::string folder = home_.file("Elsewhere/Carried.mbox/Messages");
    fs::create_directories(folder);
    int n = 0;
    for (const Case& c : cases) {
        std::string message = "From: Ann <ann@example.org>\nTo: bob@example.org\nSubject: " + std::string(c.name) +
                              "\nMessage-ID: <" + c.name + "@example.org>\n";
        if (c.header) message += "X-Corvane: " + corvaneJSON(*c.header) + "\nX-Corvane-Version: 4\n";
        // The blank line ends the headers, so it has to follow the optional tag headers.
        message += "\nThe body.\n";
        ns::Dictionary plist{{"flags", ns::Value(int64_t{0})}};
        if (c.plist) plist["corvane"] = ns::Value(*c.plist);
        // The files are numbered 1 to 4, but the checks find each message by its Message-ID, so
        // the order of import does not matter.
        ASSERT_TRUE(emlxgen::writeFixtureFile(folder + "/" + std::to_string(++n) + ".emlx",
                                              emlxgen::emlxFileContents(message, plist)));
    }
    const auto got = runScript({"import mailbox \"" + home_.file("Elsewhere/Carried.mbox") + "\"", "idle", "quit"});
    ASSERT_TRUE(got[0]["ok"].boolValue()) << ns::toJSON(got[0]);
    ASSERT_EQ(got[0]["result"]["messages"].integerValue(), 4);

    std::map<std::string, std::string> files;  // library id → file
    for (const auto& entry : fs::recursive_directory_iterator(mail_ + "/V5/Mailboxes/Carried.mbox"))
        if (entry.path().extension() == ".emlx") files[entry.path().stem().string()] = entry.path().string();
    for (const Case& c : cases) {
        const auto row = rows(tagDatabase(), "SELECT LibraryID, coalesce(tags, '') FROM tagdata WHERE messageID = '" +
                                                 std::string(c.name) + "@example.org'");
        // Holds for "neither" too: a message without tags still gets exactly one row.
        ASSERT_EQ(row.size(), 1u) << c.name;
        // Comparing parsed dictionaries keeps the order of keys in the stored JSON from mattering.
        EXPECT_EQ(dictionaryWithCorvaneJSON(row[0][1]), *c.kept) << c.name << ": " << row[0][1];
        // The new file's property list holds the same tags.
        ASSERT_TRUE(files.count(row[0][0])) << c.name;
        const ns::Dictionary plist = plistOfEmlx(files[row[0][0]]);
        const auto carried = plist.find("corvane");
        // A missing "corvane" entry counts as no tags, so "neither" passes whether the entry is
        // absent or empty.
        EXPECT_EQ(carried == plist.end() ? ns::Dictionary{} : carried->second.asDictionary(), *c.kept) << c.name;
    }
}

TEST_F(StoreCommandsTest, ColourAndJunkGoThroughTheStoresAndThePluginsHooks) {
    // Colour 1 of the plug-in's message colours is red.
    fs::create_directories(home_.file("Library/Preferences"));
    // Written before the host starts, so the colour is already set when the plug-in loads.
    ASSERT_TRUE(ns::writePropertyListFile(home_.file("Library/Preferences/quenbry.Corvane.plist"),
                                          ns::Dictionary{{"messageColors", ns::Dictionary{{"color1", "255 0 0"}}}}));
    // Message 7's colour is asked for last, after two refused commands. It must still be 255,0,0,
    // so neither the list with the unknown message 99 nor the out-of-range 300 changed it.
    const auto got =
        runScript({"color message 7 \"255,0,0\"", "color message 8 \"0,128,0\"", "color message 7 99 none",
                   "color message 7 \"300,0,0\"", "junk message 9", "get \"message colour\" of message 9",
                   "get \"junk mail status\" of message 9", "not junk message 9", "get \"message colour\" of message 9",
                   "get \"junk mail status\" of message 9", "get \"message colour\" of message 7", "idle", "quit"});
    for (size_t i : {0u, 1u, 4u, 7u}) EXPECT_TRUE(got[i]["ok"].boolValue()) << i << " " << ns::toJSON(got[i]);
    EXPECT_EQ(got[2]["error"].stringValue(), "no message 99");
    EXPECT_FALSE(got[3]["ok"].boolValue());
    // Junk gives the junk rule's colour; not junk takes it off again (the host gets white).
    EXPECT_NE(got[5]["result"].stringValue(), "");
    EXPECT_NE(got[5]["result"].stringValue(), "255,255,255");
    EXPECT_TRUE(got[6]["result"].boolValue());
    EXPECT_EQ(got[8]["result"].stringValue(), "255,255,255");
    EXPECT_FALSE(got[9]["result"].boolValue());
    EXPECT_EQ(got[10]["result"].stringValue(), "255,0,0");

    // The plug-in's colour reached message 7's tag record, and only the plug-in's colour did.
    auto tags = [&](int id) {
        const auto found =
            rows(tagDatabase(), "SELECT coalesce(tags, '') FROM tagdata WHERE LibraryID = " + std::to_string(id));
        return found.empty() ? std::string() : found[0][0];
    };
    // Message 7 was given 255,0,0, which equals color1 in the settings. Message 8's 0,128,0
    // matches no colour set there, and message 9 had its junk colour taken off again.
    EXPECT_NE(tags(7).find("corvaneMessageColor"), std::string::npos) << tags(7);
    EXPECT_EQ(tags(8).find("corvaneMessageColor"), std::string::npos) << tags(8);
    EXPECT_EQ(tags(9).find("corvaneMessageColor"), std::string::npos) << tags(9);
}

}  // namespace
