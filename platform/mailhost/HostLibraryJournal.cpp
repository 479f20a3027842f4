// The host library's journal of work that writes many messages (moves, copies, imports), and what
// the start does with the work and the temporary files a kill left behind.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <variant>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/foundation/StringCompare.h"
#include "platform/mailhost/HostLibrary.h"

namespace mailhost {

namespace {

// IF NOT EXISTS lets this run at each start. A row of mailhost_journal stands for work that has
// not ended, and the entry columns of the server and Exchange tables hold its ROWID. Import stops
// are keyed by url instead and outlive their entry. Without AUTOINCREMENT, SQLite may hand out a
// number again: once entry 7, the highest, is deleted, the next insert gets 7.
constexpr const char* kJournalSchema =
    "CREATE TABLE IF NOT EXISTS mailhost_journal (ROWID INTEGER PRIMARY KEY, kind TEXT, url TEXT,"
    " sources TEXT DEFAULT '', targets TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS mailhost_server_work (ROWID INTEGER PRIMARY KEY, entry INTEGER, kind TEXT,"
    " account TEXT, target TEXT, validity INTEGER, next INTEGER, phase TEXT, sources TEXT);"
    "CREATE TABLE IF NOT EXISTS mailhost_import_stops (url TEXT PRIMARY KEY, source TEXT, size INTEGER,"
    " settled INTEGER);"
    "CREATE TABLE IF NOT EXISTS mailhost_exchange_work (entry INTEGER PRIMARY KEY, target TEXT, phase TEXT,"
    " pairs TEXT)";

// Returns false so that a caller can fill the error and fail in one return statement; functions
// that return an optional put a comma and std::nullopt after it. A null error is accepted.
bool journalFail(ns::Error* error, long code, const std::string& message) {
    if (error) *error = ns::Error{"mailhost.Library", code, message};
    return false;
}

// "a,b,c," → {a, b, c}; pieces that are not whole numbers are passed over.
std::vector<uint64_t> idList(const std::string& text) {
    std::vector<uint64_t> ids;
    std::istringstream in(text);
    // A piece has at most 19 digits, and 9999999999999999999 still fits in 64 bits, so stoull
    // cannot throw. The comma that ends "12,15," adds no empty piece, since getline finds nothing
    // after it.
    for (std::string piece; std::getline(in, piece, ',');)
        if (!piece.empty() && piece.find_first_not_of("0123456789") == std::string::npos && piece.size() < 20)
            ids.push_back(std::stoull(piece));
    return ids;
}

// Runs one statement with text and number arguments bound in order; SQLITE_DONE or the error.
int runStatement(sqlite3* db, const char* sql, const std::vector<std::variant<std::string, int64_t>>& arguments) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        // SQLite counts parameters from 1.
        int index = 1;
        for (const auto& argument : arguments) {
            if (const auto* text = std::get_if<std::string>(&argument))
                sqlite3_bind_text(statement, index++, text->c_str(), -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_int64(statement, index++, std::get<int64_t>(argument));
        }
        // One step carries an INSERT, UPDATE or DELETE to its end. A SELECT would stop at
        // SQLITE_ROW and its row would be lost, so queries prepare their own statements.
        rc = sqlite3_step(statement);
    }
    // Finalizing a null statement does nothing, so a failed prepare needs no path of its own.
    sqlite3_finalize(statement);
    return rc;
}

}  // namespace

bool HostLibrary::prepareJournal(ns::Error* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, kJournalSchema, nullptr, nullptr, &message) == SQLITE_OK) return true;
    // The text belongs to SQLite and is copied before sqlite3_free gives it back.
    const std::string text = message ? message : "";
    sqlite3_free(message);
    return journalFail(error, 5, "cannot make the journal: " + text);
}

// To be called before the work writes its first message: finishInterruptedWork can settle only
// what has an entry. Sources are stored as "12,15,", the form idList reads, and targets start
// empty for insertJournalledRow to fill. The returned ROWID is what the later calls take to
// narrow, note or end the work.
std::optional<int64_t> HostLibrary::beginJournalledWork(const std::string& kind, const std::vector<uint64_t>& sources,
                                                        const std::string& url, ns::Error* error) {
    std::lock_guard guard(lock_);
    std::string sourceText;
    for (uint64_t id : sources) sourceText += std::to_string(id) + ",";
    // Exchange notes of entries that ended (a move's ends on the file thread) go first: the new
    // entry may take such an entry's number.
    runStatement(db_, "DELETE FROM mailhost_exchange_work WHERE entry NOT IN (SELECT ROWID FROM mailhost_journal)", {});
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_, "INSERT INTO mailhost_journal (kind, url, sources) VALUES (?, ?, ?)", -1,
                                &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 3, sourceText.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE)
        return journalFail(error, 50, std::string("cannot note the work: ") + sqlite3_errmsg(db_)), std::nullopt;
    // The connection keeps a single last ROWID, so it is read while the lock still holds off other
    // inserts made under it. journalEntry_ is set after the row exists; from then on
    // insertJournalledRow adds new messages to this entry.
    const int64_t entry = sqlite3_last_insert_rowid(db_);
    journalEntry_ = entry;
    return entry;
}

