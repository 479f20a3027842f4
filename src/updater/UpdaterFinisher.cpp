#include "src/updater/UpdaterFinisher.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Task.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/updater/UpdateInstall.h"

namespace {

constexpr double kWatchdogInterval = 0.5;
constexpr const char* kQuarantine = "user.com.apple.quarantine";

bool processExists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool startDetached(const std::string& path, const std::vector<std::string>& args) {
    // The program keeps running when the task object goes; nobody waits for it.
    ns::Task task(path, args);
    return task.launch();
}

}  // namespace

std::shared_ptr<UpdaterFinisher> UpdaterFinisher::start(UpdaterFinisherOptions options) {
    std::shared_ptr<UpdaterFinisher> finisher(new UpdaterFinisher(std::move(options)));
    finisher->beginWaiting();
    return finisher;
}

UpdaterFinisher::~UpdaterFinisher() { watchdogTimer_.invalidate(); }

void UpdaterFinisher::beginWaiting() {
    const int parent = options_.helperParentProcessId.value_or(static_cast<int>(::getppid()));
    if (parent == 1) {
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
    if (options_.shouldRelaunch) CVLogAlways("Installing update...");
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
    if (options_.folderPath && !ns::removeItem(*options_.folderPath))
        CVLogAlways("Couldn't remove update folder: %s.", options_.folderPath->c_str());
    // The old version is in place again: the host comes back with it.
    if (options_.shouldRelaunch) {
        CVLogAlways("relaunching....  %s ", options_.executablePath.c_str());
        if (options_.openApplication)
            options_.openApplication(options_.executablePath);
        else if (isExecutableFile(options_.executablePath))
            startDetached(options_.executablePath, {});
    }
    if (options_.finished) options_.finished(1);
}

void UpdaterFinisher::relaunch() {
    if (options_.folderPath && !ns::removeItem(*options_.folderPath))
        CVLogAlways("Couldn't remove update folder: %s.", options_.folderPath->c_str());
    if (!options_.shouldRelaunch) {
        if (!options_.folderPath && options_.finished) options_.finished(0);
        return;
    }
    const std::string path = options_.executablePath;
    CVLogAlways("relaunching....  %s ", path.c_str());
    if (options_.openApplication)
        options_.openApplication(path);
    else if (isExecutableFile(path))
        startDetached(path, {});
    if (!options_.folderPath && options_.finished) options_.finished(0);
}
