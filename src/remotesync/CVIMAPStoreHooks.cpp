/*
 * Puts tag and Gmail label handling around four operations of the IMAP store: append, new-mail
 * check, message add and In-Reply-To lookup. An append first walks its messages, collecting one
 * label detail per document ID on Gmail and noting whether any message must be written whole. It
 * then runs one of two append paths, matches the added copies to the details by document ID and
 * saves their labels in one task. Server work goes to the account as a synchronous command block,
 * so what a block leaves behind can be read once the send returns.
 */
#include "src/remotesync/CVIMAPStoreHooks.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <map>
#include <memory>
#include <optional>

#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPMailboxWorkers.h"
#include "platform/mail/imap/IMAPStoreOperations.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/remotesync/RemoteTagUpdateController.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/CorvaneData+Calendar.h"
#include "src/tagdata/CorvaneData.h"

namespace {

using mail::MessageList;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;
using S = mail::MFMessageStore;
using DetailRef = std::shared_ptr<CVLabelUpdateDetail>;

// Only the address matters, as the key of a mark on the store; the value is not read.
const char kFetchedAllLabelsKey = 0;  // "quenbry.CorvaneHasFetchedAllLabelsForStore"

// Null stands both for a store without a mailbox and for a mailbox that does not answer "account".
std::shared_ptr<mail::MFMailAccount> accountOf(S* store) {
    auto mailbox = store->mailbox();
    if (!mailbox || !objc::respondsToSelector(mailbox, "account")) return nullptr;
    return objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account");
}

// A store whose account is missing or lacks the selector counts as not Gmail. A true answer
// therefore means an account was found, which checkedNewMail relies on.
bool isGmail(S* store) {
    auto account = accountOf(store);
    return account && objc::respondsToSelector(account, "cvIsGmailAccount") &&
           objc::send<bool>(account, "cvIsGmailAccount");
}

// The account whose server holds the message's own copy.
std::shared_ptr<mail::MFMailAccount> accountOfMessage(const MessageRef& message) {
    // Goes by the message's own mailbox, not by the store appended to; doAppend compares the two
    // accounts to recognise a copy within one account.
    auto mailbox = message && objc::respondsToSelector(message, "mailbox")
                       ? objc::send<mail::MailboxRef>(message, "mailbox")
                       : nullptr;
    if (!mailbox || !objc::respondsToSelector(mailbox, "account")) return nullptr;
    return objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account");
}

CorvaneDataRef recordOf(const MessageRef& message) {
    return message && objc::respondsToSelector(message, "corvaneData")
               ? objc::send<CorvaneDataRef>(message, "corvaneData")
               : nullptr;
}

// An empty string means no ID. doAppend makes no detail for it, since all messages without an ID
// would share one map key.
std::string documentIDOf(const ObjectRef& message) {
    return message && objc::respondsToSelector(message, "documentID") ? objc::send<std::string>(message, "documentID")
                                                                      : std::string();
}

// Here n counts from 1 and the share sent is a fraction, not a percentage: message 3 of 4 sends
// 0.75. A total of zero returns before the division.
void showStatus(size_t n, size_t total) {
    objc::Class monitorClass = objc::objc_getClass("MCActivityMonitor");
    if (!monitorClass || total == 0) return;
    if (auto monitor = objc::send<ObjectRef>(monitorClass, "currentMonitor"))
        objc::send(monitor, "setStatusMessage:percentDone:", CVStringWithFormat("Saving message %zu of %zu", n, total),
                   static_cast<double>(n) / static_cast<double>(total));
}

// The labels of freshly appended Gmail copies, one after another, in one waited-for task.
void saveAppendedLabels(S* self, const std::vector<DetailRef>& details) {
    auto account = accountOf(self);
    const char* selector = "doCommandBlockForMailbox:synchronously:priority:description:block:";
    if (!account || !objc::respondsToSelector(account, selector)) return;
    // The block owns a reference to the store and a copy of the details, so both live as long as
    // the block does.
    auto store = std::static_pointer_cast<S>(self->shared_from_this());
    const std::string name = objc::send<std::string>(self, "displayName");
    mail::MailboxCommandBlock block = [store, details, name](mail::ServerInterfaceRef interface) {
        size_t n = 0;
        for (const auto& detail : details) {
            showStatus(++n, details.size());
            // A missing interface or connection counts as a failed save. A failure is logged and
            // the loop goes on with the next detail.
            const bool saved = interface && interface->connection &&
                               objc::send<bool>(store, "_saveGmailLabelDetail:usingServerInteface:", detail, interface);
            if (!saved)
                CVNSLog(CVStringWithFormat("GMail Message no longer available on server %" PRIu64 ", %s", detail->uid(),
                                           name.c_str()));
            if (auto record = detail->representedObject()) record->removeInternalFlag(kCVInternalFlag_saveToServer);
        }
        CVLog(kLogIMAPupdating, "----------------------------D O N E (%zu Messages)", n);
    };
    // The true asks for a synchronous run, so the labels are dealt with before doAppend drops the
    // store's association and returns. The mailbox can be dereferenced because accountOf reached
    // the account through it.
    objc::send(account, selector, self->mailbox()->mailboxName(), true, int64_t{25}, std::string("Update Corvane"),
               std::move(block));
}

// Returns the result of the append alone; a label save that fails afterwards does not change it.
bool doAppend(S* self, const mail::AppendContextRef& context, const ObjectRef& source, ns::Error* error) {
    if (!context) return objc::send<bool>(self, "CV_doAppend:fromStore:error:", context, source, error);
    auto mailbox = self->mailbox();
    const bool gmail = isGmail(self);
    const auto account = accountOf(self);
    // One message that needs it sends the entire context down the whole-message path, because the
    // choice is made once per call.
    bool full = false;
    std::map<std::string, DetailRef> details;
    for (const auto& message : context->messages) {
        auto record = recordOf(message);
        // A message without a record is still appended with the others; it only gets no label
        // detail.
        if (!record) continue;
        const std::string documentID = documentIDOf(message);
        // A written pending-write record has cleared flag 4: the record says a write still waits.
        auto writeWaits = [&] {
            return record->shouldSaveToDestination(2) ||
                   RemoteTagUpdateController::current()->updateRecordOf(message).has_value();
        };
        // A copy within a Gmail account is the same message: the copy's label write is the
        // original's too. Any other copy is a message of its own.
        const bool sameMessage = gmail && account && accountOfMessage(message) == account;
        // Stays null when the store is not Gmail or the message has no document ID, so later uses
        // test it.
        DetailRef detail;
        if (gmail && !documentID.empty()) {
            detail = std::make_shared<CVLabelUpdateDetail>();
            // Read before the save flag is cleared below, so the detail keeps the state the
            // message arrived with.
            detail->setHadWaitingWrite(writeWaits());
            detail->setRepresentedObject(record);
            if (sameMessage) record->removeInternalFlag(kCVInternalFlag_saveToServer);
            details[documentID] = detail;
        }
        if (writeWaits()) {
            full = true;
            if (sameMessage) {
                CVLog(kLogIMAPupdating, "Message has unsaved TagData and is being appended - UNQUEUE for tagUpdate %s",
                      message->messageIDHeader().c_str());
                objc::send(self, "unqueueMessagesForRemoteTagUpdate:", MessageList{message});
                record->removeInternalFlag(kCVInternalFlag_saveToServer);
            } else {
                // The copy is written whole with the new tags; the original keeps its change
                // waiting (flag 4 or its pending-write record): a copy leaves it where it was, and
                // a move's deletion of the original takes it off the queue.
                CVLog(kLogIMAPupdating, "Message has unsaved TagData and is being appended whole: %s",
                      message->messageIDHeader().c_str());
            }
        }
        // Passing false asks only for details that exist already, so a message no rule has touched
        // gives null.
        auto staged = objc::respondsToSelector(message, "ruleActionDetailsCreateIfNeeded:")
                          ? objc::send<RuleActionDetailsRef>(message, "ruleActionDetailsCreateIfNeeded:", false)
                          : nullptr;
        // Staged tags count only when this mailbox is their destination; details bound for another
        // mailbox are left alone.
        if (staged && mailbox && staged->destinationMailbox() == mailbox) {
            objc::send(message, "copyTagDataFromRuleActionDetails:", staged);
            // The staged tags may have come as a record of their own.
            if (auto copied = recordOf(message)) record = copied;
            record->removeInternalFlag(kCVInternalFlag_saveToServer);
            full = true;
            if (detail) {
                // Staged tags count as a waiting write whatever writeWaits answered before, and
                // the detail must follow the record if the copy replaced it.
                detail->setHadWaitingWrite(true);
                detail->setRepresentedObject(record);
            }
        }
        // The labels the copy is written with, a rule's staged tags included.
        if (detail) detail->setLabels(record->keywords().value_or(std::vector<std::string>{}));
    }
    // The host's strings are no objects here: the store rides on its mailbox for the append.
    if (mailbox)
        objc::objc_setAssociatedObject(mailbox.get(), kCVAssociatedStoreKey,
                                       std::weak_ptr<objc::Object>(self->shared_from_this()));
    else
        CVNSLog(CVStringWithFormat("LibraryIMAPStore _doAppend: mailbox name not found for Store: %s",
                                   objc::send<std::string>(self, "displayName").c_str()));
    // Absent collections are created empty and existing ones kept. The Gmail step below reads
    // addedMessages to learn the UIDs of the copies.
    if (gmail || full) {
        if (!context->addedMessageIDs) context->addedMessageIDs = std::vector<std::string>{};
        if (!context->addedMessages) context->addedMessages = MessageList{};
        if (!context->addedDocumentIDsByOld) context->addedDocumentIDsByOld = std::map<std::string, std::string>{};
    }
    const bool result = full ? objc::send<bool>(self, "_appendToServerWithContext:error:", context, error)
                             : objc::send<bool>(self, "CV_doAppend:fromStore:error:", context, source, error);
    if (gmail) {
        std::vector<DetailRef> waiting;
        for (const auto& added : context->addedMessages.value_or(MessageList{})) {
            auto it = details.find(documentIDOf(added));
            if (it == details.end()) continue;
            // The remote ID is decimal text: "4711" gives UID 4711, and text that does not start
            // with a number gives 0.
            it->second->setUid(std::strtoull(added->remoteID().c_str(), nullptr, 10));
        }
        // The map yields the details sorted by document ID, so labels are saved in that order
        // rather than the order of the context.
        for (const auto& [id, detail] : details) waiting.push_back(detail);
        if (!waiting.empty()) saveAppendedLabels(self, waiting);
    }
    // The association ends only after the labels are saved. It is weak, so the mailbox does not
    // keep the store alive meanwhile.
    if (mailbox) objc::objc_setAssociatedObject(mailbox.get(), kCVAssociatedStoreKey, std::any());
    return result;
}

void checkedNewMail(S* self, bool argument) {
    objc::send(self, "CV_fetchForCheckingNewMail:", argument);
    if (!isGmail(self)) return;
    // Not tested for null, since isGmail has just answered true through the same lookup.
    auto account = accountOf(self);
    const bool allMail = objc::respondsToSelector(account, "cvAllMailMailbox") &&
                         objc::send<mail::MailboxRef>(account, "cvAllMailMailbox") != nullptr;
    const bool reference = objc::respondsToSelector(account, "gmailReferenceMailboxName") &&
                           objc::send<std::optional<std::string>>(account, "gmailReferenceMailboxName").has_value();
    // The mark is set before the fetch, so later checks on this store object skip it however the
    // fetch ends. A new store object starts without the mark.
    if (!allMail && !reference && !objc::associatedValue<bool>(self, &kFetchedAllLabelsKey).value_or(false)) {
        objc::objc_setAssociatedObject(self, &kFetchedAllLabelsKey, true);
        CVLogBranch("feature/1347", "Fetching all labels for :%s",
                    objc::send<std::string>(self, "displayName").c_str());
        // Zero lies below every mod-sequence a server assigns, so no label change is left out.
        objc::send(self, "fetchGmailLabelsSinceModSeq:", uint64_t{0});
    }
    // Unlike the label fetch, this runs after each check of a Gmail store.
    objc::send(self, "fetchGmailIDForQueuedMessages");
}

// The unsigned char parameter keeps isspace defined for bytes above 127. Text made only of blanks
// is emptied by the first erase, and the second then removes nothing.
std::string trimmed(std::string text) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
    return text;
}

