// The SQLite connection: binding, text results, the statement cache, the special readers, the
// catalogue tests and the error reports.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "src/database/LanyxDatabaseRequest.h"
#include "tests/src/database/DatabaseTestSupport.h"

using cvdbtest::logContains;

namespace {

// Exercises the SQLite connection class against real files in a temporary home folder. The fixture
// opens a connection and creates an empty table, then a test writes through db_, reads back
// through results or the list readers, and compares the rows, the connection's last error and the
// captured log lines. Error state belongs to the connection and is replaced by later statements,
// so the order of statements within a test matters. Tests about log mode, nesting or a killed
// writer open further connections, while the fixture's own stays open beside them.
class LanyxDatabaseTest : public cvdbtest::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        path_ = ns::appendPathComponent(home_, "test.db");
        db_ = CVDatabase::databaseWithPath(path_);
        ASSERT_TRUE(db_->open());
        // The columns have no declared type, so SQLite converts nothing on insert and typeof()
        // later reports the kind that was bound. A declared type such as TEXT would turn the
        // integer 1 into '1' and spoil the binding test.
        ASSERT_TRUE(db_->executeUpdate("CREATE TABLE t (a, b)"));
    }
    std::string path_;
    std::shared_ptr<CVDatabase> db_;
};

// Exposes the connection's queue so nested statement work can be run from inside it.
class NestingDatabase : public CVDatabase {
public:
    using CVDatabase::CVDatabase;
    using CVDatabase::inDatabase;
};

