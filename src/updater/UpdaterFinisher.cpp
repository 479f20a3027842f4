#include "src/updater/UpdaterFinisher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/updater/UpdateInstall.h"
#include "src/updater/UpdaterSignals.h"

extern char** environ;

namespace {

constexpr double kWatchdogInterval = 0.5;
constexpr const char* kQuarantine = "user.com.apple.quarantine";

// A process that has ended but was not yet reaped by its parent (a zombie) no longer exists here.
bool processExists(int pid) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(in)), {});
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

void removeDownload(const std::optional<std::string>& folder) {
    if (!folder) return;
    if (!ns::removeItem(*folder)) CVLogAlways("Couldn't remove update folder: %s.", folder->c_str());
    CVUpdaterForgetOnTermination(*folder);
}

// SIGTERM was ignored from the quit request on; the relaunch step ends that, once the download is
// gone and the host has been started again.
void stopIgnoringSIGTERM() {
    if (CVUpdaterIsIgnoringSIGTERM()) setIgnoreSIGTERM(false);
}

// Starts a program in a session of its own with its output to /dev/null, so that it outlives the
// helper and never writes into a pipe nobody reads; nobody waits for it.
bool startDetached(const std::string& path, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) CVLogAlways("cannot start %s: %s", path.c_str(), std::strerror(failed));
    return failed == 0;
}

}  // namespace

std::shared_ptr<UpdaterFinisher> UpdaterFinisher::start(UpdaterFinisherOptions options) {
    std::shared_ptr<UpdaterFinisher> finisher(new UpdaterFinisher(std::move(options)));
    finisher->beginWaiting();
    return finisher;
}

UpdaterFinisher::~UpdaterFinisher() { watchdogTimer_.invalidate(); }

void UpdaterFinisher::beginWaiting() {
    // Being an orphan says nothing of the host: the launcher starts this helper in a session of its
    // own and ends at once, while the host still runs. Installed and relaunched then, the new host
    // would come up beside the old one, which may still answer on the control socket as it quits.
    const int parent = options_.helperParentProcessId.value_or(static_cast<int>(::getppid()));
    if (parent == 1 && !processExists(options_.parentProcessId)) {
        parentHasQuit();
        return;
    }
    std::weak_ptr<UpdaterFinisher> weak = weak_from_this();
    watchdogTimer_ = ns::RunLoop::main().addTimer(kWatchdogInterval, true, [weak] {
        if (auto self = weak.lock()) self->watchdog();
    });
}

void UpdaterFinisher::watchdog() {
    if (state_ == State::Waiting && !processExists(options_.parentProcessId)) parentHasQuit();
}

void UpdaterFinisher::parentHasQuit() {
    watchdogTimer_.invalidate();
    if (options_.folderPath)
        install();
    else
        relaunch();
}

void UpdaterFinisher::install() {
    state_ = State::Installing;
    if (options_.shouldRelaunch) {
        CVLogAlways("Installing update...");
        if (options_.installing) options_.installing();
    }
    ns::Error error;
    auto source = CVInstallSourceInFolder(*options_.folderPath, options_.hostPath, options_.hostName, &error);
    if (!source) {
        installerDidFail(error.message);
        return;
    }
    const std::string name = options_.hostPath.substr(options_.hostPath.rfind('/') + 1);
    if (!CVUPcopyPath(*source, options_.hostPath, name + ".previous", &error)) {
        installerDidFail(error.message);
        return;
    }
    installerDidFinish();
}

void UpdaterFinisher::installerDidFinish() {
    CVLogAlways("installer finished");
    const std::string& helper = options_.helperExecutablePath;
    if (!helper.empty() && ns::fileExists(helper)) {
        CVLogAlways("Updater remove quarantine %s", helper.c_str());
        ::removexattr(helper.c_str(), kQuarantine);
    }
    if (!helper.empty()) {
        const std::string script = folderOf(helper) + "/postflight.sh";
        if (ns::fileExists(script)) {
            CVLogAlways("PostFlight %s", script.c_str());
            startDetached("/bin/sh", {script});
        }
    }
    relaunch();
    state_ = State::Finished;
    if (options_.finished) options_.finished(0);
}

void UpdaterFinisher::installerDidFail(const std::string& message) {
    CVLogAlways("installer failed: %s", message.c_str());
    state_ = State::Failed;
    removeDownload(options_.folderPath);
    // The old version is in place again: the host comes back with it.
    startHostAgain();
    stopIgnoringSIGTERM();
    if (options_.shouldRelaunch && options_.failed) options_.failed(message);
    if (options_.finished) options_.finished(1);
}

void UpdaterFinisher::startHostAgain() {
    if (!options_.shouldRelaunch) return;
    const std::string path = options_.executablePath;
    CVLogAlways("relaunching....  %s ", path.c_str());
    if (options_.beforeRelaunch) options_.beforeRelaunch();
    if (options_.openApplication)
        options_.openApplication(path);
    else if (isExecutableFile(path))
        startDetached(path, options_.executableArguments);
}

void UpdaterFinisher::relaunch() {
    removeDownload(options_.folderPath);
    startHostAgain();
    stopIgnoringSIGTERM();
    if (!options_.folderPath && options_.finished) options_.finished(0);
}
