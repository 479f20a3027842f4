#pragma once
// Handing a block to another thread (a queue, the main run loop) and waiting until it has run:
// what the synchronous forms of dispatch and perform-on-main-thread share.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ns {

// Calls `submit` with a block that runs `fn` and then wakes the caller, and returns once it has.
// `submit` must make sure the block runs on some other thread, or this waits forever.
inline void runAndWait(const std::function<void(std::function<void()>)>& submit, std::function<void()> fn) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    submit([fn = std::move(fn), done] {
        fn();
        {
            std::lock_guard l(done->m);
            done->done = true;
        }
        done->cv.notify_all();
    });
    std::unique_lock l(done->m);
    done->cv.wait(l, [&] { return done->done; });
}

}  // namespace ns
