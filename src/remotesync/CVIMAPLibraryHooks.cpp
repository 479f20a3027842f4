/*
 * Keeps the host's library and its queued work in step when a message's UID changes, and guards
 * two host calls, connecting and compacting. UID changes go to the database as a batch with a
 * result for each message, while waiting sync tasks are rewritten separately by a call on the task
 * manager. A connect asked for on the main thread runs on a worker while the main run loop keeps
 * turning. The replaced methods reach the host's implementation by sending their own `CV`
 * selector.
 */
#include "src/remotesync/CVIMAPLibraryHooks.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// One statement stepped with its two values bound (and reset for the next use); true when it ran
// to its end.
bool stepBound(sqlite3_stmt* statement, int64_t first, int64_t second) {
    // A statement that could not be prepared is null and counts as a failed step, which is why the
    // callers do not check the prepare calls.
    if (!statement) return false;
    sqlite3_bind_int64(statement, 1, first);
    sqlite3_bind_int64(statement, 2, second);
    // An UPDATE returns no rows, so its first step ends in SQLITE_DONE, also when no row matched;
    // true therefore means that it ran, not that a row changed.
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    // SQLite refuses new bindings on a stepped statement until it is reset, and the same statement
    // serves the whole batch.
    sqlite3_reset(statement);
    return done;
}

// The messages' UIDs rewritten in the host library in one transaction (one flush for a whole
// batch). Each message's two rows change together or not at all; a descendant id is cleared only
// after both are written.
std::vector<bool> updateUids(const std::vector<uint32_t>& uids, const mail::MessageList& messages) {
    // Lists of unequal length are cut to the shorter one; null messages keep their place and stay
    // false in the result.
    const size_t count = std::min(uids.size(), messages.size());
    std::vector<bool> written(count, false);
    std::vector<uint64_t> descendants(count, 0);
    // An id of 0 means that the message has no descendant, and its second UPDATE is skipped.
    for (size_t i = 0; i < count; ++i)
        if (messages[i] && objc::respondsToSelector(messages[i], "_cvDescendentLibraryId"))
            descendants[i] = objc::send<uint64_t>(messages[i], "_cvDescendentLibraryId");
    CVLogBug(717, "ExecuteLibraryBlock for cvUpdateUid:forMessage:");
    mail::LibraryDatabase::executeBlock(
        [&](mail::MFLibraryConnection& connection) {
            sqlite3* db = connection.db();
            if (!db) return false;
            sqlite3_stmt* uidRow = nullptr;
            sqlite3_stmt* copyRow = nullptr;
            sqlite3_prepare_v2(db, "UPDATE imap_messages SET uid = ? WHERE message = ?", -1, &uidRow, nullptr);
            for (size_t i = 0; i < count; ++i) {
                if (!messages[i]) continue;
                // A savepoint for each message undoes that message alone. If the second of two
                // messages fails at its copy row, its new UID is taken back, the first one's
                // stays, and the result is {true, false}. When no savepoint can be opened, the
                // rest of the batch stays false.
                if (sqlite3_exec(db, "SAVEPOINT cv_update_uid", nullptr, nullptr, nullptr) != SQLITE_OK) break;
                const auto libraryID = static_cast<int64_t>(objc::send<uint64_t>(messages[i], "libraryID"));
                bool done = stepBound(uidRow, uids[i], libraryID);
                if (done && descendants[i] != 0) {
                    // Prepared at the first message that has a descendant and then reused for the
                    // others.
                    if (!copyRow)
                        sqlite3_prepare_v2(db,
                                           "UPDATE imap_copy_action_messages SET source_message_uid = ? WHERE "
                                           "destination_message = ?",
                                           -1, &copyRow, nullptr);
                    done = stepBound(copyRow, uids[i], static_cast<int64_t>(descendants[i]));
                }
                if (!done) {
                    CVLogAlways("error updating imap_messages");
                    sqlite3_exec(db, "ROLLBACK TO cv_update_uid", nullptr, nullptr, nullptr);
                }
                // ROLLBACK TO undoes the changes but leaves the savepoint open, so the release is
                // needed on both paths; otherwise the next message's savepoint would nest inside
                // this one.
                sqlite3_exec(db, "RELEASE cv_update_uid", nullptr, nullptr, nullptr);
                written[i] = done;
            }
            // Finalizing a null statement does nothing, so a failed or skipped prepare needs no
            // case of its own.
            sqlite3_finalize(uidRow);
            sqlite3_finalize(copyRow);
            return true;
        },
        true, true, false);
    CVLogBug(717, "ExecuteLibraryBlock for cvUpdateUid:forMessage: FINISHED");
    // A message whose rows were not written keeps its descendant id.
    for (size_t i = 0; i < count; ++i)
        if (written[i] && descendants[i] != 0) objc::send(messages[i], "set_cvDescendentLibraryId:", uint64_t{0});
    return written;
}

bool updateUid(objc::Class, uint32_t uid, mail::MessageRef message) {
    if (!message) return false;
    return updateUids({uid}, {message}).at(0);
}

