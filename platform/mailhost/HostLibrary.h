#pragma once
// The host's mail library on disk: "<mail folder>/MailData/Envelope Index", opened read-write by the
// host, and the message files in the host's layout
//   <mail folder>/<account>/<mailbox>.mbox/<library uuid>/Data/Messages/<id>[.partial].emlx
// A mailbox row's url "local:///<account>/<mailbox>" (path parts percent-encoded) names its folder.
//
// At open every message row becomes a stored message of the host's runtime classes
// (mail::LibraryMessages), so the plug-in meets them as it meets the host's messages. Changes go to
// the row, the message object and the message file; a message file is never written in place: the
// new bytes go to a file beside it (keeping its mode and extended attributes), renamed over it.
// Main thread, except that a move or copy writes on the library's worker while the main thread
// serves other commands: the rows, the mailboxes and the connection are used under one lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"

namespace mail {
class MCMessage;
class MFMailAccount;
class RecoveredMessage;
}  // namespace mail

struct sqlite3;

namespace mailhost {

// Bits of a message's flags (the row's "flags" and the message file's "flags").
inline constexpr uint64_t kFlagRead = 1ULL << 0;
inline constexpr uint64_t kFlagDeleted = 1ULL << 1;
inline constexpr uint64_t kFlagFlagged = 1ULL << 4;
inline constexpr int kFlagColourShift = 41;  // three bits: colour 0..6 of a flagged message
inline constexpr uint64_t kFlagColourMask = 7ULL << kFlagColourShift;

struct Mailbox {
    int64_t rowID = 0;
    std::string url;
    std::string name;    // the last part of the url, decoded ("INBOX")
    std::string folder;  // "<mail folder>/<account>/<mailbox>.mbox"

    // An account's INBOX, where its new mail arrives: it keeps its name.
    bool isInbox() const { return name == "INBOX" || name == "Inbox"; }
};

inline constexpr const char* kInboxKeepsItsName = "the INBOX cannot be renamed: its account's new mail arrives there";

struct MessageRow {
    uint64_t libraryID = 0;
    std::string messageID;        // the Message-ID header, with its brackets (read from the message file)
    std::string messageIDDigest;  // the row's "message_id"
    std::string remoteID;
    int64_t mailbox = 0;
    uint64_t flags = 0;
    std::string subject;
    std::string sender;
    int64_t dateReceived = 0;
    std::optional<int64_t> color;
    int64_t size = 0;  // the message's size: the server's for a server's message, else its bytes'
};

// The row of a message about to be added to `box`, read from its bytes' header block (no id yet).
MessageRow newRowOfMessage(const Mailbox& box, const std::string& bytes);

class HostLibrary {
public:
    HostLibrary() = default;
    ~HostLibrary();
    HostLibrary(const HostLibrary&) = delete;
    HostLibrary& operator=(const HostLibrary&) = delete;

    // Opens (making an empty library with a new "UUID" when there is none) and reads every row.
    bool open(const std::string& mailFolder, ns::Error* error = nullptr);
    void close();

    const std::string& mailFolder() const { return mailFolder_; }
    const std::string& libraryUUID() const { return uuid_; }
    std::size_t messageCount() const {
        std::lock_guard guard(lock_);
        return rows_.size();
    }

    std::optional<MessageRow> row(uint64_t libraryID) const;
    std::optional<Mailbox> mailbox(int64_t rowID) const;
    // Every mailbox, by row id.
    std::vector<Mailbox> mailboxes() const;
    // The rows of one mailbox, by library id.
    std::vector<MessageRow> rowsOfMailbox(int64_t rowID) const;
    std::size_t messageCountOfMailbox(int64_t rowID) const;
    // By name ("INBOX") or url.
    std::optional<Mailbox> mailboxNamed(const std::string& nameOrURL) const;
    // The message's file, "" when neither form exists.
    std::string messageFilePath(uint64_t libraryID) const;

    // Each writes the row, the message object and the message file; false with *error (and nothing
    // changed) when the message is unknown or a write fails.
    bool setSubject(uint64_t libraryID, const std::string& subject, ns::Error* error = nullptr);
    bool setFlags(uint64_t libraryID, uint64_t flags, ns::Error* error = nullptr);
    // A store's change of one flag bit, which the message object already shows: the row and the
    // message file follow it. Main thread; no notice (the store posted one).
    bool storeFlagBit(uint64_t libraryID, uint64_t bit, bool state, ns::Error* error = nullptr);
    // The server's id of a message of a server account (an IMAP UID): the row's remote_id, its
    // "imap_messages" row and the message object's.
    bool setRemoteID(uint64_t libraryID, uint32_t uid, ns::Error* error = nullptr);
    // The server's id of a message of an Exchange account (its item id): the row's remote_id and the
    // message object's.
    bool setServerItemID(uint64_t libraryID, const std::string& itemID, ns::Error* error = nullptr);
    // The date the message was received (a server copy's INTERNALDATE), seconds since 1970.
    bool setDateReceived(uint64_t libraryID, int64_t date, ns::Error* error = nullptr);

