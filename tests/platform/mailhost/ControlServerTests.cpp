// The control channel under many clients: lines run in arrival order and never inside another
// command's wait; a connection that finds no descriptor is told "busy" and the channel goes on;
// a socket folder reached through a link is judged by the folder it leads to, and a refusal says
// what is wrong with the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/ControlServer.h"
#include "tests/platform/mailhost/ControlSocket.h"
#include "tests/support/TestHome.h"
#include "tests/support/ThreadGuards.h"

namespace {

namespace fs = std::filesystem;
using mailhost::CommandLine;
using mailhost::CommandRegistry;
using mailhost::CommandResult;
using mailhost::ControlServer;

using controltest::connectTo;

std::string readLine(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    return line;
}

void sendLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Runs the main run loop (this thread) until done() holds.
void runMainUntil(const std::function<bool()>& done) {
    while (!done()) ns::RunLoop::main().runOnce(0.01);
}

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        fs::create_directories(folder_);
        ::chmod(folder_.c_str(), 0700);
        CommandRegistry::shared().add("note", "note <word>", [this](const CommandLine& line) {
            std::lock_guard guard(lock_);
            notes_.push_back(line[1].text);
            return CommandResult::success();
        });
        // Waits, turning the main run loop, until the test lets it go.
        CommandRegistry::shared().add("hold", "hold", [this](const CommandLine&) {
            note("hold begins");
            held_ = true;
            ns::RunLoop::main().runUntil([this] { return released_.load(); }, 60);
            note("hold ends");
            return CommandResult::success();
        });
    }
    void TearDown() override { server_.stop(); }

    void note(const std::string& text) {
        std::lock_guard guard(lock_);
        notes_.push_back(text);
    }
    std::vector<std::string> notes() {
        std::lock_guard guard(lock_);
        return notes_;
    }

    cvtest::TestHome home_{"cv-control-"};
    std::string folder_ = home_.file("Library/Mail");
    std::string socket_ = folder_ + "/mailhost.sock";
    ControlServer server_;
    std::mutex lock_;
    std::vector<std::string> notes_;
    std::atomic<bool> held_{false}, released_{false};
};

TEST_F(ControlServerTest, LinesRunInArrivalOrderAndNeverInsideAnotherCommandsWait) {
    ns::Error error;
    ASSERT_TRUE(server_.start(socket_, &error)) << error.message;
    std::vector<std::string> replies(6);
    std::atomic<bool> finished{false};
    // The clients are driven from a thread of their own: this one is the main run loop's.
    std::thread driver([&] {
        std::vector<std::thread> clients;
        auto client = [&](size_t index, const std::string& line) {
            clients.emplace_back([&, index, line] {
                const int fd = connectTo(socket_);
                sendLine(fd, line);
                replies[index] = readLine(fd);
                ::close(fd);
            });
        };
        client(0, "hold");
        while (!held_) std::this_thread::yield();
        // Five other clients, each line queued before the next is sent, while the first one waits.
        for (size_t i = 1; i <= 5; ++i) {
            client(i, "note " + std::to_string(i));
            while (ControlServer::commandsWaiting() < i) std::this_thread::yield();
        }
        released_ = true;
        ns::RunLoop::main().performOnNextTurn([] {});
        for (auto& t : clients) t.join();
        finished = true;
        ns::RunLoop::main().performOnNextTurn([] {});
    });
    runMainUntil([&] { return finished.load(); });
    driver.join();
    EXPECT_EQ(notes(), (std::vector<std::string>{"hold begins", "hold ends", "1", "2", "3", "4", "5"}));
    for (const auto& reply : replies) EXPECT_EQ(reply, "{\"ok\":true,\"result\":null}");
}

