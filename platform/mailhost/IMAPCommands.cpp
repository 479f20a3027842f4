// The host's IMAP commands: what a person (or a test) does with a server account's mailboxes.
//   sync "<mailbox>"                 the mailbox's server copies that the library lacks come in:
//                                    each message's bytes, its flags (read, flagged) and its UID;
//                                    the messages it has take the read and flagged marks their
//                                    server copies have now;
//                                    a mailbox the library lacks that an account's server lists
//                                    becomes a mailbox of that account first
//   check mail                       sync of every mailbox of every IMAP account, the mailboxes
//                                    its server lists (LIST) and the library lacks made first
//   imap "<account>" traffic on|off  the plug-in's traffic log of the account's connection
//   sync labels "<account>"          a Gmail account's stores fetch the labels of all their messages
//   server messages "<mailbox>"      what the server holds (X-GM-LABELS too on a Gmail account)
// One connection per account, made at first use on the main thread, kept while it works. The
// password comes from the account's "passwordFile", which must be owned by this user and readable
// by nobody else; plain IMAP goes only to a loopback address.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "platform/foundation/SystemLog.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPMailboxWorkers.h"
#include "platform/mail/imap/IMAPSync.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/ServerTransfers.h"
#include "platform/mailhost/StoreCommands.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

using AccountRef = std::shared_ptr<mail::MFMailAccount>;

struct AccountLink {
    mail::IMAPConnectionRef connection;
    bool traffic = false;
};
std::map<std::string, AccountLink>& links() {
    static std::map<std::string, AccountLink> map;  // by account name; main thread only
    return map;
}

AccountRef imapAccountNamed(const std::string& name) {
    for (const auto& object : mail::MFMailAccount::mailAccounts()) {
        auto account = std::dynamic_pointer_cast<mail::MFMailAccount>(object);
        if (account && account->info().kind == "IMAP" && account->info().name == name) return account;
    }
    return nullptr;
}

// The IMAP account whose folder holds the library mailbox ("local:///<folder>/<mailbox>").
AccountRef accountOfMailbox(const Mailbox& box) {
    for (const auto& object : mail::MFMailAccount::mailAccounts()) {
        auto account = std::dynamic_pointer_cast<mail::MFMailAccount>(object);
        if (account && account->info().kind == "IMAP" &&
            box.url == HostLibrary::mailboxURL(account->info().folder, box.name))
            return account;
    }
    return nullptr;
}

void applyTraffic(const AccountLink& link) {
    if (link.connection && objc::respondsToSelector(link.connection, "setCvLogTraffic:"))
        objc::send(link.connection, "setCvLogTraffic:", link.traffic);
}

mail::IMAPConnectionRef connectionOf(const AccountRef& account, std::string* why) {
    AccountLink& link = links()[account->info().name];
    link.connection = mail::connectedAccountConnection(account.get(), why);
    applyTraffic(link);
    return link.connection;
}

// The active IMAP accounts with a server, in the accounts' order.
std::vector<AccountRef> serverAccounts() {
    std::vector<AccountRef> accounts;
    for (const auto& object : mail::MFMailAccount::mailAccounts()) {
        auto account = std::dynamic_pointer_cast<mail::MFMailAccount>(object);
        if (account && account->info().kind == "IMAP" && account->info().active && !account->info().host.empty())
            accounts.push_back(account);
    }
    return accounts;
}

// The selectable mailboxes the account's server lists that the library lacks become mailboxes of
// the account (only `only` when given); answers the ones made, nullopt with *why when the server's
// list could not be had. Mailboxes keep their names as shown (UTF-8, "/" between the levels of the
// server's hierarchy, each level a folder inside its parent's); a name no folder can take (a level
// that is empty, "." or "..", or holds "/") stays out, logged.
std::optional<std::vector<Mailbox>> addServerMailboxes(HostLibrary& library, const AccountRef& account,
                                                       const std::optional<std::string>& only, std::string* why) {
    auto connection = connectionOf(account, why);
    if (!connection) return std::nullopt;
    ns::Error error;
    auto listed = connection->list(&error);
    if (!listed) {
        *why = error.message;
        return std::nullopt;
    }
    const std::string folder = account->info().folder;
    std::vector<Mailbox> made;
    for (const auto& mailbox : *listed) {
        if (mailbox.name.empty()) {
            // A name with an empty, "." or ".." level, or a "/" inside a level, or not decodable.
            if (mailbox.selectable && (!only || mailbox.wire == *only))
                ns::SystemLog::log("mailhost", "imap",
                                   "the server's mailbox \"" + mailbox.wire + "\" of \"" + account->info().name +
                                       "\" stays out of the library: its name cannot be a folder of the account");
            continue;
        }
        if (!mailbox.selectable || (only && mailbox.name != *only)) continue;
        if (library.mailboxNamed(HostLibrary::mailboxURL(folder, mailbox.name))) continue;
        ns::Error refused;
        if (auto box = library.createAccountMailbox(folder, mailbox.name, &refused))
            made.push_back(*box);
        else
            ns::SystemLog::log("mailhost", "imap",
                               "the server's mailbox \"" + mailbox.name + "\" of \"" + account->info().name +
                                   "\" stays out of the library: " + refused.message);
    }
    return made;
}