    // Compaction: the messages of the mailbox marked deleted leave the library (rows and files) and
    // go out in one "LibraryMessagesCompactedNotification". Answers their library ids, by id.
    std::vector<uint64_t> compactMailbox(int64_t rowID);
    // Drops a row the library's removal deleted (its row and files are already gone).
    void forgetRow(uint64_t libraryID) {
        std::lock_guard guard(lock_);
        rows_.erase(libraryID);
    }
    // Recovery of message files that have no row (dropped into a mailbox folder, or left by a lost
    // library): each ".emlx" file under a mailbox's folder (links not followed) that is not the file
    // of one of that mailbox's rows becomes the host's recovered message, which reads the file, gets
    // a new row in the mailbox and is moved to that row's place. Answers the new library ids, in the
    // order of mailboxes and paths; a file that cannot be recovered stays where it is, and its
    // reason goes to *failures.
    std::vector<uint64_t> recoverMessageFiles(std::vector<std::string>* failures = nullptr);

    // The library behind the host's library stores (mail::LibraryStore): a mailbox's messages, its
    // rows dropped, its files read again and added under new ids (each file renamed to its new id),
    // mailboxes renamed. Library mailboxes meet the runtime as MFMailbox objects carrying their row
    // id (mailboxID) and name.
    void installLibraryStoreBackend();
    mail::MailboxRef mailboxObject(const Mailbox& box) const;
    // After the accounts are read: the messages of each mailbox that belongs to a server account
    // are that account's kind of message (MFLibraryIMAPMessage, MFEWSMessage), with the account's
    // mailbox object (which knows its account) and that mailbox's store as their data source.
    // Every other mailbox's messages answer a mailbox of the host's account for this computer (its
    // accounts-file account when it has one), whose store keeps their read and flagged marks.
    void bindServerAccountMailboxes();
    // A new, empty local mailbox (account folder "Mailboxes"): its row and its folder. nullopt with
    // *error for a name that is not one plain folder name or that a mailbox already has.
    std::optional<Mailbox> createLocalMailbox(const std::string& name, ns::Error* error = nullptr);
    // A new, empty mailbox of a server account (its folder "<accountFolder>/<name>.mbox"), bound as
    // the account's own: for a mailbox found on the account's server. nullopt with *error as above.
    std::optional<Mailbox> createAccountMailbox(const std::string& accountFolder, const std::string& name,
                                                ns::Error* error = nullptr);

    // The host's write path into the library (mail::LibraryWriter): a recovered file is placed as
    // recovery does; any other message's bytes go to a new file, then a new row, in the mailbox.
    // Answers the new library id; nullopt with *error, and neither file nor row left, on failure.
    std::optional<uint64_t> writeMessage(const Mailbox& box, const std::string& bytes, const mail::MessageRef& from,
                                         ns::Error* error);

    // "local:///<account>/<mailbox>" with each part percent-encoded, and back to the folder.
    static std::string mailboxURL(const std::string& account, const std::string& mailbox);
    // The url createLocalMailbox gives a mailbox of that name.
    static std::string localMailboxURL(const std::string& name);

