#include "platform/mailhost/ControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/HandedWork.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"

namespace mailhost {

namespace {

bool controlFail(ns::Error* error, const std::string& message) {
    if (error) *error = ns::Error{"mailhost.ControlServer", 1, message};
    return false;
}

void controlLog(const std::string& message) { ns::SystemLog::log("mailhost", "control", message); }

bool writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The lines of all connections, served one at a time on the main run loop in arrival order.
class CommandTurns {
public:
    static CommandTurns& shared() {
        static CommandTurns* turns = new CommandTurns;  // connection threads may outlive main's statics
        return *turns;
    }

    // Runs the line in its turn and returns once it has run; its wait before the reply (if any)
    // is left to finishWait, and counts as open until then.
    CommandResult runLeavingWait(std::string line, std::string callerFolder = "") {
        auto pending = std::make_shared<Pending>();
        pending->line = std::move(line);
        pending->callerFolder = std::move(callerFolder);
        bool starting;
        {
            std::lock_guard guard(lock_);
            if (quitDuringStart_) return quitBeforeStarted();
            queue_.push_back(pending);
            starting = starting_;
        }
        ns::RunLoop::main().performOnNextTurn([this] { runNext(); });
        std::unique_lock wait(pending->lock);
        if (starting) {
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(ControlServer::startWaitSeconds()));
            if (!pending->answered.wait_until(wait, deadline, [&] { return pending->done; })) {
                wait.unlock();
                // Still waiting for its turn: it gives up; once taken, it runs to its end.
                {
                    std::lock_guard guard(lock_);
                    if (auto it = std::find(queue_.begin(), queue_.end(), pending); it != queue_.end()) {
                        queue_.erase(it);
                        return CommandResult::failure("the host is still starting (" + progressLocked() +
                                                      "); try again");
                    }
                }
                wait.lock();
            }
        }
        pending->answered.wait(wait, [&] { return pending->done; });
        return std::move(pending->result);
    }

    // The start, on the main thread.
    void beginStart(int steps) {
        std::lock_guard guard(lock_);
        starting_ = true;
        steps_ = steps;
        step_ = 0;
    }
    void startStep(const std::string& what) {
        std::lock_guard guard(lock_);
        ++step_;
        stepName_ = what;
    }
    void endStart() {
        {
            std::lock_guard guard(lock_);
            starting_ = false;
        }
        ns::RunLoop::main().performOnNextTurn([this] { runNext(); });
    }
    std::string startProgress() {
        std::lock_guard guard(lock_);
        return starting_ ? progressLocked() : "";
    }
    bool quitAskedDuringStart() {
        std::lock_guard guard(lock_);
        return quitDuringStart_;
    }
    void answerWhileStarting(const std::string& name, CommandHandler handler) {
        std::lock_guard guard(lock_);
        startingAnswers_[name] = std::move(handler);
    }

    // A line answered at once while the host starts (status, log, quit), off the main thread.
    std::optional<CommandResult> answerWhileStarting(const std::string& line) {
        CommandHandler handler;
        std::string error;
        auto command = CommandLine::parse(line, &error);
        {
            std::lock_guard guard(lock_);
            if (!starting_ || !command) return std::nullopt;
            auto it = startingAnswers_.find(command->name());
            if (it == startingAnswers_.end()) return std::nullopt;
            handler = it->second;
        }
        try {
            return handler(*command);
        } catch (const std::exception& e) {
            return CommandResult::failure(std::string("the command failed: ") + e.what());
        }
    }

