#pragma once
// mail::MCMonitoredInvocation — the host's unit of background work: a call bound to its target,
// with a task name that the host shows as activity, a priority and whether the user may cancel it.
// The host runs such invocations on its worker thread (mail::MCWorkerThread).
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace mail {

class MCMonitoredInvocation {
public:
    // selector names the call for activity and debugging; target is the bound call itself.
    static std::shared_ptr<MCMonitoredInvocation> invocationWithSelector(std::string selector,
                                                                         std::function<void()> target,
                                                                         std::string taskName, int priority,
                                                                         bool canBeCancelled);

    MCMonitoredInvocation(std::string selector, std::function<void()> target, std::string taskName, int priority,
                          bool canBeCancelled);

    const std::string& selector() const { return selector_; }
    const std::string& taskName() const { return taskName_; }
    int priority() const { return priority_; }
    bool canBeCancelled() const { return canBeCancelled_; }

    // Marks a cancellable invocation so that it is skipped when its turn comes; an invocation that
    // cannot be cancelled ignores the request. Returns whether it is now cancelled.
    bool cancel();
    bool isCancelled() const { return cancelled_.load(); }

    // Runs the bound call unless cancelled; an invocation runs at most once.
    void invoke();
    bool hasRun() const { return ran_.load(); }

private:
    std::string selector_;
    std::function<void()> target_;
    std::string taskName_;
    int priority_;
    bool canBeCancelled_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> ran_{false};
};

}  // namespace mail
