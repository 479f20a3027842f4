/*
 * Finds which messages of an IMAP mailbox are not yet known and builds message objects for them,
 * in two passes over one sync task. The first pass fetches UIDs and flags, plus labels for Gmail,
 * and leaves the unknown UIDs on the task; the second fetches skeletons for those UIDs and turns
 * the answers into messages. The UIDs pass must therefore run before the skeleton pass.
 * Operations, commands and task talk through runtime selectors rather than direct calls, so a
 * hooked or replaced method takes part in the sync. Failed fetches never reach the task.
 */
#include "platform/mail/imap/IMAPSync.h"

#include <algorithm>
#include <mutex>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// The header fields a skeleton fetch asks for.
const std::vector<std::string> kSkeletonHeaders = {"From", "To", "Subject", "Date", "Message-ID"};

// Backs both the plain item class and the header-field item class. A plain item leaves fields
// empty and has just its command string.
class FetchDataItem : public objc::Object {
public:
    explicit FetchDataItem(objc::Class c) : Object(c) {}
    std::string command;
    std::vector<std::string> fields;
};

class FetchCommand : public objc::Object {
public:
    explicit FetchCommand(objc::Class c) : Object(c) {}
    FetchDataItems items;
};

// State shared by the two operations of one sync. The account is held weakly, so a task does not
// keep it alive and its users must lock it first; the store and connection are held strongly.
class SyncTask : public objc::Object {
public:
    explicit SyncTask(objc::Class c) : Object(c) {}
    std::weak_ptr<objc::Object> account;
    std::string mailbox;
    ObjectRef store;
    IMAPConnectionRef connection;
    // known is what the caller already has, needingSkeletons is written by the UIDs pass and read
    // by the skeleton pass, and toDelete is held for the accessor pair.
    UIDSet known, needingSkeletons, toDelete;
    MessageList newMessages;
};

// Holds its task strongly while the task keeps no pointer back, so the two form no ownership
// cycle.
class SkeletonOperation : public objc::Object {
public:
    explicit SkeletonOperation(objc::Class c) : Object(c) {}
    std::shared_ptr<SyncTask> task;
    UIDSet uids;
    FetchResults responses;
    // Tells a completed fetch with no results from one that failed or never started; responses is
    // empty in all of these cases.
    bool answered = false;
    ns::Error error;
};

class UIDsOperation : public objc::Object {
public:
    explicit UIDsOperation(objc::Class c) : Object(c) {}
    std::shared_ptr<SyncTask> task;
    FetchResults responses;  // the answers the host took
    int64_t unanswered = 0;  // answers it could not take
    bool answered = false;
    ns::Error error;
};

// The message flag bits of the IMAP flags a new message arrives with.
uint64_t flagBits(const std::vector<std::string>& flags) {
    // Names are matched exactly, case included, and others add nothing: \Seen with \Flagged gives
    // 0x1 | 0x10 = 0x11, while a keyword leaves the bits as they are.
    uint64_t bits = 0;
    for (const auto& flag : flags) {
        if (flag == "\\Seen") bits |= 0x1;
        if (flag == "\\Deleted") bits |= 0x2;
        if (flag == "\\Flagged") bits |= 0x10;
    }
    return bits;
}

// Whether a message's answer carries what the host reads for the item: the item's own result. An
// item of a command string the host does not read (another program's) is never answered.
bool answers(const FetchResultRef& result, const ObjectRef& response, const std::string& item) {
    // UID 0 stands for an answer without a UID, as IMAP UIDs start at 1.
    if (item == "UID") return result->uid != 0;
    if (item == "FLAGS") return result->hasFlags;
    // Labels are asked of the response object, not the parsed result, so a replaced selector
    // decides. An empty label list still counts as an answer; only a missing one does not.
    if (item == "X-GM-LABELS")
        return objc::send<std::optional<std::vector<std::string>>>(response, "gmailLabelsFetchResult").has_value();
    return false;
}

// Fields From and To give "BODY.PEEK[HEADER.FIELDS (From To)]". PEEK matters: a plain BODY fetch
// would mark the messages as seen on the server.
std::string bodyCommand(const std::vector<std::string>& fields) {
    std::string text = "BODY.PEEK[HEADER.FIELDS (";
    for (size_t i = 0; i < fields.size(); ++i) text += (i ? " " : "") + fields[i];
    return text + ")]";
}

