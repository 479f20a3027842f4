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

}  // namespace mail