uint64_t flagBits(const std::vector<std::string>& flags) {
    uint64_t bits = 0;
    for (const auto& flag : flags) {
        if (flag == "\\Seen") bits |= kFlagRead;
        if (flag == "\\Flagged") bits |= kFlagFlagged;
        if (flag == "\\Deleted") bits |= kFlagDeleted;
    }
    return bits;
}

// Message files keep line feeds alone, as the host stores every message (servers send CR LF).
std::string withLineFeeds(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) out += bytes[i];
    return out;
}

// The read and flagged marks another client changed on the server copies of messages the library
// has come into the library, so that nothing later puts the old ones back.
bool takeServerFlags(HostLibrary& library, const Mailbox& box, const mail::FetchResults& answers, std::string* why) {
    std::map<uint32_t, uint64_t> serverBits;
    for (const auto& result : answers)
        if (result && result->uid != 0 && result->hasFlags)
            serverBits[result->uid] = flagBits(result->flags) & (kFlagRead | kFlagFlagged);
    for (const auto& row : library.rowsOfMailbox(box.rowID)) {
        if (row.remoteID.empty()) continue;
        auto it = serverBits.find(static_cast<uint32_t>(std::strtoul(row.remoteID.c_str(), nullptr, 10)));
        if (it == serverBits.end() || (row.flags & (kFlagRead | kFlagFlagged)) == it->second) continue;
        uint64_t flags = (row.flags & ~(kFlagRead | kFlagFlagged)) | it->second;
        // An unflagged message keeps no flag colour.
        if (!(flags & kFlagFlagged)) flags &= ~kFlagColourMask;
        ns::Error error;
        if (!library.setFlags(row.libraryID, flags, &error)) {
            *why = error.message;
            return false;
        }
    }
    return true;
}

