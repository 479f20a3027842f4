/*
 * Carries message transfers between mailboxes over to IMAP servers and keeps a record from which a
 * transfer can later be undone or finished. beginServerTransfer notes in the library where the
 * target stood and what identifies each original; appendTransferToServer uploads the originals and
 * gives the local copies their server UIDs; settleServerWork goes through the recorded work and
 * removes either the copies or the originals. The note has to be taken before the append, because
 * copies are recognised as messages at or above the UID noted then. identityKeyOfMessage links the
 * two sides: it gives the same key for a stored message and for header fields fetched from the
 * server.
 */
#include "platform/mailhost/ServerTransfers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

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
    // An account without a host has no server to talk to and is passed over. The mailbox belongs
    // to an account when its URL equals the one built from the account's folder and the mailbox
    // name.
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

// 0 stands for a message that is not a library message; appendTransferToServer sets no UID for
// such a copy.
uint64_t transferLibraryIDOf(const mail::MessageRef& message) {
    auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message);
    return stored ? stored->storedLibraryID() : 0;
}

}  // namespace

bool isServerMailbox(const Mailbox& box) { return serverAccountOf(box) != nullptr; }

// Each pair is (copy, original): the original is what gets uploaded, the copy's library row is
// what receives the UID. False means that there was no store or the append failed, and `why` must
// be a valid pointer for that. Once the append has succeeded the answer is true, even if a UID
// could not be recorded.
bool appendTransferToServer(HostLibrary& library, const Mailbox& target, const mail::MessagePairs& pairs,
                            std::string* why) {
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
    for (const auto& [copy, original] : pairs) {
        if (documentIDOf(original).empty()) objc::send(original, "setDocumentID:", ns::newUUIDString());
        copyByDocumentID[documentIDOf(original)] = transferLibraryIDOf(copy);
        originals.push_back(original);
    }
    auto context = mail::IMAPAppendContext::make(originals);
    // The collections are set to empty rather than left unset. addedMessages is read back after
    // the append, where an unset one counts as empty.
    context->addedMessageIDs = std::vector<std::string>{};
    context->addedMessages = mail::MessageList{};
    context->addedDocumentIDsByOld = std::map<std::string, std::string>{};
    // Only the selector used up to 10.11 takes a source store. It is asked of the first original
    // alone and stays null if that message has no dataSource.
    std::shared_ptr<objc::Object> source;
    if (objc::respondsToSelector(pairs.front().second, "dataSource"))
        source = objc::send<std::shared_ptr<objc::Object>>(pairs.front().second, "dataSource");
    ns::Error error;
    const bool appended = mail::hostOSMinorVersion() <= 11
                              ? objc::send<bool>(store, "_doAppend:fromStore:error:", context, source, &error)
                              : objc::send<bool>(store, "_appendToServerWithContext:error:", context, &error);
    if (!appended) {
        *why = "the messages were not appended to \"" + target.name +
               "\" on the server: " + (error.message.empty() ? std::string("the append failed") : error.message);
        return false;
    }
    // The document id leads from an added message back to its copy, and its remote ID is read as a
    // decimal UID: "4711" becomes 4711, text that is no number becomes 0. A message with no
    // matching copy, no library row or no UID is skipped.
    for (const auto& added : context->addedMessages.value_or(mail::MessageList{})) {
        auto it = copyByDocumentID.find(documentIDOf(added));
        const auto uid = static_cast<uint32_t>(std::strtoul(added->remoteID().c_str(), nullptr, 10));
        if (it == copyByDocumentID.end() || it->second == 0 || uid == 0) continue;
        ns::Error rowError;
        if (!library.setRemoteID(it->second, uid, &rowError))
            transfersLog("the copy " + std::to_string(it->second) + " keeps no UID: " + rowError.message);
    }
    return true;
}

