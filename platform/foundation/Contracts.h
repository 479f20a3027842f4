#pragma once
// Checks of the thread and lock rules that comments state, so a break fails loudly where it
// happens instead of as a rare deadlock or race. They run in Debug builds and wherever
// CORVANE_CONTRACTS is defined (the sanitizer builds); elsewhere they compile to nothing.
//
//   NS_ASSERT_MAIN_THREAD("what")   the calling code is main thread only.
//   ns::LeafLock<Mutex>             a lock guard for a lock under which its holder never calls out
//                                   of its own object; while one is held on a thread,
//   NS_ASSERT_NO_LEAF_LOCK("what")  marks a call out (into another subsystem or object) that
//                                   must not happen under it.
// A broken contract prints what broke and where, then aborts.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/foundation/Thread.h"

#if !defined(NDEBUG) || defined(CORVANE_CONTRACTS)
#define NS_CONTRACTS_CHECKED 1
#else
#define NS_CONTRACTS_CHECKED 0
#endif

namespace ns::contracts {

[[noreturn]] inline void failed(const char* rule, const char* what, const char* file, int line) {
    std::fprintf(stderr, "*** Contract broken at %s:%d: %s: %s\n", file, line, what, rule);
    std::fflush(stderr);
    std::abort();
}

// How many leaf locks the calling thread holds.
inline int& leafLocksHeld() {
    thread_local int held = 0;
    return held;
}

}  // namespace ns::contracts

namespace ns {

template <class Mutex>
class LeafLock {
public:
    explicit LeafLock(Mutex& mutex) : guard_(mutex) {
        if constexpr (NS_CONTRACTS_CHECKED) ++contracts::leafLocksHeld();
    }
    ~LeafLock() {
        if constexpr (NS_CONTRACTS_CHECKED) --contracts::leafLocksHeld();
    }
    LeafLock(const LeafLock&) = delete;
    LeafLock& operator=(const LeafLock&) = delete;

private:
    std::lock_guard<Mutex> guard_;
};

}  // namespace ns

namespace ns::contracts {

inline void checkMainThread(const char* what, const char* file, int line) {
    if constexpr (NS_CONTRACTS_CHECKED)
        if (!Thread::isMainThread()) failed("called off the main thread", what, file, line);
}
inline void checkNoLeafLock(const char* what, const char* file, int line) {
    if constexpr (NS_CONTRACTS_CHECKED)
        if (leafLocksHeld() != 0)
            failed("called out while holding a lock that must not be held here", what, file, line);
}

}  // namespace ns::contracts

#define NS_ASSERT_MAIN_THREAD(what) ::ns::contracts::checkMainThread(what, __FILE__, __LINE__)
#define NS_ASSERT_NO_LEAF_LOCK(what) ::ns::contracts::checkNoLeafLock(what, __FILE__, __LINE__)
