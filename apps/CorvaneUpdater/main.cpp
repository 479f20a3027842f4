// CorvaneUpdater [-background] [-bundlePath PATH]: checks for, downloads and installs a new version
// of the plug-in bundle around it (or named by -bundlePath). A background run does nothing unless
// the plug-in's "UPEnableAutomaticChecks" is on. Signature, unpacking and the bundle inside are all
// checked before the host is asked to quit; any refusal exits 1 with the host and the bundle as they
// were. After an install the host is started again from the executable it ran.
//
// A foreground run offers the release in the update alert (its release notes in the web view)
// before fetching it, and shows the status window while the new version is put in place. Nobody
// sits at this headless program: its user accepts the offer with the alert's default button, or
// presses the button titled in the environment's CORVANE_UPDATER_ALERT_BUTTON, as a person would.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/foundation/OptionPairs.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/Window.h"
#include "platform/application/Workspace.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/launchservices/LaunchServices.h"
#include "src/updater/UpdateCheck.h"
#include "src/updater/UpdaterFinisher.h"
#include "src/updater/UpdaterHelper.h"
#include "src/updater/UpdaterLogger.h"
#include "src/updater/UpdaterSignals.h"
#include "src/updater/ui/CVUpdateWindows.h"

namespace {

constexpr const char* kHost = "com.apple.mail";
constexpr double kQuitReplyWait = 10;
constexpr double kHostExitWait = 120;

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

// The scripted user of the alert: the named button, else the default one.
void pressAlertButton(appkit::Window& window) {
    const char* named = std::getenv("CORVANE_UPDATER_ALERT_BUTTON");
    std::shared_ptr<appkit::Button> chosen;
    for (const auto& view : window.contentView()->subviews()) {
        auto button = std::dynamic_pointer_cast<appkit::Button>(view);
        if (!button) continue;
        if (named && *named ? button->title() == named : button->keyEquivalent() == "\r") chosen = button;
    }
    CVLogAlways("update alert answered: %s", chosen ? chosen->title().c_str() : "(no such button)");
    if (chosen)
        chosen->performClick();
    else
        appkit::abortModal();
}

UpdateOfferAnswer offer(const softwareupdate::FeedItem& release, const std::string& installedVersion) {
    CVLogAlways("update alert: Corvane %s is available, %s installed", release.version.c_str(),
                installedVersion.c_str());
    switch (CVRunUpdateAlert({.productName = "Corvane",
                              .newVersion = release.version,
                              .installedVersion = installedVersion,
                              .releaseNotes = release.releaseNotes})) {
        case CVUpdateAlertChoice::Install:
            return UpdateOfferAnswer::Install;
        case CVUpdateAlertChoice::Skip:
            return UpdateOfferAnswer::Skip;
        case CVUpdateAlertChoice::RemindLater:
            break;
    }
    return UpdateOfferAnswer::Later;
}

int finish(std::shared_ptr<UpdaterLogger> logger, int status) {
    if (logger) logger->waitUntilWritten();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // "-background" and "-Key value" settings only: anything else is answered with the usage
    // before the log file is opened or anything is asked.
    constexpr const char* kUsage =
        "usage: CorvaneUpdater [-background] [-bundlePath PATH]\n"
        "  Checks for a new version of the plug-in bundle around it (or at PATH) and installs it.\n";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-background" && i == 1) continue;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (const char* problem = ns::optionPairProblem(arg, i + 1 >= argc)) {
            std::fprintf(stderr, "CorvaneUpdater: %s %s\n%s", problem, arg.c_str(), kUsage);
            return 2;
        }
        ++i;  // its value
    }
    ns::ProcessInfo::setArguments(argc, argv);
    ns::Thread::markMainThread();
    auto logger = UpdaterLogger::registerAsPluginLogger();
    if (!CVUpdaterHandleTermination([logger] {
            if (logger) logger->waitUntilWritten();
        })) {
        // An update it could not keep from being cut short by a SIGTERM is not begun.
        std::fputs("CorvaneUpdater: cannot handle SIGTERM (no thread or pipe to spare); not updating\n", stderr);
        if (logger) logger->waitUntilWritten();
        return 1;
    }
    CVLogAlways("CorvaneUpdater started for Corvane.mailbundle");
    const std::string self = selfPath();
    auto target = UpdaterHelper::targetBundlePath(self.substr(0, self.rfind('/')));
    if (!target) {
        // Started by hand outside a plug-in bundle: say what it needs instead of ending silently.
        std::fprintf(stderr,
                     "CorvaneUpdater: %s is inside no plug-in bundle (a folder ending in .mailbundle); name "
                     "the bundle to update with -bundlePath PATH\n%s",
                     self.c_str(), kUsage);
        return finish(logger, 1);
    }
    const bool background = UpdaterHelper::isBackgroundRun(ns::ProcessInfo::arguments());
    // A bundle named by hand that is not there is said at once, in words, with the option that named it.
    if (!ns::fileExists(*target)) {
        const bool named = ns::UserDefaults::argumentDomain()["bundlePath"].stringValue() == *target;
        std::fprintf(stderr, "CorvaneUpdater: %s%s is missing: nothing to update\n", named ? "-bundlePath " : "",
                     target->c_str());
        CVLogAlways("update refused: no bundle at %s", target->c_str());
        return finish(logger, 1);
    }

    UpdaterHelper helper;
    appkit::setModalHandler(pressAlertButton);
    const UpdateCheckOutcome outcome = CVRunUpdateCheck(*target, background, helper, offer);
    switch (outcome.kind) {
        case UpdateCheckOutcome::Kind::ChecksOff:
        case UpdateCheckOutcome::Kind::NoUpdate:
            return finish(logger, 0);
        case UpdateCheckOutcome::Kind::Declined:
            CVLogAlways("updateDriverDidFinish: the offer was declined");
            return finish(logger, 0);
        case UpdateCheckOutcome::Kind::Refused:
            CVLogAlways("updateDriverDidFinish: refused: %s", outcome.why.c_str());
            // The one who started it hears why too, and where the log is.
            std::fprintf(stderr, "CorvaneUpdater: not updated: %s (the log: %s)\n", outcome.why.c_str(),
                         logger && logger->logPath() ? logger->logPath()->c_str() : "the system log");
            return finish(logger, 1);
        case UpdateCheckOutcome::Kind::ReadyToInstall:
            break;
    }
    // Another helper installing into the same folder: this run ends here, the host and the
    // installed bundle as they are.
    if (!UpdaterHelper::mayUpdateAndRestart(*target)) {
        const std::string download = outcome.downloadFolder.substr(0, outcome.downloadFolder.rfind('/'));
        ns::removeItem(download);
        CVUpdaterForgetOnTermination(download);
        CVLogAlways("updateDriverDidFinish: aborted build %s", outcome.build.c_str());
        return finish(logger, 1);
    }
    CVLogAlways("updater :%s will install Update:%s", target->c_str(), outcome.build.c_str());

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
    // From here until the relaunch step (the finisher's) a SIGTERM must not leave the host quit
    // and the plug-in half installed.
    setIgnoreSIGTERM(true);
    if (hostPid > 0) CVLogAlways("quit %s: %d", kHost, ns::Workspace::quitApplication(kHost, kQuitReplyWait));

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
    options.beforeRelaunch = [logger] {
        if (logger) logger->waitUntilWritten();
    };
    std::shared_ptr<appkit::Window> statusWindow;
    options.installing = [&statusWindow] {
        statusWindow = CVMakeUpdateStatusWindow("Corvane");
        statusWindow->makeKeyAndOrderFront();
        CVLogAlways("status window: %s", statusWindow->title().c_str());
    };
    options.failed = [&statusWindow](const std::string& description) {
        if (statusWindow) statusWindow->close();
        appkit::Alert alert;
        alert.setInformativeText(description);
        alert.addButtonWithTitle("OK");
        CVLogAlways("alert: %s", description.c_str());
        alert.runModal();
    };
    auto finisher = UpdaterFinisher::start(options);
    if (!ns::RunLoop::main().runUntil([&status] { return status >= 0; }, kHostExitWait)) {
        // The host never went: nothing was installed; the download goes all the same.
        CVLogAlways("the host did not quit in %.0f seconds; nothing installed", kHostExitWait);
        if (options.folderPath) ns::removeItem(*options.folderPath);
        setIgnoreSIGTERM(false);
    }
    if (statusWindow) statusWindow->close();
    return finish(logger, status < 0 ? 1 : status);
}
