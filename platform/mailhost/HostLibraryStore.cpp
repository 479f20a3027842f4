// The host library behind mail::LibraryStore: what a store's search finds, a mailbox's rebuild
// (rows dropped, files read again and added under new ids) and renamed mailboxes.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/UUID.h"
#include "platform/mail/HostOS.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryLookups.h"
#include "platform/mail/MFLibraryMessageWriter.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MessageFiles.h"
#include "platform/mailhost/HostLibrary.h"

namespace mailhost {

namespace {

void libraryLog(const std::string& message) { ns::SystemLog::log("mailhost", "library", message); }

bool storeFail(ns::Error* error, long code, const std::string& message) {
    if (error) *error = ns::Error{"mailhost.Library", code, message};
    return false;
}

// "<id>.emlx" or "<id>.partial.emlx": the id, else none.
std::optional<uint64_t> fileID(const std::string& name) {
    const size_t dot = name.find('.');
    const std::string stem = name.substr(0, dot);
    if (stem.empty() || stem.size() > 19 || stem.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(stem);
}

// The mailbox's message files, by their ids in ascending order (files without an id last). New ids
// are handed out above every remaining row, so in this order a file's new place is never the
// place of a file not yet moved.
std::vector<std::string> messageFiles(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::pair<uint64_t, std::string>> found;
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(fs::symlink_status(folder, ec))) return {};
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // A nested mailbox's folder lies inside: its files are its own.
        if (it.depth() == 0 && it->path().extension() == ".mbox") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink(ec) || !it->is_regular_file(ec) || it->path().extension() != ".emlx") continue;
        const auto id = fileID(it->path().filename().string());
        found.emplace_back(id.value_or(UINT64_MAX), it->path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [id, path] : found) paths.push_back(std::move(path));
    return paths;
}

// A mailbox name that stays one folder inside its account.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

mail::MailboxRef HostLibrary::mailboxObject(const Mailbox& box) const {
    auto object = mail::MFMailbox::make();
    object->setMailboxName(box.name);
    object->setMailboxID(box.rowID);
    // A plain mailbox's criterion names the mailbox, so a search with a store's criterion (a
    // rebuild's look at the mailbox's messages) finds its messages rather than none.
    auto inMailbox = mail::MFMessageCriterion::make();
    inMailbox->setCriterionType(mail::kCriterionTypeIsInMailbox);
    inMailbox->setExpression(box.url);
    object->setCriteria({inMailbox});
    object->setAllCriteriaMustBeSatisfied(true);
    return object;
}

void HostLibrary::bindServerAccountMailboxes() {
    for (const auto& [rowID, box] : mailboxes_) bindMailbox(box);
}

void HostLibrary::bindMailbox(const Mailbox& box) {
    objc::Class imap = mail::hostClass("MFIMAPAccount");
    objc::Class exchange = mail::hostClass("MFEWSAccount");
    auto mailbox = objc::send<mail::MailboxRef>(mail::MFMailAccount::cls(),
                                                "mailboxForURL:forceCreation:syncableURL:", box.url, false, false);
    auto account = mailbox ? objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account") : nullptr;
    objc::Class kind = account ? objc::object_getClass(account.get()) : nullptr;
    const bool isIMAP = kind && objc::class_isSubclassOf(kind, imap);
    if (!isIMAP && !(kind && objc::class_isSubclassOf(kind, exchange))) {
        bindLocalMailbox(box);
        return;
    }
    mailbox->setMailboxID(box.rowID);
    mail::MailboxBinding binding;
    binding.messageClass = mail::hostClass(isIMAP ? "MFLibraryIMAPMessage" : "MFEWSMessage");
    binding.mailbox = mailbox;
    binding.store = objc::send<mail::StoreRef>(mailbox, "store");
    mail::LibraryMessages::bindMailbox(box.rowID, binding);
}

void HostLibrary::bindLocalMailbox(const Mailbox& box) {
    auto mailbox = objc::send<mail::MailboxRef>(mail::MFMailAccount::cls(),
                                                "mailboxForURL:forceCreation:syncableURL:", box.url, false, false);
    if (!mailbox || !objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account")) {
        // The host's "On My Mac": one account object for the mailboxes no accounts-file entry holds.
        if (!localAccount_) localAccount_ = mail::makeAccount();
        mailbox = mailboxObject(box);
        mail::setMailboxAccount(mailbox, localAccount_);
    }
    mailbox->setMailboxID(box.rowID);
    mail::MailboxBinding binding;
    binding.mailbox = mailbox;
    if (objc::respondsToSelector(mailbox, "store")) binding.store = objc::send<mail::StoreRef>(mailbox, "store");
    mail::LibraryMessages::bindMailbox(box.rowID, binding);
}

std::optional<Mailbox> HostLibrary::mailboxOfObject(const mail::MailboxRef& object) const {
    if (!object) return std::nullopt;
    return mailbox(object->mailboxID());
}

bool HostLibrary::dropMailboxRows(int64_t mailboxRowID, ns::Error* error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM messages WHERE mailbox = ?", -1, &statement, nullptr) != SQLITE_OK)
        return storeFail(error, 30, sqlite3_errmsg(db_));
    sqlite3_bind_int64(statement, 1, mailboxRowID);
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) return storeFail(error, 30, sqlite3_errmsg(db_));
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (it->second.mailbox != mailboxRowID) {
            ++it;
            continue;
        }
        mail::LibraryMessages::removeMessage(it->first);
        it = rows_.erase(it);
    }
    return true;
}

