// The host killed (SIGKILL) while clients set tags, move messages and import mailboxes, over a few
// rounds; killed (SIGKILL or SIGTERM) at moments drawn at random while one client moves messages;
// a SIGTERM with a move under way on the library's worker; and killed while one client's piped tag
// sets are committed in groups. After each restart and "idle": nothing answered is lost, every
// message exists exactly once with its file, no message file keeps a stale tag copy, no temporary
// file is left, and both databases pass SQLite's integrity check. A first reading into a tag
// database made new, killed at two of its steps, goes on at the next start and ends whole.
//
// The test that kills at random runs CORVANE_CRASH_KILLS kills (default 20) from the seed
// CORVANE_CRASH_SEED (default: drawn, and printed), and prints its counts (bench/mailhost-crash
// runs many more).
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "platform/mail/EnvelopeIndex.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";
using Strings = std::vector<std::string>;

// One message as the Envelope Index lists it.
struct Row {
    uint64_t id = 0;
    std::string mailbox;  // the mailbox's name
    std::string file;     // its ".emlx" path
};

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        for (const auto& message :
             emlxgen::generate(mailhosttest::mailStoreOptions(mail_, {"INBOX", "Work"}, messagesPerMailbox())))
            originals_.push_back(digest(message.messageID));
        ASSERT_EQ(originals_.size(), 2 * messagesPerMailbox());
        mailhosttest::installBundle(mail_);
        const auto first = mailhosttest::runScript(home_.path(), {"quit"});
        ASSERT_EQ(first.exitStatus, 0) << first.stderr;
    }

    virtual size_t messagesPerMailbox() const { return 15; }

    static std::string digest(const std::string& messageID) {
        return mail::envelopeMessageIDDigest(messageID).value_or("");
    }
    std::string envelopeIndex() const { return mail_ + "/V5/MailData/Envelope Index"; }
    std::string tagDatabase() const { return mail_ + "/Quenbry/Corvane5Data.db"; }

    // A folder of ten message files to import as mailbox `name`, with Message-IDs of their own.
    std::vector<std::string> importFolder(const std::string& name, uint64_t seed) {
        emlxgen::Options options;
        options.outputFolder = home_.path() + "/generated-" + name;
        options.mailboxes = {"Source"};
        options.messagesPerMailbox = 10;
        options.seed = seed;
        std::vector<std::string> digests;
        for (const auto& message : emlxgen::generate(options)) digests.push_back(digest(message.messageID));
        const std::string folder = home_.path() + "/" + name;
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(emlxgen::messagesFolder(options, "Source")))
            fs::copy_file(entry.path(), folder + "/" + entry.path().filename().string());
        return digests;
    }

    // Every message of the library by its Message-ID digest (a doubled one has two rows).
    std::string libraryUUID() const {
        std::string uuid;
        for (const auto& row : cvtest::sqliteRows(envelopeIndex(), "SELECT value FROM properties WHERE key = 'UUID'",
                                                  SQLITE_OPEN_READONLY))
            uuid = row[0];
        return uuid;
    }

    std::map<std::string, std::vector<Row>> rows() const {
        const std::string uuid = libraryUUID();
        std::map<std::string, std::vector<Row>> byDigest;
        for (const auto& row : cvtest::sqliteRows(
                 envelopeIndex(),
                 "SELECT messages.ROWID, message_id, url FROM messages JOIN mailboxes ON mailboxes.ROWID = mailbox",
                 SQLITE_OPEN_READONLY)) {
            const std::string folder = mail::mailboxFolderForURL(mail_ + "/V5", row[2]);
            byDigest[row[1]].push_back({std::stoull(row[0]), fs::path(folder).stem().string(),
                                        folder + "/" + uuid + "/Data/Messages/" + row[0] + ".emlx"});
        }
        return byDigest;
    }

    Strings databaseKeywords(uint64_t id) const {
        Strings keywords;
        for (const auto& row : cvtest::sqliteRows(
                 tagDatabase(),
                 "SELECT keyword FROM Keywords WHERE LibraryID = " + std::to_string(id) + " ORDER BY keyword",
                 SQLITE_OPEN_READONLY))
            keywords.push_back(row[0]);
        return keywords;
    }

    static Strings fileKeywords(const std::string& path) {
        Strings keywords;
        const std::string bytes = ns::readFile(path).value_or("");
        const size_t newline = bytes.find('\n');
        if (newline == std::string::npos) return keywords;
        const size_t length = std::stoul(bytes.substr(0, newline));
        if (newline + 1 + length > bytes.size()) return keywords;
        auto plist = ns::propertyListFromData(std::string_view(bytes).substr(newline + 1 + length));
        if (!plist || !plist->isDictionary()) return keywords;
        for (const auto& k : (*plist)["corvane"]["corvaneKeyWords"].asArray()) keywords.push_back(k.stringValue());
        std::sort(keywords.begin(), keywords.end());
        return keywords;
    }

    ns::TaskResult mailctl(const Strings& commands) {
        Strings arguments{"--wait", "120"};
        arguments.insert(arguments.end(), commands.begin(), commands.end());
        return ns::Task::run(kBin + "mailctl", arguments, mailhosttest::hostTaskOptions(home_.path()));
    }

    static void expectIntact(const std::string& database) {
        const auto result = cvtest::sqliteRows(database, "PRAGMA integrity_check", SQLITE_OPEN_READONLY);
        ASSERT_EQ(result.size(), 1u) << database;
        EXPECT_EQ(result[0][0], "ok") << database;
    }

    cvtest::TestHome home_{"cv-crash-"};
    std::string mail_;
    std::vector<std::string> originals_;  // the digests of the store's messages
};

