// The tag database file: its place, the move of the previous generation, the schema, the opening
// rules against the host library's identifier, the delete trigger and closing.
#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Thread.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBExport.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "tests/src/database/DatabaseTestSupport.h"
#include "tests/support/ThreadGuards.h"

using cvdbtest::logContains;
using cvdbtest::rawColumn;
using cvdbtest::rawExec;

namespace {

class CVDBControllerTest : public cvdbtest::TempHomeTest {
public:
    std::shared_ptr<CVDBController> openController() { return CVDBController::initWithDatabasePath(databaseFile()); }
    // Whether an export of the controller's tags was written to `path` (false when it never ends).
    static bool exportWrites(CVDBController& controller, const std::string& path) {
        auto written = std::make_shared<std::promise<bool>>();
        auto answer = written->get_future();
        EXPECT_TRUE(
            CVDBCore::exportTagsToJsonFileAtURL(controller, path, [written](bool ok) { written->set_value(ok); }));
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the export of " << path << " did not end within 60 s";
            return false;
        }
        return answer.get();
    }

    // A version-12 file of the host's library in use (its first reading done), closed again.
    void makeCurrentDatabase() {
        auto controller = openController();
        ASSERT_TRUE(controller->mainDatabase());
        controller->finishReadingMessageFiles();
        controller->closeMainDatabase();
    }

    std::string property(const std::string& key) {
        auto values = rawColumn(databaseFile(), "SELECT value FROM properties WHERE key = '" + key + "'");
        return values.empty() ? "<none>" : values.front();
    }

    // Overwrites one page (numbered from 1) of the closed file in place, as a disk fault does.
    void overwritePage(long page) {
        const long size = std::stol(rawColumn(databaseFile(), "PRAGMA page_size").at(0));
        std::fstream file(databaseFile(), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file);
        file.seekp((page - 1) * size);
        file << std::string(static_cast<size_t>(size), 'Z');
        ASSERT_TRUE(file.flush());
    }

    // The damaged copies set aside in the database folder.
    std::vector<std::string> damagedCopies() const {
        std::vector<std::string> copies;
        for (const auto& name : ns::contentsOfDirectory(databaseFolder()))
            if (name.rfind("Corvane5Data-damaged-", 0) == 0 && ns::pathExtension(name) == "db") copies.push_back(name);
        return copies;
    }
};

TEST_F(CVDBControllerTest, FirstLaunchCreatesTheWholeSchema) {
    auto controller = openController();
    EXPECT_EQ(controller->databaseStatus(), CVDBController::kStatusMustBuild);
    ASSERT_TRUE(controller->mainDatabase());
    EXPECT_EQ(controller->mainDatabase()->databasePath(),
              ns::appendPathComponent(home_, "Library/Mail/Quenbry/Corvane5Data.db"));
    EXPECT_EQ(controller->dbOperationQueue()->maxConcurrentOperationCount(), 1);
    EXPECT_EQ(controller->scanEmlxQueue()->maxConcurrentOperationCount(), 1);
    // The indexes of the tag values are made once the file's first reading has filled it.
    controller->finishReadingMessageFiles();
    controller->closeMainDatabase();

    // What the sqlite3 program itself lists, object by object, in the order made.
    ns::TaskResult schema = ns::Task::run("/usr/bin/sqlite3", {databaseFile(), ".schema"});
    ASSERT_TRUE(schema.launched);
    std::vector<std::string> objects;
    std::regex head(R"(^CREATE (TABLE|VIRTUAL TABLE|UNIQUE INDEX|INDEX|TRIGGER) (IF NOT EXISTS )?('?\w+'?))",
                    std::regex::icase);
    std::istringstream lines(schema.stdout);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, head)) objects.push_back(m[1].str() + " " + m[3].str());
    }
    const std::vector<std::string> expected = {
        "TABLE tagdata",
        "TABLE Keywords",
        "TABLE Projects",
        "TABLE IcalUIDs",
        "TABLE DueDates",
        "TABLE GMailLabels",
        "VIRTUAL TABLE Notes",
        "TABLE 'Notes_content'",
        "TABLE 'Notes_segments'",
        "TABLE 'Notes_segdir'",
        "UNIQUE INDEX tagdata_index",
        "INDEX gmailMsgID_index",
        "INDEX idx_kw_libraryId",
        "INDEX idx_pr_libraryId",
        "INDEX idx_cal_libraryId",
        "INDEX idx_dt_libraryId",
        "TRIGGER after_delete_message",
        "TABLE properties",
        "TABLE PendingFileUpdates",
        "INDEX duedate_index",
        "INDEX ical_index",
        "INDEX keyword_index",
        "INDEX messageID_index",
        "INDEX priority_index",
        "INDEX project_index",
    };
    EXPECT_EQ(objects, expected) << schema.stdout;
    EXPECT_NE(schema.stdout.find("CREATE TABLE tagdata (LibraryID INTEGER PRIMARY KEY, GMailMsgID INTEGER, CorvaneID "
                                 "TEXT, tags BLOB, notes TEXT, priority INTEGER, messageID TEXT, serverTagState "
                                 "INTEGER, UNIQUE (LibraryID))"),
              std::string::npos);

    EXPECT_EQ(property("version"), "12");
    EXPECT_EQ(property("databaseUUID"), cvdbtest::kHostUUID);
}

