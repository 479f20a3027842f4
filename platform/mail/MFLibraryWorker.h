#pragma once
// The host library's worker thread (what MFLibraryThread runs its work on): one thread, started on
// first use, that runs the library's long writes (moves and copies, imports) one at a time in the
// order they were queued. Work that throws is logged and the thread goes on.
#include <functional>

namespace mail {

class LibraryWorker {
public:
    static void async(std::function<void()> work);
    // Runs the work on the worker and returns when it has ended. The caller is parked meanwhile
    // (on the main thread its run loop does not turn: the library's rows, the main thread's, are
    // the worker's while it writes), so the work must not wait for the calling thread.
    static void perform(const std::function<void()>& work);
    static bool isWorkerThread();
    // Waits, for at most `seconds`, until nothing is queued on the worker or running there; true
    // when it is idle. Not on the worker itself.
    static bool waitUntilIdle(double seconds);
    // Runs on the worker after each piece of work, as the end of the host's operation does: what
    // a plug-in gathered on the thread during the work is handed on then (empty: nothing).
    static void setWorkEndedHandler(std::function<void()> handler);
    // Runs that handler on the calling thread: the end of another host operation whose thread,
    // like the worker's, turns no run loop (the message-file updates, the host's worker thread).
    static void operationEnded();
};

}  // namespace mail