void HostLibrary::endJournalledWork(int64_t entry) {
    std::lock_guard guard(lock_);
    // Only this entry's rows are noted no more (a later piece of work may be running).
    int64_t running = entry;
    // The exchange succeeds only if the member still holds this entry. Ending 7 while 8 runs
    // leaves journalEntry_ at 8 and merely writes 8 into the local variable.
    journalEntry_.compare_exchange_strong(running, 0);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM mailhost_journal WHERE ROWID = ?", -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(statement, 1, entry);
        sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    // A kill between the two deletes leaves an Exchange note without an entry, which
    // beginJournalledWork and finishInterruptedWork both sweep out.
    runStatement(db_, "DELETE FROM mailhost_exchange_work WHERE entry = ?", {entry});
}

// Gives no value both when the url has no note and when the query fails, so a caller cannot tell
// the two apart.
std::optional<HostLibrary::ImportStop> HostLibrary::importStop(const std::string& url) const {
    std::lock_guard guard(lock_);
    std::optional<ImportStop> stop;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT source, size, settled FROM mailhost_import_stops WHERE url = ?", -1, &statement,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, url.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* source = sqlite3_column_text(statement, 0);
            stop = ImportStop{source ? reinterpret_cast<const char*>(source) : "", sqlite3_column_int64(statement, 1),
                              sqlite3_column_int64(statement, 2)};
        }
    }
    sqlite3_finalize(statement);
    return stop;
}

// Notes the stop and deletes the journal entry in one transaction. A kill before the commit leaves
// the entry, and the next start undoes the import; after it, the import stands with its stop. No
// stop means that an earlier note for the url is deleted, so a later import does not resume from
// it.
bool HostLibrary::endImportWork(int64_t entry, const std::string& url, const std::optional<ImportStop>& stop,
                                ns::Error* error) {
    std::lock_guard guard(lock_);
    int64_t running = entry;
    journalEntry_.compare_exchange_strong(running, 0);
    // IMMEDIATE takes the write lock here, so a busy database shows at the start and not halfway
    // through the changes.
    bool ok = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok && stop)
        ok = runStatement(
                 db_, "INSERT OR REPLACE INTO mailhost_import_stops (url, source, size, settled) VALUES (?, ?, ?, ?)",
                 {url, stop->source, stop->size, stop->settled}) == SQLITE_DONE;
    else if (ok)
        ok = runStatement(db_, "DELETE FROM mailhost_import_stops WHERE url = ?", {url}) == SQLITE_DONE;
    if (ok) ok = runStatement(db_, "DELETE FROM mailhost_journal WHERE ROWID = ?", {entry}) == SQLITE_DONE;
    if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    // The message is read before the ROLLBACK, which would replace the connection's last error.
    journalFail(error, 52, std::string("cannot note where the import stopped: ") + sqlite3_errmsg(db_));
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // The rollback brought the entry back. It is deleted by itself here, so that the next start
    // does not undo messages already imported just because the stop could not be noted. This call
    // takes lock_ a second time on the same thread, so the lock has to be recursive.
    endJournalledWork(entry);
    return false;
}

// Replaces both lists whole. Targets that insertJournalledRow noted earlier and that are not
// passed again drop out of the entry, and an undo that goes by the entry's targets will then leave
// those messages in place.
bool HostLibrary::narrowJournalledWork(int64_t entry, const std::vector<uint64_t>& sources,
                                       const std::vector<uint64_t>& targets, ns::Error* error) {
    std::lock_guard guard(lock_);
    auto text = [](const std::vector<uint64_t>& ids) {
        std::string out;
        for (uint64_t id : ids) out += std::to_string(id) + ",";
        return out;
    };
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_, "UPDATE mailhost_journal SET sources = ?, targets = ? WHERE ROWID = ?", -1,
                                &statement, nullptr);
    if (rc == SQLITE_OK) {
        // text() returns a temporary that dies at the end of this line; SQLITE_TRANSIENT makes
        // SQLite take its own copy before that.
        sqlite3_bind_text(statement, 1, text(sources).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, text(targets).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(statement, 3, entry);
        rc = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) return journalFail(error, 51, std::string("cannot note the work: ") + sqlite3_errmsg(db_));
    // An UPDATE that matches no row also ends with SQLITE_DONE, so the count of changed rows is
    // what shows a missing entry.
    if (sqlite3_changes(db_) != 1) return journalFail(error, 51, "no journal entry " + std::to_string(entry));
    return true;
}

