/*
 * Starts child processes without blocking the caller and reports how a failed one ended. For the
 * helper application, the path runs from the relaunch arguments taken out of the settings store,
 * through the lookup of the launcher script, to CVRunDetachedTask, which starts the process. Each
 * started task sits in one process-wide set until its termination handler takes it out. Callers
 * and termination handlers share that set under one mutex, so it is held only for the set
 * operation itself and never while waiting for a task.
 */
#include "src/foundation/settings/CVLauncher.h"

#include <cctype>
#include <mutex>
#include <set>

#include "platform/foundation/Task.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"

namespace {

// Launched tasks stay here until they end, so their completion can still be reported. Never
// destroyed: a task's monitor thread can finish while the process exits and still takes the lock.
struct RunningTasks {
    std::mutex mutex;
    std::set<std::shared_ptr<ns::Task>> tasks;
};
RunningTasks& runningTasks() {
    static auto* running = new RunningTasks();
    return *running;
}

// The separator carries only the inner quotes, and the caller's format adds the outer pair:
// {"relaunch", "-logSaves"} is logged as "relaunch" "-logSaves".
std::string joinedArguments(const std::vector<std::string>& arguments) {
    std::string joined;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) joined += "\" \"";
        joined += arguments[i];
    }
    return joined;
}

std::string launcherLowercased(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::shared_ptr<ns::Task> CVRunDetachedTask(const std::string& path, const std::vector<std::string>& arguments,
                                            std::function<void(const std::string& error)> failed) {
    auto task = std::make_shared<ns::Task>(path, arguments);
    auto errors = std::make_shared<std::string>();
    task->onStderrLine([errors](const std::string& line) {
        if (!errors->empty()) *errors += "\n";
        *errors += line;
    });
    // The task holds this handler, so capturing the task strongly here would make a cycle that
    // keeps it alive.
    std::weak_ptr<ns::Task> weak = task;
    task->onTermination([weak, errors, failed = std::move(failed)] {
        auto finished = weak.lock();
        if (!finished) return;
        // A script that exits with 3 after writing "no such file" gives "exit status 3: no such
        // file". The callback runs before the lock is taken, so it may itself start another task.
        if (failed && (finished->terminatedBySignal() || finished->terminationStatus() != 0)) {
            std::string error = (finished->terminatedBySignal() ? "signal " : "exit status ") +
                                std::to_string(finished->terminationStatus());
            if (!errors->empty()) error += ": " + *errors;
            failed(error);
        }
        std::lock_guard<std::mutex> lock(runningTasks().mutex);
        runningTasks().tasks.erase(finished);
    });
    {
        // The task is inserted before the launch: one that ended at once would otherwise run its
        // erase first and then stay in the set for good.
        std::lock_guard<std::mutex> lock(runningTasks().mutex);
        runningTasks().tasks.insert(task);
    }
    if (task->launch()) return task;
    std::lock_guard<std::mutex> lock(runningTasks().mutex);
    runningTasks().tasks.erase(task);
    return nullptr;
}

void CVWaitForDetachedTasks() {
    std::set<std::shared_ptr<ns::Task>> running;
    {
        // Waiting works on a copy with the lock released, because the termination handlers need
        // the same lock to remove their tasks.
        std::lock_guard<std::mutex> lock(runningTasks().mutex);
        running = runningTasks().tasks;
    }
    for (const auto& task : running) task->waitUntilExit();
}

std::shared_ptr<ns::Task> CVRunHelperLauncher(const std::vector<std::string>& arguments) {
    auto launcher = CVHelperLauncherPath();
    if (!launcher) {
        CVLogAlways("Couldn't Launch CorvaneHelper %s", "(null)");
        return nullptr;
    }
    auto task = CVRunDetachedTask(*launcher, arguments, [arguments](const std::string& error) {
        CVLogAlways("CorvaneHelperLauncher Error!  Launch Args: \"%s\" \n Error: %s",
                    joinedArguments(arguments).c_str(), error.c_str());
    });
    if (!task) CVLogAlways("Couldn't Launch CorvaneHelper %s", launcher->c_str());
    return task;
}

std::vector<std::string> CVHelperRelaunchArguments() {
    std::vector<std::string> arguments{"relaunch"};
    for (const auto& [key, value] : CVDefaults::sharedDefaults().launchArguments()) {
        // rfind with position 0 matches only at the start, so "LogSaves" passes and "catalog" does
        // not.
        if (launcherLowercased(key).rfind("log", 0) != 0) continue;
        arguments.push_back("-" + key);
        arguments.push_back(value.stringValue());
    }
    return arguments;
}

std::shared_ptr<ns::Task> CVLaunchCorvaneHelper() {
    CVLogBug(1197, "launching CorvaneHelper...");
    return CVRunHelperLauncher(CVHelperRelaunchArguments());
}
