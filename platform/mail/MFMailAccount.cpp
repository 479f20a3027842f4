/*
 * Keeps the mail accounts read from a property list and answers, through methods registered on a
 * runtime class, which accounts and mailboxes exist and which of them a url belongs to.
 * readAccounts checks the entries, builds an account object for each one it takes by scanning its
 * folder for mailbox folders, then swaps the new lists in under one lock. Queries copy the list
 * under that lock and work on the copy, while an account's own lock covers its info and mailboxes.
 * A new account list or a changed status also recomputes which library mailboxes count as inactive
 * for searches.
 */
#include "platform/mail/MFMailAccount.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryQueries.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {
// Guards the globals below down to gTrash. It is not recursive, and accountObjects and
// accountForURL take it themselves, so it must be let go before either is called; code here holds
// it just long enough to copy or swap.
std::mutex gMFMailAccountLock;
// In the same order as gAccountObjects. The active flag lives both here and in the account object,
// so a change must be written to both, as setActive does.
std::vector<AccountInfo> gAccounts;
std::vector<std::shared_ptr<MFMailAccount>> gAccountObjects;
std::string gAccountMailFolder;
std::vector<std::string> gAccountsLeftOut;  // why each entry of the last file read was not taken
// Counts the calls made; resetAccountsForTesting leaves it alone.
int gDeferredInitializations = 0;
// Set by setAccountTrashMailboxes, not by reading the accounts file, so it outlives a new read. It
// may hold null entries, which trashOfAllAccounts skips.
MailboxList gTrash;

using AccountList = std::vector<std::shared_ptr<objc::Object>>;

std::vector<std::shared_ptr<MFMailAccount>> accountObjects();
MailboxList mailboxesNamed(std::initializer_list<const char*> names);

MailboxList libraryTrashMailboxes();

// The host's one idea of the trash, for its searches as for everything else: the trash mailboxes
// set for the accounts, the active accounts' mailboxes named "Trash" or "Deleted Messages", and the
// library's own mailboxes of those names outside every inactive account (the host's local
// mailboxes need no accounts file).
MailboxList trashOfAllAccounts() {
    MailboxList out;
    {
        // Ends before mailboxesNamed is called below, which locks the same mutex through
        // accountObjects.
        std::lock_guard guard(gMFMailAccountLock);
        for (const auto& m : gTrash)
            if (m) out.push_back(m);
    }
    // Compared by object, as an account hands out the same mailbox objects each time.
    for (auto& m : mailboxesNamed({"Trash", "Deleted Messages"}))
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
    // Compared by url, since a library mailbox can be a different object from the one already
    // listed for the same url. The earlier object is the one kept.
    for (auto& m : libraryTrashMailboxes()) {
        const std::string url = m->URLString();
        if (std::none_of(out.begin(), out.end(), [&](const MailboxRef& kept) { return kept->URLString() == url; }))
            out.push_back(std::move(m));
    }
    return out;
}

// The result is false in every case, so a caller can return it directly; a null error is allowed
// and drops the message.
bool fail(ns::Error* error, const std::string& message) {
    if (error) *error = ns::Error{"mail.MFMailAccount", 1, message};
    return false;
}

// Answers a copy whose pointers keep the accounts alive, so a caller can walk it without the lock
// while readAccounts replaces the list.
std::vector<std::shared_ptr<MFMailAccount>> accountObjects() {
    std::lock_guard guard(gMFMailAccountLock);
    return gAccountObjects;
}

bool isActive(const std::shared_ptr<MFMailAccount>& account) { return account->info().active; }

// "local" falls through to the plain class; readAccounts has already turned unknown kinds away.
const char* classNameOfKind(const std::string& kind) {
    if (kind == "IMAP") return "MFIMAPAccount";
    if (kind == "Exchange") return "MFEWSAccount";
    return "MFMailAccount";
}

// How deep nested mailboxes are looked for.
constexpr int kMaxMailboxDepth = 32;

