#pragma once
// Finishes an update once the new version is downloaded, verified and unpacked: waits until the
// host's process is gone (a 0.5-second watchdog, or at once when the helper's parent is process 1
// and the host has ended already),
// puts the new bundle in place (UpdateInstall.h), removes the quarantine mark from the helper's new
// executable, starts the new version's "postflight.sh" beside it, deletes the download folder and
// starts the host again. A failed install leaves the old bundle in place, starts the host again as
// well and ends with status 1. SIGTERM, ignored from the host's quit request on, counts again only
// after that relaunch step (UpdaterSignals.h). Main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"

struct UpdaterFinisherOptions {
    std::string hostPath;                          // the installed plug-in bundle
    std::string executablePath;                    // what to start again afterwards (the host)
    std::vector<std::string> executableArguments;  // and its arguments
    int parentProcessId = -1;                      // the host's process when the install began; -1 when not running
    std::optional<std::string> folderPath;         // the unpacked download; none: only relaunch
    bool shouldRelaunch = true;
    std::string hostName = "Mail";
    // The helper's own executable as installed by the new version (quarantine, "postflight.sh").
    std::string helperExecutablePath;
    // The helper's parent process (getppid() unless given).
    std::optional<int> helperParentProcessId;
    // Starts an application again (an executable file is started, not waited for, unless given).
    std::function<bool(const std::string& path)> openApplication;
    // Called once with the helper's exit status when the finisher is done.
    std::function<void(int status)> finished;
    // Only when relaunching: the install begins (the status window shows), and an install failed
    // with that description (the alert shows, before the helper ends).
    std::function<void()> installing;
    std::function<void(const std::string& description)> failed;
    // Called just before the host is started again: the host's own check starts another helper,
    // which begins the shared log anew, so what this run logged must be in the file by then.
    std::function<void()> beforeRelaunch;
};

class UpdaterFinisher : public std::enable_shared_from_this<UpdaterFinisher> {
public:
    // Creates the finisher and starts waiting; the caller keeps it until `finished` is called.
    static std::shared_ptr<UpdaterFinisher> start(UpdaterFinisherOptions options);
    ~UpdaterFinisher();

    enum class State { Waiting, Installing, Finished, Failed };
    State state() const { return state_; }

private:
    explicit UpdaterFinisher(UpdaterFinisherOptions options) : options_(std::move(options)) {}
    void beginWaiting();
    void watchdog();
    void parentHasQuit();
    void install();
    void installerDidFinish();
    void installerDidFail(const std::string& message);
    void relaunch();
    void startHostAgain();

    UpdaterFinisherOptions options_;
    ns::TimerHandle watchdogTimer_;
    State state_ = State::Waiting;
};