    // A quit answered during the start (its reply written): the lines waiting for the start are
    // answered that it ended, and the start ends at its next step.
    void quitDuringStart() {
        std::vector<std::shared_ptr<Pending>> lines;
        {
            std::lock_guard guard(lock_);
            quitDuringStart_ = true;
            for (auto it = queue_.begin(); it != queue_.end();) {
                if ((*it)->work) {
                    ++it;
                    continue;
                }
                lines.push_back(std::move(*it));
                it = queue_.erase(it);
            }
        }
        // The host ends once these replies are out (finishWaits), not before their clients hear them.
        {
            std::lock_guard guard(lock_);
            quitRepliesOut_ += lines.size();
        }
        for (auto& line : lines) {
            CommandResult reply = quitBeforeStarted();
            reply.afterWritten = [this] { quitReplyOut(); };
            line->answer(std::move(reply));
        }
    }

    void quitReplyOut() {
        bool last;
        {
            std::lock_guard guard(lock_);
            last = quitRepliesOut_ > 0 && --quitRepliesOut_ == 0 && waitsOpen_ == 0;
        }
        if (last) waitsEnded_.notify_all();
    }

    // The wait before the reply of a result runLeavingWait answered, on the calling thread (the
    // main thread serves other lines meanwhile).
    void finishWait(CommandResult& result) {
        if (!result.beforeReply) return;
        result.finishBeforeReply();
        bool last;
        {
            std::lock_guard guard(lock_);
            last = --waitsOpen_ == 0 && quitRepliesOut_ == 0;
        }
        if (last) waitsEnded_.notify_all();
    }

    CommandResult run(const std::string& line) {
        CommandResult result = runLeavingWait(line);
        finishWait(result);
        return result;
    }

    // Waits, for at most `seconds`, until the replies that wait off the main thread may go out (a
    // wait that cannot end must not hold the host's end).
    void finishWaits(double seconds) {
        std::unique_lock wait(lock_);
        ns::waitForWork(wait, waitsEnded_, seconds, [&] { return waitsOpen_ == 0 && quitRepliesOut_ == 0; });
    }

    size_t waiting() {
        std::lock_guard guard(lock_);
        return queue_.size();
    }

    std::function<void()> holdMessages(std::vector<uint64_t> ids) {
        {
            std::lock_guard guard(lock_);
            held_.insert(ids.begin(), ids.end());
            ++holds_;
        }
        auto released = std::make_shared<std::atomic<bool>>(false);
        return [this, ids = std::move(ids), released] {
            if (released->exchange(true)) return;
            {
                std::lock_guard guard(lock_);
                for (uint64_t id : ids) held_.erase(held_.find(id));
                --holds_;
            }
            // A line that waited for the held work may run now.
            ns::RunLoop::main().performOnNextTurn([this] { runNext(); });
        };
    }

    void postInTurn(std::function<void()> work) {
        auto pending = std::make_shared<Pending>();
        pending->work = std::move(work);
        {
            std::lock_guard guard(lock_);
            queue_.push_back(pending);
        }
        ns::RunLoop::main().performOnNextTurn([this] { runNext(); });
    }

    void runOnMainInTurn(const std::function<void()>& work) {
        auto pending = std::make_shared<Pending>();
        pending->work = work;
        {
            std::lock_guard guard(lock_);
            queue_.push_front(pending);
        }
        ns::RunLoop::main().performOnNextTurn([this] { runNext(); });
        std::unique_lock wait(pending->lock);
        pending->answered.wait(wait, [&] { return pending->done; });
    }

    // On the main thread.
    bool servesLine() const { return running_ && current_ && !current_->work; }

