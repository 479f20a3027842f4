// A tag database damaged on disk, through the real host: reads that meet the damage answer an
// error naming it (never fewer rows as if they were all), and the file is set aside at once, while
// the host runs, and every message's tags are read again from the message files, the changes the
// damage refused kept and saved into the new file; a kill at any step of a move aside leaves a start
// that ends it with one copy and every answered tag back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;

class DamagedTagDatabaseTest : public ::testing::Test {
protected:
    void prepare(std::size_t messagesPerMailbox) {
        auto options = mailhosttest::mailStoreOptions(mail_, {"INBOX", "Work"}, messagesPerMailbox);
        options.plistTagShare = 1.0;  // every message tagged
        ASSERT_EQ(emlxgen::generate(options).size(), 2 * messagesPerMailbox);
        mailhosttest::installBundle(mail_);
        ASSERT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }

    // Overwrites the last leaf page of the tag rows and that of the keyword rows (past the first leaf
    // that the look at opening reads), the host not running; the largest library id, whose row lies
    // on the damaged leaf.
    uint64_t damageLastLeaves() {
        // Every page in the file itself, so that the pages overwritten are the ones read.
        cvtest::sqliteRows(tags_, "PRAGMA wal_checkpoint(TRUNCATE)", SQLITE_OPEN_READWRITE);
        const auto lastLeaf = [&](const std::string& table) {
            const auto leaves = cvtest::sqliteRows(
                tags_, "SELECT pageno FROM dbstat WHERE name = '" + table + "' AND pagetype = 'leaf' ORDER BY path",
                SQLITE_OPEN_READONLY);
            EXPECT_GT(leaves.size(), 2u) << table;
            return leaves.empty() ? 0L : std::stol(leaves.back().at(0));
        };
        const long rowsLeaf = lastLeaf("tagdata");
        const long keywordsLeaf = lastLeaf("Keywords");
        const auto lastID = cvtest::sqliteRows(tags_, "SELECT max(LibraryID) FROM tagdata", SQLITE_OPEN_READONLY);
        EXPECT_EQ(lastID.size(), 1u);
        EXPECT_FALSE(fs::exists(tags_ + "-wal") && fs::file_size(tags_ + "-wal") > 0);
        if (lastID.size() != 1 || rowsLeaf == 0 || keywordsLeaf == 0) {
            ADD_FAILURE() << "no leaf to damage";
            return 0;
        }
        std::fstream file(tags_, std::ios::in | std::ios::out | std::ios::binary);
        for (long page : {rowsLeaf, keywordsLeaf}) {
            file.seekp((page - 1) * 4096);
            file << std::string(4096, 'Z');
        }
        EXPECT_TRUE(file.flush());
        return std::stoull(lastID[0][0]);
    }

    // mailctl's replies to commands for the host running on the home.
    std::vector<ns::Value> mailctl(const std::vector<std::string>& commands) {
        const auto run = mailhosttest::runMailctl(mailhosttest::hostTaskOptions(home_.path()), commands);
        auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), commands.size()) << run.stdout << run.stderr;
        replies.resize(commands.size());
        return replies;
    }

    // Waits until the running host answers a get of the message's keywords other than that the tags
    // are being rebuilt, and gives that answer. Bounded, so that a rebuild that never ends fails.
    ns::Value keywordsOnceRebuilt(uint64_t id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        ns::Value reply;
        do {
            reply = mailctl({"get \"Corvane Keywords\" of message " + std::to_string(id)})[0];
            if (reply["error"].stringValue().find("being rebuilt") == std::string::npos) return reply;
            ::usleep(20 * 1000);
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "the tags were still being rebuilt after two minutes";
        return reply;
    }

    std::vector<std::string> damagedCopies() const {
        std::vector<std::string> copies;
        for (const auto& name : ns::contentsOfDirectory(quenbry_))
            if (name.rfind("Corvane5Data-damaged-", 0) == 0 && ns::pathExtension(name) == "db") copies.push_back(name);
        return copies;
    }

    std::string log() const { return ns::readFile(mail_ + "/PluginLogs/pluginConsole.log").value_or(""); }

    cvtest::TestHome home_{"cv-damaged-"};
    std::string mail_ = home_.path() + "/Library/Mail";
    std::string quenbry_ = mail_ + "/Quenbry";
    std::string tags_ = quenbry_ + "/Corvane5Data.db";
};

