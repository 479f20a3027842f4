#include "platform/mail/imap/IMAPStoreOperations.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/foundation/Error.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

std::mutex gStoreOperationsLock;
std::vector<StoreOperationRecord> gRecords;
const char kDocumentIDKey = 0;

void record(StoreOperationRecord entry) {
    std::lock_guard guard(gStoreOperationsLock);
    gRecords.push_back(std::move(entry));
    if (gRecords.size() > 1000) gRecords.erase(gRecords.begin());
}

std::string mailboxNameOf(MFMessageStore* store) {
    auto mailbox = store->mailbox();
    return mailbox ? mailbox->mailboxName() : std::string();
}

// The bytes a message goes to the server with: the host's own append takes the stored message as
// it is; the whole-message append takes the message's data as the host hands it out (through the
// runtime, so a plug-in's data carries what it adds).
std::string appendedData(const MessageRef& message, bool whole) {
    if (!whole) return message->storedMessageData();
    const int os = hostOSMinorVersion();
    if (os >= 13)
        return objc::send<std::string>(message, "messageDataFetchIfNotAvailable:newDocumentID:", true, std::string());
    if (os == 12)
        return objc::send<std::string>(
            message, "messageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:", false, std::string(), true);
    return objc::send<std::string>(message, "messageDataIncludingFromSpace:newDocumentID:", false, std::string());
}

std::shared_ptr<MFMailAccount> accountOfMailbox(const MailboxRef& mailbox) {
    return mailbox && objc::respondsToSelector(mailbox, "account")
               ? objc::send<std::shared_ptr<MFMailAccount>>(mailbox, "account")
               : nullptr;
}

uint32_t uidOf(const MessageRef& message) {
    return static_cast<uint32_t>(std::strtoul(message->remoteID().c_str(), nullptr, 10));
}

// The flags of the messages' own server copies (keywords too), read where a message has one: one
// connection per account, one FETCH per mailbox. A copy that cannot be read has none here.
std::map<const MCMessage*, std::vector<std::string>> serverFlagsOf(const MessageList& messages) {
    std::map<const MCMessage*, std::vector<std::string>> flags;
    std::map<MFMailAccount*, std::map<std::string, std::map<uint32_t, const MCMessage*>>> byAccount;
    std::map<MFMailAccount*, std::shared_ptr<MFMailAccount>> accounts;
    for (const auto& message : messages) {
        auto mailbox =
            objc::respondsToSelector(message, "mailbox") ? objc::send<MailboxRef>(message, "mailbox") : nullptr;
        auto account = accountOfMailbox(mailbox);
        const uint32_t uid = uidOf(message);
        if (!account || account->info().kind != "IMAP" || account->info().host.empty() || uid == 0) continue;
        accounts[account.get()] = account;
        byAccount[account.get()][mailbox->mailboxName()][uid] = message.get();
    }
    for (const auto& [key, mailboxes] : byAccount) {
        std::string why;
        auto connection = separateAccountConnection(accounts[key].get(), &why);
        if (!connection) continue;
        for (const auto& [name, byUID] : mailboxes) {
            UIDSet uids;
            for (const auto& [uid, message] : byUID) uids.insert(uid);
            if (!connection->select(name)) continue;
            auto results = connection->uidFetch(uids, {.uid = true, .flags = true});
            for (const auto& result : results.value_or(std::vector<FetchResultRef>{}))
                if (auto it = byUID.find(result->uid); it != byUID.end() && result->hasFlags)
                    flags[it->second] = result->flags;
        }
        connection->logout();
    }
    return flags;
}

// The flags a message's new server copy gets: its server copy's (keywords too, \Recent and \Deleted
// left out), with the marks the library keeps of the message over them (read and flagged as it
// shows them, answered and draft where it knows them).
std::vector<std::string> appendFlags(const MessageRef& message, const std::vector<std::string>* server) {
    std::vector<std::string> flags;
    for (const auto& flag : server ? *server : std::vector<std::string>{})
        if (strcasecmp(flag.c_str(), "\\Recent") != 0 && strcasecmp(flag.c_str(), "\\Deleted") != 0 &&
            strcasecmp(flag.c_str(), "\\Seen") != 0 && strcasecmp(flag.c_str(), "\\Flagged") != 0)
            flags.push_back(flag);
    const uint64_t bits = message->messageFlags();
    auto mark = [&](bool on, const char* name) {
        const bool held = std::any_of(flags.begin(), flags.end(),
                                      [&](const std::string& flag) { return strcasecmp(flag.c_str(), name) == 0; });
        if (on && !held) flags.emplace_back(name);
    };
    mark(bits & 0x1, "\\Seen");
    mark(bits & 0x10, "\\Flagged");
    mark(bits & 0x4, "\\Answered");
    mark(bits & 0x40, "\\Draft");
    return flags;
}