// The running number is cleared at once, so new rows no longer join this entry, but the entry
// itself is deleted later on the file thread. A kill before that leaves it in the journal, where
// finishInterruptedWork finds a move with its originals gone and removes what is left of their
// files.
void HostLibrary::endJournalledWorkOnFileThread(int64_t entry, const std::vector<uint64_t>& originals) {
    int64_t running = entry;
    journalEntry_.compare_exchange_strong(running, 0);
    // A connection of its own: the host's may be inside another thread's transaction meanwhile.
    const std::string path = mail::envelopeIndexPath(ns::appendPathComponent(mailFolder_, "MailData"));
    std::string sql = "DELETE FROM mailhost_journal WHERE ROWID = ?";
    // With originals 4 and 9 the condition ends in "ROWID IN (4,9)": while either still has a row
    // in messages the delete matches nothing, and the entry stays for the next start to settle.
    if (!originals.empty()) {
        std::string list;
        for (uint64_t id : originals) list += (list.empty() ? "" : ",") + std::to_string(id);
        sql += " AND NOT EXISTS (SELECT 1 FROM messages WHERE ROWID IN (" + list + "))";
    }
    // Everything the job needs is captured by value, since it runs after this call has returned;
    // it touches neither the host's connection nor its members.
    mail::LibraryFiles::postOnFileThread([path, entry, sql] {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK) {
            // Another connection may hold the write lock; SQLite retries for up to five seconds
            // before the delete fails. A failure here is not reported, and the entry then waits
            // for the next start.
            sqlite3_busy_timeout(db, 5000);
            sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);  // as the host's connection
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
                sqlite3_bind_int64(statement, 1, entry);
                sqlite3_step(statement);
            }
            sqlite3_finalize(statement);
        }
        // sqlite3_open_v2 usually hands back a handle even when it fails, so the close stands
        // outside the test.
        sqlite3_close(db);
    });
}

// ---- The server's part of moves and copies ----------------------------------------------------

namespace {

// A message's key fields are its header bytes as written, which need not be UTF-8 (raw eight-bit
// bytes in a From or Subject): JSON would turn those into U+FFFD, and the key would then match no
// server copy. Such a key is kept as hex ("keyHex"), byte for byte.
std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a byte such as 0xE9 would be negative as a signed char and index
    // before the table. Here it gives digits 14 and 9, "e9".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The reverse of hexOf: "e9" becomes 14 * 16 + 9 = 233. An odd length or a character outside 0-9
// and a-f gives no value, and that includes capital A-F, which hexOf does not write. An empty text
// gives empty bytes, not a failure.
std::optional<std::string> bytesOfHex(const std::string& hex) {
    auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]), low = value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// Each item carries its key in one of two fields, "key" or "keyHex", and sourcesOfText picks the
// right one when it reads the row back.
std::string sourcesText(const std::vector<HostLibrary::ServerWork::Source>& sources) {
    ns::Array list;
    for (const auto& source : sources) {
        ns::Dictionary item{{"account", ns::Value(source.account)},
                            {"mailbox", ns::Value(source.mailbox)},
                            {"uid", ns::Value(static_cast<int64_t>(source.uid))}};
        if (ns::isValidUTF8(source.key))
            item["key"] = ns::Value(source.key);
        else
            item["keyHex"] = ns::Value(hexOf(source.key));
        list.push_back(ns::Value(std::move(item)));
    }
    return ns::toJSON(ns::Value(list));
}

std::vector<HostLibrary::ServerWork::Source> sourcesOfText(const std::string& text) {
    std::vector<HostLibrary::ServerWork::Source> sources;
    auto value = ns::parseJSON(text);
    // Text that cannot be read as a list gives no sources; the row's other columns are still used.
    if (!value || !value->isArray()) return sources;
    for (const auto& item : value->asArray()) {
        std::string key = item["key"].stringValue();
        // Empty hex decodes without failing, so the test for empty bytes is what keeps a plain key
        // from being overwritten with nothing.
        if (auto bytes = bytesOfHex(item["keyHex"].stringValue()); bytes && !bytes->empty()) key = std::move(*bytes);
        sources.push_back({item["account"].stringValue(), item["mailbox"].stringValue(),
                           static_cast<uint32_t>(item["uid"].integerValue()), std::move(key)});
    }
    return sources;
}

}  // namespace

