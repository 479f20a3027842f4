#include "platform/foundation/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/foundation/HandedWork.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UncaughtException.h"

namespace ns {

struct Thread::State {
    mutable std::mutex m;
    std::condition_variable finishedCv;
    std::string name;          // guarded by m
    bool startedHere = false;  // made by detach(); set before the thread starts
    bool finished = false;     // guarded by m
    // Touched only by the thread itself.
    Dictionary dictionary;
    std::vector<std::function<void()>> exitHandlers;
    bool exitHandlersRan = false;
};

namespace {

// The calling thread's object. Plain pointers and flags stay usable while the thread (or, on the
// main thread, the program's static destructors) tear down.
thread_local Thread* tlsCurrent = nullptr;
thread_local bool tlsGuardGone = false;

}  // namespace

// Owns the calling thread's Thread and runs its exit handlers when the thread ends.
struct ThreadExitGuard {
    std::shared_ptr<Thread> thread;
    ~ThreadExitGuard() {
        if (thread) thread->runExitHandlers();
        tlsGuardGone = true;
        tlsCurrent = nullptr;
    }
};

namespace {

thread_local ThreadExitGuard tlsThread;

// Makes t the calling thread's object.
void adopt(const std::shared_ptr<Thread>& t) {
    if (tlsGuardGone) {
        // Asked for during thread teardown: an object that lives on, without exit handlers.
        new std::shared_ptr<Thread>(t);
    } else {
        tlsThread.thread = t;
    }
    tlsCurrent = t.get();
}

std::atomic<std::thread::id> mainThreadId{};

void claimMainThreadIfUnclaimed() {
    std::thread::id none{};
    mainThreadId.compare_exchange_strong(none, std::this_thread::get_id());
}

// Static initialisation runs on the thread that loads the program: normally the main thread.
const bool kMainClaimed = (claimMainThreadIfUnclaimed(), true);

}  // namespace

Thread::Thread() : state_(std::make_unique<State>()) {}
Thread::~Thread() = default;

Thread& Thread::current() {
    if (!tlsCurrent) {
        claimMainThreadIfUnclaimed();
        auto t = std::make_shared<Thread>();
        if (isMainThread()) t->state_->name = "main";
        adopt(t);
    }
    return *tlsCurrent;
}

bool Thread::isMainThread() {
    (void)kMainClaimed;
    claimMainThreadIfUnclaimed();
    return mainThreadId.load() == std::this_thread::get_id();
}

void Thread::markMainThread() { mainThreadId.store(std::this_thread::get_id()); }

bool Thread::setThreadPriority(double priority) {
    // 0.5 is the process's niceness; each 0.05 below it one step nicer (0 is ten steps).
    const double clamped = std::clamp(priority, 0.0, 1.0);
    const int steps = static_cast<int>(std::lround((0.5 - clamped) * 20));
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                         ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())) + steps) == 0;
}

void Thread::retireCurrent() {
    if (!tlsCurrent || tlsGuardGone || isMainThread()) return;
    tlsCurrent->runExitHandlers();
    tlsThread.thread.reset();
    tlsCurrent = nullptr;
}

void Thread::nameCurrentThread(const std::string& name) {
    if (name.empty()) return;
    const std::string shortName = name.size() > 15 ? name.substr(name.size() - 15) : name;  // the kernel's limit
    pthread_setname_np(pthread_self(), shortName.c_str());
}

namespace {

std::atomic<bool> refuseThreadStarts{false};

// $CORVANE_REFUSE_THREADS, for tests of a whole program at the limit on threads: a comma-separated
// list whose entries each refuse thread starts as the system would at the limit. A name refuses
// every start under that name ("spotlight.gathering"); "#N" refuses the process's Nth start
// (counted from 1, over every start made here); "#N-" refuses the Nth and every later one.
struct RefusedStarts {
    std::set<std::string> names;
    std::set<uint64_t> numbers;
    uint64_t from = 0;  // 0: none
    std::atomic<uint64_t> count{0};

