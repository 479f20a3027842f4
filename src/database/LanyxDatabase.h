#pragma once
// One connection to one SQLite file.
//
// A connection wraps a single SQLite handle and offers statements with bound parameters, results
// whose values are all text, a cache of prepared statements, three readers used by the tag
// searches (an index set of row ids, a list of texts, the keyword-to-messages map) and catalogue
// tests. All statement work of one connection runs on the connection's own serial queue, inline
// when the caller already runs there, so a connection can be shared by any number of threads.
//
// Failures never throw: each is a line in the system log and an empty or false answer, and the
// SQLite code and message stay readable through lastErrorCode()/lastErrorMessage() until the next
// call on the handle. SQLITE_BUSY is reported, never waited on or retried; only a connection in
// write-ahead-log mode waits out the brief locks of its own log-copying thread (CVLogCheckpointer).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ns {
class DispatchQueue;
}

// A set of library row ids (or other non-negative row ids), ascending.
using LanyxIndexSet = std::set<uint64_t>;

class LanyxDatabaseResult;
class CVLogCheckpointer;

// One row of a result: every column as text (see LanyxDatabase::textOfColumn for the conversion).
class LanyxDatabaseRow {
public:
    explicit LanyxDatabaseRow(std::vector<std::string> columnData = {});

    const std::vector<std::string>& columnData() const { return columnData_; }

    // By position: the caller keeps the index below the column count.
    int intForColumnIndex(std::size_t index) const;
    int64_t longForColumnIndex(std::size_t index) const;
    int64_t longLongForColumnIndex(std::size_t index) const { return longForColumnIndex(index); }
    bool boolForColumnIndex(std::size_t index) const;
    double doubleForColumnIndex(std::size_t index) const;
    std::string stringForColumnIndex(std::size_t index) const;
    // Seconds since 1970 (the double reading) as a date.
    std::optional<ns::Date> dateForColumnIndex(std::size_t index) const;

    // By column name, looked up in the owning result: a name not in the result answers 0, "" or
    // no date. A row whose result is gone logs that and answers the same.
    int intForColumn(const std::string& name) const;
    int64_t longForColumn(const std::string& name) const;
    int64_t longLongForColumn(const std::string& name) const { return longForColumn(name); }
    bool boolForColumn(const std::string& name) const;
    double doubleForColumn(const std::string& name) const;
    std::string stringForColumn(const std::string& name) const;
    std::optional<ns::Date> dateForColumn(const std::string& name) const;

    // The owning result; empty once that result is destroyed.
    std::shared_ptr<const LanyxDatabaseResult> result() const { return result_.lock(); }

private:
    friend class LanyxDatabaseResult;
    std::optional<std::size_t> indexForName(const std::string& name) const;

    std::vector<std::string> columnData_;
    std::weak_ptr<const LanyxDatabaseResult> result_;
};

// The answer of a query: column names and declared types, the rows in order, and the error of a
// failed prepare or step (0 and no message otherwise). Made only as a shared object (rows point back).
class LanyxDatabaseResult : public std::enable_shared_from_this<LanyxDatabaseResult> {
public:
    static std::shared_ptr<LanyxDatabaseResult> make();

    int errorCode() const { return errorCode_; }
    void setErrorCode(int code) { errorCode_ = code; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> message) { errorMessage_ = std::move(message); }

    std::vector<std::string>& columnNames() { return columnNames_; }
    const std::vector<std::string>& columnNames() const { return columnNames_; }
    std::vector<std::string>& columnTypes() { return columnTypes_; }
    const std::vector<std::string>& columnTypes() const { return columnTypes_; }

    std::size_t count() const { return rows_.size(); }
    const std::shared_ptr<LanyxDatabaseRow>& rowAtIndex(std::size_t index) const { return rows_.at(index); }
    const std::vector<std::shared_ptr<LanyxDatabaseRow>>& rows() const { return rows_; }
    void addRow(std::shared_ptr<LanyxDatabaseRow> row);

    // Position of the name in columnNames (exact, case-sensitive); none when absent.
    std::optional<std::size_t> columnIndexForName(const std::string& name) const;

    auto begin() const { return rows_.begin(); }
    auto end() const { return rows_.end(); }

private:
    LanyxDatabaseResult() = default;

    int errorCode_ = 0;
    std::optional<std::string> errorMessage_;
    std::vector<std::string> columnNames_;
    std::vector<std::string> columnTypes_;
    std::vector<std::shared_ptr<LanyxDatabaseRow>> rows_;
};

class LanyxDatabase : public std::enable_shared_from_this<LanyxDatabase> {
public:
    // A new connection on the path, not yet open.
    static std::shared_ptr<LanyxDatabase> databaseWithPath(const std::string& path);
    explicit LanyxDatabase(std::string path);
    virtual ~LanyxDatabase();
    LanyxDatabase(const LanyxDatabase&) = delete;
    LanyxDatabase& operator=(const LanyxDatabase&) = delete;

