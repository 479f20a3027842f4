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
#include "platform/foundation/PropertyList.h"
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
    // read (held before the first file), then after idle.
    std::vector<std::string> reads() const {
        const std::string travel = R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Travel"})";
        return {"search " + travel, "tag query " + travel, "export tags \"" + exported_ + "\"", "counts",
                "suggest \"Tr\""};
    }

    // One host run whose reading is held before its first file is read (the reading is fast): the
    // replies to `held` while it is held, then to `after` once the hold is gone (the host quits after).
    std::pair<std::vector<ns::Value>, std::vector<ns::Value>> runHeld(const std::vector<std::string>& held,
                                                                      std::vector<std::string> after) {
        const std::string hold = home_.file("hold-reading");
        EXPECT_TRUE(ns::writeFileAtomically(hold, "\n"));
        ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, heldOptions());
        EXPECT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        auto before = mailctl(held);
        ns::removeItem(hold);
        after.push_back("quit");
        auto replies = mailctl(after);
        host.waitUntilExit();
        replies.pop_back();
        return {before, replies};
    }

    ns::TaskOptions heldOptions() const {
        auto options = mailhosttest::hostTaskOptions(home_.path());
        (*options.env)["CORVANE_HOLD_FILE_READING"] = home_.file("hold-reading");
        return options;
    }

    std::vector<ns::Value> mailctl(const std::vector<std::string>& commands) const {
        const auto run = mailhosttest::runMailctl(heldOptions(), commands);
        auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), commands.size()) << run.stdout << run.stderr;
        replies.resize(commands.size());
        return replies;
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
        std::vector<std::string> held = reads();
        held.insert(held.begin(), "select \"INBOX\"");
        std::vector<std::string> after = reads();
        after.insert(after.begin(), "idle");
        const auto [during, replies] = runHeld(held, after);

        for (std::size_t i = 1; i < held.size(); ++i) {
            EXPECT_FALSE(during[i]["ok"].boolValue()) << held[i] << ": " << ns::toJSON(during[i]);
            EXPECT_NE(during[i]["error"].stringValue().find("the tags are still being read from the message files"),
                      std::string::npos)
                << held[i] << ": " << ns::toJSON(during[i]);
        }
        for (std::size_t i = 0; i < after.size(); ++i)
            EXPECT_TRUE(replies[i]["ok"].boolValue()) << after[i] << ": " << ns::toJSON(replies[i]);
        // Whole: a row for every message, and the search finds every row of its keyword.
        EXPECT_EQ(exportedRecords(), 200u);
        const auto travel = cvtest::sqliteRows(
            tags_, "SELECT DISTINCT LibraryID FROM Keywords WHERE keyword = 'Travel'", SQLITE_OPEN_READONLY);
        ASSERT_FALSE(travel.empty());
        EXPECT_EQ(replies[1]["result"]["messages"].asArray().size(), travel.size()) << ns::toJSON(replies[1]);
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