// Takes a whole message or just its header block. "Subject:  Hello" followed by the folded line "
// world" gives the key line "subject: Hello world". The key has a line for each of the five fields
// in a fixed order, whatever order the message has them in; an absent field gives an empty value.
std::string identityKeyOfMessage(const std::string& bytes) {
    // The bytes of each field as written, never decoded: a field in an unknown charset or raw 8-bit
    // bytes reads the same from the message file as from the server's fetch of those fields, where
    // a decoding would depend on what else the fetch carried (the Content-Type's charset).
    static const std::vector<std::string> kFields = {"message-id", "date", "from", "to", "subject"};
    std::map<std::string, std::string> found;
    std::string header;  // the header line being read, unfolded
    // Files the header gathered so far. Text without a colon is dropped, which also covers the
    // empty header before the first line.
    auto take = [&] {
        const size_t colon = header.find(':');
        if (colon == std::string::npos) return;
        std::string name = header.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // The first occurrence of a repeated field counts; later ones are ignored.
        if (std::find(kFields.begin(), kFields.end(), name) == kFields.end() || found.count(name)) return;
        // Runs of white space count as one, so line ends and folding do not matter.
        std::string value;
        for (char c : header.substr(colon + 1)) {
            const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
            if (!space)
                value += c;
            else if (!value.empty() && value.back() != ' ')
                value += ' ';
        }
        if (!value.empty() && value.back() == ' ') value.pop_back();
        found[name] = value;
    };
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first empty line ends the header, so text in the body that looks like a field never
        // enters the key.
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            header += " " + line;
            continue;
        }
        // A header is complete only when the next one begins, since folded lines may still follow
        // it. The last one has no successor and is filed after the loop.
        take();
        header = line;
    }
    take();
    std::string key;
    for (const auto& field : kFields) key += field + ": " + found[field] + "\n";
    return key;
}

