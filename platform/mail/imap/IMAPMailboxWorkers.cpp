/*
 * Runs blocks of IMAP work on one serial queue per task manager and mailbox, and keeps short
 * histories for logs and tests. A block sent to the task manager or the account reaches
 * doCommandBlock, which records it, picks the queue, and runs it there with a server interface
 * made for that block alone. Commands the block executes collect on that interface, so their store
 * echoes can be read once the block has ended and before the connection is logged out. The queues
 * and histories are shared by all threads under one lock, which is not held while a block runs.
 */
#include "platform/mail/imap/IMAPMailboxWorkers.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/foundation/HandedWork.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/UncaughtException.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/ServerAccounts.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

// Guards the worker map and the three record lists below. Blocks take it themselves when they
// queue more work or set a status, so holding it while running or waiting for a block would
// deadlock.
std::mutex gLock;
// Keyed by manager and mailbox together, so the same mailbox name under two managers gets two
// independent queues.
std::map<std::pair<const objc::Object*, std::string>, std::shared_ptr<ns::OperationQueue>> gWorkers;
std::vector<MailboxTaskRecord> gTasks;
std::vector<std::pair<std::string, double>> gStatuses;
std::vector<StoreEchoRecord> gEchoes;
constexpr size_t kKeptRecords = 1000;  // a long-running host keeps the latest only

// The caller must hold gLock. The oldest entries go first: at 1001 records the first one is erased
// and 1000 stay.
template <class T>
void keepLatest(std::vector<T>& list) {
    if (list.size() > kKeptRecords) list.erase(list.begin(), list.end() - kKeptRecords);
}
// The worker whose block is running on this thread, null elsewhere. doCommandBlock compares it
// with the target worker to recognise a block queued from inside itself.
thread_local const ns::OperationQueue* tCurrentWorker = nullptr;

// Creates the queue on first use. Lookup and creation happen under one lock, so two threads asking
// for the same mailbox at once get the same queue.
std::shared_ptr<ns::OperationQueue> workerOf(const objc::Object* manager, const std::string& mailbox) {
    std::lock_guard guard(gLock);
    auto& worker = gWorkers[{manager, mailbox}];
    if (!worker) {
        worker = std::make_shared<ns::OperationQueue>();
        // One operation at a time is what makes the queue serial; blocks of one mailbox rely on
        // not overlapping.
        worker->setMaxConcurrentOperationCount(1);
        worker->setName("IMAP " + mailbox);
    }
    return worker;
}

// A connection of the account's own with the mailbox selected, for one block.
ServerInterfaceRef interfaceFor(objc::Object* manager, const std::string& mailbox) {
    auto interface = objc::createInstance<IMAPServerInterface>(IMAPServerInterface::cls());
    interface->mailboxName = mailbox;
    auto account = accountOfTaskManager(manager);
    std::string why;
    auto connection = account ? separateAccountConnection(account.get(), &why) : nullptr;
    // The connection is handed over only once the mailbox is selected. On failure the interface is
    // still returned, with a null connection, so the block runs and has to check for it.
    if (connection && connection->select(mailbox)) interface->connection = connection;
    return interface;
}

// What the block's commands still hold of the server's store echoes is the messages' new state.
void actOnStoreEchoes(const IMAPServerInterface& interface) {
    for (const auto& command : interface.executed) {
        for (const auto& object : objc::send<UntaggedResponses>(command, "untaggedResponses")) {
            auto response = std::dynamic_pointer_cast<IMAPResponse>(object);
            // The class name must match exactly, so a subclass of IMAPStoreResponse is passed
            // over, as is a response without a fetch result.
            if (!response || !response->fetchResult ||
                std::string(objc::class_getName(objc::object_getClass(response.get()))) != "IMAPStoreResponse")
                continue;
            std::lock_guard guard(gLock);
            gEchoes.push_back({interface.mailboxName, response->fetchResult->uid, response->fetchResult->gmailLabels});
            keepLatest(gEchoes);
        }
    }
}

