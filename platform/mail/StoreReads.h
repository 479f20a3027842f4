#pragma once
// Whether what a command answers from a plug-in's own store (its tags) is whole.
//
// A plug-in names a check of its store: why the store cannot answer at all now (its tags being
// rebuilt, say), and how many of its reads have failed so far with the cause of the latest. A
// command that answers from the store watches the reads made while it runs: a read that failed, or
// a store that cannot answer, is then the command's error, never an answer with less in it. The
// count is the store's as a whole, so a read another thread made meanwhile counts too: a command
// then errs on the side of saying so. Thread safe.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mail {

struct StoreReadCheck {
    // Why the store cannot answer now; none when it can.
    std::function<std::optional<std::string>()> unavailable;
    // The reads that failed so far, and the cause of the latest.
    std::function<std::pair<uint64_t, std::string>()> failedReads;
};
// Adding a check under a name already there replaces it; a check with neither member removes it.
void setStoreReadCheck(const std::string& name, StoreReadCheck check);

class StoreReadWatch {
public:
    // Notes each store's failed reads so far.
    StoreReadWatch();
    // The cause of a read that failed since the watch began; none when every read was whole.
    std::optional<std::string> failure() const;
    // The same, or why a store cannot answer now.
    std::optional<std::string> refusal() const;

private:
    std::vector<std::pair<std::string, uint64_t>> marks_;
};

}  // namespace mail