// A row starts as 'appending' and may become 'appended'. decideServerWork, or
// decideServerWorkOfEndedEntries for work whose entry is gone, turns it into 'finish' or 'undo',
// and pendingServerWork hands out just those two phases. The row has its own ROWID, which is
// returned, and does not go when the journal entry does.
std::optional<int64_t> HostLibrary::beginServerWork(const ServerWork& work, ns::Error* error) {
    std::lock_guard guard(lock_);
    const int rc = runStatement(db_,
                                "INSERT INTO mailhost_server_work (entry, kind, account, target, validity, next, phase,"
                                " sources) VALUES (?, ?, ?, ?, ?, ?, 'appending', ?)",
                                {work.entry, work.kind, work.account, work.target, int64_t{work.validity},
                                 int64_t{work.next}, sourcesText(work.sources)});
    if (rc != SQLITE_DONE)
        return journalFail(error, 52, std::string("cannot note the server's work: ") + sqlite3_errmsg(db_)),
               std::nullopt;
    return sqlite3_last_insert_rowid(db_);
}

// True means that the statement ran, not that the row exists: an UPDATE without a match succeeds
// too. The phase is stored as given, so it has to be spelled as the queries here expect.
bool HostLibrary::setServerWorkPhase(int64_t rowID, const std::string& phase, ns::Error* error) {
    std::lock_guard guard(lock_);
    if (runStatement(db_, "UPDATE mailhost_server_work SET phase = ? WHERE ROWID = ?", {phase, rowID}) != SQLITE_DONE)
        return journalFail(error, 52, std::string("cannot note the server's work: ") + sqlite3_errmsg(db_));
    return true;
}

// A failed delete is not reported. A row in phase 'finish' or 'undo' then comes back from
// pendingServerWork, so whoever carries out that work has to cope with its being done already.
void HostLibrary::endServerWork(int64_t rowID) {
    std::lock_guard guard(lock_);
    runStatement(db_, "DELETE FROM mailhost_server_work WHERE ROWID = ?", {rowID});
}

std::vector<HostLibrary::ServerWork> HostLibrary::pendingServerWork(const std::string& account) const {
    std::lock_guard guard(lock_);
    std::vector<ServerWork> found;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT ROWID, entry, kind, account, target, validity, next, phase, sources FROM"
                           " mailhost_server_work WHERE phase IN ('undo', 'finish') ORDER BY ROWID",
                           -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // sqlite3_column_text gives null for a NULL column, from which a std::string must not
            // be built. The bytes are copied because the next step makes the pointer invalid.
            auto text = [&](int column) {
                const unsigned char* value = sqlite3_column_text(statement, column);
                return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
            };
            ServerWork work{sqlite3_column_int64(statement, 0),
                            sqlite3_column_int64(statement, 1),
                            text(2),
                            text(3),
                            text(4),
                            static_cast<uint32_t>(sqlite3_column_int64(statement, 5)),
                            static_cast<uint32_t>(sqlite3_column_int64(statement, 6)),
                            text(7),
                            sourcesOfText(text(8))};
            // An empty account asks for everything. Otherwise the work belongs to the target's
            // account and to that of every source: a move from account A to account B is returned
            // for either.
            bool mine = account.empty() || work.account == account;
            for (const auto& source : work.sources) mine = mine || source.account == account;
            if (mine) found.push_back(std::move(work));
        }
    sqlite3_finalize(statement);
    return found;
}

// Rows already at 'finish' or 'undo' are left alone, so a decision stands when a second kill makes
// the next start go through the same entry again.
void HostLibrary::decideServerWork(int64_t entry, bool finished) {
    std::lock_guard guard(lock_);
    runStatement(db_,
                 "UPDATE mailhost_server_work SET phase = ? WHERE entry = ? AND phase IN ('appending', 'appended')",
                 {std::string(finished ? "finish" : "undo"), entry});
}

// None of these statements looks at the entry, so this runs after finishInterruptedWork has called
// decideServerWork for the moves and copies still in the journal. Run earlier, it would treat
// those as ended too: an interrupted copy at 'appended' would lose its row instead of going to
// 'undo'.
void HostLibrary::decideServerWorkOfEndedEntries() {
    std::lock_guard guard(lock_);
    // A copy the library ended had its server copies; a move the library ended had its originals
    // removed; anything still appending was given up.
    runStatement(db_, "DELETE FROM mailhost_server_work WHERE kind = 'copy' AND phase = 'appended'", {});
    runStatement(db_, "UPDATE mailhost_server_work SET phase = 'finish' WHERE kind = 'move' AND phase = 'appended'",
                 {});
    runStatement(db_, "UPDATE mailhost_server_work SET phase = 'undo' WHERE phase = 'appending'", {});
}

// ---- The Exchange server's part of moves and copies ---------------------------------------------