TEST_F(LanyxDatabaseTest, ValuesBindByKindAndReadBackAsText) {
    struct Case {
        const char* name;
        ns::Value value;
        const char* sqlType;
        std::string text;
    };
    // The half second is exact in binary floating point, so the text "1500000000.5" can be
    // compared literally.
    const ns::Date date = ns::Date::fromUnix(1500000000.5);
    // The expected text is what stringForColumn makes of each stored kind. The integer, 2 to the
    // power 40, does not fit in 32 bits, so a narrowing bind would show. The bytes 0xff 0xfe
    // cannot occur in UTF-8: they are stored as a blob, yet read as an empty string, just as null
    // is.
    const Case cases[] = {
        {"null", ns::Value(), "null", ""},
        {"true", true, "integer", "1"},
        {"false", false, "integer", "0"},
        {"integer", int64_t{1} << 40, "integer", "1099511627776"},
        {"real", 2.5, "real", "2.5"},
        {"date as seconds since 1970", date, "real", "1500000000.5"},
        {"text", "grüße", "text", "grüße"},
        {"bytes", ns::Data{'a', 'b'}, "blob", "ab"},
        {"bytes that are not UTF-8", ns::Data{0xff, 0xfe}, "blob", ""},
        {"array as its description", ns::Array{1, 2}, "text", ns::Value(ns::Array{1, 2}).description()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the table leaves the case's own row as the single one, which the count of 1 and
        // rowAtIndex(0) rely on.
        ASSERT_TRUE(db_->executeUpdate("DELETE FROM t"));
        ASSERT_TRUE(db_->executeUpdate("INSERT INTO t (a) VALUES (?)", {c.value}));
        // SQLite itself names the stored kind, so a wrong bind is told apart from a wrong
        // conversion to text.
        auto result = db_->executeQuery("SELECT typeof(a) AS type, a FROM t");
        ASSERT_EQ(result->count(), 1u);
        EXPECT_EQ(result->rowAtIndex(0)->stringForColumn("type"), c.sqlType);
        EXPECT_EQ(result->rowAtIndex(0)->stringForColumn("a"), c.text);
    }
}

TEST_F(LanyxDatabaseTest, RowReadingsByNameAndPosition) {
    // Both values are text, so the number readings must parse a prefix: "  -12abc" skips the
    // blanks and stops at the a, giving -12, and "3.75 rest" gives 3.75.
    ASSERT_TRUE(db_->executeUpdate("INSERT INTO t (a, b) VALUES (?, ?)", {"  -12abc", "3.75 rest"}));
    auto result = db_->executeQuery("SELECT a, b, 1500000000 AS d FROM t");
    ASSERT_EQ(result->count(), 1u);
    EXPECT_EQ(result->columnNames(), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(result->columnIndexForName("b"), 1u);
    // Column lookup in a result is case-sensitive, unlike SQL's own treatment of column names.
    EXPECT_EQ(result->columnIndexForName("B"), std::nullopt);
    const auto& row = result->rowAtIndex(0);
    EXPECT_EQ(row->intForColumn("a"), -12);
    EXPECT_EQ(row->longForColumnIndex(0), -12);
    EXPECT_TRUE(row->boolForColumn("a"));
    EXPECT_DOUBLE_EQ(row->doubleForColumn("b"), 3.75);
    EXPECT_EQ(row->dateForColumn("d"), ns::Date::fromUnix(1500000000));
    // A name the result does not have.
    EXPECT_EQ(row->stringForColumn("missing"), "");
    EXPECT_EQ(row->intForColumn("missing"), 0);
    EXPECT_EQ(row->dateForColumn("missing"), std::nullopt);
}

TEST_F(LanyxDatabaseTest, RowOutlivingItsResultAnswersEmptyAndLogs) {
    ASSERT_TRUE(db_->executeUpdate("INSERT INTO t (a) VALUES ('x')"));
    // The result is a temporary and is released at the end of this statement, leaving the row
    // alone. Reading by position still works because the row keeps its values, while reading by
    // name needs the result to find the position.
    std::shared_ptr<LanyxDatabaseRow> row = db_->executeQuery("SELECT a FROM t")->rowAtIndex(0);
    EXPECT_EQ(row->stringForColumnIndex(0), "x");
    EXPECT_EQ(row->stringForColumn("a"), "");
    EXPECT_TRUE(logContains("Whoa!  trying to access a nonExistant Lanyx Result"));
}

TEST_F(LanyxDatabaseTest, BindCountMismatchRunsNothing) {
    // Too many values are refused like too few: the surplus is not dropped. The count below shows
    // that neither insert left a row.
    EXPECT_FALSE(db_->executeUpdate("INSERT INTO t (a, b) VALUES (?, ?)", {1, 2, 3}));
    EXPECT_TRUE(logContains("[LanyxDatabase] Invalid bind count for number of arguments. Statement: INSERT INTO t"));
    EXPECT_FALSE(db_->executeUpdate("INSERT INTO t (a, b) VALUES (?, ?)", {1}));
    EXPECT_EQ(db_->executeQuery("SELECT a FROM t")->count(), 0u);

    ASSERT_TRUE(db_->executeUpdate("INSERT INTO t (a, b) VALUES (1, 2)"));
    // The row with a = 1 would match if the query ran with the first value and ignored the second,
    // so a count of 0 proves it did not run. The mismatch is found without SQLite reporting
    // anything, hence the error code 0.
    for (bool cache : {false, true}) {
        auto result = db_->executeQuery("SELECT a FROM t WHERE a = ?", {1, 2}, cache);
        EXPECT_EQ(result->count(), 0u);
        EXPECT_EQ(result->errorCode(), 0);
    }
}

TEST_F(LanyxDatabaseTest, FailuresAreLoggedAndReported) {
    ASSERT_TRUE(db_->executeUpdate("CREATE TABLE u (k TEXT UNIQUE)"));
    ASSERT_TRUE(db_->executeUpdate("INSERT INTO u (k) VALUES (?)", {"one"}));
    // This statement prepares without trouble and fails when stepped, so the log names
    // sqlite3_step and repeats the SQL. The unknown table further down already fails in the
    // prepare, which is logged in a different form.
    EXPECT_FALSE(db_->executeUpdate("INSERT INTO u (k) VALUES (?)", {"one"}));
    EXPECT_TRUE(
        logContains("[LanyxDatabase] sqlite3_step Failed: (19: UNIQUE constraint failed: u.k) UNKNOWN_ERROR\n"
                    "INSERT INTO u (k) VALUES (?)"));
    EXPECT_EQ(db_->lastErrorCode(), SQLITE_CONSTRAINT);
    EXPECT_TRUE(db_->hadError());

    EXPECT_FALSE(db_->executeUpdate("INSERT INTO nowhere VALUES (1)"));
    EXPECT_TRUE(logContains("[LanyxDatabase] Query Failed, Error: 1 \"no such table: nowhere\""));
    EXPECT_EQ(db_->lastErrorMessage(), "no such table: nowhere");

    // A failed prepare is the one error a result carries.
    auto result = db_->executeQuery("SELECT * FROM nowhere");
    EXPECT_EQ(result->errorCode(), SQLITE_ERROR);
    EXPECT_EQ(result->errorMessage(), "no such table: nowhere");
    EXPECT_EQ(result->count(), 0u);

    // A statement that succeeds clears the previous error, so the error must be read before the
    // connection is used again.
    EXPECT_TRUE(db_->executeUpdate("INSERT INTO t (a) VALUES (1)"));
    EXPECT_FALSE(db_->hadError());
    EXPECT_EQ(db_->lastErrorMessage(), std::nullopt);
}

// A request reports to its delegate: the rows of a select, nothing for an update, and a failure
// as an error of its kind's domain with SQLite's code and message.
TEST_F(LanyxDatabaseTest, RequestsReportToTheirDelegate) {
    // Folds either callback into one string, so that a case also checks which callback came. An
    // update hands over a null result, which leaves out the " rows " part: "ok 0" for an update,
    // "ok 1 rows 1" for a select.
    struct Heard : LanyxDatabaseRequestDelegate {
        void requestDidSucceed(LanyxDatabaseRequest& request,
                               const std::shared_ptr<LanyxDatabaseResult>& result) override {
            outcome =
                "ok " + std::to_string(request.tag()) + (result ? " rows " + std::to_string(result->count()) : "");
        }
        void requestDidFail(LanyxDatabaseRequest& request, const ns::Error& error) override {
            outcome = "failed " + std::to_string(request.tag()) + " " + error.domain + " " +
                      std::to_string(error.code) + " " + error.message;
        }
        std::string outcome;
    };
    struct Case {
        std::shared_ptr<LanyxDatabaseRequest> request;
        std::string outcome;
    };
    ASSERT_TRUE(db_->executeUpdate("CREATE TABLE u (k TEXT UNIQUE)"));
    // The cases build on each other and must run in this order: the first insert supplies the row
    // that the select counts and the duplicate that the third case trips over. Building a request
    // runs nothing yet. The number in each outcome is the tag, which equals the case's index.
    const Case cases[] = {
        {LanyxDatabaseRequest::requestWithUpdate(db_, "INSERT INTO u (k) VALUES (?)", {"one"}), "ok 0"},
        {LanyxDatabaseRequest::requestWithQuery(db_, "SELECT k FROM u"), "ok 1 rows 1"},
        {LanyxDatabaseRequest::requestWithUpdate(db_, "INSERT INTO u (k) VALUES (?)", {"one"}),
         "failed 2 lanyxdatabase.update 19 UNIQUE constraint failed: u.k"},
        {LanyxDatabaseRequest::requestWithQuery(db_, "SELECT * FROM nowhere"),
         "failed 3 lanyxdatabase.select 1 no such table: nowhere"},
    };
    int64_t tag = 0;
    for (const Case& c : cases) {
        auto heard = std::make_shared<Heard>();
        c.request->setTag(tag++);
        c.request->setDelegate(heard);
        c.request->start();
        // start() does the work before it returns, so the outcome can be compared at once. A
        // failed request counts as finished too.
        EXPECT_TRUE(c.request->isFinished());
        EXPECT_EQ(heard->outcome, c.outcome) << c.request->query();
    }
    EXPECT_EQ(cases[1].request->requestKind(), LanyxDatabaseRequest::kSelect);
    EXPECT_EQ(cases[0].request->requestKind(), LanyxDatabaseRequest::kUpdate);
}

TEST_F(LanyxDatabaseTest, CachedStatementIsReusedWithFreshRowsAndFinalisedOnClose) {
    // The three readers below pass this same text and share one cached statement, although each
    // turns the rows into something different.
    const std::string sql = "SELECT a FROM t WHERE b = ? ORDER BY a";
    ASSERT_TRUE(db_->executeUpdate("INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')"));
    EXPECT_EQ(db_->executeSingleColumnQuery(sql, {"x"}, true), (std::vector<std::string>{"1"}));
    ASSERT_TRUE(db_->executeUpdate("INSERT INTO t (a, b) VALUES (3, 'x')"));
    // A reused statement has to be reset and bound anew: the row added since the first run must
    // appear, making two rows for 'x', and the next call must see 'y' rather than the old binding.
    EXPECT_EQ(db_->executeQuery(sql, {"x"}, true)->count(), 2u);
    EXPECT_EQ(db_->rowIndexesForQuery(sql, {"y"}, true), (LanyxIndexSet{2}));
    EXPECT_EQ(db_->cachedStatementCount(), 1u);
    // Statements not asked to be cached are not kept.
    db_->executeQuery("SELECT b FROM t");
    EXPECT_EQ(db_->cachedStatementCount(), 1u);

    db_->close();
    EXPECT_FALSE(db_->isOpen());
    EXPECT_EQ(db_->cachedStatementCount(), 0u);
    // The handle closed cleanly (an unfinalised statement would have kept it busy), and the next
    // statement opens the connection again.
    EXPECT_EQ(db_->executeSingleColumnQuery(sql, {"x"}, true), (std::vector<std::string>{"1", "3"}));
    EXPECT_TRUE(db_->isOpen());
}

TEST_F(LanyxDatabaseTest, CachedUpdatesArePreparedOnceAndAnswerLikeUncachedOnes) {
    ASSERT_TRUE(db_->executeUpdate("CREATE TABLE u (k TEXT UNIQUE)"));
    const std::string insert = "INSERT INTO u (k) VALUES (?)";
    struct Case {
        const char* name;
        ns::Array parameters;
        bool answer;
        int code;
    };
    // The cases share the table and depend on their order. The second repeats the first's key. The
    // third shows that a statement whose step failed can be run again, which for a cached one
    // requires a reset. The last is refused before SQLite has an error to report, so its code is
    // 0.
    const Case cases[] = {
        {"written", {"one"}, true, 0},
        {"constraint", {"one"}, false, SQLITE_CONSTRAINT},
        {"written again after a failure", {"two"}, true, 0},
        {"too many parameters", {"three", 3}, false, 0},
    };
    // The uncached pass comes first, so the cache can still be expected to hold 0 statements at
    // its end. After the cached pass it holds just the insert, since the DELETE and the SELECT do
    // not ask to be kept.
    for (bool cache : {false, true}) {
        ASSERT_TRUE(db_->executeUpdate("DELETE FROM u"));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cache ? " (cached)" : ""));
            EXPECT_EQ(db_->executeUpdate(insert, c.parameters, cache), c.answer);
            EXPECT_EQ(db_->lastErrorCode(), c.code);
        }
        EXPECT_EQ(db_->executeSingleColumnQuery("SELECT k FROM u ORDER BY k"),
                  (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(db_->cachedStatementCount(), cache ? 1u : 0u);
    }
    // SQL made up of a comment alone prepares successfully but yields a null statement, so there
    // is nothing to step or to keep. It must still count as success.
    EXPECT_TRUE(db_->executeUpdate("-- nothing", {}, true));
}

TEST_F(LanyxDatabaseTest, StepFailingPartWayAnswersTheErrorAndNoRows) {
    // abs() of the smallest integer overflows, so stepping fails on the third row, after two good ones.
    ASSERT_TRUE(db_->executeUpdate("INSERT INTO t (a) VALUES (1), (2), (-9223372036854775807 - 1)"));
    // Ordering by rowid puts the overflowing row last, so two rows have been read when the step
    // fails.
    const std::string sql = "SELECT abs(a) FROM t ORDER BY rowid";
    const char* logged = "[LanyxDatabase] sqlite3_step Failed: (1: integer overflow) SQLITE_ERROR\nSELECT abs(a)";
    for (bool cache : {false, true, true}) {  // the third run reuses the cached statement
        SCOPED_TRACE(cache ? "cached" : "not cached");
        // Without clearing, a line logged by an earlier read would satisfy the check for this one.
        ns::SystemLog::clearCaptured();
        auto result = db_->executeQuery(sql, {}, cache);
        // The two rows read before the failure are discarded, so a caller cannot take a partial
        // answer for a whole one.
        EXPECT_EQ(result->count(), 0u);
        EXPECT_EQ(result->errorCode(), SQLITE_ERROR);
        EXPECT_EQ(result->errorMessage(), "integer overflow");
        EXPECT_TRUE(logContains(logged));
        EXPECT_EQ(db_->lastErrorCode(), SQLITE_ERROR);

        ns::SystemLog::clearCaptured();
        // The list readers return plain collections that cannot carry an error, so an empty answer
        // may mean failure. Here the log line tells the difference.
        EXPECT_TRUE(db_->rowIndexesForQuery(sql, {}, cache).empty());
        EXPECT_TRUE(logContains(logged));
        ns::SystemLog::clearCaptured();
        EXPECT_TRUE(db_->executeSingleColumnQuery(sql, {}, cache).empty());
        EXPECT_TRUE(logContains(logged));
    }
    // The cached statement recovers once the data allows it to finish.
    ASSERT_TRUE(db_->executeUpdate("DELETE FROM t WHERE a < 0"));
    auto result = db_->executeQuery(sql, {}, true);
    EXPECT_EQ(result->count(), 2u);
    EXPECT_EQ(result->errorCode(), 0);
    EXPECT_EQ(db_->executeSingleColumnQuery(sql, {}, true), (std::vector<std::string>{"1", "2"}));
}

TEST_F(LanyxDatabaseTest, StatementCacheIsBoundedAndKeepsWhatIsInUse) {
    // The texts of the statements prepared on the handle (the cache's and none other, between calls).
    auto liveTexts = [&] {
        // A set merges equal texts. If one text were prepared twice, the set would be smaller than
        // the cache limit and the size check below would fail.
        std::set<std::string> texts;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db_->sqliteHandle(), nullptr); s;
             s = sqlite3_next_stmt(db_->sqliteHandle(), s))
            texts.insert(sqlite3_sql(s));
        return texts;
    };
    const std::string fixed = "SELECT a FROM t WHERE b = ?";
    const std::size_t varying = LanyxDatabase::kStatementCacheLimit * 3;
    // The number is written into the SQL instead of being bound, so each call gives a different
    // text and takes its own place in the cache.
    auto composed = [](std::size_t i) { return "SELECT a FROM t WHERE a = " + std::to_string(i); };
    for (std::size_t i = 0; i < varying; ++i) {
        // Running the fixed statement before each new text keeps it among the most recently used.
        // With a limit of 4, say, 12 texts would be composed, and the cache would end with this
        // one and the last three of them.
        EXPECT_TRUE(db_->executeQuery(fixed, {"x"}, true)->columnNames().size() == 1);
        EXPECT_TRUE(db_->executeSingleColumnQuery(composed(i), {}, true).empty());
    }
    EXPECT_EQ(db_->cachedStatementCount(), LanyxDatabase::kStatementCacheLimit);
    const auto texts = liveTexts();
    EXPECT_EQ(texts.size(), LanyxDatabase::kStatementCacheLimit);
    EXPECT_TRUE(texts.count(fixed)) << "the statement used all along stays";
    EXPECT_TRUE(texts.count(composed(varying - 1)));
    EXPECT_FALSE(texts.count(composed(0))) << "the one used longest ago made room";

    db_->close();
    EXPECT_EQ(db_->cachedStatementCount(), 0u);
}

