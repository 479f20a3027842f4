// MFRemoteStore_CV: the server-write machinery every remote store (IMAP and Exchange) inherits: an
// update queue and a deletion queue of messages (in arrival order, each once), an operation queue
// that runs one update run at a time, and the update lock held for the length of a run.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/UncaughtException.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/remotesync/CVAtomicLock.h"
#include "src/remotesync/CVRemoteSync.h"
#include "src/remotesync/RemoteTagUpdateController.h"

namespace {

using mail::MessageList;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;
using S = mail::MFMessageStore;

// Messages in arrival order, each once.
struct OrderedMessages {
    // Holds the references that keep the messages alive; the bare pointers in members are valid
    // only because each of them is also in this list. Both must change together.
    MessageList list;
    std::set<const mail::MCMessage*> members;
    // Messages are told apart by address, not content. Null is ignored, and a message already
    // present keeps its old place: adding A, B, A gives A, B.
    void add(const MessageRef& m) {
        if (m && members.insert(m.get()).second) list.push_back(m);
    }
    void remove(const MessageList& messages) {
        // Collects what was really present, so the list is swept once however many messages are
        // removed. With A, B, C queued, removing B and D puts only B in gone and leaves A, C.
        std::set<const mail::MCMessage*> gone;
        for (const auto& m : messages)
            if (m && members.erase(m.get())) gone.insert(m.get());
        if (gone.empty()) return;
        std::erase_if(list, [&](const MessageRef& m) { return gone.count(m.get()) != 0; });
    }
};

struct StoreState {
    // Recursive, so a thread that already holds it may enter again. The methods below call the
    // controller only while they do not hold it; keep to that, or the two may come to wait for
    // each other.
    std::recursive_mutex monitor;  // the store's monitor: every queue change and test
    OrderedMessages updates;
    OrderedMessages deletions;
    std::shared_ptr<ns::OperationQueue> operations;
    // remoteTagUpdateAtomicLock hands this out through a pointer that shares ownership of the
    // whole state, so the lock stays valid for as long as a caller keeps that pointer.
    CVAtomicLock updateLock;
};

const char kStateKey = 0;
// Guards gStates and also the lookup and creation of a store's state.
std::mutex gStatesLock;
// Weak, so that this list does not keep the state of a vanished store alive.
std::vector<std::weak_ptr<StoreState>> gStates;

// Finds the store's state or makes it on first use. Both happen under one lock; otherwise two
// threads could each create a state, and messages queued in the one that lost would be forgotten.
std::shared_ptr<StoreState> stateOf(objc::Object* store) {
    std::lock_guard guard(gStatesLock);
    if (auto state = objc::associatedValue<std::shared_ptr<StoreState>>(store, &kStateKey)) return *state;
    auto state = std::make_shared<StoreState>();
    state->operations = std::make_shared<ns::OperationQueue>();
    // With a limit of one, a second run of the same store waits for the first; different stores
    // have separate queues and may run side by side.
    state->operations->setMaxConcurrentOperationCount(1);
    state->operations->setName("cvUpdateOperationQueue");
    objc::objc_setAssociatedObject(store, &kStateKey, state);
    // Clearing dead entries whenever a state is added keeps the list from growing with every store
    // ever opened.
    std::erase_if(gStates, [](const std::weak_ptr<StoreState>& s) { return s.expired(); });
    gStates.push_back(state);
    return state;
}

ObjectRef accountOf(S* store) {
    auto mailbox = store->mailbox();
    if (!mailbox || !objc::respondsToSelector(mailbox, "account")) return nullptr;
    return objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account");
}

// Says whether a run may start now. An account is required, but a selector the account does not
// answer counts as no objection. The test is made when the run is requested and is not repeated
// when the operation begins.
bool mayRun(S* store) {
    auto account = accountOf(store);
    if (!account) return false;
    if (objc::respondsToSelector(account, "isActive") && !objc::send<bool>(account, "isActive")) return false;
    if (objc::respondsToSelector(account, "isOffline") && objc::send<bool>(account, "isOffline")) return false;
    if (objc::respondsToSelector(account, "taskManager")) {
        auto manager = objc::send<ObjectRef>(account, "taskManager");
        // A null task manager does not block the run; only one that reports itself unconnected
        // does.
        if (manager && objc::respondsToSelector(manager, "isConnected") && !objc::send<bool>(manager, "isConnected"))
            return false;
    }
    return true;
}

// A sleep function in the services slot replaces the real wait, which lets the caller of the retry
// loop run without real delay.
void waitBetweenTries(double seconds) {
    if (auto sleep = CVRemoteSyncServicesSlot().get()->sleep)
        sleep(seconds);
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Returns a copy, so a send can work through it without the monitor while other threads go on
// queueing.
MessageList snapshotOf(StoreState& state) {
    std::lock_guard guard(state.monitor);
    return state.updates.list;
}

// One update run of the store (on its operation queue).
void runUpdates(const std::shared_ptr<S>& store, const std::shared_ptr<StoreState>& state) {
    // The store's address identifies the holder to the lock.
    const void* holder = store.get();
    bool taken = false;
    // Six tries with a two-second wait after each failure: success on the third try costs 4
    // seconds, and giving up comes after 12. The wait blocks this store's operation queue, not the
    // thread that asked for the run.
    for (int attempt = 0; attempt < 6 && !taken; ++attempt) {
        taken = state->updateLock.acquireForHolder(holder);
        if (!taken) waitBetweenTries(2.0);
    }
    // Giving up touches neither queue, so the messages are still there for a later run.
    if (!taken) {
        CVLogAlways("RemoteTagUpdate could not aquire a lock on server communications: will try to update tags later");
        state->updateLock.clearForHolder(holder);
        return;
    }
    // Lives to the end of the function, so the deletion of old copies below happens under the lock
    // as well.
    CVAtomicLockScope held(state->updateLock, holder);
    MessageList previous;
    MessageList snapshot = snapshotOf(*state);
    // Messages that arrive during a send make the next snapshot differ, so this run sends them too;
    // a send that leaves the queue as it was ends the run.
    while (!snapshot.empty() && snapshot != previous) {
        // With A and B queued, a send that takes A off leaves B, which differs from A, B and is
        // sent again; if B then stays, the two lists match and the loop ends. This is what stops a
        // message that cannot be sent from being retried forever.
        previous = snapshot;
        objc::send(store, "_updateMessages:", snapshot);
        snapshot = snapshotOf(*state);
    }
    // Old server copies whose deletion waits (records read back after a relaunch) go even when
    // nothing is to be sent.
    if (objc::respondsToSelector(store, "cvDeleteQueuedRemoteCopies")) objc::send(store, "cvDeleteQueuedRemoteCopies");
}

// Does nothing if mayRun refuses; the queued messages then wait for another start.
void startRun(S* self) {
    if (!mayRun(self)) return;
    // The operation captures owning pointers to store and state, since it may run long after this
    // call has returned.
    auto store = std::static_pointer_cast<S>(self->shared_from_this());
    auto state = stateOf(self);
    state->operations->addOperation([store, state] {
        try {
            runUpdates(store, state);
        } catch (...) {
            // An exception is logged here and ends this run only, instead of escaping into the
            // operation queue.
            ns::logUncaughtException("remote tag update run");
        }
    });
}

objc::Class buildProvider() {
    return objc::ClassBuilder("MFRemoteStore_CV", CVSwizzle::cls())
        .method("remoteTagUpdateQueue",
                [](S* self) {
                    // The list is copied while the guard is held, so the caller gets a steady
                    // picture that later changes do not touch.
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    return state->updates.list;
                })
        .method("remoteTagDeletionQueue",
                [](S* self) {
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    return state->deletions.list;
                })
        .method("cvUpdateOperationQueue", [](S* self) { return stateOf(self)->operations; })
        .method("remoteTagUpdateAtomicLock",
                [](S* self) { return std::shared_ptr<CVAtomicLock>(stateOf(self), &stateOf(self)->updateLock); })
        .method("queueMessagesForRemoteTagUpdate:",
                [](S* self, MessageList messages) {
                    if (messages.empty()) return;
                    auto state = stateOf(self);
                    // One hold for the whole batch, so a snapshot sees either all of these
                    // messages or none of them.
                    std::lock_guard guard(state->monitor);
                    for (const auto& m : messages) state->updates.add(m);
                })
        .method("unqueueMessagesForRemoteTagUpdate:",
                [](S* self, MessageList messages) {
                    auto state = stateOf(self);
                    {
                        std::lock_guard guard(state->monitor);
                        // The memory queue is changed first and the monitor released before the
                        // controller is told.
                        state->updates.remove(messages);
                    }
                    RemoteTagUpdateController::current()->dequeueMessagesForRemoteUpdate(messages);
                })
        .method("unqueueMessagesForRemoteTagUpdate:tryAgain:",
                [](S* self, MessageList messages, bool tryAgain) {
                    if (messages.empty()) return;
                    auto state = stateOf(self);
                    {
                        std::lock_guard guard(state->monitor);
                        // The messages leave this queue whatever tryAgain says. The flag only
                        // decides what the controller does: true counts one more attempt, false
                        // dequeues them there too.
                        state->updates.remove(messages);
                    }
                    auto controller = RemoteTagUpdateController::current();
                    if (tryAgain)
                        controller->incrementUpdateAttemptCountForMessages(messages);
                    else
                        controller->dequeueMessagesForRemoteUpdate(messages);
                })
        // Off the queue with the records left as they are (an attempt counted before a send).
        .method("unqueueMessagesForRemoteTagUpdateKeepingRecords:",
                [](S* self, MessageList messages) {
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    // Unlike the two methods above, this makes no call to the controller.
                    state->updates.remove(messages);
                })
        .method("messageIsQueuedForRemoteTagUpdate:",
                [](S* self, MessageRef message) {
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    // A null message counts as not queued.
                    return message && state->updates.members.count(message.get()) != 0;
                })
        .method("queueMessagesForRemoteDeletion:savePersistentRecord:",
                [](S* self, MessageList messages, bool savePersistentRecord) {
                    auto state = stateOf(self);
                    {
                        std::lock_guard guard(state->monitor);
                        // Messages already waiting are skipped by add, so repeating a request does
                        // no harm to the order.
                        for (const auto& m : messages) state->deletions.add(m);
                    }
                    // Passing false fills the queue in memory only, without involving the
                    // controller.
                    if (!savePersistentRecord) return;
                    RemoteTagUpdateController::current()->queueMessagesForRemoteDeletion(messages);
                })
        .method("queueMessagesForRemoteDeletion:",
                [](S* self, MessageList messages) {
                    // The short form always asks for the persistent record.
                    objc::send(self, "queueMessagesForRemoteDeletion:savePersistentRecord:", messages, true);
                })
        .method("unqueueMessagesForRemoteDeletion:tryAgain:",
                [](S* self, MessageList messages, bool tryAgain) {
                    // With tryAgain the controller is not called, so its record stays although the
                    // message leaves the queue below. No attempt is counted here, unlike for
                    // updates.
                    if (!tryAgain) RemoteTagUpdateController::current()->dequeueMessagesForRemoteDeletion(messages);
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    state->deletions.remove(messages);
                })
        .method("messageIsQueuedForRemoteDeletion:",
                [](S* self, MessageRef message) {
                    auto state = stateOf(self);
                    std::lock_guard guard(state->monitor);
                    return message && state->deletions.members.count(message.get()) != 0;
                })
        .method("startRemoteTagUpdate", [](S* self) { startRun(self); })
        // Each store kind that keeps tags on its server sends in its own way; this one sends nothing
        // and leaves the messages queued.
        .method("_updateMessages:",
                [](S* self, MessageList messages) {
                    // As the queue is left unchanged, runUpdates finds the same snapshot again and
                    // stops after this one send.
                    CVLog(kLogIMAPupdating, "-[%s _updateMessages:] has no road for %zu messages",
                          objc::class_getName(objc::object_getClass(self)).c_str(), messages.size());
                })
        .registerClass();
}

}  // namespace

objc::Class MFRemoteStore_CVClass() {
    static objc::Class cls = buildProvider();
    return cls;
}

// Blocks until the operation queues of the stores known at the time of the call have run dry. It
// must not be called from within a run, which would then wait for itself.
void CVWaitForRemoteStoreRuns() {
    std::vector<std::shared_ptr<StoreState>> states;
    {
        // Owning pointers are gathered under the lock and the waiting is done after its release: a
        // run that calls stateOf needs this same lock, and would otherwise never finish.
        std::lock_guard guard(gStatesLock);
        for (const auto& weak : gStates)
            if (auto state = weak.lock()) states.push_back(state);
    }
    for (const auto& state : states) state->operations->waitUntilAllOperationsAreFinished();
}