namespace {

std::string exchangePairsText(const std::vector<HostLibrary::ExchangePair>& pairs) {
    ns::Array list;
    for (const auto& pair : pairs)
        list.push_back(ns::Value(ns::Dictionary{{"copy", ns::Value(static_cast<int64_t>(pair.copy))},
                                                {"original", ns::Value(static_cast<int64_t>(pair.original))},
                                                {"item", ns::Value(pair.item)},
                                                {"answer", ns::Value(pair.answer)},
                                                {"code", ns::Value(pair.code)}}));
    return ns::toJSON(ns::Value(list));
}

// Reads back what exchangePairsText wrote. Unreadable text gives no pairs, and settleExchangeWork
// then treats the entry's targets as copies that no pair names.
std::vector<HostLibrary::ExchangePair> exchangePairsOfText(const std::string& text) {
    std::vector<HostLibrary::ExchangePair> pairs;
    auto value = ns::parseJSON(text);
    if (!value || !value->isArray()) return pairs;
    for (const auto& item : value->asArray())
        pairs.push_back({static_cast<uint64_t>(item["copy"].integerValue()),
                         static_cast<uint64_t>(item["original"].integerValue()), item["item"].stringValue(),
                         item["answer"].stringValue(), item["code"].stringValue()});
    return pairs;
}

}  // namespace

// The note is made at phase 'sending', before any answer is known, and settleExchangeWork takes a
// note still in that phase as cut off. entry is the primary key, so a second note for the same
// entry replaces the first, phase and pairs included.
bool HostLibrary::noteExchangeWork(int64_t entry, const std::string& target, const std::vector<ExchangePair>& pairs,
                                   ns::Error* error) {
    std::lock_guard guard(lock_);
    if (runStatement(db_,
                     "INSERT OR REPLACE INTO mailhost_exchange_work (entry, target, phase, pairs) VALUES (?, ?,"
                     " 'sending', ?)",
                     {entry, target, exchangePairsText(pairs)}) != SQLITE_DONE)
        return journalFail(error, 53, std::string("cannot note the server's work: ") + sqlite3_errmsg(db_));
    return true;
}

// Pairs the server refused are stored along with the rest, since settleExchangeWork needs their
// codes to tell which copies to undo. A pair counts as made when its code is "NoError" and its
// answer is not empty.
bool HostLibrary::noteExchangeAnswer(int64_t entry, const std::vector<ExchangePair>& pairs, ns::Error* error) {
    {
        std::lock_guard guard(lock_);
        // The copies' item ids and the note that the server answered in one transaction: no kill
        // leaves copies whose items the journal does not know, nor the other way round.
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return journalFail(error, 53, sqlite3_errmsg(db_));
        bool ok = true;
        // After the first failure the remaining pairs are passed over, and the rollback below
        // takes back the ids already written.
        for (const auto& pair : pairs)
            if (ok && pair.code == "NoError" && !pair.answer.empty())
                ok = runStatement(db_, "UPDATE messages SET remote_id = ? WHERE ROWID = ?",
                                  {pair.answer, static_cast<int64_t>(pair.copy)}) == SQLITE_DONE;
        ok = ok && runStatement(db_, "UPDATE mailhost_exchange_work SET phase = 'answered', pairs = ? WHERE entry = ?",
                                {exchangePairsText(pairs), entry}) == SQLITE_DONE;
        if (!ok || sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            const std::string why = sqlite3_errmsg(db_);
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return journalFail(error, 53, "cannot note the server's answer: " + why);
        }
    }
    // The rows and messages in memory take the ids the file holds now.
    for (const auto& pair : pairs)
        if (pair.code == "NoError" && !pair.answer.empty()) setServerItemID(pair.copy, pair.answer, nullptr);
    return true;
}