MailboxRef makeAccountMailbox(const std::string& accountFolder, const std::string& name, const std::string& path) {
    auto mailbox = MFMailbox::make();
    mailbox->setMailboxName(name);
    mailbox->setURLString(localMailboxURL(accountFolder, name));
    mailbox->setFullPath(path);
    return mailbox;
}

std::shared_ptr<MFMailAccount> accountForURL(const std::string& url, bool includeInactive);

// "local:///<folder>": the address of the account whose mailboxes are "local:///<folder>/<name>".
std::string accountURLString(const AccountInfo& info) {
    const std::string any = localMailboxURL(info.folder, "");
    return any.substr(0, any.size() - 1);
}
}  // namespace

// Reaches the accounts' own members for the functions here. The readers take the account's lock
// and answer copies, so callers hold no lock while they go through the mailboxes.
struct AccountAccess {
    static MailboxList all(MFMailAccount* self) {
        std::lock_guard guard(self->lock_);
        return self->mailboxes_;
    }
    static std::string folderPath(MFMailAccount* self) {
        std::lock_guard guard(self->lock_);
        return self->folderPath_;
    }
    // Reads the account's mailbox folders and gives it its special mailboxes.
    static std::shared_ptr<MFMailAccount> make(const AccountInfo& info, const std::string& mailFolder) {
        auto account = objc::createInstance<MFMailAccount>(hostClass(classNameOfKind(info.kind)));
        account->info_ = info;
        // Without a folder the account still exists, but with an empty path and no mailboxes, and
        // accountForURL passes over it.
        const bool hasFolder = !info.folder.empty() && !mailFolder.empty();
        if (hasFolder) account->folderPath_ = mailFolder + "/" + info.folder;
        MailboxList inboxes, sent;
        // Each "<name>.mbox" folder is a mailbox, and so is each one inside it (a nested mailbox,
        // named "<name>/<inner name>").
        std::function<void(const std::string&, const std::string&, int)> scan =
            [&](const std::string& folder, const std::string& prefix, int depth) {
                auto names = ns::contentsOfDirectory(folder);
                // Makes the order of the mailboxes independent of the order in which the directory
                // is listed.
                std::sort(names.begin(), names.end());
                for (const auto& entry : names) {
                    const std::string path = folder + "/" + entry;
                    bool isFolder = false;
                    // Anything that is not a folder with the extension "mbox" is neither listed
                    // nor entered, so a mailbox folder below an ordinary folder is not found.
                    if (ns::pathExtension(entry) != "mbox" || !ns::fileExists(path, &isFolder) || !isFolder) continue;
                    // For "Work.mbox/Old.mbox" the inner scan runs with the prefix "Work/" and
                    // gives "Work/Old".
                    const std::string name = prefix + ns::deletingPathExtension(entry);
                    // In a nested folder the name starts with the prefix and so is not empty even
                    // when the entry's own part is; the second test catches that.
                    if (name.empty() || ns::deletingPathExtension(entry).empty()) continue;
                    auto mailbox = makeAccountMailbox(info.folder, name, path);
                    // The whole name is compared, prefix included, so a nested "Work/INBOX" stays
                    // an ordinary mailbox. The same holds for the sent names below.
                    if (name == "INBOX" || name == "Inbox") {
                        mailbox->setType(kMailboxTypeInbox);
                        mailbox->setMailboxType(kMailboxTypeInbox);
                        inboxes.push_back(mailbox);
                    } else if (name == "Sent Messages" || name == "Sent") {
                        mailbox->setType(kMailboxTypeSent);
                        mailbox->setMailboxType(kMailboxTypeSent);
                        sent.push_back(mailbox);
                    }
                    // Has to come before the next line, which moves the mailbox pointer away. The
                    // inbox and sent lists hold copies of the pointer, so they refer to the same
                    // object.
                    setMailboxAccount(mailbox, account);
                    account->mailboxes_.push_back(std::move(mailbox));
                    // The first scan runs at depth 1, so mailboxes are found down to 32 levels;
                    // anything nested deeper is left out without a message.
                    if (depth < kMaxMailboxDepth) scan(path, name + "/", depth + 1);
                }
            };
        if (hasFolder) scan(account->folderPath_, "", 1);
        // Called for an account without a folder too, which then gets empty lists.
        setAccountMailboxes(account, std::move(inboxes), std::move(sent));
        return account;
    }
    // The mailbox of url in this account; with force, a new one when its folder lies in the account.
    static MailboxRef mailboxForURL(const std::shared_ptr<MFMailAccount>& account, const std::string& url, bool force,
                                    const std::string& mailFolder) {
        // Held from the search to the push at the end, so two threads that force the same url get
        // one object instead of making one each.
        std::lock_guard guard(account->lock_);
        for (const auto& mailbox : account->mailboxes_)
            if (mailbox->URLString() == url) return mailbox;
        // The mail folder is used only past this point, so a caller that does not force may pass
        // an empty one.
        if (!force) return nullptr;
        // This asks only whether the url names a folder in the mail folder. That it lies in this
        // account is for the caller to settle, by finding the account with accountForURL first.
        const std::string folder = mailboxFolderForURL(mailFolder, url);
        if (folder.empty()) return nullptr;
        auto mailbox = MFMailbox::make();
        mailbox->setMailboxName(mailboxPathOfURL(url));
        mailbox->setURLString(url);
        mailbox->setFullPath(folder);
        setMailboxAccount(mailbox, account);
        // Kept, so asking again for the url answers the same object.
        account->mailboxes_.push_back(mailbox);
        return mailbox;
    }
};