// The worker's order: a higher priority first, equal priorities as they came (clamped to what a
// queue priority holds).
ns::QueuePriority queuePriorityOf(int64_t priority) {
    // Clamping comes before the narrowing cast, which could otherwise turn a large priority into a
    // negative one: 3000000000 becomes 2147483647 and still sorts as high.
    return static_cast<ns::QueuePriority>(std::clamp<int64_t>(priority, INT32_MIN, INT32_MAX));
}

void doCommandBlock(objc::Object* manager, const std::string& mailbox, bool synchronously, int64_t priority,
                    const std::string& description, const MailboxCommandBlock& block) {
    {
        // Recorded when the block is given, not when it runs, so the list shows the order of
        // requests even where priorities change the order of execution.
        std::lock_guard guard(gLock);
        gTasks.push_back({mailbox, priority, description, synchronously});
        keepLatest(gTasks);
    }
    // Holds the manager alive until a queued block has run, which may be long after this call
    // returned.
    auto owner = manager->shared_from_this();
    auto worker = workerOf(manager, mailbox);
    // Captures by value because an asynchronous run outlives this function's arguments.
    auto run = [owner, mailbox, block, worker] {
        const auto* outer = tCurrentWorker;
        tCurrentWorker = worker.get();
        ServerInterfaceRef interface;
        // std::function::target finds the wrapper only if the block was built directly from an
        // OwnConnectionBlock; wrapped in another lambda it would get a connection like any other
        // block.
        if (block.target<OwnConnectionBlock>()) {
            interface = objc::createInstance<IMAPServerInterface>(IMAPServerInterface::cls());
            interface->mailboxName = mailbox;
        } else {
            interface = interfaceFor(owner.get(), mailbox);
        }
        // An exception stops here, so the logout and the reset of tCurrentWorker below still
        // happen and a synchronous caller is still woken.
        try {
            if (block) block(interface);
        } catch (...) {
            ns::logUncaughtException("IMAP mailbox block");
        }
        actOnStoreEchoes(*interface);
        if (interface->connection) interface->connection->logout();
        // Puts back the previous value rather than null, since a nested synchronous block returns
        // into an outer one that is still running on this worker.
        tCurrentWorker = outer;
    };
    // A block given from its own worker runs at once: waiting for itself would never end.
    if (synchronously && tCurrentWorker == worker.get()) {
        run();
        return;
    }
    if (!synchronously) {
        worker->addOperation(run, queuePriorityOf(priority));
        return;
    }
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    // Capturing locals by reference is fine here because this function does not return before
    // finished is set.
    worker->addOperation(
        [&] {
            run();
            // Notifying with the lock held keeps the waiter from returning, and destroying the
            // condition variable, while notify_all is still using it.
            std::lock_guard guard(lock);
            finished = true;
            done.notify_all();
        },
        queuePriorityOf(priority));
    std::unique_lock guard(lock);
    ns::waitForWork(guard, done, [&] { return finished; });
}

class ActivityMonitor : public objc::Object {
public:
    explicit ActivityMonitor(objc::Class c) : Object(c) {}
};

objc::Class monitorClass() {
    static objc::Class c = objc::ClassBuilder("MCActivityMonitor", "NSObject")
                               .instancesAre<ActivityMonitor>()
                               .classMethod("currentMonitor",
                                            [](objc::Class cls) -> std::shared_ptr<objc::Object> {
                                                static const auto monitor = objc::createInstance<ActivityMonitor>(cls);
                                                return monitor;
                                            })
                               .method("setStatusMessage:percentDone:",
                                       [](objc::Object*, std::string text, double done) {
                                           std::lock_guard guard(gLock);
                                           gStatuses.emplace_back(std::move(text), done);
                                           keepLatest(gStatuses);
                                       })
                               .registerClass();
    return c;
}

}  // namespace