// Settles one interrupted move or copy by what the Exchange server did and returns the line that
// reports it. No value means that the entry has no Exchange note, and finishInterruptedWork then
// undoes it by its targets. The lock is held just for the query; the server hooks and the removals
// run without it.
std::optional<std::string> HostLibrary::settleExchangeWork(int64_t entry, const std::string& kind,
                                                           const std::vector<uint64_t>& targets) {
    std::string target, phase, pairsText;
    bool found = false;
    {
        std::lock_guard guard(lock_);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT target, phase, pairs FROM mailhost_exchange_work WHERE entry = ?", -1,
                               &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(statement, 1, entry);
            if (sqlite3_step(statement) == SQLITE_ROW) {
                auto text = [&](int column) {
                    const unsigned char* value = sqlite3_column_text(statement, column);
                    return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
                };
                target = text(0);
                phase = text(1);
                pairsText = text(2);
                found = true;
            }
        }
        sqlite3_finalize(statement);
    }
    if (!found) return std::nullopt;
    std::vector<ExchangePair> pairs = exchangePairsOfText(pairsText);
    // The target as the user knows it.
    std::string targetName = target;
    for (const auto& [rowID, box] : mailboxes_)
        if (box.url == target) targetName = "\"" + box.name + "\"";
    const bool move = kind == "move";
    // The branches below only sort ids into these two lists; the removals come after them. In a
    // move each named pair loses one side, the original if the server made it and the copy if not.
    // A copy that the server made loses neither.
    std::vector<uint64_t> copiesGo, originalsGo;
    std::string line;
    if (phase == "answered") {
        // As the server made it: what it moved or copied is finished, what it refused undone.
        size_t done = 0;
        // Of five pairs in a move, three made and two refused, three originals and two copies go,
        // and the line reports 3 messages with 2 undone.
        for (const auto& pair : pairs) {
            const bool made = pair.code == "NoError" && !pair.answer.empty();
            if (made && move) originalsGo.push_back(pair.original);
            if (!made) copiesGo.push_back(pair.copy);
            done += made;
        }
        line = "finished the Exchange " + kind + " of " + std::to_string(done) + " messages as the server made it";
        if (done < pairs.size())
            line += " (" + std::to_string(pairs.size() - done) + " undone: the server refused them)";
    } else {
        // Cut before the answer. A move whose originals' items left their folder was made by the
        // server: it is finished (the copies stay, the originals go); everything else is undone.
        std::optional<std::set<std::string>> gone;
        // No value and an empty set differ: without a value the server was not asked or gave no
        // answer, while an empty set says that no item left its folder. Both undo the move, but
        // only the first adds that the server could not be asked.
        if (move) {
            std::vector<std::string> items;
            for (const auto& pair : pairs) items.push_back(pair.item);
            // The hook may be unset, and it is not called for an empty list of items.
            if (exchangeItemsGone && !items.empty()) gone = exchangeItemsGone(target, items);
        }
        std::vector<uint64_t> keptCopies;
        for (const auto& pair : pairs)
            if (gone && gone->count(pair.item)) {
                originalsGo.push_back(pair.original);
                keptCopies.push_back(pair.copy);
            } else {
                copiesGo.push_back(pair.copy);
            }
        line = "undid the Exchange " + kind + " of " + std::to_string(copiesGo.size()) +
               " messages cut before the server answered";
        if (!keptCopies.empty()) {
            line += "; finished it for " + std::to_string(keptCopies.size()) + " the server had moved to " + targetName;
            // The moved item's new id: sure only where one item of the target folder is held by
            // no message and one kept copy lacks an id.
            std::optional<std::vector<std::string>> listed;
            if (exchangeFolderItems) listed = exchangeFolderItems(target);
            std::vector<std::string> unheld;
            if (listed) {
                // An item of the target folder that some row already carries cannot be the new
                // one. With one kept copy and one unheld item the match is certain; with two of
                // either, pairing them would be a guess, so no id is set.
                std::set<std::string> held;
                for (const auto& [id, row] : rows_)
                    if (!row.remoteID.empty()) held.insert(row.remoteID);
                for (const auto& item : *listed)
                    if (!held.count(item)) unheld.push_back(item);
            }
            if (keptCopies.size() == 1 && unheld.size() == 1 && setServerItemID(keptCopies[0], unheld[0], nullptr))
                line += " (its new item found)";
            else
                line += " (their new items unknown: their tag changes are given up, said)";
        } else if (move && !gone) {
            line += "; the server could not be asked whether it had moved them";
        } else if (!move) {
            line += "; copies the server made come in with the next sync of " + targetName;
        }
    }
    // Copies the journal noted but the pairs do not name (written after the note) go too.
    std::set<uint64_t> named;
    for (const auto& pair : pairs) named.insert(pair.copy);
    for (uint64_t id : targets)
        if (!named.count(id)) copiesGo.push_back(id);
    // The journal entry is still there during both removals. After a kill between them the next
    // start takes it up again, and ids that no longer have a row are passed over.
    removeMessagesThroughLibrary(copiesGo);
    removeMessagesThroughLibrary(originalsGo);
    // What is left of the removed originals' files.
    for (const auto& [rowID, box] : mailboxes_) {
        if (box.folder.empty()) continue;
        const std::string folder = box.folder + "/" + uuid_ + "/Data/Messages/";
        for (uint64_t id : originalsGo)
            for (const char* suffix : {".emlx", ".partial.emlx"})
                ::unlink((folder + std::to_string(id) + suffix).c_str());
    }
    return line;
}