objc::Class itemClass() {
    static objc::Class c = objc::ClassBuilder("IMAPFetchDataItem", "NSObject")
                               .instancesAre<FetchDataItem>()
                               .method("commandString", [](FetchDataItem* self) { return self->command; })
                               .classMethod("gmailLabelsDataItem",
                                            [](objc::Object*) {
                                                // Built on the first call and shared by later
                                                // callers, so changing it changes it for all of
                                                // them. Building it while the class is being
                                                // registered would re-enter itemClass() before its
                                                // static is ready.
                                                static const ObjectRef item = makeFetchDataItem("X-GM-LABELS");
                                                return item;
                                            })
                               .registerClass();
    return c;
}

objc::Class bodyItemClass() {
    // Calling itemClass() here registers the parent first and lets a header item inherit
    // commandString. The added fieldNames selector is how fetchItemsOfCommand tells the two kinds
    // apart.
    static objc::Class c = objc::ClassBuilder("IMAPFetchBodyDataItem", itemClass())
                               .instancesAre<FetchDataItem>()
                               .method("initWithHeaderFieldNames:",
                                       [](FetchDataItem* self, std::vector<std::string> names) {
                                           self->fields = std::move(names);
                                           // The command string is derived from the fields once,
                                           // here, so both must be set together to stay in step.
                                           self->command = bodyCommand(self->fields);
                                           return true;
                                       })
                               .method("fieldNames", [](FetchDataItem* self) { return self->fields; })
                               .registerClass();
    return c;
}

objc::Class commandClass() {
    static objc::Class c =
        objc::ClassBuilder("IMAPFetchCommand", "NSObject")
            .instancesAre<FetchCommand>()
            .method("dataItems", [](FetchCommand* self) { return self->items; })
            .method("setDataItems:", [](FetchCommand* self, FetchDataItems items) { self->items = std::move(items); })
            .method("addDataItem:", [](FetchCommand* self, ObjectRef item) { self->items.push_back(std::move(item)); })
            .method("addMessageUidsAndFlagsDataItems",
                    [](FetchCommand* self) {
                        // Items are added by sending addDataItem: rather than by touching the
                        // vector, so a replacement of that method sees the standard items too.
                        for (const char* name : {"UID", "FLAGS"})
                            objc::send(self, "addDataItem:", makeFetchDataItem(name));
                    })
            .method("addMessageSkeletonDataItems",
                    [](FetchCommand* self) {
                        for (const char* name : {"UID", "FLAGS", "RFC822.SIZE", "INTERNALDATE"})
                            objc::send(self, "addDataItem:", makeFetchDataItem(name));
                        auto body = objc::class_createInstance(bodyItemClass());
                        objc::send<bool>(body, "initWithHeaderFieldNames:", kSkeletonHeaders);
                        objc::send(self, "addDataItem:", body);
                    })
            .registerClass();
    return c;
}

// Null when the object is null or is not a SyncTask, which callers must check.
std::shared_ptr<SyncTask> taskOf(const ObjectRef& task) { return std::dynamic_pointer_cast<SyncTask>(task); }

objc::Class operationClass() {
    static objc::Class c =
        objc::ClassBuilder("IMAPSyncSkeletonsOperation", "NSObject")
            .instancesAre<SkeletonOperation>()
            .method("delegate", [](SkeletonOperation* self) { return ObjectRef(self->task); })
            .method("uids", [](SkeletonOperation* self) { return self->uids; })
            .method("fetchResponses", [](SkeletonOperation* self) { return self->responses; })
            .method("main",
                    [](SkeletonOperation* self) {
                        // An early return leaves answered false and error empty, which
                        // runSkeletonSync reports as "no connection". The empty set must stop here
                        // because the UIDs operation uses an empty set for a fetch that names no
                        // messages.
                        if (!self->task || !self->task->connection || self->uids.empty()) return;
                        auto command = objc::createInstance<FetchCommand>(commandClass());
                        objc::send(command, "addMessageSkeletonDataItems");
                        // A fetch the server did not answer whole is no empty answer: the task
                        // takes nothing from it.
                        auto results =
                            self->task->connection->uidFetch(self->uids, fetchItemsOfCommand(command), &self->error);
                        if (!results) return;
                        self->answered = true;
                        self->responses = std::move(*results);
                        // The responses are stored before this send, so a task method that reads
                        // fetchResponses from the operation sees the same list as its argument.
                        objc::send(self->task, "syncSkeletonsOperationFinished:withFetchResponses:serverInterface:",
                                   self->shared_from_this(), self->responses, ObjectRef(self->task->connection));
                    })
            .registerClass();
    return c;
}

