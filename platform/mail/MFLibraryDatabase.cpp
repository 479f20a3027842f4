#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MessageRouterRules.h"
#include "platform/mail/MessageRouting.h"

#include <sqlite3.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "platform/foundation/FileManager.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/KeptConnection.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryLookups.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

std::mutex gMFLibraryDatabaseLock;
std::string gMailFolder;
std::map<const objc::Object*, StoreRef> gRemoteStores;
// Never destroyed: the recorded messages would otherwise be released at exit, after the plug-in's
// tables their records call on in their destructors are gone. Only the latest are kept: each
// search and lookup adds one, and the messages they hold stay resident while recorded.
constexpr size_t kListsKept = 1000;
std::deque<MessageList>& gStoresSet = *new std::deque<MessageList>;
std::deque<MessageList>& gAddedNotices = *new std::deque<MessageList>;
std::vector<std::string> gStatements;
thread_local bool tQueuedFileRemovals = false;

// The statements kept for statementsRun(): the latest ones, so a host that runs for long does not
// grow without end.
constexpr size_t kStatementsKept = 4096;

// Answers the list dropped, if any, to be released once gMFLibraryDatabaseLock is let go: its messages' destructors
// may call back into the library.
MessageList keepLatest(std::deque<MessageList>& lists, MessageList messages) {
    std::lock_guard guard(gMFLibraryDatabaseLock);
    lists.push_back(std::move(messages));
    if (lists.size() <= kListsKept) return {};
    MessageList dropped = std::move(lists.front());
    lists.pop_front();
    return dropped;
}

int recordStatement(unsigned, void*, void* statement, void*) {
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    std::lock_guard guard(gMFLibraryDatabaseLock);
    if (gStatements.size() >= 2 * kStatementsKept)
        gStatements.erase(gStatements.begin(), gStatements.end() - static_cast<std::ptrdiff_t>(kStatementsKept - 1));
    gStatements.push_back(sql ? sql : "");
    sqlite3_free(sql);
    return 0;
}

std::string envelopePath() {
    std::lock_guard guard(gMFLibraryDatabaseLock);
    return gMailFolder.empty() ? "" : envelopeIndexPath(gMailFolder + "/MailData");
}

std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

sqlite3* openLibrary(const std::string& path, bool isWriter) {
    sqlite3* db = nullptr;
    const int flags = (isWriter ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    // The library's file logs its writes ahead; a commit is in the log before it returns, so a
    // kill loses none, and it need not wait for the disk.
    if (isWriter) sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // Every thread that reads the library keeps a reader of its own: each with the default 2 MB of
    // pages held a copy of most of the library (the count engine's, the main thread's and a search
    // worker's read it whole at start). A reader's walks read the file again from the system's
    // cache; its look-ups keep the tree's upper pages in 512 KB.
    else
        sqlite3_exec(db, "PRAGMA cache_size = -512", nullptr, nullptr, nullptr);
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, recordStatement, nullptr);
    return db;
}