// Brings the server copies of one mailbox that the library lacks into it; answers how many came.
std::optional<int64_t> syncMailbox(HostLibrary& library, const Mailbox& box, std::string* why) {
    auto account = accountOfMailbox(box);
    if (!account) {
        *why = "mailbox \"" + box.name + "\" belongs to no IMAP account";
        return std::nullopt;
    }
    // A move or copy a kill cut short is settled on the server first, or its copies would come in.
    bool unsettled = false;
    for (const auto& line : settleServerWork(library, account->info().name, &unsettled))
        ns::SystemLog::log("mailhost", "transfers", line);
    if (unsettled) {
        *why = "a move or copy cut short is still to be settled on the server (the log says why)";
        return std::nullopt;
    }
    auto connection = connectionOf(account, why);
    if (!connection) return std::nullopt;
    ns::Error error;
    if (!connection->select(box.name, &error)) {
        *why = error.message;
        return std::nullopt;
    }
    std::set<uint32_t> known;
    for (const auto& row : library.rowsOfMailbox(box.rowID))
        if (!row.remoteID.empty()) known.insert(static_cast<uint32_t>(std::strtoul(row.remoteID.c_str(), nullptr, 10)));
    // The account's own mailbox object: its store is the account's, and so is what the messages
    // record as their store.
    auto mailbox = objc::send<mail::MailboxRef>(mail::MFMailAccount::cls(),
                                                "mailboxForURL:forceCreation:syncableURL:", box.url, false, false);
    auto store = mailbox ? objc::send<mail::StoreRef>(mailbox, "store") : nullptr;
    if (!store) {
        *why = "mailbox \"" + box.name + "\" has no store";
        return std::nullopt;
    }
    // The host's sync task: the UIDs, flags and labels of every server copy (a plug-in may add
    // fetch items and take what comes back), then the skeletons of the UIDs the library lacks (a
    // plug-in may keep UIDs out), then the new messages' bodies.
    auto task =
        mail::makeMailboxSyncTask(account, box.name, store, connection, mail::UIDSet(known.begin(), known.end()));
    mail::FetchResults answers;
    if (!mail::runUIDsSync(task, &error, &answers)) {
        *why = error.message;
        return std::nullopt;
    }
    if (!takeServerFlags(library, box, answers, why)) return std::nullopt;
    int64_t added = 0;
    const auto skeletons = mail::runSkeletonSync(task, &error);
    if (!skeletons) {
        *why = error.message;
        return std::nullopt;
    }
    const mail::MessageList& fresh = *skeletons;
    std::map<uint32_t, mail::MessageRef> byUID;
    for (const auto& message : fresh) byUID[objc::send<uint32_t>(message, "uid")] = message;
    if (byUID.empty()) return added;
    mail::UIDSet wanted;
    for (const auto& [uid, message] : byUID) wanted.insert(uid);
    auto fetched =
        connection->uidFetch(wanted, {.uid = true, .flags = true, .internalDate = true, .body = true}, &error);
    if (!fetched) {
        *why = error.message;
        return std::nullopt;
    }
    // New messages join through the host's library thread, as every add does: the plug-in reads
    // the tags their header carries there, and they keep what the sync gave them (the server's
    // size, what a plug-in attached).
    for (const auto& result : *fetched) {
        auto it = byUID.find(result->uid);
        if (it == byUID.end() || result->bodyData.empty()) continue;
        const mail::MessageRef& incoming = it->second;
        incoming->setMessageData(withLineFeeds(result->bodyData));
        incoming->setMessageFlags(flagBits(result->flags));
        const mail::MessageList before = store->messages();
        objc::send(mail::LibraryStore::libraryThread(), "addMessages:toStore:", mail::MessageList{incoming},
                   std::shared_ptr<objc::Object>(store));
        const mail::MessageList after = store->messages();
        const uint64_t id =
            after.size() > before.size() && after.back() ? objc::send<uint64_t>(after.back(), "libraryID") : 0;
        if (id == 0) {
            *why = "the server's message " + std::to_string(result->uid) + " could not be added";
            return std::nullopt;
        }
        if (!library.setRemoteID(id, result->uid, &error) ||
            (result->internalDate > 0 && !library.setDateReceived(id, result->internalDate, &error))) {
            *why = error.message;
            return std::nullopt;
        }
        ++added;
    }
    return added;
}

CommandResult sync(HostLibrary& library, const CommandLine& command) {
    std::string error;
    auto name = command.string(1, &error);
    if (!name) return CommandResult::failure(error);
    if (command.size() != 2) return CommandResult::failure("unexpected \"" + command.rest(1) + "\"");
    auto box = library.mailboxNamed(*name);
    // A mailbox of an account's server that the library does not hold yet becomes the account's.
    for (const auto& account : box ? std::vector<AccountRef>{} : serverAccounts()) {
        std::string unlisted;
        auto made = addServerMailboxes(library, account, *name, &unlisted);
        if (made && !made->empty()) {
            box = made->front();
            break;
        }
    }
    if (!box) return CommandResult::failure("no mailbox \"" + *name + "\"");
    auto added = syncMailbox(library, *box, &error);
    const auto refused = mail::commitRefusal();
    if (!added) return CommandResult::failure(error);
    if (refused) return CommandResult::failure(*refused);
    return CommandResult::success(
        ns::Value(ns::Dictionary{{"mailbox", ns::Value(box->name)}, {"added", ns::Value(*added)}}));
}

// What the account fetches of a check under way on this thread add up to.
struct CheckTally {
    int64_t added = 0;
    std::vector<std::string> failures;
};
thread_local CheckTally* tCheck = nullptr;