objc::Class uidsOperationClass() {
    static objc::Class c =
        objc::ClassBuilder("IMAPSyncUIDsFlagsAndLabelsOperation", "NSObject")
            .instancesAre<UIDsOperation>()
            .method("delegate", [](UIDsOperation* self) { return ObjectRef(self->task); })
            .method("fetchResponses", [](UIDsOperation* self) { return self->responses; })
            .method("unansweredResponses", [](UIDsOperation* self) { return self->unanswered; })
            .method("handleResponse:forCommand:",
                    [](UIDsOperation* self, ObjectRef response, ObjectRef command) {
                        // A null response, or one without a fetch result, is dropped without being
                        // counted as unanswered.
                        auto result = response ? objc::send<FetchResultRef>(response, "uidFetchResult") : nullptr;
                        if (!result) return;
                        // A response is taken whole or not at all, and counted once however many
                        // items it lacks. With UID and FLAGS asked, a response holding just the
                        // UID raises unanswered by 1 and stays out of responses, so the task never
                        // learns of that UID in this pass.
                        for (const auto& item : objc::send<FetchDataItems>(command, "dataItems"))
                            if (!answers(result, response, objc::send<std::string>(item, "commandString"))) {
                                ++self->unanswered;
                                return;
                            }
                        self->responses.push_back(result);
                    })
            .method(
                "main",
                [](UIDsOperation* self) {
                    if (!self->task || !self->task->connection) return;
                    auto command = objc::createInstance<FetchCommand>(commandClass());
                    objc::send(command, "addMessageUidsAndFlagsDataItems");
                    // X-GM-LABELS is a Gmail extension, so it is requested just for Gmail
                    // accounts; other servers may reject the whole fetch over an unknown item.
                    if (objc::send<bool>(self->task, "isGmail"))
                        objc::send(command, "addDataItem:", objc::send<ObjectRef>(itemClass(), "gmailLabelsDataItem"));
                    // No UIDs are named here, since the point of this pass is to discover them.
                    // The command is translated after the label item is added, so that item is
                    // part of the request.
                    auto results = self->task->connection->uidFetch({}, fetchItemsOfCommand(command), &self->error);
                    if (!results) return;
                    self->answered = true;
                    // Results go one by one through the handleResponse:forCommand: selector, which
                    // fills responses; a replacement of it can filter or extend what the task
                    // receives below.
                    for (const auto& result : *results) {
                        auto response = IMAPResponse::make("IMAPFetchResponse");
                        response->fetchResult = result;
                        objc::send(self, "handleResponse:forCommand:", ObjectRef(response), ObjectRef(command));
                    }
                    // Sent after a completed fetch even if responses ended up empty, so the task
                    // then replaces its pending set with an empty one. This operation reports no
                    // vanished UIDs.
                    objc::send(self->task,
                               "syncUIDsOperationFinished:withFetchResponses:vanishedUIDs:", self->shared_from_this(),
                               self->responses, std::vector<uint32_t>{});
                })
            .registerClass();
    return c;
}

