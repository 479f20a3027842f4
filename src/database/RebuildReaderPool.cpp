#include "src/database/RebuildReaderPool.h"

#include <algorithm>

#include "platform/foundation/Thread.h"

int RebuildReaderPool::threadsForSetting(long long setting) {
    if (setting >= 1) return static_cast<int>(std::min<long long>(setting, 256));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

RebuildReaderPool::RebuildReaderPool(int threads, std::size_t window, std::size_t byteLimit)
    : threads_(std::max(threads, 1)),
      window_(window >= static_cast<std::size_t>(threads_) ? window
                                                           : 2 * kMaxClaim * static_cast<std::size_t>(threads_)),
      byteLimit_(byteLimit > 0 ? byteLimit : kDefaultByteLimit),
      wakeEvery_(std::max<std::size_t>(window_ / 2, 1)),
      lookahead_(std::max<std::size_t>(window_ / 2, 1) - 1) {
    if (threads_ == 1) return;
    slots_.resize(window_);
    workers_.reserve(static_cast<std::size_t>(threads_));
    // Workers the system refuses (the process's limit on threads) are logged and done without:
    // the rest read ahead, and with none the calling thread reads each item itself.
    for (int i = 0; i < threads_; ++i) {
        std::thread worker = ns::Thread::startJoinable("rebuild reader", [this] { work(); });
        if (!worker.joinable()) break;
        workers_.push_back(std::move(worker));
    }
}

RebuildReaderPool::~RebuildReaderPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workReady_.notify_all();
    for (auto& worker : workers_) worker.join();
}

bool RebuildReaderPool::mayClaim() const {
    return produce_ && nextToClaim_ < count_ && nextToClaim_ < consumed_ + window_ &&
           (held_ < byteLimit_ || nextToClaim_ == consumed_);
}

std::size_t RebuildReaderPool::claimSize() const {
    const std::size_t room = std::min(count_, consumed_ + window_) - nextToClaim_;
    // Past the byte limit only the consumer's next item is started; before any result, the size of
    // one is unknown.
    if (held_ >= byteLimit_ || producedItems_ == 0) return 1;
    const std::size_t average = std::max<std::size_t>(1, producedBytes_ / producedItems_);
    const std::size_t fit = (byteLimit_ - held_) / (average * static_cast<std::size_t>(threads_));
    // The free places shared among the workers, so that a short run still reads on all of them.
    const std::size_t share = (room + static_cast<std::size_t>(threads_) - 1) / static_cast<std::size_t>(threads_);
    return std::max<std::size_t>(1, std::min({share, kMaxClaim, fit}));
}

bool RebuildReaderPool::consumerMayGo() const {
    if (!slots_[waitingFor_ % window_].done) return false;
    return slots_[waitingUntil_ % window_].done || (busy_ == 0 && !mayClaim());
}

void RebuildReaderPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        workReady_.wait(lock, [&] { return stopping_ || mayClaim(); });
        if (stopping_) return;
        // A few items at a time: the pool's lock is taken twice per claim, not per item, so the
        // readers seldom wait for it (each wait is a system call).
        const std::size_t first = nextToClaim_;
        const std::size_t claimed = claimSize();
        nextToClaim_ += claimed;
        for (std::size_t index = first; index < first + claimed; ++index) slots_[index % window_] = Slot{};
        const auto* produce = produce_;
        ++busy_;
        lock.unlock();
        std::exception_ptr failures[kMaxClaim];
        std::size_t bytes[kMaxClaim] = {};
        for (std::size_t k = 0; k < claimed; ++k) {
            try {
                bytes[k] = (*produce)(first + k);
            } catch (...) {
                failures[k] = std::current_exception();
            }
        }
        lock.lock();
        --busy_;
        for (std::size_t k = 0; k < claimed; ++k) {
            Slot& slot = slots_[(first + k) % window_];
            slot.done = true;
            slot.failure = failures[k];
            slot.bytes = bytes[k];
            held_ += bytes[k];
            producedBytes_ += bytes[k];
        }
        producedItems_ += claimed;
        // Only a consumer that may go on now, or that waits for the run's end, is woken (a wake
        // before would only put it to sleep again), and once; after the lock is let go, so that
        // it does not wait for it at once.
        const bool wake =
            (waitingFor_ != kNone && !consumerWoken_ && consumerMayGo()) || (waitingForEnd_ && busy_ == 0);
        if (wake) {
            consumerWoken_ = waitingFor_ != kNone;
            lock.unlock();
            itemDone_.notify_all();
            lock.lock();
        }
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
        producedItems_ = 0;
        producedBytes_ = 0;
        // A run ended by a failure may leave results it never took: none may pass for this run's.
        std::fill(slots_.begin(), slots_.end(), Slot{});
    }
    workReady_.notify_all();

    // Ends the run however consume leaves it: no worker may touch produce after run() returns.
    struct EndRun {
        RebuildReaderPool* pool;
        ~EndRun() {
            std::unique_lock lock(pool->mutex_);
            pool->count_ = pool->nextToClaim_;  // nothing more is claimed
            pool->waitingForEnd_ = true;
            pool->itemDone_.wait(lock, [&] { return pool->busy_ == 0; });
            pool->waitingForEnd_ = false;
            pool->produce_ = nullptr;
        }
    } endRun{this};

    // The results ready in a row are taken together: the pool's lock is taken twice per such run,
    // not per item, so the workers seldom wait for it (each wait is a system call).
    for (std::size_t i = 0; i < count;) {
        std::size_t ready = 0;
        std::exception_ptr failure;
        {
            std::unique_lock lock(mutex_);
            if (!slots_[i % window_].done) {
                // Once asleep, the consumer sleeps until a good part of the window is ready (or
                // nothing more can be), not only its next item: it takes them all in one go
                // instead of being woken for each reader's few.
                waitingFor_ = i;
                waitingUntil_ = std::min(count - 1, i + lookahead_);
                consumerWoken_ = false;
                itemDone_.wait(lock, [&] { return consumerMayGo(); });
                waitingFor_ = kNone;
            }
            failure = slots_[i % window_].failure;
            // Every item up to a window ahead has its own slot: one not produced yet is not done.
            if (!failure) do
                    ++ready;
                while (i + ready < count && ready < window_ && slots_[(i + ready) % window_].done &&
                       !slots_[(i + ready) % window_].failure);
        }
        if (failure) std::rethrow_exception(failure);
        for (std::size_t k = i; k < i + ready; ++k) consume(k);
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            const bool wasFull = held_ >= byteLimit_;
            for (std::size_t k = i; k < i + ready; ++k) {
                Slot& slot = slots_[k % window_];
                held_ -= slot.bytes;
                slot = Slot{};
            }
            i += ready;
            consumed_ = i;
            // The sleeping workers are woken once half the window is free (each wake is a system
            // call, and a woken worker goes on claiming while places are free), at once when the
            // next item to take is not started yet or after a full stop, and for the last items.
            const std::size_t free = consumed_ + window_ - nextToClaim_;
            wake = nextToClaim_ < count_ &&
                   (wasFull || free >= wakeEvery_ || nextToClaim_ <= consumed_ || nextToClaim_ + free >= count_);
        }
        // Every sleeping worker: they share the free places.
        if (wake) workReady_.notify_all();
    }
}
