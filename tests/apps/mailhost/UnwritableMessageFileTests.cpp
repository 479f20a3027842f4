// A message file the host may not write (made read-only), one its update cannot read, or one
// another writer replaced while the tag change's update of it waited to be put in place: a tag
// change is answered and in the tag database, and idle writes the file before it answers, or says
// that it waits and why instead of answering as if every file were written. Once the file may be
// written again, idle (or, for a mode, the message's next save) writes it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/HostAsUser.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

class UnwritableMessageFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        messages_ = emlxgen::generate(mailhosttest::mailStoreOptions(mail_));
        ASSERT_EQ(messages_.size(), 10u);
        mailhosttest::installBundle(mail_);
        ASSERT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
        file_ = messages_[2].path;  // message 3's
    }

    std::vector<ns::Value> mailctl(const std::vector<std::string>& commands) {
        const ns::TaskResult run = mailhosttest::runMailctl(mailhosttest::hostTaskOptions(home_.path()), commands);
        auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), commands.size()) << run.stdout << run.stderr;
        replies.resize(commands.size());
        return replies;
    }
    std::string keywords() const {
        std::string out;
        for (const auto& row :
             cvtest::sqliteRows(mail_ + "/Quenbry/Corvane5Data.db", "SELECT keyword FROM Keywords WHERE LibraryID = 3",
                                SQLITE_OPEN_READONLY))
            out += row[0];
        return out;
    }
    bool fileHolds(const std::string& keyword) const {
        return ns::readFile(file_).value_or("").find(keyword) != std::string::npos;
    }
    // Until the file holds the keyword, at most a minute.
    bool fileComesToHold(const std::string& keyword) const {
        for (int turn = 0; turn < 600 && !fileHolds(keyword); ++turn) ::usleep(100 * 1000);
        return fileHolds(keyword);
    }
    static std::string set(const std::string& keyword) {
        return "set \"Corvane Keywords\" of message 3 to [\"" + keyword + "\"]";
    }

    cvtest::TestHome home_{"cv-unwritable-"};
    std::string mail_, file_;
    std::vector<emlxgen::Message> messages_;
};