// One connection to the host's control socket.
class Client {
public:
    explicit Client(const std::string& socketPath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    }
    ~Client() { ::close(fd_); }
    void send(const std::string& command) { EXPECT_TRUE(sendIfOpen(command)); }
    // False when the host has closed the connection (a host quitting on SIGTERM may, between lines).
    bool sendIfOpen(const std::string& command) {
        const std::string text = command + "\n";
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // The reply to a command sent before; null when the host went away.
    ns::Value reply() {
        char chunk[4096];
        while (buffer_.find('\n') == std::string::npos) {
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return ns::Value();
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        const size_t newline = buffer_.find('\n');
        auto value = ns::parseJSON(buffer_.substr(0, newline));
        buffer_.erase(0, newline + 1);
        return value.value_or(ns::Value());
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// Watches a folder from its making on: wait() blocks until `count` message files have been given
// their names in it (a rename into it, as the host's write path places each new message; with
// `counting`, the ".emlx" files there when the wait starts count too), or, with count 0, until the
// watched folder holds an entry named `name`. False after a minute without it.
class FolderWatch {
public:
    FolderWatch(const std::string& folder, uint32_t events) : folder_(folder) {
        fd_ = ::inotify_init1(IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), events) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool wait(int count, const std::string& name = "", bool counting = false) {
        if (fd_ < 0) return false;
        int seen = 0;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder_, ignored)) {
            if (count == 0 && entry.path().filename() == name) return true;
            if (counting && entry.path().extension() == ".emlx") ++seen;
        }
        if (count > 0 && seen >= count) return true;
        alignas(inotify_event) char buffer[8192];
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60 * 1000) <= 0) return false;
            const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string entry = event->len ? event->name : "";
                if (count == 0 ? entry == name : entry.size() > 5 && entry.compare(entry.size() - 5, 5, ".emlx") == 0)
                    if (count == 0 || ++seen >= count) return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    std::string folder_;
    int fd_ = -1;
};

// Blocks until `path` exists: each level of it may be made after the one above, so the deepest one
// there is watched for the next. False when a level is not made within a minute.
bool awaitPath(const fs::path& path) {
    while (!fs::exists(path)) {
        fs::path parent = path.parent_path();
        while (!parent.empty() && !fs::exists(parent)) parent = parent.parent_path();
        if (parent.empty()) return false;
        const fs::path next = *path.lexically_relative(parent).begin();
        FolderWatch watch(parent.string(), IN_CREATE | IN_MOVED_TO);
        if (!watch.wait(0, next.string())) return false;
    }
    return true;
}

// The number of kills and the seed of the tests that kill at random (see the top of the file).
int crashKills() {
    const char* text = std::getenv("CORVANE_CRASH_KILLS");
    const int kills = text ? std::atoi(text) : 0;
    return kills > 0 ? kills : 20;
}

uint32_t crashSeed() {
    const char* text = std::getenv("CORVANE_CRASH_SEED");
    if (text && *text) return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    return std::random_device{}();
}

// Kills the host with `signal` from a thread of its own once `events` changes have shown in the
// watched folders (a file made, given its name or removed): a moment inside the host's work that
// neither the client's pace nor the machine's load decides. stop() ends the watch unfired.
class KillAfterFolderEvents {
public:
    KillAfterFolderEvents(const std::vector<std::string>& folders, int events, int pid, int signal) {
        fd_ = ::inotify_init1(IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        for (const auto& folder : folders)
            EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE), 0) << folder;
        thread_ = std::thread([this, events, pid, signal] {
            alignas(inotify_event) char buffer[8192];
            int seen = 0;
            while (true) {
                pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
                if (p[1].revents) return;
                if (!(p[0].revents & POLLIN)) continue;
                const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    if (++seen == events) {
                        ::kill(pid, signal);
                        killed_ = true;
                        return;
                    }
                }
            }
        });
    }
    ~KillAfterFolderEvents() {
        stop();
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    void stop() {
        if (!thread_.joinable()) return;
        EXPECT_EQ(::write(stop_[1], "x", 1), 1);
        thread_.join();
    }
    bool killed() const { return killed_; }

private:
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<bool> killed_{false};
    std::thread thread_;
};