// Inserts a message row and, while journalled work runs, adds its id to that entry's targets,
// which is what an undo goes by. A row written past this method during such work would survive the
// undo.
bool HostLibrary::insertJournalledRow(MessageRow& row, long errorCode, ns::Error* error) {
    std::lock_guard guard(lock_);
    // Read once, so that the test and the UPDATE below use the same number even if another thread
    // ends the work meanwhile.
    const int64_t entry = journalEntry_;
    if (entry == 0) return insertRow(row, errorCode, error);
    // The row and its note in one transaction: no kill leaves a new row the journal does not know.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return journalFail(error, errorCode, sqlite3_errmsg(db_));
    // This runs inside the open transaction, so insertRow cannot begin one of its own; SQLite
    // refuses a BEGIN within another. The note below relies on row.libraryID holding the new row's
    // number once it returns.
    bool ok = insertRow(row, errorCode, error);
    if (ok) {
        sqlite3_stmt* statement = nullptr;
        // The id is appended in SQL: "20," with "21," added gives "20,21,", the list idList reads
        // at the next start.
        int rc = sqlite3_prepare_v2(db_, "UPDATE mailhost_journal SET targets = targets || ? WHERE ROWID = ?", -1,
                                    &statement, nullptr);
        if (rc == SQLITE_OK) {
            const std::string target = std::to_string(row.libraryID) + ",";
            sqlite3_bind_text(statement, 1, target.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(statement, 2, entry);
            rc = sqlite3_step(statement);
        }
        sqlite3_finalize(statement);
        // journalFail returns false, so a failed step both fills the error and makes ok false.
        ok = rc == SQLITE_DONE || journalFail(error, errorCode, sqlite3_errmsg(db_));
    }
    if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    // With ok still true it was the COMMIT that failed; the earlier failures have already filled
    // the error.
    if (ok) journalFail(error, errorCode, sqlite3_errmsg(db_));
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

// Ids without a row or without a message are passed over, so the same list can be given again
// after a removal was cut short. As in compactMailbox, the rows are forgotten after the library's
// removal, and here the ids come from the messages handed over, not from the list passed in.
void HostLibrary::removeMessagesThroughLibrary(const std::vector<uint64_t>& ids) {
    mail::MessageList messages;
    for (uint64_t id : ids)
        if (rows_.count(id))
            if (auto message = mail::LibraryMessages::messageWithLibraryID(id)) messages.push_back(message);
    if (messages.empty()) return;
    // The library's removal, so the plug-ins drop what they keep for these messages.
    mail::LibraryDatabase::removeMessages(messages, true);
    for (const auto& message : messages)
        if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message))
            forgetRow(stored->storedLibraryID());
}

