#include "platform/mailhost/ServerTransfers.h"

#include <cstdlib>
#include <map>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UUID.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPStoreOperations.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

using AccountRef = std::shared_ptr<mail::MFMailAccount>;

void transfersLog(const std::string& message) { ns::SystemLog::log("mailhost", "transfers", message); }

// The IMAP account with a server whose folder holds the library mailbox.
AccountRef serverAccountOf(const Mailbox& box) {
    for (const auto& object : mail::MFMailAccount::mailAccounts()) {
        auto account = std::dynamic_pointer_cast<mail::MFMailAccount>(object);
        if (account && account->info().kind == "IMAP" && !account->info().host.empty() &&
            box.url == HostLibrary::mailboxURL(account->info().folder, box.name))
            return account;
    }
    return nullptr;
}

// The account's own mailbox object of the library mailbox, whose store is the account's.
mail::MailboxRef accountMailbox(const Mailbox& box) {
    return objc::send<mail::MailboxRef>(mail::MFMailAccount::cls(), "mailboxForURL:forceCreation:syncableURL:", box.url,
                                        false, false);
}

std::string documentIDOf(const mail::MessageRef& message) { return objc::send<std::string>(message, "documentID"); }

uint64_t transferLibraryIDOf(const mail::MessageRef& message) {
    auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message);
    return stored ? stored->storedLibraryID() : 0;
}

}  // namespace

bool isServerMailbox(const Mailbox& box) { return serverAccountOf(box) != nullptr; }

bool appendTransferToServer(HostLibrary& library, const Mailbox& target, const mail::MessagePairs& pairs,
                            std::string* why, mail::MessagePairs* stayed) {
    if (pairs.empty()) return true;
    mail::registerIMAPStoreOperationClasses();
    auto mailbox = accountMailbox(target);
    auto store = mailbox ? objc::send<mail::StoreRef>(mailbox, "store") : nullptr;
    if (!store) {
        *why = "mailbox \"" + target.name + "\" has no store";
        return false;
    }
    // Each original gets a document id where it has none, so its server copy can be told apart.
    mail::MessageList originals;
    std::map<std::string, uint64_t> copyByDocumentID;
    std::map<std::string, size_t> pairByDocumentID;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto& [copy, original] = pairs[i];
        if (documentIDOf(original).empty()) objc::send(original, "setDocumentID:", ns::newUUIDString());
        copyByDocumentID[documentIDOf(original)] = transferLibraryIDOf(copy);
        pairByDocumentID[documentIDOf(original)] = i;
        originals.push_back(original);
    }
    auto context = mail::IMAPAppendContext::make(originals);
    context->addedMessageIDs = std::vector<std::string>{};
    context->addedMessages = mail::MessageList{};
    context->addedDocumentIDsByOld = std::map<std::string, std::string>{};
    std::shared_ptr<objc::Object> source;
    if (objc::respondsToSelector(pairs.front().second, "dataSource"))
        source = objc::send<std::shared_ptr<objc::Object>>(pairs.front().second, "dataSource");
    ns::Error error;
    const bool appended = mail::hostOSMinorVersion() <= 11
                              ? objc::send<bool>(store, "_doAppend:fromStore:error:", context, source, &error)
                              : objc::send<bool>(store, "_appendToServerWithContext:error:", context, &error);
    if (!appended)
        *why = "the messages were not appended to \"" + target.name +
               "\" on the server: " + (error.message.empty() ? std::string("the append failed") : error.message);
    for (const auto& added : context->addedMessages.value_or(mail::MessageList{})) {
        auto it = copyByDocumentID.find(documentIDOf(added));
        const auto uid = static_cast<uint32_t>(std::strtoul(added->remoteID().c_str(), nullptr, 10));
        if (it == copyByDocumentID.end()) continue;
        if (!appended && stayed) stayed->push_back(pairs[pairByDocumentID[it->first]]);
        if (it->second == 0 || uid == 0) continue;
        ns::Error rowError;
        if (!library.setRemoteID(it->second, uid, &rowError))
            transfersLog("the copy " + std::to_string(it->second) + " keeps no UID: " + rowError.message);
    }
    return appended;
}

void removeMovedServerCopies(HostLibrary& library, const mail::MessageList& originals) {
    // UIDs by mailbox, so each mailbox is selected once.
    std::map<int64_t, mail::UIDSet> uidsByMailbox;
    for (const auto& original : originals) {
        auto row = library.row(transferLibraryIDOf(original));
        if (!row || row->remoteID.empty()) continue;
        const auto uid = static_cast<uint32_t>(std::strtoul(row->remoteID.c_str(), nullptr, 10));
        if (uid != 0) uidsByMailbox[row->mailbox].insert(uid);
    }
    for (const auto& [rowID, uids] : uidsByMailbox) {
        auto box = library.mailbox(rowID);
        auto account = box ? serverAccountOf(*box) : nullptr;
        if (!account) continue;
        std::string why;
        // A connection of its own: the account's may be busy with a selection of its own.
        auto connection = mail::separateAccountConnection(account.get(), &why);
        ns::Error error;
        const bool removed = connection && connection->select(box->name, &error) &&
                             connection->uidStoreFlags(uids, true, {"\\Deleted"}, &error) &&
                             (!connection->hasCapability("UIDPLUS") || connection->uidExpunge(uids, nullptr, &error));
        if (!removed)
            transfersLog("the moved messages' copies stay on the server in \"" + box->name +
                         "\": " + (why.empty() ? error.message : why));
        if (connection) connection->logout();
    }
}

}  // namespace mailhost