TEST_F(CrashTest, KilledDuringTagSetsMovesAndImportsTheHostLosesNothingAnswered) {
    // What each message may show: its keywords and its mailbox (more than one value while the
    // command that changes it was not answered).
    std::map<std::string, std::set<Strings>> keywords;
    std::map<std::string, std::set<std::string>> mailboxes;
    struct Import {
        std::vector<std::string> digests;
        bool answered = false;
    };
    std::map<std::string, Import> imports;
    std::vector<std::vector<std::string>> bigMoves;  // the messages of each move a kill cut short

    // Checks the library against the expectations, then takes what it shows as the new expectations.
    auto verify = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const auto byDigest = rows();
        std::set<std::string> expected(originals_.begin(), originals_.end());
        for (auto& [name, import] : imports) {
            size_t present = 0;
            for (const auto& d : import.digests) present += byDigest.count(d);
            if (import.answered) {
                EXPECT_EQ(present, import.digests.size()) << "answered import " << name;
            } else {
                EXPECT_TRUE(present == 0 || present == import.digests.size()) << "half an import " << name;
            }
            import.answered = present == import.digests.size();
            if (import.answered) expected.insert(import.digests.begin(), import.digests.end());
        }
        for (const auto& [d, list] : byDigest) {
            EXPECT_EQ(list.size(), 1u) << "message " << d << " doubled";
            EXPECT_TRUE(expected.count(d)) << "message " << d << " unexpected";
            for (const Row& row : list) EXPECT_TRUE(fs::exists(row.file)) << row.file << " missing";
        }
        for (const auto& d : expected) EXPECT_TRUE(byDigest.count(d)) << "message " << d << " missing";
        // A move is whole or undone.
        for (const auto& moved : bigMoves) {
            std::set<std::string> where;
            for (const auto& d : moved)
                if (byDigest.count(d)) where.insert(byDigest.at(d).front().mailbox);
            EXPECT_EQ(where.size(), 1u) << "a move left half done";
        }
        bigMoves.clear();
        for (auto& [d, allowed] : mailboxes) {
            if (!byDigest.count(d)) continue;
            const std::string now = byDigest.at(d).front().mailbox;
            EXPECT_TRUE(allowed.count(now)) << d << " is in " << now;
            allowed = {now};
        }
        for (auto& [d, allowed] : keywords) {
            if (!byDigest.count(d)) continue;
            const Row& row = byDigest.at(d).front();
            const Strings now = databaseKeywords(row.id);
            EXPECT_TRUE(allowed.count(now)) << d << " (" << row.id << ") has " << ::testing::PrintToString(now);
            // Keywords this test set reach the file's property list (the generator's own tags may
            // sit in the header block only).
            if (now.size() == 1 && now[0].rfind('R', 0) == 0) {
                EXPECT_EQ(fileKeywords(row.file), now) << row.file << " keeps a stale tag copy";
            }
            allowed = {now};
        }
        for (const auto& entry : fs::recursive_directory_iterator(mail_ + "/V5")) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.rfind(".write.", 0) == 0 || name.find(".emlx.new.") != std::string::npos)
                << "left behind: " << entry.path();
        }
        expectIntact(envelopeIndex());
        expectIntact(tagDatabase());
    };

    // Each round answers a few tag sets and a one-message move, then is killed part-way through a
    // big move (after its first or fifth copy is placed), an import (when its mailbox is made, or
    // after its fourth message) or a run of tag sets.
    for (size_t round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host.launch());
        const auto idle = mailctl({"idle"});
        ASSERT_EQ(idle.exitStatus, 0) << idle.stdout << idle.stderr;
        verify("after the restart");
        // The tag sets a kill leaves unanswered may leave the keywords a message had before them,
        // so these must be the ones its row keeps: the rows the start's scan of message files
        // writes are awaited first. (Answered sets do not wait: the scan never overwrites them.)
        if (round == 4) {
            ASSERT_TRUE(mailhosttest::waitForTagRowsOfEveryMessage(home_.path()));
        }
        if (HasFailure()) {
            host.terminate();
            host.waitUntilExit();
            return;
        }

        auto byDigest = rows();
        Client client(mail_ + "/mailhost.sock");
        auto answer = [&](const std::string& command) {
            client.send(command);
            const ns::Value reply = client.reply();
            EXPECT_TRUE(reply["ok"].boolValue()) << command << ": " << ns::toJSON(reply);
            return reply;
        };
        for (size_t slot = 0; slot < 4; ++slot) {
            const std::string d = originals_[(slot * 5 + round * 3) % originals_.size()];
            const std::string keyword = "R" + std::to_string(round) + "S" + std::to_string(slot);
            answer("set \"Corvane Keywords\" of message " + std::to_string(byDigest.at(d).front().id) + " to [\"" +
                   keyword + "\"]");
            keywords[d] = {Strings{keyword}};
        }
        {
            const std::string d = originals_[(round * 7 + 1) % originals_.size()];
            const Row& row = byDigest.at(d).front();
            const std::string to = row.mailbox == "INBOX" ? "Work" : "INBOX";
            answer("move message " + std::to_string(row.id) + " to \"" + to + "\"");
            mailboxes[d] = {to};
        }

        if (round == 4) {
            // Tag sets sent all at once; the host is killed after the third answer, amid the others.
            Strings sent;
            std::vector<std::pair<std::string, Strings>> before;
            for (size_t slot = 0; slot < 8; ++slot) {
                const std::string d = originals_[(slot * 3 + 2) % originals_.size()];
                const uint64_t id = byDigest.at(d).front().id;
                const std::string keyword = "R4P" + std::to_string(slot);
                client.send("set \"Corvane Keywords\" of message " + std::to_string(id) + " to [\"" + keyword + "\"]");
                sent.push_back(keyword);
                before.emplace_back(d, databaseKeywords(id));
            }
            for (size_t slot = 0; slot < 3; ++slot) EXPECT_TRUE(client.reply()["ok"].boolValue());
            ::kill(host.processIdentifier(), SIGKILL);
            for (size_t slot = 0; slot < sent.size(); ++slot) {
                keywords[before[slot].first] = {Strings{sent[slot]}};
                if (slot >= 3) keywords[before[slot].first].insert(before[slot].second);
            }
        } else if (round % 2 == 0) {
            // The fuller mailbox's messages move to the other one.
            byDigest = rows();
            std::map<std::string, Strings> ids;
            std::map<std::string, std::vector<std::string>> digests;
            for (const auto& [d, list] : byDigest)
                if (std::find(originals_.begin(), originals_.end(), d) != originals_.end()) {
                    ids[list.front().mailbox].push_back(std::to_string(list.front().id));
                    digests[list.front().mailbox].push_back(d);
                }
            const std::string from = ids["INBOX"].size() >= ids["Work"].size() ? "INBOX" : "Work";
            const std::string to = from == "INBOX" ? "Work" : "INBOX";
            std::string command = "move message";
            for (const auto& id : ids[from]) command += " " + id;
            const std::string destination = mail_ + "/V5/Local/" + to + ".mbox/" + libraryUUID() + "/Data/Messages";
            FolderWatch watch(destination, IN_MOVED_TO);
            client.send(command + " to \"" + to + "\"");
            EXPECT_TRUE(watch.wait(round == 0 ? 1 : 5));
            ::kill(host.processIdentifier(), SIGKILL);
            for (const auto& d : digests[from]) mailboxes[d] = {from, to};
            bigMoves.push_back(digests[from]);
        } else {
            const std::string name = "Imported" + std::to_string(round);
            imports[name].digests = importFolder(name, 100 + round);
            const std::string made = mail_ + "/V5/Mailboxes/" + name + ".mbox";
            fs::create_directories(mail_ + "/V5/Mailboxes");
            FolderWatch watch(mail_ + "/V5/Mailboxes", IN_CREATE);
            client.send("import mailbox \"" + home_.path() + "/" + name + "\"");
            EXPECT_TRUE(watch.wait(0, name + ".mbox"));
            if (round == 3) {
                const std::string messages = made + "/" + libraryUUID() + "/Data/Messages";
                EXPECT_TRUE(awaitPath(messages)) << messages;
                FolderWatch placed(messages, IN_MOVED_TO);
                EXPECT_TRUE(placed.wait(4, "", true));
            }
            ::kill(host.processIdentifier(), SIGKILL);
        }
        host.waitUntilExit();
    }

    ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    ASSERT_TRUE(host.launch());
    const auto idle = mailctl({"idle"});
    ASSERT_EQ(idle.exitStatus, 0) << idle.stdout << idle.stderr;
    verify("after the last restart");
    mailctl({"quit"});
    host.waitUntilExit();
    EXPECT_EQ(host.terminationStatus(), 0);
    expectIntact(envelopeIndex());
    expectIntact(tagDatabase());
}