// The entries of an export file by tag id, each with its library id and tags.
std::map<std::string, ns::Value> exportedEntries(const std::string& path) {
    std::map<std::string, ns::Value> entries;
    const auto parsed = ns::parseJSON(ns::readFile(path).value_or(""));
    if (!parsed) return entries;
    for (const auto& entry : (*parsed)["tagdata"].asArray())
        entries[entry["cvId"].stringValue()] =
            ns::Value(ns::Dictionary{{"libId", entry["libId"]}, {"tags", entry["tags"]}});
    return entries;
}

// One leaf page of the tag rows and one of the keyword rows, past the first leaf that the look at
// opening reads, overwritten. The first statement that meets them has the file set aside at once,
// while the host runs: reads answer the damage or that the tags are being rebuilt, never fewer rows;
// keyword changes of the messages whose rows are there are answered as done or as kept in memory,
// and are in the rebuilt file; then every read is whole again, without a restart, and after one.
TEST_F(DamagedTagDatabaseTest, DamageMetWhileRunningIsRebuiltAtOnceAndKeepsTheChangesItRefused) {
    prepare(200);
    const std::string keyword = R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Travel"})";
    const std::string before = home_.file("before.json");
    const auto whole =
        mailhosttest::repliesAfterAccountsLoad(home_.path(), {"export tags \"" + before + "\"", "search " + keyword});
    ASSERT_TRUE(whole[0]["ok"].boolValue()) << ns::toJSON(whole[0]);
    auto entries = exportedEntries(before);
    ASSERT_EQ(entries.size(), 400u);
    std::set<int64_t> travel;
    for (const auto& message : whole[1]["result"]["messages"].asArray()) travel.insert(message["id"].integerValue());
    ASSERT_GT(travel.size(), 20u);
    ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
    const uint64_t last = damageLastLeaves();
    if (HasFatalFailure()) return;

    // The last messages' rows lie on the damaged leaves.
    std::map<uint64_t, std::string> changed;
    std::vector<std::string> commands;
    for (uint64_t id = last - 4; id <= last; ++id) {
        travel.erase(static_cast<int64_t>(id));
        changed[id] = R"(["Changed )" + std::to_string(id) + R"("])";
        commands.push_back("set \"Corvane Keywords\" of message " + std::to_string(id) + " to " + changed[id]);
    }
    for (auto& [id, entry] : entries) {
        const auto change = changed.find(std::stoull(entry["libId"].stringValue()));
        if (change == changed.end()) continue;
        ns::Dictionary tags = entry["tags"].asDictionary();
        tags["corvaneKeyWords"] = *ns::parseJSON(change->second);
        (*entry.mutableDictionary())["tags"] = ns::Value(tags);
    }
    const std::string during = home_.file("during.json");
    commands.insert(commands.end(), {"export tags \"" + during + "\"", "search " + keyword});
    const std::string after = home_.file("after.json");
    const auto found = [](const ns::Value& reply) {
        std::set<int64_t> ids;
        for (const auto& message : reply["result"]["messages"].asArray()) ids.insert(message["id"].integerValue());
        return ids;
    };
    {
        ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {},
                      mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        const auto replies = mailctl(commands);
        for (std::size_t i = 0; i < changed.size(); ++i) {
            if (replies[i]["ok"].boolValue()) continue;
            EXPECT_NE(replies[i]["error"].stringValue().find("kept in memory only"), std::string::npos)
                << commands[i] << ": " << ns::toJSON(replies[i]);
        }
        // The export and the search read the damage, or come while the tags are being rebuilt, or
        // once they are all back: never an answer with less.
        for (std::size_t i : {changed.size(), changed.size() + 1}) {
            const std::string error = replies[i]["error"].stringValue();
            if (!replies[i]["ok"].boolValue()) {
                EXPECT_TRUE(error.find("database disk image is malformed") != std::string::npos ||
                            error.find("being rebuilt") != std::string::npos)
                    << commands[i] << ": " << ns::toJSON(replies[i]);
            } else if (i == changed.size()) {
                EXPECT_EQ(exportedEntries(during), entries);
            } else {
                EXPECT_EQ(found(replies[i]), travel) << ns::toJSON(replies[i]);
            }
        }

        // The rebuild ends while the host runs; every tag is back, the refused changes with them.
        for (const auto& [id, keywords] : changed) {
            const ns::Value got = keywordsOnceRebuilt(id);
            EXPECT_EQ(ns::toJSON(got["result"]), keywords) << id << ": " << ns::toJSON(got);
        }
        const auto rebuilt = mailctl({"export tags \"" + after + "\"", "search " + keyword});
        EXPECT_TRUE(rebuilt[0]["ok"].boolValue()) << ns::toJSON(rebuilt[0]);
        EXPECT_EQ(exportedEntries(after), entries);
        EXPECT_EQ(found(rebuilt[1]), travel) << ns::toJSON(rebuilt[1]);
        EXPECT_EQ(damagedCopies().size(), 1u);
        EXPECT_FALSE(fs::exists(tags_ + "-damaged"));
        EXPECT_FALSE(fs::exists(tags_ + "-rebuilding"));
        EXPECT_NE(log().find("were read again from their files"), std::string::npos);
        mailctl({"quit"});
        host.waitUntilExit();
    }
    ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));

    // A restart finds them all, and nothing left to rebuild.
    fs::remove(after);
    const auto restarted =
        mailhosttest::repliesAfterAccountsLoad(home_.path(), {"export tags \"" + after + "\"", "search " + keyword});
    EXPECT_TRUE(restarted[0]["ok"].boolValue()) << ns::toJSON(restarted[0]);
    EXPECT_EQ(exportedEntries(after), entries);
    EXPECT_EQ(found(restarted[1]), travel) << ns::toJSON(restarted[1]);
    EXPECT_EQ(damagedCopies().size(), 1u);
}

