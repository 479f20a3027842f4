#include "platform/mailhost/ExchangeTransfers.h"

#include "platform/foundation/SystemLog.h"
#include "platform/mail/EWSServer.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

std::shared_ptr<mail::MFMailAccount> exchangeAccountOf(const std::string& url) {
    auto mailbox = mail::ewsMailboxForURL(url);
    auto account = mailbox && objc::respondsToSelector(mailbox, "account")
                       ? objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account")
                       : nullptr;
    return account && account->info().kind == "Exchange" ? account : nullptr;
}

uint64_t transferredLibraryIDOf(const mail::MessageRef& message) {
    auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message);
    return stored ? stored->storedLibraryID() : 0;
}

}  // namespace

bool isExchangeMailbox(const Mailbox& box) { return exchangeAccountOf(box.url) != nullptr; }

bool transferOnExchangeServer(HostLibrary& library, const Mailbox& target, bool move, mail::MessagePairs& pairs,
                              mail::MessagePairs* refused, std::string* why) {
    auto account = exchangeAccountOf(target.url);
    if (!account) {
        *why = "mailbox \"" + target.name + "\" belongs to no Exchange account";
        return false;
    }
    // The originals that are items of this account (a server id the server made, in a mailbox of
    // the account), in the order of the pairs.
    std::vector<size_t> onServer;
    std::vector<std::string> itemIDs;
    for (size_t i = 0; i < pairs.size(); ++i) {
        auto row = library.row(transferredLibraryIDOf(pairs[i].second));
        auto box = row ? library.mailbox(row->mailbox) : std::nullopt;
        if (!row || !box || row->remoteID.empty() || row->remoteID.starts_with("temp-") ||
            exchangeAccountOf(box->url) != account)
            continue;
        onServer.push_back(i);
        itemIDs.push_back(row->remoteID);
    }
    if (itemIDs.empty()) return true;
    ns::Error error;
    auto answers = mail::ewsTransferItems(mail::ewsMailboxForURL(target.url), move, itemIDs, &error);
    if (!answers) {
        *why = std::string("the messages were not ") + (move ? "moved" : "copied") + " to \"" + target.name +
               "\" on the server: " + error.message;
        return false;
    }
    std::vector<bool> keep(pairs.size(), true);
    for (size_t k = 0; k < onServer.size(); ++k) {
        const auto& answer = (*answers)[k];
        const size_t i = onServer[k];
        const uint64_t copy = transferredLibraryIDOf(pairs[i].first);
        if (answer.code == "NoError") {
            // A server that gives no new id keeps the moved item's (a copy's is then unknown).
            const std::string id = !answer.itemId.empty() ? answer.itemId : move ? itemIDs[k] : std::string();
            ns::Error rowError;
            if (!id.empty() && !library.setServerItemID(copy, id, &rowError))
                ns::SystemLog::log("mailhost", "transfers",
                                   "the copy " + std::to_string(copy) + " keeps no item id: " + rowError.message);
            continue;
        }
        keep[i] = false;
        if (why->empty())
            *why = "the server refused item " + itemIDs[k] + ": " + (answer.code.empty() ? "no answer" : answer.code);
    }
    mail::MessagePairs kept;
    for (size_t i = 0; i < pairs.size(); ++i) (keep[i] ? kept : *refused).push_back(pairs[i]);
    pairs = std::move(kept);
    return true;
}

}  // namespace mailhost