// The value of an "In-Reply-To" field fetch without its field names.
std::string inReplyToOf(std::string header) {
    static const std::string name = "in-reply-to:";
    for (;;) {
        // The search runs on a lowercase copy while the original is cut. Lowercasing byte by byte
        // keeps the length, so an offset found in one fits the other. "In-Reply-To: abc" followed
        // by line ends becomes " abc" with the line ends, and trimmed leaves "abc".
        std::string lower = header;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t at = lower.find(name);
        if (at == std::string::npos) break;
        header.erase(at, name.size());
    }
    return trimmed(header);
}

std::optional<std::string> fetchInReplyTo(S* self, const MessageRef& message) {
    if (CV_OSVersion() < 11 || !message) return std::nullopt;
    auto account = accountOf(self);
    const char* selector = "doCommandBlockForMailbox:synchronously:priority:description:block:";
    if (!account || !objc::respondsToSelector(account, selector)) return std::nullopt;
    const auto uid = static_cast<uint32_t>(std::strtoul(message->remoteID().c_str(), nullptr, 10));
    // IMAP has no UID 0, so zero also covers a remote ID that is empty or not a number.
    if (uid == 0) return std::nullopt;
    // Shared with the block to carry the value out; it stays valid even if the block outlives this
    // call.
    auto found = std::make_shared<std::string>();
    mail::MailboxCommandBlock block = [uid, found](mail::ServerInterfaceRef interface) {
        if (!interface || !interface->connection) return;
        auto results = interface->connection->uidFetch({uid}, {.uid = true, .headerFields = {"In-Reply-to"}});
        if (!results) return;
        // A server may send fetch data for other messages unasked, so only a result with the
        // wanted UID counts.
        for (const auto& result : *results)
            if (result->uid == uid && !result->headerData.empty()) {
                const std::string value = inReplyToOf(result->headerData);
                if (!value.empty()) *found = value;
            }
    };
    objc::send(account, selector, self->mailbox()->mailboxName(), true, int64_t{25},
               std::string("Fetching in-reply-to information"), std::move(block));
    // Empty covers a message without the header, a failed fetch and a block that had no
    // connection.
    if (found->empty()) return std::nullopt;
    return CVunbracketedString(*found);
}

}  // namespace

