// Files that are not what they claim: a FIFO or an endless device where the host reads its accounts
// or a bundle's Info.plist, a bundle executable reached through a link into a folder others can
// write, an mbox of nothing but "From " lines, a message without headers. The host starts, leaves
// them, and keeps answering.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;

class HostileFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(emlxgen::generate(mailhosttest::mailStoreOptions(mail_)).empty());
        mailhosttest::installBundle(mail_);
    }
    std::vector<ns::Value> run(const std::vector<std::string>& lines, ns::TaskResult* result = nullptr) {
        ns::TaskResult run = mailhosttest::runScript(home_.path(), lines);
        EXPECT_EQ(run.exitStatus, 0) << run.stderr;
        if (result) *result = run;
        return mailhosttest::parseReplies(run.stdout);
    }
    static std::map<std::string, std::string> skipped(const ns::Value& listing) {
        std::map<std::string, std::string> found;
        for (const auto& entry : listing["result"]["skipped"].asArray())
            found[ns::lastPathComponent(entry["path"].stringValue())] = entry["reason"].stringValue();
        return found;
    }

    cvtest::TestHome home_{"cv-hostile-"};
    std::string mail_ = home_.path() + "/Library/Mail";
};

TEST_F(HostileFilesTest, FifosAndDevicesInPlaceOfPropertyListsAreLeftUnread) {
    const std::string accounts = mail_ + "/V5/MailData/Accounts.plist";
    fs::remove(accounts);
    ASSERT_EQ(::mkfifo(accounts.c_str(), 0600), 0);
    const std::string bundles = mail_ + "/Bundles/";
    for (const char* name : {"Zero.mailbundle", "Fifo.mailbundle"})
        fs::create_directories(bundles + name + "/Contents");
    fs::create_symlink("/dev/zero", bundles + "Zero.mailbundle/Contents/Info.plist");
    ASSERT_EQ(::mkfifo((bundles + "Fifo.mailbundle/Contents/Info.plist").c_str(), 0600), 0);

    const auto replies = run({"bundles", "get \"subject\" of message 1", "quit"});
    ASSERT_EQ(replies.size(), 3u);
    const auto skips = skipped(replies[0]);
    for (const char* name : {"Zero.mailbundle", "Fifo.mailbundle"})
        EXPECT_NE(skips.count(name) ? skips.at(name).find("not a regular file") : std::string::npos, std::string::npos)
            << name << ": " << ns::toJSON(replies[0]);
    EXPECT_EQ(replies[0]["result"]["loaded"].asArray().size(), 1u);
    EXPECT_TRUE(replies[1]["ok"].boolValue());
}

