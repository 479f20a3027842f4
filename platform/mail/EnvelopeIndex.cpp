/*
 * Writes a mail library's index as a new SQLite database and translates between local mailbox
 * URLs, mailbox paths and folders on disk. URLs are encoded part by part and split at their
 * slashes before decoding, so both directions agree on where a level ends. Creating an index
 * replaces the file at the path and writes the schema, mailboxes and messages in a single
 * transaction, which is committed only if every step succeeded.
 */
#include "platform/mail/EnvelopeIndex.h"

#include <sqlite3.h>

#include <cctype>
#include <set>
#include <utility>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/mail/MFLibrarySearch.h"

namespace mail {

namespace {

// Always answers false, so a caller can fill the error and return in one statement; error may be
// null.
bool indexFail(ns::Error* error, long code, const std::string& message) {
    if (error) *error = ns::Error{"mail.EnvelopeIndex", code, message};
    return false;
}

// Decodes %XX pairs and refuses a broken escape instead of copying it through.
std::optional<std::string> percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Needs two characters after the percent sign: "%41" passes and gives "A", while "%4" and
        // "%zz" are refused. As both digits are checked here, stoi below cannot throw.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

constexpr const char* kLocalScheme = "local:///";

}  // namespace

std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Reads the bytes as unsigned: a negative char would be invalid for isalnum and would give a
    // negative index into hex. Text beyond ASCII is escaped byte by byte in the default locale, so
    // a UTF-8 "é" becomes "%C3%A9" and a space "%20".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Turns an empty digest into nullopt, so that the message row gets NULL and not an empty string.
std::optional<std::string> envelopeMessageIDDigest(const std::string& messageIDHeader) {
    std::string digest = messageIDHeaderDigestOf(messageIDHeader);
    if (digest.empty()) return std::nullopt;
    return digest;
}

std::string localMailboxURL(const std::string& account, const std::string& mailbox) {
    // Each level of a nested mailbox ("Projects/2026") is a part of its own.
    std::string path;
    size_t at = 0;
    for (;;) {
        const size_t slash = mailbox.find('/', at);
        path += percentEncode(mailbox.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        path += '/';
        at = slash + 1;
    }
    return kLocalScheme + percentEncode(account) + "/" + path;
}

namespace {

// The account and the levels of the mailbox a local url names, each decoded; nullopt for a url of
// another form or with an empty, "." or ".." part, or one holding "/" or NUL once decoded.
std::optional<std::pair<std::string, std::vector<std::string>>> partsOfURL(const std::string& url) {
    const std::string scheme = kLocalScheme;
    if (url.rfind(scheme, 0) != 0) return std::nullopt;
    std::vector<std::string> parts;
    const std::string rest = url.substr(scheme.size());
    size_t at = 0;
    for (;;) {
        const size_t slash = rest.find('/', at);
        // The checks run on the decoded part, so "%2E%2E" and "a%2Fb" are refused as well. The
        // parts become folder names in mailboxFolderForURL, where ".." or an inner slash would
        // lead to a different folder.
        auto part = percentDecode(rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (!part || part->empty() || *part == "." || *part == ".." || part->find('/') != std::string::npos ||
            part->find('\0') != std::string::npos)
            return std::nullopt;
        parts.push_back(std::move(*part));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    std::string account = std::move(parts.front());
    parts.erase(parts.begin());
    return std::make_pair(std::move(account), std::move(parts));
}

}  // namespace

// Empty for a URL that partsOfURL refuses, so callers must check before using the result as a
// path.
std::string mailboxFolderForURL(const std::string& mailFolder, const std::string& url) {
    auto parts = partsOfURL(url);
    if (!parts) return "";
    // A nested mailbox's folder lies in its parent's, as "Projects.mbox/2026.mbox".
    std::string folder = ns::appendPathComponent(mailFolder, parts->first);
    for (const auto& level : parts->second) folder = ns::appendPathComponent(folder, level + ".mbox");
    return folder;
}

std::string mailboxPathOfURL(const std::string& url) {
    auto parts = partsOfURL(url);
    if (!parts) return "";
    std::string path;
    for (const auto& level : parts->second) path += (path.empty() ? "" : "/") + level;
    return path;
}

std::string envelopeIndexPath(const std::string& mailDataFolder) {
    return ns::appendPathComponent(mailDataFolder, kEnvelopeIndexFileName);
}

bool createEnvelopeIndex(const std::string& path, const std::optional<std::string>& libraryUUID,
                         const std::vector<EnvelopeMessage>& messages, ns::Error* error) {
    // Without mailbox rows, every mailbox the messages mention gets a generated URL.
    return createEnvelopeIndex(path, libraryUUID, {}, messages, error);
}

bool createEnvelopeIndex(const std::string& path, const std::optional<std::string>& libraryUUID,
                         const std::vector<EnvelopeMailbox>& mailboxRows, const std::vector<EnvelopeMessage>& messages,
                         ns::Error* error) {
    ns::Error folderError;
    std::string folder = ns::deletingLastPathComponent(path);
    if (!ns::fileExists(folder) && !ns::createDirectory(folder, true, &folderError))
        return indexFail(error, folderError.code, folderError.message);
    // An older index is removed so that the schema is created in an empty database.
    if (ns::fileExists(path)) ns::removeItem(path);

    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. The message is copied before
        // closing because it belongs to the handle, and the handle must be closed in this case
        // too; closing a null one does nothing.
        std::string message = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return indexFail(error, 1, message);
    }
    // Prepares, binds and runs one statement that returns no rows. The statement is finalized on
    // both outcomes of the step, since an open one would keep sqlite3_close from closing the
    // database.
    auto run = [&](const char* sql, auto&& bind) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
        bind(statement);
        int rc = sqlite3_step(statement);
        sqlite3_finalize(statement);
        return rc == SQLITE_DONE;
    };
    auto none = [](sqlite3_stmt*) {};

    // The schema goes through sqlite3_exec because run compiles only the first statement of its
    // text.
    bool ok = run("BEGIN", none) && sqlite3_exec(db, kEnvelopeIndexSchema, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok && libraryUUID) {
        ok = run("INSERT INTO properties (key, value) VALUES ('UUID', ?)",
                 [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, libraryUUID->c_str(), -1, SQLITE_TRANSIENT); });
    }
    std::vector<EnvelopeMailbox> allMailboxes = mailboxRows;
    std::set<int64_t> named;
    for (const EnvelopeMailbox& mailbox : mailboxRows) named.insert(mailbox.rowID);
    std::set<int64_t> others;
    for (const EnvelopeMessage& message : messages)
        if (!named.count(message.mailbox)) others.insert(message.mailbox);
    for (int64_t mailbox : others) allMailboxes.push_back({mailbox, "local:///Mailbox" + std::to_string(mailbox)});
    for (const EnvelopeMailbox& mailbox : allMailboxes) {
        // Stops at the first failure, so that no later statement replaces the error text read at
        // the end.
        if (!ok) break;
        ok = run("INSERT INTO mailboxes (ROWID, url) VALUES (?, ?)", [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, mailbox.rowID);
            sqlite3_bind_text(s, 2, mailbox.url.c_str(), -1, SQLITE_TRANSIENT);
        });
    }
    for (const EnvelopeMessage& message : messages) {
        if (!ok) break;
        ok =
            run("INSERT INTO messages (ROWID, message_id, remote_id, mailbox, flags, subject, sender, date_received,"
                " color) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                [&](sqlite3_stmt* s) {
                    sqlite3_bind_int64(s, 1, message.libraryID);
                    // digest is gone before the statement is stepped, so SQLite must take its own
                    // copy, which SQLITE_TRANSIENT asks for.
                    if (auto digest = envelopeMessageIDDigest(message.messageID))
                        sqlite3_bind_text(s, 2, digest->c_str(), -1, SQLITE_TRANSIENT);
                    else
                        sqlite3_bind_null(s, 2);
                    sqlite3_bind_text(s, 3, message.remoteID.c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_int64(s, 4, message.mailbox);
                    sqlite3_bind_int64(s, 5, static_cast<int64_t>(message.flags));
                    sqlite3_bind_text(s, 6, message.subject.c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_text(s, 7, message.sender.c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_int64(s, 8, message.dateReceived);
                    // A message without a color is stored as NULL, which keeps it apart from one
                    // whose color is 0.
                    if (message.color)
                        sqlite3_bind_int64(s, 9, *message.color);
                    else
                        sqlite3_bind_null(s, 9);
                });
    }
    if (ok) ok = run("COMMIT", none);
    // The error text has to be copied before the close. After a failure COMMIT is skipped, and
    // closing the connection rolls the open transaction back.
    std::string message = ok ? std::string() : sqlite3_errmsg(db);
    sqlite3_close(db);
    return ok ? true : indexFail(error, 2, message);
}

}  // namespace mail
