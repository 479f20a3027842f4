/*
 * Counts the takes of one holder under a mutex. A second take by the same holder answers false yet
 * raises the count, so it needs a clear of its own.
 */
#include "src/remotesync/CVAtomicLock.h"

bool CVAtomicLock::acquireForHolder(const void* holder) {
    std::lock_guard guard(monitor_);
    if (!lockHolder_) {
        lockHolder_ = holder;
        lockCount_ = 1;
        return true;
    }
    if (lockHolder_ == holder) ++lockCount_;
    return false;
}

void CVAtomicLock::clearForHolder(const void* holder) {
    std::lock_guard guard(monitor_);
    if (!lockHolder_ || lockHolder_ != holder) return;
    if (--lockCount_ <= 0) {
        lockCount_ = 0;
        lockHolder_ = nullptr;
    }
}

// fetch_or returns the old value, so only the first caller finds the bit clear.
bool CVAtomicLock::set() { return (lock_.fetch_or(1, std::memory_order_seq_cst) & 1) == 0; }

int64_t CVAtomicLock::lockCount() const {
    std::lock_guard guard(monitor_);
    return lockCount_;
}

const void* CVAtomicLock::lockHolder() const {
    std::lock_guard guard(monitor_);
    return lockHolder_;
}