namespace {

std::shared_ptr<mail::MFMailAccount> imapAccountNamed(const std::string& name) {
    for (const auto& object : mail::MFMailAccount::mailAccounts()) {
        auto account = std::dynamic_pointer_cast<mail::MFMailAccount>(object);
        if (account && account->info().kind == "IMAP" && account->info().name == name) return account;
    }
    return nullptr;
}

// Has to name the same fields as kFields in identityKeyOfMessage. A field that the key uses but
// the fetch leaves out would be empty on the server's side, and no stored message that has it
// would match.
const std::vector<std::string> kIdentityFieldNames = {"MESSAGE-ID", "DATE", "FROM", "TO", "SUBJECT"};

// Removes the messages of the set from the selected mailbox: flagged deleted, then expunged by UID
// where the server has UIDPLUS (a plain EXPUNGE would take other clients' deleted messages too).
bool removeUIDs(const mail::IMAPConnectionRef& connection, const mail::UIDSet& uids, ns::Error* error) {
    if (uids.empty()) return true;
    if (connection->hasCapability("UIDPLUS")) return connection->uidDeleteAndExpunge(uids, nullptr, error);
    // Without UIDPLUS the messages stay in the mailbox, flagged, until something expunges it. The
    // callers count them as removed either way.
    return connection->uidStoreFlags(uids, true, {"\\Deleted"}, error);
}

// The UIDs of `uids` (all when empty) whose header fields are one of `keys`.
std::optional<mail::UIDSet> matchingUIDs(const mail::IMAPConnectionRef& connection, const mail::UIDSet& uids,
                                         const std::set<std::string>& keys, ns::Error* error) {
    mail::UIDSet matching;
    // An empty set matches nothing and sends no fetch. It must not reach uidFetch, for which an
    // empty set means the whole mailbox, as undoOnServer uses it. A failed fetch answers nullopt,
    // which is distinct from an empty match.
    if (uids.empty()) return matching;
    auto results = connection->uidFetch(uids, {.uid = true, .headerFields = kIdentityFieldNames}, error);
    if (!results) return std::nullopt;
    // A server may report on messages nobody asked about, so each result is checked against the
    // requested UIDs as well as the keys.
    for (const auto& result : *results)
        if (uids.count(result->uid) && keys.count(identityKeyOfMessage(result->headerData)))
            matching.insert(result->uid);
    return matching;
}

using ServerWork = HostLibrary::ServerWork;

// A connection of its own to an account's server, logged out when it goes.
struct OwnConnection {
    // Null when the connection could not be made. The destructor logs out on every way out of the
    // scope, early error returns included.
    mail::IMAPConnectionRef c;
    ~OwnConnection() {
        if (c) c->logout();
    }
};

// An undone transfer: its copies (at or above the noted UIDNEXT, carrying a source's header
// fields) leave the target.
bool undoOnServer(const ServerWork& work, size_t* removed, std::string* why) {
    auto account = imapAccountNamed(work.account);
    if (!account) {
        *why = "no IMAP account \"" + work.account + "\"";
        return true;  // nothing left to ask
    }
    const OwnConnection own{mail::separateAccountConnection(account.get(), why)};
    const auto& connection = own.c;
    if (!connection) return false;
    ns::Error error;
    auto selection = connection->select(work.target, &error);
    if (!selection) return *why = error.message, false;
    // UIDs hold only under the UIDVALIDITY they were given with. After a change the noted next UID
    // says nothing about which messages are the copies.
    if (selection->uidValidity != work.validity) {
        *why = "\"" + work.target + "\" was made anew on the server: its copies are not looked for";
        return true;
    }
    auto all = connection->uidFetch({}, {.uid = true}, &error);
    if (!all) return *why = error.message, false;
    // With a noted next UID of 120 and messages 118, 120 and 121, the candidates are 120 and 121.
    // If 121 arrived from elsewhere meanwhile, its header key differs from the sources' and it
    // stays.
    mail::UIDSet candidates;
    for (const auto& result : *all)
        if (result->uid >= work.next) candidates.insert(result->uid);
    std::set<std::string> keys;
    for (const auto& source : work.sources) keys.insert(source.key);
    auto copies = matchingUIDs(connection, candidates, keys, &error);
    if (!copies || !removeUIDs(connection, *copies, &error)) return *why = error.message, false;
    *removed = copies->size();
    return true;
}

// A finished move: the originals' server copies (still carrying their header fields) go.
bool finishOnServer(const ServerWork& work, size_t* removed, std::string* why) {
    // Grouped by account and mailbox, so that each mailbox takes one connection and one select.
    // Sources that were not on a server have no account or UID and are left out.
    std::map<std::pair<std::string, std::string>, std::map<uint32_t, std::string>> byMailbox;
    for (const auto& source : work.sources)
        if (!source.account.empty() && source.uid != 0)
            byMailbox[{source.account, source.mailbox}][source.uid] = source.key;
    for (const auto& [place, keyByUID] : byMailbox) {
        auto account = imapAccountNamed(place.first);
        // An account that is no longer set up is passed over rather than failed, so the rest of
        // the work can still end.
        if (!account) continue;
        const OwnConnection own{mail::separateAccountConnection(account.get(), why)};
        const auto& connection = own.c;
        if (!connection) return false;
        ns::Error error;
        if (!connection->select(place.second, &error)) return *why = error.message, false;
        mail::UIDSet uids;
        for (const auto& [uid, key] : keyByUID) uids.insert(uid);
        auto results = connection->uidFetch(uids, {.uid = true, .headerFields = kIdentityFieldNames}, &error);
        if (!results) return *why = error.message, false;
        // The sources' UIDs are noted without a UIDVALIDITY, so a UID alone does not prove which
        // message it names. Only one that still carries the noted header key is removed.
        mail::UIDSet originals;
        for (const auto& result : *results)
            if (auto it = keyByUID.find(result->uid);
                it != keyByUID.end() && identityKeyOfMessage(result->headerData) == it->second)
                originals.insert(result->uid);
        if (!removeUIDs(connection, originals, &error)) return *why = error.message, false;
        *removed += originals.size();
    }
    return true;
}

}  // namespace