void CVAddIMAPStoreHookMethods(objc::ClassBuilder& provider) {
    mail::registerIMAPStoreOperationClasses();
    provider
        .method("CV_doAppend:fromStore:error:", [](S* self, mail::AppendContextRef context, ObjectRef source,
                                                   ns::Error* error) { return doAppend(self, context, source, error); })
        .method("CV_fetchForCheckingNewMail:", [](S* self, bool argument) { checkedNewMail(self, argument); })
        .method(
            "addMessages:withMailbox:fetchBodies:oldMessagesByNewMessage:",
            [](S* self, MessageList messages, mail::MailboxRef mailbox, bool fetchBodies, mail::OldMessagesByNew map) {
                // A missing map becomes an empty one; a map that was passed in goes on unchanged.
                if (!map) map = std::map<const mail::MCMessage*, MessageRef>{};
                // sendSuper reaches the inherited add; a plain send of the same selector would
                // come back to this method.
                return objc::sendSuper<MessageList>(objc::objc_getClass("MFLibraryIMAPStore"), self,
                                                    "addMessages:withMailbox:fetchBodies:oldMessagesByNewMessage:",
                                                    messages, mailbox, fetchBodies, map);
            })
        .method("fetchInReplyToHeaderForMessage:",
                [](S* self, MessageRef message) { return fetchInReplyTo(self, message); })
        .protocol("MFLibraryIMAPStore_CV", {"-CV_fetchForCheckingNewMail:"});
}