namespace {
// Turns the url into a folder path and answers the first account, in file order, whose own folder
// contains it. Null when the url names no folder in the mail folder, when no account contains it,
// or when the one that does is inactive and inactive ones were not asked for.
std::shared_ptr<MFMailAccount> accountForURL(const std::string& url, bool includeInactive) {
    std::string mailFolder;
    {
        std::lock_guard guard(gMFMailAccountLock);
        mailFolder = gAccountMailFolder;
    }
    // Only a url that names a folder inside the mail folder belongs to an account.
    const std::string folder = mailboxFolderForURL(mailFolder, url);
    if (folder.empty()) return nullptr;
    for (const auto& account : accountObjects()) {
        if (!includeInactive && !isActive(account)) continue;
        const std::string root = AccountAccess::folderPath(account.get());
        // The slash is part of the comparison so that "/Mail/Home" does not claim
        // "/Mail/Home2/INBOX.mbox". The account folder itself does not match either, only what
        // lies below it.
        if (!root.empty() && folder.compare(0, root.size() + 1, root + "/") == 0) return account;
    }
    return nullptr;
}

// The mailboxes of the active accounts whose name is one of names.
MailboxList mailboxesNamed(std::initializer_list<const char*> names) {
    // The whole name must match, with its case, so "Work/Trash" is not found as "Trash".
    // libraryTrashMailboxes differs: it looks at the last part of the url.
    MailboxList out;
    for (const auto& account : accountObjects()) {
        if (!isActive(account)) continue;
        for (const auto& mailbox : AccountAccess::all(account.get()))
            for (const char* name : names)
                if (mailbox->mailboxName() == name) out.push_back(mailbox);
    }
    return out;
}

// The library's mailbox rows named "Trash" or "Deleted Messages" (by the last part of their url)
// that lie in no inactive account: an active account's own mailbox of the url where it has one,
// else one mailbox object per url, made once.
MailboxList libraryTrashMailboxes() {
    // Filled inside the database block and worked through after it, so the account lookups and
    // their locks stay outside the block.
    std::vector<std::pair<int64_t, std::string>> rows;
    LibraryDatabase::executeBlock(
        [&](MFLibraryConnection& connection) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(connection.db(), "SELECT ROWID, url FROM mailboxes", -1, &statement, nullptr) !=
                SQLITE_OK)
                return false;
            while (sqlite3_step(statement) == SQLITE_ROW) {
                // The text belongs to the statement and is gone after the next step, so it is
                // copied at once. A row without a url becomes an empty string, which matches
                // neither name.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
                const std::string url = text ? text : "";
                const std::string name = ns::lastPathComponent(url);
                if (name == "Trash" || name == "Deleted Messages")
                    rows.emplace_back(sqlite3_column_int64(statement, 0), url);
            }
            sqlite3_finalize(statement);
            return false;
        },
        false, false, false);
    // The map lives as long as the process, so asking again answers the same object for a url. The
    // lock covers both the map and the filling in of a new mailbox.
    static std::mutex madeLock;
    static std::map<std::string, MailboxRef> made;
    MailboxList out;
    for (const auto& [rowID, url] : rows) {
        // Inactive accounts are asked for on purpose: without them the answer would be null, and
        // the row would pass for a local mailbox instead of being skipped.
        if (auto account = accountForURL(url, true)) {
            if (!isActive(account)) continue;
            // An active account that has no mailbox object for the url falls through to the shared
            // map below; none is added to the account.
            if (auto own = AccountAccess::mailboxForURL(account, url, false, "")) {
                out.push_back(std::move(own));
                continue;
            }
        }
        std::lock_guard guard(madeLock);
        auto& box = made[url];
        if (!box) {
            box = MFMailbox::make();
            box->setMailboxName(ns::lastPathComponent(url));
            box->setURLString(url);
        }
        // Set on each call, not just when the object is made, because the object outlives the
        // query and the url's row may have another id by now.
        box->setMailboxID(rowID);
        out.push_back(box);
    }
    return out;
}

