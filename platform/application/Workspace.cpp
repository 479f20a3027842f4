#include "platform/application/Workspace.h"

#include <mutex>

#include "platform/foundation/SystemLog.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/SystemRoot.h"

namespace ns {

namespace {

bool processIsAlive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// "<bundle identifier>@<pid>": identifiers contain dots, never "@".
std::string entryName(const std::string& bundleIdentifier, int pid) {
    return bundleIdentifier + "@" + std::to_string(pid);
}
}  // namespace

std::string Workspace::registryFolder() { return ns::homeDirectory() + "/Library/Caches/corvane-running-applications"; }

std::vector<RunningApplication> Workspace::runningApplications() {
    std::vector<RunningApplication> result;
    for (const std::string& name : ns::contentsOfDirectory(registryFolder())) {
        size_t at = name.rfind('@');
        if (at == std::string::npos || at == 0) continue;
        int pid = std::atoi(name.c_str() + at + 1);
        if (!processIsAlive(pid)) continue;
        result.push_back({name.substr(0, at), pid});
    }
    return result;
}

bool Workspace::registerRunningApplication(const std::string& bundleIdentifier, int processIdentifier) {
    if (bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos) return false;
    int pid = processIdentifier > 0 ? processIdentifier : static_cast<int>(getpid());
    std::string folder = registryFolder();
    if (!ns::createDirectory(folder, true)) return false;
    return ns::writeFileAtomically(folder + "/" + entryName(bundleIdentifier, pid), std::to_string(pid));
}

void Workspace::unregisterRunningApplication(const std::string& bundleIdentifier, int processIdentifier) {
    int pid = processIdentifier > 0 ? processIdentifier : static_cast<int>(getpid());
    ns::removeItem(registryFolder() + "/" + entryName(bundleIdentifier, pid));
}

}  // namespace ns

namespace ns {

namespace {
std::mutex gOpenedLock;
std::vector<std::string>& opened() {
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

std::vector<RunningApplication> Workspace::quitRequests() {
    std::lock_guard guard(gQuitLock);
    return quits();
}

void Workspace::resetQuitRequestsForTesting() {
    std::lock_guard guard(gQuitLock);
    quits().clear();
}

}  // namespace ns