    // Work that writes many messages (a move, a copy, an import) is noted in the library's journal
    // ("mailhost_journal") before it starts; each message it writes is noted with its new row, in
    // one transaction; the note goes when the work has ended. kind is "move", "copy", "import" or
    // "resume" (an import going on in the mailbox a stopped one made: only its own messages are
    // undone); sources the messages moved or copied; url the mailbox an import makes or goes on in. One at a time (the
    // library's worker runs them one after another).
    std::optional<int64_t> beginJournalledWork(const std::string& kind, const std::vector<uint64_t>& sources,
                                               const std::string& url, ns::Error* error = nullptr);
    void endJournalledWork(int64_t entry);
    // A move some of whose messages could not be written, before the originals of the others go:
    // its entry names only those (sources) and their copies (targets), so a kill after their
    // removal leaves a move the next start finishes, and never one it undoes by removing copies
    // whose originals are gone. False (and the entry as it was) when it cannot be changed.
    bool narrowJournalledWork(int64_t entry, const std::vector<uint64_t>& sources, const std::vector<uint64_t>& targets,
                              ns::Error* error = nullptr);
    // The same, for a move, from the library's file thread once what is queued there has run (the
    // files of its originals, whose removal was queued): a kill before leaves the entry, and the
    // next start finishes the move. The entry goes only once none of the originals' rows is left,
    // in the same statement, so it never ends ahead of their removal. Returns at once; the host's
    // end waits for the file thread.
    void endJournalledWorkOnFileThread(int64_t entry, const std::vector<uint64_t>& originals);
    // Where an import that stopped part way left off, kept with the library ("mailhost_import_stops",
    // by the url of the mailbox it made), so that the same import run again goes on from there: the
    // source, its size then and how many of its first messages are in the mailbox or were skipped.
    struct ImportStop {
        std::string source;
        int64_t size = 0;
        int64_t settled = 0;
    };
    std::optional<ImportStop> importStop(const std::string& url) const;
    // Ends an import's journal entry and, in the same transaction, notes where it stopped (stop) or
    // that it finished (none: the mailbox's note goes), so that no kill leaves a note that disagrees
    // with the messages the journal kept. False with *error, and the entry ended alone, when the
    // note cannot be written.
    bool endImportWork(int64_t entry, const std::string& url, const std::optional<ImportStop>& stop,
                       ns::Error* error = nullptr);
    // Removes the messages through the library, so that plug-ins drop what they keep of them (on
    // the main thread, with no work of the library's worker running).
    void removeMessages(const std::vector<uint64_t>& ids) { removeMessagesThroughLibrary(ids); }
    // At start, after the plug-ins loaded and before recovery: ends the work a kill left half done. A
    // move whose originals' rows are gone (they go in one transaction, after every copy is written)
    // is finished by removing what is left of their files; any other work is undone: its new
    // messages are removed through the library (so plug-ins drop what they keep of them), an
    // import's mailbox with its row and folder. Answers a line for the log per piece of work.
    std::vector<std::string> finishInterruptedWork();
    // The server's part of a move or copy into a mailbox of a server account ("mailhost_server_work"),
    // noted before anything goes to the server and kept until the server holds each message once:
    // the target mailbox with the UIDVALIDITY and UIDNEXT it had before the append (the copies are
    // the messages at or above that UID that match a source), and the sources' server copies
    // (account, mailbox, UID) with the header fields that tell them apart. phase: "appending" (the
    // copies are being appended), "appended" (all are; the library's originals go next), "undo"
    // (the copies must go), "finish" (the originals' server copies must go).
    struct ServerWork {
        struct Source {
            std::string account, mailbox;
            uint32_t uid = 0;
            std::string key;  // the header fields (identityKeyOfMessage)
        };
        int64_t rowID = 0;
        int64_t entry = 0;  // the library's journal entry of the work
        std::string kind;   // "move" or "copy"
        std::string account, target;
        uint32_t validity = 0, next = 0;
        std::string phase;
        std::vector<Source> sources;
    };
    std::optional<int64_t> beginServerWork(const ServerWork& work, ns::Error* error = nullptr);
    bool setServerWorkPhase(int64_t rowID, const std::string& phase, ns::Error* error = nullptr);
    void endServerWork(int64_t rowID);
    // The server work left to finish or undo ("undo" and "finish"), of one account or of all.
    std::vector<ServerWork> pendingServerWork(const std::string& account = "") const;
    // The Exchange server's part of a move or copy between folders of an Exchange account
    // ("mailhost_exchange_work", by journal entry). Noted "sending" before the MoveItem or CopyItem
    // request goes, with each pair's copy, original and the original's item id; "answered" once the
    // answer came, in one transaction with the item ids the copies take from it. At start a cut
    // move or copy follows what the server did: the pairs it answered NoError are finished (a
    // move's originals go, the copies keep their items), the others undone; one cut while sending
    // asks the server (exchangeItemsGone) which originals' items left their folder: those moves are
    // finished, and a copy takes the one item of the target folder no message holds where that
    // pairing is sure (exchangeFolderItems).
    struct ExchangePair {
        uint64_t copy = 0, original = 0;
        std::string item;    // the original's item id
        std::string answer;  // the id the server gave the moved item or the copy
        std::string code;    // the server's response code for the item
    };
    bool noteExchangeWork(int64_t entry, const std::string& target, const std::vector<ExchangePair>& pairs,
                          ns::Error* error = nullptr);
    // Main thread only (the copies' rows and messages take their item ids).
    bool noteExchangeAnswer(int64_t entry, const std::vector<ExchangePair>& pairs, ns::Error* error = nullptr);
    // Of the item ids, those the server of the mailbox (url) no longer has; nullopt without an
    // answer. Set by the host; empty: the server is never asked.
    std::function<std::optional<std::set<std::string>>(const std::string& url, const std::vector<std::string>& items)>
        exchangeItemsGone;
    // The item ids of the Exchange folder of the mailbox (url); nullopt without an answer. Set by
    // the host; empty: the server is never asked.
    std::function<std::optional<std::vector<std::string>>(const std::string& url)> exchangeFolderItems;
    // At start: the temporary files of message writes a kill left in the mailboxes' message folders
    // (".write.*", "<id>.emlx.new.*"). Answers the paths removed.
    std::vector<std::string> removeTemporaryFiles();

private:
    // Inserts the row (its mailbox, flags, digest, subject, sender, date) and sets its new id; a
    // failure is `error` with `errorCode` and SQLite's message.
    bool insertRow(MessageRow& row, long errorCode, ns::Error* error);
    // insertRow, noted in the journal's running entry when there is one.
    bool insertJournalledRow(MessageRow& row, long errorCode, ns::Error* error);
    bool prepareJournal(ns::Error* error);
    // At start: the decision on a journal entry (finished or undone) becomes the phase of its server
    // work, ahead of the library's part; server work whose entry had ended follows what the library
    // did then.
    void decideServerWork(int64_t entry, bool finished);
    void decideServerWorkOfEndedEntries();
    // At start, for a move or copy entry with Exchange work: finishes or undoes it as the server
    // did; nullopt when the entry has none (the library's own decision stands).
    std::optional<std::string> settleExchangeWork(int64_t entry, const std::string& kind,
                                                  const std::vector<uint64_t>& targets);
    void removeMessagesThroughLibrary(const std::vector<uint64_t>& ids);
    std::vector<std::string> unlistedMessageFiles(const Mailbox& box) const;
    // Of the message files met in the walk of a mailbox's folder (each with the library id its name
    // gives, 0 for none), those that are not their row's file.
    std::vector<std::string> unlistedAmong(int64_t mailboxRowID,
                                           std::vector<std::pair<uint64_t, std::string>> met) const;
    std::optional<uint64_t> recoverMessageFile(const Mailbox& box, const std::string& path, ns::Error* error);
    std::optional<uint64_t> addRecoveredMessage(const Mailbox& box,
                                                const std::shared_ptr<mail::RecoveredMessage>& message,
                                                ns::Error* error);
    std::optional<Mailbox> mailboxOfObject(const mail::MailboxRef& mailbox) const;
    void removeLibraryStoreBackend();
    void installLibraryWriteBackend();
    bool dropMailboxRows(int64_t mailboxRowID, ns::Error* error);
    bool renameMailbox(int64_t mailboxRowID, const std::string& name, ns::Error* error);
    // The row, the cached row and the message file take the flags.
    bool writeFlags(uint64_t libraryID, uint64_t flags, ns::Error* error);
    // A message's colour (0xRRGGBB, none) and its text-colour flag go into its row, for the next start.
    void keepColor(uint64_t libraryID, std::optional<int64_t> color, bool textOnly);
    bool rewriteMessageFile(uint64_t libraryID, const std::optional<std::string>& subject,
                            const std::optional<uint64_t>& flags, ns::Error* error);
    bool updateRow(const char* sql, uint64_t libraryID, const std::string* text, const uint64_t* number,
                   ns::Error* error);