void runBlock(const LibraryBlock& block, bool isWriter, bool useTransaction) {
    const std::string path = envelopePath();
    if (path.empty() || !block) return;
    // A thread keeps one connection to read and one to write; a block inside a block of the same
    // kind opens its own.
    thread_local KeptConnection tReader([](const std::string& p) { return openLibrary(p, false); });
    thread_local KeptConnection tWriter([](const std::string& p) { return openLibrary(p, true); });
    KeptConnection& kept = isWriter ? tWriter : tReader;
    const KeptConnection::Use use(kept, path);
    sqlite3* db = use.db();
    if (!db) return;
    const bool transaction = isWriter && useTransaction;
    if (transaction) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    MFLibraryConnection connection(db);
    block(connection);
    if (transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// One text or integer column of the first row of a statement with one integer parameter.
template <class T>
std::optional<T> queryOne(sqlite3* db, const char* sql, int64_t parameter) {
    sqlite3_stmt* statement = nullptr;
    std::optional<T> out;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return out;
    sqlite3_bind_int64(statement, 1, parameter);
    if (sqlite3_step(statement) == SQLITE_ROW) {
        if constexpr (std::is_same_v<T, std::string>)
            out = columnText(statement, 0);
        else
            out = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return out;
}

std::optional<std::string> mailboxURL(int64_t mailboxID) {
    std::optional<std::string> url;
    runBlock(
        [&](MFLibraryConnection& c) {
            url = queryOne<std::string>(c.db(), "SELECT url FROM mailboxes WHERE ROWID = ?", mailboxID);
            return false;
        },
        false, false);
    return url;
}

std::string mailboxFolder(int64_t mailboxID) {
    auto url = mailboxURL(mailboxID);
    return url ? mailboxFolderForURL(LibraryDatabase::mailFolder(), *url) : "";
}

// The messages folder of a mailbox row, read in one block: the row's url names the mailbox folder,
// the library's "UUID" property the folder inside it.
std::string messagesFolder(int64_t mailboxID) {
    std::optional<std::string> url;
    std::optional<std::string> uuid;
    runBlock(
        [&](MFLibraryConnection& c) {
            url = queryOne<std::string>(c.db(), "SELECT url FROM mailboxes WHERE ROWID = ?", mailboxID);
            sqlite3_stmt* s = nullptr;
            if (url && sqlite3_prepare_v2(c.db(), "SELECT value FROM properties WHERE key = 'UUID'", -1, &s, nullptr) ==
                           SQLITE_OK) {
                if (sqlite3_step(s) == SQLITE_ROW) uuid = columnText(s, 0);
                sqlite3_finalize(s);
            }
            return false;
        },
        false, false);
    if (!url || !uuid || uuid->empty()) return "";
    const std::string folder = mailboxFolderForURL(LibraryDatabase::mailFolder(), *url);
    return folder.empty() ? "" : folder + "/" + *uuid + "/Data/Messages";
}

void removeStored(const MessageList& messages) {
    std::vector<uint64_t> ids;
    for (const auto& message : messages)
        if (auto stored = std::dynamic_pointer_cast<MFLibraryMessage>(message))
            if (stored->storedLibraryID() != 0) ids.push_back(stored->storedLibraryID());
    if (ids.empty()) return;
    std::vector<std::string> files;
    runBlock(
        [&](MFLibraryConnection& c) {
            // The write lock from the start: a transaction that read first could not take it once
            // another connection had committed since (SQLite answers "busy" at once then), and a
            // row left behind would outlive the move that removes it.
            if (sqlite3_exec(c.db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
            for (uint64_t id : ids) {
                const auto mailbox =
                    queryOne<int64_t>(c.db(), "SELECT mailbox FROM messages WHERE ROWID = ?", static_cast<int64_t>(id));
                if (!mailbox) continue;
                sqlite3_stmt* statement = nullptr;
                if (sqlite3_prepare_v2(c.db(), "DELETE FROM messages WHERE ROWID = ?", -1, &statement, nullptr) !=
                    SQLITE_OK)
                    continue;
                sqlite3_bind_int64(statement, 1, static_cast<int64_t>(id));
                const bool deleted = sqlite3_step(statement) == SQLITE_DONE;
                sqlite3_finalize(statement);
                if (!deleted) continue;
                files.push_back(std::to_string(id) + ":" + std::to_string(*mailbox));
            }
            if (sqlite3_exec(c.db(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
                sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
                files.clear();  // no row went: every file stays
            }
            return false;
        },
        true, false);
    // The files after the rows are gone (outside the writer block, whose look-ups read the library),
    // on the file thread: an update of one of them already under way would otherwise put its file
    // back by its rename; updates asked later are queued behind the removal and find no file.
    auto removeFiles = [files = std::move(files)] {
        for (const std::string& entry : files) {
            const size_t colon = entry.find(':');
            const uint64_t id = std::stoull(entry.substr(0, colon));
            const int64_t mailbox = std::stoll(entry.substr(colon + 1));
            for (int64_t type : {kDataPathTypeFull, kDataPathTypePartial}) {
                const std::string path = MFLibraryLookups::dataPathForMessage(id, mailbox, type);
                if (!path.empty()) ::unlink(path.c_str());
            }
            LibraryMessages::removeMessage(id);
        }
    };
    if (tQueuedFileRemovals)
        LibraryFiles::postOnFileThread(std::move(removeFiles));
    else
        LibraryFiles::performOnFileThread(removeFiles);
}

using objc::addClassMethod;

objc::Class libraryClass() {
    static objc::Class cls = [] {
        objc::Class c = MFLibrary::cls();
        LibraryMessages::registerClasses();
        registerMailboxClasses();
        addClassMethod(c, "executeBlock:isWriter:useTransaction:isPrivileged:",
                       [](objc::Class, LibraryBlock block, bool isWriter, bool useTransaction, bool) {
                           runBlock(block, isWriter, useTransaction);
                       });
        addClassMethod(c, "_removeMessages:cleanUpAfter:", [](objc::Class, MessageList messages, bool) {
            removeStored(messages);
        });
        addClassMethod(c, "removeMessages:cleanUpAfter:", [](objc::Class, MessageList messages, bool) {
            requireHostOS("removeMessages:cleanUpAfter:", 12);
            removeStored(messages);
        });
        addClassMethod(c, "_mailboxForMailboxID:forceCreation:", [](objc::Class, int64_t mailboxID, bool) {
            auto url = mailboxURL(mailboxID);
            if (!url) return MailboxRef();
            auto mailbox = MFMailbox::make();
            mailbox->setMailboxID(mailboxID);
            mailbox->setMailboxName(ns::lastPathComponent(*url));
            return mailbox;
        });
        addClassMethod(c, "dataDirectoryForMailbox:", [](objc::Class, MailboxRef mailbox) {
            return mailbox ? mailboxFolder(mailbox->mailboxID()) : std::string();
        });
        addClassMethod(
            c, "urlForMailboxID:", [](objc::Class, int64_t mailboxID) { return mailboxURL(mailboxID).value_or(""); });
        auto remoteStore = [](objc::Class, MessageRef message) {
            std::lock_guard guard(gMFLibraryDatabaseLock);
            auto it = gRemoteStores.find(message.get());
            return it == gRemoteStores.end() ? StoreRef() : it->second;
        };
        addClassMethod(c, "remoteStoreForMessage:", [remoteStore](objc::Class self, MessageRef message) {
            requireHostOS("remoteStoreForMessage:", 0, 11);
            return remoteStore(self, message);
        });
        addClassMethod(c, "_remoteStoreForMessage:", [remoteStore](objc::Class self, MessageRef message) {
            requireHostOS("_remoteStoreForMessage:", 12);
            return remoteStore(self, message);
        });
        addClassMethod(c, "setStoresForMessages:", [](objc::Class, MessageList messages) {
            keepLatest(gStoresSet, std::move(messages));
        });
        addClassMethod(c, "queueMessagesAddedNotification:", [](objc::Class, MessageList messages) {
            keepLatest(gAddedNotices, std::move(messages));
        });
        addClassMethod(
            c, "messageWithRemoteID:inRemoteMailbox:options:",
            [](objc::Class, std::string remoteID, MailboxRef mailbox, int64_t options) {
                std::optional<int64_t> id;
                if (!mailbox) return LibraryMessageRef();
                runBlock(
                    [&](MFLibraryConnection& c) {
                        sqlite3_stmt* s = nullptr;
                        if (sqlite3_prepare_v2(c.db(), "SELECT ROWID FROM messages WHERE remote_id = ? AND mailbox = ?",
                                               -1, &s, nullptr) != SQLITE_OK)
                            return false;
                        sqlite3_bind_text(s, 1, remoteID.c_str(), -1, SQLITE_TRANSIENT);
                        sqlite3_bind_int64(s, 2, mailbox->mailboxID());
                        if (sqlite3_step(s) == SQLITE_ROW) id = sqlite3_column_int64(s, 0);
                        sqlite3_finalize(s);
                        return false;
                    },
                    false, false);
                return id ? LibraryMessages::messageWithLibraryID(static_cast<uint64_t>(*id), options)
                          : LibraryMessageRef();
            });
        return c;
    }();
    return cls;
}

}  // namespace

void LibraryDatabase::registerClasses() {
    libraryClass();
    MFMessageRouter::cls();
}

void LibraryDatabase::setMailFolder(const std::string& mailFolder) {
    libraryClass();
    std::lock_guard guard(gMFLibraryDatabaseLock);
    gMailFolder = mailFolder;
}

std::string LibraryDatabase::mailFolder() {
    std::lock_guard guard(gMFLibraryDatabaseLock);
    return gMailFolder;
}

void LibraryDatabase::setRemoteStore(const MessageRef& message, const StoreRef& store) {
    std::lock_guard guard(gMFLibraryDatabaseLock);
    if (store)
        gRemoteStores[message.get()] = store;
    else
        gRemoteStores.erase(message.get());
}

std::vector<MessageList> LibraryDatabase::storesSetForMessages() {
    std::lock_guard guard(gMFLibraryDatabaseLock);
    return {gStoresSet.begin(), gStoresSet.end()};
}

std::vector<std::string> LibraryDatabase::statementsRun() {
    std::lock_guard guard(gMFLibraryDatabaseLock);
    return gStatements;
}

std::vector<MessageList> LibraryDatabase::messagesAddedNotices() {
    std::lock_guard guard(gMFLibraryDatabaseLock);
    return {gAddedNotices.begin(), gAddedNotices.end()};
}

void LibraryDatabase::reset() {
    std::lock_guard guard(gMFLibraryDatabaseLock);
    gRemoteStores.clear();
    gStoresSet.clear();
    gAddedNotices.clear();
    gStatements.clear();
}

void LibraryDatabase::executeBlock(const LibraryBlock& block, bool isWriter, bool useTransaction, bool isPrivileged) {
    objc::send(libraryClass(), "executeBlock:isWriter:useTransaction:isPrivileged:", block, isWriter, useTransaction,
               isPrivileged);
}

void LibraryDatabase::removeMessages(const MessageList& messages, bool cleanUpAfter) {
    objc::send(libraryClass(),
               hostOSMinorVersion() >= 12 ? "removeMessages:cleanUpAfter:" : "_removeMessages:cleanUpAfter:", messages,
               cleanUpAfter);
}

LibraryDatabase::QueuedFileRemovals::QueuedFileRemovals() : previous_(tQueuedFileRemovals) {
    tQueuedFileRemovals = true;
}

LibraryDatabase::QueuedFileRemovals::~QueuedFileRemovals() { tQueuedFileRemovals = previous_; }

std::string LibraryDatabase::messagesFolderForMailbox(int64_t mailboxID) { return messagesFolder(mailboxID); }

struct RuleAccess {
    static std::optional<ns::Color> color(MFMessageRule* rule) {
        std::lock_guard guard(rule->lock_);
        return rule->color_;
    }
    static void setColor(MFMessageRule* rule, std::optional<ns::Color> color) {
        std::lock_guard guard(rule->lock_);
        rule->color_ = std::move(color);
    }
};

ns::Dictionary MFMessageRule::dictionary() const {
    std::lock_guard guard(lock_);
    return dictionary_;
}

ns::Value MFMessageRule::entry(const std::string& key) const {
    std::lock_guard guard(lock_);
    auto it = dictionary_.find(key);
    return it == dictionary_.end() ? ns::Value() : it->second;
}

void MFMessageRule::setDictionary(ns::Dictionary dictionary) {
    std::lock_guard guard(lock_);
    dictionary_ = std::move(dictionary);
    made_ = nullptr;
}

std::shared_ptr<objc::Object> MFMessageRule::madeFromDictionary(
    const std::function<std::shared_ptr<objc::Object>(const ns::Dictionary&)>& make) const {
    std::lock_guard guard(lock_);
    if (!made_) made_ = make(dictionary_);
    return made_;
}

objc::Class MFMessageRule::cls() {
    static objc::Class cls = [] {
        objc::Class made = objc::ClassBuilder("MFMessageRule", "NSObject")
                               .instancesAre<MFMessageRule>()
                               .method("color", [](MFMessageRule* self) { return RuleAccess::color(self); })
                               .method("setColor:",
                                       [](MFMessageRule* self, std::optional<ns::Color> color) {
                                           RuleAccess::setColor(self, std::move(color));
                                       })
                               .registerClass();
        MessageRouting::addRuleMethods(made);
        return made;
    }();
    return cls;
}

std::shared_ptr<MFMessageRule> MFMessageRouter::junkMailRule() {
    return objc::send<std::shared_ptr<MFMessageRule>>(cls(), "junkMailRule");
}

objc::Class MFMessageRouter::cls() {
    static objc::Class cls = [] {
        objc::Class made =
            objc::ClassBuilder("MFMessageRouter", "NSObject")
                .classMethod("junkMailRule",
                             [](objc::Class) {
                                 // The host's junk colour: a light brown.
                                 static auto rule = [] {
                                     auto r = objc::createInstance<MFMessageRule>(MFMessageRule::cls());
                                     RuleAccess::setColor(r.get(), ns::Color::calibratedRGB(0.8, 0.6, 0.4));
                                     return r;
                                 }();
                                 return rule;
                             })
                .registerClass();
        // Its rules files, present before a plug-in replaces how they are read and written.
        MessageRouterRules::addRouterMethods(made);
        MessageRouting::addRouterMethods(made);
        return made;
    }();
    return cls;
}

}  // namespace mail
