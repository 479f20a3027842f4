#include "src/remotesync/CVIMAPLibraryHooks.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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

// One statement with its two values bound; true when it ran to its end.
bool runBound(sqlite3* db, const char* sql, int64_t first, int64_t second) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_int64(statement, 1, first);
    sqlite3_bind_int64(statement, 2, second);
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    return done;
}

bool updateUid(objc::Class, uint32_t uid, mail::MessageRef message) {
    if (!message) return false;
    const uint64_t libraryID = objc::send<uint64_t>(message, "libraryID");
    const uint64_t descendant = objc::respondsToSelector(message, "_cvDescendentLibraryId")
                                    ? objc::send<uint64_t>(message, "_cvDescendentLibraryId")
                                    : 0;
    bool written = false;
    CVLogBug(717, "ExecuteLibraryBlock for cvUpdateUid:forMessage:");
    mail::LibraryDatabase::executeBlock(
        [&](mail::MFLibraryConnection& connection) {
            sqlite3* db = connection.db();
            if (!db || sqlite3_exec(db, "SAVEPOINT cv_update_uid", nullptr, nullptr, nullptr) != SQLITE_OK)
                return false;
            written = runBound(db, "UPDATE imap_messages SET uid = ? WHERE message = ?", uid,
                               static_cast<int64_t>(libraryID));
            if (written && descendant != 0)
                written = runBound(db,
                                   "UPDATE imap_copy_action_messages SET source_message_uid = ? WHERE "
                                   "destination_message = ?",
                                   uid, static_cast<int64_t>(descendant));
            if (!written) {
                CVLogAlways("error updating imap_messages");
                sqlite3_exec(db, "ROLLBACK TO cv_update_uid", nullptr, nullptr, nullptr);
            }
            sqlite3_exec(db, "RELEASE cv_update_uid", nullptr, nullptr, nullptr);
            return written;
        },
        true, true, false);
    CVLogBug(717, "ExecuteLibraryBlock for cvUpdateUid:forMessage: FINISHED");
    if (written && descendant != 0) objc::send(message, "set_cvDescendentLibraryId:", uint64_t{0});
    return written;
}

void updatePendingTasks(objc::Object* self, uint32_t from, uint32_t to) {
    if (!objc::respondsToSelector(self, "taskList")) return;
    auto list = objc::send<ObjectRef>(self, "taskList");
    if (!list) return;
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
                destinations[to] = it->second;
                destinations.erase(from);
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

thread_local bool tWaitingForConnect = false;

bool connectToServer(objc::Object* self) {
    if (!ns::Thread::isMainThread()) return objc::send<bool>(self, "CVconnectToServer");
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool result = false;
    };
    auto shared = std::make_shared<Shared>();
    ObjectRef manager = self->shared_from_this();
    std::thread([shared, manager] {
        const bool result = objc::send<bool>(manager, "CVconnectToServer");
        std::lock_guard guard(shared->lock);
        shared->result = result;
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    // A connect asked for from inside this wait's run-loop turn waits without turning it again.
    const bool spin = !tWaitingForConnect;
    tWaitingForConnect = true;
    for (;;) {
        {
            std::unique_lock guard(shared->lock);
            if (shared->finished) break;
        }
        if (spin) ns::RunLoop::main().runOnce(0.2);
        std::unique_lock guard(shared->lock);
        shared->done.wait_for(guard, std::chrono::milliseconds(100), [&] { return shared->finished; });
        if (shared->finished) break;
    }
    if (spin) tWaitingForConnect = false;
    std::lock_guard guard(shared->lock);
    return shared->result;
}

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

objc::Class CVIMAPLibraryInterfaceHooksClass() {
    static objc::Class cls = objc::ClassBuilder("MFIMAPLibraryInterface_CV", CVSwizzle::cls())
                                 .classMethod("cvUpdateUid:forMessage:", updateUid)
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