    // A local mailbox's messages: the mailbox object (of the local account) and its store.
    void bindLocalMailbox(const Mailbox& box);
    // A mailbox's messages: a server account's kind of message where the mailbox is the account's,
    // else as bindLocalMailbox.
    void bindMailbox(const Mailbox& box);
    // The row and folder of a new mailbox of that url (bound here when it is a local one).
    std::optional<Mailbox> createMailbox(const std::string& url, const std::string& name, ns::Error* error);

    // Held briefly over each use of rows_, mailboxes_ and db_ (a transaction included); recursive,
    // as those uses nest.
    mutable std::recursive_mutex lock_;
    sqlite3* db_ = nullptr;
    bool storeBackendInstalled_ = false;
    std::shared_ptr<mail::MFMailAccount> localAccount_;  // the account for this computer's mailboxes
    std::string mailFolder_;
    std::string uuid_;
    std::map<int64_t, Mailbox> mailboxes_;
    std::map<uint64_t, MessageRow> rows_;
    std::atomic<int64_t> journalEntry_{0};  // the running journalled work; written on the worker
};

// Writes bytes to a new file beside path and renames it over path, keeping the replaced file's
// mode and extended attributes.
bool replaceFileBeside(const std::string& path, const std::string& bytes, ns::Error* error = nullptr);

// The message with its "Subject:" header (and its continuation lines) replaced; a subject outside
// ASCII goes in as a UTF-8 encoded word. Without a Subject header one is added at the end of the
// header block.
std::string replacingSubjectHeader(const std::string& message, const std::string& subject);

}  // namespace mailhost