// While a reply waits for its commit off the main thread, the main thread serves the lines after
// it, its own client's among them (so their changes can be committed together), and the replies
// still go out in the order of their lines.
TEST_F(ControlServerTest, AReplyWaitingForItsCommitHoldsBackNoLineAndTheRepliesKeepTheirOrder) {
    ns::Error error;
    ASSERT_TRUE(server_.start(socket_, &error)) << error.message;
    cvtest::Gate gate;
    CommandRegistry::shared().add("commit", "commit", [&](const CommandLine&) {
        note("commit made");
        CommandResult result = CommandResult::success(ns::Value(std::string("done")));
        result.beforeReply = [&, gate] {
            gate.wait();
            note("commit confirmed");
        };
        return result;
    });
    auto noted = [this](const std::string& text) {
        const auto seen = notes();
        return std::find(seen.begin(), seen.end(), text) != seen.end();
    };
    std::string first, second, other;
    std::atomic<bool> finished{false};
    std::thread driver([&] {
        const int fd = connectTo(socket_);
        sendLine(fd, "commit\nnote a2");
        // The client's second line runs while the first one's commit is still awaited (were it held
        // back, it would never run before the gate opens: a bound, not a hang).
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!noted("a2") && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
        // So does another client's, answered at once.
        const int otherFD = connectTo(socket_);
        const timeval replyBound{60, 0};  // were the main thread held, no reply would come
        ::setsockopt(otherFD, SOL_SOCKET, SO_RCVTIMEO, &replyBound, sizeof(replyBound));
        sendLine(otherFD, "note b");
        other = readLine(otherFD);
        ::close(otherFD);
        gate.open();
        first = readLine(fd);
        second = readLine(fd);
        ::close(fd);
        finished = true;
        ns::RunLoop::main().performOnNextTurn([] {});
    });
    runMainUntil([&] { return finished.load(); });
    driver.join();
    EXPECT_EQ(other, "{\"ok\":true,\"result\":null}");
    EXPECT_EQ(first, "{\"ok\":true,\"result\":\"done\"}");
    EXPECT_EQ(second, "{\"ok\":true,\"result\":null}");
    EXPECT_EQ(notes(), (std::vector<std::string>{"commit made", "a2", "b", "commit confirmed"}));
}

