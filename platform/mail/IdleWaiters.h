#pragma once
// Work that runs off the main thread and that the host's "idle" waits for besides its run loop: a
// plug-in names a waiter, which returns once the work queued before the call has ended. Adding a
// waiter under a name already there replaces it. Thread safe.
#include <functional>
#include <string>

namespace mail {

void setIdleWaiter(const std::string& name, std::function<void()> waiter);
// Runs every waiter, in the order their names were first added.
void runIdleWaiters();

// What a command that changed something waits for before it answers: a plug-in names a waiter that
// returns once the changes made so far (on the calling thread and before) are committed to the
// plug-in's own store. Work that may follow the answer (file and server updates) is not waited for.
// Same rules as the idle waiters.
void setCommitWaiter(const std::string& name, std::function<void()> waiter);
void runCommitWaiters();

}  // namespace mail