objc::Class taskClass() {
    static objc::Class c =
        objc::ClassBuilder("IMAPMailboxSyncTask", "NSObject")
            .instancesAre<SyncTask>()
            .method("mailboxName", [](SyncTask* self) { return self->mailbox; })
            .method("dataSource", [](SyncTask* self) { return self->store; })
            .method("isGmail",
                    [](SyncTask* self) {
                        // A released account, or one that lacks the selector, counts as not Gmail.
                        auto account = self->account.lock();
                        return account && objc::respondsToSelector(account, "isGmailAccount") &&
                               objc::send<bool>(account, "isGmailAccount");
                    })
            .method("_uidsNeedingSkeletons", [](SyncTask* self) { return self->needingSkeletons; })
            .method("_setUidsNeedingSkeletons:", [](SyncTask* self, UIDSet uids) { self->needingSkeletons = uids; })
            .method("_uidsToDelete", [](SyncTask* self) { return self->toDelete; })
            .method("_setUidsToDelete:", [](SyncTask* self, UIDSet uids) { self->toDelete = uids; })
            .method("newMessages", [](SyncTask* self) { return self->newMessages; })
            .method("_nextNetworkPriorityAndOperation:reservedNetworkPriority:",
                    [](SyncTask* self, int64_t* priority, int64_t) -> ObjectRef {
                        // Null means there is nothing to fetch, which runSkeletonSync turns into
                        // an empty list rather than a failure.
                        if (self->needingSkeletons.empty()) return nullptr;
                        auto operation = objc::createInstance<SkeletonOperation>(operationClass());
                        operation->task = std::static_pointer_cast<SyncTask>(self->shared_from_this());
                        // The operation takes its own copy, so later changes to the task's set do
                        // not alter a fetch already prepared.
                        operation->uids = self->needingSkeletons;
                        if (priority) *priority = 0;
                        return operation;
                    })
            .method("syncUIDsOperationFinished:withFetchResponses:vanishedUIDs:",
                    [](SyncTask* self, ObjectRef, FetchResults responses, std::vector<uint32_t> vanished) {
                        // Unknown UIDs are those answered, minus the known, minus the vanished:
                        // with known {1, 2}, answers 1, 2, 5, 7 and vanished {7}, the result is
                        // {5}. Being a set, it absorbs repeated answers.
                        UIDSet missing;
                        for (const auto& result : responses)
                            if (result && result->uid != 0 && !self->known.count(result->uid))
                                missing.insert(result->uid);
                        for (uint32_t uid : vanished) missing.erase(uid);
                        // Replaces the earlier set instead of adding to it, and goes through the
                        // setter so that a hook can see or change the UIDs before the skeleton
                        // pass reads them.
                        objc::send(self, "_setUidsNeedingSkeletons:", missing);
                    })
            .method("syncSkeletonsOperationFinished:withFetchResponses:serverInterface:",
                    [](SyncTask* self, ObjectRef, FetchResults responses, ObjectRef) {
                        for (const auto& result : responses) {
                            // Without a UID a message could not be addressed on the server later,
                            // so such an answer makes no message.
                            if (!result || result->uid == 0) continue;
                            auto message = objc::createInstance<MCMessage>(hostClass("IMAPMessage"));
                            objc::send<bool>(message, "initWithFlags:size:uid:", flagBits(result->flags), result->size,
                                             result->uid);
                            // If the account is gone, the message is still kept, just without an
                            // account.
                            if (auto account = self->account.lock()) setIMAPMessageAccount(message.get(), account);
                            self->newMessages.push_back(message);
                        }
                    })
            .registerClass();
    return c;
}

}  // namespace

// Safe to call repeatedly and from several threads: the body runs once. It must run before
// messages are built, because the skeleton pass depends on the initWithFlags:size:uid: added here.
void registerIMAPSyncClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        itemClass();
        bodyItemClass();
        commandClass();
        operationClass();
        uidsOperationClass();
        taskClass();
        registerIMAPConnectionClasses();
        objc::addMethod(hostClass("IMAPMessage"),
                        "initWithFlags:size:uid:", [](MCMessage* self, uint64_t flags, uint32_t size, uint32_t uid) {
                            self->setMessageFlags(flags);
                            self->setStoredMessageSize(size);
                            self->setStoredUID(uid);
                            // The remote ID is the UID in decimal, so UID 42 becomes "42"; both
                            // must be set together to agree.
                            self->setRemoteID(std::to_string(uid));
                            return true;
                        });
        objc::addMethod(hostClass("IMAPMessage"), "uid", [](MCMessage* self) { return self->storedUID(); });
        objc::addMethod(hostClass("IMAPMessage"), "messageSize",
                        [](MCMessage* self) { return self->storedMessageSize(); });
    });
}

