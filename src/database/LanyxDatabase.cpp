#include "src/database/LanyxDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <unordered_map>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/Value.h"
#include "src/database/CVFullDiskLog.h"
#include "src/database/CVGatheredLogWrites.h"
#include "src/database/CVLogCheckpointer.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

// The connection's lines are always-on lines of the plug-in log (the system log in the rebuild tool,
// where no plug-in logger is registered); each already names the class.
void lanyxLog(const std::string& message) {
    // A line of its own: no empty lines after it.
    std::string_view line = message;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    CVLogForPlugin("CV", nullptr, nullptr, 0, __FILE__, nullptr, 0, "%.*s", static_cast<int>(line.size()), line.data());
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    va_end(args);
    return out;
}

int leadingInt32(const std::string& text) {
    int64_t v = ns::leadingInteger(text);
    return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

}  // namespace

// ---- Row ---------------------------------------------------------------------------------------

LanyxDatabaseRow::LanyxDatabaseRow(std::vector<std::string> columnData) : columnData_(std::move(columnData)) {}

int LanyxDatabaseRow::intForColumnIndex(std::size_t index) const { return leadingInt32(columnData_.at(index)); }
int64_t LanyxDatabaseRow::longForColumnIndex(std::size_t index) const {
    return ns::leadingInteger(columnData_.at(index));
}
bool LanyxDatabaseRow::boolForColumnIndex(std::size_t index) const { return intForColumnIndex(index) != 0; }
double LanyxDatabaseRow::doubleForColumnIndex(std::size_t index) const {
    return ns::leadingDouble(columnData_.at(index));
}
std::string LanyxDatabaseRow::stringForColumnIndex(std::size_t index) const { return columnData_.at(index); }
std::optional<ns::Date> LanyxDatabaseRow::dateForColumnIndex(std::size_t index) const {
    return ns::Date::fromUnix(doubleForColumnIndex(index));
}

std::optional<std::size_t> LanyxDatabaseRow::indexForName(const std::string& name) const {
    auto owner = result_.lock();
    if (!owner) {
        lanyxLog("Whoa!  trying to access a nonExistant Lanyx Result");
        return std::nullopt;
    }
    auto index = owner->columnIndexForName(name);
    if (index && *index >= columnData_.size()) return std::nullopt;
    return index;
}

int LanyxDatabaseRow::intForColumn(const std::string& name) const {
    auto i = indexForName(name);
    return i ? intForColumnIndex(*i) : 0;
}
int64_t LanyxDatabaseRow::longForColumn(const std::string& name) const {
    auto i = indexForName(name);
    return i ? longForColumnIndex(*i) : 0;
}
bool LanyxDatabaseRow::boolForColumn(const std::string& name) const { return intForColumn(name) != 0; }
double LanyxDatabaseRow::doubleForColumn(const std::string& name) const {
    auto i = indexForName(name);
    return i ? doubleForColumnIndex(*i) : 0.0;
}
std::string LanyxDatabaseRow::stringForColumn(const std::string& name) const {
    auto i = indexForName(name);
    return i ? stringForColumnIndex(*i) : std::string();
}
std::optional<ns::Date> LanyxDatabaseRow::dateForColumn(const std::string& name) const {
    auto i = indexForName(name);
    if (!i) return std::nullopt;
    return dateForColumnIndex(*i);
}

// ---- Result ------------------------------------------------------------------------------------

std::shared_ptr<LanyxDatabaseResult> LanyxDatabaseResult::make() {
    return std::shared_ptr<LanyxDatabaseResult>(new LanyxDatabaseResult());
}

void LanyxDatabaseResult::addRow(std::shared_ptr<LanyxDatabaseRow> row) {
    if (!row) return;
    row->result_ = weak_from_this();
    rows_.push_back(std::move(row));
}

std::optional<std::size_t> LanyxDatabaseResult::columnIndexForName(const std::string& name) const {
    auto it = std::find(columnNames_.begin(), columnNames_.end(), name);
    if (it == columnNames_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - columnNames_.begin());
}

// ---- Connection life ---------------------------------------------------------------------------

std::shared_ptr<LanyxDatabase> LanyxDatabase::databaseWithPath(const std::string& path) {
    return std::make_shared<LanyxDatabase>(path);
}