// An IMAP account's fetch (its -fetchSynchronouslyIsAuto:): the mailboxes its server lists that the
// library lacks are made, then a sync of each of its mailboxes, then each store's own part of the
// check (a plug-in may fetch more there).
void fetchAccount(HostLibrary& library, mail::MFMailAccount* account) {
    CheckTally own;
    CheckTally& tally = tCheck ? *tCheck : own;
    if (!account->info().host.empty()) {
        std::string why;
        auto shared = std::dynamic_pointer_cast<mail::MFMailAccount>(account->shared_from_this());
        if (!addServerMailboxes(library, shared, std::nullopt, &why))
            tally.failures.push_back(account->info().name + ": " + why);
    }
    for (const Mailbox& box : library.mailboxes()) {
        if (accountOfMailbox(box).get() != account) continue;
        std::string why;
        if (auto n = syncMailbox(library, box, &why))
            tally.added += *n;
        else
            tally.failures.push_back(box.name + ": " + why);
        auto mailbox = objc::send<mail::MailboxRef>(mail::MFMailAccount::cls(),
                                                    "mailboxForURL:forceCreation:syncableURL:", box.url, false, false);
        auto store = mailbox ? objc::send<mail::StoreRef>(mailbox, "store") : nullptr;
        if (store && objc::respondsToSelector(store, "_fetchForCheckingNewMail:"))
            objc::send(store, "_fetchForCheckingNewMail:", false);
    }
}

CommandResult checkMail(HostLibrary& library, const CommandLine& command) {
    std::string error;
    if (command.size() != 2 || !command.keyword(1, "mail", &error))
        return CommandResult::failure(error.empty() ? "usage: check mail" : error);
    CheckTally tally;
    tCheck = &tally;
    // Each IMAP account that holds a library mailbox fetches, in the order of its first mailbox,
    // then each other active account with a server (whose mailboxes its server lists).
    std::vector<AccountRef> fetched;
    for (const Mailbox& box : library.mailboxes())
        if (auto account = accountOfMailbox(box);
            account && std::find(fetched.begin(), fetched.end(), account) == fetched.end())
            fetched.push_back(account);
    for (const auto& account : serverAccounts())
        if (std::find(fetched.begin(), fetched.end(), account) == fetched.end()) fetched.push_back(account);
    for (const auto& account : fetched) objc::send(account, "fetchSynchronouslyIsAuto:", false);
    tCheck = nullptr;
    mail::waitForMailboxWorkers();
    if (auto refused = mail::commitRefusal()) tally.failures.push_back(*refused);
    if (!tally.failures.empty()) {
        std::string text;
        for (const auto& f : tally.failures) text += (text.empty() ? "" : "; ") + f;
        return CommandResult::failure(text);
    }
    return CommandResult::success(ns::Value(ns::Dictionary{{"added", ns::Value(tally.added)}}));
}

// The X-Corvane header lines of a header block (with their folded continuations), "" for none.
std::string corvaneHeaderLines(const std::string& header) {
    std::string lines;
    bool inside = false;
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find('\n', at);
        if (end == std::string::npos) end = header.size();
        std::string line = header.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        const bool folded = line[0] == ' ' || line[0] == '\t';
        if (!folded) {
            std::string lower = line.substr(0, 9);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            inside = lower == "x-corvane";
        }
        if (inside) lines += (lines.empty() ? "" : "\n") + line;
    }
    return lines;
}

// What the server holds in a mailbox, read by a connection of its own.
CommandResult serverMessages(HostLibrary& library, const CommandLine& command) {
    std::string error;
    if (command.size() != 3 || !command.keyword(1, "messages", &error))
        return CommandResult::failure(error.empty() ? "usage: server messages \"<mailbox>\"" : error);
    auto name = command.string(2, &error);
    if (!name) return CommandResult::failure(error);
    auto box = library.mailboxNamed(*name);
    if (!box) return CommandResult::failure("no mailbox \"" + *name + "\"");
    auto account = accountOfMailbox(*box);
    if (!account) return CommandResult::failure("mailbox \"" + box->name + "\" belongs to no IMAP account");
    auto connection = mail::separateAccountConnection(account.get(), &error);
    if (!connection) return CommandResult::failure(error);
    const bool gmail = objc::send<bool>(account, "isGmailAccount");
    ns::Error failure;
    std::optional<std::vector<mail::FetchResultRef>> results;
    if (connection->select(box->name, &failure))
        results = connection->uidFetch(
            {}, {.uid = true, .flags = true, .size = true, .internalDate = true, .header = true, .gmail = gmail},
            &failure);
    connection->logout();
    if (!results) return CommandResult::failure(failure.message);
    ns::Array list;
    for (const auto& result : *results) {
        ns::Array flags;
        for (const auto& flag : result->flags) flags.push_back(ns::Value(flag));
        ns::Dictionary copy{{"uid", ns::Value(static_cast<int64_t>(result->uid))},
                            {"flags", ns::Value(flags)},
                            {"internalDate", ns::Value(result->internalDate)},
                            {"size", ns::Value(static_cast<int64_t>(result->size))},
                            {"X-Corvane", ns::Value(corvaneHeaderLines(result->headerData))}};
        // A Gmail server's labels, as the plug-in's connection hooks read them.
        if (gmail) {
            ns::Array labels;
            for (const auto& label : result->gmailLabels) labels.push_back(ns::Value(label));
            copy["X-GM-LABELS"] = ns::Value(labels);
        }
        list.push_back(ns::Value(std::move(copy)));
    }
    return CommandResult::success(ns::Value(list));
}