// A client whose input ends while its replies still wait for their commits is answered every line,
// in order, before the connection closes.
TEST_F(ControlServerTest, AClientThatEndsItsInputWithRepliesOutstandingGetsThemAllInOrder) {
    ns::Error error;
    ASSERT_TRUE(server_.start(socket_, &error)) << error.message;
    cvtest::Gate gate;
    CommandRegistry::shared().add("commit", "commit <n>", [&](const CommandLine& line) {
        note("made " + line[1].text);
        CommandResult result = CommandResult::success(ns::Value(line[1].text));
        result.beforeReply = [gate] { gate.wait(); };
        return result;
    });
    std::vector<std::string> replies;
    bool closed = false;
    std::atomic<bool> finished{false};
    std::thread driver([&] {
        const int fd = connectTo(socket_);
        sendLine(fd, "commit 1\ncommit 2\nnote 3\ncommit 4");
        ::shutdown(fd, SHUT_WR);
        // Every line has run before any commit is let through (a bound, not a hang).
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (notes().size() < 4 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
        gate.open();
        for (int i = 0; i < 4; ++i) replies.push_back(readLine(fd));
        char c;
        closed = ::recv(fd, &c, 1, 0) == 0;
        ::close(fd);
        finished = true;
        ns::RunLoop::main().performOnNextTurn([] {});
    });
    runMainUntil([&] { return finished.load(); });
    driver.join();
    EXPECT_EQ(notes(), (std::vector<std::string>{"made 1", "made 2", "3", "made 4"}));
    EXPECT_EQ(replies, (std::vector<std::string>{"{\"ok\":true,\"result\":\"1\"}", "{\"ok\":true,\"result\":\"2\"}",
                                                 "{\"ok\":true,\"result\":null}", "{\"ok\":true,\"result\":\"4\"}"}));
    EXPECT_TRUE(closed);
}

TEST_F(ControlServerTest, WorkHeldOffTheMainThreadLetsOtherMessagesThroughAndKeepsTheOrderOfTheRest) {
    ns::Error error;
    ASSERT_TRUE(server_.start(socket_, &error)) << error.message;
    cvtest::Gate gate;
    std::atomic<bool> working{false};
    // A move of message 1 whose library work goes on off the main thread until the gate opens.
    CommandRegistry::shared().add("slowmove", "slowmove", [&](const CommandLine&) {
        note("move begins");
        auto release = ControlServer::holdMessages({1});
        CommandResult result;
        result.replyAfterWait = std::make_shared<CommandResult>();
        result.beforeReply = [&, gate, release, reply = result.replyAfterWait] {
            working = true;
            gate.wait();
            ControlServer::runOnMainInTurn([&] {
                note("move ends");
                release();
            });
            *reply = CommandResult::success(ns::Value(int64_t{11}));
        };
        return result;
    });
    for (const char* name : {"set", "get"})
        CommandRegistry::shared().add(name, name, [this](const CommandLine& line) {
            note(line.name() + " " + line[line.size() - 1].text);
            return CommandResult::success();
        });
    std::string moved, afterMove, other;
    std::vector<std::string> waited(3);
    std::atomic<bool> finished{false};
    std::thread driver([&] {
        const int fd = connectTo(socket_);
        sendLine(fd, "slowmove\nnote a2");
        while (!working) std::this_thread::yield();
        // Another message's set is served while the move's work runs; a bound instead of a hang.
        const int otherFD = connectTo(socket_);
        const timeval bound{60, 0};
        ::setsockopt(otherFD, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        sendLine(otherFD, "set \"x\" of message 2 to 2");
        other = readLine(otherFD);
        ::close(otherFD);
        // The moved message's get waits for the move, and lines after it wait behind it, even
        // those that could have gone beside the move.
        std::vector<std::thread> clients;
        const std::vector<std::string> lines = {"get \"x\" of message 1", "set \"x\" of message 3 to 3", "note 4"};
        for (size_t i = 0; i < lines.size(); ++i) {
            clients.emplace_back([&, i] {
                const int cfd = connectTo(socket_);
                sendLine(cfd, lines[i]);
                waited[i] = readLine(cfd);
                ::close(cfd);
            });
            while (ControlServer::commandsWaiting() < i + 1) std::this_thread::yield();
        }
        gate.open();
        for (auto& t : clients) t.join();
        moved = readLine(fd);
        afterMove = readLine(fd);
        ::close(fd);
        finished = true;
        ns::RunLoop::main().performOnNextTurn([] {});
    });
    runMainUntil([&] { return finished.load(); });
    driver.join();
    EXPECT_EQ(other, "{\"ok\":true,\"result\":null}");
    EXPECT_EQ(moved, "{\"ok\":true,\"result\":11}");
    EXPECT_EQ(afterMove, "{\"ok\":true,\"result\":null}");
    for (const auto& reply : waited) EXPECT_EQ(reply, "{\"ok\":true,\"result\":null}");
    const auto seen = notes();
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
              (std::vector<std::string>{"move begins", "set 2", "move ends", "get 1", "set 3", "4"}));
    EXPECT_EQ(seen.back(), "a2");
}

TEST(CommandRegistryTest, AWaitBeforeTheReplyRunsAtOnceOutsideTheChannelAndAFailedOneIsNoSuccess) {
    int waited = 0;
    CommandRegistry::shared().add("confirmed", "confirmed", [&](const CommandLine&) {
        CommandResult result = CommandResult::success();
        result.beforeReply = [&] { ++waited; };
        return result;
    });
    CommandRegistry::shared().add("unconfirmed", "unconfirmed", [](const CommandLine&) {
        CommandResult result = CommandResult::success();
        result.beforeReply = [] { throw std::runtime_error("database gone"); };
        return result;
    });
    const CommandResult confirmed = CommandRegistry::shared().run("confirmed");
    EXPECT_TRUE(confirmed.ok);
    EXPECT_EQ(waited, 1);
    EXPECT_FALSE(confirmed.beforeReply);
    const CommandResult unconfirmed = CommandRegistry::shared().run("unconfirmed");
    EXPECT_FALSE(unconfirmed.ok);
    EXPECT_EQ(unconfirmed.error, "the change could not be confirmed: database gone");
}

TEST_F(ControlServerTest, OutOfDescriptorsAConnectionIsToldBusyAndTheChannelRecovers) {
    ns::Error error;
    ASSERT_TRUE(server_.start(socket_, &error)) << error.message;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::string reply;
    std::atomic<bool> finished{false};
    // The client runs on a thread of its own, so this one can serve a line that gets through.
    std::thread client([&] {
        // A descriptor another thread frees meanwhile lets the connection in: then it is tried again.
        for (int attempt = 0; attempt < 20 && reply != ControlServer::kBusyReply; ++attempt) {
            rlimit low = saved;
            low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
            ::setrlimit(RLIMIT_NOFILE, &low);
            // Every descriptor taken but one, which the client's socket gets.
            std::vector<int> taken;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
            if (!taken.empty()) {
                ::close(taken.back());
                taken.pop_back();
            }
            const int fd = connectTo(socket_);
            if (fd >= 0) {
                const std::string line = "note probe\n";
                ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                reply = readLine(fd);
                ::close(fd);
            }
            for (int taken_fd : taken) ::close(taken_fd);
            ::setrlimit(RLIMIT_NOFILE, &saved);
        }
        finished = true;
        ns::RunLoop::main().performOnNextTurn([] {});
    });
    runMainUntil([&] { return finished.load(); });
    client.join();
    EXPECT_EQ(reply, ControlServer::kBusyReply);

    std::thread again([&] {
        const int fd = connectTo(socket_);
        sendLine(fd, "note back");
        reply = readLine(fd);
        ::close(fd);
    });
    runMainUntil([&] {
        const auto all = notes();
        return std::find(all.begin(), all.end(), "back") != all.end();
    });
    again.join();
    EXPECT_EQ(reply, "{\"ok\":true,\"result\":null}");
}

TEST_F(ControlServerTest, ASocketFolderLinkedIntoAFolderOthersCanWriteIsRefused) {
    const std::string open = home_.file("open");
    fs::create_directories(open + "/Mail");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const std::string linked = home_.file("Linked");
    fs::create_directory_symlink(open + "/Mail", linked);
    EXPECT_NE(ControlServer::unsafeFolderReason(linked).find("writable by other users"), std::string::npos);
    ns::Error error;
    EXPECT_FALSE(server_.start(linked + "/mailhost.sock", &error));
    EXPECT_NE(error.message.find(open + " is writable by other users"), std::string::npos) << error.message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(open + "/Mail/mailhost.sock")));
    EXPECT_EQ(ControlServer::unsafeFolderReason(folder_), "");
}