// A SIGTERM while a move runs on the library's worker: the host ends only once the move has, so the
// library is not closed under it (its copies would then be made in memory only while its originals'
// rows go, and the message would be lost). The worker holds the move until the end waits for it.
TEST_F(CrashTest, SigtermWithAMoveOnTheLibraryWorkerEndsAfterTheMove) {
    const std::string held = home_.path() + "/move-held";
    ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    (*options.env)["CORVANE_HOLD_LIBRARY_WORK"] = held;
    ns::Task host(kBin + "mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    const auto idle = mailctl({"idle"});
    ASSERT_EQ(idle.exitStatus, 0) << idle.stdout << idle.stderr;

    const std::string d = originals_.front();
    const Row before = rows().at(d).front();
    const std::string to = before.mailbox == "INBOX" ? "Work" : "INBOX";
    Client client(mail_ + "/mailhost.sock");
    client.send("move message " + std::to_string(before.id) + " to \"" + to + "\"");
    ASSERT_TRUE(awaitPath(held));
    ::kill(host.processIdentifier(), SIGTERM);
    host.waitUntilExit();
    EXPECT_EQ(host.terminationStatus(), 0);

    // Moved before the end, and still there, once, after the next start has gone through its journal.
    auto expectMoved = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const auto byDigest = rows();
        ASSERT_TRUE(byDigest.count(d)) << "the moved message is lost";
        const auto& list = byDigest.at(d);
        ASSERT_EQ(list.size(), 1u) << "the moved message is doubled";
        EXPECT_EQ(list.front().mailbox, to);
        EXPECT_TRUE(fs::exists(list.front().file)) << list.front().file;
        EXPECT_FALSE(fs::exists(before.file)) << before.file;
        expectIntact(envelopeIndex());
    };
    expectMoved("after the end");
    ns::Task next(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    ASSERT_TRUE(next.launch());
    mailhosttest::HostGuard nextGuard(next);
    ASSERT_EQ(mailctl({"idle"}).exitStatus, 0);
    expectMoved("after the restart");
    mailctl({"quit"});
    next.waitUntilExit();
}

// One client moves messages between the two mailboxes, one at a time or several in one command,
// each move answered before the next; the host is killed (SIGKILL or SIGTERM) once a number of
// changes drawn at random have shown in the message folders, or after the round's last answer,
// and started again. An answered move is whole after the restart (the copy there, the original
// gone), an unanswered one whole or undone, and no message is doubled or lost.
class LargerStoreCrashTest : public CrashTest {
protected:
    size_t messagesPerMailbox() const override { return 100; }
};

TEST_F(LargerStoreCrashTest, KilledAtRandomDuringMovesEveryMessageExistsOnce) {
    const int kills = crashKills();
    const uint32_t seed = crashSeed();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The mailboxes each message may be in: one once its last move was answered (or failed), both
    // while that move was cut short.
    std::map<std::string, std::set<std::string>> allowed;
    for (const auto& d : originals_) allowed[d] = {};
    size_t answered = 0, doubled = 0, lost = 0, undone = 0, killedBySigterm = 0;

    auto verify = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const auto byDigest = rows();
        for (auto& [d, mailboxes] : allowed) {
            const auto found = byDigest.find(d);
            if (found == byDigest.end()) {
                ++lost;
                ADD_FAILURE() << "message " << d << " lost";
                continue;
            }
            const auto& list = found->second;
            if (list.size() > 1) {
                doubled += list.size() - 1;
                std::string where;
                for (const Row& row : list) where += " " + row.mailbox + "/" + std::to_string(row.id);
                ADD_FAILURE() << "message " << d << " doubled:" << where;
            }
            for (const Row& row : list)
                if (!fs::exists(row.file)) {
                    ++lost;
                    ADD_FAILURE() << row.file << " missing";
                }
            if (!mailboxes.empty() && !mailboxes.count(list.front().mailbox)) {
                ++undone;
                ADD_FAILURE() << "message " << d << " is in " << list.front().mailbox << " after an answered move";
            }
            mailboxes = {list.front().mailbox};
        }
        for (const auto& [d, list] : byDigest)
            if (!allowed.count(d)) ADD_FAILURE() << "message " << d << " unexpected";
        expectIntact(envelopeIndex());
        expectIntact(tagDatabase());
    };

    for (int kill = 0; kill < kills && !HasFailure(); ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        const auto idle = mailctl({"idle"});
        ASSERT_EQ(idle.exitStatus, 0) << idle.stdout << idle.stderr;
        verify("after start " + std::to_string(kill));
        if (HasFailure()) break;

        // Where each message is now, by mailbox.
        std::map<std::string, std::vector<std::pair<std::string, uint64_t>>> inMailbox;
        for (const auto& [d, list] : rows()) inMailbox[list.front().mailbox].emplace_back(d, list.front().id);
        const std::string uuid = libraryUUID();
        std::vector<std::string> folders;
        for (const char* box : {"INBOX", "Work"}) {
            folders.push_back(mail_ + "/V5/Local/" + box + ".mbox/" + uuid + "/Data/Messages");
            ASSERT_TRUE(awaitPath(folders.back())) << folders.back();
        }

        if (kill == 0) {
            // Tagged messages: the tags go with each move.
            Client tagger(mail_ + "/mailhost.sock");
            size_t n = 0;
            for (const auto& [box, list] : inMailbox)
                for (const auto& [d, id] : list)
                    tagger.send("set \"Corvane Keywords\" of message " + std::to_string(id) + " to [\"M" +
                                std::to_string(n++) + "\"]");
            for (size_t i = 0; i < n; ++i) ASSERT_TRUE(tagger.reply()["ok"].boolValue()) << "set " << i;
        }
        const bool batches = random() % 2 == 0;
        const int signal = random() % 2 == 0 ? SIGKILL : SIGTERM;
        killedBySigterm += signal == SIGTERM;
        const int events = 1 + static_cast<int>(random() % (batches ? 200 : 400));
        KillAfterFolderEvents killer(folders, events, host.processIdentifier(), signal);
        Client client(mail_ + "/mailhost.sock");
        for (int move = 0; move < (batches ? 12 : 60); ++move) {
            // From the fuller mailbox: one message, or up to eight.
            const std::string from = inMailbox["INBOX"].size() >= inMailbox["Work"].size() ? "INBOX" : "Work";
            const std::string to = from == "INBOX" ? "Work" : "INBOX";
            auto& source = inMailbox[from];
            std::shuffle(source.begin(), source.end(), random);
            const size_t count = std::min<size_t>(source.size(), batches ? 2 + random() % 7 : 1);
            std::vector<std::pair<std::string, uint64_t>> moving(source.end() - static_cast<long>(count), source.end());
            std::string command = "move message";
            for (const auto& [d, id] : moving) command += " " + std::to_string(id);
            const ns::Value reply = client.sendIfOpen(command + " to \"" + to + "\"") ? client.reply() : ns::Value();
            if (reply.isNull() || (!reply["ok"].boolValue() && killer.killed())) {
                // Cut short by the kill: whole or undone.
                for (const auto& [d, id] : moving) allowed[d] = {from, to};
                break;
            }
            ASSERT_TRUE(reply["ok"].boolValue()) << command << ": " << ns::toJSON(reply);
            const auto& ids = reply["result"].asArray();
            ASSERT_EQ(ids.size(), moving.size()) << ns::toJSON(reply);
            source.resize(source.size() - count);
            for (size_t i = 0; i < moving.size(); ++i) {
                allowed[moving[i].first] = {to};
                inMailbox[to].emplace_back(moving[i].first, static_cast<uint64_t>(ids[i].integerValue()));
            }
            answered += moving.size();
        }
        // Every move answered before the drawn moment came: the kill follows the last answer.
        killer.stop();
        if (!killer.killed()) ::kill(host.processIdentifier(), signal);
        host.waitUntilExit();
    }

    if (!HasFailure()) {
        ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        const auto idle = mailctl({"idle"});
        ASSERT_EQ(idle.exitStatus, 0) << idle.stdout << idle.stderr;
        verify("after the last start");
        mailctl({"quit"});
        host.waitUntilExit();
    }
    std::printf(
        "moves: %d kills (%zu SIGTERM), %zu answered moves of a message, %zu doubled, %zu lost, %zu "
        "answered moves undone (seed %u)\n",
        kills, killedBySigterm, answered, doubled, lost, undone, seed);
    EXPECT_EQ(doubled, 0u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(undone, 0u);
}

// One client pipes many tag sets (several to each message), which the host commits in groups; the
// host is killed (SIGKILL) amid the groups, the first time once half of them are answered, then
// after a number of answers drawn at random, and started again. After each restart each message
// keeps the value of its last answered set or of a set sent after it, never an older one, and its
// file carries the value its database row has.
// More messages than the file thread lets wait before it holds the sets' hand-on back.
TEST_F(LargerStoreCrashTest, KilledDuringGroupedTagSetsEveryAnsweredChangeIsKept) {
    const int kills = crashKills();
    const uint32_t seed = crashSeed();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const size_t kMessages = originals_.size(), kSetsPerStart = 10 * kMessages;
    // The messages in the order their sets go (by digest); set n goes to message n % kMessages and
    // sets keyword "G<n>".
    std::vector<Row> messages;
    std::vector<std::string> digests;
    // Per message: the set its database row must keep at least (the last answered, or a later one
    // a restart found kept), and the last one sent.
    std::vector<long> floor(kMessages, -1), lastSent(kMessages, -1);
    size_t next = 0, killed = 0, answeredSets = 0, doubled = 0, lostSets = 0, disagreements = 0;

    auto verify = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const auto byDigest = rows();
        ASSERT_EQ(byDigest.size(), kMessages);
        for (size_t m = 0; m < kMessages; ++m) {
            SCOPED_TRACE("message " + std::to_string(messages[m].id));
            const size_t copies = byDigest.count(digests[m]) ? byDigest.at(digests[m]).size() : 0;
            if (copies > 1) doubled += copies - 1;
            ASSERT_EQ(copies, 1u);
            const Strings now = databaseKeywords(messages[m].id);
            ASSERT_EQ(now.size(), 1u) << ::testing::PrintToString(now);
            ASSERT_EQ(now[0].rfind('G', 0), 0u) << now[0];
            const long set = std::stol(now[0].substr(1));
            EXPECT_EQ(static_cast<size_t>(set) % kMessages, m);
            EXPECT_LE(set, lastSent[m]);
            if (set < floor[m]) {
                ++lostSets;
                ADD_FAILURE() << "set " << floor[m] << " is lost: the row keeps " << now[0];
            }
            floor[m] = std::max(floor[m], set);
            const Strings inFile = fileKeywords(messages[m].file);
            if (inFile != now) {
                ++disagreements;
                ADD_FAILURE() << messages[m].file << " holds " << ::testing::PrintToString(inFile) << ", its row "
                              << now[0];
            }
        }
    };

    for (int kill = 0; kill < kills && !HasFailure(); ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        if (kill == 0) {
            // The start's scan of the message files writes rows of its own: awaited before the sets.
            ASSERT_TRUE(mailhosttest::waitForTagRowsOfEveryMessage(home_.path()));
            for (const auto& [d, list] : rows()) {
                messages.push_back(list.front());
                digests.push_back(d);
            }
            ASSERT_EQ(messages.size(), kMessages);
        } else {
            const auto idle = mailctl({"idle"});
            ASSERT_EQ(idle.exitStatus, 0) << idle.stdout << idle.stderr;
            verify("after start " + std::to_string(kill));
            if (HasFailure()) break;
        }

        // Sent from a thread of its own, and answered on another, so that neither side waits on the
        // other's full buffer. The first start is killed once half the sets are answered; the
        // others as soon as a message file is seen to hold a value its row does not, with no update
        // of it pending in the database (what a kill must never leave), else after a number of
        // answers drawn at random, while the sets after them are still coming in.
        const size_t first = next;
        const size_t stopAt = kill == 0
                                  ? kSetsPerStart / 2
                                  : std::uniform_int_distribution<size_t>(kSetsPerStart / 10, kSetsPerStart)(random);
        Client client(mail_ + "/mailhost.sock");
        std::thread sender([&] {
            for (size_t n = first; n < first + kSetsPerStart; ++n)
                if (!client.sendIfOpen("set \"Corvane Keywords\" of message " +
                                       std::to_string(messages[n % kMessages].id) + " to [\"G" + std::to_string(n) +
                                       "\"]"))
                    return;
        });
        std::atomic<size_t> answers{0};
        std::atomic<bool> answered{false};
        std::thread reader([&] {
            for (size_t n = first; n < first + kSetsPerStart; ++n) {
                const ns::Value reply = client.reply();
                if (reply.isNull()) break;
                EXPECT_TRUE(reply["ok"].boolValue()) << "set " << n << ": " << ns::toJSON(reply);
                floor[n % kMessages] = static_cast<long>(n);
                if (++answers == stopAt) break;
            }
            answered = true;
        });
        // The set a keyword list names ("G<n>": n), -1 for any other.
        auto setOf = [](const Strings& keywords) {
            return keywords.size() == 1 && keywords[0].rfind('G', 0) == 0 ? std::stol(keywords[0].substr(1)) : -1L;
        };
        auto fileAheadOfItsRow = [&] {
            std::vector<long> inFiles;
            for (const Row& message : messages) inFiles.push_back(setOf(fileKeywords(message.file)));
            // The marks and the rows after the files, in one read.
            std::map<std::string, Strings> rows;
            for (const auto& row : cvtest::sqliteRows(tagDatabase(),
                                                      "SELECT LibraryID, keyword FROM Keywords WHERE LibraryID NOT IN "
                                                      "(SELECT LibraryID FROM PendingFileUpdates)",
                                                      SQLITE_OPEN_READONLY))
                rows[row[0]].push_back(row[1]);
            for (size_t m = 0; m < kMessages; ++m) {
                const auto row = rows.find(std::to_string(messages[m].id));
                if (row != rows.end() && inFiles[m] > setOf(row->second)) return true;
            }
            return false;
        };
        if (kill == 0) reader.join();
        while (!answered && !fileAheadOfItsRow()) {}
        ::kill(host.processIdentifier(), SIGKILL);
        if (reader.joinable()) reader.join();
        sender.join();
        host.waitUntilExit();
        ++killed;
        answeredSets += answers;
        next += kSetsPerStart;
        for (size_t n = next - kMessages; n < next; ++n) lastSent[n % kMessages] = static_cast<long>(n);
    }

    if (!HasFailure()) {
        ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        const auto idle = mailctl({"idle"});
        ASSERT_EQ(idle.exitStatus, 0) << idle.stdout << idle.stderr;
        verify("after the last start");
        mailctl({"quit"});
        host.waitUntilExit();
        expectIntact(envelopeIndex());
        expectIntact(tagDatabase());
    }
    std::printf(
        "grouped sets: %zu kills, %zu answered sets, %zu doubled, %zu lost, %zu files that disagree with "
        "their row (seed %u)\n",
        killed, answeredSets, doubled, lostSets, disagreements, seed);
    EXPECT_EQ(doubled, 0u);
    EXPECT_EQ(lostSets, 0u);
    EXPECT_EQ(disagreements, 0u);
}