    // Opens the file read-write, creating it when missing, with no busy time-out. True at once when
    // already open. Failure is logged with SQLite's code.
    bool open();
    // Asks every later open of this connection to put the file in write-ahead-log mode with
    // synchronous=NORMAL: a commit then appends to the log without a sync, so a crash of the process
    // loses nothing committed and a power loss at most the last commits, never consistency.
    // Call it before the first statement; a file that refuses the mode keeps its own.
    void setUsesWriteAheadLog(bool uses);
    bool usesWriteAheadLog() const;
    // Finalises every cached and keyword statement, then closes the handle. A later statement opens
    // the connection again. Only call it once every statement user has finished.
    void close();
    // The same, but the write-ahead log is neither copied into the file nor removed: a damaged
    // file is left as it was found, its log beside it.
    void closeLeavingLog();
    bool isOpen() const;

    const std::string& databasePath() const { return databasePath_; }
    // The raw handle, for callers that step their own statements (from the database operation
    // queue only); null while closed.
    sqlite3* sqliteHandle() const;
    // "<ClassName: address path>", used to label the connection's queue.
    virtual std::string description() const;
    // A lock on the connection object for work that must not interleave with other such work
    // (schema creation).
    std::recursive_mutex& objectLock() { return objectLock_; }

    // Statements. Parameters bind to the "?" placeholders in order; their count must match.
    // cacheStatement keeps the prepared statement, keyed by its text, for reuse until close(). The
    // cache holds at most kStatementCacheLimit statements and drops the one used longest ago to
    // make room, so varying texts cost a prepare each but never grow it; ask for caching with
    // fixed texts, where it pays.
    //
    // A step that fails after some rows answers no rows: executeQuery's result then carries the
    // step's code and message (as it does a failed prepare's), the single-column readers answer
    // empty (with *complete false, when asked for), and the failure is logged as an update's would
    // be. A caller must not take an empty answer of a failed read for an empty table.
    bool executeUpdate(const std::string& sql, const ns::Array& parameters = {}, bool cacheStatement = false);
    std::shared_ptr<LanyxDatabaseResult> executeQuery(const std::string& sql, const ns::Array& parameters = {},
                                                      bool cacheStatement = false);
    // The first column's integer values of every row that is neither NULL nor a BLOB; the
    // statement must select exactly one column.
    LanyxIndexSet rowIndexesForQuery(const std::string& sql, const ns::Array& parameters = {},
                                     bool cacheStatement = false, bool* complete = nullptr);
    // The same values in the order the rows come, repeats kept: for a caller that makes its own
    // set of them in one go.
    std::vector<uint64_t> rowIndexArrayForQuery(const std::string& sql, const ns::Array& parameters = {},
                                                bool cacheStatement = false, bool* complete = nullptr);
    // One text per row of a one-column statement ("" for NULL).
    std::vector<std::string> executeSingleColumnQuery(const std::string& sql, const ns::Array& parameters = {},
                                                      bool cacheStatement = false, bool* complete = nullptr);
    // Steps a statement kept in the cache, inside the database, handing each row to `row`. A
    // statement that cannot be prepared, or whose parameters do not bind, is not logged here; a step
    // that fails is logged (the rows handed over are then not the whole answer). Either way the
    // answer is false, with SQLite's code and message in *failure for the caller's own report.
    bool forEachRowOfKeptStatement(const std::string& sql, const ns::Array& parameters,
                                   const std::function<void(sqlite3_stmt*)>& row, std::pair<int, std::string>* failure);
    // Upper-cased keyword or Gmail label to the library ids that carry it; a failed read answers
    // what it had (*complete false, when asked for).
    std::map<std::string, LanyxIndexSet> messageIndexesByKeyword(bool* complete = nullptr);

    bool tableExists(const std::string& tableName);
    bool columnExists(const std::string& columnName, const std::string& tableName);

    // Binds every value at positions 1, 2, 3 ...; true when the count equals the statement's
    // placeholder count. Values are copied into SQLite.
    static bool bindStatement(sqlite3_stmt* statement, const ns::Array& parameters);
    static void bindObject(const ns::Value& value, int column, sqlite3_stmt* statement);

    // The SQLite result code of the most recent call on the handle; meaningful only for the caller
    // that made that call. 101 (SQLITE_DONE) counts as no error for callers.
    int lastErrorCode() const;
    bool hadError() const { return lastErrorCode() != 0; }
    std::optional<std::string> lastErrorMessage() const;
    // The rows the most recent INSERT, UPDATE or DELETE on the handle changed; as meaningful as
    // lastErrorCode.
    int changedRowCount() const;

    // The number of prepared statements in the cache (for checks of the cache's behaviour).
    std::size_t cachedStatementCount() const;
    static constexpr std::size_t kStatementCacheLimit = 32;

