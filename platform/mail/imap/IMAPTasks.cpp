/*
 * Holds the per-account IMAP state behind the host's task classes and registers those classes with
 * the runtime. An account carries its connection, and its task manager the task lists, as
 * associated objects made on first need. connectIMAPAccounts sends -connectToServer to the
 * managers, which leads through connectedAccountConnection to a login with the password read from
 * the account's file. The make functions and addQueuedTask register the classes first, then fill
 * in the actions and lists that the runtime methods later copy out. Compaction requests are only
 * recorded. One recursive lock guards this shared state.
 */
#include "platform/mail/imap/IMAPTasks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/foundation/FileReading.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/ServerAccounts.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPMailboxWorkers.h"
#include "platform/mail/imap/IMAPStoreOperations.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

// The address of this variable is the key for the associated connection; its value is not read. It
// has to stay a separate object from kTaskListKey, or the two associations could no longer be told
// apart.
const char kConnectionKey = 0;
const char kTaskListKey = 0;
// Recursive because functions here call each other while holding it: addQueuedTask calls
// taskListOf, and connectedAccountConnection calls accountConnection. A plain mutex would deadlock
// there. It also guards the collections inside the actions and the recorded compactions.
std::recursive_mutex gTasksLock;  // the accounts' connections and task lists

// The lists by key, such as "networkPriority". addQueuedTask is what fills them; readers get
// copies through -copyOfListForKey:.
class TaskListObject : public objc::Object {
public:
    explicit TaskListObject(objc::Class c) : Object(c) {}
    std::map<std::string, TaskList> lists;
};

class LocalActionTask : public objc::Object {
public:
    explicit LocalActionTask(objc::Class c) : Object(c) {}
    TaskList actions;
};

// One C++ type behind two runtime classes. IMAPCopyMessageAction exposes only the destinations and
// IMAPFlagChangeMessageAction only the uids, so the other field stays empty in each.
class MessageAction : public objc::Object {
public:
    explicit MessageAction(objc::Class c) : Object(c) {}
    DestinationsByUID destinations;
    UIDSet uids;
};

objc::Class taskListClass() {
    static objc::Class c = objc::ClassBuilder("IMAPTaskList", "NSObject")
                               .instancesAre<TaskListObject>()
                               .method("copyOfListForKey:",
                                       [](TaskListObject* self, std::string key) {
                                           // find rather than operator[], so that asking for an
                                           // unknown key answers an empty list without adding that
                                           // key. The copy is made under the lock, and tasks
                                           // queued later do not show up in it.
                                           std::lock_guard guard(gTasksLock);
                                           auto it = self->lists.find(key);
                                           return it == self->lists.end() ? TaskList{} : it->second;
                                       })
                               .registerClass();
    return c;
}

objc::Class localActionTaskClass() {
    static objc::Class c = objc::ClassBuilder("IMAPLocalActionSyncTask", "NSObject")
                               .instancesAre<LocalActionTask>()
                               .method("messageActions",
                                       [](LocalActionTask* self) {
                                           std::lock_guard guard(gTasksLock);
                                           return self->actions;
                                       })
                               .registerClass();
    return c;
}

objc::Class copyActionClass() {
    static objc::Class c = objc::ClassBuilder("IMAPCopyMessageAction", "NSObject")
                               .instancesAre<MessageAction>()
                               .method("destinationMessagesBySourceUIDs",
                                       [](MessageAction* self) {
                                           // Answers a copy of the map. A change to it reaches the
                                           // action only when the whole map is handed back through
                                           // the setter.
                                           std::lock_guard guard(gTasksLock);
                                           return self->destinations;
                                       })
                               .method("setDestinationMessagesBySourceUIDs:",
                                       [](MessageAction* self, DestinationsByUID destinations) {
                                           std::lock_guard guard(gTasksLock);
                                           self->destinations = std::move(destinations);
                                       })
                               .registerClass();
    return c;
}

objc::Class flagChangeActionClass() {
    static objc::Class c = objc::ClassBuilder("IMAPFlagChangeMessageAction", "NSObject")
                               .instancesAre<MessageAction>()
                               .method("uids",
                                       [](MessageAction* self) {
                                           std::lock_guard guard(gTasksLock);
                                           return self->uids;
                                       })
                               .method("setUids:",
                                       [](MessageAction* self, UIDSet uids) {
                                           std::lock_guard guard(gTasksLock);
                                           self->uids = std::move(uids);
                                       })
                               .registerClass();
    return c;
}

// Paths from both +[MFIMAPLibraryInterface compactMailbox:] and the store's -compactMailbox: end
// up here, in order of arrival and with duplicates kept. The reference is to the shared vector
// itself, so callers hold gTasksLock for as long as they use it.
std::vector<std::string>& compactions() {
    static std::vector<std::string> paths;
    return paths;
}

MessageList& compactedMessageList() {
    static MessageList messages;
    return messages;
}

