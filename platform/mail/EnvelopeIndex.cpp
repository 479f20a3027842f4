#include "platform/mail/EnvelopeIndex.h"

#include <sqlite3.h>

#include <set>

#include "platform/foundation/FileManager.h"

namespace mail {

namespace {

bool fail(ns::Error* error, long code, const std::string& message) {
    if (error) *error = ns::Error{"mail.EnvelopeIndex", code, message};
    return false;
}

}  // namespace

std::string envelopeIndexPath(const std::string& mailDataFolder) {
    return ns::appendPathComponent(mailDataFolder, kEnvelopeIndexFileName);
}

bool createEnvelopeIndex(const std::string& path, const std::optional<std::string>& libraryUUID,
                         const std::vector<EnvelopeMessage>& messages, ns::Error* error) {
    ns::Error folderError;
    std::string folder = ns::deletingLastPathComponent(path);
    if (!ns::fileExists(folder) && !ns::createDirectory(folder, true, &folderError))
        return fail(error, folderError.code, folderError.message);
    if (ns::fileExists(path)) ns::removeItem(path);

    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return fail(error, 1, message);
    }
    auto run = [&](const char* sql, auto&& bind) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
        bind(statement);
        int rc = sqlite3_step(statement);
        sqlite3_finalize(statement);
        return rc == SQLITE_DONE;
    };
    auto none = [](sqlite3_stmt*) {};

    bool ok = run("BEGIN", none) &&
              run("CREATE TABLE properties (ROWID INTEGER PRIMARY KEY, key TEXT, value TEXT, UNIQUE (key))", none) &&
              run("CREATE TABLE mailboxes (ROWID INTEGER PRIMARY KEY, url TEXT)", none) &&
              run("CREATE TABLE messages (ROWID INTEGER PRIMARY KEY, mailbox INTEGER, subject TEXT)", none);
    if (ok && libraryUUID) {
        ok = run("INSERT INTO properties (key, value) VALUES ('UUID', ?)",
                 [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, libraryUUID->c_str(), -1, SQLITE_TRANSIENT); });
    }
    std::set<int64_t> mailboxes;
    for (const EnvelopeMessage& message : messages) mailboxes.insert(message.mailbox);
    for (int64_t mailbox : mailboxes) {
        if (!ok) break;
        ok = run("INSERT INTO mailboxes (ROWID, url) VALUES (?, ?)", [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, mailbox);
            std::string url = "local:///Mailbox" + std::to_string(mailbox);
            sqlite3_bind_text(s, 2, url.c_str(), -1, SQLITE_TRANSIENT);
        });
    }
    for (const EnvelopeMessage& message : messages) {
        if (!ok) break;
        ok = run("INSERT INTO messages (ROWID, mailbox, subject) VALUES (?, ?, ?)", [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, message.libraryID);
            sqlite3_bind_int64(s, 2, message.mailbox);
            sqlite3_bind_text(s, 3, message.subject.c_str(), -1, SQLITE_TRANSIENT);
        });
    }
    if (ok) ok = run("COMMIT", none);
    std::string message = ok ? std::string() : sqlite3_errmsg(db);
    sqlite3_close(db);
    return ok ? true : fail(error, 2, message);
}

}  // namespace mail