bool HostLibrary::renameMailbox(int64_t mailboxRowID, const std::string& name, ns::Error* error) {
    auto box = mailbox(mailboxRowID);
    if (!box) return storeFail(error, 31, "no mailbox " + std::to_string(mailboxRowID));
    if (box->isInbox()) return storeFail(error, 35, kInboxKeepsItsName);
    if (!isPlainName(name)) return storeFail(error, 32, "not a mailbox name: \"" + name + "\"");
    if (mailboxNamed(name)) return storeFail(error, 33, "a mailbox \"" + name + "\" exists");
    const std::string oldFolder = box->folder;
    if (oldFolder.empty()) return storeFail(error, 31, "mailbox \"" + box->name + "\" has no folder");
    // A nested mailbox is its server's to name: renamed here it would leave its parent's folder.
    if (box->name.find('/') != std::string::npos)
        return storeFail(error, 32, "mailbox \"" + box->name + "\" is nested: it keeps its name");
    for (const auto& other : mailboxes())
        if (other.name.rfind(box->name + "/", 0) == 0 && other.url.rfind(box->url + "/", 0) == 0)
            return storeFail(error, 32, "mailbox \"" + box->name + "\" holds others: it keeps its name");
    const std::string account = ns::lastPathComponent(ns::deletingLastPathComponent(oldFolder));
    const std::string url = mailboxURL(account, name);
    const std::string folder = mail::mailboxFolderForURL(mailFolder_, url);
    if (folder.empty() || ns::fileExists(folder)) return storeFail(error, 33, "cannot rename to \"" + name + "\"");
    const bool moved = ns::fileExists(oldFolder);
    if (moved && ::rename(oldFolder.c_str(), folder.c_str()) != 0)
        return storeFail(error, errno, "cannot rename " + oldFolder);
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_, "UPDATE mailboxes SET url = ? WHERE ROWID = ?", -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(statement, 2, mailboxRowID);
        rc = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
        const std::string text = sqlite3_errmsg(db_);
        if (moved) ::rename(folder.c_str(), oldFolder.c_str());  // the row still names the old folder
        return storeFail(error, 34, text);
    }
    Mailbox& held = mailboxes_[mailboxRowID];
    held.url = url;
    held.folder = folder;
    held.name = name;
    mail::MFLibraryLookups::setMessagesFolder(mailboxRowID, folder + "/" + uuid_ + "/Data/Messages");
    for (const auto& [id, row] : rows_)
        if (row.mailbox == mailboxRowID)
            mail::LibraryMessages::addMessage({row.libraryID, row.messageID, row.subject, row.flags, row.mailbox,
                                               messageFilePath(id), "", 0, static_cast<uint64_t>(row.size)});
    return true;
}