// The library's mailboxes that lie in an inactive account are inactive for its searches and counts;
// read again whenever an account's status or the accounts change.
void refreshInactiveAccountMailboxes() {
    // Stays empty when every account is active. It is still handed on at the end, which clears
    // what an earlier call set, but the library is not queried.
    std::set<int64_t> inactive;
    bool anyInactive = false;
    for (const auto& account : accountObjects()) anyInactive = anyInactive || !isActive(account);
    if (anyInactive) {
        LibraryDatabase::registerClasses();
        // A query that fails counts as one that found no mailboxes.
        for (uint64_t id :
             LibraryQueries::rowIDsForQuery("SELECT ROWID FROM mailboxes").value_or(std::vector<uint64_t>{})) {
            const auto row = static_cast<int64_t>(id);
            const std::string url = objc::send<std::string>(MFLibrary::cls(), "urlForMailboxID:", row);
            // Must include inactive accounts, as they are the ones looked for. A mailbox in no
            // account at all is not counted as inactive.
            auto account = url.empty() ? nullptr : accountForURL(url, true);
            if (account && !isActive(account)) inactive.insert(row);
        }
    }
    LibrarySearch::setInactiveAccountMailboxIDs(std::move(inactive));
}

// Sends the selector to each active account object, so the instance methods decide what is
// special. The selector must name a method that takes no arguments and answers a MailboxList.
MailboxList specialMailboxesOfActiveAccounts(const char* selector) {
    MailboxList out;
    for (const auto& account : accountObjects())
        if (isActive(account))
            for (auto& mailbox : objc::send<MailboxList>(account, selector)) out.push_back(std::move(mailbox));
    return out;
}
}  // namespace