// Settles the entries a kill left behind and returns one line for each. rows_ and mailboxes_ have
// to be loaded by then: with rows_ empty, every move with sources would look finished, and the
// files of originals that still exist would be deleted.
std::vector<std::string> HostLibrary::finishInterruptedWork() {
    struct Entry {
        int64_t rowID;
        std::string kind, url, sources, targets;
    };
    // The entries are read to the end and the statement is finalized before any is handled,
    // because handling them deletes rows from the same table.
    std::vector<Entry> entries;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT ROWID, kind, url, sources, targets FROM mailhost_journal ORDER BY ROWID", -1,
                           &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW) {
            auto text = [&](int column) {
                const unsigned char* value = sqlite3_column_text(statement, column);
                return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
            };
            entries.push_back({sqlite3_column_int64(statement, 0), text(1), text(2), text(3), text(4)});
        }
    sqlite3_finalize(statement);

    std::vector<std::string> done;
    for (const Entry& entry : entries) {
        const std::vector<uint64_t> sources = idList(entry.sources);
        const std::vector<uint64_t> targets = idList(entry.targets);
        bool sourcesLeft = false;
        for (uint64_t id : sources) sourcesLeft = sourcesLeft || rows_.count(id) != 0;
        // Take sources "4,9," and targets "20,21,": if neither 4 nor 9 has a row, the move is
        // finished; if 9 is still there, it is not, and messages 20 and 21 go unless an Exchange
        // note says otherwise. A move without sources shows nothing about its originals and does
        // not count as finished.
        const bool finishes = entry.kind == "move" && !sourcesLeft && !sources.empty();
        // The server's part follows the library's, whatever a kill leaves of the rest.
        if (entry.kind == "move" || entry.kind == "copy") decideServerWork(entry.rowID, finishes);
        // Between folders of an Exchange account the library follows what the server did.
        std::optional<std::string> exchange;
        // A finished move is not taken to the Exchange note, since the library has already let go
        // of the originals; endJournalledWork drops the note with the entry.
        if (!finishes && (entry.kind == "move" || entry.kind == "copy"))
            exchange = settleExchangeWork(entry.rowID, entry.kind, targets);
        if (exchange) {
            done.push_back(*exchange);
        } else if (finishes) {
            // The originals' rows went in one transaction after every copy was written: the move is
            // finished by removing what is left of their files.
            for (const auto& [rowID, box] : mailboxes_) {
                if (box.folder.empty()) continue;
                const std::string folder = box.folder + "/" + uuid_ + "/Data/Messages/";
                for (uint64_t id : sources)
                    for (const char* suffix : {".emlx", ".partial.emlx"})
                        ::unlink((folder + std::to_string(id) + suffix).c_str());
            }
            done.push_back("finished the move of " + std::to_string(sources.size()) + " messages");
        } else if (entry.kind == "import") {
            // The whole mailbox goes: its messages through the library, its row, its folder.
            std::optional<Mailbox> box;
            for (const auto& [rowID, candidate] : mailboxes_)
                if (candidate.url == entry.url) box = candidate;
            if (box) {
                // The ids are gathered first, so that rows_ is not being walked while the removal
                // works on it.
                std::vector<uint64_t> ids;
                for (const auto& [id, row] : rows_)
                    if (row.mailbox == box->rowID) ids.push_back(id);
                removeMessagesThroughLibrary(ids);
                dropMailboxRows(box->rowID, nullptr);
                sqlite3_stmt* remove = nullptr;
                if (sqlite3_prepare_v2(db_, "DELETE FROM mailboxes WHERE ROWID = ?", -1, &remove, nullptr) ==
                    SQLITE_OK) {
                    sqlite3_bind_int64(remove, 1, box->rowID);
                    sqlite3_step(remove);
                }
                sqlite3_finalize(remove);
                mailboxes_.erase(box->rowID);
            }
            // This runs even when no mailbox has the url: a folder may exist whose row was not
            // written, or was deleted before an earlier start was itself cut short.
            const std::string folder = mail::mailboxFolderForURL(mailFolder_, entry.url);
            std::error_code ignored;
            if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
            // A note of an earlier mailbox of that url (renamed since) would take the new one for it.
            runStatement(db_, "DELETE FROM mailhost_import_stops WHERE url = ?", {entry.url});
            done.push_back("undid the import of " + entry.url);
        } else if (entry.kind == "resume") {
            // The messages it added go; the note of where the import stopped stays as it was.
            removeMessagesThroughLibrary(targets);
            done.push_back("undid the resumed import into " + entry.url + " (" + std::to_string(targets.size()) +
                           " messages)");
        } else {
            // A copy, or a move whose originals are all there: the new messages go.
            removeMessagesThroughLibrary(targets);
            done.push_back("undid the " + entry.kind + " of " + std::to_string(sources.size()) + " messages");
        }
        // The files of the messages removed above are gone before the entry is.
        mail::LibraryFiles::waitForFileUpdates();
        // The entry goes last, so a kill during any step above leaves it for the next start.
        endJournalledWork(entry.rowID);
    }
    decideServerWorkOfEndedEntries();
    // Exchange notes whose entry ended (a move's entry ends on the file thread) have nothing to do.
    runStatement(db_, "DELETE FROM mailhost_exchange_work WHERE entry NOT IN (SELECT ROWID FROM mailhost_journal)", {});
    return done;
}

namespace {

// The plug-in's writer puts a message's new bytes in "<id>.CVtemp" beside "<id>.emlx", and in
// "<id>.partial.CVtemp" beside "<id>.partial.emlx".
bool isPlugInTemporary(const std::string& name) {
    // "123.CVtemp" and "123.partial.CVtemp" pass; "abc.CVtemp" and a bare ".CVtemp" do not. Asking
    // for digits keeps other files with the same ending from being deleted.
    static const std::string suffix = ".CVtemp";
    static const std::string partial = ".partial";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::string_view id(name.data(), name.size() - suffix.size());
    // The size must be greater, not equal: for ".partial.CVtemp" nothing is cut off, and the dot
    // and letters that remain fail the test for digits.
    if (id.size() > partial.size() && id.substr(id.size() - partial.size()) == partial)
        id.remove_suffix(partial.size());
    return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Returns the paths it deleted. It goes by name alone and cannot tell a leftover from a file now
// being written, so it has to run before any message file is written.
std::vector<std::string> HostLibrary::removeTemporaryFiles() {
    namespace fs = std::filesystem;
    std::vector<std::string> removed;
    for (const auto& [rowID, box] : mailboxes_) {
        if (box.folder.empty()) continue;
        const std::string folder = box.folder + "/" + uuid_ + "/Data/Messages";
        std::error_code ec;
        // The error_code forms do not throw. A mailbox without this folder sets ec and is passed
        // over, and an error while advancing ends the walk of that folder but not of the others.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // A new message's file before it gets its name, and a message file's new bytes before
            // they replace it (the host's "<id>.emlx.new.*", the plug-in's "<id>.CVtemp"): what a
            // kill left of either is of no use.
            const bool temporary = name.rfind(".write.", 0) == 0 || name.find(".emlx.new.") != std::string::npos ||
                                   isPlugInTemporary(name);
            // is_regular_file follows symbolic links, so a link to a regular file would pass it;
            // the second test leaves links alone.
            if (!temporary || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path().string());
        }
    }
    return removed;
}

}  // namespace mailhost