    // The text of one column of the current row: NULL is "", other values are SQLite's text form
    // (BLOBs their bytes), "" when not valid UTF-8.
    static std::string textOfColumn(sqlite3_stmt* statement, int column);

    // Runs work on the connection's serial queue (inline when already there): a run of statements
    // inside it pays for one hand-off to the queue instead of one per statement.
    void performInDatabase(const std::function<void()>& work) { inDatabase(work); }

    // True for SQLite's codes of a file that is damaged ("database disk image is malformed"), is no
    // database at all ("file is not a database") or whose pages cannot be read from the disk (the
    // read and short-read I/O errors), extended codes included.
    static bool isDamageCode(int code);
    // Called, on the connection's queue, whenever a statement of this connection fails with a damage
    // code: the code, SQLite's message and the statement. Set it before statements run.
    using DamageObserver = std::function<void(int code, const std::string& message, const std::string& sql)>;
    void setDamageObserver(DamageObserver observer);
    // Called, on the connection's queue, whenever a read of this connection fails, whatever the code:
    // a query that answers rows (not a change, nor BEGIN or COMMIT) whose prepare or step failed.
    // Its rows are then not the whole answer. Set it before statements run.
    void setReadFailureObserver(DamageObserver observer);
    // For callers that step their own statements on the raw handle: reports the failed prepare or
    // step of `sql` (code rc) to the observers above, as the connection's own statements do. The
    // caller logs it. `reading`: the statement is a query (see setReadFailureObserver).
    void reportFailure(int rc, const std::string& sql, bool reading);
    // A look at the file's structure whose cost does not grow with the file: the schema, and the
    // root page and first leaf of every table and index, are read. Finds a file that is no database,
    // a damaged first page and a damaged root page (where every row of a small table lives);
    // damage deeper in a large table is found by the statement that first reads it (see
    // setDamageObserver). True when nothing damaged was met; otherwise false with SQLite's code and
    // message in *failure. Other errors (a locked file) are not damage and answer true.
    bool structureLooksWhole(std::pair<int, std::string>* failure);

protected:
    // Runs work on the connection's serial queue; inline when the caller already runs there.
    void inDatabase(const std::function<void()>& work);

private:
    // Opens when needed; false when that fails.
    bool ensureOpen();
    // Prepares or takes from the cache; null on failure (logged). `cached` tells which.
    sqlite3_stmt* prepareForQuery(const std::string& sql, bool cacheStatement, bool& cached,
                                  LanyxDatabaseResult* resultForErrors, bool logFailure = true, bool reading = true);
    void finishStatement(sqlite3_stmt* statement, bool cached);
    // Runs a one-column query inside the database, handing each stepped row to `row`; a bad bind
    // count or a query with another number of columns is logged and yields no rows. False when a
    // step failed (logged), so the rows handed over are not the whole answer.
    bool forEachSingleColumnRow(const std::string& sql, const ns::Array& parameters, bool cacheStatement,
                                const std::function<void(sqlite3_stmt*)>& row);
    void finalizeKeywordStatements();
    // Logs a failed step ("sqlite3_step Failed ...") and tells the damage observer of a damage code.
    void stepFailed(int rc, const char* message, const std::string& sql, sqlite3_stmt* statement);
    // Tells the damage observer, when the code is one of damage, and the read-failure observer
    // when the statement was a read.
    void noteFailure(int rc, const char* message, const std::string& sql, bool reading);

    const std::string databasePath_;
    std::recursive_mutex objectLock_;
    mutable std::mutex handleMutex_;  // guards handle_/opened_ against racing open/close
    sqlite3* handle_ = nullptr;
    bool opened_ = false;
    bool writeAheadLog_ = false;
    int openErrorCode_ = 0;
    std::shared_ptr<ns::DispatchQueue> queue_;
    sqlite3_stmt* libIDByKeywordStatement_ = nullptr;
    sqlite3_stmt* libIDByGmailIDStatement_ = nullptr;
    sqlite3_stmt* gmailIdByLabelStatement_ = nullptr;
    struct CachedStatement {
        sqlite3_stmt* statement;
        uint64_t lastUse;  // statementUses_ at its latest use, to find the one used longest ago
    };
    std::unique_ptr<std::unordered_map<std::string, CachedStatement>> cachedStatements_;
    uint64_t statementUses_ = 0;
    std::unique_ptr<CVLogCheckpointer> checkpointer_;  // while open in write-ahead-log mode
    DamageObserver damageObserver_;                    // guarded by handleMutex_
    DamageObserver readFailureObserver_;               // guarded by handleMutex_
};

// The connection class of every tag database file.
class CVDatabase : public LanyxDatabase {
public:
    static std::shared_ptr<CVDatabase> databaseWithPath(const std::string& path);
    explicit CVDatabase(std::string path) : LanyxDatabase(std::move(path)) {}
    std::string description() const override;
};