LanyxDatabase::LanyxDatabase(std::string path) : databasePath_(std::move(path)) {}

LanyxDatabase::~LanyxDatabase() { close(); }

std::string LanyxDatabase::description() const {
    return format("<LanyxDatabase: %p %s>", static_cast<const void*>(this), databasePath_.c_str());
}

std::shared_ptr<CVDatabase> CVDatabase::databaseWithPath(const std::string& path) {
    return std::make_shared<CVDatabase>(path);
}

std::string CVDatabase::description() const {
    return format("<CVDatabase: %p %s>", static_cast<const void*>(this), databasePath().c_str());
}

bool LanyxDatabase::open() {
    std::lock_guard lock(handleMutex_);
    if (opened_) return true;
    sqlite3* handle = nullptr;
    // A connection in write-ahead-log mode writes each commit to the log in one call.
    const char* fileSystem = writeAheadLog_ ? CVGatheredLogFileSystemName() : nullptr;
    int rc = sqlite3_open_v2(databasePath_.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, fileSystem);
    if (rc != SQLITE_OK) {
        lanyxLog(format("[LanyxDatabase] Error opening DB: %d", rc));
        openErrorCode_ = rc;
        // A failed open still hands back a handle that must be released.
        if (handle) sqlite3_close(handle);
        return false;
    }
    openErrorCode_ = 0;
    handle_ = handle;
    opened_ = true;
    if (writeAheadLog_) {
        // Both are answers of a fresh handle, before any statement of ours: nothing to interleave.
        char* error = nullptr;
        if (sqlite3_exec(handle, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, &error) !=
            SQLITE_OK)
            lanyxLog(format("[LanyxDatabase] Keeping the journal mode of %s: %s", databasePath_.c_str(),
                            error ? error : "unknown error"));
        sqlite3_free(error);
        // The log is copied back into the file by a thread of its own once it holds
        // kCVLogCheckpointPages pages, instead of by the commit that passes the limit: the writer
        // then never waits for the copy and its syncs. The hook replaces SQLite's own copying; a
        // commit the copy thread's momentary lock makes busy waits for it instead of failing.
        checkpointer_ = std::make_unique<CVLogCheckpointer>(databasePath_, fileSystem);
        checkpointer_->attachTo(handle);
    }
    return true;
}

void LanyxDatabase::setUsesWriteAheadLog(bool uses) {
    std::lock_guard lock(handleMutex_);
    writeAheadLog_ = uses;
}

bool LanyxDatabase::usesWriteAheadLog() const {
    std::lock_guard lock(handleMutex_);
    return writeAheadLog_;
}

void LanyxDatabase::finalizeKeywordStatements() {
    for (sqlite3_stmt** s : {&libIDByKeywordStatement_, &libIDByGmailIDStatement_, &gmailIdByLabelStatement_}) {
        if (*s) sqlite3_finalize(*s);
        *s = nullptr;
    }
}

void LanyxDatabase::close() {
    // Runs after any statement work in progress, so a statement is never finalised under it.
    std::shared_ptr<ns::DispatchQueue> queue;
    {
        std::lock_guard lock(handleMutex_);
        queue = queue_;
    }
    auto work = [this] {
        std::lock_guard lock(handleMutex_);
        if (cachedStatements_) {
            for (auto& [sql, entry] : *cachedStatements_) sqlite3_finalize(entry.statement);
            cachedStatements_.reset();
        }
        finalizeKeywordStatements();
        // Before the handle closes: the last connection copies the rest of the log back and removes
        // it, and nothing copies into a file that is about to be swapped or removed.
        if (checkpointer_) checkpointer_->stop();
        checkpointer_.reset();
        if (handle_) {
            // Statements a caller prepared on the raw handle and left open keep it alive until
            // they are finalised, instead of leaking it.
            sqlite3_close_v2(handle_);
            handle_ = nullptr;
            opened_ = false;
        }
    };
    if (queue && !queue->isCurrent())
        queue->sync(work);
    else
        work();
}

void LanyxDatabase::closeLeavingLog() {
    inDatabase([this] {
        if (sqlite3* db = sqliteHandle()) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    });
    close();
}

bool LanyxDatabase::isOpen() const {
    std::lock_guard lock(handleMutex_);
    return opened_;
}

