#pragma once
// A D-Bus session bus of its own for the life of the object: a dbus-daemon started in a fresh
// temporary folder, whose address is DBUS_SESSION_BUS_ADDRESS meanwhile, so this process and the
// processes it starts exchange distributed notifications with each other only, whatever runs beside
// them. The address before it (or its absence) comes back when the object goes. The daemon ends with
// the object, or with the thread that made it if the test program dies first.
//
// A bus that cannot be started (no dbus-daemon: scripts/setup installs it) fails the test that
// asked for it, or the test program (TestMain.h), rather than leaving its notices on the shared bus.
// running() is then false, error() says why, and nothing changes.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cvtest {

class PrivateSessionBus {
public:
    struct Options {
        // Lets processes of every user connect (a session bus admits only its own user), so that a
        // test can show what becomes of another user's signals.
        bool admitOtherUsers = false;
    };

    PrivateSessionBus() : PrivateSessionBus(Options{}) {}
    explicit PrivateSessionBus(Options options) {
        if (const char* old = getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
        start(options);
        if (!running()) ADD_FAILURE() << "no private session bus: " << error_;
    }

    ~PrivateSessionBus() {
        if (!address_.empty()) {
            if (saved_)
                setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
            else
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!folder_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool running() const { return !address_.empty(); }
    const std::string& address() const { return address_; }
    // Why the bus is not running ("" while it is).
    const std::string& error() const { return error_; }

private:
    void start(const Options& options) {
        char folder[] = "/tmp/cv-bus-XXXXXX";
        if (!mkdtemp(folder)) {
            error_ = std::string("cannot make its folder: ") + std::strerror(errno);
            return;
        }
        folder_ = folder;
        // Other users reach the socket only through a folder they may enter.
        if (options.admitOtherUsers) chmod(folder, 0755);
        const std::string config = folder_ + "/bus.conf";
        {
            std::ofstream out(config);
            out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
                << folder_ << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                << (options.admitOtherUsers ? "    <allow user=\"*\"/>\n" : "")
                << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
        }
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            error_ = std::string("pipe2: ") + std::strerror(errno);
            return;
        }
        const std::string configArg = "--config-file=" + config;
        const std::string printArg = "--print-address=" + std::to_string(pipeFds[1]);
        std::vector<const char*> argv = {"dbus-daemon", configArg.c_str(), "--nofork", printArg.c_str(), nullptr};
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            fcntl(pipeFds[1], F_SETFD, 0);  // the daemon prints its address there
            if (devNull >= 0) dup2(devNull, STDERR_FILENO);
            execvp(argv[0], const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        if (devNull >= 0) close(devNull);
        close(pipeFds[1]);
        if (pid < 0) {
            error_ = std::string("fork: ") + std::strerror(errno);
            close(pipeFds[0]);
            return;
        }
        pid_ = pid;
        std::string line;
        char c;
        while (read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
        close(pipeFds[0]);
        if (line.empty()) {
            error_ = "dbus-daemon did not start (is it installed? scripts/setup installs it)";
            return;
        }
        address_ = line;
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    std::string folder_;
    std::string address_;
    std::string error_;
    std::optional<std::string> saved_;
    pid_t pid_ = -1;
};

}  // namespace cvtest
