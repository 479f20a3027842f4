#pragma once
// Handing a block to another thread (a queue, the main run loop) and waiting until it has run:
// what the synchronous forms of dispatch and perform-on-main-thread share.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/foundation/HandedWork.h"

namespace ns {

// Calls `submit` with a block that runs `fn` and then wakes the caller, and returns once it has.
// `submit` must make sure the block runs on some other thread, or this waits forever. An exception
// escaping `fn` is thrown again here, in the caller, as if fn had run on the caller's thread.
inline void runAndWait(const std::function<void(std::function<void()>)>& submit, std::function<void()> fn) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr failure;
    };
    auto done = std::make_shared<Done>();
    submit([fn = std::move(fn), done] {
        std::exception_ptr failure;
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard l(done->m);
            done->done = true;
            done->failure = std::move(failure);
        }
        done->cv.notify_all();
    });
    // The exception is handed over under the lock and released only on this thread: its reference
    // count lives in the uninstrumented C++ runtime, so ThreadSanitizer would not see a release on
    // the other thread as ordered after this thread's last use.
    std::exception_ptr failure;
    {
        std::unique_lock l(done->m);
        waitForWork(l, done->cv, [&] { return done->done; });
        failure = std::move(done->failure);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ns