// Damage met as the host starts, and idle asked for at once: idle waits for the file to be set aside
// and the tags read again, then returns, and every read is whole.
TEST_F(DamagedTagDatabaseTest, IdleAskedForAsTheDamageIsMetReturnsOnceTheTagsAreRebuilt) {
    prepare(1000);
    const std::string before = home_.file("before.json");
    ASSERT_TRUE(
        mailhosttest::repliesAfterAccountsLoad(home_.path(), {"export tags \"" + before + "\""})[0]["ok"].boolValue());
    ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
    damageLastLeaves();
    if (HasFatalFailure()) return;

    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    auto options = mailhosttest::hostTaskOptions(home_.path());
    options.timeoutSeconds = 120;
    const std::string after = home_.file("after.json");
    const auto run = mailhosttest::runMailctl(options, {"idle", "export tags \"" + after + "\""});
    ASSERT_FALSE(run.timedOut) << "idle did not return within two minutes of a start that met damage";
    const auto replies = mailhosttest::parseReplies(run.stdout);
    ASSERT_EQ(replies.size(), 2u) << run.stdout << run.stderr;
    EXPECT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    EXPECT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    EXPECT_EQ(exportedEntries(after), exportedEntries(before));
    EXPECT_EQ(damagedCopies().size(), 1u);
    mailctl({"quit"});
    host.waitUntilExit();
}

