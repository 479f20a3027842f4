#pragma once
// ns::Task — runs another program with an argument vector through posix_spawn, never a shell, so
// arguments reach it exactly as given. Its output can be collected whole (Task::run) or read line
// by line as it comes (a Task object).
//
// Each program starts in a process group of its own, so a timeout or terminate() also stops the
// children it started.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace ns {

struct TaskOptions {
    // The whole environment of the program; nullopt inherits this process's.
    std::optional<std::map<std::string, std::string>> env;
    // The working folder; "" keeps this process's.
    std::string cwd;
    // Written to the program's standard input, which is then closed.
    std::string stdinData;
    // Stops the program (SIGTERM to its group, SIGKILL shortly after) when it runs longer; 0 = never.
    double timeoutSeconds = 0;
};

struct TaskResult {
    int exitStatus = -1;     // the exit code, or the signal number when signalled
    bool signalled = false;  // ended by a signal
    bool timedOut = false;   // stopped because it ran past timeoutSeconds
    std::string stdout;
    std::string stderr;
    bool launched = false;  // false when the program could not be started (see error)
    Error error;
};

class Task {
public:
    // Runs path with args (args exclude the program itself, which gets path as argv[0]) and
    // waits for it to end and its output to close.
    static TaskResult run(const std::string& path, const std::vector<std::string>& args,
                          const TaskOptions& options = {});

    Task(std::string path, std::vector<std::string> args, TaskOptions options = {});
    // The program keeps running if the Task goes away; its output is then dropped.
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Set before launch(): whole lines, without their "\n", as they come (a last line without one
    // is delivered when the output closes).
    void onStdoutLine(std::function<void(const std::string&)> fn);
    void onStderrLine(std::function<void(const std::string&)> fn);
    // Called once the program ended and every line was delivered.
    void onTermination(std::function<void()> fn);
    // Callbacks on the main run loop (true) or on the task's own background thread (false, the default).
    void deliverOnMainRunLoop(bool onMain);

    // Starts the program. False with *error when it cannot be started (the call returns at once).
    bool launch(Error* error = nullptr);
    // Waits until the program ended and every callback ran. On the main thread with delivery on the
    // main run loop, runs that loop while waiting.
    void waitUntilExit();
    // Sends SIGTERM to the program's process group.
    void terminate();

    bool isRunning() const;
    int processIdentifier() const;
    // As TaskResult::exitStatus; -1 while running or before launch.
    int terminationStatus() const;
    bool terminatedBySignal() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ns