// The account's label synchronisation: every store of the account's mailboxes fetches the labels of
// all its messages; answered once they are merged.
CommandResult syncLabels(HostLibrary& library, const CommandLine& command) {
    std::string error;
    if (command.size() != 3 || !command.keyword(1, "labels", &error))
        return CommandResult::failure(error.empty() ? "usage: sync labels \"<account>\"" : error);
    auto name = command.string(2, &error);
    if (!name) return CommandResult::failure(error);
    auto account = imapAccountNamed(*name);
    if (!account) return CommandResult::failure("no IMAP account \"" + *name + "\"");
    if (mail::hostOSMinorVersion() < 11) return CommandResult::failure("label synchronisation needs 10.11 or later");
    if (!connectionOf(account, &error)) return CommandResult::failure(error);
    if (!objc::send<bool>(account, "isGmailAccount"))
        return CommandResult::failure("\"" + *name + "\" is not a Gmail account");
    int64_t stores = 0;
    for (const Mailbox& box : library.mailboxes()) {
        if (accountOfMailbox(box) != account) continue;
        auto mailbox = objc::send<mail::MailboxRef>(mail::MFMailAccount::cls(),
                                                    "mailboxForURL:forceCreation:syncableURL:", box.url, false, false);
        auto store = mailbox ? objc::send<mail::StoreRef>(mailbox, "store") : nullptr;
        if (!store || !objc::respondsToSelector(store, "fetchGmailLabelsSinceModSeq:"))
            return CommandResult::failure("no label synchronisation: the plug-in's Gmail hooks are not installed");
        objc::send(store, "fetchGmailLabelsSinceModSeq:", uint64_t{0});
        ++stores;
    }
    mail::waitForMailboxWorkers();
    return CommandResult::success(
               ns::Value(ns::Dictionary{{"account", ns::Value(*name)}, {"mailboxes", ns::Value(stores)}}))
        .onceCommitted();
}

CommandResult imap(const CommandLine& command) {
    std::string error;
    auto name = command.string(1, &error);
    if (!name) return CommandResult::failure(error);
    if (command.size() != 4 || !command.keyword(2, "traffic", &error))
        return CommandResult::failure(error.empty() ? "usage: imap \"<account>\" traffic on|off" : error);
    const std::string word = command.rest(2);
    if (word != "on" && word != "off") return CommandResult::failure("traffic takes on or off, not \"" + word + "\"");
    auto account = imapAccountNamed(*name);
    if (!account) return CommandResult::failure("no IMAP account \"" + *name + "\"");
    mail::registerIMAPConnectionClasses();
    if (!objc::class_respondsToSelector(mail::IMAPConnection::cls(), objc::sel_registerName("setCvLogTraffic:")))
        return CommandResult::failure("no traffic log: the plug-in's connection hooks are not installed");
    AccountLink& link = links()[*name];
    link.traffic = word == "on";
    applyTraffic(link);
    return CommandResult::success(ns::Value(link.traffic));
}

}  // namespace

void addIMAPCommands(HostLibrary& library) {
    mail::MFMailAccount::setIMAPFetchHandler(
        [&library](mail::MFMailAccount* account, bool) { fetchAccount(library, account); });
    auto& registry = CommandRegistry::shared();
    registry.add("sync", "sync \"<mailbox>\"",
                 [&library](const CommandLine& command) { return sync(library, command); });
    registry.add("check", "check mail", [&library](const CommandLine& command) { return checkMail(library, command); });
    registry.add("imap", "imap \"<account>\" traffic on|off", imap);
    registry.addForm("sync", "labels", "sync labels \"<account>\"",
                     [&library](const CommandLine& command) { return syncLabels(library, command); });
    registry.add("server", "server messages \"<mailbox>\"",
                 [&library](const CommandLine& command) { return serverMessages(library, command); });
}

}  // namespace mailhost