std::shared_ptr<objc::Object> makeFetchDataItem(const std::string& commandString) {
    auto item = objc::createInstance<FetchDataItem>(itemClass());
    item->command = commandString;
    return item;
}

// Turns a command's items into the request the connection understands. Items are read by selector,
// so objects of other classes work if they answer commandString; a string matching none of those
// below adds nothing to the request.
IMAPFetchItems fetchItemsOfCommand(const std::shared_ptr<objc::Object>& command) {
    IMAPFetchItems items;
    // Cleared explicitly so that the UID is requested just when an item names it.
    items.uid = false;
    for (const auto& object : objc::send<FetchDataItems>(command, "dataItems")) {
        const std::string text = objc::send<std::string>(object, "commandString");
        if (text == "UID") items.uid = true;
        if (text == "FLAGS") items.flags = true;
        if (text == "RFC822.SIZE") items.size = true;
        if (text == "INTERNALDATE") items.internalDate = true;
        if (text == "X-GM-MSGID" || text == "X-GM-LABELS") items.gmail = true;
        // Plain items have no fieldNames, so the selector is tested before it is sent. Names from
        // several items are merged in first-seen order with exact duplicates left out: From, To
        // and then To, Date give From, To, Date.
        if (objc::respondsToSelector(object, "fieldNames"))
            for (const auto& name : objc::send<std::vector<std::string>>(object, "fieldNames"))
                if (std::find(items.headerFields.begin(), items.headerFields.end(), name) == items.headerFields.end())
                    items.headerFields.push_back(name);
    }
    return items;
}

std::shared_ptr<objc::Object> makeMailboxSyncTask(const std::shared_ptr<objc::Object>& account,
                                                  const std::string& mailboxName,
                                                  const std::shared_ptr<objc::Object>& store,
                                                  const IMAPConnectionRef& connection, const UIDSet& known) {
    // Registration comes first because the task and its later messages need the classes and added
    // methods in place.
    registerIMAPSyncClasses();
    auto task = objc::createInstance<SyncTask>(taskClass());
    task->account = account;
    task->mailbox = mailboxName;
    task->store = store;
    task->connection = connection;
    task->known = known;
    return task;
}

// Returns whether the fetch completed, not whether it found anything new. An object that is not a
// sync task gives false and leaves both error and answers untouched.
bool runUIDsSync(const std::shared_ptr<objc::Object>& task, ns::Error* error, FetchResults* answers) {
    auto sync = taskOf(task);
    if (!sync) return false;
    auto operation = objc::createInstance<UIDsOperation>(uidsOperationClass());
    operation->task = sync;
    objc::send(operation, "main");
    // An operation that stopped before fetching has an empty error message, so a general one is
    // supplied; otherwise the connection's own error is passed on.
    if (!operation->answered && error)
        *error = operation->error.message.empty() ? ns::Error{"mail.IMAPSync", 1, "no connection"} : operation->error;
    // Written on failure too, replacing whatever the caller's list held with the operation's
    // responses.
    if (answers) *answers = operation->responses;
    return operation->answered;
}

// An empty list means there was nothing to fetch or nothing came back usable; nullopt means the
// fetch failed. Callers must keep the two apart, or a lost connection would look like a mailbox
// without new mail.
std::optional<MessageList> runSkeletonSync(const std::shared_ptr<objc::Object>& task, ns::Error* error) {
    int64_t priority = 0;
    auto operation =
        objc::send<ObjectRef>(task, "_nextNetworkPriorityAndOperation:reservedNetworkPriority:", &priority, int64_t{0});
    if (!operation) return MessageList{};
    objc::send(operation, "main");
    // A hook may supply an operation of another class. The cast is then null, the answered check
    // is skipped, and the task's messages are returned as they stand.
    auto skeletons = std::dynamic_pointer_cast<SkeletonOperation>(operation);
    if (skeletons && !skeletons->answered) {
        if (error)
            *error =
                skeletons->error.message.empty() ? ns::Error{"mail.IMAPSync", 1, "no connection"} : skeletons->error;
        return std::nullopt;
    }
    // Read from the task by selector after main has returned, since the messages are built in the
    // task's finish method and not in the operation.
    return objc::send<MessageList>(task, "newMessages");
}

}  // namespace mail