// Appends nothing itself. The answer is the row ID of the new record, which settleServerWork
// accepts as `only`; on nullopt no record was made and `why` says what failed.
std::optional<int64_t> beginServerTransfer(HostLibrary& library, const Mailbox& target, bool move, int64_t entry,
                                           const mail::MessagePairs& pairs, std::string* why) {
    auto account = serverAccountOf(target);
    if (!account) {
        *why = "mailbox \"" + target.name + "\" belongs to no IMAP account with a server";
        return std::nullopt;
    }
    ServerWork work;
    work.entry = entry;
    work.kind = move ? "move" : "copy";
    work.account = account->info().name;
    work.target = target.name;
    {
        auto connection = mail::separateAccountConnection(account.get(), why);
        if (!connection) return std::nullopt;
        ns::Error error;
        auto selection = connection->select(target.name, &error);
        // A server that does not say its next UID: one past the highest there is.
        if (selection && selection->uidNext == 0)
            if (auto all = connection->uidFetch({}, {.uid = true}, &error)) {
                // Messages with UIDs 3 and 9 give 10, and an empty mailbox gives 1. If the fetch
                // fails the value stays 0 and the transfer is refused below, since an undo would
                // have no lower bound for its copies.
                selection->uidNext = 1;
                for (const auto& result : *all) selection->uidNext = std::max(selection->uidNext, result->uid + 1);
            }
        connection->logout();
        if (!selection || selection->uidNext == 0) {
            *why = "the messages were not appended to \"" + target.name + "\" on the server: " + error.message;
            return std::nullopt;
        }
        work.validity = selection->uidValidity;
        work.next = selection->uidNext;
    }
    for (const auto& [copy, original] : pairs) {
        ServerWork::Source source;
        // Every source gets a key, because an undo looks for copies by key wherever the original
        // came from.
        source.key = identityKeyOfMessage(original->storedMessageData());
        auto row = library.row(transferLibraryIDOf(original));
        auto box = row ? library.mailbox(row->mailbox) : std::nullopt;
        auto from = box ? serverAccountOf(*box) : nullptr;
        // The place on the server is filled in only for an original whose library row has a remote
        // ID and lies in a server account's mailbox. Without it finishOnServer has nothing to
        // remove for this source.
        if (from && !row->remoteID.empty()) {
            source.account = from->info().name;
            source.mailbox = box->name;
            source.uid = static_cast<uint32_t>(std::strtoul(row->remoteID.c_str(), nullptr, 10));
        }
        work.sources.push_back(std::move(source));
    }
    ns::Error error;
    auto rowID = library.beginServerWork(work, &error);
    if (!rowID) *why = error.message;
    return rowID;
}

// Answers one line of text for each work it handled. `only` picks a single record by row ID, with
// 0 meaning all of the account's; `pending` may be null and otherwise tells whether any of them is
// still open.
std::vector<std::string> settleServerWork(HostLibrary& library, const std::string& account, bool* pending,
                                          int64_t only) {
    std::vector<std::string> lines;
    if (pending) *pending = false;
    for (const auto& work : library.pendingServerWork(account)) {
        if (only != 0 && work.rowID != only) continue;
        std::string why;
        size_t removed = 0;
        // Any phase other than "undo" is treated as a move to finish.
        const bool undo = work.phase == "undo";
        const bool done = undo ? undoOnServer(work, &removed, &why) : finishOnServer(work, &removed, &why);
        const std::string what = "the " + work.kind + " of " + std::to_string(work.sources.size()) + " messages to \"" +
                                 work.target + "\" on the server";
        // The record is kept, so a later call takes the work up again, and the loop goes on to the
        // next one.
        if (!done) {
            if (pending) *pending = true;
            lines.push_back(what + " is still to be " + (undo ? "undone" : "finished") + ": " + why);
            continue;
        }
        library.endServerWork(work.rowID);
        const char* noun = removed == 1 ? (undo ? " copy" : " original") : (undo ? " copies" : " originals");
        const std::string count = std::to_string(removed) + noun;
        // An undone copy of two messages reads: undid the copy of 2 messages to "Archive" on the
        // server: 2 copies removed from "Archive".
        lines.push_back((undo ? "undid " : "finished ") + what + ": " + count + " removed" +
                        (undo ? " from \"" + work.target + "\"" : std::string()) +
                        (why.empty() ? "" : " (" + why + ")"));
    }
    return lines;
}

}  // namespace mailhost