// The class is built and registered on the first call and the same one is answered after that. Its
// methods read the account state when called, so they need no new registration after readAccounts.
objc::Class MFMailAccount::cls() {
    using A = MFMailAccount;
    static objc::Class cls =
        objc::ClassBuilder("MFMailAccount", "NSObject")
            .instancesAre<MFMailAccount>()
            .classMethod("completeDeferredAccountInitialization",
                         [](objc::Class) {
                             std::lock_guard guard(gMFMailAccountLock);
                             ++gDeferredInitializations;
                         })
            .classMethod("trashMailboxes", [](objc::Class) { return trashOfAllAccounts(); })
            .classMethod("trashMailboxUids", [](objc::Class) { return trashOfAllAccounts(); })
            .classMethod("junkMailboxes",
                         [](objc::Class) {
                             return mailboxesNamed({"Junk", "Junk E-mail"});
                         })
            .classMethod("draftMailboxes", [](objc::Class) { return mailboxesNamed({"Drafts"}); })
            .classMethod("draftMailboxUids", [](objc::Class) { return mailboxesNamed({"Drafts"}); })
            .classMethod("mailAccounts",
                         [](objc::Class) {
                             auto objects = accountObjects();
                             // Copied element by element, since a vector of pointers to the
                             // derived class does not convert to a vector of pointers to the base.
                             return AccountList(objects.begin(), objects.end());
                         })
            .classMethod("activeAccounts",
                         [](objc::Class) {
                             AccountList out;
                             for (const auto& account : accountObjects())
                                 if (isActive(account)) out.push_back(account);
                             return out;
                         })
            .classMethod("inboxMailboxes",
                         [](objc::Class) { return specialMailboxesOfActiveAccounts("inboxMailboxes"); })
            .classMethod("sentMessagesMailboxes",
                         [](objc::Class) { return specialMailboxesOfActiveAccounts("sentMessagesMailboxes"); })
            .classMethod("_accountForURL:includeInactiveAccounts:",
                         [](objc::Class, std::string url, bool includeInactive) {
                             return std::shared_ptr<objc::Object>(accountForURL(url, includeInactive));
                         })
            .classMethod("mailboxForURL:forceCreation:syncableURL:",
                         [](objc::Class, std::string url, bool force, bool /*syncable*/) -> MailboxRef {
                             // An inactive account's mailboxes can be looked up by url as well.
                             // The third argument has no effect.
                             auto account = accountForURL(url, true);
                             if (!account) return nullptr;
                             std::string mailFolder;
                             {
                                 std::lock_guard guard(gMFMailAccountLock);
                                 mailFolder = gAccountMailFolder;
                             }
                             return AccountAccess::mailboxForURL(account, url, force, mailFolder);
                         })
            .classMethod("accountWithURLString:",
                         [](objc::Class, std::string url) -> std::shared_ptr<objc::Object> {
                             // The account's own address, or any address inside its folder.
                             for (const auto& account : accountObjects())
                                 if (!account->info().folder.empty() && url == accountURLString(account->info()))
                                     return account;
                             // accountForURL matches only what lies below an account's folder, so
                             // the account's own address has to be compared first.
                             return accountForURL(url, true);
                         })
            .method("URLString", [](A* self) { return accountURLString(self->info()); })
            .method("identifier", [](A* self) { return self->info().name; })
            .method("path", [](A* self) { return AccountAccess::folderPath(self); })
            .method("accountDirectory", [](A* self) { return AccountAccess::folderPath(self); })
            .method("accountName", [](A* self) { return self->info().name; })
            .method("isActive", [](A* self) { return self->info().active; })
            .method("isGmailAccount",
                    [](A* self) {
                        const auto info = self->info();
                        auto endsWith = [&](const std::string& suffix) {
                            // The length test keeps the subtraction from wrapping below zero for a
                            // short host. With "imap.gmail.com", 14 characters, and "gmail.com",
                            // 9, the comparison starts at position 5.
                            return info.host.size() >= suffix.size() &&
                                   info.host.compare(info.host.size() - suffix.size(), suffix.size(), suffix) == 0;
                        };
                        return info.kind == "IMAP" && (endsWith("gmail.com") || endsWith("googlemail.com"));
                    })
            .method("tildeAbbreviatedPath",
                    [](A* self) {
                        const std::string path = AccountAccess::folderPath(self);
                        return path.empty() ? path : abbreviatingWithTilde(path);
                    })
            .method("mailboxes", [](A* self) { return self->info().active ? AccountAccess::all(self) : MailboxList{}; })
            .method("allMailboxesEvenIfInactive:",
                    [](A* self, bool evenIfInactive) {
                        // The "or" binds tighter than the conditional, so either an active account
                        // or the flag gives the full list.
                        return self->info().active || evenIfInactive ? AccountAccess::all(self) : MailboxList{};
                    })
            .registerClass();
    return cls;
}

AccountInfo MFMailAccount::info() const {
    std::lock_guard guard(lock_);
    return info_;
}

