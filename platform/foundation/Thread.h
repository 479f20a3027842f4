#pragma once
// ns::Thread — a thread of this process as the platform sees it: a name, a per-thread dictionary
// and handlers run when the thread ends. Any thread has one, including threads not started here
// and the main thread.
//
// The main thread is the thread that first touched the kernel (the one running static
// initialisation, normally main()) unless markMainThread() names another.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/foundation/Value.h"

namespace ns {

class Thread : public std::enable_shared_from_this<Thread> {
public:
    // The calling thread's object; made on first use for threads not started through detach().
    static Thread& current();
    static bool isMainThread();
    // Makes the calling thread the main thread (for programs and tests that run the kernel elsewhere).
    static void markMainThread();
    // The calling thread's scheduling priority, 0 to 1 (0.5 is a new thread's): below 0.5 the
    // thread yields the processor to the others when they compete for it. Raising it above the
    // process's own needs a privilege; false when the system refuses.
    static bool setThreadPriority(double priority);
    // Ends the calling thread's object as the thread's end would (its exit handlers run, its
    // dictionary goes); the thread's next use of current() makes a new one. For a pooled worker
    // thread whose blocks are done: the next blocks run as on a thread of their own.
    static void retireCurrent();
    // Names the calling thread as the system's tools (ps, top, perf, gdb) show it: the end of
    // `name`, as the kernel keeps 15 characters and a queue's label says most at its end.
    static void nameCurrentThread(const std::string& name);

    // Starts a thread running fn under the given name. The returned object may be joined. A thread
    // the system refuses (the process's limit on threads) throws std::system_error, after logging.
    static std::shared_ptr<Thread> detach(std::string name, std::function<void()> fn);

    // Starts a system thread running fn, not joined. A thread the system refuses (the process's
    // limit on threads) is logged under `name` and answered with false, never thrown: the caller
    // runs the work on a thread it has or refuses it. fn is then destroyed on the calling thread.
    static bool startDetached(const std::string& name, std::function<void()> fn);
    // The same for a thread the caller joins: a refused one is logged and answered with a
    // std::thread that is not joinable.
    static std::thread startJoinable(const std::string& name, std::function<void()> fn);
    // While set, startDetached(), startJoinable() and detach() refuse every thread as at the process's limit: for
    // tests of what a refused thread leaves behind.
    static void refuseThreadStartsForTesting(bool refuse);

    std::string name() const;
    void setName(std::string name);

    // The thread's own dictionary. Only its own thread may touch it.
    Dictionary& threadDictionary();

    // Runs fn on this thread when it ends (after its function returns), in the order added.
    // Only its own thread may add handlers.
    void onExit(std::function<void()> fn);

    // Waits until a thread started by detach() has ended (its exit handlers included).
    // Returns at once for the calling thread itself and for threads not started by detach().
    void join();
    bool isFinished() const;

    Thread();
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

private:
    struct State;
    friend struct ThreadExitGuard;
    void runExitHandlers();
    std::unique_ptr<State> state_;
};

}  // namespace ns
