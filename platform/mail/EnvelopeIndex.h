#pragma once
// The host mail program's library database, "Envelope Index" in its MailData folder: the library's
// identifier (table "properties", key "UUID"), the message rows (table "messages": rowid = library
// id, message_id = the message's Message-ID digest (MD5 hex of the Message-ID without its angle
// brackets, NULL without one; what messageIDHeaderDigest answers), remote_id, mailbox = mailbox row
// id, flags (the kEnvelopeFlag bits), subject, sender, date_received, color) and their mailboxes
// (table "mailboxes": rowid, url). The Message-ID itself lives in the message file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace mail {

inline constexpr const char* kEnvelopeIndexFileName = "Envelope Index";

// Bits of a message row's "flags".
inline constexpr uint64_t kEnvelopeFlagRead = 0x1;
inline constexpr uint64_t kEnvelopeFlagDeleted = 0x2;
inline constexpr uint64_t kEnvelopeFlagReplied = 0x4;
inline constexpr uint64_t kEnvelopeFlagFlagged = 0x10;
inline constexpr uint64_t kEnvelopeFlagJunk = 0x1000000;
inline constexpr uint64_t kEnvelopeFlagNotJunk = 0x2000000;
inline constexpr uint64_t kEnvelopeFlagTextColor = 0x40000000;  // "color" is the text's, not the background's

struct EnvelopeMessage {
    int64_t libraryID = 0;  // the row id
    int64_t mailbox = 0;    // row id in "mailboxes"
    std::string subject{};
    std::string messageID{};  // the Message-ID header, with its brackets; the row keeps its digest
    std::string remoteID{};
    uint64_t flags = 0;
    std::string sender{};
    int64_t dateReceived = 0;        // seconds since 1970
    std::optional<int64_t> color{};  // 0xRRGGBB; NULL when the message has no colour
};

struct EnvelopeMailbox {
    int64_t rowID = 0;
    std::string url;
};

// The tables, as the host makes them in a new library (statements separated by ";").
inline constexpr const char* kEnvelopeIndexSchema =
    "CREATE TABLE IF NOT EXISTS properties (ROWID INTEGER PRIMARY KEY, key TEXT, value TEXT, UNIQUE (key));"
    "CREATE TABLE IF NOT EXISTS mailboxes (ROWID INTEGER PRIMARY KEY, url TEXT UNIQUE);"
    "CREATE TABLE IF NOT EXISTS messages (ROWID INTEGER PRIMARY KEY, message_id TEXT, remote_id TEXT,"
    " mailbox INTEGER, flags INTEGER DEFAULT 0, subject TEXT, sender TEXT, date_received INTEGER, color INTEGER,"
    " size INTEGER DEFAULT 0);"
    // The IMAP UID of each message of a server account, and the source UIDs of queued copies.
    "CREATE TABLE IF NOT EXISTS imap_messages (message INTEGER PRIMARY KEY, uid INTEGER);"
    "CREATE TABLE IF NOT EXISTS imap_copy_action_messages (ROWID INTEGER PRIMARY KEY, destination_message INTEGER,"
    " source_message_uid INTEGER)";

// The digest stored in "message_id": MD5 hex of the Message-ID without blanks and angle brackets;
// nullopt when nothing is left.
std::optional<std::string> envelopeMessageIDDigest(const std::string& messageIDHeader);

// A url part: unreserved characters (letters, digits, "-", "_", ".", "~") as they are, every other
// byte as %XX.
std::string percentEncode(const std::string& text);

// The url of a local mailbox row: "local:///<account>/<mailbox>", each part percent-encoded; a
// nested mailbox ("Projects/2026", "/" between levels) has a part per level.
std::string localMailboxURL(const std::string& account, const std::string& mailbox);
// The folder of a mailbox row's message files below the versioned mail folder
// ("<mailFolder>/<account>/<mailbox>.mbox", a nested one inside its parent's:
// ".../Projects.mbox/2026.mbox"); "" for a url of another form or with an empty, "." or ".." part
// or one holding "/" once decoded (a row never names a folder outside its account's).
std::string mailboxFolderForURL(const std::string& mailFolder, const std::string& url);
// The mailbox's name a url gives, its levels joined with "/" ("Projects/2026"); "" as above.
std::string mailboxPathOfURL(const std::string& url);

// "<mailDataFolder>/Envelope Index".
std::string envelopeIndexPath(const std::string& mailDataFolder);

// Writes a fresh library database at path (replacing any file there, making missing folders):
// "properties" with the "UUID" row when libraryUUID is given, "mailboxes" with the given rows plus
// one ("local:///Mailbox<n>") for each other mailbox the messages name, and "messages" with the
// given rows. False with *error on failure.
bool createEnvelopeIndex(const std::string& path, const std::optional<std::string>& libraryUUID,
                         const std::vector<EnvelopeMessage>& messages = {}, ns::Error* error = nullptr);
bool createEnvelopeIndex(const std::string& path, const std::optional<std::string>& libraryUUID,
                         const std::vector<EnvelopeMailbox>& mailboxes, const std::vector<EnvelopeMessage>& messages,
                         ns::Error* error = nullptr);

}  // namespace mail