// A refused socket folder is refused for what is wrong with it (its owner, its mode, where its link
// leads); "does not exist" only when nothing is there.
TEST_F(ControlServerTest, ARefusedFolderIsRefusedForWhatIsWrongWithIt) {
    const std::string base = home_.file("cases");
    fs::create_directories(base + "/Open");
    ASSERT_EQ(::chmod((base + "/Open").c_str(), 0777), 0);
    fs::create_directories(base + "/Other");
    const bool root = ::getuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((base + "/Other").c_str(), 4242, 4242), 0);
    }
    std::ofstream(base + "/File") << "x";
    fs::create_directory_symlink(base + "/nowhere", base + "/Dangling");
    fs::create_directory_symlink(base + "/Loop", base + "/Loop");
    fs::create_directory_symlink(base + "/Open", base + "/LinkedOpen");
    const struct {
        const char* name;
        std::vector<std::string> says;
        bool needsRoot;
    } cases[] = {
        {"Missing", {base + "/Missing does not exist"}, false},
        {"File", {base + "/File is not a folder"}, false},
        {"Open", {base + "/Open is writable by other users (mode 0777)"}, false},
        {"Other", {base + "/Other belongs to another user (uid 4242)"}, true},
        {"Dangling", {base + "/Dangling is a link to " + base + "/nowhere, which does not exist"}, false},
        {"Loop", {base + "/Loop is a link to " + base + "/Loop, which cannot be followed: "}, false},
        {"LinkedOpen",
         {base + "/LinkedOpen is a link to " + base + "/Open, and " + base + "/Open is writable by other users"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;
        const std::string reason = ControlServer::unsafeFolderReason(base + "/" + c.name);
        for (const auto& part : c.says) EXPECT_NE(reason.find(part), std::string::npos) << reason;
    }
    if (!root) GTEST_SKIP() << "the view of another user needs root to take that user's id";
    // Seen by another user, a folder that user cannot open is not "missing": it belongs to root.
    // The other user must pass through every folder above: made under /tmp, which every user
    // can, whatever the temporary folder (a private one of 0700 would hide it).
    char made[] = "/tmp/cv-other-view-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string top = made;
    struct Removed {
        std::string path;
        ~Removed() { fs::remove_all(path); }
    } removed{top};
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    fs::create_directories(top + "/Private");
    ASSERT_EQ(::chmod((top + "/Private").c_str(), 0700), 0);
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(answer[0]);
        if (::setresgid(4242, 4242, 4242) != 0 || ::setresuid(4242, 4242, 4242) != 0) ::_exit(1);
        const std::string reason = ControlServer::unsafeFolderReason(top + "/Private");
        const bool sent = ::write(answer[1], reason.data(), reason.size()) == static_cast<ssize_t>(reason.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(answer[1]);
    std::string reason;
    char buffer[512];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) reason.append(buffer, static_cast<size_t>(n));
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(reason, top + "/Private belongs to another user (uid 0, mode 0700)");
}

// Forms of one command added by different layers: each line reaches the form its second word names,
// whichever layer came first; an unknown form gets an error and help lists every form.
TEST(CommandFormsTest, EachFormReachesItsHandlerAndAnUnknownOneIsRefused) {
    CommandRegistry& commands = CommandRegistry::shared();
    auto answer = [](std::string text) {
        return [text](const CommandLine&) { return mailhost::CommandResult::success(ns::Value(text)); };
    };
    commands.addForm("forms", "window", "forms window", answer("window"));
    commands.addForm("forms", "query", "forms query <JSON>", answer("query"));
    const struct {
        const char* line;
        bool ok;
        const char* reply;
    } cases[] = {
        {"forms window", true, "window"}, {"forms query {}", true, "query"},
        {"forms \"window\"", false, ""},  // a quoted string is no form's word
        {"forms other", false, ""},       {"forms", false, ""},
    };
    for (const auto& c : cases) {
        const auto result = commands.run(c.line);
        EXPECT_EQ(result.ok, c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(result.result.stringValue(), c.reply) << c.line;
        }
    }
    EXPECT_EQ(commands.usage("forms"), "forms window | forms query <JSON>");
}

}  // namespace