TEST_F(UnwritableMessageFileTest, AFileMadeReadOnlyIsToldAndWrittenOnceItsModeAllows) {
    mailhosttest::HostAsUser host(home_.path());
    ASSERT_TRUE(host.launch());
    ASSERT_TRUE(mailctl({"idle"})[0]["ok"].boolValue());
    ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);

    // Answered and in the tag database; the file waits, and both the log and idle say so.
    auto replies = mailctl({set("Waiting"), "idle", "log 200"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    EXPECT_EQ(keywords(), "Waiting");
    EXPECT_FALSE(fileHolds("Waiting"));
    EXPECT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    const std::string warning = replies[1]["warning"].stringValue();
    EXPECT_NE(warning.find(file_), std::string::npos) << ns::toJSON(replies[1]);
    EXPECT_NE(warning.find("Permission denied"), std::string::npos) << ns::toJSON(replies[1]);
    EXPECT_NE(ns::toJSON(replies[2]).find("message file " + file_ + " cannot be written: Permission denied"),
              std::string::npos)
        << ns::toJSON(replies[2]);

    // Its mode back: idle writes it, and says nothing waits.
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    replies = mailctl({"idle"});
    EXPECT_TRUE(fileHolds("Waiting"));
    EXPECT_EQ(ns::toJSON(replies[0]), R"({"ok":true,"result":null})");

    // Read-only again, then back: the message's next save writes it, without an idle.
    ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
    EXPECT_TRUE(mailctl({set("Again")})[0]["ok"].boolValue());
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    EXPECT_TRUE(mailctl({set("Later")})[0]["ok"].boolValue());
    EXPECT_TRUE(fileComesToHold("Later")) << ns::readFile(file_).value_or("");
    EXPECT_EQ(ns::toJSON(mailctl({"idle", "quit"})[0]), R"({"ok":true,"result":null})");
    EXPECT_TRUE(host.waitForEnd()) << ns::readFile(host.errorsPath()).value_or("");
    EXPECT_EQ(keywords(), "Later");
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

// A file whose length line no longer fits its bytes: the update cannot take the message out of it,
// so the change stays due. Idle names the file and why rather than answer a plain ok; once the file
// is whole again, the next idle writes it, and only then answers a plain ok.
TEST_F(UnwritableMessageFileTest, AFileTheUpdateCannotReadIsToldByIdleAndWrittenOnceWhole) {
    mailhosttest::HostAsUser host(home_.path());
    ASSERT_TRUE(host.launch());
    ASSERT_TRUE(mailctl({"idle"})[0]["ok"].boolValue());
    const std::string whole = ns::readFile(file_).value_or("");
    ASSERT_NE(whole.find('\n'), std::string::npos);
    // Written in place, so the file keeps its owner and mode.
    const auto putInPlace = [&](const std::string& bytes) {
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out << bytes;
        return static_cast<bool>(out.flush());
    };
    ASSERT_TRUE(putInPlace("99999999" + whole.substr(whole.find('\n'))));

    auto replies = mailctl({set("Due"), "idle"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    EXPECT_EQ(keywords(), "Due");
    EXPECT_FALSE(fileHolds("Due"));
    EXPECT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    const std::string warning = replies[1]["warning"].stringValue();
    EXPECT_NE(warning.find("1 message file is not written with its tags"), std::string::npos) << ns::toJSON(replies[1]);
    EXPECT_NE(warning.find("its length line does not fit its bytes"), std::string::npos) << ns::toJSON(replies[1]);
    EXPECT_NE(warning.find(file_), std::string::npos) << ns::toJSON(replies[1]);

    ASSERT_TRUE(putInPlace(whole));
    replies = mailctl({"idle", "quit"});
    EXPECT_TRUE(fileHolds("Due")) << ns::readFile(file_).value_or("");
    EXPECT_EQ(ns::toJSON(replies[0]), R"({"ok":true,"result":null})");
    EXPECT_TRUE(host.waitForEnd()) << ns::readFile(host.errorsPath()).value_or("");
    EXPECT_EQ(keywords(), "Due");
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

// The host rewrites the file (its read flag) while the tag change's update of it waits in the file
// thread's batch, held there: the host's file stays and the update's is dropped, its change still
// due. The update goes again on top of the host's file: the file ends with the tags and the flag,
// and idle answers a plain ok.
TEST_F(UnwritableMessageFileTest, ATagWriteAnotherWriterOvertookIsWrittenBeforeIdleAnswers) {
    const std::string held = home_.file("hold-commit");
    auto options = mailhosttest::hostTaskOptions(home_.path());
    (*options.env)["CORVANE_HOLD_FILE_COMMIT"] = held;
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    auto replies = mailctl({"set \"read status\" of message 3 to false", "idle"});
    for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);

    ASSERT_TRUE(emlxgen::writeFixtureFile(held, ""));
    ASSERT_TRUE(mailctl({set("Overtaken")})[0]["ok"].boolValue());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ns::fileExists(held + ".reached") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ns::fileExists(held + ".reached")) << "the file update never reached its commit";
    replies = mailctl({"set \"read status\" of message 3 to true"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    ASSERT_TRUE(ns::removeItem(held));

    // The update goes again on top of the host's file, without waiting for anyone's idle.
    EXPECT_TRUE(fileComesToHold("Overtaken")) << ns::readFile(file_).value_or("");
    replies = mailctl({"idle"});
    EXPECT_EQ(ns::toJSON(replies[0]), R"({"ok":true,"result":null})");
    EXPECT_TRUE(fileHolds("Overtaken")) << ns::readFile(file_).value_or("");
    std::smatch flags;
    const std::string bytes = ns::readFile(file_).value_or("");
    ASSERT_TRUE(std::regex_search(bytes, flags, std::regex(R"(<key>flags</key>\s*<integer>(\d+)</integer>)"))) << bytes;
    EXPECT_EQ(std::stoll(flags[1]) & 1, 1) << "the read flag the host wrote is kept";
    EXPECT_EQ(keywords(), "Overtaken");
    mailctl({"quit"});
    host.waitUntilExit();
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

// The host rewrites the file (its read flag) from bytes it read before the tag change's update put
// its file in place (both held at those steps): the rewrite is made on top of the file in place, so
// the file ends with the tags and the flag, and idle answers a plain ok.
TEST_F(UnwritableMessageFileTest, AFlagWriteReadBeforeATagWriteKeepsTheTags) {
    const std::string commit = home_.file("hold-commit");
    const std::string rewrite = home_.file("hold-rewrite");
    auto options = mailhosttest::hostTaskOptions(home_.path());
    (*options.env)["CORVANE_HOLD_FILE_COMMIT"] = commit;
    (*options.env)["CORVANE_HOLD_FILE_REWRITE"] = rewrite;
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    auto replies = mailctl({"set \"read status\" of message 3 to false", "idle"});
    for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const auto reached = [](const std::string& hold) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!ns::fileExists(hold + ".reached") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ns::fileExists(hold + ".reached");
    };

    // The tag write staged and held; the flag write read and held.
    ASSERT_TRUE(emlxgen::writeFixtureFile(commit, ""));
    ASSERT_TRUE(mailctl({set("Kept")})[0]["ok"].boolValue());
    ASSERT_TRUE(reached(commit)) << "the tag write never reached its commit";
    ASSERT_TRUE(emlxgen::writeFixtureFile(rewrite, ""));
    ns::Task flag(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl",
                  {"--wait", "60", "set \"read status\" of message 3 to true"},
                  mailhosttest::hostTaskOptions(home_.path()));
    ASSERT_TRUE(flag.launch());
    ASSERT_TRUE(reached(rewrite)) << "the flag write never read the file";
    // The tag write goes in, then the flag write.
    ASSERT_TRUE(ns::removeItem(commit));
    EXPECT_TRUE(fileComesToHold("Kept")) << ns::readFile(file_).value_or("");
    ASSERT_TRUE(ns::removeItem(rewrite));
    flag.waitUntilExit();
    EXPECT_EQ(flag.terminationStatus(), 0);

    replies = mailctl({"idle"});
    EXPECT_EQ(ns::toJSON(replies[0]), R"({"ok":true,"result":null})");
    EXPECT_TRUE(fileHolds("Kept")) << ns::readFile(file_).value_or("");
    std::smatch flags;
    const std::string bytes = ns::readFile(file_).value_or("");
    ASSERT_TRUE(std::regex_search(bytes, flags, std::regex(R"(<key>flags</key>\s*<integer>(\d+)</integer>)"))) << bytes;
    EXPECT_EQ(std::stoll(flags[1]) & 1, 1) << "the read flag is written too";
    EXPECT_EQ(keywords(), "Kept");
    mailctl({"quit"});
    host.waitUntilExit();
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

}  // namespace
