#pragma once
// CVAtomicLock: a lock owned by a holder and counted, taken by a store for the length of its update
// run. Every operation runs under the lock object's own monitor.
//   acquireForHolder: a free lock is taken (holder set, count 1) → true; the holder's own second take
//                     raises the count and answers false; another holder's try changes nothing → false
//   clearForHolder:   only the holder: lowers the count and frees the lock at 0 or below
//   set:              a one-time flag: true only the first time it is called on the lock
#include <atomic>
#include <cstdint>
#include <mutex>

class CVAtomicLock {
public:
    bool acquireForHolder(const void* holder);
    void clearForHolder(const void* holder);
    bool set();
    int64_t lockCount() const;
    const void* lockHolder() const;

private:
    mutable std::mutex monitor_;
    std::atomic<uint64_t> lock_{0};
    const void* lockHolder_ = nullptr;  // not owned
    int64_t lockCount_ = 0;
};

// Holds a taken lock for a scope and clears it once for the holder however the scope is left.
class CVAtomicLockScope {
public:
    CVAtomicLockScope(CVAtomicLock& lock, const void* holder) : lock_(lock), holder_(holder) {}
    ~CVAtomicLockScope() { lock_.clearForHolder(holder_); }
    CVAtomicLockScope(const CVAtomicLockScope&) = delete;
    CVAtomicLockScope& operator=(const CVAtomicLockScope&) = delete;

private:
    CVAtomicLock& lock_;
    const void* holder_;
};
