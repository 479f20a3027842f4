#include "platform/mail/imap/IMAPStoreOperations.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessageHeaders.h"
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

// What a message's own server copy holds now, read just before the copy is made.
struct ServerCopy {
    MFMailAccount* account = nullptr;
    std::string mailbox;
    uint32_t uid = 0;
    bool read = false;  // the server answered for it
    std::vector<std::string> flags;
    int64_t internalDate = 0;
    std::string header;
};

// The server copies of the messages, with their flags (keywords too) and arrival dates where a
// copy can be read: one connection per account, one FETCH per mailbox.
std::map<const MCMessage*, ServerCopy> serverCopiesOf(const MessageList& messages) {
    std::map<const MCMessage*, ServerCopy> copies;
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
        ServerCopy& copy = copies[message.get()];
        copy.account = account.get();
        copy.mailbox = mailbox->mailboxName();
        copy.uid = uid;
    }
    for (const auto& [key, mailboxes] : byAccount) {
        std::string why;
        auto connection = separateAccountConnection(accounts[key].get(), &why);
        if (!connection) continue;
        for (const auto& [name, byUID] : mailboxes) {
            UIDSet uids;
            for (const auto& [uid, message] : byUID) uids.insert(uid);
            if (!connection->select(name)) continue;
            auto results =
                connection->uidFetch(uids, {.uid = true, .flags = true, .internalDate = true, .header = true});
            for (const auto& result : results.value_or(std::vector<FetchResultRef>{}))
                if (auto it = byUID.find(result->uid); it != byUID.end() && result->hasFlags) {
                    ServerCopy& copy = copies[it->second];
                    copy.read = true;
                    copy.flags = result->flags;
                    copy.internalDate = result->internalDate;
                    copy.header = result->headerData;
                }
        }
        connection->logout();
    }
    return copies;
}

// The flags a message's new server copy gets: those its server copy holds now (keywords too,
// \Recent and \Deleted left out), which another client may have changed since the library read
// them; without a server copy, the marks the library keeps of the message (read, flagged,
// answered, draft).
std::vector<std::string> appendFlags(const MessageRef& message, const ServerCopy* server) {
    std::vector<std::string> flags;
    if (server && server->read) {
        for (const auto& flag : server->flags)
            if (strcasecmp(flag.c_str(), "\\Recent") != 0 && strcasecmp(flag.c_str(), "\\Deleted") != 0)
                flags.push_back(flag);
        return flags;
    }
    const uint64_t bits = message->messageFlags();
    if (bits & 0x1) flags.emplace_back("\\Seen");
    if (bits & 0x10) flags.emplace_back("\\Flagged");
    if (bits & 0x4) flags.emplace_back("\\Answered");
    if (bits & 0x40) flags.emplace_back("\\Draft");
    return flags;
}

// The arrival date a new server copy keeps: its server copy's, else the date the library has.
int64_t appendDate(const MessageRef& message, const ServerCopy* server) {
    if (server && server->read && server->internalDate > 0) return server->internalDate;
    if (!objc::respondsToSelector(message, "dateReceived")) return 0;
    const auto date = objc::send<ns::Date>(message, "dateReceived");
    return date.seconds == 0 ? 0 : std::max<int64_t>(0, static_cast<int64_t>(date.toUnix()));
}

