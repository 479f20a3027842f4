/*
 * Runs numbered items through worker threads while the calling thread consumes the results in
 * index order. Workers claim indexes under one mutex and call produce outside it; each result's
 * state goes into a ring of slots, where the caller waits for its next index. A claim needs room
 * both in the window and under the byte limit, so workers never get far ahead of a slow consumer.
 * With one thread there are no workers and the caller does both steps itself.
 */
#include "src/rebuildtool/RebuildReaderPool.h"

#include <algorithm>

// A setting of 1000 gives 256; zero or a negative one gives the core count, or 1 where
// hardware_concurrency() answers 0 for unknown.
int RebuildReaderPool::threadsForSetting(long long setting) {
    if (setting >= 1) return static_cast<int>(std::min<long long>(setting, 256));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// A window smaller than the thread count would leave workers idle, so it is replaced: 8 threads
// with window 0 get 32 slots, while window 8 is kept.
RebuildReaderPool::RebuildReaderPool(int threads, std::size_t window, std::size_t byteLimit)
    : threads_(std::max(threads, 1)),
      window_(window >= static_cast<std::size_t>(threads_) ? window : 4 * static_cast<std::size_t>(threads_)),
      byteLimit_(byteLimit > 0 ? byteLimit : kDefaultByteLimit) {
    if (threads_ == 1) return;
    slots_.resize(window_);
    workers_.reserve(static_cast<std::size_t>(threads_));
    for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { work(); });
}

RebuildReaderPool::~RebuildReaderPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workReady_.notify_all();
    for (auto& worker : workers_) worker.join();
}

// Call with mutex_ held. The window test keeps two live items out of one slot: with window 32,
// index 32 shares slot 0 and must wait until item 0 is consumed.
bool RebuildReaderPool::mayClaim() const {
    return produce_ && nextToClaim_ < count_ && nextToClaim_ < consumed_ + window_ &&
           (held_ < byteLimit_ || nextToClaim_ == consumed_);
}

void RebuildReaderPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        workReady_.wait(lock, [&] { return stopping_ || mayClaim(); });
        if (stopping_) return;
        const std::size_t index = nextToClaim_++;
        Slot& slot = slots_[index % window_];
        slot = Slot{};
        const auto* produce = produce_;
        ++busy_;
        lock.unlock();
        std::exception_ptr failure;
        std::size_t bytes = 0;
        // An exception leaving a thread's function would end the process, so it is stored and
        // rethrown on the caller's thread at this item's turn.
        try {
            bytes = (*produce)(index);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        --busy_;
        slot.done = true;
        slot.failure = failure;
        slot.bytes = bytes;
        // Bytes count only once an item is finished, so items in progress can carry the total past
        // the limit.
        held_ += bytes;
        itemDone_.notify_all();
    }
}

void RebuildReaderPool::run(std::size_t count, const std::function<void(std::size_t)>& produce,
                            const std::function<void(std::size_t)>& consume) {
    runHolding(
        count,
        [&produce](std::size_t i) -> std::size_t {
            produce(i);
            return 0;
        },
        consume);
}

void RebuildReaderPool::runHolding(std::size_t count, const std::function<std::size_t(std::size_t)>& produce,
                                   const std::function<void(std::size_t)>& consume) {
    if (workers_.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            produce(i);
            consume(i);
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        produce_ = &produce;
        count_ = count;
        nextToClaim_ = 0;
        consumed_ = 0;
        held_ = 0;
    }
    workReady_.notify_all();

    // Ends the run however consume leaves it: no worker may touch produce after run() returns.
    struct EndRun {
        RebuildReaderPool* pool;
        ~EndRun() {
            std::unique_lock lock(pool->mutex_);
            pool->count_ = pool->nextToClaim_;  // nothing more is claimed
            pool->itemDone_.wait(lock, [&] { return pool->busy_ == 0; });
            pool->produce_ = nullptr;
        }
    } endRun{this};

    for (std::size_t i = 0; i < count; ++i) {
        std::exception_ptr failure;
        {
            std::unique_lock lock(mutex_);
            itemDone_.wait(lock, [&] { return slots_[i % window_].done; });
            failure = slots_[i % window_].failure;
        }
        if (failure) std::rethrow_exception(failure);
        // Runs without the lock, so workers go on producing meanwhile; the slot and its bytes are
        // given back only afterwards.
        consume(i);
        bool wasFull = false;
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slots_[i % window_];
            wasFull = held_ >= byteLimit_;
            held_ -= slot.bytes;
            slot = Slot{};
            consumed_ = i + 1;
        }
        // One more item may be claimed; after a full stop, as many as the freed bytes allow.
        if (wasFull)
            workReady_.notify_all();
        else
            workReady_.notify_one();
    }
}
