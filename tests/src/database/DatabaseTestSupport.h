#pragma once
// Shared pieces of the tag-database tests: a fresh HOME per test with the host's library database
// in place, captured log lines, and small SQLite readers that bypass the code under test.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/EnvelopeIndex.h"
#include "src/database/CVDBController.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "tests/support/SqliteRows.h"

namespace cvdbtest {

inline constexpr const char* kHostUUID = "6A1F0C2E-4D2B-4E55-9C0B-2F1B7A9E3D10";

// The plug-in logger lives for the whole binary (its file in a HOME of its own), so the
// controller's lines reach the system log that the tests read.
class LoggerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = ns::makeTemporaryDirectory("cvdb-logger-");
        setenv("HOME", home_.c_str(), 1);
        CVResetRememberedPathsForTesting();
        ns::Thread::markMainThread();
        CVLogger::registerAsPluginLogger();
    }
    // The logger finishes its file before its folder goes.
    void TearDown() override {
        CVLogger::resetForTesting();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

private:
    std::string home_;
};

// A fresh HOME with the host's "Envelope Index" carrying kHostUUID, and an empty log.
class TempHomeTest : public ::testing::Test {
public:
    void SetUp() override {
        home_ = ns::makeTemporaryDirectory("cvdb-test-");
        if (const char* old = getenv("HOME")) savedHome_ = old;
        setenv("HOME", home_.c_str(), 1);
        CVResetRememberedPathsForTesting();
        CVSetMailLibraryUUIDSourceForTesting(std::nullopt, std::nullopt);
        writeEnvelopeIndex(kHostUUID);
        ns::SystemLog::clearCaptured();
    }
    // HOME and the paths found from it come back before the home goes: a test after this one that
    // sets no home of its own would otherwise write into the removed home and make it again, left
    // behind in TMPDIR.
    void TearDown() override {
        CVSetMailLibraryUUIDSourceForTesting(std::nullopt, std::nullopt);
        if (savedHome_)
            setenv("HOME", savedHome_->c_str(), 1);
        else
            unsetenv("HOME");
        CVResetRememberedPathsForTesting();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    // Replaces the host's library database (no identifier row when uuid is none).
    void writeEnvelopeIndex(const std::optional<std::string>& uuid) {
        ASSERT_TRUE(mail::createEnvelopeIndex(mail::envelopeIndexPath(CVmailV2MailDataPath()), uuid,
                                              {{1, 1, "first"}, {2, 1, "second"}}));
        CVResetMailLibraryUUIDForTesting();
    }

    std::string databaseFolder() const { return CVdatabasePathCreateIfNeeded(); }
    std::string databaseFile() const { return ns::appendPathComponent(databaseFolder(), kCVDatabaseFileName); }

    std::string home_;
    std::optional<std::string> savedHome_;
};

// TempHomeTest with a tag database controller opened on the test's database file, a file in use:
// made new, it would wait for the first reading of the message files, which these tests have none of.
class OpenControllerTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        controller_ = CVDBController::initWithDatabasePath(databaseFile());
        ASSERT_TRUE(controller_->mainDatabase());
        controller_->finishReadingMessageFiles();
    }
    void TearDown() override {
        controller_->closeMainDatabase();
        TempHomeTest::TearDown();
    }

    std::shared_ptr<CVDBController> controller_;
};

inline bool logContains(const std::string& text) {
    auto lines = ns::SystemLog::capturedLines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Runs SQL on the file directly and answers the first column of every row as text.
inline std::vector<std::string> rawColumn(const std::string& path, const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : cvtest::sqliteRows(path, sql, SQLITE_OPEN_READWRITE)) out.push_back(row.at(0));
    return out;
}

// Runs statements on the file directly (to shape fixtures). The controller may still be writing
// to the file (the indexes a first reading's end makes come after its mark goes): the statements
// wait for its lock, within a deadline.
inline void rawExec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 30000);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
    sqlite3_free(message);
    sqlite3_close(db);
}

// Runs statements on the file in write-ahead-log mode and closes without a checkpoint, so that
// their rows are only in the file's "-wal" companion, as after a writer that ended abruptly.
inline void rawExecLeavingLog(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 30000);
    char* message = nullptr;
    int rc = sqlite3_exec(db, ("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; " + sql).c_str(), nullptr,
                          nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
    sqlite3_free(message);
    sqlite3_close(db);
    EXPECT_GT(std::filesystem::file_size(path + "-wal"), 0u);
}

}  // namespace cvdbtest
