/*
 * Runs a stored callable at most once, unless it was cancelled first. Cancelling and running meet
 * only in two flags, so neither waits for the other.
 */
#include "platform/mail/MCMonitoredInvocation.h"

namespace mail {

std::shared_ptr<MCMonitoredInvocation> MCMonitoredInvocation::invocationWithSelector(std::string selector,
                                                                                     std::function<void()> target,
                                                                                     std::string taskName, int priority,
                                                                                     bool canBeCancelled) {
    return std::make_shared<MCMonitoredInvocation>(std::move(selector), std::move(target), std::move(taskName),
                                                   priority, canBeCancelled);
}

MCMonitoredInvocation::MCMonitoredInvocation(std::string selector, std::function<void()> target, std::string taskName,
                                             int priority, bool canBeCancelled)
    : selector_(std::move(selector)),
      target_(std::move(target)),
      taskName_(std::move(taskName)),
      priority_(priority),
      canBeCancelled_(canBeCancelled) {}

// Answers the flag's state: false when cancelling isn't allowed, but true even if the target has
// already started, which then goes on running.
bool MCMonitoredInvocation::cancel() {
    if (canBeCancelled_) cancelled_.store(true);
    return cancelled_.load();
}

void MCMonitoredInvocation::invoke() {
    // The exchange lets one caller through even when several arrive together, and it marks the run
    // before the target starts, so a target that throws is not run again.
    if (cancelled_.load() || ran_.exchange(true)) return;
    if (target_) target_();
}

}  // namespace mail