    // On the main thread, as a modal session begins.
    bool handModalSession(const std::string& title, std::function<bool()> isOpen, std::function<void()> cancel) {
        if (!running_ || !current_) return false;
        bool more;
        {
            std::lock_guard guard(lock_);
            more = !queue_.empty();
        }
        current_->answeredEarly = true;
        current_->answer(CommandResult::success(ns::Value(ns::Dictionary{{"modal", ns::Value(title)}})));
        sessions_.push_back({std::move(isOpen), std::move(cancel), current_});
        // The lines that follow run inside the session, while the opening command waits in it.
        running_ = false;
        current_ = nullptr;
        if (more) ns::RunLoop::main().performOnNextTurn([this] { runNext(); });
        return true;
    }

private:
    struct Pending {
        std::string line;
        std::string callerFolder;    // the client's working folder, for the line's relative file names
        std::function<void()> work;  // instead of a line: the end of a command whose work went off the main thread
        // Its own lock and signal: with many clients waiting, the end of one line wakes only its
        // client, and the client taking its reply never holds up the main thread's next turn.
        std::mutex lock;
        std::condition_variable answered;
        CommandResult result;        // under lock
        bool done = false;           // under lock
        bool answeredEarly = false;  // its modal session was handed to the lines after it (main thread only)

        void answer(CommandResult reply) {
            {
                std::lock_guard guard(lock);
                result = std::move(reply);
                done = true;
            }
            answered.notify_one();
        }
    };
    struct HandedSession {
        std::function<bool()> isOpen;
        std::function<void()> cancel;
        std::shared_ptr<Pending> opener;
    };

    // The commands that act on windows, and so may answer a modal session.
    static bool answersModalSession(const std::string& line) {
        std::string error;
        auto command = CommandLine::parse(line, &error);
        if (!command) return false;
        for (const char* name : {"windows", "snapshot", "click", "choose", "type", "key"})
            if (command->name() == name) return true;
        return false;
    }

    // A line served beside held work: it sets or gets a term of messages the work does not hold,
    // or moves or copies them (the library's worker takes such work in turn).
    bool mayRunBesideHeldWork(const std::string& line) const {
        std::string error;
        auto command = CommandLine::parse(line, &error);
        if (!command) return false;
        const std::string& name = command->name();
        if (name != "set" && name != "get" && name != "move" && name != "copy") return false;
        bool named = false;
        for (size_t i = 1; i < command->size(); ++i) {
            if ((*command)[i - 1].kind != CommandToken::Kind::Word || (*command)[i - 1].text != "message") continue;
            for (size_t j = i; j < command->size(); ++j) {
                auto id = command->integer(j, &error);
                if (!id) break;
                if (held_.count(static_cast<uint64_t>(*id))) return false;
                named = true;
            }
        }
        return named;
    }