sqlite3* LanyxDatabase::sqliteHandle() const {
    std::lock_guard lock(handleMutex_);
    return handle_;
}

int LanyxDatabase::lastErrorCode() const {
    std::lock_guard lock(handleMutex_);
    return handle_ ? sqlite3_errcode(handle_) : openErrorCode_;
}

int LanyxDatabase::changedRowCount() const {
    std::lock_guard lock(handleMutex_);
    return handle_ ? sqlite3_changes(handle_) : 0;
}

std::optional<std::string> LanyxDatabase::lastErrorMessage() const {
    std::lock_guard lock(handleMutex_);
    if (!handle_) return openErrorCode_ ? std::optional<std::string>(sqlite3_errstr(openErrorCode_)) : std::nullopt;
    if (sqlite3_errcode(handle_) == 0) return std::nullopt;
    return std::string(sqlite3_errmsg(handle_));
}

std::size_t LanyxDatabase::cachedStatementCount() const {
    std::size_t count = 0;
    const_cast<LanyxDatabase*>(this)->inDatabase([&] { count = cachedStatements_ ? cachedStatements_->size() : 0; });
    return count;
}

bool LanyxDatabase::ensureOpen() { return isOpen() || open(); }

void LanyxDatabase::inDatabase(const std::function<void()>& work) {
    std::shared_ptr<ns::DispatchQueue> queue;
    {
        std::lock_guard lock(handleMutex_);
        if (!queue_) queue_ = ns::DispatchQueue::serial("cvdb." + description());
        queue = queue_;
    }
    // Work that already runs on the queue (a statement inside a statement's work) runs inline.
    if (queue->isCurrent())
        work();
    else
        queue->sync(work);
}

// ---- Binding -----------------------------------------------------------------------------------