// Answers true only when the status really changed. The account's lock and the global one are
// taken one after the other, never nested, so no lock order arises between them here.
bool MFMailAccount::setActive(bool active) {
    std::string name;
    {
        std::lock_guard guard(lock_);
        // Tested and written under one lock, so of two threads setting the same new status only
        // one goes on to refresh and post.
        if (info_.active == active) return false;
        info_.active = active;
        name = info_.name;
    }
    {
        // The accounts list answers the same as the account object.
        std::lock_guard guard(gMFMailAccountLock);
        for (auto& info : gAccounts)
            if (info.name == name) info.active = active;
    }
    // The library knows before anyone hears of the change.
    refreshInactiveAccountMailboxes();
    // Posted with neither lock held, so an observer may ask the accounts again and sees the new
    // status.
    ns::NotificationCenter::defaultCenter().post("AccountActiveStatusDidChange", ns::Value::object(shared_from_this()),
                                                 {});
    return true;
}

void MFMailAccount::setMailboxes(MailboxList mailboxes) {
    // The account must already be owned by a shared pointer. The cast is needed because
    // shared_from_this answers the base type.
    auto self = std::static_pointer_cast<MFMailAccount>(shared_from_this());
    // Each mailbox knows its account before the list can be seen through the account.
    for (const auto& mailbox : mailboxes) setMailboxAccount(mailbox, self);
    std::lock_guard guard(lock_);
    mailboxes_ = std::move(mailboxes);
}

// A missing file is no error: it leaves no accounts and answers true. A file that cannot be read
// or is not an array answers false and keeps the previous accounts. When entries are left out the
// answer is false as well, but the other accounts have been taken, so false alone does not mean
// that nothing changed.
bool MFMailAccount::readAccounts(const std::string& path, ns::Error* error) {
    std::vector<AccountInfo> read;
    std::vector<std::string> leftOut;
    if (ns::fileExists(path)) {
        auto list = ns::readPropertyListFile(path, error);
        if (!list) return false;
        if (!list->isArray()) return fail(error, path + " is not an array of accounts");
        for (const ns::Value& entry : list->asArray()) {
            // An entry that cannot be taken is left out, named with why; the others are kept.
            if (!entry.isDictionary()) {
                leftOut.push_back("an account is not a dictionary");
                continue;
            }
            AccountInfo account;
            account.kind = entry["kind"].stringValue();
            account.name = entry["name"].stringValue();
            // Tested before the name, so an entry with neither a known kind nor a name is reported
            // for its kind.
            if (account.kind != "local" && account.kind != "IMAP" && account.kind != "Exchange") {
                leftOut.push_back("account \"" + account.name + "\" has unknown kind \"" + account.kind +
                                  "\" (the kinds are \"local\", \"IMAP\" and \"Exchange\")");
                continue;
            }
            if (account.name.empty()) {
                leftOut.push_back("an account has no name");
                continue;
            }
            account.folder = entry["folder"].stringValue();
            // A folder must stay inside the mail folder: the file is outside input.
            const std::string probe = account.folder.empty() ? "" : localMailboxURL(account.folder, "x");
            // An empty folder is allowed and means an account without mailboxes on disk. Otherwise
            // the name must be a single path part, and a mailbox "x" in it must resolve to a
            // folder; "/m" serves as the mail folder because the real one does not matter to that
            // question.
            if (!account.folder.empty() &&
                (account.folder.find('/') != std::string::npos || mailboxFolderForURL("/m", probe).empty())) {
                leftOut.push_back("account \"" + account.name + "\" names a folder outside the mail folder");
                continue;
            }
            account.host = entry["host"].stringValue();
            account.port = entry["port"].integerValue();
            account.user = entry["user"].stringValue();
            account.tls = entry["TLS"].boolValue();
            account.passwordFile = entry["passwordFile"].stringValue();
            // An entry that says nothing about being active is active; only a value that reads as
            // false turns it off.
            account.active = entry["active"].isNull() || entry["active"].boolValue();
            read.push_back(std::move(account));
        }
    }
    // "<mail folder>/MailData/Accounts.plist"
    const std::string mailFolder = ns::deletingLastPathComponent(ns::deletingLastPathComponent(path));
    // Comes before the account objects are made, since making one looks up its runtime class by
    // name and creates its mailboxes.
    registerMessageAndStoreClasses();
    registerReplyLookupMethods();
    std::vector<std::shared_ptr<MFMailAccount>> objects;
    // The folders are scanned without the global lock, so other threads keep using the old
    // accounts until the swap below.
    for (const auto& info : read) objects.push_back(AccountAccess::make(info, mailFolder));
    {
        // Everything is replaced under one lock, so nobody can pair the new accounts with the old
        // mail folder.
        std::lock_guard guard(gMFMailAccountLock);
        gAccounts = std::move(read);
        gAccountObjects = std::move(objects);
        gAccountMailFolder = mailFolder;
        gAccountsLeftOut = leftOut;
    }
    // Has to follow the swap, because it reads the new accounts, and has to run outside the lock,
    // because it takes it again.
    refreshInactiveAccountMailboxes();
    if (leftOut.empty()) return true;
    std::string why;
    // Joins the reasons with "; " between them, so a single one stands as it is.
    for (const auto& entry : leftOut) why += (why.empty() ? "" : "; ") + entry;
    return fail(error, why);
}