TEST_F(LanyxDatabaseTest, SingleColumnReaders) {
    ASSERT_TRUE(db_->executeUpdate("INSERT INTO t (a, b) VALUES (7, 'x'), (NULL, 'y'), (X'01', 'z'), (9, NULL)"));
    // Values that are not integers are left out of an index set: the NULL and the blob vanish,
    // leaving 7 and 9. The string reader below instead keeps a place for NULL as an empty string,
    // so its list has one entry per row.
    EXPECT_EQ(db_->rowIndexesForQuery("SELECT a FROM t"), (LanyxIndexSet{7, 9}));
    EXPECT_EQ(db_->executeSingleColumnQuery("SELECT b FROM t ORDER BY rowid"),
              (std::vector<std::string>{"x", "y", "z", ""}));

    EXPECT_TRUE(db_->rowIndexesForQuery("SELECT a, b FROM t").empty());
    EXPECT_TRUE(db_->executeSingleColumnQuery("SELECT a, b FROM t").empty());
    EXPECT_TRUE(logContains("[LanyxDatabase] query producing more than 1 column for single column request"));
}

TEST_F(LanyxDatabaseTest, KeywordMapMergesKeywordsAndGmailLabels) {
    ASSERT_TRUE(db_->executeUpdate("CREATE TABLE tagdata (LibraryID INTEGER PRIMARY KEY, GMailMsgID INTEGER)"));
    ASSERT_TRUE(db_->executeUpdate("CREATE TABLE Keywords (keyword TEXT, LibraryID INTEGER)"));
    ASSERT_TRUE(db_->executeUpdate("CREATE TABLE GMailLabels (label TEXT, GMailMsgID INTEGER)"));
    // Messages 9 and 10 share the id 4711, so one label row must reach both of them.
    ASSERT_TRUE(db_->executeUpdate("INSERT INTO tagdata VALUES (5, 0), (9, 4711), (10, 4711), (11, 815)"));
    ASSERT_TRUE(
        db_->executeUpdate("INSERT INTO Keywords VALUES ('Work', 5), ('straße', 11), ('ignored', 0), (NULL, 12)"));
    ASSERT_TRUE(db_->executeUpdate("INSERT INTO GMailLabels VALUES ('work', 4711), ('Orphan', 999)"));

    for (int pass = 0; pass < 2; ++pass) {  // the second pass reuses the prepared statements
        auto map = db_->messageIndexesByKeyword();
        // Keys are upper-cased as Unicode text, which merges 'Work' with 'work' into 5, 9 and 10
        // and turns 'straße' into STRASSE. A label matching no message stays as a key with an
        // empty set, while the keyword row for message 0 and the one with a NULL keyword add
        // nothing.
        EXPECT_EQ(map, (std::map<std::string, LanyxIndexSet>{{"WORK", {5, 9, 10}}, {"STRASSE", {11}}, {"ORPHAN", {}}}));
    }
}

