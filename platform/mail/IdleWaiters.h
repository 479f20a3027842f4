#pragma once
// Work that runs off the main thread and that the host's "idle" waits for besides its run loop: a
// plug-in names a waiter, which returns once the work queued before the call has ended. Adding a
// waiter under a name already there replaces it. Thread safe.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mail {

void setIdleWaiter(const std::string& name, std::function<void()> waiter);
// Runs every waiter, in the order their names were first added.
void runIdleWaiters();
// What a plug-in keeps waiting for and cannot finish now (a message file it may not write): each
// reporter answers a line per such piece of work, which "idle" answers as its warning instead of
// claiming everything is done. Same rules as the waiters.
void setUnfinishedWorkReporter(const std::string& name, std::function<std::vector<std::string>()> reporter);
// Every reporter's lines, in the order their names were first added.
std::vector<std::string> unfinishedWork();
// Long work under way that the host's "status" names while it runs (a reading of many files and how
// far it is): each reporter answers a line per such piece of work, none when there is none. Same
// rules as the waiters.
void setWorkUnderWayReporter(const std::string& name, std::function<std::vector<std::string>()> reporter);
// Every such reporter's lines, in the order their names were first added.
std::vector<std::string> workUnderWay();

// What a command that changed something waits for before it answers: a plug-in names a waiter that
// returns once the changes made so far (on the calling thread and before) are committed to the
// plug-in's own store. Work that may follow the answer (file and server updates) is not waited for.
// Same rules as the idle waiters.
void setCommitWaiter(const std::string& name, std::function<void()> waiter);
// A commit waiter in two halves, so that the wait need not hold the thread that made the changes:
// `handOn` runs on that thread and passes its changes on; `wait`, which may run on any thread
// afterwards, returns once everything passed on before it is committed.
void setCommitWaiter(const std::string& name, std::function<void()> handOn, std::function<void()> wait);
// The same, where the hand-on gives the wait of the very changes it passed on (none: nothing to wait
// for), so that the wait can tell whether those changes were committed.
void setCommitWaiterGivingWait(const std::string& name, std::function<std::function<void()>()> handOn);
// Thrown by a wait whose changes the store refused (no space, no write access): the command answers
// this text as its error.
struct CommitRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Both halves of every waiter, in turn. A refusal is not thrown here: the caller only waits (no one
// is answered from what it waited for).
void runCommitWaiters();
// Both halves of every waiter, in turn, for a command that answers: the text of the first refusal
// (every waiter has run by then), none when everything was committed.
[[nodiscard]] std::optional<std::string> commitRefusal();
// The first halves now, on the calling thread; answers the second halves, to run on any thread. The
// answer throws CommitRefused when a waiter's changes were refused.
std::function<void()> handOnCommits();

}  // namespace mail