// Finds the manager's list object or attaches a new one. Lookup and creation happen under one
// lock, so two threads cannot each attach a list and lose the tasks queued in the first.
std::shared_ptr<TaskListObject> taskListOf(objc::Object* manager) {
    std::lock_guard guard(gTasksLock);
    if (auto list = objc::associatedValue<std::shared_ptr<TaskListObject>>(manager, &kTaskListKey)) return *list;
    auto list = objc::createInstance<TaskListObject>(taskListClass());
    objc::objc_setAssociatedObject(manager, &kTaskListKey, list);
    return list;
}

// Reads the password only from a file owned by the effective user with no group or other
// permission bits. Mode 0600 passes, since 0600 & 077 is 0; mode 0640 leaves 040 and is refused.
// Line ends at the end of the text are dropped, so "abc\r\n" gives "abc", while other trailing
// blanks stay part of the password. On failure *why is written unconditionally, so it must not be
// null.
std::optional<std::string> passwordOf(const AccountInfo& info, std::string* why) {
    struct stat st {};
    if (info.passwordFile.empty() || stat(info.passwordFile.c_str(), &st) != 0 || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        *why =
            "the password file of \"" + info.name + "\" must exist, belong to this user and be readable by nobody else";
        return std::nullopt;
    }
    ns::Error error;
    auto text = ns::readRegularFile(info.passwordFile, {4096, true}, &error);
    if (!text) {
        *why = "the password file of \"" + info.name + "\": " + error.message;
        return std::nullopt;
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return text;
}

}  // namespace

std::shared_ptr<IMAPConnection> accountConnection(objc::Object* account) {
    std::lock_guard guard(gTasksLock);
    if (!account) return nullptr;
    return objc::associatedValue<std::shared_ptr<IMAPConnection>>(account, &kConnectionKey).value_or(nullptr);
}

namespace {

// A connection of the account's, logged in; `keep` makes it the account's own.
std::shared_ptr<IMAPConnection> loggedInConnection(MFMailAccount* mailAccount, bool keep, std::string* why) {
    const AccountInfo info = mailAccount->info();
    auto password = passwordOf(info, why);
    if (!password) return nullptr;
    auto connection = keep ? IMAPConnection::makeKeptBy(mailAccount->shared_from_this())
                           : IMAPConnection::make(mailAccount->shared_from_this());
    // Attached before the login is tried, so accountConnection can answer a connection whose login
    // has failed or is still to come. That is why connectedAccountConnection asks isConnected
    // before it hands one out.
    if (keep) objc::objc_setAssociatedObject(mailAccount, &kConnectionKey, connection);
    ns::Error error;
    // A port of zero or less counts as not set and becomes 143, the standard IMAP port.
    if (!connection->connectAndLogin({.host = info.host,
                                      .port = static_cast<uint16_t>(info.port > 0 ? info.port : 143),
                                      .user = info.user,
                                      .password = *password,
                                      .displayName = info.name},
                                     &error)) {
        *why = "account \"" + info.name + "\": " + error.message;
        return nullptr;
    }
    // The account knows what its server offers once connected (a Gmail server says X-GM-EXT-1).
    setIMAPCapabilities(mailAccount, connection->capabilities());
    return connection;
}

}  // namespace

std::shared_ptr<IMAPConnection> connectedAccountConnection(objc::Object* account, std::string* why) {
    // Held through the whole login, so a second thread asking for the same account waits and then
    // finds the connection the first one made instead of opening another.
    std::lock_guard guard(gTasksLock);
    auto* mailAccount = dynamic_cast<MFMailAccount*>(account);
    if (!mailAccount) {
        *why = "not a mail account";
        return nullptr;
    }
    if (auto connection = accountConnection(account); connection && connection->isConnected()) {
        // A connection the server ended while it was idle (a restart of the server) is made anew
        // once, rather than failing the command that finds it so.
        if (connection->isStillOpen()) return connection;
        // Falls through to a new login. The new connection then takes the place of this one under
        // the account's key.
        connection->logout();
    }
    auto connection = loggedInConnection(mailAccount, true, why);
    // Told of failure as well as success, so a failed reconnect also clears the manager's
    // connected state.
    setTaskManagerConnected(account, connection != nullptr);
    return connection;
}

// Passes keep as false, so the account's associated connection is not replaced, and the task
// manager's connected state is left as it was.
std::shared_ptr<IMAPConnection> separateAccountConnection(objc::Object* account, std::string* why) {
    auto* mailAccount = dynamic_cast<MFMailAccount*>(account);
    if (!mailAccount) {
        *why = "not a mail account";
        return nullptr;
    }
    return loggedInConnection(mailAccount, false, why);
}

