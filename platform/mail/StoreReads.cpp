/*
 * Keeps a process-wide list of named store checks and compares their running counts with the
 * values a watch noted when it was constructed. One lock guards the list; a watch copies the list
 * under it and calls the checks afterwards. The queries build on one another: failed reads first,
 * then whether a store can answer now, then, for whole-store answers, partial reads and
 * incompleteness. A watch has to exist before the reads it is to judge.
 */
#include "platform/mail/StoreReads.h"

#include <algorithm>
#include <mutex>

namespace mail {

namespace {

std::mutex gStoreReadLock;
std::vector<std::pair<std::string, StoreReadCheck>> gStoreReadChecks;

// Answers a copy, so callbacks run with the lock free and may themselves call setStoreReadCheck,
// which takes the same non-recursive mutex.
std::vector<std::pair<std::string, StoreReadCheck>> storeReadChecks() {
    std::lock_guard guard(gStoreReadLock);
    return gStoreReadChecks;
}

}  // namespace

void setStoreReadCheck(const std::string& name, StoreReadCheck check) {
    std::lock_guard guard(gStoreReadLock);
    // The old entry goes first, so a replaced check moves to the end of the list, and the list's
    // order decides whose cause is answered.
    for (auto it = gStoreReadChecks.begin(); it != gStoreReadChecks.end(); ++it)
        if (it->first == name) {
            gStoreReadChecks.erase(it);
            break;
        }
    if (check.unavailable || check.failedReads || check.incomplete || check.partialReads)
        gStoreReadChecks.emplace_back(name, std::move(check));
}

StoreReadWatch::StoreReadWatch() {
    // Outside the lock: a check asks its store, which may take its own locks.
    for (const auto& [name, check] : storeReadChecks())
        marks_.push_back(Mark{name, check.failedReads ? check.failedReads().first : 0,
                              check.partialReads ? check.partialReads().first : 0});
}

std::optional<std::string> StoreReadWatch::readsSince(ReadCount reads, uint64_t Mark::*noted) const {
    for (const auto& [name, check] : storeReadChecks()) {
        if (!(check.*reads)) continue;
        // A store that named its check after the watch began is judged from then on.
        const auto mark = std::find_if(marks_.begin(), marks_.end(), [&](const Mark& m) { return m.name == name; });
        if (mark == marks_.end()) continue;
        const auto [count, cause] = (check.*reads)();
        // Strictly more: with 3 noted, a count of 3 is old news and 4 answers the latest cause.
        if (count > (*mark).*noted) return cause;
    }
    return std::nullopt;
}

std::optional<std::string> StoreReadWatch::failure() const {
    return readsSince(&StoreReadCheck::failedReads, &Mark::failed);
}

std::optional<std::string> StoreReadWatch::refusal() const {
    if (auto failed = failure()) return failed;
    for (const auto& [name, check] : storeReadChecks())
        if (check.unavailable)
            if (auto why = check.unavailable()) return why;
    return std::nullopt;
}

std::optional<std::string> StoreReadWatch::wholeFailure() const {
    if (auto failed = failure()) return failed;
    return readsSince(&StoreReadCheck::partialReads, &Mark::partial);
}

std::optional<std::string> StoreReadWatch::wholeRefusal() const {
    if (auto why = refusal()) return why;
    // Asked before the present state, so a partial read still counts when its store has become
    // whole since.
    if (auto partial = readsSince(&StoreReadCheck::partialReads, &Mark::partial)) return partial;
    for (const auto& [name, check] : storeReadChecks())
        if (check.incomplete)
            if (auto why = check.incomplete()) return why;
    return std::nullopt;
}

}  // namespace mail
