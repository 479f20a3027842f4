// New mailboxes of the host library: a row in "Envelope Index" and a folder under the mail
// folder's "Mailboxes", as the host makes them for an import, or under a server account's folder
// for a mailbox found on its server.
#include <sqlite3.h>

#include "platform/foundation/FileManager.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFLibraryLookups.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/runtime/Send.h"
#include "platform/mailhost/HostLibrary.h"

namespace mailhost {

namespace {

constexpr const char* kLocalAccountFolder = "Mailboxes";

bool mailboxesFail(ns::Error* error, long code, const std::string& message) {
    if (error) *error = ns::Error{"mailhost.Library", code, message};
    return false;
}

// Levels joined with "/", each a plain folder name (not empty, ".", "..", and without NUL).
bool isMailboxPath(const std::string& name) {
    size_t at = 0;
    for (;;) {
        const size_t slash = name.find('/', at);
        const std::string level = name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (level.empty() || level == "." || level == ".." || level.find('\0') != std::string::npos) return false;
        if (slash == std::string::npos) return true;
        at = slash + 1;
    }
}

// Whether a new mailbox can have the folder: there is none, or it holds only the folders of
// mailboxes nested in it (made first, when the server listed them first).
bool holdsOnlyMailboxes(const std::string& folder) {
    if (!ns::fileExists(folder)) return true;
    bool isFolder = false;
    if (!ns::fileExists(folder, &isFolder) || !isFolder) return false;
    for (const auto& entry : ns::contentsOfDirectory(folder))
        if (ns::pathExtension(entry) != "mbox") return false;
    return true;
}

}  // namespace

std::string HostLibrary::localMailboxURL(const std::string& name) { return mailboxURL(kLocalAccountFolder, name); }

std::optional<Mailbox> HostLibrary::createLocalMailbox(const std::string& name, ns::Error* error) {
    if (name.find('/') != std::string::npos)
        return mailboxesFail(error, 41, "not a mailbox name: \"" + name + "\""), std::nullopt;
    return createMailbox(localMailboxURL(name), name, error);
}

std::optional<Mailbox> HostLibrary::createAccountMailbox(const std::string& accountFolder, const std::string& name,
                                                         ns::Error* error) {
    if (accountFolder.empty() || accountFolder == "." || accountFolder == ".." ||
        accountFolder.find('/') != std::string::npos)
        return mailboxesFail(error, 41, "not an account folder: \"" + accountFolder + "\""), std::nullopt;
    const std::string url = mailboxURL(accountFolder, name);
    auto box = createMailbox(url, name, error);
    // The account knows its new mailbox (its own object, of its store) before the messages are bound.
    if (box)
        objc::send<mail::MailboxRef>(mail::MFMailAccount::cls(), "mailboxForURL:forceCreation:syncableURL:", url, true,
                                     false);
    if (box && storeBackendInstalled_) bindMailbox(*box);
    return box;
}

std::optional<Mailbox> HostLibrary::createMailbox(const std::string& url, const std::string& name, ns::Error* error) {
    std::lock_guard guard(lock_);
    if (!db_) return mailboxesFail(error, 40, "no library"), std::nullopt;
    // Plain folder names, one per level: the mailbox never lands outside its account's folder.
    if (!isMailboxPath(name)) return mailboxesFail(error, 41, "not a mailbox name: \"" + name + "\""), std::nullopt;
    for (const auto& [rowID, existing] : mailboxes_)
        if (existing.url == url || (url == localMailboxURL(name) && existing.name == name))
            return mailboxesFail(error, 42, "a mailbox \"" + name + "\" exists"), std::nullopt;
    Mailbox box;
    box.url = url;
    box.folder = mail::mailboxFolderForURL(mailFolder_, box.url);
    box.name = name;
    if (box.folder.empty() || !holdsOnlyMailboxes(box.folder))
        return mailboxesFail(error, 42, "cannot make a mailbox \"" + name + "\" here"), std::nullopt;
    const std::string messages = box.folder + "/" + uuid_ + "/Data/Messages";
    if (!ns::createDirectory(messages, true, error)) return std::nullopt;
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_, "INSERT INTO mailboxes (url) VALUES (?)", -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, box.url.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
        const std::string text = sqlite3_errmsg(db_);
        ns::removeItem(box.folder);
        return mailboxesFail(error, 43, text), std::nullopt;
    }
    box.rowID = sqlite3_last_insert_rowid(db_);
    mailboxes_[box.rowID] = box;
    mail::MFLibraryLookups::setMessagesFolder(box.rowID, messages);
    if (storeBackendInstalled_ && url == localMailboxURL(name)) bindLocalMailbox(box);
    return box;
}

}  // namespace mailhost
