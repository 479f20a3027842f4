#pragma once
// Dispatch queues: serial and concurrent queues of blocks run on background threads, the main
// queue (which forwards to the main run loop), groups and once.
//
// A serial queue runs its blocks one at a time, in order, on a worker thread of its own made when
// work arrives and left when the queue runs dry. A concurrent queue runs blocks side by side on up
// to one thread per core; a barrier block waits for those before it and runs alone.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ns {

enum class DispatchPriority { Background, Low, Default, High };

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    static std::shared_ptr<DispatchQueue> serial(std::string label);
    static std::shared_ptr<DispatchQueue> concurrent(std::string label);
    // The shared concurrent queue of a priority (made once, never freed).
    static std::shared_ptr<DispatchQueue> global(DispatchPriority priority = DispatchPriority::Default);
    // The queue of the main thread: blocks run on the main run loop's turns.
    static std::shared_ptr<DispatchQueue> main();

    virtual ~DispatchQueue() = default;

    const std::string& label() const { return label_; }

    virtual void async(std::function<void()> fn) = 0;
    // Runs fn on the queue and returns when it has run. Called from a block already running on
    // this queue, fn runs inline (where a real queue would deadlock).
    virtual void sync(const std::function<void()>& fn) = 0;
    // Queues fn after `seconds`: real time on background queues (a timer thread), ns::Clock time on
    // the main queue (a main run loop timer).
    virtual void after(double seconds, std::function<void()> fn);
    // On a concurrent queue: runs fn alone, after every block queued before it. Elsewhere as async/sync.
    virtual void barrierAsync(std::function<void()> fn) { async(std::move(fn)); }
    virtual void barrierSync(const std::function<void()>& fn) { sync(fn); }
    // Test helper: returns when everything queued so far has run (on the main queue, from the main
    // thread, by running the main run loop until idle).
    virtual void waitUntilIdle() = 0;
    // Whether the calling code runs in a block of this queue.
    virtual bool isCurrent() const = 0;

protected:
    explicit DispatchQueue(std::string label) : label_(std::move(label)) {}

private:
    std::string label_;
};

// Counts outstanding work; notify() runs a block once the count drops to zero.
class DispatchGroup {
public:
    DispatchGroup();
    ~DispatchGroup();
    void enter();
    void leave();
    // Runs fn on queue when the group is (or next becomes) empty.
    void notify(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> fn);
    // Waits until the group is empty; timeoutSeconds < 0 waits for ever. Returns false on timeout.
    bool wait(double timeoutSeconds = -1);
    // Convenience: enter, run fn on queue, leave.
    void async(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> fn);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Runs fn(i) for every i below `iterations`, side by side on the queue's threads and the calling
// thread, and returns when every one has run. The calling thread takes indexes too, so the call
// finishes even when the queue's threads are all busy. The first exception thrown by fn is
// rethrown here once every index taken has finished.
void dispatchApply(size_t iterations, const std::shared_ptr<DispatchQueue>& queue,
                   const std::function<void(size_t)>& fn);

// Runs fn exactly once per flag, whatever the number of threads calling.
using OnceFlag = std::once_flag;
template <class F>
void dispatchOnce(OnceFlag& flag, F&& fn) {
    std::call_once(flag, std::forward<F>(fn));
}

}  // namespace ns