objc::Class IMAPServerInterface::cls() {
    static objc::Class c = objc::ClassBuilder("IMAPServerInterface", "NSObject")
                               .instancesAre<IMAPServerInterface>()
                               .method("connection", [](IMAPServerInterface* self) { return self->connection; })
                               .method("mailboxName", [](IMAPServerInterface* self) { return self->mailboxName; })
                               .method("executeClientCommand:",
                                       [](IMAPServerInterface* self, std::shared_ptr<objc::Object> command) {
                                           if (!command || !self->connection) return false;
                                           // Added before sending, so the responses of a command
                                           // whose send reports failure are still looked at
                                           // afterwards. Without a connection nothing is added.
                                           self->executed.push_back(command);
                                           return objc::send<bool>(self->connection, "_sendCommand:", command);
                                       })
                               .registerClass();
    return c;
}

void registerIMAPMailboxWorkerClasses() {
    IMAPServerInterface::cls();
    monitorClass();
    static std::once_flag storeMethods;
    std::call_once(storeMethods, [] {
        // The IMAP library store's messages: those of its mailbox row.
        objc::addMethod(hostClass("MFLibraryIMAPStore"), "copyOfAllMessages", [](MFMessageStore* self) {
            MessageList messages;
            auto mailbox = self->mailbox();
            if (!mailbox) return messages;
            for (uint64_t id : LibraryMessages::libraryIDsInMailbox(mailbox->mailboxID()))
                if (auto message = LibraryMessages::messageWithLibraryID(id)) messages.push_back(message);
            return messages;
        });
    });
    // Separate from the store's flag: if IMAPTaskManager is not registered yet, the function
    // returns with this flag unused, and a later call can still add the methods.
    static std::once_flag methods;
    objc::Class manager = objc::objc_getClass("IMAPTaskManager");
    if (!manager) return;
    std::call_once(methods, [manager] {
        objc::addMethod(manager, "doCommandBlockForMailbox:synchronously:priority:description:block:",
                        [](objc::Object* self, std::string mailbox, bool synchronously, int64_t priority,
                           std::string description, MailboxCommandBlock block) {
                            doCommandBlock(self, mailbox, synchronously, priority, description, block);
                        });
        if (objc::Class account = objc::objc_getClass("MFIMAPAccount"))
            objc::addMethod(account, "doCommandBlockForMailbox:synchronously:priority:description:block:",
                            [](MFMailAccount* self, std::string mailbox, bool synchronously, int64_t priority,
                               std::string description, MailboxCommandBlock block) {
                                if (auto manager = taskManagerOfAccount(self))
                                    doCommandBlock(manager.get(), mailbox, synchronously, priority, description, block);
                            });
    });
}

void waitForMailboxWorkers() {
    // A block may give another one to a worker: wait until a round finds nothing running.
    for (;;) {
        std::vector<std::shared_ptr<ns::OperationQueue>> workers;
        {
            // The lock covers only the copying of the queue pointers. Waiting happens after its
            // release, because running blocks need gLock to finish.
            std::lock_guard guard(gLock);
            for (const auto& [key, worker] : gWorkers)
                if (worker->operationCount() > 0) workers.push_back(worker);
        }
        if (workers.empty()) return;
        for (const auto& worker : workers) worker->waitUntilAllOperationsAreFinished();
    }
}

std::vector<MailboxTaskRecord> mailboxTaskRecords() {
    std::lock_guard guard(gLock);
    return gTasks;
}

std::vector<std::pair<std::string, double>> activityMonitorStatuses() {
    std::lock_guard guard(gLock);
    return gStatuses;
}

std::vector<StoreEchoRecord> handledStoreEchoes() {
    std::lock_guard guard(gLock);
    return gEchoes;
}

void clearActivityMonitorRecords() {
    std::lock_guard guard(gLock);
    gStatuses.clear();
    gTasks.clear();
    gEchoes.clear();
}

}  // namespace mail
