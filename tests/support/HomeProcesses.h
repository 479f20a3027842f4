#pragma once
// The processes that run programs installed in a test's home: the launcher script's runs and the
// helper it starts, which outlive the host that started them. A test ends them before its home goes,
// so none of them writes into a removed home or into the next test's.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace cvtest {

// The whole of a /proc file, empty when it can't be read: a process may end between the listing and
// the read, and its files then fail with ESRCH (which a stream reports by throwing).
inline std::string procFileText(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0) text.clear();
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

// Processes (other than this one) whose command line names a file under `folder`, not counting
// those that have ended and wait to be reaped.
inline std::vector<int> processesRunningFrom(const std::string& folder) {
    std::vector<int> pids;
    const std::string prefix = folder + "/";
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        const std::string stat = procFileText(base + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        const std::string cmdline = procFileText(base + "/cmdline");
        for (size_t start = 0; start < cmdline.size();) {
            const size_t stop = cmdline.find('\0', start);
            const std::string argument = cmdline.substr(start, stop - start);
            if (argument.compare(0, prefix.size(), prefix) == 0) {
                pids.push_back(static_cast<int>(pid));
                break;
            }
            if (stop == std::string::npos) break;
            start = stop + 1;
        }
    }
    ::closedir(proc);
    return pids;
}

// Ends every process running from `folder` (SIGTERM, then SIGKILL for one still there after
// `graceSeconds`), including those that the ending ones start meanwhile, and returns once none is
// left: true, or false when some could not be ended within twice the grace.
inline bool endProcessesRunningFrom(const std::string& folder, double graceSeconds = 30) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto grace = std::chrono::duration<double>(graceSeconds);
    std::set<int> signalled;
    for (;;) {
        const std::vector<int> running = processesRunningFrom(folder);
        if (running.empty()) return true;
        const auto waited = Clock::now() - start;
        if (waited > 2 * grace) return false;
        for (int pid : running) {
            if (waited > grace)
                ::kill(pid, SIGKILL);
            else if (signalled.insert(pid).second)
                ::kill(pid, SIGTERM);
        }
        ::usleep(20'000);  // polling until they are gone
    }
}

}  // namespace cvtest
