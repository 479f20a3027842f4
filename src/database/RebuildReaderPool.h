#pragma once
// Worker threads that read message files ahead of the rebuild engine, which takes the results one
// by one, in the order of its list, on its own thread.
//
// `run(count, produce, consume)` calls produce(i) for every i in [0, count) on the workers, at most
// `window` items ahead of the consumer, and consume(i) on the calling thread in rising order, each
// once produce(i) has finished. So everything consume does (counters, progress lines, database
// batches, run-loop turns) happens in the same order as with one thread; only the reading moves.
// With one thread, produce and consume alternate on the calling thread and no worker is started.
//
// `runHolding` is the same with a produce that answers how many bytes its result holds until it is
// consumed: no further item is started while the results waiting hold `byteLimit` bytes or more
// (the next item the consumer needs always is), so a few large results cannot pile up.
//
// An exception thrown by produce(i) is thrown again from run() where consume(i) would have run;
// items not yet claimed by then are never produced.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class RebuildReaderPool {
public:
    static constexpr std::size_t kDefaultByteLimit = 16u << 20;

    // Items a worker claims at once, while their results stay well below the byte limit.
    static constexpr std::size_t kMaxClaim = 32;

    // threads < 1 means one. window < threads means two claims per thread. byteLimit 0 means the
    // default.
    explicit RebuildReaderPool(int threads, std::size_t window = 0, std::size_t byteLimit = 0);
    ~RebuildReaderPool();
    RebuildReaderPool(const RebuildReaderPool&) = delete;
    RebuildReaderPool& operator=(const RebuildReaderPool&) = delete;

    int threads() const { return threads_; }
    std::size_t window() const { return window_; }
    std::size_t byteLimit() const { return byteLimit_; }

    // Not reentrant: one run at a time, from one thread.
    void run(std::size_t count, const std::function<void(std::size_t)>& produce,
             const std::function<void(std::size_t)>& consume);
    void runHolding(std::size_t count, const std::function<std::size_t(std::size_t)>& produce,
                    const std::function<void(std::size_t)>& consume);

    // The number of worker threads for a setting's value: the value when it is 1 or more (at most
    // 256), else the number of cores.
    static int threadsForSetting(long long setting);

private:
    void work();
    // Whether a worker may start the next item, and how many it starts; the caller holds mutex_.
    bool mayClaim() const;
    std::size_t claimSize() const;
    // Whether the sleeping consumer may go on: its item is done, and so is the one it waits for
    // beyond it, unless nothing more can be produced before it takes some (the workers are idle).
    bool consumerMayGo() const;

    const int threads_;
    const std::size_t window_;
    const std::size_t byteLimit_;
    const std::size_t wakeEvery_;  // free places that wake a sleeping worker
    const std::size_t lookahead_;  // how far past its next item a sleeping consumer waits
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable workReady_;  // workers: an item may be claimed, or stop
    std::condition_variable itemDone_;   // consumer: the item it waits for is produced
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t waitingFor_ = kNone;  // the item the consumer sleeps for
    std::size_t waitingUntil_ = 0;    // ... and the later one it would rather wake at
    bool consumerWoken_ = false;      // it was woken and has not run yet
    bool waitingForEnd_ = false;      // the consumer sleeps until no worker is busy
    bool stopping_ = false;
    // The current run; produce_ is null between runs.
    const std::function<std::size_t(std::size_t)>* produce_ = nullptr;
    std::size_t count_ = 0;
    std::size_t nextToClaim_ = 0;
    std::size_t consumed_ = 0;
    std::size_t held_ = 0;                               // bytes of results produced and not yet consumed
    std::size_t producedItems_ = 0, producedBytes_ = 0;  // in this run: the average result's size
    // Item i's state is in slot i % window: an item is claimed only once the one a window before
    // it was consumed.
    struct Slot {
        bool done = false;
        std::exception_ptr failure;
        std::size_t bytes = 0;
    };
    std::vector<Slot> slots_;
    std::size_t busy_ = 0;  // workers inside produce
};