    // On the main thread: runs the oldest line, unless a command is running already, whose wait
    // is turning the loop; that command's end hands the turn on.
    void runNext() {
        if (running_) return;
        bool continuation;
        {
            std::lock_guard guard(lock_);
            continuation = !queue_.empty() && queue_.front()->work;
            // Lines wait for the start to end (endStart hands the turn on).
            if (!continuation && starting_) return;
            // Held work ends with a release, which hands the turn on.
            if (!continuation && holds_ > 0 && !queue_.empty() && !mayRunBesideHeldWork(queue_.front()->line)) return;
        }
        if (!continuation && !sessions_.empty()) {
            // An ended session's opener still runs; its end hands the turn on.
            if (!sessions_.back().isOpen()) return;
            std::string line;
            {
                std::lock_guard guard(lock_);
                if (queue_.empty()) return;
                line = queue_.front()->line;
            }
            // Any other line answers the session as cancelled, and runs once it has ended.
            if (!answersModalSession(line)) {
                sessions_.back().cancel();
                return;
            }
        }
        std::shared_ptr<Pending> next;
        {
            std::lock_guard guard(lock_);
            if (queue_.empty()) return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        running_ = true;
        current_ = next;
        CommandResult result;
        try {
            if (next->work)
                next->work();
            else {
                const CallerFolderScope caller(next->callerFolder);
                result = CommandRegistry::shared().runLeavingWait(next->line);
            }
        } catch (const std::exception& e) {
            result = CommandResult::failure(std::string("the command failed: ") + e.what());
        } catch (...) {
            result = CommandResult::failure("the command failed");
        }
        running_ = false;
        current_ = nullptr;
        bool more;
        {
            std::lock_guard guard(lock_);
            // Open from now until its client has waited it out (finishWait).
            if (!next->answeredEarly && result.beforeReply) ++waitsOpen_;
            more = !queue_.empty();
        }
        if (next->answeredEarly) {
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
                if (it->opener == next) {
                    sessions_.erase(it);
                    break;
                }
        } else {
            next->answer(std::move(result));
        }
        // One line per turn, so timers and queued work run between them.
        if (more) ns::RunLoop::main().performOnNextTurn([this] { runNext(); });
    }

    static CommandResult quitBeforeStarted() {
        return CommandResult::failure("the host quit before its start ended: the command did not run");
    }
    std::string progressLocked() const {
        return "step " + std::to_string(step_) + " of " + std::to_string(steps_) + ": " + stepName_;
    }

    std::mutex lock_;
    bool starting_ = false;         // from beginStart to endStart
    bool quitDuringStart_ = false;  // a quit was answered during the start
    int steps_ = 0, step_ = 0;      // the start's steps, and the one under way
    std::string stepName_;
    std::map<std::string, CommandHandler> startingAnswers_;
    std::condition_variable waitsEnded_;  // waitsOpen_ came to 0
    std::deque<std::shared_ptr<Pending>> queue_;
    std::multiset<uint64_t> held_;         // the messages of held work, once per holder
    size_t holds_ = 0;                     // held work running
    size_t waitsOpen_ = 0;                 // replies waiting off the main thread (CommandResult::beforeReply)
    size_t quitRepliesOut_ = 0;            // replies of lines a quit during the start ended, not yet written
    bool running_ = false;                 // main thread only
    std::shared_ptr<Pending> current_;     // the running line (main thread only)
    std::vector<HandedSession> sessions_;  // innermost last (main thread only)
};

// The replies of one connection, written in the order of its lines from a thread of their own: a
// reply that waits for a commit waits there while the connection's next lines run, so the changes
// of lines that arrive together are committed together. Without a thread to spare, each reply is
// waited for and written before the next line runs.
class ConnectionReplies {
public:
    explicit ConnectionReplies(int fd) : fd_(fd) {
        thread_ = ns::Thread::startJoinable("control replies", [this] {
            ns::Thread::nameCurrentThread("control-replies");
            writeInOrder();
        });
    }
    ~ConnectionReplies() { finish(); }

    void push(CommandResult result) {
        if (!thread_.joinable()) {
            write(result);
            return;
        }
        std::unique_lock guard(lock_);
        // A client that sends far ahead of its replies waits with its next line.
        changed_.wait(guard, [&] { return waiting_.size() < kMostWaiting; });
        waiting_.push_back(std::move(result));
        changed_.notify_all();
    }

    // Waits until every reply pushed so far is written (or dropped: the client is gone).
    void drain() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return waiting_.empty() && !writing_; });
    }

    bool broken() {
        std::lock_guard guard(lock_);
        return broken_;
    }

    // Writes what is left and ends the thread.
    void finish() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard guard(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    static constexpr size_t kMostWaiting = 1024;

    void write(CommandResult& result) {
        CommandTurns::shared().finishWait(result);
        const auto afterWritten = std::move(result.afterWritten);
        if (!broken()) {
            const bool written = writeAll(fd_, CommandRegistry::replyText(result) + "\n");
            std::lock_guard guard(lock_);
            if (!written) broken_ = true;
        }
        if (afterWritten) afterWritten();
    }

    void writeInOrder() {
        for (;;) {
            CommandResult next;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [&] { return !waiting_.empty() || ending_; });
                if (waiting_.empty()) return;
                next = std::move(waiting_.front());
                waiting_.pop_front();
                writing_ = true;
            }
            write(next);
            {
                std::lock_guard guard(lock_);
                writing_ = false;
            }
            changed_.notify_all();
        }
    }

    const int fd_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<CommandResult> waiting_;
    bool writing_ = false;
    bool ending_ = false;
    bool broken_ = false;  // a write failed: the client is gone
    std::thread thread_;
};