// A first reading into a tag database made new is killed (SIGKILL, by the host itself at the step
// CORVANE_KILL_AT_READING_STEP names): once its first batch of rows is in, with the indexes of the
// tag values not made yet, and once they are made but before the reading's mark goes. A tag set
// answered while the reading was held comes first. The next start goes on with the reading; after
// its idle the file has every index of the schema, a row for every message, each message's tag rows
// as an uninterrupted reading gave them (the set message's with the set keyword), and searches
// answer what those rows hold.
TEST_F(LargerStoreCrashTest, AFirstReadingKilledGoesOnAndEndsWhole) {
    const auto tagRows = [this] {
        std::map<std::string, Strings> byTable;
        for (const char* table : {"Keywords", "Projects", "DueDates"}) {
            const std::string value = std::string(table) == "Keywords"   ? "keyword"
                                      : std::string(table) == "Projects" ? "project"
                                                                         : "date";
            for (const auto& row : cvtest::sqliteRows(
                     tagDatabase(),
                     "SELECT LibraryID, ifnull(" + value + ", '') FROM " + table + " ORDER BY LibraryID, " + value,
                     SQLITE_OPEN_READONLY))
                byTable[table].push_back(row[0] + ":" + row[1]);
        }
        return byTable;
    };
    const auto indexes = [this] {
        Strings names;
        for (const auto& row : cvtest::sqliteRows(
                 tagDatabase(), "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name",
                 SQLITE_OPEN_READONLY))
            names.push_back(row[0]);
        return names;
    };
    const auto count = [this](const std::string& sql) {
        const auto rows = cvtest::sqliteRows(tagDatabase(), sql, SQLITE_OPEN_READONLY);
        return rows.empty() ? -1L : std::stol(rows[0][0]);
    };
    const Strings all = {"duedate_index",    "gmailMsgID_index", "ical_index",       "idx_cal_libraryId",
                         "idx_dt_libraryId", "idx_kw_libraryId", "idx_pr_libraryId", "keyword_index",
                         "messageID_index",  "priority_index",   "project_index",    "tagdata_index"};
    const Strings kept = {"gmailMsgID_index", "idx_cal_libraryId", "idx_dt_libraryId",
                          "idx_kw_libraryId", "idx_pr_libraryId",  "tagdata_index"};
    const std::string search = R"(search {"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": ")";

    // What an uninterrupted reading gives.
    {
        ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        ASSERT_EQ(mailctl({"idle", "quit"}).exitStatus, 0);
        host.waitUntilExit();
    }
    ASSERT_FALSE(fs::exists(tagDatabase() + "-reading"));
    const auto whole = tagRows();
    const uint64_t tagged = rows().begin()->second.front().id;
    // The keyword most messages carry, and how many carry it.
    std::map<std::string, std::set<std::string>> byKeyword;
    for (const auto& row :
         cvtest::sqliteRows(tagDatabase(), "SELECT keyword, LibraryID FROM Keywords", SQLITE_OPEN_READONLY))
        byKeyword[row[0]].insert(row[1]);
    ASSERT_FALSE(byKeyword.empty());
    auto common = byKeyword.begin();
    for (auto it = byKeyword.begin(); it != byKeyword.end(); ++it)
        if (it->second.size() > common->second.size()) common = it;
    const std::size_t commonCount = common->second.size() - common->second.count(std::to_string(tagged));

    for (const std::string step : {"batch 1 saved", "indexed"}) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
        for (const char* suffix : {"", "-wal", "-shm", "-reading"}) fs::remove(tagDatabase() + suffix);
        const std::string hold = home_.file("hold-reading");
        ASSERT_TRUE(ns::writeFileAtomically(hold, "\n"));
        auto options = mailhosttest::hostTaskOptions(home_.path());
        (*options.env)["CORVANE_HOLD_FILE_READING"] = hold;
        (*options.env)["CORVANE_KILL_AT_READING_STEP"] = step;
        ns::Task host(kBin + "mailhost", {}, options);
        ASSERT_TRUE(host.launch());
        {
            mailhosttest::HostGuard guard(host);
            // Held before its first batch reads a file: a change to a message is answered meanwhile.
            bool held = false;
            for (int turn = 0; turn < 600 && !held; ++turn) {
                const auto status = mailctl({"status"});
                held = status.stdout.find("0 of 200 messages read") != std::string::npos;
                if (!held) ::usleep(100 * 1000);
            }
            ASSERT_TRUE(held);
            const auto set =
                mailctl({"set \"Corvane Keywords\" of message " + std::to_string(tagged) + " to [\"Killed\"]"});
            ASSERT_EQ(set.exitStatus, 0) << set.stdout << set.stderr;
            ASSERT_NE(set.stdout.find("\"ok\":true"), std::string::npos) << set.stdout;
            ns::removeItem(hold);
            // The host kills itself at the step: idle is never answered.
            const auto idle = mailctl({"idle"});
            ASSERT_EQ(idle.stdout.find("\"ok\":true"), std::string::npos) << "not killed at " << step;
            host.waitUntilExit();
        }
        ASSERT_TRUE(host.terminatedBySignal()) << "the host was not killed at " << step;
        EXPECT_EQ(host.terminationStatus(), SIGKILL);
        // As the kill left it: the reading still due; its rows in without the indexes of the tag
        // values, or every index made.
        EXPECT_TRUE(fs::exists(tagDatabase() + "-reading"));
        if (step == std::string("indexed")) {
            EXPECT_EQ(indexes(), all);
        } else {
            EXPECT_EQ(indexes(), kept);
            const long written = count("SELECT count(*) FROM tagdata");
            EXPECT_GE(written, 100);
            EXPECT_LT(written, 200);
        }

        ns::Task next(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(next.launch());
        mailhosttest::HostGuard guard(next);
        const auto after = mailctl({"idle", search + common->first + "\"}", search + "Killed\"}"});
        ASSERT_EQ(after.exitStatus, 0) << after.stdout << after.stderr;
        const auto replies = mailhosttest::parseReplies(after.stdout);
        ASSERT_EQ(replies.size(), 3u) << after.stdout;
        for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
        EXPECT_EQ(replies[1]["result"]["messages"].asArray().size(), commonCount) << ns::toJSON(replies[1]);
        ASSERT_EQ(replies[2]["result"]["messages"].asArray().size(), 1u) << ns::toJSON(replies[2]);
        EXPECT_EQ(static_cast<uint64_t>(replies[2]["result"]["messages"].asArray()[0]["id"].integerValue()), tagged);
        mailctl({"quit"});
        next.waitUntilExit();

        EXPECT_FALSE(fs::exists(tagDatabase() + "-reading"));
        EXPECT_EQ(indexes(), all);
        expectIntact(tagDatabase());
        EXPECT_EQ(count("SELECT count(DISTINCT LibraryID) FROM tagdata"), 200);
        EXPECT_EQ(count("SELECT count(*) FROM tagdata"), 200);
        auto expected = whole;
        auto& keywords = expected["Keywords"];
        const std::string prefix = std::to_string(tagged) + ":";
        std::erase_if(keywords, [&](const std::string& row) { return row.rfind(prefix, 0) == 0; });
        keywords.push_back(prefix + "Killed");
        std::sort(keywords.begin(), keywords.end());
        auto now = tagRows();
        std::sort(now["Keywords"].begin(), now["Keywords"].end());
        EXPECT_EQ(now, expected);
    }
}

}  // namespace
