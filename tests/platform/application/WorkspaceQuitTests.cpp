/*
 * Checks the two ways of asking an application to quit: the mail host through a Unix socket in the
 * test's home, and other applications by a signal to their registered process. A small server
 * thread plays the host, either answering or staying silent, and the result codes tell the
 * outcomes apart.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/application/Workspace.h"
#include "platform/foundation/Task.h"
#include "tests/support/TestHome.h"

namespace {

// A stand-in for the host's control socket that reads one line and answers it, or not.
class FakeHost {
public:
    FakeHost(const std::string& path, bool answers) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        // The socket is already listening when the thread starts, so a client may connect as soon
        // as the constructor returns.
        thread_ = std::thread([this, answers] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            char c;
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line_ += c;
            if (answers) {
                const std::string ok = "{\"ok\":true,\"result\":null}\n";
                ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
            } else {
                char rest;
                // Keeping the connection open makes the client run into its timeout; closing it
                // would look like a host that hung up.
                while (::recv(fd, &rest, 1, 0) == 1) {}  // until the client gives up
            }
            ::close(fd);
        });
    }
    ~FakeHost() {
        // The thread ends only after it has served one connection, so each FakeHost needs exactly
        // one quit request before it goes out of scope.
        thread_.join();
        ::close(listener_);
    }

private:
    int listener_ = -1;
    std::thread thread_;
    std::string line_;
};

TEST(WorkspaceQuitApplicationTest, TheHostIsAskedOnItsSocketOthersBySignal) {
    cvtest::TestHome home("cv-workspace-");
    EXPECT_EQ(ns::Workspace::quitApplication("", 1), -50);
    EXPECT_EQ(ns::Workspace::quitApplication("com.apple.mail", 1), -600) << "not running";

    ASSERT_TRUE(ns::Workspace::registerRunningApplication("com.apple.mail"));
    {
        FakeHost host(home.file("Library/Mail/mailhost.sock"), true);
        EXPECT_EQ(ns::Workspace::quitApplication("com.apple.mail", 10), 0);
    }
    // Closing a Unix socket leaves its file behind, and the next bind to the same path would fail.
    std::filesystem::remove(home.file("Library/Mail/mailhost.sock"));
    {
        FakeHost silent(home.file("Library/Mail/mailhost.sock"), false);
        EXPECT_EQ(ns::Workspace::quitApplication("com.apple.mail", 0.2), -1712) << "no answer in time";
    }
    std::filesystem::remove(home.file("Library/Mail/mailhost.sock"));
    EXPECT_EQ(ns::Workspace::quitApplication("com.apple.mail", 1), -600) << "no socket";
    ns::Workspace::unregisterRunningApplication("com.apple.mail");

    ns::Task sleeper("/bin/sleep", {"60"});
    ASSERT_TRUE(sleeper.launch());
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("com.example.other", sleeper.processIdentifier()));
    EXPECT_EQ(ns::Workspace::quitApplication("com.example.other", 1), 0);
    // Waiting collects the exit status, which the checks below need to tell a death by SIGTERM
    // from an ordinary exit.
    sleeper.waitUntilExit();
    EXPECT_TRUE(sleeper.terminatedBySignal());
    EXPECT_EQ(sleeper.terminationStatus(), SIGTERM);
}

}  // namespace