// A spare descriptor to give up when accept finds none left.
int openReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void breathe(int milliseconds) { ::poll(nullptr, 0, milliseconds); }

}  // namespace

ControlServer::~ControlServer() { stop(); }

void ControlServer::beginStart(int steps) { CommandTurns::shared().beginStart(steps); }

void ControlServer::startStep(const std::string& what) { CommandTurns::shared().startStep(what); }

void ControlServer::endStart() { CommandTurns::shared().endStart(); }

std::string ControlServer::startProgress() { return CommandTurns::shared().startProgress(); }

bool ControlServer::quitAskedDuringStart() { return CommandTurns::shared().quitAskedDuringStart(); }

void ControlServer::answerWhileStarting(const std::string& name, CommandHandler handler) {
    CommandTurns::shared().answerWhileStarting(name, std::move(handler));
}

double ControlServer::startWaitSeconds() {
    static const double seconds = [] {
        const char* set = std::getenv("CORVANE_START_WAIT_SECONDS");
        char* end = nullptr;
        const double value = set ? std::strtod(set, &end) : 0;
        return set && end != set && *end == '\0' && value > 0 && value <= 3600 ? value : 300.0;
    }();
    return seconds;
}

CommandResult ControlServer::runInTurn(const std::string& line) { return CommandTurns::shared().run(line); }

size_t ControlServer::commandsWaiting() { return CommandTurns::shared().waiting(); }

std::function<void()> ControlServer::holdMessages(std::vector<uint64_t> messageIDs) {
    return CommandTurns::shared().holdMessages(std::move(messageIDs));
}

void ControlServer::postInTurn(std::function<void()> work) { CommandTurns::shared().postInTurn(std::move(work)); }

bool ControlServer::servesLineInTurn() { return CommandTurns::shared().servesLine(); }

void ControlServer::runOnMainInTurn(const std::function<void()>& work) {
    if (ns::Thread::isMainThread()) {
        work();
        return;
    }
    CommandTurns::shared().runOnMainInTurn(work);
}

bool ControlServer::handModalSession(const std::string& title, std::function<bool()> isOpen,
                                     std::function<void()> cancel) {
    return CommandTurns::shared().handModalSession(title, std::move(isOpen), std::move(cancel));
}

namespace {

// "<folder> is a link to <target>".
std::string linkText(const std::string& folder) {
    char target[4096];
    const ssize_t n = ::readlink(folder.c_str(), target, sizeof target - 1);
    return folder + " is a link to " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?"));
}

// What keeps an existing entry from being opened as this user's folder.
std::string entryProblem(const struct stat& st, int openErrno) {
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    const std::string mode = "mode " + ns::modeText(st);
    if (st.st_uid != ::getuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ", " + mode + ")";
    return "cannot be opened (" + mode + "): " + std::strerror(openErrno);
}

// Why the folder could not be opened (open's errno given): what its entry, or a link's target, is.
std::string unopenedFolderReason(const std::string& folder, int openErrno) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return folder +
               (errno == ENOENT ? " does not exist" : " cannot be examined: " + std::string(std::strerror(errno)));
    if (!S_ISLNK(st.st_mode)) return folder + " " + entryProblem(st, openErrno);
    const std::string link = linkText(folder);
    if (::stat(folder.c_str(), &st) != 0)
        return link + (errno == ENOENT ? ", which does not exist"
                                       : ", which cannot be followed: " + std::string(std::strerror(errno)));
    return link + ", which " + entryProblem(st, openErrno);
}

// The folder opened (following links), or -1 with *reason.
int openSafeFolder(const std::string& folder, std::string* reason) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *reason = unopenedFolderReason(folder, errno);
        return -1;
    }
    *reason = ns::unsafeOwnershipReason(fd, false);
    if (reason->empty()) return fd;
    ::close(fd);
    // The reason names the resolved path: say how the folder leads there.
    if (struct stat st{}; ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        *reason = linkText(folder) + ", and " + *reason;
    return -1;
}

}  // namespace