// Moves queued work from one UID to another, so that copies and flag changes still waiting name
// the message by its new UID. The two UIDs are expected to differ, because the new entry is put in
// before the old one is erased.
void updatePendingTasks(objc::Object* self, uint32_t from, uint32_t to) {
    if (!objc::respondsToSelector(self, "taskList")) return;
    auto list = objc::send<ObjectRef>(self, "taskList");
    if (!list) return;
    // Walks a copy of the task list, not the list itself.
    const mail::TaskList tasks = objc::send<mail::TaskList>(list, "copyOfListForKey:", std::string("networkPriority"));
    for (const auto& task : tasks) {
        if (!task || objc::class_getName(objc::object_getClass(task.get())) != "IMAPLocalActionSyncTask") continue;
        for (const auto& action : objc::send<mail::TaskList>(task, "messageActions")) {
            if (!action) continue;
            const std::string kind = objc::class_getName(objc::object_getClass(action.get()));
            if (kind == "IMAPCopyMessageAction") {
                auto destinations = objc::send<mail::DestinationsByUID>(action, "destinationMessagesBySourceUIDs");
                auto it = destinations.find(from);
                if (it == destinations.end()) continue;
                // With `from` 5 and `to` 9, {5: m} becomes {9: m}. The value is taken over before
                // the erase because `it` points into the old entry; an entry already under `to` is
                // replaced.
                destinations[to] = it->second;
                destinations.erase(from);
                // The map changed here is a local copy, so the action sees the change only through
                // this setter. The UID set below works the same way.
                objc::send(action, "setDestinationMessagesBySourceUIDs:", destinations);
            } else if (kind == "IMAPFlagChangeMessageAction") {
                auto uids = objc::send<mail::UIDSet>(action, "uids");
                if (!uids.count(from)) continue;
                uids.insert(to);
                uids.erase(from);
                objc::send(action, "setUids:", uids);
            }
        }
    }
}

// True while a connect wait is turning the run loop; only the main thread gets as far as using it.
thread_local bool tWaitingForConnect = false;

// Off the main thread the host's connect simply runs in place. On it, the connect goes to a worker
// and this call still returns only when the result is there, with no time limit of its own.
bool connectToServer(objc::Object* self) {
    if (!ns::Thread::isMainThread()) return objc::send<bool>(self, "CVconnectToServer");
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool result = false;
    };
    // Worker and waiter each own a reference, so the lock and the condition last until both have
    // let go.
    auto shared = std::make_shared<Shared>();
    // Holds the task manager alive for as long as the worker uses it.
    ObjectRef manager = self->shared_from_this();
    const bool started = ns::Thread::startDetached("IMAP connect", [shared, manager] {
        // The connect runs before the lock is taken, so the waiter's short checks do not block for
        // as long as the server takes.
        const bool result = objc::send<bool>(manager, "CVconnectToServer");
        std::lock_guard guard(shared->lock);
        shared->result = result;
        shared->finished = true;
        shared->done.notify_all();
    });
    if (!started) {
        // No thread to spare (the process's limit): the connect fails, as one the server refused,
        // rather than hold the main thread for the server.
        CVLogAlways("no thread to connect to the server: not connected");
        return false;
    }
    // A connect asked for from inside this wait's run-loop turn waits without turning it again.
    const bool spin = !tWaitingForConnect;
    tWaitingForConnect = true;
    for (;;) {
        {
            std::unique_lock guard(shared->lock);
            if (shared->finished) break;
        }
        // Turned without holding the lock, since the worker needs the lock to report and the turn
        // may run other code, even another connect.
        if (spin) ns::RunLoop::main().runOnce(0.2);
        std::unique_lock guard(shared->lock);
        // The predicate covers a notification sent while the run loop was turning, and the 100 ms
        // limit brings the loop back to its next turn.
        shared->done.wait_for(guard, std::chrono::milliseconds(100), [&] { return shared->finished; });
        if (shared->finished) break;
    }
    // Only the outermost wait clears the flag; a nested one would otherwise clear it while the
    // outer wait is still going on.
    if (spin) tWaitingForConnect = false;
    std::lock_guard guard(shared->lock);
    return shared->result;
}

// Stops only for an account that says it is a Gmail account. Without a mailbox, an account or an
// answer to that question, the path goes on to the host's compaction.
void compactMailbox(objc::Class self, std::string path) {
    objc::Class mailboxClass = objc::objc_getClass("MFMailbox");
    auto mailbox = mailboxClass && objc::respondsToSelector(mailboxClass, "mailboxFromPath:")
                       ? objc::send<mail::MailboxRef>(mailboxClass, "mailboxFromPath:", path)
                       : nullptr;
    auto account = mailbox && objc::respondsToSelector(mailbox, "account")
                       ? objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account")
                       : nullptr;
    // Compaction would drop a Gmail mailbox's copies whose labels the re-append keeps elsewhere.
    if (account && objc::respondsToSelector(account, "cvIsGmailAccount") &&
        objc::send<bool>(account, "cvIsGmailAccount")) {
        CVLogBug(717, "\t\t✳️ called to compact a gmail mailbox! -- ignoring %s", path.c_str());
        return;
    }
    objc::send(self, "CVcompactMailbox:", path);
}

}  // namespace

// The local static registers the class once, at the first call, and later calls return the same
// class.
objc::Class CVIMAPLibraryInterfaceHooksClass() {
    static objc::Class cls = objc::ClassBuilder("MFIMAPLibraryInterface_CV", CVSwizzle::cls())
                                 .classMethod("cvUpdateUid:forMessage:", updateUid)
                                 .classMethod("cvUpdateUids:forMessages:",
                                              [](objc::Class, std::vector<uint32_t> uids, mail::MessageList messages) {
                                                  return updateUids(uids, messages);
                                              })
                                 .classMethod("CVcompactMailbox:", compactMailbox)
                                 .protocol("MFIMAPLibraryInterface_CV_10_12_MIN", {"+CVcompactMailbox:"})
                                 .registerClass();
    return cls;
}

objc::Class CVIMAPTaskManagerHooksClass() {
    static objc::Class cls = objc::ClassBuilder("IMAPTaskManager_CV", CVSwizzle::cls())
                                 .method("cvUpdatePendingTasksFromUid:toUid:", updatePendingTasks)
                                 .method("CVconnectToServer", connectToServer)
                                 .protocol("IMAPTaskManager_CV_10_11_MIN", {"-CVconnectToServer"})
                                 .registerClass();
    return cls;
}
