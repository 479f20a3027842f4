#pragma once
// ns::RunLoop — the main thread's event loop: blocks performed on its next turn and timers.
//
// Timers read ns::Clock, so a test that advances the clock and then calls runUntilIdle() fires
// the timers that became due without waiting. Blocks and timers run on the thread that runs the
// loop; every other call is thread safe.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/foundation/Date.h"

namespace ns {

class RunLoop;

// A timer scheduled on a run loop. Copies refer to the same timer; an empty handle does nothing.
class TimerHandle {
public:
    TimerHandle() = default;
    // Stops the timer for good; safe from any thread and from inside its own block.
    void invalidate();
    bool isValid() const;
    Date fireDate() const;
    // Moves the next firing (e.g. to postpone a pending save).
    void setFireDate(Date date);
    double interval() const;
    explicit operator bool() const { return static_cast<bool>(timer_); }

    struct Timer;

private:
    friend class RunLoop;
    explicit TimerHandle(std::shared_ptr<Timer> t) : timer_(std::move(t)) {}
    std::shared_ptr<Timer> timer_;
};

class RunLoop {
public:
    // The main thread's run loop (usable from any thread to schedule work on main).
    static RunLoop& main();
    // The calling thread's run loop: main() on the main thread, a loop of its own elsewhere.
    static RunLoop& current();

    // Runs fn on the loop's next turn, after what is already queued. Thread safe.
    void performOnNextTurn(std::function<void()> fn);

    // Fires fn after `interval` seconds by ns::Clock, again every interval when repeats.
    // A repeating timer with interval <= 0 uses 0.1 ms.
    TimerHandle addTimer(double interval, bool repeats, std::function<void()> fn);

    // Waits up to maxWaitSeconds (real time) for something to do, then runs the queued blocks and
    // the timers due. Returns whether anything ran.
    bool runOnce(double maxWaitSeconds = 0);
    // Runs, without blocking, everything due now, including what that work schedules for now.
    // A repeating timer fires at most once per call.
    void runUntilIdle();
    // Runs the loop until done() is true or timeoutSeconds of real time have passed.
    // Returns done().
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
    // Runs until stop() is called.
    void run();
    // Makes run() return after its current turn; with no run() going it does nothing. Thread safe.
    void stop();
    // As stop(), but with no run() going the next run() returns as soon as it starts: a stop asked
    // for before the loop runs (a signal during start-up) is not lost. Thread safe.
    void requestStop();

    // Calls fn on the loop's thread at the start of every turn, before the queued blocks and the
    // timers (how event sources that are checked once per turn, such as file-event streams, hook
    // in). Thread safe; answers an id for removeTurnObserver.
    uint64_t addTurnObserver(std::function<void()> fn);
    void removeTurnObserver(uint64_t id);

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// Runs fn on the main thread: inline when already there; else queued on the main run loop,
// and when wait is true the call returns after fn has run.
void performOnMainThread(std::function<void()> fn, bool wait);

}  // namespace ns
