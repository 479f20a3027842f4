// A tag database made new (a new home, or one whose database was removed) holds none of the tags the
// message files hold until they have all been read into it: until then the reads that answer from
// it as a whole say that the tags are still being read, with how far the reading is, and idle waits
// for the reading; after it every read is whole. A start whose database holds its files refuses
// nothing while it reads the files of messages it has no row for.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;

class FirstReadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto options = mailhosttest::mailStoreOptions(mail_, {"INBOX", "Work"}, 100);
        options.plistTagShare = 1.0;  // every message tagged
        ASSERT_EQ(emlxgen::generate(options).size(), 200u);
        mailhosttest::installBundle(mail_);
    }

    // Every read that answers from the tag database as a whole, first while the tags are still being
    // read (the accounts not loaded yet, so the reading has not even begun), then after idle.
    std::vector<std::string> reads() const {
        const std::string travel = R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Travel"})";
        return {"search " + travel, "tag query " + travel, "export tags \"" + exported_ + "\"", "counts",
                "suggest \"Tr\""};
    }

    std::size_t exportedRecords() const {
        const auto parsed = ns::parseJSON(ns::readFile(exported_).value_or(""));
        return parsed ? (*parsed)["tagdata"].asArray().size() : 0;
    }

    cvtest::TestHome home_{"cv-firstread-"};
    std::string mail_ = home_.path() + "/Library/Mail";
    std::string tags_ = mail_ + "/Quenbry/Corvane5Data.db";
    std::string exported_ = home_.file("tags.json");
};

TEST_F(FirstReadingTest, ReadsOfANewDatabaseSayTheTagsAreStillBeingReadUntilIdleHasSeenThemRead) {
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "the tag database removed" : "a new home");
        if (removed) {
            ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(tags_ + suffix);
        }
        fs::remove(exported_);
        std::vector<std::string> lines = reads();
        lines.insert(lines.begin(), "select \"INBOX\"");
        lines.insert(lines.end(), {"complete deferred account initialization", "idle"});
        for (const auto& read : reads()) lines.push_back(read);
        lines.push_back("quit");
        const auto replies = mailhosttest::scriptReplies(home_.path(), lines);

        const std::size_t count = reads().size();
        for (std::size_t i = 1; i <= count; ++i) {
            EXPECT_FALSE(replies[i]["ok"].boolValue()) << lines[i] << ": " << ns::toJSON(replies[i]);
            EXPECT_NE(replies[i]["error"].stringValue().find("the tags are still being read from the message files"),
                      std::string::npos)
                << lines[i] << ": " << ns::toJSON(replies[i]);
        }
        for (std::size_t i = count + 3; i < count * 2 + 3; ++i)
            EXPECT_TRUE(replies[i]["ok"].boolValue()) << lines[i] << ": " << ns::toJSON(replies[i]);
        // Whole: a row for every message, and the search finds every row of its keyword.
        EXPECT_EQ(exportedRecords(), 200u);
        const auto travel = cvtest::sqliteRows(
            tags_, "SELECT DISTINCT LibraryID FROM Keywords WHERE keyword = 'Travel'", SQLITE_OPEN_READONLY);
        ASSERT_FALSE(travel.empty());
        EXPECT_EQ(replies[count + 3]["result"]["messages"].asArray().size(), travel.size())
            << ns::toJSON(replies[count + 3]);
        EXPECT_FALSE(fs::exists(tags_ + "-reading"));
    }

    // A start whose database holds its files reads those of the messages it has no row for (mail that
    // came while the host was not running) without refusing a read.
    ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
    cvtest::sqliteRows(tags_, "DELETE FROM tagdata WHERE LibraryID > 150", SQLITE_OPEN_READWRITE);
    std::vector<std::string> lines = reads();
    lines.insert(lines.begin(), "select \"INBOX\"");
    const auto everyday = mailhosttest::repliesAfterAccountsLoad(home_.path(), lines);
    for (std::size_t i = 0; i < everyday.size(); ++i)
        EXPECT_TRUE(everyday[i]["ok"].boolValue()) << lines[i] << ": " << ns::toJSON(everyday[i]);
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

}  // namespace
