// mailctl against a host that cannot take it: a full queue of waiting connections does not hold it
// past --wait, and a connection turned away "busy" is tried again until one is served. Lines piped
// in go out without waiting for each reply, and the replies are printed in their order.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

const std::string kMailctl = std::string(CORVANE_BINARY_DIR) + "/bin/mailctl";

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int listenOn(const std::string& path, int backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    return fd;
}

TEST(MailctlWait, AHostThatTakesNoConnectionDoesNotHoldItPastItsWait) {
    cvtest::TestHome home("cv-mailctl-");
    const std::string path = home.file("full.sock");
    const int listener = listenOn(path, 0);
    // Connections nobody accepts, until the queue is full.
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_un address = addressOf(path);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    const auto run = ns::Task::run(kMailctl, {"--socket", path, "--wait", "0.5", "idle"},
                                   mailhosttest::hostTaskOptions(home.path()));
    EXPECT_EQ(run.exitStatus, 2) << run.stderr;
    EXPECT_NE(run.stderr.find("no host answers"), std::string::npos) << run.stderr;
    for (int fd : waiting) ::close(fd);
    ::close(listener);
}

// No host at all: said with how to start one at the end of the wait; a person at a terminal is
// told at once too, while it waits for one that may be starting.
TEST(MailctlWait, NoHostIsSaidWithHowToStartOne) {
    cvtest::TestHome home("cv-mailctl-");
    const std::string path = home.file("none.sock");
    const std::vector<std::string> args{"--socket", path, "--wait", "0.2", "idle"};
    const std::string start = "to start one: `mailhost &`, which serves $HOME's mail library";
    const std::string noHost = "mailctl: no host answers on " + path + "; " + start + "\n";
    const auto run = ns::Task::run(kMailctl, args, mailhosttest::hostTaskOptions(home.path()));
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.stdout, "");
    EXPECT_EQ(run.stderr, noHost);

    // At a terminal of its own.
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(kMailctl.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(kMailctl.c_str(), argv.data());
        ::_exit(127);
    }
    std::string shown;
    char chunk[4096];
    // The terminal reports an error (EIO) once mailctl has ended and its side is closed.
    for (ssize_t n; (n = ::read(terminal, chunk, sizeof chunk)) > 0;) shown.append(chunk, static_cast<size_t>(n));
    ::close(terminal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
    shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
    EXPECT_EQ(shown, "mailctl: no host is running on " + path + "; waiting up to 0.2 s for one to start (" + start +
                         ")\n" + noHost);
}

TEST(MailctlWait, ABusyAnswerIsTriedAgainUntilTheHostServes) {
    cvtest::TestHome home("cv-mailctl-");
    const std::string path = home.file("busy.sock");
    const int listener = listenOn(path, 8);
    std::thread host([listener] {
        for (int served = 0; served < 3; ++served) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            const std::string busy = "{\"ok\":false,\"error\":\"busy\"}\n";
            if (served < 2) {
                ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
                ::close(fd);
                continue;
            }
            char c;
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {}
            const std::string ok = "{\"ok\":true,\"result\":null}\n";
            ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    const auto run =
        ns::Task::run(kMailctl, {"--socket", path, "--wait", "60", "idle"}, mailhosttest::hostTaskOptions(home.path()));
    host.join();
    ::close(listener);
    EXPECT_EQ(run.exitStatus, 0) << run.stderr;
    EXPECT_EQ(run.stdout, "{\"ok\":true,\"result\":null}\n");
}

TEST(MailctlWait, PipedLinesGoOutAheadOfTheirRepliesWhichArePrintedInOrder) {
    cvtest::TestHome home("cv-mailctl-");
    const std::string path = home.file("ahead.sock");
    const int listener = listenOn(path, 8);
    std::vector<std::string> received;
    bool closedAfterLast = false;
    std::thread host([&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Were the lines sent one reply at a time, the second would never come: a bound, not a hang.
        const timeval bound{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        auto readLine = [&] {
            std::string line;
            char c;
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
            return line;
        };
        auto reply = [&](const std::string& text) { ::send(fd, (text + "\n").data(), text.size() + 1, MSG_NOSIGNAL); };
        // The first line alone (a busy host answers only it), then the rest before any reply.
        received.push_back(readLine());
        reply("{\"ok\":true,\"result\":1}");
        for (int i = 0; i < 3; ++i) received.push_back(readLine());
        reply("{\"ok\":true,\"result\":2}");
        reply("{\"ok\":false,\"error\":\"three\"}");
        reply("{\"ok\":true,\"result\":4}");
        char c;
        closedAfterLast = ::recv(fd, &c, 1, 0) == 0;
        ::close(fd);
    });
    ns::TaskOptions options = mailhosttest::hostTaskOptions(home.path());
    options.stdinData = "one\ntwo\n\nthree\nfour\n";
    const auto run = ns::Task::run(kMailctl, {"--socket", path, "--wait", "60"}, options);
    host.join();
    ::close(listener);
    EXPECT_EQ(received, (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_TRUE(closedAfterLast);
    EXPECT_EQ(run.exitStatus, 1) << run.stderr;  // one reply is not ok
    EXPECT_EQ(run.stdout,
              "{\"ok\":true,\"result\":1}\n{\"ok\":true,\"result\":2}\n{\"ok\":false,\"error\":\"three\"}\n"
              "{\"ok\":true,\"result\":4}\n");
}

// Input that ends while replies are outstanding: mailctl ends its sending half and still prints
// every reply the host sends afterwards, in order, before it exits.
TEST(MailctlWait, RepliesStillOutstandingWhenInputEndsAreAllPrinted) {
    cvtest::TestHome home("cv-mailctl-");
    const std::string path = home.file("end.sock");
    const int listener = listenOn(path, 8);
    constexpr int kLines = 2000;
    int received = 0;
    bool endSeenFirst = false;
    std::thread host([&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const timeval bound{60, 0};  // a bound, not a hang
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        auto reply = [&](int n) {
            const std::string text = "{\"ok\":true,\"result\":" + std::to_string(n) + "}\n";
            ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        };
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {}
        reply(++received);
        // The rest are read to the end of the input before any of them is answered.
        int pending = 0;
        for (ssize_t n; (n = ::recv(fd, &c, 1, 0)) == 1;)
            if (c == '\n') ++pending;
        endSeenFirst = true;
        for (; pending > 0; --pending) reply(++received);
        ::close(fd);
    });
    std::string input, expected;
    for (int i = 1; i <= kLines; ++i) {
        input += "idle\n";
        expected += "{\"ok\":true,\"result\":" + std::to_string(i) + "}\n";
    }
    ns::TaskOptions options = mailhosttest::hostTaskOptions(home.path());
    options.stdinData = input;
    const auto run = ns::Task::run(kMailctl, {"--socket", path, "--wait", "60"}, options);
    host.join();
    ::close(listener);
    EXPECT_TRUE(endSeenFirst);
    EXPECT_EQ(received, kLines);
    EXPECT_EQ(run.exitStatus, 0) << run.stderr;
    EXPECT_EQ(run.stdout, expected);
}

}  // namespace