// Whether the header block of message data is the server copy's header (line ends aside).
bool sameHeader(const std::string& data, const std::string& serverHeader) {
    auto normal = [](std::string_view bytes) {
        std::string text;
        for (char c : bytes)
            if (c != '\r') text += c;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    const std::string_view view(data);
    return !serverHeader.empty() &&
           normal(view.substr(0, headerBlockLength(view).value_or(view.size()))) == normal(serverHeader);
}

// Messages whose server copy is on the target's own server are copied there by the server (UID
// COPY from their mailbox, which keeps bytes, flags, keywords, labels and arrival date as the
// server holds them), where it names the new UIDs (UIDPLUS). Answers each copied message's new
// UID; false with *error when the server refused or did not say a copy's UID (the copies made
// stay for the caller's undo, which finds them by their header fields).
bool copyOnServer(const IMAPConnectionRef& connection, const std::string& target, const MessageList& messages,
                  const std::map<const MCMessage*, ServerCopy>& copies, size_t* made,
                  std::map<const MCMessage*, uint32_t>* newUIDs, ns::Error* error) {
    std::map<std::string, std::map<uint32_t, const MCMessage*>> byMailbox;
    for (const auto& message : messages) {
        const ServerCopy& copy = copies.at(message.get());
        byMailbox[copy.mailbox][copy.uid] = message.get();
    }
    for (const auto& [name, byUID] : byMailbox) {
        if (!connection->select(name, error)) return false;
        UIDSet uids;
        for (const auto& [uid, message] : byUID) uids.insert(uid);
        auto answered = connection->uidCopy(uids, target, error);
        if (!answered) return false;
        for (const auto& [uid, message] : byUID) {
            auto it = answered->find(uid);
            if (it == answered->end() || it->second == 0)
                return ns::setError(error, "mail.IMAPAppend", 4,
                                    "the server did not say the UID of the copy of message " + std::to_string(uid));
            (*newUIDs)[message] = it->second;
            transferStepDone("append " + std::to_string(++*made));
        }
    }
    return true;
}

// Makes a server copy in the store's mailbox of each message of the context, and records the
// copies where the context keeps lists. The host's own append lets the server copy a message of
// the same server; everything else (and the whole-message append) is APPENDed with the flags and
// arrival date of its server copy.
bool appendAll(MFMessageStore* self, const AppendContextRef& context, ns::Error* error, const char* operation) {
    record({operation, mailboxNameOf(self), context ? context->messages.size() : 0});
    if (!context) return ns::setError(error, "mail.IMAPAppend", 1, "no append context");
    auto mailbox = self->mailbox();
    auto account = accountOfMailbox(mailbox);
    std::string why;
    auto connection = account ? separateAccountConnection(account.get(), &why) : nullptr;
    if (!connection) return ns::setError(error, "mail.IMAPAppend", 2, why.empty() ? "no account" : why);
    const auto serverCopies = serverCopiesOf(context->messages);
    const bool whole = std::string(operation) == "_appendToServer";
    // On Gmail a message is one message with labels: an APPEND of a message it holds makes a
    // second one (a move's first stays in All Mail with its labels), and tags go there as labels,
    // never in the header. So every message the account holds is Gmail's to copy.
    const bool gmail = connection->hasCapability("X-GM-EXT-1");
    // A message whose server copy is on this server, and holds the header it would be sent with,
    // is the server's to copy; one whose header a plug-in changed (tags to carry) goes whole.
    MessageList copied;
    std::map<const MCMessage*, std::string> prepared;
    for (const auto& message : context->messages) {
        auto it = serverCopies.find(message.get());
        if (it == serverCopies.end() || !it->second.read || it->second.account != account.get() ||
            !connection->hasCapability("UIDPLUS"))
            continue;
        if (whole && !gmail) {
            std::string& data = prepared[message.get()] = appendedData(message, true);
            if (!sameHeader(data, it->second.header)) continue;
        }
        copied.push_back(message);
    }
    std::map<const MCMessage*, uint32_t> newUIDs;
    size_t made = 0;
    bool ok = copied.empty() ||
              copyOnServer(connection, mailbox->mailboxName(), copied, serverCopies, &made, &newUIDs, error);
    for (const auto& message : context->messages) {
        if (!ok) break;
        if (newUIDs.count(message.get())) continue;
        auto ready = prepared.find(message.get());
        std::string data = ready != prepared.end() ? std::move(ready->second) : appendedData(message, whole);
        // A message is never sent as nothing: without data of its own the stored bytes go.
        if (data.empty()) data = message->storedMessageData();
        if (data.empty()) {
            ok = ns::setError(error, "mail.IMAPAppend", 3,
                              "message " + message->messageID() + " has no bytes to append");
            break;
        }
        auto found = serverCopies.find(message.get());
        const ServerCopy* server = found == serverCopies.end() ? nullptr : &found->second;
        auto uid = connection->append(mailbox->mailboxName(), data, appendFlags(message, server),
                                      appendDate(message, server), nullptr, error);
        if (!uid) {
            ok = false;
            break;
        }
        newUIDs[message.get()] = *uid;
        transferStepDone("append " + std::to_string(++made));
    }
    for (const auto& message : context->messages) {
        auto it = newUIDs.find(message.get());
        if (it == newUIDs.end()) continue;
        const std::string documentID = objc::send<std::string>(message, "documentID");
        if (context->addedMessageIDs) context->addedMessageIDs->push_back(std::to_string(it->second));
        if (context->addedMessages) {
            auto added = objc::createInstance<MCMessage>(MCMessage::cls());
            added->setRemoteID(std::to_string(it->second));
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
