/*
 * Launches programs with piped standard streams and either collects their output in one blocking
 * call or hands it over line by line through callbacks. Both forms go through spawnProgram,
 * pumpStreams and then waitpid. In the streaming form a detached thread runs State::monitor and
 * shares the State with the Task, so it can outlive the Task and still reap the program. Callbacks
 * have to be set before launch, because that thread reads them without a lock. Output lines are
 * delivered first, then termination, and only then does waitUntilExit return.
 */
#include "platform/foundation/Task.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"

extern char** environ;

namespace ns {

namespace {

using SteadyClock = std::chrono::steady_clock;

// After SIGTERM, how long a program has before SIGKILL.
constexpr double kTerminateGraceSeconds = 2.0;

// Plain descriptor numbers with no destructor: a copy refers to the same descriptors, so just one
// holder may close them.
struct Spawned {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;  // our ends of the program's standard streams
    int pidfd = -1;                   // readable once the program has ended; -1 where unsupported
};

// Resetting to -1 makes a second close harmless and tells pumpStreams that this source is
// finished.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// On failure the pipes are closed again and spawned is left untouched. On success the caller owns
// the descriptors and must reap the pid.
bool spawnProgram(const std::string& path, const std::vector<std::string>& args, const TaskOptions& options,
                  Spawned& spawned, Error* error) {
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
    // copy of a write end would hold back end of file.
    if (pipe2(inPipe, O_CLOEXEC) != 0) return setError(error, kPOSIXErrorDomain, errno, strerror(errno));
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(inPipe[0]), ::close(inPipe[1]);
        return setError(error, kPOSIXErrorDomain, e, strerror(e));
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(inPipe[0]), ::close(inPipe[1]), ::close(outPipe[0]), ::close(outPipe[1]);
        return setError(error, kPOSIXErrorDomain, e, strerror(e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates do not inherit close-on-exec, so the program keeps streams 0, 1 and 2 while
    // the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // Changes the directory in the child only; this process and its other threads keep theirs.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    // A process group of its own (so stopping it reaches its children), default signal handling and
    // no blocked signals, whatever this process has set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid) reach
    // it.
    posix_spawnattr_setpgroup(&attr, 0);
    // The attributes set above take effect only when their flags are named here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The path serves as argv[0], so args holds just the arguments proper.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    char** env = environ;
    if (options.env) {
        // Two loops on purpose: a growing envStrings may move its strings, so pointers are taken
        // only once it is complete. A given env replaces the inherited environment rather than
        // adding to it.
        for (auto& [k, v] : *options.env) envStrings.push_back(k + "=" + v);
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    // Returns the error number instead of setting errno, and takes the path as given without
    // searching PATH.
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(inPipe[0]), ::close(outPipe[1]), ::close(errPipe[1]);
    // The child's ends are closed by now in either case. If this process kept a write end open,
    // reading that stream would never reach end of file.
    if (rc != 0) {
        ::close(inPipe[1]), ::close(outPipe[0]), ::close(errPipe[0]);
        return setError(error, kPOSIXErrorDomain, rc, "cannot launch " + path + ": " + strerror(rc));
    }
    spawned.pid = pid;
    spawned.in = inPipe[1];
    spawned.out = outPipe[0];
    spawned.err = errPipe[0];
#ifdef SYS_pidfd_open
    // The child has not been reaped yet, so the pid still names it even if it has already ended.
    spawned.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
#endif
    // A blocking write of large input could stall on a full pipe while the program itself waits
    // for its output to be read, and neither would move.
    for (int fd : {spawned.in, spawned.out, spawned.err}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

// Blocks SIGPIPE on the calling thread while it writes to a program that may have gone, and
// swallows a SIGPIPE raised meanwhile.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE already pending belongs to someone else and must be left for them.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet, &saved_);
    }
    ~SigpipeGuard() {
        // The signal is consumed before the old mask returns; unblocking first would deliver it.
        // The mask is per thread, so the guard must end on the thread that made it.
        if (!wasPending_) {
            sigset_t pipeSet;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            timespec zero{0, 0};
            while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {}
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

private:
    sigset_t saved_;
    bool wasPending_ = false;
};

// Splits a stream into lines across partial reads.
struct LineSplitter {
    // Holds just the unfinished last line between calls: "ab\ncd" emits "ab" and keeps "cd", and a
    // following "e\n" emits "cde".
    std::string buffer;
    template <class Emit>
    void feed(const char* data, size_t n, Emit&& emit) {
        buffer.append(data, n);
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
            emit(buffer.substr(start, nl - start));
        buffer.erase(0, start);
    }
    template <class Emit>
    void finish(Emit&& emit) {
        // A last line without a newline still counts, while a stream that ended in one yields no
        // extra empty line.
        if (!buffer.empty()) emit(buffer);
        buffer.clear();
    }
};

struct ExitInfo {
    // The exit code, or the signal number when signalled is true.
    int exitStatus = -1;
    bool signalled = false;
    bool timedOut = false;
};

// Feeds stdin, reads stdout/stderr (onData(1 or 2, bytes, n)) until both close and the program
// has ended, enforcing the timeout, and leaves the program to be reaped. `killGroup` sends a
// signal to its group.
template <class OnData, class KillGroup>
bool pumpStreams(Spawned& s, const std::string& stdinData, double timeoutSeconds, OnData&& onData,
                 KillGroup&& killGroup) {
    SigpipeGuard guard;
    bool timedOut = false;
    std::optional<SteadyClock::time_point> deadline;
    if (timeoutSeconds > 0)
        deadline = SteadyClock::now() +
                   std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(timeoutSeconds));
    std::optional<SteadyClock::time_point> killAt;
    size_t written = 0;
    // With nothing to send, closing at once gives a program that reads its input an immediate end
    // of file.
    if (stdinData.empty()) closeFd(s.in);
    char buffer[65536];
    // The input pipe is left out of the condition: a program that ends without reading it must not
    // keep the loop going. Without a pidfd the loop ends once both outputs close.
    while (s.out >= 0 || s.err >= 0 || s.pidfd >= 0) {
        auto now = SteadyClock::now();
        // The timedOut flag makes this happen once. With a timeout of 5 seconds SIGTERM goes out
        // at 5 and SIGKILL at about 7.
        if (deadline && now >= *deadline && !timedOut) {
            timedOut = true;
            killGroup(SIGTERM);
            killAt = now + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(kTerminateGraceSeconds));
        }
        if (killAt && now >= *killAt) {
            killGroup(SIGKILL);
            killAt.reset();
        }
        int waitMs = -1;
        // Once timed out, the passed deadline no longer counts; otherwise poll would wake every
        // millisecond. After SIGKILL there is no time limit left and poll waits for events alone.
        auto next = killAt ? killAt : (timedOut ? std::nullopt : deadline);
        if (next)
            waitMs = static_cast<int>(
                std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1));

        pollfd fds[4];
        int n = 0;
        if (s.pidfd >= 0) fds[n++] = {s.pidfd, POLLIN, 0};
        if (s.in >= 0) fds[n++] = {s.in, POLLOUT, 0};
        if (s.out >= 0) fds[n++] = {s.out, POLLIN, 0};
        if (s.err >= 0) fds[n++] = {s.err, POLLIN, 0};
        int rc = ::poll(fds, n, waitMs);
        if (rc < 0 && errno != EINTR) break;
        // A timeout or an interrupted wait goes back to the top, where the deadlines are checked.
        if (rc <= 0) continue;
        for (int i = 0; i < n; ++i) {
            // Hang-ups and errors show up here without being asked for, and the read or write
            // below then finds out which it was.
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == s.pidfd) {
                closeFd(s.pidfd);  // ended; its output may still be draining
                continue;
            }
            if (fd == s.in) {
                ssize_t w = ::write(s.in, stdinData.data() + written, stdinData.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // A program that closed its input makes the write fail with EPIPE. The rest of the
                // input is dropped, and this does not count as an error.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdinData.size()) closeFd(s.in);
                continue;
            }
            // One read per stream and round, so a chatty stdout cannot starve stderr.
            ssize_t r = ::read(fd, buffer, sizeof buffer);
            if (r > 0) {
                onData(fd == s.out ? 1 : 2, buffer, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (fd == s.out)
                    closeFd(s.out);
                else
                    closeFd(s.err);
            }
        }
    }
    closeFd(s.in);
    closeFd(s.pidfd);
    return timedOut;
}

ExitInfo exitInfoFromStatus(int status) {
    ExitInfo info;
    if (WIFEXITED(status)) {
        info.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        info.exitStatus = WTERMSIG(status);
        info.signalled = true;
    }
    return info;
}

}  // namespace

// Collect-everything form ------------------------------------------------------------------------

TaskResult Task::run(const std::string& path, const std::vector<std::string>& args, const TaskOptions& options) {
    TaskResult result;
    Spawned s;
    if (!spawnProgram(path, args, options, s, &result.error)) return result;
    result.launched = true;
    // The pump signals before waitpid below has reaped the program, so the pid cannot have been
    // reused. The negative pid addresses the whole group.
    result.timedOut = pumpStreams(
        s, options.stdinData, options.timeoutSeconds,
        [&](int which, const char* data, size_t n) { (which == 1 ? result.stdout : result.stderr).append(data, n); },
        [&](int sig) { ::kill(-s.pid, sig); });
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {}
    ExitInfo info = exitInfoFromStatus(status);
    result.exitStatus = info.exitStatus;
    result.signalled = info.signalled;
    return result;
}

// Streaming form ---------------------------------------------------------------------------------

struct Task::State {
    std::string path;
    std::vector<std::string> args;
    TaskOptions options;
    // Set before launch, read by the task's thread afterwards.
    std::function<void(const std::string&)> stdoutLine;
    std::function<void(const std::string&)> stderrLine;
    std::function<void()> termination;
    bool onMain = false;

    // Guards the state below except deliveryMutex. When both mutexes are needed, deliveryMutex is
    // taken first.
    mutable std::mutex m;
    std::condition_variable cv;
    bool launched = false;
    pid_t pid = -1;
    bool reaped = false;     // the pid may no longer be signalled
    bool completed = false;  // reaped and every callback delivered
    bool ownerGone = false;  // the Task was destroyed: drop output
    // Held while a callback runs and while the Task is destroyed, so none runs after ~Task returns.
    // Recursive: a callback may destroy its Task.
    std::recursive_mutex deliveryMutex;
    ExitInfo exit;

    void signalGroup(int sig) {
        // The reaping in monitor takes the same lock, so the pid cannot be freed between the check
        // and the kill.
        std::lock_guard l(m);
        if (launched && !reaped) ::kill(-pid, sig);
    }

    // Runs fn where callbacks go: here, or on the main run loop.
    void deliver(std::function<void()> fn, const std::shared_ptr<State>& self) {
        // The queued block holds self, which keeps the State alive until the main loop gets to it,
        // even if the Task is gone by then.
        if (onMain)
            RunLoop::main().performOnNextTurn([self, fn = std::move(fn)] { self->runCallback(fn); });
        else
            runCallback(fn);
    }

    void runCallback(const std::function<void()>& fn) {
        std::lock_guard d(deliveryMutex);
        {
            std::lock_guard l(m);
            if (ownerGone) return;
        }
        // m is free again here, so a callback may call isRunning or terminate, which take it.
        // deliveryMutex stays held, which makes a destructor on another thread wait.
        fn();
    }

    void markCompleted() {
        {
            std::lock_guard l(m);
            completed = true;
        }
        cv.notify_all();
    }

    static void monitor(std::shared_ptr<State> self, Spawned s) {
        Thread::current().setName("corvane.task");
        LineSplitter out, err;
        auto emitOut = [&](std::string line) {
            // The line is captured by value because on the main run loop it is used after this
            // call has returned.
            if (self->stdoutLine) self->deliver([self, line = std::move(line)] { self->stdoutLine(line); }, self);
        };
        auto emitErr = [&](std::string line) {
            if (self->stderrLine) self->deliver([self, line = std::move(line)] { self->stderrLine(line); }, self);
        };
        bool timedOut = pumpStreams(
            s, self->options.stdinData, self->options.timeoutSeconds,
            [&](int which, const char* data, size_t n) {
                if (which == 1)
                    out.feed(data, n, emitOut);
                else
                    err.feed(data, n, emitErr);
            },
            [&](int sig) { self->signalGroup(sig); });
        // The streams are done, so unfinished last lines go out now, ahead of the termination
        // callback.
        out.finish(emitOut);
        err.finish(emitErr);

        // Wait without reaping, so terminate() never signals a recycled pid.
        siginfo_t info;
        while (::waitid(P_PID, s.pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
        int status = 0;
        {
            // The long wait above ran without the lock, so isRunning and terminate never stall on
            // it; the program has ended, and this waitpid returns at once.
            std::lock_guard l(self->m);
            while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {}
            self->reaped = true;
            self->exit = exitInfoFromStatus(status);
            self->exit.timedOut = timedOut;
        }
        self->deliver(
            [self] {
                if (self->termination) self->termination();
            },
            self);
        // Completion follows the callbacks: on the main run loop it is queued after them.
        if (self->onMain)
            RunLoop::main().performOnNextTurn([self] { self->markCompleted(); });
        else
            self->markCompleted();
    }
};

Task::Task(std::string path, std::vector<std::string> args, TaskOptions options) : state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    state_->args = std::move(args);
    state_->options = std::move(options);
}

Task::~Task() {
    // Waits for a callback running on another thread. The program is not stopped: the monitor
    // thread goes on reading, drops the output and reaps it.
    std::lock_guard d(state_->deliveryMutex);
    std::lock_guard l(state_->m);
    state_->ownerGone = true;
}

void Task::onStdoutLine(std::function<void(const std::string&)> fn) { state_->stdoutLine = std::move(fn); }
void Task::onStderrLine(std::function<void(const std::string&)> fn) { state_->stderrLine = std::move(fn); }
void Task::onTermination(std::function<void()> fn) { state_->termination = std::move(fn); }
void Task::deliverOnMainRunLoop(bool onMain) { state_->onMain = onMain; }

bool Task::launch(Error* error) {
    {
        std::lock_guard l(state_->m);
        // The flag is never cleared, so a Task runs one program in its life, even after that
        // program has ended.
        if (state_->launched) return setError(error, kCocoaErrorDomain, 1, "task already launched");
    }
    Spawned s;
    if (!spawnProgram(state_->path, state_->args, state_->options, s, error)) return false;
    // The thread gets its own copy of s and from then on owns the descriptors, so this function
    // must not close them after a successful start.
    if (!Thread::startDetached("corvane.task", [state = state_, s] { State::monitor(state, s); })) {
        // Nothing would read its output or see its end: the program goes again, and the launch fails.
        ::kill(s.pid, SIGKILL);
        ::waitpid(s.pid, nullptr, 0);
        for (int* fd : {&s.in, &s.out, &s.err, &s.pidfd}) closeFd(*fd);
        return setError(error, kCocoaErrorDomain, 1, "cannot launch " + state_->path + ": no thread to watch it");
    }
    {
        std::lock_guard l(state_->m);
        state_->launched = true;
        state_->pid = s.pid;
    }
    return true;
}

// Returns at once when nothing was launched. It must not be called from a callback running on the
// task's own thread, since that thread marks completion only after the callback returns.
void Task::waitUntilExit() {
    {
        std::lock_guard l(state_->m);
        if (!state_->launched) return;
    }
    auto completed = [this] {
        std::lock_guard l(state_->m);
        return state_->completed;
    };
    // Callbacks and the completion mark are queued on this very loop, so sleeping here would wait
    // forever. Turning it also runs unrelated blocks and timers.
    if (state_->onMain && Thread::isMainThread()) {
        // The hour is only the length of one round; the outer loop waits without limit.
        while (!RunLoop::main().runUntil(completed, 3600)) {}
        return;
    }
    std::unique_lock l(state_->m);
    // Reads the flag directly because the wait already holds m, which the lambda above would try
    // to lock again.
    state_->cv.wait(l, [&] { return state_->completed; });
}

// Sends SIGTERM only, with no SIGKILL to follow as there is after a timeout.
void Task::terminate() { state_->signalGroup(SIGTERM); }

// Turns false at reaping, so lines and the termination callback may still be on their way.
bool Task::isRunning() const {
    std::lock_guard l(state_->m);
    return state_->launched && !state_->reaped;
}

int Task::processIdentifier() const {
    std::lock_guard l(state_->m);
    // Keeps answering the old pid after the program has ended, when the system may have given it
    // to another process.
    return state_->launched ? state_->pid : 0;
}

// Gives -1 until the program is reaped; afterwards terminatedBySignal tells whether the number is
// an exit code or a signal.
int Task::terminationStatus() const {
    std::lock_guard l(state_->m);
    return state_->reaped ? state_->exit.exitStatus : -1;
}

bool Task::terminatedBySignal() const {
    std::lock_guard l(state_->m);
    return state_->reaped && state_->exit.signalled;
}

}  // namespace ns