void LanyxDatabase::bindObject(const ns::Value& value, int column, sqlite3_stmt* statement) {
    // Values are copied into SQLite so a statement kept in the cache never points at freed memory.
    switch (value.kind()) {
        case ns::Value::Kind::Null:
            sqlite3_bind_null(statement, column);
            break;
        case ns::Value::Kind::Data: {
            const ns::Data& bytes = value.asData();
            sqlite3_bind_blob64(statement, column, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
            break;
        }
        case ns::Value::Kind::Date:
            sqlite3_bind_double(statement, column, value.asDate().toUnix());
            break;
        case ns::Value::Kind::Bool:
            sqlite3_bind_int(statement, column, value.asBool() ? 1 : 0);
            break;
        case ns::Value::Kind::Integer:
            sqlite3_bind_int64(statement, column, value.asInteger());
            break;
        case ns::Value::Kind::Real:
            sqlite3_bind_double(statement, column, value.asReal());
            break;
        case ns::Value::Kind::String: {
            const std::string& text = value.asString();
            sqlite3_bind_text64(statement, column, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        default: {
            std::string text = value.description();
            sqlite3_bind_text64(statement, column, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
    }
}

bool LanyxDatabase::bindStatement(sqlite3_stmt* statement, const ns::Array& parameters) {
    int placeholders = sqlite3_bind_parameter_count(statement);
    int column = 1;
    for (const ns::Value& value : parameters) {
        // Positions beyond the placeholders are refused by SQLite; the count check below reports it.
        if (column <= placeholders) bindObject(value, column, statement);
        ++column;
    }
    return static_cast<int>(parameters.size()) == placeholders;
}

// ---- Statements --------------------------------------------------------------------------------

namespace {

// A step that answered neither a row nor done: one line naming the code's kind.
void logStepFailure(int rc, const char* message, const std::string& sql) {
    if (rc == SQLITE_BUSY)
        lanyxLog(format("[LanyxDatabase] Query Failed, Database Busy:\n%s", sql.c_str()));
    else if (rc == SQLITE_ERROR)
        lanyxLog(format("[LanyxDatabase] sqlite3_step Failed: (%d: %s) SQLITE_ERROR\n%s", rc, message, sql.c_str()));
    else if (rc == SQLITE_MISUSE)
        lanyxLog(format("[LanyxDatabase] sqlite3_step Failed: (%d: %s) SQLITE_MISUSE\n%s", rc, message, sql.c_str()));
    else
        lanyxLog(format("[LanyxDatabase] sqlite3_step Failed: (%d: %s) UNKNOWN_ERROR\n%s", rc, message, sql.c_str()));
}

}  // namespace

bool LanyxDatabase::isDamageCode(int code) {
    const int primary = code & 0xff;
    // A page the disk cannot give back is as lost as a malformed one; other I/O errors (a lock, a
    // write, a full disk) say nothing about the file's pages.
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || code == SQLITE_IOERR_READ ||
           code == SQLITE_IOERR_SHORT_READ || code == SQLITE_IOERR_CORRUPTFS;
}

void LanyxDatabase::setDamageObserver(DamageObserver observer) {
    std::lock_guard lock(handleMutex_);
    damageObserver_ = std::move(observer);
}

void LanyxDatabase::setReadFailureObserver(DamageObserver observer) {
    std::lock_guard lock(handleMutex_);
    readFailureObserver_ = std::move(observer);
}

namespace {

// A query that answers rows; BEGIN and COMMIT count as read-only for SQLite but answer none.
bool isRead(sqlite3_stmt* statement) {
    return statement && sqlite3_stmt_readonly(statement) && sqlite3_column_count(statement) > 0;
}

}  // namespace

void LanyxDatabase::stepFailed(int rc, const char* message, const std::string& sql, sqlite3_stmt* statement) {
    // While the disk is full every statement fails alike: counted, and said once a minute.
    if (CVFullDiskLog::isFull(rc))
        CVFullDiskLog::statementRefused(message ? message : "", sql);
    else
        logStepFailure(rc, message, sql);
    noteFailure(rc, message, sql, isRead(statement));
}

void LanyxDatabase::reportFailure(int rc, const std::string& sql, bool reading) {
    std::string message;
    if (sqlite3* db = sqliteHandle())
        message = sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    else
        message = sqlite3_errstr(rc);
    noteFailure(rc, message.c_str(), sql, reading);
}

void LanyxDatabase::noteFailure(int rc, const char* message, const std::string& sql, bool reading) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    DamageObserver damage;
    DamageObserver read;
    {
        std::lock_guard lock(handleMutex_);
        if (isDamageCode(rc)) damage = damageObserver_;
        if (reading) read = readFailureObserver_;
    }
    if (damage) damage(rc, message ? message : "", sql);
    if (read) read(rc, message ? message : "", sql);
}

bool LanyxDatabase::structureLooksWhole(std::pair<int, std::string>* failure) {
    if (!ensureOpen()) return true;  // not damage: the caller meets the failed open itself
    bool whole = true;
    inDatabase([&] {
        sqlite3* db = sqliteHandle();
        if (!db) return;
        // Steps one statement to its first row; false (with the failure) when SQLite finds damage.
        const auto reads = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
            sqlite3_stmt* statement = nullptr;
            int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
            if (rc == SQLITE_OK && statement) {
                while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
                    if (row) row(statement);
            }
            const bool damaged = isDamageCode(rc);
            if (damaged && failure) *failure = {rc, sqlite3_errmsg(db)};
            sqlite3_finalize(statement);
            return !damaged;
        };
        const auto quoted = [](const std::string& name) {
            std::string out = "\"";
            for (char c : name) {
                out += c;
                if (c == '"') out += '"';
            }
            return out + "\"";
        };
        // Reading the schema reads the first page: a file that is no database fails here.
        std::vector<std::string> probes;
        whole = reads("SELECT type, name, tbl_name FROM sqlite_master WHERE rootpage > 0", [&](sqlite3_stmt* s) {
            const std::string type = textOfColumn(s, 0);
            if (type == "table")
                probes.push_back("SELECT 1 FROM " + quoted(textOfColumn(s, 1)) + " NOT INDEXED LIMIT 1");
            else if (type == "index")
                probes.push_back("SELECT 1 FROM " + quoted(textOfColumn(s, 2)) + " INDEXED BY " +
                                 quoted(textOfColumn(s, 1)) + " LIMIT 1");
        });
        // The first row of a table or index is found from its root page down the leftmost pages.
        for (const std::string& probe : probes) {
            if (!whole) break;
            whole = reads(probe, nullptr);
        }
    });
    return whole;
}

std::string LanyxDatabase::textOfColumn(sqlite3_stmt* statement, int column) {
    int type = sqlite3_column_type(statement, column);
    if (type == SQLITE_NULL) return std::string();
    const unsigned char* bytes;
    int size;
    if (type == SQLITE_BLOB) {
        bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
    } else {
        bytes = sqlite3_column_text(statement, column);
    }
    size = sqlite3_column_bytes(statement, column);
    if (!bytes || size <= 0) return std::string();
    if (!ns::isValidUTF8(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size))))
        return std::string();
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

bool LanyxDatabase::executeUpdate(const std::string& sql, const ns::Array& parameters, bool cacheStatement) {
    if (!ensureOpen()) return false;
    bool answer = false;
    auto work = [&] {
        sqlite3* db = sqliteHandle();
        if (!db) return;
        if (cacheStatement) {
            bool cached = false;
            sqlite3_stmt* statement = prepareForQuery(sql, true, cached, nullptr, true, false);
            if (!statement) {
                // Only white space or comments is nothing to run; a failed prepare was logged.
                answer = sqlite3_errcode(db) == SQLITE_OK;
                return;
            }
            if (!bindStatement(statement, parameters)) {
                lanyxLog("[LanyxDatabase] Invalid bind count for number of arguments. Statement: " + sql);
                finishStatement(statement, cached);
                return;
            }
            int rc = sqlite3_step(statement);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) stepFailed(rc, sqlite3_errmsg(db), sql, statement);
            // The reset answers the step's error as the finalise below does, and leaves the
            // connection's error code the same, so callers read the outcome the same way.
            answer = cached ? sqlite3_reset(statement) == SQLITE_OK : sqlite3_finalize(statement) == SQLITE_OK;
            return;
        }
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
        if (rc == SQLITE_BUSY) {
            sqlite3_finalize(statement);
            return;
        }
        if (rc != SQLITE_OK) {
            lanyxLog(format("[LanyxDatabase] Query Failed, Error: %d \"%s\"\n%s", rc, sqlite3_errmsg(db), sql.c_str()));
            noteFailure(rc, sqlite3_errmsg(db), sql, false);
            sqlite3_finalize(statement);
            return;
        }
        if (!statement) {
            // Only white space or comments: nothing to run.
            answer = true;
            return;
        }
        if (!bindStatement(statement, parameters)) {
            lanyxLog("[LanyxDatabase] Invalid bind count for number of arguments. Statement: " + sql);
            sqlite3_finalize(statement);
            return;
        }
        rc = sqlite3_step(statement);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) stepFailed(rc, sqlite3_errmsg(db), sql, statement);
        // A statement whose step failed finalises with that error, so the answer is false.
        answer = sqlite3_finalize(statement) == SQLITE_OK;
    };
    // Handed over by reference: the function wrapper then holds one pointer instead of a copy of the
    // captures on the heap (a rebuild runs this for every row it writes).
    inDatabase(std::cref(work));
    return answer;
}

