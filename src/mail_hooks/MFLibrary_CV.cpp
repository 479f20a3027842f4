/*
 * Resolves messages and mailboxes of the host's library to files on disk, and builds the class
 * whose methods replace or extend the host library's own. Look-ups read row ids through the host's
 * block executor, then ask the host for folders and paths, so one call passes back and forth
 * between C++ and runtime dispatch. A replacement sends its own selector to reach the host's
 * implementation, which works only once the two have been exchanged. The recorded host class and
 * the set of mailboxes without a folder are the state shared between calls.
 */
#include "src/mail_hooks/MFLibrary_CV.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/MFLibrary_CV+ActiveMailboxes.h"
#include "src/mail_hooks/MFLibrary_CV+AwaitedReplies.h"
#include "src/mail_hooks/CVLibraryWritePath.h"

namespace {

using mail::LibraryMessageRef;
using mail::MailboxRef;
using mail::MessageList;
using mail::MessageRef;
using mail::StoreRef;

// Null until a host class is recorded and again after a null one is set; host() covers both cases.
// Atomic because it is read without taking gNoFolderLock.
std::atomic<objc::Class> gHost{nullptr};

// Mailbox row ids for which no folder could be found; guarded by gNoFolderLock (the lock on the
// host's library class), never emptied while the host runs.
std::mutex gNoFolderLock;
// An id in here makes filePathForMailbox give up at once, which spares the repeated account search
// and its log lines.
std::set<int64_t> gNoFolder;

// Falls back to the class registered as the host's library while none is recorded, so look-ups
// have a receiver before installation too.
objc::Class host() {
    objc::Class cls = gHost.load();
    return cls ? cls : mail::MFLibrary::cls();
}

int osMinor() { return static_cast<int>(CV_OSVersion()); }

// The lock covers only the set access and is never held while messages are sent to the host. Two
// threads may therefore search for the same mailbox at once; both inserting its id is harmless, as
// the set keeps one.
bool knownWithoutFolder(int64_t mailboxID) {
    std::lock_guard guard(gNoFolderLock);
    return gNoFolder.count(mailboxID) > 0;
}
void rememberWithoutFolder(int64_t mailboxID) {
    std::lock_guard guard(gNoFolderLock);
    gNoFolder.insert(mailboxID);
}

// Runs a read-only statement in the host's library block; `row` sees each row.
template <class Row>
void readLibrary(const std::string& sql, Row&& row) {
    // The block captures the statement text and row callback by reference, and callers use what it
    // collected straight after this send, so the executor has to run it before returning.
    objc::send(host(), "executeBlock:isWriter:useTransaction:isPrivileged:",
               mail::LibraryBlock([&](mail::MFLibraryConnection& connection) {
                   sqlite3_stmt* statement = nullptr;
                   // A statement that cannot be prepared yields no rows, which callers see as an
                   // empty result and not as an error. Finalizing a null statement is a no-op in
                   // SQLite.
                   if (sqlite3_prepare_v2(connection.db(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
                       sqlite3_finalize(statement);
                       return false;
                   }
                   while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
                   // The loop ends at the first result that is not a row, so an error midway keeps
                   // the rows already delivered. The statement must be finalized on this path as
                   // well, before the host takes its connection back.
                   sqlite3_finalize(statement);
                   return false;
               }),
               false, false, false);
}

// The messages once each, in their first order.
MessageList distinct(const MessageList& messages) {
    // Identity is the object's address, not its content, and null entries are dropped: A, B, A,
    // null becomes A, B. Two separate objects for the same message both stay.
    MessageList out;
    std::set<const void*> seen;
    for (const auto& message : messages)
        if (message && seen.insert(message.get()).second) out.push_back(message);
    return out;
}

// Does nothing while no database controller is installed. Duplicates are taken out first, so the
// tag database gets each message object once.
void removeTagData(const MessageList& messages) {
    auto controller = CVDataLibrary::installedDatabaseController();
    if (controller) CVDBCore::removeTagDataForMessages(*controller, distinct(messages));
}

// Tries the library's own folder, then the account's mailboxes, then a forced creation. Nullopt
// means only that the id was already remembered as having no folder; the call that fails to find
// one returns an engaged empty string. Callers therefore have to tell "no value" from "empty".
std::optional<std::string> filePathForMailbox(int64_t mailboxID) {
    if (knownWithoutFolder(mailboxID)) return std::nullopt;
    objc::Class library = host();
    // Creation is not forced here: this first step only asks for a mailbox the library already
    // has. A null answer becomes an empty folder and leads to the search by URL.
    auto mailbox = objc::send<MailboxRef>(library, "_mailboxForMailboxID:forceCreation:", mailboxID, false);
    std::string folder = mailbox ? objc::send<std::string>(library, "dataDirectoryForMailbox:", mailbox) : "";
    if (!folder.empty()) return folder;

    const std::string url = objc::send<std::string>(library, "urlForMailboxID:", mailboxID);
    CVLogAlways("could not find path for mailbox %ld urlsString: %s", static_cast<long>(mailboxID), url.c_str());
    // Without a URL there is nothing to search by. The id is not remembered in this case, so a
    // later call tries again.
    if (url.empty()) return folder;

    objc::Class accounts = mail::MFMailAccount::cls();
    std::shared_ptr<objc::Object> account;
    if (objc::respondsToSelector(accounts, "_accountForURL:includeInactiveAccounts:"))
        account =
            objc::send<std::shared_ptr<objc::Object>>(accounts, "_accountForURL:includeInactiveAccounts:", url, true);
    std::string accountPath;
    if (account && objc::respondsToSelector(account, "tildeAbbreviatedPath"))
        accountPath = objc::send<std::string>(account, "tildeAbbreviatedPath");
    // An account without a path ends the search for good: the id is remembered and later calls
    // return nullopt straight away.
    if (accountPath.empty()) {
        CVLogAlways(" could not find account path for mailbox ID: %ld URL: %s account: %s",
                    static_cast<long>(mailboxID), url.c_str(), account ? "account" : "(null)");
        rememberWithoutFolder(mailboxID);
        return folder;
    }
    // The account is certainly non-null from here on, because a non-empty account path can only
    // have come from it.
    std::string path;
    if (objc::respondsToSelector(account, "allMailboxesEvenIfInactive:"))
        for (const auto& candidate : objc::send<mail::MailboxList>(account, "allMailboxesEvenIfInactive:", true))
            if (candidate && candidate->URLString() == url) {
                path = objc::respondsToSelector(candidate, "fullPath") ? objc::send<std::string>(candidate, "fullPath")
                                                                       : "";
                // Stops at the first mailbox with the same URL, even if that one gives no path;
                // the forced look-up below then takes over.
                break;
            }
    if (path.empty()) {
        CVLogAlways("still not path for mailbox %ld urlsString: %s  forcing the matter", static_cast<long>(mailboxID),
                    url.c_str());
        // Last resort, and the only place that lets the host create the mailbox, since everything
        // before it merely searches.
        if (objc::respondsToSelector(accounts, "mailboxForURL:forceCreation:syncableURL:")) {
            auto forced =
                objc::send<MailboxRef>(accounts, "mailboxForURL:forceCreation:syncableURL:", url, true, false);
            if (forced && objc::respondsToSelector(forced, "fullPath"))
                path = objc::send<std::string>(forced, "fullPath");
        }
        // Remembered only after every step has failed. This call still returns the empty string;
        // the next one for the same id returns nullopt at the top.
        if (path.empty()) rememberWithoutFolder(mailboxID);
    }
    return path;
}

std::optional<std::string> existingPath(uint64_t libraryID, int64_t mailboxID) {
    // Type 0 is tried before type 1 and the first file that exists wins, so when both are on disk
    // the type 0 path is returned. OpenFolders::existingPath has to keep the same order to give
    // the same answers.
    for (int64_t type : {0, 1}) {
        const auto path = objc::send<std::string>(host(), "_dataPathForMessageWithLibraryID:mailboxID:type:", libraryID,
                                                  mailboxID, type);
        if (!path.empty() && ns::fileExists(path)) return path;
    }
    return std::nullopt;
}

// The message folders of one look-up of many paths, each opened once: a file is looked for in its
// open folder, which spares the system the walk down to it for every message of a large batch.
class OpenFolders {
public:
    OpenFolders() = default;
    // Not copyable because the destructor closes the descriptors; a copy would close the same
    // numbers a second time.
    OpenFolders(const OpenFolders&) = delete;
    OpenFolders& operator=(const OpenFolders&) = delete;
    ~OpenFolders() {
        for (const auto& [folder, fd] : fds_)
            if (fd >= 0) ::close(fd);
    }
    // existingPath(libraryID, mailboxID), looked for in the open folders.
    std::optional<std::string> existingPath(uint64_t libraryID, int64_t mailboxID) {
        for (int64_t type : {0, 1}) {
            const auto path = objc::send<std::string>(
                host(), "_dataPathForMessageWithLibraryID:mailboxID:type:", libraryID, mailboxID, type);
            if (path.empty()) continue;
            const size_t slash = path.rfind('/');
            // For "/a/b/12.emlx" the last slash is at 4, so the folder is "/a/b" and the name
            // looked up in it starts at 5. A path with no slash, or with its only slash at 0, has
            // no folder to open here and is checked by its full path.
            const int fd = slash == std::string::npos || slash == 0 ? -1 : folder(path.substr(0, slash));
            struct stat st {};
            // With flags 0 fstatat follows symbolic links, so a link whose target is gone counts
            // as missing.
            if (fd >= 0 ? ::fstatat(fd, path.c_str() + slash + 1, &st, 0) == 0 : ns::fileExists(path)) return path;
        }
        return std::nullopt;
    }

private:
    int folder(const std::string& path) {
        auto found = fds_.find(path);
        // A failed open is stored as -1 too, so it is not repeated for each message of that
        // folder. Descriptors stay open until the object goes, one for each distinct folder that
        // could be opened.
        if (found == fds_.end())
            found = fds_.emplace(path, ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).first;
        return found->second;
    }
    std::map<std::string, int> fds_;  // -1: not opened (its files are looked for by their paths)
};

// Works in three stages: ids to mailboxes, mailboxes to those with a folder, then ids to existing
// files. An id absent from the messages table gets no entry, while one found there without a file
// maps to "".
std::map<uint64_t, std::string> pathsMap(const std::vector<std::string>& ids) {
    objc::Class accounts = mail::MFMailAccount::cls();
    // Has to come before any folder look-up below. It also runs for an empty id list, since that
    // check follows it.
    if (osMinor() >= 11 && objc::respondsToSelector(accounts, "mailAccounts")) {
        // Asking makes the inactive accounts' mailboxes known, so their folders resolve.
        for (const auto& account : objc::send<std::vector<std::shared_ptr<objc::Object>>>(accounts, "mailAccounts"))
            if (account && objc::respondsToSelector(account, "isActive") && !objc::send<bool>(account, "isActive") &&
                objc::respondsToSelector(account, "allMailboxesEvenIfInactive:"))
                objc::send<mail::MailboxList>(account, "allMailboxesEvenIfInactive:", true);
    }
    std::map<uint64_t, std::string> map;
    if (ids.empty()) return map;
    // Ids come from callers that read them from files and the tag database: only numbers reach SQL.
    const std::string list = CVDBCore::CVSQLIdList(ids, "message file paths");
    // Nothing usable was left among the ids, so the library is not queried at all.
    if (list.empty()) return map;

    std::map<uint64_t, int64_t> mailboxOf;
    std::set<int64_t> mailboxes;
    readLibrary("SELECT rowid,mailbox FROM messages where rowid in (" + list + ")", [&](sqlite3_stmt* s) {
        const auto id = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
        mailboxOf[id] = sqlite3_column_int64(s, 1);
        mailboxes.insert(sqlite3_column_int64(s, 1));
    });
    std::set<int64_t> usable;
    if (!mailboxes.empty()) {
        std::string boxes;
        // Joins the distinct mailbox ids for the IN clause: 3 and 7 become "3,7". They are
        // integers read from the database, so they need no escaping.
        for (int64_t m : mailboxes) boxes += (boxes.empty() ? "" : ",") + std::to_string(m);
        std::vector<int64_t> listed;
        readLibrary("SELECT rowid FROM mailboxes WHERE rowid IN (" + boxes + ")",
                    [&](sqlite3_stmt* s) { listed.push_back(sqlite3_column_int64(s, 0)); });
        // Asked once the read has ended: asked inside it, each folder's look-up opened a connection
        // of its own to the library while the read held the kept one.
        for (const int64_t mailbox : listed)
            if (objc::send<std::optional<std::string>>(host(), "cvFilePathforMailboxID:", mailbox))
                usable.insert(mailbox);
    }
    OpenFolders folders;
    for (const auto& [id, mailbox] : mailboxOf) {
        std::optional<std::string> path;
        if (usable.count(mailbox)) path = folders.existingPath(id, mailbox);
        // Both maps are ordered by id and walked in ascending order, so the end is always the
        // right insertion hint.
        map.emplace_hint(map.end(), id, path.value_or(""));
    }
    return map;
}

objc::Class mfLibraryBuildProvider() {
    objc::ClassBuilder builder("MFLibrary_CV", CVSwizzle::cls());
    // The parts kept in the files beside this one: message files, file updates, awaited replies.
    CVAddEmlxFileMethods(builder);
    CVAddFileUpdateMethods(builder);
    MFLibrary_CVAddAwaitedReplyMethods(builder);
    CVAddActiveMailboxMethods(builder);
    MFLibrary_CVAddSearchMethods(builder);
    MFLibrary_CVAddInsertMethods(builder);
    return builder
        // ---- Replacements ----
        .classMethod(
            "CVmessagesWithMessageIDHeader:",
            [](objc::Class self, std::string messageID) {
                // A text starting with "//" goes to the host unchanged; any other is passed
                // through CVbracketedString first.
                const std::string query = messageID.rfind("//", 0) == 0 ? messageID : CVbracketedString(messageID);
                auto found = objc::send<std::vector<LibraryMessageRef>>(self, "CVmessagesWithMessageIDHeader:", query);
                MessageList messages(found.begin(), found.end());
                // The stores are set on the found messages before the caller sees them. The second
                // list holds the same message objects, so the returned ones are affected.
                objc::send(self, "setStoresForMessages:", messages);
                return found;
            })
        .classMethod("CVmessageWithRemoteID:inRemoteMailbox:options:",
                     [](objc::Class self, std::string remoteID, MailboxRef mailbox, int64_t options) {
                         return objc::send<LibraryMessageRef>(
                             self, "CVmessageWithRemoteID:inRemoteMailbox:options:", remoteID, mailbox, options);
                     })
        .classMethod("CVremoveMessages:cleanUpAfter:",
                     [](objc::Class self, MessageList messages, bool cleanUp) {
                         objc::send(self, "CVremoveMessages:cleanUpAfter:", messages, cleanUp);
                         // Tag data goes only after the host's removal has returned. The list is
                         // the one passed in, whatever the host did with it.
                         removeTagData(messages);
                     })
        .classMethod("CV_removeMessages:cleanUpAfter:",
                     [](objc::Class self, MessageList messages, bool cleanUp) {
                         objc::send(self, "CV_removeMessages:cleanUpAfter:", messages, cleanUp);
                         removeTagData(messages);
                     })
        .classMethod("CVqueueMessagesAddedNotification:",
                     [](objc::Class self, MessageList messages) {
                         if (osMinor() >= 10) {
                             objc::send(self, "CVqueueMessagesAddedNotification:", messages);
                             return;
                         }
                         // The closure holds its own copy of the list, keeping the messages alive
                         // until the next turn. It is queued on the calling thread's run loop, so
                         // that loop has to run again for the notification to be sent.
                         ns::RunLoop::current().performOnNextTurn([self, messages] {
                             objc::send(self, "cvDeferredQueueMessagesAddedNotification:", messages);
                         });
                     })
        .classMethod("CVurlForMailboxID:",
                     [](objc::Class self, int64_t mailboxID) {
                         // Zero is answered here without asking the host.
                         if (mailboxID == 0) return std::string();
                         return objc::send<std::string>(self, "CVurlForMailboxID:", mailboxID);
                     })
        // ---- Added ----
        .classMethod("cvDeferredQueueMessagesAddedNotification:",
                     [](objc::Class self, MessageList messages) {
                         // The host's own method: under the replacement's name once exchanged.
                         const char* selector = objc::respondsToSelector(self, "CVqueueMessagesAddedNotification:")
                                                    ? "CVqueueMessagesAddedNotification:"
                                                    : "queueMessagesAddedNotification:";
                         objc::send(self, selector, messages);
                     })
        .classMethod("cvRemoteStoreForMessage:",
                     [](objc::Class self, MessageRef message) {
                         return objc::send<StoreRef>(
                             self, osMinor() >= 12 ? "_remoteStoreForMessage:" : "remoteStoreForMessage:", message);
                     })
        .classMethod("cvEnvelopeLibraryIdStrings",
                     [](objc::Class) {
                         std::set<std::string> ids;
                         readLibrary("SELECT rowid FROM messages", [&](sqlite3_stmt* s) {
                             ids.insert(CVStringWithUInteger(static_cast<uint64_t>(sqlite3_column_int64(s, 0))));
                         });
                         return ids;
                     })
        .classMethod("cvEmlxPathForMessageWithLibraryID:",
                     [](objc::Class self, uint64_t libraryID) -> std::optional<std::string> {
                         if (libraryID == 0) return std::nullopt;
                         std::optional<std::string> path;
                         // Asks the message class for an object first, as its answer saves both
                         // the database query and the file checks.
                         auto resident = objc::send<LibraryMessageRef>(mail::MFLibraryMessage::cls(),
                                                                       "_residentMessageForLibraryID:", libraryID);
                         if (resident && objc::respondsToSelector(resident, "cvEmlxPath"))
                             path = objc::send<std::string>(resident, "cvEmlxPath");  // the message answers text
                         // An empty text from the message is not accepted as a path and leads on
                         // to the batch look-up.
                         if (path && !path->empty()) return path;
                         auto map = objc::send<std::map<uint64_t, std::string>>(
                             self, "cvEmlxPathsMapForMessagesWithLibraryIdStrings:",
                             std::vector<std::string>{CVStringWithUInteger(libraryID)});
                         auto found = map.find(libraryID);
                         if (found != map.end() && !found->second.empty()) return found->second;
                         // Neither source had a file. The result is an engaged empty string if the
                         // message answered with one, otherwise nullopt, so callers should test
                         // for both.
                         return path;
                     })
        .classMethod("cvEmlxPathsMapForMessagesWithLibraryIdStrings:",
                     [](objc::Class, std::vector<std::string> ids) { return pathsMap(ids); })
        .classMethod(
            "cvExistingPathForMessageWithLibraryID:mailboxID:",
            [](objc::Class, uint64_t libraryID, int64_t mailboxID) { return existingPath(libraryID, mailboxID); })
        .classMethod("cvFilePathforMailboxID:",
                     [](objc::Class, int64_t mailboxID) { return filePathForMailbox(mailboxID); })
        .protocol("MFLibrary_CV",
                  {"+CVmessagesWithMessageIDHeader:", "+CVmessageWithRemoteID:inRemoteMailbox:options:",
                   "+CV_removeMessages:cleanUpAfter:", "+CVqueueMessagesAddedNotification:",
                   "+CVplistDataForMessage:dateReceived:dateLastViewed:remoteID:gmailLabels:flags:mergeWithDictionary:",
                   "+CVwriteEmlxFile:forMessage:withBodyData:plistData:error:", "+CVupdateFileForMessage:",
                   "+CVscheduleMessageFileUpdate",
                   "+CV_addMessagesNeedingEmlxUpdate:", "+CV_mergeRestoreMessageLibraryIDsToUpdate:"})
        .protocol(
            "MFLibrary_CV_10_12_MIN",
            {"+CVremoveMessages:cleanUpAfter:", "+CVurlForMailboxID:",
             "+CVpropertyListForMessage:dateReceived:dateLastViewed:remoteID:gmailLabels:flags:mergeWithDictionary:",
             "+CVsetData:forMessage:isPartial:hasCompleteText:"})
        .registerClass();
}

}  // namespace

objc::Class MFLibrary_CVClass() {
    // A function-local static, so the class is built and registered once, even when several
    // threads ask first at the same time.
    static objc::Class provider = mfLibraryBuildProvider();
    return provider;
}

objc::Class MFLibrary_CVHostClass() { return gHost.load(); }

void MFLibrary_CVSetHostClass(objc::Class hostClass) {
    // Setting a non-null class keeps the remembered mailboxes; only a null one clears them, so a
    // later installation starts its folder searches afresh.
    gHost.store(hostClass);
    if (!hostClass) {
        std::lock_guard guard(gNoFolderLock);
        gNoFolder.clear();
    }
}

namespace CVLibraryLookups {

std::set<std::string> envelopeLibraryIdStrings() {
    // The result type named here must match what the method's lambda returns, and the same holds
    // for the two look-ups below: the selector is only text, so a change on one side has to be
    // made on the other.
    return objc::send<std::set<std::string>>(host(), "cvEnvelopeLibraryIdStrings");
}

std::optional<std::string> emlxPathForMessageWithLibraryID(uint64_t libraryID) {
    return objc::send<std::optional<std::string>>(host(), "cvEmlxPathForMessageWithLibraryID:", libraryID);
}

std::map<uint64_t, std::string> emlxPathsMap(const std::vector<std::string>& libraryIdStrings) {
    return objc::send<std::map<uint64_t, std::string>>(
        host(), "cvEmlxPathsMapForMessagesWithLibraryIdStrings:", libraryIdStrings);
}

}  // namespace CVLibraryLookups