    RefusedStarts() {
        const char* text = std::getenv("CORVANE_REFUSE_THREADS");
        std::string list = text ? text : "";
        for (size_t start = 0; start <= list.size();) {
            size_t end = list.find(',', start);
            if (end == std::string::npos) end = list.size();
            std::string entry = list.substr(start, end - start);
            start = end + 1;
            if (entry.empty()) continue;
            if (entry[0] != '#') {
                names.insert(entry);
                continue;
            }
            const bool onwards = entry.back() == '-';
            const std::string digits = entry.substr(1, entry.size() - (onwards ? 2 : 1));
            char* last = nullptr;
            const unsigned long long n = std::strtoull(digits.c_str(), &last, 10);
            if (digits.empty() || *last != '\0' || n == 0) continue;
            if (onwards)
                from = from == 0 ? n : std::min<uint64_t>(from, n);
            else
                numbers.insert(n);
        }
    }

    // Counts the start and answers whether it is to be refused.
    bool refuses(const std::string& name) {
        const uint64_t n = ++count;
        return names.count(name) > 0 || numbers.count(n) > 0 || (from != 0 && n >= from);
    }
};

bool refusedForTesting(const std::string& name) {
    static auto* refused = new RefusedStarts();  // never freed: threads start during exit
    return refused->refuses(name) || refuseThreadStarts;
}

}  // namespace

void Thread::refuseThreadStartsForTesting(bool refuse) { refuseThreadStarts = refuse; }

bool Thread::startDetached(const std::string& name, std::function<void()> fn) {
    try {
        if (refusedForTesting(name)) throw std::system_error(EAGAIN, std::generic_category(), "refused for a test");
        std::thread(std::move(fn)).detach();
        return true;
    } catch (const std::system_error& e) {
        SystemLog::log("foundation", "threads", "cannot start a thread for \"" + name + "\": " + e.what());
        return false;
    }
}

std::thread Thread::startJoinable(const std::string& name, std::function<void()> fn) {
    try {
        if (refusedForTesting(name)) throw std::system_error(EAGAIN, std::generic_category(), "refused for a test");
        return std::thread(std::move(fn));
    } catch (const std::system_error& e) {
        SystemLog::log("foundation", "threads", "cannot start a thread for \"" + name + "\": " + e.what());
        return {};
    }
}

std::shared_ptr<Thread> Thread::detach(std::string name, std::function<void()> fn) {
    claimMainThreadIfUnclaimed();
    auto thread = std::make_shared<Thread>();
    thread->state_->name = name;
    thread->state_->startedHere = true;
    const bool started = startDetached(name, [thread, fn = std::move(fn)]() mutable {
        adopt(thread);
        nameCurrentThread(thread->name());
        try {
            fn();
        } catch (...) {
            logUncaughtException("thread \"" + thread->name() + "\"");
        }
        fn = nullptr;  // release what the block held before the thread counts as ended
        thread->runExitHandlers();
    });
    if (!started) throw std::system_error(EAGAIN, std::generic_category(), "cannot start thread \"" + name + "\"");
    return thread;
}

std::string Thread::name() const {
    std::lock_guard l(state_->m);
    return state_->name;
}

void Thread::setName(std::string name) {
    std::lock_guard l(state_->m);
    state_->name = std::move(name);
}

Dictionary& Thread::threadDictionary() { return state_->dictionary; }

void Thread::onExit(std::function<void()> fn) {
    if (fn) state_->exitHandlers.push_back(std::move(fn));
}

void Thread::runExitHandlers() {
    if (state_->exitHandlersRan) return;
    // Handlers may add handlers; run until none are left.
    while (!state_->exitHandlers.empty()) {
        auto handlers = std::move(state_->exitHandlers);
        state_->exitHandlers.clear();
        for (auto& h : handlers) h();
    }
    state_->exitHandlersRan = true;
    state_->dictionary.clear();
    {
        std::lock_guard l(state_->m);
        state_->finished = true;
    }
    state_->finishedCv.notify_all();
}

void Thread::join() {
    if (!state_->startedHere || tlsCurrent == this) return;
    std::unique_lock l(state_->m);
    // The thread's work may wait for work a refused thread handed to a joining main thread.
    waitForWork(l, state_->finishedCv, [&] { return state_->finished; });
}

bool Thread::isFinished() const {
    std::lock_guard l(state_->m);
    return state_->finished;
}

}  // namespace ns