std::string ControlServer::unsafeFolderReason(const std::string& folder) {
    std::string reason;
    const int fd = openSafeFolder(folder, &reason);
    if (fd >= 0) ::close(fd);
    return reason;
}

bool ControlServer::start(const std::string& socketPath, ns::Error* error) {
    const std::string folder = ns::deletingLastPathComponent(socketPath);
    const std::string name = ns::lastPathComponent(socketPath);
    std::string reason;
    folderFD_ = openSafeFolder(folder, &reason);
    if (folderFD_ < 0) return controlFail(error, "refusing the control socket: " + reason);
    auto failed = [&](const std::string& message) {
        ::close(folderFD_);
        folderFD_ = -1;
        return controlFail(error, message);
    };
    // Bound and probed through the checked folder's descriptor, so the folder cannot be swapped
    // between the check and the bind.
    const std::string boundPath = "/proc/self/fd/" + std::to_string(folderFD_) + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path) || boundPath.size() >= sizeof(address.sun_path))
        return failed("socket path too long: " + socketPath);
    std::memcpy(address.sun_path, boundPath.c_str(), boundPath.size() + 1);

    struct stat st {};
    if (::fstatat(folderFD_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
            return failed("refusing the control socket: " + socketPath + " exists and is not a socket of this user");
        // A socket nobody answers on is left from an earlier run.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (probe >= 0) ::close(probe);
        if (live) return failed("another host answers on " + socketPath);
        ::unlinkat(folderFD_, name.c_str(), 0);
    }

    listenFD_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFD_ < 0) return failed(std::string("socket: ") + std::strerror(errno));
    // Made private from its first moment, then set exactly.
    const mode_t oldMask = ::umask(0177);
    const int bound = ::bind(listenFD_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int bindErrno = errno;
    ::umask(oldMask);
    if (bound != 0 || ::fchmodat(folderFD_, name.c_str(), 0600, 0) != 0 || ::listen(listenFD_, 128) != 0) {
        const std::string why = std::strerror(bound != 0 ? bindErrno : errno);
        ::close(listenFD_);
        listenFD_ = -1;
        return failed("cannot listen on " + socketPath + ": " + why);
    }
    path_ = socketPath;
    reserveFD_ = openReserve();
    acceptThread_ = ns::Thread::startJoinable("control channel", [this] { acceptLoop(); });
    if (!acceptThread_.joinable()) {
        ::close(listenFD_);
        listenFD_ = -1;
        ::unlinkat(folderFD_, name.c_str(), 0);
        failed("no thread for the control channel (the limit on processes and threads is reached)");
        if (error) error->code = kNoThread;
        return false;
    }
    return true;
}

void ControlServer::stop() {
    if (listenFD_ < 0) return;
    CommandTurns::shared().finishWaits(10);
    stopping_ = true;
    ::shutdown(listenFD_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFD_);
    listenFD_ = -1;
    if (folderFD_ >= 0) {
        ::unlinkat(folderFD_, ns::lastPathComponent(path_).c_str(), 0);
        ::close(folderFD_);
        folderFD_ = -1;
    }
    if (reserveFD_ >= 0) ::close(reserveFD_);
    reserveFD_ = -1;
}

void ControlServer::refuseBusy(int fd) {
    writeAll(fd, std::string(kBusyReply) + "\n");
    ::close(fd);
}

