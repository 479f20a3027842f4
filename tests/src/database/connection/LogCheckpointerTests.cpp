// The log copied back by its own thread: readers see every commit throughout, the log stays
// bounded, closing leaves no log, and a writer killed while copies run loses nothing committed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "src/database/CVLogCheckpointer.h"
#include "tests/src/database/DatabaseTestSupport.h"

namespace {

constexpr int kPages = 64;  // a small limit, so that a test runs many copies

// A raw writer connection in log mode whose copying is done by a checkpointer, as LanyxDatabase
// sets it up.
struct Writer {
    explicit Writer(const std::string& file) : checkpointer(file, nullptr, kPages) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
        checkpointer.attachTo(handle);
    }
    ~Writer() { close(); }
    void close() {
        checkpointer.stop();
        if (handle) sqlite3_close(handle);
        handle = nullptr;
    }
    bool exec(const std::string& sql) {
        return sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // One transaction of `rows` rows of about 1 KB: a few pages of log each.
    bool commit(int rows) {
        bool ok = exec("BEGIN");
        for (int i = 0; ok && i < rows; ++i) ok = exec("INSERT INTO t (v) VALUES (printf('%1000d', 1))");
        return exec("COMMIT") && ok;
    }
    CVLogCheckpointer checkpointer;
    sqlite3* handle = nullptr;
};

long long fileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

class LogCheckpointerTest : public cvdbtest::TempHomeTest {
protected:
    std::string file() const { return ns::appendPathComponent(home_, "logged.db"); }
};

TEST_F(LogCheckpointerTest, CopiesRunOffTheWriterAndKeepTheLogBounded) {
    Writer writer(file());
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto count = [&] {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(reader, "SELECT count(*) FROM t", -1, &statement, nullptr);
        long long n = -1;
        if (sqlite3_step(statement) == SQLITE_ROW) n = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return n;
    };
    long long largestLog = 0;
    for (int commit = 1; commit <= 600; ++commit) {
        ASSERT_TRUE(writer.commit(8));
        ASSERT_EQ(count(), commit * 8) << "after commit " << commit;
        largestLog = std::max(largestLog, fileSize(file() + "-wal"));
    }
    // About 20 times the limit's worth of log was written, faster than the copies with their
    // syncs finish: it was copied back many times and started over instead of growing without end.
    // A log starts over only at a commit that finds no reader in it, so on a busy machine it can
    // pass twice the limit by a few commits before one does (a frame is a page and a 24-byte header).
    EXPECT_GT(writer.checkpointer.checkpointsRun(), 2);
    EXPECT_LT(largestLog, 4LL * kPages * (4096 + 24));
    sqlite3_close(reader);
    writer.close();
    EXPECT_FALSE(ns::fileExists(file() + "-wal"));
    EXPECT_EQ(cvdbtest::rawColumn(file(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(cvdbtest::rawColumn(file(), "SELECT count(*) FROM t"), std::vector<std::string>{"4800"});
}

// Another connection's write lock (a rebuild's, say) is waited for: let go while the writer waits,
// the writer's statement goes in; held past the writer's deadline, it is reported busy.
TEST_F(LogCheckpointerTest, AnotherConnectionsWriteLockIsWaitedForUpToTheDeadline) {
    Writer writer(file());
    for (int commit = 1; commit <= 100; ++commit) ASSERT_TRUE(writer.commit(8));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);

    // Let go once the writer has met it and waits (a generous deadline: the wait must end by the lock).
    writer.checkpointer.setLockWait(std::chrono::minutes(2));
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    ASSERT_TRUE(writer.exec("BEGIN"));
    EXPECT_TRUE(writer.exec("INSERT INTO t (v) VALUES ('waited')")) << sqlite3_errmsg(writer.handle);
    EXPECT_TRUE(writer.exec("COMMIT"));
    releaser.join();

    // Held for longer than the writer waits.
    writer.checkpointer.setLockWait(std::chrono::milliseconds(50));
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(writer.exec("BEGIN"));
    EXPECT_FALSE(writer.exec("INSERT INTO t (v) VALUES ('x')"));
    EXPECT_EQ(sqlite3_errcode(writer.handle), SQLITE_BUSY);
    writer.exec("ROLLBACK");
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(writer.commit(1));
    sqlite3_close(other);
    EXPECT_EQ(cvdbtest::rawColumn(file(), "SELECT count(*) FROM t WHERE v = 'waited'"), std::vector<std::string>{"1"});
}

// The writer reports each commit through a pipe while copies run; killed at some point, every
// commit it reported is in the file and the file is sound.
TEST_F(LogCheckpointerTest, AWriterKilledWhileCopiesRunLosesNothingCommitted) {
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(reports[0]);
        Writer writer(file());
        for (int commit = 1;; ++commit) {
            if (!writer.commit(8)) {
                // Said on the way out, so that a failure shows the writer's error and not only its status.
                fprintf(stderr, "commit %d failed: %d %s\n", commit, sqlite3_extended_errcode(writer.handle),
                        sqlite3_errmsg(writer.handle));
                _exit(2);
            }
            if (write(reports[1], &commit, sizeof commit) != sizeof commit) _exit(3);
        }
    }
    close(reports[1]);
    int committed = 0, reported = 0;
    while (committed < 300 && read(reports[0], &reported, sizeof reported) == sizeof reported) committed = reported;
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    while (read(reports[0], &reported, sizeof reported) == sizeof reported) committed = reported;
    close(reports[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer exited by itself, status " << WEXITSTATUS(status) << ", after "
                                     << committed << " commits";
    ASSERT_GE(committed, 300);

    EXPECT_EQ(cvdbtest::rawColumn(file(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    auto rows = cvdbtest::rawColumn(file(), "SELECT count(*) FROM t");
    ASSERT_EQ(rows.size(), 1u);
    // Every reported commit is there; at most the one being reported at the kill beyond it.
    const long long stored = std::stoll(rows[0]);
    EXPECT_GE(stored, committed * 8LL);
    EXPECT_LE(stored, (committed + 1) * 8LL);
}

}  // namespace