void HostLibrary::installLibraryStoreBackend() {
    mail::LibraryStoreBackend backend;
    backend.messagesInMailbox = [this](const mail::MailboxRef& object) {
        mail::MessageList messages;
        auto box = mailboxOfObject(object);
        if (!box) return messages;
        for (const auto& [id, row] : rows_)
            if (row.mailbox == box->rowID)
                if (auto message = mail::LibraryMessages::messageWithLibraryID(id)) messages.push_back(message);
        return messages;
    };
    // A mailbox whose rows could not be dropped is not read again: its files would be added a
    // second time beside the rows that stayed.
    auto kept = std::make_shared<std::set<int64_t>>();
    backend.deleteMailboxes = [this, kept](const mail::MailboxList& objects, bool) {
        for (const auto& object : objects)
            if (auto box = mailboxOfObject(object)) {
                ns::Error error;
                if (dropMailboxRows(box->rowID, &error)) continue;
                libraryLog("rows of " + box->name + " kept: " + error.message);
                kept->insert(box->rowID);
            }
    };
    backend.mailboxFilePaths = [this, kept](const mail::MailboxRef& object) {
        auto box = mailboxOfObject(object);
        if (!box || kept->erase(box->rowID)) return std::vector<std::string>{};
        return messageFiles(box->folder);
    };
    // What a batch of a rebuild handed on off the main thread (the plug-ins' saves, file updates)
    // is done before the next batch is read: otherwise it queues up, for every message at once.
    // The main thread's own work (notices, and the counts they start) waits for the rebuild's end,
    // as it always did: run in between, it would run inside the rebuild (a delivery there would be
    // taken for a rebuilt message), and recount the mailboxes once per batch.
    backend.rebuildBatchAdded = [](const mail::MailboxRef&) {
        mail::runCommitWaiters();
        mail::LibraryFiles::waitForFileUpdates();
    };
    // Every add (rebuild, moves and copies, imports, delivery) takes the host's one write path: the
    // bulk writer or the older insert method of the running release, so the plug-in sees each.
    backend.addMessages = [this](const mail::MessageList& messages, const mail::MailboxRef& object) {
        auto box = mailboxOfObject(object);
        if (!box) return mail::MessageList{};
        ns::Error error;
        mail::MessageList added = mail::LibraryWriter::writeMessages(messages, object, nullptr, &error);
        if (added.size() < messages.size())
            libraryLog("not all added to " + box->name + ": " + (error.message.empty() ? "no data" : error.message));
        return added;
    };
    backend.renameMailboxes = [this](const mail::MailboxList& objects, const std::vector<std::string>& names) {
        if (objects.size() != names.size()) return false;
        bool all = true;
        for (size_t i = 0; i < objects.size(); ++i) {
            auto box = mailboxOfObject(objects[i]);
            ns::Error error;
            if (!box || !renameMailbox(box->rowID, names[i], &error)) {
                libraryLog("mailbox not renamed: " + (box ? error.message : std::string("unknown mailbox")));
                all = false;
            } else {
                objects[i]->setMailboxName(names[i]);
            }
        }
        return all;
    };
    // The rows are the main thread's: a change asked elsewhere is kept there, in the order asked.
    backend.storeFlagChange = [this](const std::vector<uint64_t>& ids, uint64_t bit, bool state) {
        auto keep = [this, ids, bit, state] {
            for (uint64_t id : ids) {
                ns::Error error;
                if (!storeFlagBit(id, bit, state, &error))
                    libraryLog("flags of " + std::to_string(id) + " not kept: " + error.message);
            }
        };
        if (ns::Thread::isMainThread())
            keep();
        else
            ns::DispatchQueue::main()->async(keep);
    };
    mail::LibraryStore::setBackend(std::move(backend));
    installLibraryWriteBackend();
    storeBackendInstalled_ = true;
}

void HostLibrary::removeLibraryStoreBackend() {
    // The backend reads this library: it goes when the library closes.
    if (!storeBackendInstalled_) return;
    mail::LibraryStore::setBackend({});
    mail::LibraryWriter::setBackend({});
    storeBackendInstalled_ = false;
}

}  // namespace mailhost
