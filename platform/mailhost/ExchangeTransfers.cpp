/*
 * Makes moves and copies on the Exchange server for messages whose library copies are already
 * written, and asks the server which items it holds. A transfer picks the originals the server
 * knows, notes them in the library's journal, sends one request, notes the answer, then gives the
 * copies their new ids and splits off the refused pairs. The refusal check belongs before all
 * this, while nothing has changed. Mailboxes are matched to accounts by url throughout.
 */
#include "platform/mailhost/ExchangeTransfers.h"

#include "platform/foundation/SystemLog.h"
#include "platform/mail/EWSServer.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/imap/IMAPStoreOperations.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

// Null when the url gives no mailbox, the mailbox has no account method, or the account is of
// another kind. Callers compare the returned pointers, so two mailboxes share an account only when
// both give the same object.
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

// Expects an Exchange target. One offending message refuses the whole batch; messages without a
// row or from other kinds of account do not stand in the way.
std::optional<std::string> exchangeTransferRefusal(HostLibrary& library, const mail::MessageList& messages,
                                                   const Mailbox& target) {
    auto account = exchangeAccountOf(target.url);
    for (const auto& message : messages) {
        auto row = library.row(transferredLibraryIDOf(message));
        auto box = row ? library.mailbox(row->mailbox) : std::nullopt;
        auto from = box ? exchangeAccountOf(box->url) : nullptr;
        // An item of another Exchange account would be copied in the library alone: its server
        // keeps it, and the target's server never has it.
        if (from && from != account)
            return "message " + std::to_string(row->libraryID) + " is an item of the Exchange account \"" +
                   from->info().name + "\": a move or copy between two Exchange accounts is not made (nothing " +
                   "was changed)";
    }
    return std::nullopt;
}

// True does not mean that each item went: refused ones are then in *refused. *why should come in
// empty, as a refusal's reason is written only into an empty string, which keeps the first one.
bool transferOnExchangeServer(HostLibrary& library, const Mailbox& target, bool move, int64_t entry,
                              mail::MessagePairs& pairs, mail::MessagePairs* refused, std::string* why) {
    auto account = exchangeAccountOf(target.url);
    if (!account) {
        *why = "mailbox \"" + target.name + "\" belongs to no Exchange account";
        return false;
    }
    // The originals that are items of this account (a server id the server made, in a mailbox of
    // the account), in the order of the pairs.
    std::vector<size_t> onServer;
    // Runs in step with onServer. If only pairs 1 and 3 of five qualify, onServer is {1, 3} and
    // itemIDs has two entries: below, k counts request items and i counts pairs.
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
    // Noted before the request goes, and noted answered with the copies' new ids in one step: a
    // kill at any moment leaves the library to follow what the server did at the next start.
    std::vector<HostLibrary::ExchangePair> noted;
    for (size_t k = 0; k < onServer.size(); ++k)
        noted.push_back({transferredLibraryIDOf(pairs[onServer[k]].first),
                         transferredLibraryIDOf(pairs[onServer[k]].second), itemIDs[k], "", ""});
    ns::Error error;
    // Without the note no request is sent, since the journal could not follow up what the server
    // did.
    if (!library.noteExchangeWork(entry, target.url, noted, &error)) {
        *why = error.message;
        return false;
    }
    mail::transferStepDone("exchange sending");
    auto answers = mail::ewsTransferItems(mail::ewsMailboxForURL(target.url), move, itemIDs, &error);
    // The pairs are untouched here, and the work noted above is not withdrawn.
    if (!answers) {
        *why = std::string("the messages were not ") + (move ? "moved" : "copied") + " to \"" + target.name +
               "\" on the server: " + error.message;
        return false;
    }
    mail::transferStepDone("exchange answered");
    for (size_t k = 0; k < onServer.size(); ++k) {
        const auto& answer = (*answers)[k];
        // A refused move without a new id also gets its old id as answer below, so only the code
        // tells it from a move that succeeded.
        noted[k].code = answer.code;
        // A server that gives no new id keeps the moved item's (a copy's is then unknown).
        noted[k].answer = !answer.itemId.empty() ? answer.itemId : move ? itemIDs[k] : std::string();
    }
    // Only logged: the server has already acted, and returning false would say that no answer
    // came.
    if (ns::Error notedError; !library.noteExchangeAnswer(entry, noted, &notedError))
        ns::SystemLog::log("mailhost", "transfers", "the server's answer was not noted: " + notedError.message);
    mail::transferStepDone("exchange noted");
    // Starts all true, so pairs that were never sent stay in the list.
    std::vector<bool> keep(pairs.size(), true);
    for (size_t k = 0; k < onServer.size(); ++k) {
        const auto& answer = (*answers)[k];
        const size_t i = onServer[k];
        const uint64_t copy = transferredLibraryIDOf(pairs[i].first);
        if (answer.code == "NoError") {
            const std::string& id = noted[k].answer;
            ns::Error rowError;
            if (!id.empty() && library.row(copy) && library.row(copy)->remoteID != id &&
                !library.setServerItemID(copy, id, &rowError))
                ns::SystemLog::log("mailhost", "transfers",
                                   "the copy " + std::to_string(copy) + " keeps no item id: " + rowError.message);
            continue;
        }
        keep[i] = false;
        if (why->empty())
            *why = "the server refused item " + itemIDs[k] + ": " + (answer.code.empty() ? "no answer" : answer.code);
    }
    mail::MessagePairs kept;
    // Both lists keep the pairs' order: with pair 1 of 0 to 2 refused, 0 and 2 are kept and 1 is
    // appended to *refused.
    for (size_t i = 0; i < pairs.size(); ++i) (keep[i] ? kept : *refused).push_back(pairs[i]);
    pairs = std::move(kept);
    return true;
}

// An empty set means that no item was reported missing, while nullopt means nothing is known, also
// for an empty list of items. An item that failed with another error is left out of the set, so
// absence from it does not prove that the item is there.
std::optional<std::set<std::string>> exchangeItemsGone(const std::string& url, const std::vector<std::string>& items) {
    auto mailbox = mail::ewsMailboxForURL(url);
    ns::Error error;
    auto endpoint = mailbox ? mail::ewsEndpointOfMailbox(mailbox, &error) : std::nullopt;
    if (!endpoint || items.empty()) return std::nullopt;
    auto answer = mail::ews::sendSOAP(
        mail::ews::SOAPRequest::make(std::move(*endpoint), "GetItem", mail::ews::getItemRequestXML(items, {})), &error);
    auto responses = answer ? mail::ews::readItemResponses(*answer) : std::nullopt;
    // Responses are matched to items by position, so a differing count makes the whole answer
    // unusable.
    if (!responses || responses->size() != items.size()) return std::nullopt;
    std::set<std::string> gone;
    for (size_t i = 0; i < items.size(); ++i)
        if ((*responses)[i].code == "ErrorItemNotFound") gone.insert(items[i]);
    return gone;
}

// An empty folder gives an empty list, not nullopt. Items that came without an id are left out.
std::optional<std::vector<std::string>> exchangeFolderItems(const std::string& url) {
    auto mailbox = mail::ewsMailboxForURL(url);
    if (!mailbox) return std::nullopt;
    ns::Error error;
    auto items = mail::ewsFolderItems(mailbox, {}, &error);
    if (!items) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& item : *items)
        if (item && item->ItemId) ids.push_back(item->ItemId->Id);
    return ids;
}

}  // namespace mailhost
