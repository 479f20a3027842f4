#pragma once
// The host's account class as a runtime class, and the accounts it reads at start from
// "MailData/Accounts.plist": an array of dictionaries with "kind" ("local", "IMAP" or "Exchange"),
// "name", "folder" (below the versioned mail folder) and, for server accounts, "host", "port",
// "user", "TLS" and "passwordFile" (a file readable by its owner only; never the password itself).
//
// Each entry becomes an account object of its kind's runtime class: MFMailAccount (local),
// MFIMAPAccount (IMAP) or MFEWSAccount (Exchange). An entry with "active" NO is an inactive account.
// An account's mailboxes are the "<name>.mbox" folders in its folder, addressed
// "local:///<folder>/<name>"; "INBOX"/"Inbox" is its inbox and "Sent Messages"/"Sent" its sent
// mailbox (type 3). The host answers:
//   +mailAccounts, +activeAccounts                       the accounts, in file order
//   +inboxMailboxes, +sentMessagesMailboxes              those of the active accounts
//   +junkMailboxes                                       the "Junk" mailboxes of the active accounts
//   +accountWithURLString:                               the account of its address ("local:///<folder>",
//                                                        also -URLString) or of a mailbox url inside it
//   -identifier                                          the account's name
//   -path (before 10.12), -accountDirectory (from 10.12) its folder ("" for none)
//   +_accountForURL:includeInactiveAccounts:             the account whose folder holds the url's
//   +mailboxForURL:forceCreation:syncableURL:            the mailbox of a url; forcing makes one in
//                                                        the url's account (never outside it)
//   -accountName, -isActive, -isGmailAccount, -tildeAbbreviatedPath (its folder, "" for none),
//   -mailboxes (none while inactive), -allMailboxesEvenIfInactive:
//   The library's mailboxes that lie in an inactive account are inactive for its searches and
//   counts (LibrarySearch::inactiveMailboxIDs), from the accounts' reading and every status change.
//   -inboxMailboxes, -sentMessagesMailboxes (MCMessageReplies.h)
//
// IMAP accounts also answer -fetchSynchronouslyIsAuto: (isAuto: a timed check rather than one the
// user asked for): the host's fetch of the account's new mail, on the calling thread. What a fetch
// does is the host program's: it sets it once with setIMAPFetchHandler (no handler: nothing).
//
// +completeDeferredAccountInitialization is the host's last step of reading its accounts; the
// plug-in replaces it to learn that the accounts have loaded. The host calls it once at launch.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {
class MFMailbox;
using MailboxList = std::vector<std::shared_ptr<MFMailbox>>;
}  // namespace mail

namespace mail {

struct AccountInfo {
    std::string kind;  // "local", "IMAP", "Exchange"
    std::string name;
    std::string folder;
    std::string host;
    int64_t port = 0;
    std::string user;
    bool tls = false;
    std::string passwordFile;
    bool active = true;
};

class MFMailAccount : public objc::Object {
public:
    static objc::Class cls();
    explicit MFMailAccount(objc::Class cls) : Object(cls) {}

    // Reads the accounts file; a missing file is no accounts. False with *error when the file is
    // not a list (nothing is kept then), or when an entry is not taken (not a dictionary, an unknown
    // kind, no name, a folder outside the mail folder): each such entry is left out, named in *error
    // and in accountsLeftOut(), and the other entries are kept.
    static bool readAccounts(const std::string& accountsPlistPath, ns::Error* error = nullptr);
    static std::vector<AccountInfo> accounts();
    // Why each entry of the last accounts file read was left out, in file order.
    static std::vector<std::string> accountsLeftOut();
    // The account objects of the last accounts file read (dispatched to +mailAccounts).
    static std::vector<std::shared_ptr<objc::Object>> mailAccounts();
    // Forgets every account (a fresh host).
    static void resetAccountsForTesting();

    AccountInfo info() const;
    // Makes the account active or inactive, as the host's account settings do; a change posts
    // "AccountActiveStatusDidChange" with the account as its object (no change posts nothing).
    // Answers whether it changed.
    bool setActive(bool active);
    // Replaces the account's mailboxes (what a server's mailbox list gives), each told its account.
    void setMailboxes(MailboxList mailboxes);

    // Dispatched to +completeDeferredAccountInitialization.
    static void completeDeferredAccountInitialization();
    // How often the host's own implementation has run.
    static int deferredInitializationCount();

    // What -fetchSynchronouslyIsAuto: of an IMAP account runs.
    static void setIMAPFetchHandler(std::function<void(MFMailAccount* account, bool isAuto)> handler);
    static void runIMAPFetchHandler(MFMailAccount* account, bool isAuto);

    // The trash mailboxes of every account, in account order (nulls left out).
    static MailboxList trashMailboxes() { return objc::send<MailboxList>(cls(), "trashMailboxes"); }
    static MailboxList trashMailboxUids() { return objc::send<MailboxList>(cls(), "trashMailboxUids"); }
    // The host's accounts, each with its trash mailbox (null for none).
    static void setAccountTrashMailboxes(MailboxList trashMailboxes);

private:
    friend struct AccountAccess;
    mutable std::mutex lock_;
    AccountInfo info_;
    std::string folderPath_;  // "" when the account names no folder
    MailboxList mailboxes_;
};

}  // namespace mail
