#pragma once
// Whether what a command answers from a plug-in's own store (its tags) is whole.
//
// A plug-in names a check of its store: why the store cannot answer at all now (its tags being
// rebuilt, say), how many of its reads have failed so far with the cause of the latest, and, apart
// from those, why the store holds less than it will (its tags still being read from the message
// files) with the reads of the store as a whole made meanwhile. A command that answers from the
// store watches the reads made while it runs: a read that failed, or a store that cannot answer, is
// then the command's error, never an answer with less in it. A command that answers from the store
// as a whole (a search, a count, an export) also errs while the store holds less; a read of one
// message's tags does not. The counts are the store's as a whole, so a read another thread made
// meanwhile counts too: a command then errs on the side of saying so. Thread safe.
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
    // Why the store holds less than it will; none when it holds all it is to hold.
    std::function<std::optional<std::string>()> incomplete;
    // The reads of the store as a whole made so far while it held less, and the cause of the latest.
    std::function<std::pair<uint64_t, std::string>()> partialReads;
};
// Adding a check under a name already there replaces it; a check with no member removes it.
void setStoreReadCheck(const std::string& name, StoreReadCheck check);

class StoreReadWatch {
public:
    // Notes each store's failed and partial reads so far.
    StoreReadWatch();
    // The cause of a read that failed since the watch began; none when every read was whole.
    std::optional<std::string> failure() const;
    // The same, or why a store cannot answer now.
    std::optional<std::string> refusal() const;
    // For an answer from a store as a whole: a read that failed, or a read of a store that held less,
    // since the watch began.
    std::optional<std::string> wholeFailure() const;
    // The same, or why a store cannot answer now or holds less now.
    std::optional<std::string> wholeRefusal() const;

private:
    struct Mark {
        std::string name;
        uint64_t failed = 0;
        uint64_t partial = 0;
    };
    using ReadCount = std::function<std::pair<uint64_t, std::string>()> StoreReadCheck::*;
    // The cause of the latest of a store's reads counted by `reads`, when there were more of them
    // since the watch began than `noted`; none when no store had more.
    std::optional<std::string> readsSince(ReadCount reads, uint64_t Mark::*noted) const;
    std::vector<Mark> marks_;
};

}  // namespace mail
