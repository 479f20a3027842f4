/*
 * Keeps the list of running applications as one file per process in a registry folder, and carries
 * out or records requests aimed at applications. Listing parses the file names, checks each pid
 * against the kernel and clears out entries of ended processes; both quit calls look their target
 * up through that listing. Opened URLs, revealed paths and quit requests are kept in in-process
 * lists under two mutexes, while quitApplication really contacts the process, by socket or by
 * signal.
 */
#include "platform/application/Workspace.h"

#include <mutex>

#include "platform/foundation/SystemLog.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/SystemRoot.h"

namespace ns {

namespace {

// Signal 0 delivers nothing and only checks the target. EPERM still means that the process exists,
// just under another user. The pid > 0 test matters because kill gives zero and negative values a
// process-group meaning.
bool processIsAlive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }
// Stricter than "not alive": only ESRCH proves that the process has ended, and an entry is deleted
// on that proof alone.
bool processIsGone(int pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// "<bundle identifier>@<pid>": identifiers contain dots, never "@". The entry holds the pid, and a
// second line once the application has finished launching.
std::string entryName(const std::string& bundleIdentifier, int pid) {
    return bundleIdentifier + "@" + std::to_string(pid);
}
constexpr const char* kFinishedLaunching = "finishedLaunching";
}  // namespace

std::string Workspace::registryFolder() { return ns::homeDirectory() + "/Library/Caches/corvane-running-applications"; }

std::vector<RunningApplication> Workspace::runningApplications() { return runningApplicationsIn(registryFolder()); }

std::vector<RunningApplication> Workspace::runningApplicationsIn(const std::string& registryFolder) {
    std::vector<RunningApplication> result;
    for (const std::string& name : ns::contentsOfDirectory(registryFolder)) {
        // The last "@" splits the name: in "com.example.app@4321" it is at 15 of 20 characters,
        // leaving 5 from the "@" on, within the limit of 10.
        size_t at = name.rfind('@');
        // Up to nine digits after the "@": "<entry>.XXXXXX" is an entry still being written.
        if (at == std::string::npos || at == 0 || at + 1 == name.size() || name.size() - at > 10) continue;
        if (name.find_first_not_of("0123456789", at + 1) != std::string::npos) continue;
        // At most nine digits get this far, so the value is 999999999 or less and fits an int.
        const int pid = std::atoi(name.c_str() + at + 1);
        if (!processIsAlive(pid)) {
            // A process that was killed could not remove its entry; nobody else will.
            if (processIsGone(pid)) ns::removeItem(registryFolder + "/" + name);
            continue;
        }
        // An entry that cannot be read is still listed, as not finished.
        const auto contents = ns::readFile(registryFolder + "/" + name);
        const bool finished = contents && contents->find(kFinishedLaunching) != std::string::npos;
        result.push_back({name.substr(0, at), pid, finished});
    }
    return result;
}

bool Workspace::registerRunningApplication(const std::string& bundleIdentifier, int processIdentifier) {
    // A "/" would make the entry name a path into another folder, where the listing would not find
    // it.
    if (bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos) return false;
    int pid = processIdentifier > 0 ? processIdentifier : static_cast<int>(getpid());
    std::string folder = registryFolder();
    if (!ns::createDirectory(folder, true)) return false;
    // Registering the same pair again writes the pid alone, which drops an earlier finished mark.
    return ns::writeFileAtomically(folder + "/" + entryName(bundleIdentifier, pid), std::to_string(pid));
}

bool Workspace::noteFinishedLaunching(const std::string& bundleIdentifier, int processIdentifier) {
    if (bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos) return false;
    int pid = processIdentifier > 0 ? processIdentifier : static_cast<int>(getpid());
    const std::string entry = registryFolder() + "/" + entryName(bundleIdentifier, pid);
    // Without this check the write below would create an entry for a process that never
    // registered.
    if (!ns::fileExists(entry)) return false;
    return ns::writeFileAtomically(entry, std::to_string(pid) + "\n" + kFinishedLaunching + "\n");
}

void Workspace::unregisterRunningApplication(const std::string& bundleIdentifier, int processIdentifier) {
    int pid = processIdentifier > 0 ? processIdentifier : static_cast<int>(getpid());
    ns::removeItem(registryFolder() + "/" + entryName(bundleIdentifier, pid));
}

}  // namespace ns