// APPENDs each message of the context to the store's mailbox, whole and with its flags, and records
// the copies where the context keeps lists.
bool appendAll(MFMessageStore* self, const AppendContextRef& context, ns::Error* error, const char* operation) {
    record({operation, mailboxNameOf(self), context ? context->messages.size() : 0});
    if (!context) return ns::setError(error, "mail.IMAPAppend", 1, "no append context");
    auto mailbox = self->mailbox();
    auto account = accountOfMailbox(mailbox);
    std::string why;
    auto connection = account ? separateAccountConnection(account.get(), &why) : nullptr;
    if (!connection) return ns::setError(error, "mail.IMAPAppend", 2, why.empty() ? "no account" : why);
    const auto serverFlags = serverFlagsOf(context->messages);
    const bool whole = std::string(operation) == "_appendToServer";
    bool ok = true;
    size_t appended = 0;
    for (const auto& message : context->messages) {
        std::string data = appendedData(message, whole);
        // A message is never sent as nothing: without data of its own the stored bytes go.
        if (data.empty()) data = message->storedMessageData();
        if (data.empty()) {
            ok = ns::setError(error, "mail.IMAPAppend", 3,
                              "message " + message->messageID() + " has no bytes to append");
            break;
        }
        auto found = serverFlags.find(message.get());
        auto uid = connection->append(mailbox->mailboxName(), data,
                                      appendFlags(message, found == serverFlags.end() ? nullptr : &found->second), 0,
                                      nullptr, error);
        if (!uid) {
            ok = false;
            break;
        }
        transferStepDone("append " + std::to_string(++appended));
        const std::string documentID = objc::send<std::string>(message, "documentID");
        if (context->addedMessageIDs) context->addedMessageIDs->push_back(std::to_string(*uid));
        if (context->addedMessages) {
            auto added = objc::createInstance<MCMessage>(MCMessage::cls());
            added->setRemoteID(std::to_string(*uid));
            objc::send(added, "setDocumentID:", documentID);
            context->addedMessages->push_back(added);
        }
        if (context->addedDocumentIDsByOld && !documentID.empty())
            (*context->addedDocumentIDsByOld)[documentID] = documentID;
    }
    connection->logout();
    return ok;
}

}  // namespace

void transferStepDone(const std::string& step) {
    static const char* const stopAt = std::getenv("CORVANE_KILL_AT_TRANSFER_STEP");
    if (stopAt && step == stopAt) ::kill(::getpid(), SIGKILL);
}

objc::Class IMAPAppendContext::cls() {
    static objc::Class c =
        objc::ClassBuilder("IMAPAppendContext", "NSObject")
            .instancesAre<IMAPAppendContext>()
            .method("messages", [](IMAPAppendContext* self) { return self->messages; })
            .method("addedMessageIDs", [](IMAPAppendContext* self) { return self->addedMessageIDs; })
            .method("setAddedMessageIDs:", [](IMAPAppendContext* self, AddedIDs ids) { self->addedMessageIDs = ids; })
            .method("addedMessages", [](IMAPAppendContext* self) { return self->addedMessages; })
            .method("setAddedMessages:",
                    [](IMAPAppendContext* self, AddedMessages added) { self->addedMessages = added; })
            .method("addedDocumentIDsByOld", [](IMAPAppendContext* self) { return self->addedDocumentIDsByOld; })
            .method("setAddedDocumentIDsByOld:",
                    [](IMAPAppendContext* self, DocumentIDsByOld map) { self->addedDocumentIDsByOld = map; })
            .registerClass();
    return c;
}

std::shared_ptr<IMAPAppendContext> IMAPAppendContext::make(MessageList messages) {
    auto context = objc::createInstance<IMAPAppendContext>(cls());
    context->messages = std::move(messages);
    return context;
}

void registerIMAPStoreOperationClasses() {
    static const bool done = [] {
        IMAPAppendContext::cls();
        objc::addMethod(MCMessage::cls(), "documentID", [](MCMessage* self) {
            return objc::associatedValue<std::string>(self, &kDocumentIDKey).value_or(std::string());
        });
        objc::addMethod(MCMessage::cls(), "setDocumentID:", [](MCMessage* self, std::string id) {
            objc::objc_setAssociatedObject(self, &kDocumentIDKey, std::move(id));
        });
        objc::Class store = hostClass("MFLibraryIMAPStore");
        objc::addMethod(store, "_doAppend:fromStore:error:",
                        [](MFMessageStore* self, AppendContextRef context, std::shared_ptr<objc::Object>,
                           ns::Error* error) { return appendAll(self, context, error, "_doAppend"); });
        objc::addMethod(store, "_appendToServerWithContext:error:",
                        [](MFMessageStore* self, AppendContextRef context, ns::Error* error) {
                            return appendAll(self, context, error, "_appendToServer");
                        });
        objc::addMethod(store, "_fetchForCheckingNewMail:", [](MFMessageStore* self, bool) {
            record({"_fetchForCheckingNewMail", mailboxNameOf(self), 0});
        });
        objc::addMethod(hostClass("MFRemoteStore"), "addMessages:withMailbox:fetchBodies:oldMessagesByNewMessage:",
                        [](MFMessageStore* self, MessageList messages, MailboxRef, bool, OldMessagesByNew map) {
                            record({"addMessages", mailboxNameOf(self), messages.size(), map.has_value()});
                            return messages;
                        });
        return true;
    }();
    (void)done;
}

std::vector<StoreOperationRecord> storeOperationRecords() {
    std::lock_guard guard(gStoreOperationsLock);
    return gRecords;
}

void clearStoreOperationRecords() {
    std::lock_guard guard(gStoreOperationsLock);
    gRecords.clear();
}

}  // namespace mail