sqlite3_stmt* LanyxDatabase::prepareForQuery(const std::string& sql, bool cacheStatement, bool& cached,
                                             LanyxDatabaseResult* resultForErrors, bool logFailure, bool reading) {
    cached = false;
    sqlite3* db = sqliteHandle();
    if (!db) return nullptr;
    if (cacheStatement) {
        if (!cachedStatements_)
            cachedStatements_ = std::make_unique<std::unordered_map<std::string, CachedStatement>>();
        auto it = cachedStatements_->find(sql);
        if (it != cachedStatements_->end()) {
            sqlite3_reset(it->second.statement);
            sqlite3_clear_bindings(it->second.statement);
            it->second.lastUse = ++statementUses_;
            cached = true;
            return it->second.statement;
        }
    }
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    if (rc != SQLITE_OK) noteFailure(rc, sqlite3_errmsg(db), sql, reading);
    if (resultForErrors) {
        resultForErrors->setErrorCode(sqlite3_errcode(db));
        resultForErrors->setErrorMessage(sqlite3_errcode(db) ? std::optional<std::string>(sqlite3_errmsg(db))
                                                             : std::nullopt);
    }
    if (rc != SQLITE_OK && !logFailure) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    if (rc == SQLITE_BUSY && resultForErrors) {
        lanyxLog(format("[LanyxDatabase] Query Failed, Database Busy:\n%s", sql.c_str()));
        sqlite3_finalize(statement);
        return nullptr;
    }
    if (rc != SQLITE_OK) {
        lanyxLog(format("[LanyxDatabase] Query Failed, Error: %d \"%s\"\n%s", rc, sqlite3_errmsg(db), sql.c_str()));
        sqlite3_finalize(statement);
        return nullptr;
    }
    if (!statement) return nullptr;  // no statement in the text: nothing to answer
    if (cacheStatement) {
        // A caller may ask to cache texts that vary (a search it composed), so the cache is bounded:
        // the statement used longest ago makes room. None is in use here, as every statement runs to
        // its end inside one piece of work on the connection's queue.
        if (cachedStatements_->size() >= kStatementCacheLimit) {
            auto oldest =
                std::min_element(cachedStatements_->begin(), cachedStatements_->end(),
                                 [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
            sqlite3_finalize(oldest->second.statement);
            cachedStatements_->erase(oldest);
        }
        (*cachedStatements_)[sql] = CachedStatement{statement, ++statementUses_};
        cached = true;
    }
    return statement;
}

void LanyxDatabase::finishStatement(sqlite3_stmt* statement, bool cached) {
    if (cached)
        sqlite3_reset(statement);  // stays prepared for its next use; releases its read lock now
    else
        sqlite3_finalize(statement);
}

std::shared_ptr<LanyxDatabaseResult> LanyxDatabase::executeQuery(const std::string& sql, const ns::Array& parameters,
                                                                 bool cacheStatement) {
    auto result = LanyxDatabaseResult::make();
    if (!ensureOpen()) return result;
    inDatabase([&] {
        bool cached = false;
        sqlite3_stmt* statement = prepareForQuery(sql, cacheStatement, cached, result.get());
        if (!statement) return;
        if (!bindStatement(statement, parameters)) {
            lanyxLog("[LanyxDatabase] Invalid bind count for number of arguments. Statement: " + sql);
            finishStatement(statement, cached);
            return;
        }
        int columns = sqlite3_column_count(statement);
        for (int i = 0; i < columns; ++i) {
            const char* name = sqlite3_column_name(statement, i);
            result->columnNames().push_back(name ? std::string(name) : std::to_string(i));
            const char* type = sqlite3_column_decltype(statement, i);
            result->columnTypes().push_back(type ? std::string(type) : std::string());
        }
        // Rows are kept aside until the statement is done: a step that fails part-way must not
        // pass off the rows read so far as the whole answer.
        std::vector<std::shared_ptr<LanyxDatabaseRow>> rows;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::string> texts;
            texts.reserve(static_cast<std::size_t>(columns));
            for (int i = 0; i < columns; ++i) texts.push_back(textOfColumn(statement, i));
            rows.push_back(std::make_shared<LanyxDatabaseRow>(std::move(texts)));
        }
        if (rc == SQLITE_DONE) {
            for (auto& row : rows) result->addRow(std::move(row));
        } else {
            const char* message = sqlite3_errmsg(sqliteHandle());
            stepFailed(rc, message, sql, statement);
            result->setErrorCode(rc);
            result->setErrorMessage(std::string(message));
        }
        finishStatement(statement, cached);
    });
    return result;
}

LanyxIndexSet LanyxDatabase::rowIndexesForQuery(const std::string& sql, const ns::Array& parameters,
                                                bool cacheStatement, bool* complete) {
    const std::vector<uint64_t> rows = rowIndexArrayForQuery(sql, parameters, cacheStatement, complete);
    return LanyxIndexSet(rows.begin(), rows.end());
}

std::vector<uint64_t> LanyxDatabase::rowIndexArrayForQuery(const std::string& sql, const ns::Array& parameters,
                                                           bool cacheStatement, bool* complete) {
    std::vector<uint64_t> indexes;
    if (complete) *complete = false;
    if (!ensureOpen()) return indexes;
    bool whole = forEachSingleColumnRow(sql, parameters, cacheStatement, [&](sqlite3_stmt* statement) {
        int type = sqlite3_column_type(statement, 0);
        if (type == SQLITE_BLOB || type == SQLITE_NULL) return;
        indexes.push_back(static_cast<uint64_t>(sqlite3_column_int64(statement, 0)));
    });
    if (!whole) indexes.clear();
    if (complete) *complete = whole;
    return indexes;
}

bool LanyxDatabase::forEachSingleColumnRow(const std::string& sql, const ns::Array& parameters, bool cacheStatement,
                                           const std::function<void(sqlite3_stmt*)>& row) {
    bool complete = false;
    inDatabase([&] {
        bool cached = false;
        sqlite3_stmt* statement = prepareForQuery(sql, cacheStatement, cached, nullptr);
        if (!statement) {
            // Only white space or comments answers no rows, whole; a failed prepare was logged.
            if (sqlite3* db = sqliteHandle()) complete = sqlite3_errcode(db) == SQLITE_OK;
            return;
        }
        if (!bindStatement(statement, parameters)) {
            lanyxLog("[LanyxDatabase] Invalid bind count for number of arguments. Statement: " + sql);
            finishStatement(statement, cached);
            return;
        }
        if (sqlite3_column_count(statement) != 1) {
            lanyxLog("[LanyxDatabase] query producing more than 1 column for single column request");
            finishStatement(statement, cached);
            return;
        }
        complete = true;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
        if (rc != SQLITE_DONE) {
            stepFailed(rc, sqlite3_errmsg(sqliteHandle()), sql, statement);
            complete = false;
        }
        finishStatement(statement, cached);
    });
    return complete;
}

bool LanyxDatabase::forEachRowOfKeptStatement(const std::string& sql, const ns::Array& parameters,
                                              const std::function<void(sqlite3_stmt*)>& row,
                                              std::pair<int, std::string>* failure) {
    if (!ensureOpen()) {
        *failure = {SQLITE_MISUSE, "no open connection"};
        return false;
    }
    bool prepared = false;
    inDatabase([&] {
        sqlite3* db = sqliteHandle();
        if (!db) {
            *failure = {SQLITE_MISUSE, "no open connection"};
            return;
        }
        bool cached = false;
        sqlite3_stmt* statement = prepareForQuery(sql, true, cached, nullptr, false);
        if (!statement) {
            *failure = {sqlite3_errcode(db), sqlite3_errmsg(db)};
            return;
        }
        if (!bindStatement(statement, parameters)) {
            *failure = {SQLITE_RANGE, "the parameters do not match the statement"};
            finishStatement(statement, cached);
            return;
        }
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
        if (rc == SQLITE_DONE) {
            prepared = true;
        } else {
            stepFailed(rc, sqlite3_errmsg(db), sql, statement);
            *failure = {rc, sqlite3_errmsg(db)};
        }
        finishStatement(statement, cached);
    });
    return prepared;
}

std::vector<std::string> LanyxDatabase::executeSingleColumnQuery(const std::string& sql, const ns::Array& parameters,
                                                                 bool cacheStatement, bool* complete) {
    std::vector<std::string> texts;
    if (complete) *complete = false;
    if (!ensureOpen()) return texts;
    bool whole = forEachSingleColumnRow(sql, parameters, cacheStatement,
                                        [&](sqlite3_stmt* statement) { texts.push_back(textOfColumn(statement, 0)); });
    if (!whole) texts.clear();
    if (complete) *complete = whole;
    return texts;
}

std::map<std::string, LanyxIndexSet> LanyxDatabase::messageIndexesByKeyword(bool* complete) {
    std::map<std::string, LanyxIndexSet> byKeyword;
    bool whole = false;
    if (complete) *complete = false;
    if (!ensureOpen()) return byKeyword;
    inDatabase([&] {
        sqlite3* db = sqliteHandle();
        if (!db) return;
        // Prepared once, then only reset: the map is rebuilt often.
        auto prepared = [&](sqlite3_stmt*& statement, const char* sql) {
            if (statement) {
                sqlite3_reset(statement);
                return true;
            }
            int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
            if (rc != SQLITE_OK) {
                lanyxLog(format("[LanyxDatabase] Query Failed, Error: %d \"%s\"", rc, sqlite3_errmsg(db)));
                noteFailure(rc, sqlite3_errmsg(db), sql, true);
                sqlite3_finalize(statement);
                statement = nullptr;
                return false;
            }
            return true;
        };

        if (!prepared(libIDByKeywordStatement_, "select keyword, LibraryID from keywords")) return;
        // A few keywords over many rows: each text is upper-cased and looked up once, not per row.
        std::unordered_map<std::string, LanyxIndexSet*> setOfText;
        int rc;
        while ((rc = sqlite3_step(libIDByKeywordStatement_)) == SQLITE_ROW) {
            const unsigned char* keyword = sqlite3_column_text(libIDByKeywordStatement_, 0);
            int64_t libraryID = sqlite3_column_int64(libIDByKeywordStatement_, 1);
            if (!keyword || libraryID == 0) continue;
            const std::string text(reinterpret_cast<const char*>(keyword));
            auto known = setOfText.find(text);
            if (known == setOfText.end()) known = setOfText.emplace(text, &byKeyword[ns::toUpper(text)]).first;
            // Rows come mostly in ascending id order: the end is the usual place.
            known->second->insert(known->second->end(), static_cast<uint64_t>(libraryID));
        }
        // A failed step ends the map here: the rows read so far are not the whole answer.
        const auto failed = [&](sqlite3_stmt* statement, const char* sql) {
            if (rc == SQLITE_DONE) return false;
            stepFailed(rc, sqlite3_errmsg(db), sql, statement);
            sqlite3_reset(statement);
            return true;
        };
        if (failed(libIDByKeywordStatement_, "select keyword, LibraryID from keywords")) return;
        sqlite3_reset(libIDByKeywordStatement_);

        if (!prepared(libIDByGmailIDStatement_, "select gmailmsgID, LibraryID from tagData where gmailMsgID >0"))
            return;
        std::map<std::string, LanyxIndexSet> libraryIDsByGmailID;
        while ((rc = sqlite3_step(libIDByGmailIDStatement_)) == SQLITE_ROW) {
            const unsigned char* gmailID = sqlite3_column_text(libIDByGmailIDStatement_, 0);
            int64_t libraryID = sqlite3_column_int64(libIDByGmailIDStatement_, 1);
            if (!gmailID || libraryID == 0) continue;
            libraryIDsByGmailID[reinterpret_cast<const char*>(gmailID)].insert(static_cast<uint64_t>(libraryID));
        }
        if (failed(libIDByGmailIDStatement_, "select gmailmsgID, LibraryID from tagData where gmailMsgID >0")) return;
        sqlite3_reset(libIDByGmailIDStatement_);

        if (!prepared(gmailIdByLabelStatement_, "select label,gmailMsgID from gmailLabels")) return;
        while ((rc = sqlite3_step(gmailIdByLabelStatement_)) == SQLITE_ROW) {
            const unsigned char* label = sqlite3_column_text(gmailIdByLabelStatement_, 0);
            const unsigned char* gmailID = sqlite3_column_text(gmailIdByLabelStatement_, 1);
            if (!label || !gmailID) continue;
            LanyxIndexSet& entry = byKeyword[ns::toUpper(reinterpret_cast<const char*>(label))];
            auto found = libraryIDsByGmailID.find(reinterpret_cast<const char*>(gmailID));
            if (found != libraryIDsByGmailID.end()) entry.insert(found->second.begin(), found->second.end());
        }
        if (failed(gmailIdByLabelStatement_, "select label,gmailMsgID from gmailLabels")) return;
        sqlite3_reset(gmailIdByLabelStatement_);
        whole = true;
    });
    if (complete) *complete = whole;
    return byKeyword;
}

// ---- Catalogue ---------------------------------------------------------------------------------

bool LanyxDatabase::tableExists(const std::string& tableName) {
    std::string lower = tableName;
    // SQLite's lower() folds ASCII only; fold the same way.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto result = executeQuery("select [sql] from sqlite_master where [type] = 'table' and lower(name) = ?", {lower});
    return result->count() > 0;
}

bool LanyxDatabase::columnExists(const std::string& columnName, const std::string& tableName) {
    // The name is quoted as an identifier so that no table name can change the statement.
    std::string quoted = "\"";
    for (char c : tableName) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    quoted += '"';
    auto result = executeQuery("PRAGMA table_info(" + quoted + ")");
    for (const auto& row : *result) {
        if (row->columnData().size() > 1 && ns::compareCaseInsensitive(row->columnData()[1], columnName) == 0)
            return true;
    }
    return false;
}