TEST_F(CVDBControllerTest, PreviousGenerationFileMovesAsideUnderAFreeBackupName) {
    struct Case {
        const char* name;
        std::vector<std::string> existing;
        const char* expectedBackup;
    };
    const Case cases[] = {
        {"first backup name", {}, "Corvane4Data_backup.db"},
        {"taken names are skipped", {"Corvane4Data_backup.db", "Corvane4Data_backup_2.db"}, "Corvane4Data_backup_3.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = ns::makeTemporaryDirectory("cvdb-migrate-");
        for (const std::string& name : c.existing)
            ASSERT_TRUE(ns::writeFileAtomically(ns::appendPathComponent(folder, name), "older"));
        ASSERT_TRUE(ns::writeFileAtomically(ns::appendPathComponent(folder, "Corvane4Data.db"), "previous generation"));

        std::string path = CVDBController::migratePreviousGenerationDatabase(folder);
        EXPECT_EQ(path, ns::appendPathComponent(folder, "Corvane5Data.db"));
        EXPECT_EQ(ns::readFile(path), "previous generation");
        EXPECT_FALSE(ns::fileExists(ns::appendPathComponent(folder, "Corvane4Data.db")));
        EXPECT_EQ(ns::readFile(ns::appendPathComponent(folder, c.expectedBackup)), "previous generation");
        for (const std::string& name : c.existing)
            EXPECT_EQ(ns::readFile(ns::appendPathComponent(folder, name)), "older");
        std::filesystem::remove_all(folder);
    }

    // A current file is left alone, and so is the older one beside it.
    std::string folder = ns::makeTemporaryDirectory("cvdb-migrate-");
    ASSERT_TRUE(ns::writeFileAtomically(ns::appendPathComponent(folder, "Corvane5Data.db"), "current"));
    ASSERT_TRUE(ns::writeFileAtomically(ns::appendPathComponent(folder, "Corvane4Data.db"), "previous"));
    CVDBController::migratePreviousGenerationDatabase(folder);
    EXPECT_EQ(ns::readFile(ns::appendPathComponent(folder, "Corvane5Data.db")), "current");
    EXPECT_TRUE(ns::fileExists(ns::appendPathComponent(folder, "Corvane4Data.db")));
    std::filesystem::remove_all(folder);
}

TEST_F(CVDBControllerTest, OpeningDecidesByVersionAndLibraryIdentifier) {
    struct Case {
        const char* name;
        std::function<void(CVDBControllerTest&)> prepare;
        int32_t status;
        bool connected;
        const char* logged;
    };
    const Case cases[] = {
        {"the host's own file", [](CVDBControllerTest&) {}, CVDBController::kStatusUsable, true, nullptr},
        {"an older version",
         [](CVDBControllerTest& t) {
             rawExec(t.databaseFile(), "UPDATE properties SET value = '11' WHERE key = 'version'");
         },
         CVDBController::kStatusMustUpdate, false, "Corvane database Current version: 11, required Version 12"},
        {"no version row",
         [](CVDBControllerTest& t) { rawExec(t.databaseFile(), "DELETE FROM properties WHERE key = 'version'"); },
         CVDBController::kStatusMustUpdate, false, "Corvane database Current version: 0, required Version 12"},
        {"another library's file",
         [](CVDBControllerTest& t) {
             rawExec(t.databaseFile(), "UPDATE properties SET value = 'OTHER-LIBRARY' WHERE key = 'databaseUUID'");
         },
         CVDBController::kStatusMustBuild, false,
         "Corvane database uuid OTHER-LIBRARY doesn't match Mail's Library UUID 6A1F0C2E-4D2B-4E55-9C0B-2F1B7A9E3D10"},
        {"no identifier row is adopted",
         [](CVDBControllerTest& t) { rawExec(t.databaseFile(), "DELETE FROM properties WHERE key = 'databaseUUID'"); },
         CVDBController::kStatusUsable, true, nullptr},
        {"the host library has no identifier", [](CVDBControllerTest& t) { t.writeEnvelopeIndex(std::nullopt); },
         CVDBController::kStatusMustBuild, false, "printed nothing"},
        {"the identifier program cannot run",
         [](CVDBControllerTest& t) { CVSetMailLibraryUUIDSourceForTesting("/nonexistent/sqlite3", std::nullopt); },
         CVDBController::kStatusMustBuild, false, "error querying mail library uuid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();  // each case starts from a fresh home
        SetUp();
        makeCurrentDatabase();
        c.prepare(*this);
        ns::SystemLog::clearCaptured();
        auto controller = openController();
        EXPECT_EQ(controller->databaseStatus(), c.status);
        EXPECT_EQ(controller->mainDatabase() != nullptr, c.connected);
        if (c.logged) {
            EXPECT_TRUE(logContains(c.logged));
        }
        controller->closeMainDatabase();
    }
}

// A file that is no database, one with a page overwritten and one marked damaged while in use are
// moved aside whole (the log beside the file goes with it) and a new file takes their place; a
// whole file stays.
TEST_F(CVDBControllerTest, ADamagedFileIsMovedAsideWholeAndANewOneTakesItsPlace) {
    struct Case {
        const char* name;
        std::function<void(CVDBControllerTest&)> damage;
        const char* logged;  // none: the file is whole and stays
    };
    const Case cases[] = {
        {"a whole file", [](CVDBControllerTest&) {}, nullptr},
        {"no database at all",
         [](CVDBControllerTest& t) {
             ASSERT_TRUE(ns::writeFileAtomically(t.databaseFile(), std::string(8192, 'x')));
             ASSERT_TRUE(ns::writeFileAtomically(t.databaseFile() + "-wal", "the file's log"));
         },
         "is damaged (26: file is not a database)"},
        {"an overwritten page",
         [](CVDBControllerTest& t) {
             rawExec(t.databaseFile(), "INSERT INTO tagdata (LibraryID, tags) VALUES (1, '{}'), (2, '{}')");
             t.overwritePage(3);
         },
         "is damaged (11: database disk image is malformed)"},
        {"marked while in use",
         [](CVDBControllerTest& t) {
             ASSERT_TRUE(
                 ns::writeFileAtomically(t.databaseFile() + "-damaged", "(11: database disk image is malformed)\n"));
         },
         "was found damaged while in use (11: database disk image is malformed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();  // each case starts from a fresh home
        SetUp();
        makeCurrentDatabase();
        c.damage(*this);
        const std::string bytes = ns::readFile(databaseFile()).value_or("");
        const std::optional<std::string> log = ns::readFile(databaseFile() + "-wal");
        ns::SystemLog::clearCaptured();

        auto controller = openController();
        ASSERT_TRUE(controller->mainDatabase()) << "a new file is made in its place";
        const std::vector<std::string> copies = damagedCopies();
        if (!c.logged) {
            EXPECT_EQ(controller->databaseStatus(), CVDBController::kStatusUsable);
            EXPECT_TRUE(copies.empty());
            controller->closeMainDatabase();
            continue;
        }
        EXPECT_EQ(controller->databaseStatus(), CVDBController::kStatusMustBuild);
        EXPECT_TRUE(logContains(c.logged));
        ASSERT_EQ(copies.size(), 1u);
        const std::string copy = ns::appendPathComponent(databaseFolder(), copies[0]);
        EXPECT_TRUE(std::regex_match(copies[0], std::regex(R"(Corvane5Data-damaged-\d{4}-\d\d-\d\d-\d{6}\.db)")))
            << copies[0];
        EXPECT_TRUE(logContains("Corvane database damaged -- moved to " + copy));
        EXPECT_EQ(ns::readFile(copy), bytes);
        EXPECT_EQ(ns::readFile(copy + "-wal").value_or(""), log.value_or(""));
        EXPECT_FALSE(ns::fileExists(databaseFile() + "-damaged"));
        controller->closeMainDatabase();
        EXPECT_EQ(property("version"), "12");
        EXPECT_EQ(rawColumn(databaseFile(), "SELECT count(*) FROM tagdata"), std::vector<std::string>{"0"});
    }
}

// Damage deeper in a large table is met by the statement that reads it: it fails, the log names it
// once, and the file is set aside at once, while the controller runs: a new empty file takes its
// place on the same connection and reads answer that the tags are being rebuilt until the tags are
// read again; the next opening finds nothing left to do.
TEST_F(CVDBControllerTest, DamageMetWhileInUseSetsTheFileAsideAtOnce) {
    makeCurrentDatabase();
    rawExec(databaseFile(),
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO tagdata (LibraryID, tags) SELECT i, hex(zeroblob(100)) FROM n");
    // The last leaf of the table, which the look at opening does not read.
    const auto leaves = rawColumn(
        databaseFile(), "SELECT pageno FROM dbstat WHERE name = 'tagdata' AND pagetype = 'leaf' ORDER BY path");
    ASSERT_GT(leaves.size(), 2u);
    overwritePage(std::stol(leaves.back()));
    const std::string damaged = ns::readFile(databaseFile()).value_or("");

    auto controller = openController();
    ASSERT_TRUE(controller->mainDatabase());
    EXPECT_EQ(controller->databaseStatus(), CVDBController::kStatusUsable);
    EXPECT_TRUE(damagedCopies().empty());
    const std::string query = "SELECT count(tags) FROM tagdata";
    int code = 0;
    ASSERT_TRUE(
        controller->performReadAndWait([&] { code = controller->mainDatabase()->executeQuery(query)->errorCode(); }));
    EXPECT_EQ(code, 11);
    // The move is a write of its own; the rebuild that follows reads the two messages of the test's
    // library, which have no files.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((controller->rebuildingFromMessageFiles() || damagedCopies().empty()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(damagedCopies().size(), 1u) << "the damaged file was not set aside within a minute";
    EXPECT_FALSE(controller->rebuildingFromMessageFiles()) << "the rebuild did not end within a minute";
    EXPECT_EQ(ns::readFile(ns::appendPathComponent(databaseFolder(), damagedCopies()[0])).value_or(""), damaged);
    EXPECT_FALSE(ns::fileExists(databaseFile() + "-damaged"));
    EXPECT_FALSE(ns::fileExists(databaseFile() + "-rebuilding"));
    EXPECT_EQ(controller->databaseStatus(), CVDBController::kStatusUsable);
    ASSERT_TRUE(
        controller->performReadAndWait([&] { code = controller->mainDatabase()->executeQuery(query)->errorCode(); }));
    EXPECT_EQ(code, 0) << "the connection reads the new file";
    const auto lines = ns::SystemLog::capturedLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                                return line.find(
                                           "Corvane database damaged (11: database disk image is malformed) "
                                           "in: " +
                                           query) != std::string::npos;
                            }),
              1);
    controller->closeMainDatabase();

    auto reopened = openController();
    ASSERT_TRUE(reopened->mainDatabase());
    EXPECT_EQ(reopened->databaseStatus(), CVDBController::kStatusUsable);
    EXPECT_FALSE(reopened->readingMessageFiles());
    EXPECT_EQ(damagedCopies().size(), 1u);
    reopened->closeMainDatabase();
}

// A move aside that a kill cut short is finished at the next opening, from whatever it left: the
// copy's name comes from the mark (or, for a mark that names none, from its date, under which an
// earlier version may have moved some of the files already); a name already taken gets another;
// the file at the path once the damaged one has gone is new and is never set aside.
TEST_F(CVDBControllerTest, AMoveAsideCutShortIsFinishedAtTheNextOpeningWithOneCopy) {
    const time_t markedAt = 1790000000;
    // The copy's name an unnamed mark dated markedAt gives.
    const auto datedCopy = [&] {
        struct tm local {};
        localtime_r(&markedAt, &local);
        char stamp[32] = {};
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
        return ns::appendPathComponent(databaseFolder(), std::string("Corvane5Data-damaged-") + stamp + ".db");
    };
    const auto named = [&] { return ns::appendPathComponent(databaseFolder(), "Corvane5Data-damaged-named.db"); };
    const auto mark = [&](const std::string& target) {
        const std::string path = databaseFile() + "-damaged";
        std::string text = "(11: database disk image is malformed)\n";
        if (!target.empty()) text += "moving to: " + target + "\n";
        ASSERT_TRUE(ns::writeFileAtomically(path, text));
        const struct utimbuf times { markedAt, markedAt };
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
    };
    const auto move = [&](const std::string& from, const std::string& to) {
        ASSERT_TRUE(ns::moveItem(from, to)) << from;
    };
    struct Case {
        const char* name;
        std::function<std::string()> copy;  // where the damaged file must end
        std::function<void()> leave;        // what the cut-short move left
        const char* otherLog;               // a later log kept beside the copy's ("" none)
        bool keepsNewFile;                  // the file at the path is a new one with a row of its own
    };
    const Case cases[] = {
        {"marked, nothing moved", datedCopy, [&] { mark(""); }, "", false},
        {"named, nothing moved", named, [&] { mark(named()); }, "", false},
        {"named, the log moved", named,
         [&] {
             mark(named());
             move(databaseFile() + "-wal", named() + "-wal");
         },
         "", false},
        {"moved, the mark left", named,
         [&] {
             mark(named());
             move(databaseFile() + "-wal", named() + "-wal");
             move(databaseFile() + "-shm", named() + "-shm");
             move(databaseFile(), named());
         },
         "", false},
        // An earlier version: the log moved under the mark's date, then a start opened the file,
        // which made another log, and could not move it onto the first.
        {"unnamed, the log moved and another made", datedCopy,
         [&] {
             mark("");
             move(databaseFile() + "-wal", datedCopy() + "-wal");
             ASSERT_TRUE(ns::writeFileAtomically(databaseFile() + "-wal", "a later log"));
         },
         "a later log", false},
        // An earlier version: the file moved under the mark's date, then a start made a new file in
        // its place and wrote to it.
        {"unnamed, the file moved and a new one made", datedCopy,
         [&] {
             move(databaseFile() + "-wal", datedCopy() + "-wal");
             move(databaseFile() + "-shm", datedCopy() + "-shm");
             move(databaseFile(), datedCopy());
             makeCurrentDatabase();
             rawExec(databaseFile(), "INSERT INTO tagdata (LibraryID, tags) VALUES (77, '{\"k\": 1}')");
             mark("");
         },
         "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();  // each case starts from a fresh home
        SetUp();
        makeCurrentDatabase();
        cvdbtest::rawExecLeavingLog(databaseFile(), "INSERT INTO tagdata (LibraryID, tags) VALUES (1, '{}')");
        ASSERT_TRUE(ns::writeFileAtomically(databaseFile() + "-shm", std::string(32768, '\0')));
        const std::string bytes = ns::readFile(databaseFile()).value_or("");
        const std::string log = ns::readFile(databaseFile() + "-wal").value_or("");
        c.leave();

        auto controller = openController();
        ASSERT_TRUE(controller->mainDatabase());
        EXPECT_EQ(damagedCopies().size(), 1u) << "one copy, never the new file";
        EXPECT_EQ(ns::readFile(c.copy()), bytes);
        EXPECT_EQ(ns::readFile(c.copy() + "-wal"), log);
        EXPECT_EQ(ns::readFile(c.copy() + "-wal-2").value_or(""), c.otherLog);
        EXPECT_FALSE(ns::fileExists(databaseFile() + "-damaged"));
        EXPECT_TRUE(ns::fileExists(databaseFile() + "-rebuilding"));
        EXPECT_TRUE(controller->rebuildingFromMessageFiles());
        controller->closeMainDatabase();
        EXPECT_EQ(rawColumn(databaseFile(), "SELECT ifnull(group_concat(LibraryID), '') FROM tagdata"),
                  std::vector<std::string>{c.keepsNewFile ? "77" : ""});
    }
}

// From the moment a damaged file is set aside until every message's tags are read again, reads
// are refused (each counted, with why) instead of answered from the new, emptier file; the rebuild
// goes on at the next start until it is finished.
TEST_F(CVDBControllerTest, WhileTheTagsAreRebuiltReadsAreRefusedUntilTheRebuildIsFinished) {
    makeCurrentDatabase();
    ASSERT_TRUE(ns::writeFileAtomically(databaseFile() + "-damaged", "(11: database disk image is malformed)\n"));
    const std::string exported = ns::appendPathComponent(home_, "export.json");
    {
        auto controller = openController();
        ASSERT_TRUE(controller->rebuildingFromMessageFiles());
        controller->closeMainDatabase();
    }
    auto controller = openController();
    ASSERT_TRUE(controller->rebuildingFromMessageFiles()) << "an unfinished rebuild goes on at the next start";
    EXPECT_EQ(controller->readsUnavailable().value_or("").rfind(kCVTagsBeingRebuilt, 0), 0u);
    const uint64_t before = controller->readFailures().count;
    CVDBCore::messageIndexesWithKeyword(*controller, "Work", CVDBCore::kCVMatchEquals);
    EXPECT_FALSE(exportWrites(*controller, exported));
    EXPECT_FALSE(ns::fileExists(exported));
    EXPECT_EQ(controller->readFailures().count, before + 2);
    EXPECT_EQ(controller->readFailures().lastCause.rfind(kCVTagsBeingRebuilt, 0), 0u)
        << controller->readFailures().lastCause;

    controller->finishReadingMessageFiles();
    EXPECT_FALSE(controller->rebuildingFromMessageFiles());
    EXPECT_FALSE(ns::fileExists(databaseFile() + "-rebuilding"));
    EXPECT_EQ(controller->databaseStatus(), CVDBController::kStatusUsable);
    CVDBCore::messageIndexesWithKeyword(*controller, "Work", CVDBCore::kCVMatchEquals);
    EXPECT_TRUE(exportWrites(*controller, exported));
    EXPECT_EQ(controller->readFailures().count, before + 2);
    controller->closeMainDatabase();
    EXPECT_FALSE(openController()->rebuildingFromMessageFiles());
}

// A file made new holds none of the tags the message files hold: until they are all read into it,
// reads of the database as a whole (searches, exports) are counted as partial, with how far the
// reading is, and an export is not written; a read of one message's rows is not refused. The mark
// keeps the reading due across starts; a file from before (no mark) holds its tags. The reading
// fills the file without the indexes of the tag values, across starts too, and they are made when
// it ends; those that find rows by library id or Gmail id (and the unique one) are there throughout.
TEST_F(CVDBControllerTest, AFileMadeNewRefusesWholeReadsUntilItsFirstReadingIsFinished) {
    const std::string exported = ns::appendPathComponent(home_, "export.json");
    const auto indexes = [this] {
        return rawColumn(databaseFile(),
                         "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    };
    const std::vector<std::string> kept = {"gmailMsgID_index", "idx_cal_libraryId", "idx_dt_libraryId",
                                           "idx_kw_libraryId", "idx_pr_libraryId",  "tagdata_index"};
    const std::vector<std::string> all = {"duedate_index",     "gmailMsgID_index", "ical_index",
                                          "idx_cal_libraryId", "idx_dt_libraryId", "idx_kw_libraryId",
                                          "idx_pr_libraryId",  "keyword_index",    "messageID_index",
                                          "priority_index",    "project_index",    "tagdata_index"};
    openController()->closeMainDatabase();
    EXPECT_TRUE(ns::fileExists(databaseFile() + "-reading"));
    EXPECT_EQ(indexes(), kept);
    auto controller = openController();
    ASSERT_TRUE(controller->firstReadingOfMessageFiles()) << "the reading goes on at the next start";
    EXPECT_EQ(indexes(), kept);
    EXPECT_FALSE(controller->rebuildingFromMessageFiles());
    EXPECT_FALSE(controller->readsUnavailable());
    EXPECT_EQ(controller->wholeReadsUnavailable().value_or("").rfind(kCVTagsStillBeingRead, 0), 0u);
    EXPECT_FALSE(controller->refusesReads());
    const uint64_t failed = controller->readFailures().count;
    CVDBCore::messageIndexesWithKeyword(*controller, "Work", CVDBCore::kCVMatchEquals);
    EXPECT_FALSE(exportWrites(*controller, exported));
    EXPECT_FALSE(ns::fileExists(exported));
    EXPECT_EQ(controller->partialReads().count, 2u);
    EXPECT_EQ(controller->partialReads().lastCause.rfind(kCVTagsStillBeingRead, 0), 0u);
    EXPECT_EQ(controller->readFailures().count, failed);

    controller->finishReadingMessageFiles();
    EXPECT_FALSE(controller->readingMessageFiles());
    EXPECT_FALSE(ns::fileExists(databaseFile() + "-reading"));
    EXPECT_EQ(controller->databaseStatus(), CVDBController::kStatusUsable);
    EXPECT_TRUE(exportWrites(*controller, exported));
    EXPECT_EQ(controller->partialReads().count, 2u);
    EXPECT_EQ(indexes(), all);
    controller->closeMainDatabase();
    EXPECT_FALSE(openController()->readingMessageFiles());

    // A reading's end makes them and waits for them; a file whose mark went before they were made
    // (a kill between the two) gets them at its next opening.
    ASSERT_TRUE(ns::removeItem(databaseFile()));
    auto another = openController();
    ASSERT_TRUE(another->firstReadingOfMessageFiles());
    {
        std::mutex lock;
        std::condition_variable ended;
        std::optional<std::optional<std::string>> outcome;
        another->makeReadingIndexesThen([&](std::optional<std::string> failure) {
            std::lock_guard guard(lock);
            outcome = std::move(failure);
            ended.notify_all();
        });
        std::unique_lock wait(lock);
        ASSERT_TRUE(ended.wait_for(wait, std::chrono::seconds(30), [&] { return outcome.has_value(); }));
        EXPECT_EQ(*outcome, std::nullopt);
    }
    EXPECT_EQ(indexes(), all);
    another->closeMainDatabase();
    for (const char* name : {"keyword_index", "priority_index"})
        rawExec(databaseFile(), std::string("DROP INDEX ") + name);
    ns::removeItem(databaseFile() + "-reading");
    openController()->closeMainDatabase();
    EXPECT_EQ(indexes(), all);
}

// A wait for the reading made on the main thread (idle's) turns the main run loop meanwhile: a
// reading that needs the main thread to go on (a rebuild's progress window opens there) ends, and
// the wait with it.
TEST_F(CVDBControllerTest, AWaitForTheReadingOnTheMainThreadLetsAReadingThatNeedsItEnd) {
    ASSERT_TRUE(ns::Thread::isMainThread());
    auto controller = openController();
    const uint64_t road = controller->beginReadingRoad();
    ns::RunLoop::main().performOnNextTurn([controller, road] { controller->finishReadingMessageFiles(road); });
    // Without the main thread's turn the wait would not end: after a deadline the reading is ended
    // from here, and the test fails.
    std::atomic<bool> ended{false};
    std::atomic<bool> timedOut{false};
    std::thread deadline([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ended && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended) return;
        timedOut = true;
        controller->finishReadingMessageFiles(road);
    });
    controller->waitWhileReadingMessageFiles();
    ended = true;
    deadline.join();
    EXPECT_FALSE(timedOut) << "the wait on the main thread did not let the main thread end the reading";
    EXPECT_FALSE(controller->readingMessageFiles());
    controller->closeMainDatabase();
}

// A read that meets a damaged page deep in a table answers nothing rather than the rows before
// it: no index is kept from it, no export file is written, no rows are loaded; each failure is
// counted with SQLite's words, and the file is marked for its next opening.
TEST_F(CVDBControllerTest, ReadsMeetingADamagedPageAnswerNothingAndSayWhy) {
    struct Case {
        const char* name;
        const char* table;
        std::function<bool(CVDBController&)> answersNothing;
    };
    const std::string exported = ns::appendPathComponent(home_, "export.json");
    const Case cases[] = {
        {"keyword index", "Keywords",
         [](CVDBController& c) {
             return !CVDBCore::messageIndexesByKeywords(c) && !c.keywordCache() &&
                    !CVDBCore::messageIndexesWithKeyword(c, "K7", CVDBCore::kCVMatchEquals);
         }},
        {"project index", "Projects",
         [](CVDBController& c) { return CVDBCore::messageIndexesByProjects(c)->empty() && !c.projectCache(); }},
        {"export", "tagdata",
         [&](CVDBController& c) {
             auto written = std::make_shared<std::promise<bool>>();
             auto answer = written->get_future();
             CVDBCore::exportTagsToJsonFileAtURL(c, exported, [written](bool ok) { written->set_value(ok); });
             return !answer.get() && !ns::fileExists(exported);
         }},
        {"load of tags", "tagdata",
         [](CVDBController& c) {
             auto loaded = std::make_shared<std::promise<std::optional<CVIdSet>>>();
             auto answer = loaded->get_future();
             CVIdSet ids;
             for (int id = 1; id <= 3000; id += 7) ids.insert(std::to_string(id));
             CVDBCore::loadTagsForMessagesWithIds(
                 c, ids, [loaded](const std::optional<CVIdSet>& got) { loaded->set_value(got); });
             const auto got = answer.get();
             return got && got->empty();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        makeCurrentDatabase();
        rawExec(databaseFile(),
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                "INSERT INTO tagdata (LibraryID, CorvaneID, tags) SELECT i, printf('id%05d', i), "
                "'{\"keywords\": [\"K' || (i % 10) || '\"], \"filler\": \"' || hex(zeroblob(40)) || '\"}' FROM n; "
                "INSERT INTO Keywords (keyword, LibraryID) SELECT 'K' || (LibraryID % 10), LibraryID FROM tagdata; "
                "INSERT INTO Projects (project, LibraryID) SELECT 'P' || (LibraryID % 5), LibraryID FROM tagdata;");
        // The table's last leaf, which the look at opening does not read.
        const auto leaves = rawColumn(databaseFile(), std::string("SELECT pageno FROM dbstat WHERE name = '") +
                                                          c.table + "' AND pagetype = 'leaf' ORDER BY path");
        ASSERT_GT(leaves.size(), 2u);
        overwritePage(std::stol(leaves.back()));

        auto controller = openController();
        ASSERT_FALSE(controller->rebuildingFromMessageFiles());
        const uint64_t before = controller->readFailures().count;
        EXPECT_TRUE(c.answersNothing(*controller));
        EXPECT_GT(controller->readFailures().count, before);
        // The read that met the damage says so; one after it, that the tags are being rebuilt.
        const std::string cause = controller->readFailures().lastCause;
        EXPECT_TRUE(cause.find("database disk image is malformed") != std::string::npos ||
                    cause.rfind(kCVTagsBeingRebuilt, 0) == 0)
            << cause;
        // The damaged file is set aside by a write of its own, and a new one takes its place.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((controller->settingDamagedFileAside() || damagedCopies().empty()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(damagedCopies().size(), 1u) << "the damaged file was not set aside within a minute";
        controller->closeMainDatabase();
    }
}

TEST_F(CVDBControllerTest, FileWithoutIdentifierAdoptsTheHostsAndIsCurrentAgain) {
    makeCurrentDatabase();
    rawExec(databaseFile(),
            "DELETE FROM properties WHERE key = 'databaseUUID'; "
            "UPDATE properties SET value = '13' WHERE key = 'version'");
    auto controller = openController();
    EXPECT_EQ(controller->databaseStatus(), CVDBController::kStatusUsable);
    EXPECT_EQ(controller->databaseUUID(), std::nullopt);
    controller->closeMainDatabase();
    EXPECT_EQ(property("databaseUUID"), cvdbtest::kHostUUID);
    EXPECT_EQ(property("version"), "12");

    auto reopened = openController();
    EXPECT_EQ(reopened->databaseStatus(), CVDBController::kStatusUsable);
    EXPECT_EQ(reopened->databaseUUID(), cvdbtest::kHostUUID);
    EXPECT_EQ(reopened->currentDatabaseVersion(), 12);
}

TEST_F(CVDBControllerTest, UpgradeAddsNotesTableWithTriggerAndTheTagIdColumn) {
    makeCurrentDatabase();
    rawExec(databaseFile(),
            "DROP TRIGGER after_delete_message; DROP TABLE Notes; "
            "ALTER TABLE tagdata DROP COLUMN CorvaneID; DROP INDEX priority_index; "
            "INSERT INTO tagdata (LibraryID, notes) VALUES (1, 'call back'), (2, ''), (3, NULL)");
    ASSERT_EQ(rawColumn(databaseFile(), "SELECT count(*) FROM pragma_table_info('tagdata') WHERE name = 'CorvaneID'"),
              std::vector<std::string>{"0"});

    auto controller = openController();
    EXPECT_EQ(controller->databaseStatus(), CVDBController::kStatusUsable);
    ASSERT_TRUE(controller->mainDatabase());
    controller->closeMainDatabase();

    EXPECT_EQ(rawColumn(databaseFile(), "SELECT libraryID || ':' || note FROM Notes"),
              std::vector<std::string>{"1:call back"});
    EXPECT_EQ(rawColumn(databaseFile(), "SELECT name FROM sqlite_master WHERE type = 'trigger'"),
              std::vector<std::string>{"after_delete_message"});
    EXPECT_EQ(rawColumn(databaseFile(), "SELECT count(*) FROM pragma_table_info('tagdata') WHERE name = 'CorvaneID'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(rawColumn(databaseFile(), "SELECT count(*) FROM sqlite_master WHERE name = 'priority_index'"),
              std::vector<std::string>{"1"});
}

TEST_F(CVDBControllerTest, FailedSchemaCreationLeavesNoConnection) {
    // A leftover full-text table makes the schema's own creation of it fail: everything is rolled
    // back and nothing is half made.
    rawExec(databaseFile(), "CREATE VIRTUAL TABLE Notes using fts3(libraryID integer,note text)");
    auto controller = openController();
    EXPECT_EQ(controller->databaseStatus(), CVDBController::kStatusMustBuild);
    EXPECT_FALSE(controller->mainDatabase());
    EXPECT_TRUE(logContains("CVDB Err 1: table Notes already exists\nQuery:CREATE VIRTUAL TABLE Notes"));
    EXPECT_EQ(rawColumn(databaseFile(), "SELECT count(*) FROM sqlite_master WHERE name IN ('tagdata', 'properties')"),
              std::vector<std::string>{"0"});
}

TEST_F(CVDBControllerTest, DeletingATaggedMessageRemovesItsRowsButKeepsSharedGmailLabels) {
    auto controller = openController();
    auto db = controller->mainDatabase();
    ASSERT_TRUE(db);
    for (int64_t libraryID : {1, 2, 3}) {
        int64_t gmailID = libraryID == 3 ? 99 : 77;
        ASSERT_TRUE(db->executeUpdate("INSERT INTO tagdata (LibraryID, GMailMsgID, notes) VALUES (?, ?, ?)",
                                      {libraryID, gmailID, "note"}));
        ASSERT_TRUE(controller->_insertKeywords(ns::Array{"Work"}, libraryID, "Keywords"));
        ASSERT_TRUE(controller->_insertProject("Apollo", libraryID, "Projects"));
        ASSERT_TRUE(controller->_insertDueDate(ns::Date::fromUnix(1500000000), libraryID, "DueDates"));
        ASSERT_TRUE(controller->_insertNotes("note", libraryID, "Notes"));
        ASSERT_TRUE(controller->_insertICalTasks(ns::Array{ns::Dictionary{{"uid", "T" + std::to_string(libraryID)}}},
                                                 libraryID, "ICalUids"));
    }
    ASSERT_TRUE(controller->_insertGmailLabels(ns::Array{"Inbox"}, 77, "GmailLabels"));
    ASSERT_TRUE(controller->_insertGmailLabels(ns::Array{"Sent"}, 99, "GmailLabels"));

    auto rowsOf = [&](int64_t libraryID) {
        std::vector<std::string> counts;
        for (const char* table : {"Keywords", "Projects", "IcalUIDs", "DueDates", "Notes"})
            counts.push_back(db->executeSingleColumnQuery(
                                   std::string("SELECT count(*) FROM ") + table + " WHERE LibraryID = ?", {libraryID})
                                 .at(0));
        return counts;
    };
    auto labels = [&] { return db->executeSingleColumnQuery("SELECT label FROM GMailLabels ORDER BY label"); };

    ASSERT_TRUE(db->executeUpdate("DELETE FROM tagdata WHERE LibraryID = ?", {1}));
    EXPECT_EQ(rowsOf(1), std::vector<std::string>(5, "0"));
    EXPECT_EQ(rowsOf(2), std::vector<std::string>(5, "1"));
    EXPECT_EQ(labels(), (std::vector<std::string>{"Inbox", "Sent"}));  // message 2 still has Gmail id 77

    ASSERT_TRUE(db->executeUpdate("DELETE FROM tagdata WHERE LibraryID = ?", {2}));
    EXPECT_EQ(labels(), std::vector<std::string>{"Sent"});
    EXPECT_EQ(rowsOf(3), std::vector<std::string>(5, "1"));
}

TEST_F(CVDBControllerTest, ClosingLetsQueuedWritesFinishFirst) {
    auto controller = openController();
    auto db = controller->mainDatabase();
    ASSERT_TRUE(db);
    cvtest::Gate gate;
    ASSERT_TRUE(controller->queueWrite([gate] { gate.wait(); }));
    for (int64_t libraryID = 1; libraryID <= 3; ++libraryID) {
        ASSERT_TRUE(controller->queueWrite(
            [db, libraryID] { db->executeUpdate("INSERT INTO tagdata (LibraryID) VALUES (?)", {libraryID}); }));
    }
    cvtest::JoinedThread closer([&] { controller->closeMainDatabase(); }, [&gate] { gate.open(); });
    gate.open();
    closer.join();

    EXPECT_FALSE(controller->mainDatabase());
    EXPECT_FALSE(controller->dbOperationQueue());
    EXPECT_FALSE(db->isOpen());
    EXPECT_FALSE(controller->queueWrite([] { ADD_FAILURE() << "ran after closing"; }));
    EXPECT_FALSE(controller->performReadAndWait([] { ADD_FAILURE() << "ran after closing"; }));
    EXPECT_EQ(rawColumn(databaseFile(), "SELECT count(*) FROM tagdata"), std::vector<std::string>{"3"});
}

TEST_F(CVDBControllerTest, LibraryIdentifierIsReadOnceAndNothingIsMadeWithoutAHostLibrary) {
    EXPECT_EQ(mailLibraryUUID(), cvdbtest::kHostUUID);
    // Held for the process: a changed library file is not read again.
    ASSERT_TRUE(mail::createEnvelopeIndex(mail::envelopeIndexPath(CVmailV2MailDataPath()), "CHANGED"));
    EXPECT_EQ(mailLibraryUUID(), cvdbtest::kHostUUID);

    const std::string envelopeIndex = mail::envelopeIndexPath(CVmailV2MailDataPath());
    ASSERT_TRUE(ns::removeItem(envelopeIndex));
    CVResetMailLibraryUUIDForTesting();
    EXPECT_EQ(mailLibraryUUID(), "");
    EXPECT_TRUE(logContains("no Envelope Index"));
    EXPECT_FALSE(ns::fileExists(envelopeIndex));
}

TEST_F(CVDBControllerTest, NoPathMeansNoConnection) {
    auto controller = CVDBController::initWithDatabasePath(std::nullopt);
    EXPECT_EQ(controller->databaseStatus(), CVDBController::kStatusUsable);
    EXPECT_FALSE(controller->mainDatabase());
    EXPECT_TRUE(logContains("Cannot open database -- path is not valid"));
}

}  // namespace

static ::testing::Environment* const loggerEnvironment =
    ::testing::AddGlobalTestEnvironment(new cvdbtest::LoggerEnvironment);
