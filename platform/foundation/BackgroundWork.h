#pragma once
// Every queue that runs work off the main thread (dispatch queues, operation queues, the host's
// worker threads) is listed here while it exists, with a way to tell whether it has work queued or
// running, so that a test can wait until everything handed to any of them has ended
// (tests/support/ThreadQueueDrain.h) without knowing the queues by name. Thread safe.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ns {

// Lists a queue for as long as `owner` lives. `busy` answers whether it has work queued or running
// now; it is only called while the owner is alive.
void registerBackgroundQueue(const std::weak_ptr<const void>& owner, std::string label, std::function<bool()> busy);

// The labels of the listed queues that have work queued or running now.
std::vector<std::string> busyBackgroundQueues();

// Forks of this process so far, counted in the child: a child has none of its parent's idle worker
// threads, so a queue that keeps idle workers compares this with the count it last saw.
unsigned forksSoFar();

class DispatchQueue;
// The blocks queued on a serial or concurrent dispatch queue and not yet started (0 for the main
// queue): a test's view of who waits behind the block that runs.
size_t waitingBlockCount(const DispatchQueue& queue);

}  // namespace ns