TEST_F(LanyxDatabaseTest, CatalogueTestsIgnoreCase) {
    ASSERT_TRUE(db_->executeUpdate("CREATE TABLE tagdata (LibraryID INTEGER, CorvaneID TEXT)"));
    EXPECT_TRUE(db_->tableExists("TAGDATA"));
    // Names are compared whole: a mere prefix of an existing table's name does not count.
    EXPECT_FALSE(db_->tableExists("tagdat"));
    EXPECT_TRUE(db_->columnExists("corvaneid", "TagData"));
    EXPECT_FALSE(db_->columnExists("notes", "TagData"));
    // A table name cannot change the statement it is written into.
    EXPECT_FALSE(db_->columnExists("a", "t); DROP TABLE tagdata; --"));
    EXPECT_TRUE(db_->tableExists("tagdata"));
}

TEST_F(LanyxDatabaseTest, NestedStatementWorkRunsInlineOnTheConnectionsQueue) {
    // A second connection to the fixture's file, so it finds the table t that SetUp created.
    auto db = std::make_shared<NestingDatabase>(path_);
    std::vector<std::string> inside;
    // The calls inside use the same queue they are already running on. Queuing them and waiting
    // would block for good, so they must run in place.
    db->inDatabase([&] {
        ASSERT_TRUE(db->executeUpdate("INSERT INTO t (a) VALUES ('nested')"));
        inside = db->executeSingleColumnQuery("SELECT a FROM t");
    });
    EXPECT_EQ(inside, (std::vector<std::string>{"nested"}));
}