// The counts shown while the files were read came from part of the tags: the end of the reading
// counts every mailbox again before counts are answered (refused until then), so the first count
// after idle is the one a restart gives, for a keyword mailbox and for a smart mailbox of the unread
// messages with that keyword (which, counted while the files were read, showed none). Once in a new
// home, whose smart mailbox comes while the reading is held, then again with the tag database
// removed and the smart mailbox there from the start.
TEST_F(FirstReadingTest, TheFirstCountsAfterTheReadingAreTheFilesCounts) {
    ASSERT_TRUE(ns::createDirectory(mail_ + "/Quenbry", true));
    ASSERT_TRUE(ns::writePropertyListFile(mail_ + "/Quenbry/CorvaneKeywords.plist",
                                          ns::Array{ns::Dictionary{{"title", "Family"}, {"preferred", true}}}));
    const std::string keyword = "CVKeyword://Family";
    const std::string add =
        R"(smart mailbox add "Family unread" {"Header": "Compound", "AllCriteriaMustBeSatisfied": true, )"
        R"("Criteria": [{"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Family"}, )"
        R"({"Header": "Flag", "Qualifier": 7, "Expression": "MessageIsRead"}]})";
    auto countOf = [](const ns::Value& reply, const std::string& id) -> int64_t {
        for (const auto& entry : reply["result"].asArray())
            if (entry["persistentId"].stringValue() == id) return entry["count"].integerValue();
        return -1;
    };
    std::string smart;
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "the tag database removed" : "a new home");
        if (removed) {
            ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(tags_ + suffix);
        }
        std::vector<std::string> held{"counts"};
        if (!removed) held.insert(held.begin(), add);
        const auto [during, first] = runHeld(held, {"idle", "counts"});
        if (!removed) {
            ASSERT_TRUE(during[0]["ok"].boolValue()) << ns::toJSON(during[0]);
            smart = during[0]["result"]["url"].stringValue();
        }
        EXPECT_FALSE(during.back()["ok"].boolValue()) << ns::toJSON(during.back());
        EXPECT_NE(during.back()["error"].stringValue().find("the tags are still being read"), std::string::npos)
            << ns::toJSON(during.back());
        ASSERT_TRUE(first[1]["ok"].boolValue()) << ns::toJSON(first[1]);

        ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
        const auto again = mailhosttest::repliesAfterAccountsLoad(home_.path(), {"idle", "counts"});
        ASSERT_TRUE(again[1]["ok"].boolValue()) << ns::toJSON(again[1]);
        // Every message whose file holds the keyword, unless deleted; the unread ones of them.
        const auto family = cvtest::sqliteRows(
            tags_, "SELECT COUNT(DISTINCT LibraryID) FROM Keywords WHERE keyword = 'Family'", SQLITE_OPEN_READONLY);
        ASSERT_EQ(family.size(), 1u);
        EXPECT_GT(countOf(again[1], keyword), 0) << ns::toJSON(again[1]);
        EXPECT_LE(countOf(again[1], keyword), std::stoll(family[0][0]));
        EXPECT_GT(countOf(again[1], smart), 0) << ns::toJSON(again[1]);
        EXPECT_LT(countOf(again[1], smart), countOf(again[1], keyword)) << ns::toJSON(again[1]);
        for (const auto& id : {keyword, smart})
            EXPECT_EQ(countOf(first[1], id), countOf(again[1], id))
                << id << ": " << ns::toJSON(first[1]) << ns::toJSON(again[1]);
    }
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

// A long reading shows how far it is: the progress window (its title "N of M", which the window
// list shows), "status", and the log at every tenth; all of it goes once the reading has ended.
TEST_F(FirstReadingTest, AReadingShowsHowFarItIsInItsWindowStatusAndTheLog) {
    const std::string hold = home_.file("hold-reading");
    ASSERT_TRUE(ns::writeFileAtomically(hold, "\n"));
    const auto texts = [](const ns::Value& list, const char* key) {
        std::string all;
        for (const auto& entry : list.asArray()) all += (key ? entry[key] : entry).stringValue() + "\n";
        return all;
    };
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, heldOptions());
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);

    // Held before its first batch reads a file: the reading has begun over the 200 messages (a
    // status answered while the host was still starting says only that).
    std::vector<ns::Value> held;
    for (int turn = 0; turn < 600; ++turn) {
        held = mailctl({"status", "windows"});
        if (held[0]["result"]["starting"].isNull() &&
            mailhosttest::contains(texts(held[1]["result"], "title"), "0 of 200 messages"))
            break;
        ::usleep(100 * 1000);
    }
    ASSERT_TRUE(held[0]["ok"].boolValue()) << ns::toJSON(held[0]);
    const std::string work = texts(held[0]["result"]["work"], nullptr);
    EXPECT_TRUE(mailhosttest::contains(work, "the tags are still being read from the message files")) << work;
    EXPECT_TRUE(mailhosttest::contains(work, "0 of 200 messages read")) << work;
    EXPECT_TRUE(
        mailhosttest::contains(texts(held[1]["result"], "title"), "Reading the Corvane Database: 0 of 200 messages"))
        << ns::toJSON(held[1]);

    ns::removeItem(hold);
    const auto after = mailctl({"idle", "status", "windows", "log 400", "quit"});
    EXPECT_TRUE(after[0]["ok"].boolValue()) << ns::toJSON(after[0]);
    EXPECT_EQ(after[1]["result"]["work"].asArray().size(), 0u) << ns::toJSON(after[1]);
    EXPECT_FALSE(mailhosttest::contains(texts(after[2]["result"], "title"), "Reading the Corvane Database"))
        << ns::toJSON(after[2]);
    const std::string log = texts(after[3]["result"], nullptr);
    EXPECT_TRUE(mailhosttest::contains(log, "the tags of 100 of 200 messages read from their files")) << log;
    EXPECT_TRUE(mailhosttest::contains(log, "the tags of 200 messages were read from their files")) << log;
    host.waitUntilExit();
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

}  // namespace
