#pragma once
// Starting the helper programs through the launcher script.
//
// The plug-in starts other processes only through the launcher script in the host's Application
// Scripts folder (CVHelperLauncherPath). It is always run with an argument vector, never through
// a shell, so no setting's value is ever read as a command.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ns {
class Task;
}

// Starts `path` with `arguments` and returns at once: the running task, or nullptr when it cannot
// be started. The task is kept until it ends; when it fails, `failed` gets "exit status <n>" or
// "signal <n>", followed by ": " and its standard error when it wrote any.
std::shared_ptr<ns::Task> CVRunDetachedTask(const std::string& path, const std::vector<std::string>& arguments,
                                            std::function<void(const std::string& error)> failed);

// Returns when every task started by CVRunDetachedTask so far has ended.
void CVWaitForDetachedTasks();

// Runs the launcher script with `arguments` and returns at once. Returns the running task, or
// nullptr when the script is missing or cannot be started ("Couldn't Launch CorvaneHelper <path>"
// goes to the system log). A failing script is reported to the system log when it ends.
std::shared_ptr<ns::Task> CVRunHelperLauncher(const std::vector<std::string>& arguments);

// The arguments that start the helper: "relaunch", then "-<key>" and the value for each entry of
// the settings store's launch arguments whose key begins with "log" in any case.
std::vector<std::string> CVHelperRelaunchArguments();

// Starts or restarts the helper application; returns at once (see CVRunHelperLauncher).
std::shared_ptr<ns::Task> CVLaunchCorvaneHelper();