// Keeps the reasons one by one, also for a caller that gave readAccounts no error to fill. A read
// that fails before the swap leaves the earlier list in place.
std::vector<std::string> MFMailAccount::accountsLeftOut() {
    std::lock_guard guard(gMFMailAccountLock);
    return gAccountsLeftOut;
}

std::vector<AccountInfo> MFMailAccount::accounts() {
    std::lock_guard guard(gMFMailAccountLock);
    return gAccounts;
}

// Goes through the runtime method, so a replacement of "mailAccounts" takes effect here;
// accounts() reads the list directly.
std::vector<std::shared_ptr<objc::Object>> MFMailAccount::mailAccounts() {
    return objc::send<AccountList>(cls(), "mailAccounts");
}

// Undoes what readAccounts stored, including the inactive mailbox ids. The trash mailboxes set for
// the accounts stay and must be cleared with an empty setAccountTrashMailboxes.
void MFMailAccount::resetAccountsForTesting() {
    {
        std::lock_guard guard(gMFMailAccountLock);
        gAccounts.clear();
        gAccountObjects.clear();
        gAccountMailFolder.clear();
        gAccountsLeftOut.clear();
    }
    LibrarySearch::setInactiveAccountMailboxIDs({});
}

void MFMailAccount::completeDeferredAccountInitialization() {
    objc::send<void>(cls(), "completeDeferredAccountInitialization");
}

int MFMailAccount::deferredInitializationCount() {
    std::lock_guard guard(gMFMailAccountLock);
    return gDeferredInitializations;
}

// Replaces the whole list rather than adding to it, and posts no notification.
void MFMailAccount::setAccountTrashMailboxes(MailboxList trashMailboxes) {
    std::lock_guard guard(gMFMailAccountLock);
    gTrash = std::move(trashMailboxes);
}

}  // namespace mail

namespace mail {

namespace {
std::mutex gFetchHandlerLock;
// The function object is never destroyed, so a thread still running while the process exits finds
// it intact. Callers hold gFetchHandlerLock while they use the reference.
std::function<void(MFMailAccount*, bool)>& fetchHandler() {
    static auto* handler = new std::function<void(MFMailAccount*, bool)>();
    return *handler;
}
}  // namespace

// An empty handler turns the call off. A handler that was already copied for a run may still be
// running after this returns, so what it uses must outlive that run.
void MFMailAccount::setIMAPFetchHandler(std::function<void(MFMailAccount* account, bool isAuto)> handler) {
    std::lock_guard lock(gFetchHandlerLock);
    fetchHandler() = std::move(handler);
}

void MFMailAccount::runIMAPFetchHandler(MFMailAccount* account, bool isAuto) {
    // Copied under the lock and called outside it, so a slow handler blocks nobody and may itself
    // set another one.
    std::function<void(MFMailAccount*, bool)> handler;
    {
        std::lock_guard lock(gFetchHandlerLock);
        handler = fetchHandler();
    }
    if (handler) handler(account, isAuto);
}

}  // namespace mail