// A kill at each step of the move aside (a switch of the host's makes it kill itself right after the
// named step), then a start: the database opens, there is one copy of the damaged file, whole, and
// every tag answered before the damage is back. A file found damaged at opening is marked before it
// is moved; one marked while in use is named at the next start.
TEST_F(DamagedTagDatabaseTest, AKillAtAnyStepOfTheMoveAsideLeavesOneCopyAndEveryTagBack) {
    prepare(5);
    // Tags answered, their files written (idle), and the host killed: its log is left beside the file.
    std::map<uint64_t, std::string> answered;
    {
        ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {},
                      mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        std::vector<std::string> sets;
        for (uint64_t id = 1; id <= 4; ++id) {
            answered[id] = R"(["Kept )" + std::to_string(id) + R"("])";
            sets.push_back("set \"Corvane Keywords\" of message " + std::to_string(id) + " to " + answered[id]);
        }
        sets.push_back("idle");
        for (const auto& reply : mailctl(sets)) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
        ASSERT_EQ(::kill(host.processIdentifier(), SIGKILL), 0);
        host.waitUntilExit();
    }
    ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
    ASSERT_TRUE(fs::exists(tags_ + "-wal"));
    const std::string pristine = home_.file("pristine");
    fs::create_directories(pristine);
    for (const char* suffix : {"", "-wal", "-shm"})
        if (fs::exists(tags_ + suffix)) fs::copy_file(tags_ + suffix, pristine + "/Corvane5Data.db" + suffix);

    struct Case {
        const char* step;
        bool foundAtOpening;  // else marked while in use
    };
    ASSERT_TRUE(ns::writeFileAtomically(home_.file("quit.txt"), "quit\n"));
    // Two host starts a step (some seconds in all): the kill must come from a process of its own.
    // After the mark, both ways of finding the damage go the same road.
    const Case cases[] = {{"marked", true}, {"-wal", true},  {"named", false},         {"-wal", false},
                          {"-shm", false},  {"file", false}, {"rebuild noted", false}, {"unmarked", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.foundAtOpening ? ", found at opening" : ", marked while in use"));
        // The tag database as the kill left it, damaged one way or the other.
        for (const auto& name : ns::contentsOfDirectory(quenbry_))
            if (name.rfind("Corvane5Data", 0) == 0) fs::remove(quenbry_ + "/" + name);
        for (const char* suffix : {"", "-wal", "-shm"})
            if (fs::exists(pristine + "/Corvane5Data.db" + suffix))
                fs::copy_file(pristine + "/Corvane5Data.db" + suffix, tags_ + suffix);
        if (c.foundAtOpening) {
            std::fstream file(tags_, std::ios::in | std::ios::out | std::ios::binary);
            file << "no database here";  // over the file's header
            ASSERT_TRUE(file.flush());
        } else {
            ASSERT_TRUE(ns::writeFileAtomically(tags_ + "-damaged", "(11: database disk image is malformed)\n"));
        }
        const std::string damaged = ns::readFile(tags_).value_or("");

        ns::TaskOptions killed = mailhosttest::hostTaskOptions(home_.path());
        (*killed.env)["CORVANE_KILL_AT_SET_ASIDE_STEP"] = c.step;
        killed.timeoutSeconds = 120;
        const auto died = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost",
                                        {"--script", home_.file("quit.txt")}, killed);
        EXPECT_TRUE(died.signalled && died.exitStatus == SIGKILL) << died.exitStatus << died.stderr;
        ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));

        ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {},
                      mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        for (const auto& [id, keywords] : answered) {
            const ns::Value got = keywordsOnceRebuilt(id);
            EXPECT_EQ(ns::toJSON(got["result"]), keywords) << id << ": " << ns::toJSON(got);
        }
        const auto set = mailctl({"set \"Corvane Project\" of message 9 to \"Open\""});
        EXPECT_TRUE(set[0]["ok"].boolValue()) << "the database is open: " << ns::toJSON(set[0]);
        mailctl({"quit"});
        host.waitUntilExit();
        ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));

        const auto copies = damagedCopies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(ns::readFile(quenbry_ + "/" + copies[0]).value_or(""), damaged) << "the copy is the damaged file";
        EXPECT_FALSE(fs::exists(tags_ + "-damaged"));
        EXPECT_FALSE(fs::exists(tags_ + "-rebuilding"));
    }
}

}  // namespace
