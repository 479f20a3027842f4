#pragma once
// A host the file modes hold. Root is held by none of them, so a test run as root starts the host
// as "nobody" on a home given to it; any other user starts it as itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"

namespace mailhosttest {

// In a forked child of root: becomes uid/gid, keeping only the right to read and search folders of
// others (no more), so the build's programs are reached wherever the checkout lies (a folder only
// root may enter, as a temporary folder often is). The kernel still holds this user to the modes
// and the limits.
inline bool becomeUserWhoCanReachTheBuild(uid_t uid, gid_t gid) {
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const unsigned bit = 1u << CAP_DAC_READ_SEARCH;  // below 32: in the first word
    data[0].effective = data[0].permitted = data[0].inheritable = bit;
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    // Ambient: kept across the exec of a program that has no file capabilities of its own.
    return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_READ_SEARCH, 0, 0) == 0;
}

// Gives every file of home to "nobody" when the test runs as root, and answers the user and group a
// host on it runs as (this process's own otherwise); false when there is no such user.
inline bool giveHomeToHostUser(const std::string& home, uid_t& uid, gid_t& gid) {
    uid = ::getuid();
    gid = ::getgid();
    if (::geteuid() != 0) return true;
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return false;
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        if (::lchown(entry.path().c_str(), uid, gid) != 0) return false;
    return ::chown(home.c_str(), uid, gid) == 0;
}

// mailhost serving home (its control channel) as the user giveHomeToHostUser chose, its standard
// error in "<home>/host-errors.txt"; killed, if it still runs, when this goes.
class HostAsUser {
public:
    explicit HostAsUser(const std::string& home) : home_(home) {}
    HostAsUser(const HostAsUser&) = delete;
    HostAsUser& operator=(const HostAsUser&) = delete;
    ~HostAsUser() {
        if (pid_ <= 0 || ended()) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }

    bool launch() {
        uid_t uid = 0;
        gid_t gid = 0;
        if (!giveHomeToHostUser(home_, uid, gid)) return false;
        std::vector<std::string> envText;
        const ns::TaskOptions options = hostTaskOptions(home_);
        for (const auto& [name, value] : *options.env) envText.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : envText) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = std::string(CORVANE_BINARY_DIR) + "/bin/mailhost";
        char* argv[] = {program.data(), nullptr};
        const std::string errors = errorsPath();
        const int errFD = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool other = uid != ::getuid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls safe after a fork in a process with threads.
            if (errFD < 0 || ::dup2(errFD, STDERR_FILENO) < 0) ::_exit(126);
            if (other && !becomeUserWhoCanReachTheBuild(uid, gid)) ::_exit(126);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        if (errFD >= 0) ::close(errFD);
        return pid_ > 0;
    }

    // Waits for the host to end (after its quit), at most a minute; answers whether it ended.
    bool waitForEnd() {
        for (int turn = 0; turn < 1200 && !ended(); ++turn) ::usleep(50 * 1000);
        return ended();
    }
    std::string errorsPath() const { return home_ + "/host-errors.txt"; }

private:
    bool ended() {
        if (done_) return true;
        done_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
        return done_;
    }

    std::string home_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false;
};

}  // namespace mailhosttest