TEST_F(HostileFilesTest, ABundleExecutableLinkedIntoAFolderOthersCanWriteIsSkipped) {
    const std::string open = home_.file("open");
    fs::create_directories(open);
    fs::copy_file(std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle/Contents/MacOS/Corvane.so", open + "/Plug.so");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const std::string bundle = mail_ + "/Bundles/Linked.mailbundle/Contents";
    fs::create_directories(bundle + "/MacOS");
    std::ofstream(bundle + "/Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                                             R"(<key>CFBundleExecutable</key><string>Plug</string></dict></plist>)";
    fs::create_symlink(open + "/Plug.so", bundle + "/MacOS/Plug.so");

    const auto replies = run({"bundles", "quit"});
    ASSERT_EQ(replies.size(), 2u);
    const auto skips = skipped(replies[0]);
    ASSERT_TRUE(skips.count("Linked.mailbundle")) << ns::toJSON(replies[0]);
    EXPECT_NE(skips.at("Linked.mailbundle").find(open + " is writable by other users"), std::string::npos)
        << skips.at("Linked.mailbundle");
}

// (An mbox has no size limit of its own: it is read a message at a time, and only a message over
// the limit of one fails; MessageBytesTests and MailImportersTests cover both.)
TEST_F(HostileFilesTest, AnMboxOfOnlyFromLinesIsImportedOrRefusedAndTheHostGoesOn) {
    const std::string mbox = home_.file("Froms.mbox");
    {
        std::ofstream out(mbox);
        for (int i = 0; i < 100000; ++i) out << "From sender" << i << "@example.com Mon Jan  1 00:00:00 2024\n";
    }
    const auto replies = run({"import mailbox \"" + mbox + "\"", "idle", "get \"subject\" of message 1", "quit"});
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_TRUE(replies[1]["ok"].boolValue());
    EXPECT_TRUE(replies[2]["ok"].boolValue());
}

// A message of nothing but "From " lines has no header to take a tag id from nor to carry the tag
// headers: its file is written with the import and then left alone, its file change ends (with one
// log line) instead of being retried for ever, and the import beside it and the commands after
// are answered.
TEST_F(HostileFilesTest, AMessageWithoutHeadersIsWrittenOnceAndItsFileChangeEnds) {
    const std::string headerless = home_.file("Headerless.mbox");
    {
        std::ofstream out(headerless);
        for (int i = 0; i < 2000; ++i) out << "From a\n";
    }
    const std::string normal = home_.file("Normal.mbox");
    std::ofstream(normal) << "From a@example.com Mon Jan  1 00:00:00 2024\nFrom: a@example.com\nSubject: Plain\n"
                             "Message-ID: <plain@example.com>\n\nbody\n";
    const ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    // Bounded only so that a host that never answers fails the test rather than hanging it.
    auto mailctl = [&](const std::vector<std::string>& commands) {
        std::vector<std::string> arguments{"--wait", "60"};
        arguments.insert(arguments.end(), commands.begin(), commands.end());
        ns::TaskOptions bounded = options;
        bounded.timeoutSeconds = 300;
        return ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", arguments, bounded);
    };
    const auto imported =
        mailctl({"import mailbox \"" + headerless + "\"", "import mailbox \"" + normal + "\"", "idle"});
    ASSERT_FALSE(imported.timedOut) << "the imports were never answered";
    const auto replies = mailhosttest::parseReplies(imported.stdout);
    ASSERT_EQ(replies.size(), 3u) << imported.stdout;
    for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);

    std::string file;
    for (const auto& entry : fs::recursive_directory_iterator(mail_ + "/V5/Mailboxes/Headerless.mbox"))
        if (entry.path().extension() == ".emlx") file = entry.path();
    ASSERT_FALSE(file.empty());
    auto stamp = [&file] {
        struct stat st {};
        ::stat(file.c_str(), &st);
        return std::make_pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL);
    };
    const auto written = stamp();
    const std::string tags = mail_ + "/Quenbry/Corvane5Data.db";
    EXPECT_TRUE(cvtest::sqliteRows(tags, "SELECT * FROM PendingFileUpdates", SQLITE_OPEN_READONLY).empty());
    // The message imported last, the one with headers, has its tag id.
    EXPECT_EQ(cvtest::sqliteRows(tags, "SELECT length(CorvaneID) > 0 FROM tagdata ORDER BY LibraryID DESC LIMIT 1",
                                 SQLITE_OPEN_READONLY),
              (std::vector<std::vector<std::string>>{{"1"}}));

    // Nothing left to do: another round of the host's idle work leaves the file as it was.
    ASSERT_FALSE(mailctl({"idle", "idle"}).timedOut);
    EXPECT_EQ(stamp(), written) << "the file was written again";
    mailctl({"quit"});
    host.waitUntilExit();
    std::ifstream in(mail_ + "/PluginLogs/pluginConsole.log");
    const std::string log(std::istreambuf_iterator<char>(in), {});
    size_t lines = 0;
    for (size_t at = log.find("doesn't appear valid"); at != std::string::npos;
         at = log.find("doesn't appear valid", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// A tag database with one page overwritten, as a disk fault leaves it: the next start moves it
// aside whole and reads every message's tags again from its file at once, with no question to ask;
// a change made afterwards is kept.
TEST_F(HostileFilesTest, ADamagedTagDatabaseIsSetAsideAndTheTagsComeBackFromTheMessageFiles) {
    ASSERT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    for (const auto& reply :
         mailhosttest::repliesAfterAccountsLoad(home_.path(), {"set \"Corvane Keywords\" of message 3 to [\"Keep\"]",
                                                               "set \"Corvane Project\" of message 5 to \"Proj\""}))
        EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const std::string folder = mail_ + "/Quenbry";
    const std::string tags = folder + "/Corvane5Data.db";
    const auto tagRows = [&] {
        return cvtest::sqliteRows(tags,
                                  "SELECT LibraryID, keyword FROM Keywords UNION ALL "
                                  "SELECT LibraryID, project FROM Projects ORDER BY 1, 2",
                                  SQLITE_OPEN_READONLY);
    };
    const auto before = tagRows();
    ASSERT_NE(std::find(before.begin(), before.end(), std::vector<std::string>{"3", "Keep"}), before.end());
    {
        std::fstream file(tags, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(2 * 4096);
        file << std::string(4096, 'Z');
        ASSERT_TRUE(file.flush());
    }
    const std::string damaged = ns::readFile(tags).value_or("");

    const auto replies = run({"complete deferred account initialization", "idle", "log 1000", "quit"});
    ASSERT_EQ(replies.size(), 4u);
    std::string log;
    for (const auto& line : replies[2]["result"].asArray()) log += line.stringValue() + "\n";
    EXPECT_NE(log.find("Corvane database damaged -- moved to " + folder + "/Corvane5Data-damaged-"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Corvane database: reading the tags of 10 messages again from their message files"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("modal window \"Build the Corvane Database\""), std::string::npos) << log;
    std::vector<std::string> copies;
    for (const auto& name : ns::contentsOfDirectory(folder))
        if (name.rfind("Corvane5Data-damaged-", 0) == 0 && ns::pathExtension(name) == "db") copies.push_back(name);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ns::readFile(folder + "/" + copies[0]), damaged) << "the damaged copy is kept as it was";

    {
        ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {},
                      mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        ASSERT_TRUE(mailhosttest::waitForTagRowsOfEveryMessage(home_.path()));
        EXPECT_EQ(tagRows(), before);
        const auto set =
            mailhosttest::runMailctl(mailhosttest::hostTaskOptions(home_.path()),
                                     {"set \"Corvane Keywords\" of message 7 to [\"Seven\"]", "idle", "quit"});
        for (const auto& reply : mailhosttest::parseReplies(set.stdout))
            EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
        host.waitUntilExit();
    }
    const auto kept = run({"get \"Corvane Keywords\" of message 7", "get \"Corvane Keywords\" of message 3", "quit"});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(ns::toJSON(kept[0]["result"]), R"(["Seven"])");
    EXPECT_EQ(ns::toJSON(kept[1]["result"]), R"(["Keep"])");
}

}  // namespace
