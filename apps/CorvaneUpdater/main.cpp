// CorvaneUpdater [-background] [-bundlePath PATH]: checks for, downloads and installs a new version
// of the plug-in bundle around it (or named by -bundlePath). A background run does nothing unless
// the plug-in's "UPEnableAutomaticChecks" is on. Signature, unpacking and the bundle inside are all
// checked before the host is asked to quit; any refusal exits 1 with the host and the bundle as they
// were. After an install the host is started again from the executable it ran.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/application/Workspace.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/launchservices/LaunchServices.h"
#include "src/updater/UpdateCheck.h"
#include "src/updater/UpdaterFinisher.h"
#include "src/updater/UpdaterHelper.h"
#include "src/updater/UpdaterLogger.h"

namespace {

constexpr const char* kHost = "com.apple.mail";
constexpr double kQuitReplyWait = 10;

struct sigaction gSavedTerm {};
bool gIgnoringTerm = false;

void terminationHandler(int) {
    // Only async-signal-safe work here.
    static const char line[] = "CorvaneUpdater: ignoring SIGTERM\n";
    (void)!::write(STDERR_FILENO, line, sizeof line - 1);
}

// SIGTERM is ignored only while the host is asked to quit; SIGABRT keeps its default.
void setIgnoreSIGTERM(bool on) {
    CVLogAlways("setIgnoreSIGTERM %d", on ? 1 : 0);
    if (on && !gIgnoringTerm) {
        struct sigaction action {};
        action.sa_handler = terminationHandler;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, &gSavedTerm);
        gIgnoringTerm = true;
    } else if (!on && gIgnoringTerm) {
        ::sigaction(SIGTERM, &gSavedTerm, nullptr);
        gIgnoringTerm = false;
    }
}

std::string selfPath() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// The executable a running application was started from.
std::string executableOf(int pid) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

int finish(std::shared_ptr<UpdaterLogger> logger, int status) {
    if (logger) logger->waitUntilWritten();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    ns::ProcessInfo::setArguments(argc, argv);
    ns::Thread::markMainThread();
    auto logger = UpdaterLogger::registerAsPluginLogger();
    CVLogAlways("CorvaneUpdater started for Corvane.mailbundle");
    const std::string self = selfPath();
    auto target = UpdaterHelper::targetBundlePath(self.substr(0, self.rfind('/')));
    if (!target) return finish(logger, 1);
    const bool background = UpdaterHelper::isBackgroundRun(ns::ProcessInfo::arguments());

    UpdaterHelper helper;
    const UpdateCheckOutcome outcome = CVRunUpdateCheck(*target, background, helper);
    switch (outcome.kind) {
        case UpdateCheckOutcome::Kind::ChecksOff:
        case UpdateCheckOutcome::Kind::NoUpdate:
            return finish(logger, 0);
        case UpdateCheckOutcome::Kind::Refused:
            return finish(logger, 1);
        case UpdateCheckOutcome::Kind::ReadyToInstall:
            break;
    }
    CVLogAlways("updater will install Update: build %lld", static_cast<long long>(outcome.build));

    int hostPid = -1;
    for (const auto& app : ns::Workspace::runningApplications())
        if (app.bundleIdentifier == kHost) hostPid = app.processIdentifier;
    // The host comes back the way its application entry says; an older host that wrote none is
    // started again from the file it runs.
    std::vector<std::string> relaunchCommand;
    if (hostPid > 0) {
        if (auto entry = launchservices::LSApplicationEntryCommand(kHost))
            relaunchCommand = *entry;
        else if (std::string path = executableOf(hostPid); !path.empty())
            relaunchCommand = {path};
    }
    const std::string relaunchPath = relaunchCommand.empty() ? "" : relaunchCommand.front();
    setIgnoreSIGTERM(true);
    if (hostPid > 0) CVLogAlways("quit %s: %d", kHost, ns::Workspace::quitApplication(kHost, kQuitReplyWait));
    setIgnoreSIGTERM(false);

    int status = -1;
    UpdaterFinisherOptions options;
    options.hostPath = *target;
    options.executablePath = relaunchPath;
    if (!relaunchCommand.empty())
        options.executableArguments.assign(relaunchCommand.begin() + 1, relaunchCommand.end());
    options.parentProcessId = hostPid;
    options.folderPath = outcome.downloadFolder.substr(0, outcome.downloadFolder.rfind('/'));
    options.shouldRelaunch = !relaunchPath.empty();
    options.helperExecutablePath = *target + "/Contents/Resources/CorvaneUpdater.app/Contents/MacOS/CorvaneUpdater";
    options.finished = [&status](int s) { status = s; };
    auto finisher = UpdaterFinisher::start(options);
    ns::RunLoop::main().runUntil([&status] { return status >= 0; }, 120);
    return finish(logger, status < 0 ? 1 : status);
}