void ControlServer::acceptLoop() {
    bool told = false;  // the first failure of a run of them is logged
    while (!stopping_) {
        const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            if (stopping_) return;
            if (code == EINTR || code == ECONNABORTED) continue;
            if (!told) controlLog(std::string("cannot take a connection: ") + std::strerror(code));
            told = true;
            if ((code == EMFILE || code == ENFILE) && reserveFD_ >= 0) {
                // Out of descriptors: the spare one lets the waiting client hear why.
                ::close(reserveFD_);
                reserveFD_ = -1;
                const int waiting = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
                if (waiting >= 0) refuseBusy(waiting);
                reserveFD_ = openReserve();
            }
            // Resources come back on their own; until then, take breath instead of spinning.
            breathe(20);
            continue;
        }
        if (reserveFD_ < 0) reserveFD_ = openReserve();
        // Connections live on their own threads; the host ends the process without waiting for them.
        const bool started = ns::Thread::startDetached("control-lines", [this, fd] {
            ns::Thread::nameCurrentThread("control-lines");
            serve(fd);
        });
        if (started) {
            told = false;
        } else {
            if (!told) controlLog("cannot serve a connection: no thread to serve it on");
            told = true;
            refuseBusy(fd);
        }
    }
}

namespace {

// The working folder of the process at the other end of the connection, read as it connects: the
// folder its relative file names are meant in. "" when it cannot be read.
std::string peerFolder(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) return "";
    char folder[4096];
    const std::string link = "/proc/" + std::to_string(credentials.pid) + "/cwd";
    const ssize_t n = ::readlink(link.c_str(), folder, sizeof folder - 1);
    return n > 0 ? std::string(folder, static_cast<size_t>(n)) : "";
}

}  // namespace

void ControlServer::serve(int fd) {
    bool quit = false;
    bool startQuit = false;  // a quit answered during the start
    const std::string callerFolder = peerFolder(fd);
    {
        ConnectionReplies replies(fd);
        std::string buffer;
        bool overlong = false;
        char chunk[4096];
        while (!quit && !startQuit && !replies.broken()) {
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            // The lines taken are dropped from the buffer once a chunk's lines are taken, not one by one.
            size_t taken = 0;
            for (size_t newline; !quit && (newline = buffer.find('\n', taken)) != std::string::npos;) {
                std::string line = buffer.substr(taken, newline - taken);
                taken = newline + 1;
                if (overlong) {  // the end of a line already refused
                    overlong = false;
                    continue;
                }
                // A blank line is a command too (mailctl '' sends one): it is answered, so a client
                // waiting for one reply per line never waits for ever.
                if (line.find_first_not_of(" \t\r") == std::string::npos) {
                    replies.push(
                        CommandResult::failure("empty command: each line holds one command (\"help\" lists them)"));
                    continue;
                }
                // While the host starts, a few commands are answered at once; a quit among them
                // ends the start once its reply is out.
                if (auto early = CommandTurns::shared().answerWhileStarting(line)) {
                    const bool quitting = early->quit;
                    early->quit = false;
                    replies.push(std::move(*early));
                    if (!quitting) continue;
                    replies.drain();
                    CommandTurns::shared().quitDuringStart();
                    startQuit = true;
                    break;
                }
                // The next line runs once this one has run; its reply follows this one's.
                CommandResult result = CommandTurns::shared().runLeavingWait(std::move(line), callerFolder);
                quit = result.quit;
                // A reply known only once work off the main thread ends (a move) is waited for
                // first: the lines after it may need what the work does.
                const bool awaitReply = result.replyAfterWait != nullptr;
                replies.push(std::move(result));
                if (awaitReply) replies.drain();
                if (replies.broken()) break;
            }
            buffer.erase(0, taken);
            if (quit || startQuit) break;
            if (buffer.size() > CommandRegistry::kMaxLineLength && !overlong) {
                buffer.clear();
                overlong = true;
                replies.push(CommandResult::failure("command too long"));
            } else if (overlong) {
                buffer.clear();
            }
        }
        // The replies of the lines run so far go out before the connection closes.
    }
    ::close(fd);
    if (quit && quitHandler_) quitHandler_();
}

}  // namespace mailhost
