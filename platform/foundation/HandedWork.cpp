#include "platform/foundation/HandedWork.h"

#include <atomic>
#include <deque>
#include <utility>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UncaughtException.h"

namespace ns {

namespace {

struct HandedToMain {
    std::mutex lock;
    std::deque<std::function<void()>> work;
    std::atomic<size_t> count{0};
};

HandedToMain& handedToMain() {
    static auto* handed = new HandedToMain();  // never freed: threads may hand work on during exit
    return *handed;
}

}  // namespace

void handToMainThread(std::function<void()> work) {
    if (!work) return;
    HandedToMain& handed = handedToMain();
    {
        std::lock_guard guard(handed.lock);
        handed.work.push_back(std::move(work));
        handed.count.store(handed.work.size());
    }
    RunLoop::main().performOnNextTurn([] { runWorkHandedToMainThread(); });
}

bool runWorkHandedToMainThread() {
    if (!Thread::isMainThread()) return false;
    HandedToMain& handed = handedToMain();
    bool ran = false;
    while (true) {
        std::function<void()> next;
        {
            std::lock_guard guard(handed.lock);
            if (handed.work.empty()) return ran;
            next = std::move(handed.work.front());
            handed.work.pop_front();
            handed.count.store(handed.work.size());
        }
        try {
            next();
        } catch (...) {
            logUncaughtException("work handed to the main thread");
        }
        ran = true;
    }
}

bool workIsHandedToMainThread() { return handedToMain().count.load() > 0; }

}  // namespace ns