TEST_F(LanyxDatabaseTest, SharedByManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kRows = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRows; ++i) {
                if (!db_->executeUpdate("INSERT INTO t (a, b) VALUES (?, ?)", {t, i})) ++failures;
                // All threads ask for the same text and so meet on one cached statement, whose
                // binding and stepping must not interleave. A count(*) gives exactly one row
                // whatever the table holds, so any other number of rows means failure.
                if (db_->executeQuery("SELECT count(*) FROM t WHERE a = ?", {t}, true)->count() != 1) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(db_->executeSingleColumnQuery("SELECT count(*) FROM t"),
              (std::vector<std::string>{std::to_string(kThreads * kRows)}));
}

TEST_F(LanyxDatabaseTest, WriteAheadLogIsSetOnEveryOpenWhenAsked) {
    auto logged = CVDatabase::databaseWithPath(ns::appendPathComponent(home_, "logged.db"));
    logged->setUsesWriteAheadLog(true);
    // The journal mode is stored in the database file, but the synchronous setting belongs to a
    // connection and starts from its default. The second turn, reopened by its first statement,
    // therefore shows that the setting is applied again.
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        EXPECT_EQ(logged->executeSingleColumnQuery("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
        EXPECT_EQ(logged->executeSingleColumnQuery("PRAGMA synchronous"), std::vector<std::string>{"1"});
        logged->close();
    }
    // Without the request the file keeps SQLite's defaults.
    EXPECT_EQ(db_->executeSingleColumnQuery("PRAGMA journal_mode"), std::vector<std::string>{"delete"});
}

// A writer killed at any point after a commit: the commit is in the file (through its log), a
// transaction still open at the kill is not, and the file is sound.
TEST_F(LanyxDatabaseTest, AWriterKilledAfterACommitLosesNothingCommitted) {
    const std::string file = ns::appendPathComponent(home_, "killed.db");
    int ready[2];  // the writer's word after its commit
    int hold[2];   // never written: the writer waits on it until killed
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    // The child opens its own connection after the fork, because a SQLite connection must not be
    // used across one. The fixture's connection is inherited as well, but it is on another file
    // and the child leaves it alone.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // If the child kept this end, its read on the pipe could not end even when the parent was
        // gone. With it closed, a vanished parent ends the read and the child exits.
        close(hold[1]);
        auto writer = CVDatabase::databaseWithPath(file);
        writer->setUsesWriteAheadLog(true);
        bool ok = writer->executeUpdate("CREATE TABLE t (a)") && writer->executeUpdate("BEGIN TRANSACTION");
        for (int i = 1; ok && i <= 100; ++i) ok = writer->executeUpdate("INSERT INTO t VALUES (?)", {i}, true);
        // The row -1 belongs to a transaction that stays open at the kill. It must be missing
        // afterwards, which the minimum of 1 and the count of 100 confirm.
        ok = ok && writer->executeUpdate("COMMIT TRANSACTION") && writer->executeUpdate("BEGIN TRANSACTION") &&
             writer->executeUpdate("INSERT INTO t VALUES (-1)");
        char answer = ok ? '1' : '0';
        // _exit skips destructors and exit handlers, so the child neither closes the writer in an
        // orderly way nor runs the test framework's shutdown.
        if (write(ready[1], &answer, 1) != 1) _exit(2);
        char never;
        if (read(hold[0], &never, 1) >= 0) _exit(3);
        _exit(4);
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of waiting forever.
    close(ready[1]);
    close(hold[0]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Kept open until the child has been reaped: closing it earlier would end the child's read and
    // let it exit by itself.
    close(hold[1]);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(answer, '1');

    // Looked for before any other connection opens the file, since the last one to close may copy
    // the log back and delete it.
    EXPECT_TRUE(ns::fileExists(file + "-wal"));
    EXPECT_EQ(cvdbtest::rawColumn(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(cvdbtest::rawColumn(file, "SELECT count(*) FROM t"), std::vector<std::string>{"100"});
    EXPECT_EQ(cvdbtest::rawColumn(file, "SELECT min(a) FROM t"), std::vector<std::string>{"1"});
}

// A connection in log mode gathers a commit's log frames and writes them at the commit: another
// connection (of the default file system) reads every commit, small or large, as soon as it is
// made, and a transaction too large for the page cache (whose frames go out early and are
// rewritten in place) still leaves a sound file with the right rows.
TEST_F(LanyxDatabaseTest, LogWritesGatheredPerCommitAreReadByOthersAtOnce) {
    const std::string file = ns::appendPathComponent(home_, "gathered.db");
    auto writer = CVDatabase::databaseWithPath(file);
    writer->setUsesWriteAheadLog(true);
    ASSERT_TRUE(writer->executeUpdate("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto count = [&] {
        // The statement is prepared and finalised on each call, so the reader holds no snapshot
        // between calls and sees the newest commit. The text is rows/total length: "7/2100" after
        // the first commit of 7 rows of 300 characters. On a failed step it stays "?", which
        // matches no expected text.
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(reader, "SELECT count(*), coalesce(sum(length(v)), 0) FROM t", -1, &statement, nullptr);
        std::string out = "?";
        if (sqlite3_step(statement) == SQLITE_ROW)
            out = std::to_string(sqlite3_column_int64(statement, 0)) + "/" +
                  std::to_string(sqlite3_column_int64(statement, 1));
        sqlite3_finalize(statement);
        return out;
    };
    int rows = 0;
    // Commits of a few pages up to one of more than a megabyte.
    for (int commit = 1; commit <= 31; ++commit) {
        ASSERT_TRUE(writer->executeUpdate("BEGIN TRANSACTION"));
        // Commits 1 to 30 add 7 times their number, together 3255 rows. The last adds 4000 rows of
        // 300 characters, about 1.2 MB, for 7255 in all.
        for (int i = 0; i < (commit == 31 ? 4000 : commit * 7); ++i, ++rows)
            ASSERT_TRUE(writer->executeUpdate("INSERT INTO t (v) VALUES (?)", {std::string(300, 'a')}, true));
        ASSERT_TRUE(writer->executeUpdate("COMMIT TRANSACTION"));
        ASSERT_EQ(count(), std::to_string(rows) + "/" + std::to_string(rows * 300)) << "after commit " << commit;
    }
    // With room for ten pages, changed pages have to leave the cache before the commit. The second
    // pass then touches neighbouring rows on pages that the first has already written.
    ASSERT_TRUE(writer->executeUpdate("PRAGMA cache_size=10"));
    ASSERT_TRUE(writer->executeUpdate("BEGIN TRANSACTION"));
    for (int pass = 0; pass < 2; ++pass)
        ASSERT_TRUE(writer->executeUpdate("UPDATE t SET v = ? WHERE k % 3 = ?", {std::string(500, 'b'), pass}));
    ASSERT_TRUE(writer->executeUpdate("COMMIT TRANSACTION"));
    // For 7255 rows this gives 7255 - 2418 = 4837. The division counts the keys with remainder 2
    // correctly only while the row total itself does not leave remainder 2, so check it when
    // changing the commit sizes.
    const int changed = rows - rows / 3;  // keys 1..rows with k % 3 of 0 or 1
    EXPECT_EQ(count(), std::to_string(rows) + "/" + std::to_string(changed * 500 + (rows - changed) * 300));
    sqlite3_close(reader);
    writer->close();
    EXPECT_EQ(cvdbtest::rawColumn(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Without a handle each call must still return its empty value instead of failing hard. No fixture
// is used, as no usable file is needed, so the captured log is cleared here.
TEST(LanyxDatabaseOpen, UnopenableFileAnswersEmpty) {
    ns::SystemLog::clearCaptured();
    auto db = CVDatabase::databaseWithPath("/nonexistent-folder/for/sure/test.db");
    EXPECT_FALSE(db->open());
    EXPECT_TRUE(logContains("[LanyxDatabase] Error opening DB: 14"));
    EXPECT_FALSE(db->executeUpdate("CREATE TABLE t (a)"));
    EXPECT_EQ(db->executeQuery("SELECT 1")->count(), 0u);
    EXPECT_TRUE(db->rowIndexesForQuery("SELECT 1").empty());
    EXPECT_TRUE(db->messageIndexesByKeyword().empty());
    EXPECT_FALSE(db->tableExists("t"));
}

}  // namespace
