/*
 * Keeps four lists of named callbacks: idle waiters, reporters of unfinished work and of work
 * under way, and commit waiters. Each run copies its list under the shared lock and calls the copy
 * in order without the lock, so a callback can register others, which count from the next run. A
 * commit waiter has two halves: the first hands work on and answers the second, which waits and
 * may throw CommitRefused.
 */
#include "platform/mail/IdleWaiters.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace mail {

namespace {

using Waiters = std::vector<std::pair<std::string, std::function<void()>>>;
// A commit waiter: its first half, which answers the second.
using HandOn = std::function<std::function<void()>()>;

std::mutex gIdleWaitersLock;
Waiters gWaiters;
std::vector<std::pair<std::string, std::function<std::vector<std::string>()>>> gReporters;
std::vector<std::pair<std::string, HandOn>> gCommitWaiters;
std::vector<std::pair<std::string, std::function<std::vector<std::string>()>>> gUnderWay;

template <class List>
std::vector<std::string> linesOf(const List& list) {
    List reporters;
    {
        // The parameter refers to one of the global lists, so it may be read only under the lock.
        std::lock_guard guard(gIdleWaitersLock);
        reporters = list;
    }
    std::vector<std::string> lines;
    for (const auto& [name, reporter] : reporters)
        if (reporter)
            for (auto& line : reporter()) lines.push_back(std::move(line));
    return lines;
}

// A known name keeps its place, so replacing a waiter does not alter the order of the runs. An
// empty function turns an entry off without removing it, as the runs skip empty ones.
template <class List, class Fn>
void setWaiter(List& waiters, const std::string& name, Fn waiter) {
    std::lock_guard guard(gIdleWaitersLock);
    for (auto& [existing, fn] : waiters)
        if (existing == name) {
            fn = std::move(waiter);
            return;
        }
    waiters.emplace_back(name, std::move(waiter));
}

std::vector<std::pair<std::string, HandOn>> commitWaiters() {
    std::lock_guard guard(gIdleWaitersLock);
    return gCommitWaiters;
}

}  // namespace

void setIdleWaiter(const std::string& name, std::function<void()> waiter) {
    setWaiter(gWaiters, name, std::move(waiter));
}

void runIdleWaiters() {
    Waiters waiters;
    {
        std::lock_guard guard(gIdleWaitersLock);
        waiters = gWaiters;
    }
    // Outside the lock: a waiter may take long, and its work may add a waiter.
    for (const auto& [name, waiter] : waiters)
        if (waiter) waiter();
}

void setUnfinishedWorkReporter(const std::string& name, std::function<std::vector<std::string>()> reporter) {
    setWaiter(gReporters, name, std::move(reporter));
}

std::vector<std::string> unfinishedWork() { return linesOf(gReporters); }

void setWorkUnderWayReporter(const std::string& name, std::function<std::vector<std::string>()> reporter) {
    setWaiter(gUnderWay, name, std::move(reporter));
}

std::vector<std::string> workUnderWay() { return linesOf(gUnderWay); }

void setCommitWaiter(const std::string& name, std::function<void()> waiter) {
    setCommitWaiter(name, std::move(waiter), nullptr);
}

void setCommitWaiter(const std::string& name, std::function<void()> handOn, std::function<void()> wait) {
    // A null wait is answered as an empty function, which the runs skip; a waiter given as a
    // single function therefore does its work in the first half.
    setWaiter(gCommitWaiters, name, HandOn([handOn = std::move(handOn), wait = std::move(wait)] {
                  if (handOn) handOn();
                  return wait;
              }));
}

void setCommitWaiterGivingWait(const std::string& name, std::function<std::function<void()>()> handOn) {
    setWaiter(gCommitWaiters, name, HandOn(std::move(handOn)));
}

void runCommitWaiters() {
    // The waiter keeps what it could not commit for a later save.
    (void)commitRefusal();
}

// Finishes both halves of a waiter before the next begins. A refusal does not stop the loop: if
// the second and third of three refuse, both have run and the second's text is answered.
std::optional<std::string> commitRefusal() {
    std::optional<std::string> refused;
    for (const auto& [name, handOn] : commitWaiters()) {
        if (!handOn) continue;
        if (auto wait = handOn()) try {
                wait();
            } catch (const CommitRefused& e) {
                if (!refused) refused = e.what();
            }
    }
    return refused;
}

// Runs every first half before returning and leaves the waits to the function it answers, which
// owns them from then on.
std::function<void()> handOnCommits() {
    std::vector<std::function<void()>> waits;
    for (const auto& [name, handOn] : commitWaiters())
        if (handOn)
            if (auto wait = handOn()) waits.push_back(std::move(wait));
    return [waits = std::move(waits)] {
        // Every wait runs before a refusal is answered: the other stores' changes are committed too.
        std::optional<CommitRefused> refused;
        for (const auto& wait : waits) try {
                wait();
            } catch (const CommitRefused& e) {
                if (!refused) refused = e;
            }
        if (refused) throw *refused;
    };
}

}  // namespace mail