void registerIMAPTaskClasses() {
    // The initializer of a static local runs once, even with several threads calling, so these
    // classes and methods are added a single time.
    static const bool done = [] {
        registerIMAPConnectionClasses();
        taskListClass();
        localActionTaskClass();
        copyActionClass();
        flagChangeActionClass();
        // The host's IMAP library interface: compaction of a mailbox by its path (recorded).
        if (!objc::objc_getClass("MFIMAPLibraryInterface"))
            objc::ClassBuilder("MFIMAPLibraryInterface", "NSObject")
                .classMethod("compactMailbox:",
                             [](objc::Class, std::string path) {
                                 std::lock_guard guard(gTasksLock);
                                 compactions().push_back(std::move(path));
                             })
                .registerClass();
        // The IMAP store's own compaction: of messages (up to 10.11) and of its mailbox (10.12
        // on), both recorded.
        objc::addMethod(hostClass("MFLibraryIMAPStore"), "compactMessages:", [](objc::Object*, MessageList messages) {
            std::lock_guard guard(gTasksLock);
            for (auto& message : messages) compactedMessageList().push_back(std::move(message));
        });
        // A null mailbox has no path to record and is passed over.
        objc::addMethod(hostClass("MFLibraryIMAPStore"), "compactMailbox:", [](objc::Object*, MailboxRef mailbox) {
            std::lock_guard guard(gTasksLock);
            if (mailbox) compactions().push_back(mailbox->fullPath());
        });
        // Tried only during the one-time block, so MFMailbox has to exist by the first call for
        // the method to be added. The lookup goes through the accounts in order and answers the
        // first mailbox whose full path is equal, or null.
        if (objc::Class mailbox = objc::objc_getClass("MFMailbox"))
            objc::addClassMethod(mailbox, "mailboxFromPath:", [](objc::Class, std::string path) -> MailboxRef {
                for (const auto& account : MFMailAccount::mailAccounts())
                    for (const auto& box : objc::send<MailboxList>(account, "allMailboxesEvenIfInactive:", true))
                        if (box && box->fullPath() == path) return box;
                return nullptr;
            });
        return true;
    }();
    (void)done;
    // The accounts' task manager class (ServerAccounts) learns its list and its connect once it exists.
    static std::once_flag managerMethods;
    // Looked up on each call. Returning before call_once leaves the flag unused, so a later call
    // can still add the methods once the manager class is there.
    objc::Class manager = objc::objc_getClass("IMAPTaskManager");
    if (!manager) return;
    registerIMAPMailboxWorkerClasses();
    registerIMAPStoreOperationClasses();
    std::call_once(managerMethods, [manager] {
        // Answered as a plain Object because the list's own type is private to this file; callers
        // reach it through -copyOfListForKey:.
        objc::addMethod(manager, "taskList",
                        [](objc::Object* self) { return std::shared_ptr<objc::Object>(taskListOf(self)); });
        // Answers just true or false; the reason for a failure stays in the local string. A
        // manager without an owning account answers false.
        objc::addMethod(manager, "connectToServer", [](objc::Object* self) {
            auto owner = accountOfTaskManager(self);
            std::string why;
            return owner && connectedAccountConnection(owner.get(), &why) != nullptr;
        });
    });
}

void connectIMAPAccounts() {
    registerIMAPTaskClasses();
    for (const auto& object : MFMailAccount::mailAccounts()) {
        auto account = std::dynamic_pointer_cast<MFMailAccount>(object);
        if (!account || account->info().kind != "IMAP" || !account->info().active) continue;
        // Sent as a runtime message rather than called directly, so a replaced -connectToServer is
        // the one that runs. The answer is not looked at: an account that fails to connect does
        // not keep the next ones from trying.
        if (auto manager = taskManagerOfAccount(account.get())) objc::send<bool>(manager, "connectToServer");
    }
}

std::vector<std::string> compactedMailboxPaths() {
    std::lock_guard guard(gTasksLock);
    return compactions();
}

void clearCompactedMailboxPaths() {
    std::lock_guard guard(gTasksLock);
    compactions().clear();
    compactedMessageList().clear();
}

MessageList compactedMessages() {
    std::lock_guard guard(gTasksLock);
    return compactedMessageList();
}

// Appends to the list under the key, creating the list at its first task, so tasks keep the order
// in which they were queued.
void addQueuedTask(objc::Object* account, const std::string& key, std::shared_ptr<objc::Object> task) {
    registerIMAPTaskClasses();
    auto manager = taskManagerOfAccount(account);
    std::lock_guard guard(gTasksLock);
    taskListOf(manager.get())->lists[key].push_back(std::move(task));
}

std::shared_ptr<objc::Object> makeLocalActionTask(TaskList actions) {
    registerIMAPTaskClasses();
    auto task = objc::createInstance<LocalActionTask>(localActionTaskClass());
    // Set without the lock, since no other thread can know the new object before it is returned.
    // The other make functions do the same.
    task->actions = std::move(actions);
    return task;
}

std::shared_ptr<objc::Object> makeCopyMessageAction(DestinationsByUID destinations) {
    registerIMAPTaskClasses();
    auto action = objc::createInstance<MessageAction>(copyActionClass());
    action->destinations = std::move(destinations);
    return action;
}

std::shared_ptr<objc::Object> makeFlagChangeMessageAction(UIDSet uids) {
    registerIMAPTaskClasses();
    auto action = objc::createInstance<MessageAction>(flagChangeActionClass());
    action->uids = std::move(uids);
    return action;
}

}  // namespace mail