namespace ns {

namespace {
// Guards both the opened and the revealed list.
std::mutex gOpenedLock;
std::vector<std::string>& opened() {
    // Allocated once and never destroyed, so calls made during process exit still find a valid
    // list.
    static auto* list = new std::vector<std::string>();
    return *list;
}
std::vector<std::string>& revealed() {
    static auto* list = new std::vector<std::string>();
    return *list;
}
}  // namespace

bool Workspace::openURL(const std::string& url) {
    if (url.empty()) return false;
    SystemLog::log("com.apple.launchservices", "open", "open " + url);
    std::lock_guard guard(gOpenedLock);
    opened().push_back(url);
    return true;
}

std::vector<std::string> Workspace::openedURLs() {
    std::lock_guard guard(gOpenedLock);
    return opened();
}

void Workspace::resetOpenedURLsForTesting() {
    std::lock_guard guard(gOpenedLock);
    opened().clear();
    revealed().clear();
}

bool Workspace::selectFile(const std::string& path) {
    if (path.empty() || path.front() != '/' || !ns::fileExists(path)) {
        SystemLog::log("com.apple.launchservices", "open", "reveal refused, no such item: " + path);
        return false;
    }
    SystemLog::log("com.apple.launchservices", "open", "reveal " + path);
    std::lock_guard guard(gOpenedLock);
    revealed().push_back(path);
    return true;
}

std::vector<std::string> Workspace::revealedPaths() {
    std::lock_guard guard(gOpenedLock);
    return revealed();
}

}  // namespace ns

namespace ns {

namespace {
std::mutex gQuitLock;
std::vector<RunningApplication>& quits() {
    static auto* list = new std::vector<RunningApplication>();
    return *list;
}
constexpr int32_t kParamErr = -50;
constexpr int32_t kProcNotFound = -600;
}  // namespace

int32_t Workspace::sendQuitAppleEvent(const std::string& bundleIdentifier, int timeoutTicks) {
    if (bundleIdentifier.empty()) return kParamErr;
    // Stops at the first match: with two processes under one identifier, only one request is
    // recorded.
    for (const RunningApplication& app : runningApplications()) {
        if (app.bundleIdentifier != bundleIdentifier) continue;
        SystemLog::log("com.apple.appleevents", "send",
                       "quit " + bundleIdentifier + " (timeout " + std::to_string(timeoutTicks) + " ticks)");
        std::lock_guard guard(gQuitLock);
        quits().push_back(app);
        return 0;
    }
    return kProcNotFound;
}

namespace {

constexpr int32_t kTimeoutErr = -1712;

// "quit" on the host's control socket; 0 once a reply line came, kTimeoutErr when none came in
// time, kProcNotFound when nobody takes the connection.
int32_t quitHostThroughSocket(double timeoutSeconds) {
    const std::string path = ns::homeDirectory() + "/Library/Mail/mailhost.sock";
    sockaddr_un address{};
    // The path needs room for its terminating zero, which the memcpy below copies too; a path that
    // exactly fills sun_path is therefore refused.
    if (path.size() >= sizeof(address.sun_path)) return kProcNotFound;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kProcNotFound;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return kProcNotFound;
    }
    const std::string line = "quit\n";
    // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could end
    // this process.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return kProcNotFound;
    }
    // The time starts after the connection is made and the line sent, and the steady clock keeps
    // wall-clock changes from altering the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    std::string reply;
    int32_t status = kTimeoutErr;
    while (true) {
        // Worked out anew on each pass, so partial replies and interrupted polls do not extend the
        // deadline. The cast truncates: with 0.4 ms left the count is 0 and the wait ends.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char chunk[256];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // A connection closed or failing before a full line also ends as kTimeoutErr, without
        // waiting out the time.
        if (n <= 0) break;
        reply.append(chunk, static_cast<size_t>(n));
        // Searches everything received so far, since a line may arrive in pieces. Its text is not
        // examined; the newline alone counts as the answer.
        if (reply.find('\n') != std::string::npos) {
            status = 0;
            break;
        }
        // Bounds the memory used by a peer that keeps sending without a newline.
        if (reply.size() > 4096) break;
    }
    ::close(fd);
    return status;
}

}  // namespace

int32_t Workspace::quitApplication(const std::string& bundleIdentifier, double timeoutSeconds) {
    if (bundleIdentifier.empty()) return kParamErr;
    for (const RunningApplication& app : runningApplications()) {
        if (app.bundleIdentifier != bundleIdentifier) continue;
        SystemLog::log("com.apple.appleevents", "send", "quit " + bundleIdentifier);
        if (bundleIdentifier == "com.apple.mail") return quitHostThroughSocket(timeoutSeconds);
        // 0 means that the signal was sent, not that the process has ended; nothing waits here.
        // Any failure of kill, a lack of permission included, is reported as kProcNotFound.
        return ::kill(app.processIdentifier, SIGTERM) == 0 ? 0 : kProcNotFound;
    }
    return kProcNotFound;
}

// Holds only what sendQuitAppleEvent recorded; quitApplication adds nothing to this list.
std::vector<RunningApplication> Workspace::quitRequests() {
    std::lock_guard guard(gQuitLock);
    return quits();
}

void Workspace::resetQuitRequestsForTesting() {
    std::lock_guard guard(gQuitLock);
    quits().clear();
}

}  // namespace ns
