// The save path: batches, unchanged rows, secondary tables, the host and the change notice, and
// the rules for a missing database, failed rows and due dates.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "platform/foundation/FileManager.h"
#include "platform/runtime/Implementation.h"
#include "src/database/CVDBMaintenance.h"
#include "tests/src/database/cache/CacheTestSupport.h"
#include "tests/support/TestMain.h"

namespace {

using cachetest::CacheTest;
using cachetest::NoticeCounter;
using cachetest::texts;

// Every row written to the tables below is logged in "writes" (table name, library id); a tag row
// is written by an insert or, when it is there already, by an update.
void logWrites(const std::string& file) {
    std::string sql = "create table writes (tbl text, lib integer);";
    for (const char* table : {"tagdata", "keywords", "projects", "duedates", "icaluids", "gmaillabels"}) {
        const std::string lib = std::string(table) == "gmaillabels" ? "new.gmailmsgid" : "new.libraryid";
        sql += std::string("create trigger log_") + table + " after insert on " + table +
               " begin insert into writes values('" + table + "', " + lib + "); end;";
    }
    sql +=
        "create trigger log_tagdata_update after update on tagdata "
        "begin insert into writes values('tagdata', new.libraryid); end;";
    cvdbtest::rawExec(file, sql);
}

class SavePathTest : public CacheTest {
protected:
    // Saves and waits; answers the saved library ids of each write operation, in order.
    std::vector<std::vector<int64_t>> save(const std::vector<CorvaneDataRef>& records, bool notify = true) {
        auto batches = std::make_shared<std::vector<std::vector<int64_t>>>();
        auto mutex = std::make_shared<std::mutex>();
        EXPECT_TRUE(CVDBCore::saveTags(*controller_, records, notify, [batches, mutex](const auto& saved) {
            std::vector<int64_t> ids;
            for (const auto& s : saved) ids.push_back(s->libraryID());
            std::lock_guard guard(*mutex);
            batches->push_back(ids);
        }));
        waitForDatabase();
        std::lock_guard guard(*mutex);
        return *batches;
    }
    std::vector<std::string> writes() { return rows("select tbl from writes order by rowid"); }
    void clearWrites() { cvdbtest::rawExec(databaseFile(), "delete from writes"); }
};

TEST_F(SavePathTest, SixtyRecordsAreWrittenInBatchesOf26InOrder) {
    std::vector<CorvaneDataRef> records;
    for (uint64_t id = 1; id <= 60; ++id) records.push_back(record(id, {{kCVKeywordDataKey, texts({"K"})}}));
    auto batches = save(records);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 26u);
    EXPECT_EQ(batches[1].size(), 26u);
    EXPECT_EQ(batches[2].size(), 8u);
    EXPECT_EQ(batches[0].front(), 1);
    EXPECT_EQ(batches[1].front(), 27);
    EXPECT_EQ(batches[2].back(), 60);
    EXPECT_EQ(rows("select count(*) from tagdata"), std::vector<std::string>{"60"});
    EXPECT_EQ(rows("select count(*) from keywords"), std::vector<std::string>{"60"});
    for (const auto& r : records) {
        EXPECT_FALSE(r->internalFlags() & kCVInternalFlag_saveToDatabase);
        EXPECT_FALSE(r->queuedForSave());
    }
}

TEST_F(SavePathTest, RecordsWithoutALibraryIdTakeNoPlaceInABatch) {
    // As a thread's save queue hands them over after rules ran: each message's record beside the
    // records that later copies replaced (library id 0).
    std::vector<CorvaneDataRef> records, replaced;
    for (uint64_t id = 1; id <= 26; ++id) {
        auto old = record(0, {{kCVKeywordDataKey, texts({"Old"})}});
        old->setQueuedForSave(true);
        replaced.push_back(old);
        records.push_back(old);
        records.push_back(record(id, {{kCVKeywordDataKey, texts({"K"})}}));
    }
    auto batches = save(records);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), 26u);
    EXPECT_EQ(rows("select count(*) from tagdata"), std::vector<std::string>{"26"});
    for (const auto& r : replaced) {
        EXPECT_FALSE(r->internalFlags() & kCVInternalFlag_saveToDatabase);
        EXPECT_FALSE(r->queuedForSave());
    }
}

TEST_F(SavePathTest, GatheredSavesShareFullBatchesAndStayInOrderWithTheThreadsOtherWrites) {
    std::vector<CorvaneDataRef> records;
    for (uint64_t id = 1; id <= 30; ++id) records.push_back(record(id, {{kCVKeywordDataKey, texts({"K"})}}));
    {
        CVDBCore::GatheredSaves gathered;
        {
            CVDBCore::GatheredSaves nested;
            for (const auto& r : records) EXPECT_TRUE(CVDBCore::saveTagData(*controller_, r));
        }
        // Each record was snapshotted by its own save; the 26 of the first full batch are written,
        // the other four wait for the outer scope or for the thread's next write.
        for (const auto& r : records) EXPECT_FALSE(r->internalFlags() & kCVInternalFlag_saveToDatabase);
        waitForDatabase();
        EXPECT_EQ(rows("select count(*) from tagdata"), std::vector<std::string>{"26"});
        // A removal queued now follows the gathered save of the row it removes.
        CVDBCore::removeTagRecordForLibraryID(*controller_, 30);
        waitForDatabase();
        EXPECT_EQ(rows("select max(libraryid) from tagdata"), std::vector<std::string>{"29"});
        // A save with a completion is not gathered, and still comes after the gathered ones.
        auto waited = record(40, {{kCVProjectDataKey, "P"}});
        EXPECT_TRUE(CVDBCore::saveTagData(*controller_, record(31)));
        EXPECT_EQ(save({waited}), (std::vector<std::vector<int64_t>>{{40}}));
        EXPECT_EQ(rows("select count(*) from tagdata"), std::vector<std::string>{"31"});
        EXPECT_TRUE(CVDBCore::saveTagData(*controller_, record(32)));
    }
    waitForDatabase();
    EXPECT_EQ(rows("select libraryid from tagdata where libraryid > 29 order by libraryid"),
              (std::vector<std::string>{"31", "32", "40"}));
    EXPECT_EQ(rows("select count(*) from keywords"), std::vector<std::string>{"29"});
}

TEST_F(SavePathTest, OnlyChangedRowsAndTheTablesOfChangedKeysAreWritten) {
    logWrites(databaseFile());
    auto r = record(9, {{kCVKeywordDataKey, texts({"A", "B"})}, {kCVProjectDataKey, "P"}, {kCVPriorityDataKey, 2}});
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> writes;
    };
    const std::vector<Step> steps{
        {"new row", [] {}, {"tagdata", "keywords", "keywords", "projects"}},
        {"unchanged", [] {}, {}},
        {"priority only", [&] { r->setImportance(ns::Value(4)); }, {"tagdata"}},
        {"last keyword removed", [&] { r->setKeywords(std::optional<std::vector<std::string>>{}); }, {"tagdata"}},
        {"project", [&] { r->setProject(ns::Value("Q")); }, {"tagdata", "projects"}},
        {"message id", [&] { r->setMessageIDHeader("<other@example.org>"); }, {"tagdata"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        clearWrites();
        step.change();
        r->addInternalFlag(kCVInternalFlag_saveToDatabase);
        auto batches = save({r});
        EXPECT_EQ(writes(), step.writes);
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_EQ(batches[0].size(), step.writes.empty() ? 0u : 1u);  // an unchanged row is not reported saved
    }
    EXPECT_EQ(rows("select count(*) from keywords where libraryid = 9"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows("select project from projects where libraryid = 9"), std::vector<std::string>{"Q"});
    EXPECT_EQ(rows("select messageID from tagdata where libraryid = 9"), std::vector<std::string>{"other@example.org"});
}

TEST_F(SavePathTest, RowsCarryTheirColumnsAndAnEmptyRecordHasNullTags) {
    auto tagged = record(1, {{kCVPriorityDataKey, 3}, {kCVNoteDataKey, "call back"}}, 4242);
    tagged->setCorvaneID("0042abcdefghijklmn");
    auto empty = record(2);
    auto noID = record(0, {{kCVProjectDataKey, "X"}});
    save({tagged, empty, noID});
    EXPECT_EQ(rows("select LibraryID||'|'||priority||'|'||notes||'|'||messageID||'|'||CorvaneID||'|'||GMailMsgID "
                   "from tagdata where LibraryID = 1"),
              std::vector<std::string>{"1|3|call back|m1@example.org|0042abcdefghijklmn|4242"});
    EXPECT_EQ(rows("select tags is null from tagdata where LibraryID = 2"), std::vector<std::string>{"1"});
    EXPECT_EQ(rows("select count(*) from tagdata"), std::vector<std::string>{"2"});
    EXPECT_FALSE(noID->internalFlags() & kCVInternalFlag_saveToDatabase);
}

// A row that is there already is written in the columns that differ; it must end as a whole
// replacement leaves it: each column as saved, of the type saved, and serverTagState cleared.
TEST_F(SavePathTest, ARewrittenRowEndsAsAWholeReplacementLeavesIt) {
    const std::string row =
        "select typeof(tags)||'|'||quote(priority)||'|'||quote(notes)||'|'||quote(messageID)||'|'||"
        "quote(CorvaneID)||'|'||quote(GMailMsgID)||'|'||quote(serverTagState) from tagdata where LibraryID = 5";
    struct Case {
        const char* name;
        const char* stored;  // SQL run on the saved row before the second save
        std::function<void(const CorvaneDataRef&)> change;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"keywords only, server state set", "update tagdata set serverTagState = 7 where LibraryID = 5",
         [](const CorvaneDataRef& r) {
             r->setKeywords(std::vector<std::string>{"A", "B"});
         },
         "text|2|'n'|'m5@example.org'|NULL|0|NULL"},
        {"priority cleared", "", [](const CorvaneDataRef& r) { r->setImportance(ns::Value()); },
         "text|NULL|'n'|'m5@example.org'|NULL|0|NULL"},
        {"note cleared, Gmail id set", "",
         [](const CorvaneDataRef& r) {
             r->setNotes(ns::Value());
             r->setGmailMsgID(77);
         },
         "text|2|NULL|'m5@example.org'|NULL|77|NULL"},
        {"same note stored as bytes", "update tagdata set notes = cast('n' as blob) where LibraryID = 5",
         [](const CorvaneDataRef& r) { r->setKeywords(std::vector<std::string>{"C"}); },
         "text|2|'n'|'m5@example.org'|NULL|0|NULL"},
        {"same priority and Gmail id stored as bytes",
         "update tagdata set priority = cast('2' as blob), GMailMsgID = cast('0' as blob) where LibraryID = 5",
         [](const CorvaneDataRef& r) { r->setKeywords(std::vector<std::string>{"D"}); },
         "text|2|'n'|'m5@example.org'|NULL|0|NULL"},
        {"same tags stored as bytes", "update tagdata set tags = cast(tags as blob) where LibraryID = 5",
         [](const CorvaneDataRef& r) { r->setGmailMsgID(78); }, "text|2|'n'|'m5@example.org'|NULL|78|NULL"},
        {"row removed meanwhile", "delete from tagdata where LibraryID = 5",
         [](const CorvaneDataRef& r) { r->setProject(ns::Value("P")); }, "text|2|'n'|'m5@example.org'|NULL|0|NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cvdbtest::rawExec(databaseFile(), "delete from tagdata");
        auto r = record(5, {{kCVKeywordDataKey, texts({"A"})}, {kCVPriorityDataKey, 2}, {kCVNoteDataKey, "n"}});
        save({r});
        if (*c.stored) cvdbtest::rawExec(databaseFile(), c.stored);
        c.change(r);
        r->addInternalFlag(kCVInternalFlag_saveToDatabase);
        EXPECT_EQ(save({r}), (std::vector<std::vector<int64_t>>{{5}}));
        EXPECT_EQ(rows(row), std::vector<std::string>{c.expected});
    }
    // One batch with two records of the message: the second is written over what the first left,
    // though it matches the row as it was before the batch.
    cvdbtest::rawExec(databaseFile(), "delete from tagdata");
    save({record(5, {{kCVPriorityDataKey, 2}})});
    auto first = record(5, {{kCVPriorityDataKey, 3}});
    auto second = record(5, {{kCVKeywordDataKey, texts({"K"})}, {kCVPriorityDataKey, 2}});
    EXPECT_EQ(save({first, second}), (std::vector<std::vector<int64_t>>{{5, 5}}));
    EXPECT_EQ(rows("select priority from tagdata where LibraryID = 5"), std::vector<std::string>{"2"});
}

// The text a written file is compared with must be the one its row holds, whatever the record
// carries besides (a reply state is never stored).
TEST_F(SavePathTest, TheStoredTagsTextOfARecordIsItsRowsText) {
    auto full = record(7, {{kCVKeywordDataKey, texts({"A", "Bé"})},
                           {kCVProjectDataKey, "P"},
                           {kCVPriorityDataKey, 4},
                           {kCVNoteDataKey, "call"}});
    full->setReplyState(2);
    auto empty = record(8);
    save({full, empty});
    EXPECT_EQ(rows("select ifnull(tags, '') from tagdata where LibraryID in (7, 8) order by LibraryID"),
              (std::vector<std::string>{CVDBCore::storedTagsText(*full), CVDBCore::storedTagsText(*empty)}));
    EXPECT_EQ(CVDBCore::storedTagsText(*empty), "");
    EXPECT_EQ(CVDBCore::storedTagsText(*record(0, {{kCVProjectDataKey, "P"}})), "");
}

TEST_F(SavePathTest, MessageFileAndServerFlagsReachTheHostWithoutAStatement) {
    logWrites(databaseFile());
    static std::mutex storeMutex;
    static std::vector<uint64_t> savedToStore;
    objc::Class cls = mail::MFLibraryMessage::cls();
    if (!objc::class_getOwnMethod(cls, objc::sel_registerName("saveToStore"))) {
        auto f = [](mail::MFLibraryMessage* self) {
            std::lock_guard guard(storeMutex);
            savedToStore.push_back(self->libraryID());
        };
        objc::class_addMethod(cls, objc::sel_registerName("saveToStore"), objc::imp(f), objc::typeEncodingOf(f));
    }
    struct Case {
        int64_t flags;
        bool hostTold;
        bool toStore;
    };
    uint64_t id = 500;
    for (const Case& c : {Case{kCVInternalFlag_saveToFile, true, false},
                          Case{kCVInternalFlag_saveToFile | kCVInternalFlag_saveToServer, true, true},
                          Case{kCVInternalFlag_saveToFile | kCVInternalFlag_suppressSave, false, false}}) {
        SCOPED_TRACE(c.flags);
        ++id;
        auto message = addMessage(id);
        auto r = record(id);
        r->set_internalFlags_(c.flags);
        CVDataLibrary::setTagData(r, id);
        mail::LibraryMessages::clearMessagesChangedRequests();
        {
            std::lock_guard guard(storeMutex);
            savedToStore.clear();
        }
        auto batches = save({r});
        EXPECT_TRUE(batches.empty());  // no database work, so no completion
        EXPECT_TRUE(writes().empty());
        auto requests = mail::LibraryMessages::messagesChangedRequests();
        ASSERT_EQ(requests.size(), c.hostTold ? 1u : 0u);
        if (c.hostTold) {
            EXPECT_EQ(requests[0].libraryIDs, std::vector<uint64_t>{id});
            EXPECT_EQ(requests[0].flags, (ns::Dictionary{{kCVTagsWereSavedToCVLibraryFlag, 1}}));
            EXPECT_TRUE(requests[0].updateEmlx);
        }
        std::lock_guard guard(storeMutex);
        EXPECT_EQ(savedToStore.size(), c.toStore ? 1u : 0u);
        EXPECT_EQ(r->internalFlags() & ~kCVInternalFlag_resident, c.flags);
    }
}

TEST_F(SavePathTest, AnEditReachesTheDatabaseTheHostAndTheObservers) {
    auto message = addMessage(77);
    auto r = CVDataLibrary::tagDataForMessage(message, false);
    NoticeCounter changed(kCVTagsDidChangeForMessagesNotification);
    NoticeCounter suggestions(kCorvaneSuggestionTagsDidChange);
    r->setKeywords(std::vector<std::string>{"Urgent"});
    // The save queue runs on the main thread's next turn and hands the record to a background save;
    // the host is told last.
    ASSERT_TRUE(ns::RunLoop::main().runUntil(
        [&] { return !mail::LibraryMessages::messagesChangedRequests().empty() && !changed.notes().empty(); }, 30));
    drainMainThread();
    EXPECT_EQ(rows("select keyword from keywords where libraryid = 77"), std::vector<std::string>{"Urgent"});
    EXPECT_TRUE(r->isInCorvaneDatabase());
    EXPECT_EQ(changed.notes().size(), 1u);
    EXPECT_EQ(suggestions.notes().size(), 1u);
    auto requests = mail::LibraryMessages::messagesChangedRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().libraryIDs, std::vector<uint64_t>{77});
}

// A record whose row the database refuses for a cause that would not pass (a value the table does
// not take) is refused alone: the others of its save are written, it stays out of later saves, which
// it would fail too, and its next change is written once the cause is gone.
TEST_F(SavePathTest, ARecordTheDatabaseRefusesIsRefusedAloneAndTheOthersAreWritten) {
    const uint64_t good = 101, bad = 102, later = 103, last = 104;
    const std::string when =
        " on tagdata when new.LibraryID = " + std::to_string(bad) + " begin select raise(abort, 'refused'); end;";
    cvdbtest::rawExec(databaseFile(), std::string("create trigger refuse_insert before insert") + when +
                                          "create trigger refuse_update before update" + when);
    auto first = record(good, {{kCVProjectDataKey, "A"}});
    auto refused = record(bad, {{kCVProjectDataKey, "B"}});
    auto second = record(last, {{kCVProjectDataKey, "C"}});
    EXPECT_EQ(save({first, refused, second}), (std::vector<std::vector<int64_t>>{{int64_t(good), int64_t(last)}}));
    EXPECT_FALSE(refused->internalFlags() & kCVInternalFlag_saveToDatabase);
    EXPECT_NE(CVDBCore::saveRefusal(*refused).value_or("").find("refused"), std::string::npos);
    EXPECT_FALSE(CVDBCore::saveRefusal(*first));
    EXPECT_TRUE(cvdbtest::logContains("CVDB Err"));

    // A later save is not failed by the refused record, which does not go with it.
    auto afterwards = record(later, {{kCVProjectDataKey, "D"}});
    EXPECT_EQ(save({afterwards}), (std::vector<std::vector<int64_t>>{{int64_t(later)}}));

    // The cause gone, the record's next change is written.
    cvdbtest::rawExec(databaseFile(), "drop trigger refuse_insert; drop trigger refuse_update;");
    refused->setProject("B2");
    refused->addInternalFlag(kCVInternalFlag_saveToDatabase);  // as an edit leaves it
    EXPECT_EQ(save({refused}), (std::vector<std::vector<int64_t>>{{int64_t(bad)}}));
    EXPECT_FALSE(CVDBCore::saveRefusal(*refused));
    EXPECT_EQ(rows("select project from projects where libraryid in (101, 102, 103, 104) order by libraryid"),
              (std::vector<std::string>{"A", "B2", "D", "C"}));
}

// A damaged page met by a save while running is no cause to refuse the record alone: the file is set
// aside at once and a new one takes its place, into which the change that met the damage and the
// records the cache holds are saved; reads answer that the tags are being rebuilt until the message
// files have been read again.
TEST_F(SavePathTest, ADamagedPageMetWhileRunningSetsTheFileAsideAndWhatItRefusedGoesIntoTheNewOne) {
    std::vector<CorvaneDataRef> stored;
    for (uint64_t id = 1; id <= 600; ++id)
        stored.push_back(record(id, {{kCVProjectDataKey, "Stored " + std::string(100, 'x')}}));
    save(stored);
    stored.clear();
    controller_->closeMainDatabase();
    // The last leaf of the rows, which the look at opening does not read, overwritten.
    const auto leaves = rows("SELECT pageno FROM dbstat WHERE name = 'tagdata' AND pagetype = 'leaf' ORDER BY path");
    ASSERT_GT(leaves.size(), 2u);
    {
        std::fstream file(databaseFile(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((std::stol(leaves.back()) - 1) * 4096);
        file << std::string(4096, 'Z');
        ASSERT_TRUE(file.flush());
    }
    // The rebuild's start is held here, so that the new file is seen before the files are read.
    auto asked = std::make_shared<std::promise<void>>();
    auto rebuildAsked = asked->get_future();
    CVDatabaseServicesSlot().update(
        [asked](CVDatabaseServices& services) { services.rebuildFromMessageFiles = [asked] { asked->set_value(); }; });
    ASSERT_NO_FATAL_FAILURE(reopenDatabase());
    auto kept = record(5, {{kCVProjectDataKey, "Kept"}});
    CVDataLibrary::setTagData(kept, 5);
    auto changed = record(600, {{kCVProjectDataKey, "Changed"}});
    CVDataLibrary::setTagData(changed, 600);
    save({changed});
    ASSERT_EQ(rebuildAsked.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the damaged file was not set aside within a minute";
    waitForDatabase();

    EXPECT_EQ(controller_->readsUnavailable().value_or("").rfind(kCVTagsBeingRebuilt, 0), 0u);
    std::vector<std::string> copies;
    for (const auto& name : ns::contentsOfDirectory(databaseFolder()))
        if (name.rfind("Corvane5Data-damaged-", 0) == 0 && ns::pathExtension(name) == "db") copies.push_back(name);
    EXPECT_EQ(copies.size(), 1u);
    EXPECT_FALSE(ns::fileExists(databaseFile() + "-damaged"));
    EXPECT_TRUE(ns::fileExists(databaseFile() + "-rebuilding"));
    EXPECT_FALSE(CVDBCore::saveRefusal(*changed));
    EXPECT_EQ(rows("select project from projects where libraryid in (5, 600) order by libraryid"),
              (std::vector<std::string>{"Kept", "Changed"}));
    EXPECT_EQ(rows("select count(*) from tagdata"), std::vector<std::string>{"2"});

    // The message files read again (the test's library has two messages and no files), reads are
    // answered again.
    auto read = std::make_shared<std::promise<void>>();
    auto rebuilt = read->get_future();
    ASSERT_TRUE(CVDBMaintenance::rebuildFromMessageFiles(controller_, {}, [read](std::size_t) { read->set_value(); }));
    ASSERT_EQ(rebuilt.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the rebuild did not end within a minute";
    EXPECT_FALSE(controller_->readingMessageFiles());
    EXPECT_FALSE(ns::fileExists(databaseFile() + "-rebuilding"));
}

// A scan's record is the message file's view as of the moment the scan looked. Waiting after a
// refused save, it still gives way to a row written since (an import's), whether that row was
// refused too and saved with it, or written before it.
TEST_F(SavePathTest, AScansRecordThatWaitsGivesWayToARowWrittenSinceTheScanLooked) {
    auto db = controller_->mainDatabase();
    ASSERT_TRUE(db);
    const std::string pad(8 * 1024, 'x');  // a row grown by this needs new pages: a full file refuses it
    auto fill = [&] {
        const auto pages = db->executeSingleColumnQuery("PRAGMA page_count");
        ASSERT_EQ(pages.size(), 1u);
        db->executeUpdate("PRAGMA max_page_count = " + pages.front());
    };
    auto unfill = [&] { db->executeUpdate("PRAGMA max_page_count = 1073741823"); };
    auto projects = [&](uint64_t first, uint64_t count) {
        return rows("select substr(project, 1, 6) from projects where libraryid between " + std::to_string(first) +
                    " and " + std::to_string(first + count - 1) + " order by libraryid");
    };
    auto records = [&](uint64_t first, uint64_t count, const std::string& project, bool large = true) {
        std::vector<CorvaneDataRef> out;
        for (uint64_t id = first; id < first + count; ++id)
            out.push_back(record(id, {{kCVProjectDataKey, project + (large ? pad : "")}}));
        return out;
    };
    const uint64_t count = 8;
    const std::vector<std::string> imported(count, "Import");
    struct Case {
        const char* name;
        uint64_t first;
        bool importRefusedToo;
    };
    for (const Case& c : {Case{"both refused, then saved together", 200, true},
                          Case{"the scan's refused, the import's written later", 300, false}}) {
        SCOPED_TRACE(c.name);
        save(records(c.first, count, "Stored", false));
        const uint64_t viewedAt = CVDBCore::beginScanWatch();
        fill();
        // Kept as the cache keeps a scan's records that took the place of waiting ones.
        const auto scanned = records(c.first, count, "InFile");
        CVDBCore::saveScannedTags(*controller_, scanned, viewedAt, {});
        auto import = records(c.first, count, "Import");
        if (c.importRefusedToo) save(import);
        waitForDatabase();
        EXPECT_EQ(projects(c.first, count), std::vector<std::string>(count, "Stored"));
        EXPECT_TRUE(CVDBCore::savesWaitingForRetry());
        unfill();
        if (c.importRefusedToo)
            CVDBCore::saveRetries(*controller_);
        else
            save(import);
        waitForDatabase();
        EXPECT_EQ(projects(c.first, count), imported);
        EXPECT_FALSE(CVDBCore::savesWaitingForRetry());
    }
}

// A row deleted after a scan looked (its message gone, or its row moved under a new id by a
// rebuild) does not come back when the scan's record of that message is saved.
TEST_F(SavePathTest, AScansRecordGivesWayToARowDeletedSinceTheScanLooked) {
    struct Case {
        const char* name;
        uint64_t id;
        std::function<void(uint64_t)> remove;
    };
    const Case cases[] = {
        {"messages removed", 700, [&](uint64_t id) { CVDBCore::removeTagRecordForLibraryIndexes(*controller_, {id}); }},
        {"one message removed", 710, [&](uint64_t id) { CVDBCore::removeTagRecordForLibraryID(*controller_, id); }},
        {"row moved under a new id", 720,
         [&](uint64_t id) {
             CVDBCore::saveTagDataReplacingRow(*controller_, record(id + 1, {{kCVProjectDataKey, "Moved"}}), id);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        save({record(c.id, {{kCVProjectDataKey, "Stored"}})});
        const uint64_t viewedAt = CVDBCore::beginScanWatch();
        c.remove(c.id);
        waitForDatabase();
        ASSERT_TRUE(rows("select libraryid from tagdata where libraryid = " + std::to_string(c.id)).empty());
        CVDBCore::saveScannedTags(*controller_, {record(c.id, {{kCVProjectDataKey, "InFile"}})}, viewedAt, {});
        waitForDatabase();
        EXPECT_TRUE(rows("select libraryid from tagdata where libraryid = " + std::to_string(c.id)).empty());
        EXPECT_TRUE(rows("select libraryid from projects where libraryid = " + std::to_string(c.id)).empty());
    }
}

// A group the database cannot take (the file may not grow: as on a full disk) is rolled back whole:
// none of its rows stays or counts as saved, and its records keep their marks and go in with the
// next save once there is room. While a retry is on its way they still count as waiting: a
// command's wait that looks then must not take them for saved.
TEST_F(SavePathTest, AGroupTheDatabaseRefusesIsRolledBackWholeAndSavedOnceThereIsRoom) {
    auto db = controller_->mainDatabase();
    ASSERT_TRUE(db);
    const auto pages = db->executeSingleColumnQuery("PRAGMA page_count");
    ASSERT_EQ(pages.size(), 1u);
    db->executeUpdate("PRAGMA max_page_count = " + pages.front());
    auto small = record(21, {{kCVProjectDataKey, "Small"}});
    auto large = record(22, {{kCVProjectDataKey, std::string(64 * 1024, 'p')}});
    EXPECT_EQ(save({small, large}), (std::vector<std::vector<int64_t>>{{}}));
    EXPECT_TRUE(rows("select LibraryID from tagdata where LibraryID in (21, 22)").empty());
    for (const auto& r : {small, large}) EXPECT_TRUE(r->internalFlags() & kCVInternalFlag_saveToDatabase);
    EXPECT_NE(CVDBCore::saveFailures().lastCause.find("database or disk is full"), std::string::npos);
    EXPECT_TRUE(CVDBCore::savesWaitingForRetry());

    // A retry queued behind another write, then refused again.
    std::promise<void> hold;
    std::shared_future<void> released = hold.get_future().share();
    ASSERT_TRUE(controller_->queueWrite([released] { released.wait(); }));
    CVDBCore::saveRetries(*controller_);
    EXPECT_TRUE(CVDBCore::savesWaitingForRetry());
    hold.set_value();
    waitForDatabase();
    EXPECT_TRUE(CVDBCore::savesWaitingForRetry());
    EXPECT_TRUE(rows("select LibraryID from tagdata where LibraryID in (21, 22)").empty());

    db->executeUpdate("PRAGMA max_page_count = 1073741823");
    CVDBCore::saveRetries(*controller_);
    waitForDatabase();
    EXPECT_FALSE(CVDBCore::savesWaitingForRetry());
    EXPECT_EQ(rows("select LibraryID from tagdata where LibraryID in (21, 22) order by LibraryID"),
              (std::vector<std::string>{"21", "22"}));
    EXPECT_EQ(rows("select project from projects where libraryid = 21"), std::vector<std::string>{"Small"});
    for (const auto& r : {small, large}) EXPECT_FALSE(r->internalFlags() & kCVInternalFlag_saveToDatabase);
}

// Batches are snapshotted, with their row values, before the database thread gets to them: a
// record changed after that is written as it was, keeps its save mark, and its next save writes
// the change.
TEST_F(SavePathTest, ARecordChangedAfterItsSnapshotIsWrittenAgainByItsNextSave) {
    std::promise<void> hold;
    std::shared_future<void> released = hold.get_future().share();
    ASSERT_TRUE(controller_->queueWrite([released] { released.wait(); }));
    std::vector<CorvaneDataRef> records;
    for (uint64_t id = 1; id <= 30; ++id) records.push_back(record(id, {{kCVProjectDataKey, "Old"}}));
    ASSERT_TRUE(CVDBCore::saveTags(*controller_, records, false));
    const CorvaneDataRef& changed = records[28];  // in the second batch
    changed->setProject("New");
    changed->addInternalFlag(kCVInternalFlag_saveToDatabase);  // as an edit leaves it
    hold.set_value();
    waitForDatabase();
    EXPECT_EQ(rows("select count(*) from tagdata"), std::vector<std::string>{"30"});
    EXPECT_EQ(rows("select project from projects where libraryid = 29"), std::vector<std::string>{"Old"});
    EXPECT_TRUE(changed->internalFlags() & kCVInternalFlag_saveToDatabase);
    EXPECT_EQ(save({changed}), (std::vector<std::vector<int64_t>>{{29}}));
    EXPECT_EQ(rows("select project from projects where libraryid = 29"), std::vector<std::string>{"New"});
    EXPECT_NE(rows("select tags from tagdata where libraryid = 29").at(0).find("New"), std::string::npos);
}

TEST_F(SavePathTest, DueDatesFollowTheFollowUpDateAndTheLinkedItemsWithoutStaleRows) {
    const ns::Date d1 = ns::Date::fromUnix(1700000000), d2 = ns::Date::fromUnix(1700086400),
                   t = ns::Date::fromUnix(1700500000);
    auto r = record(31);
    auto task = [](ns::Date d) {
        return CVCalendarItemList{std::make_shared<cachetest::Item>(CVCalendarItemInterface::Kind::Task, "T1", d)};
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> dueDates;  // unix seconds, ascending
    };
    const std::vector<Step> steps{
        {"to-do due d1", [&] { r->setTasks(task(d1)); }, {"1700000000"}},
        {"to-do moved to d2", [&] { r->setTasks(task(d2)); }, {"1700086400"}},
        {"follow-up date added", [&] { r->setTickleDate(t); }, {"1700086400", "1700500000"}},
        {"note only", [&] { r->setNotes(ns::Value("n")); }, {"1700086400", "1700500000"}},
        {"to-do removed", [&] { r->setTasks(std::optional<CVCalendarItemList>{}); }, {"1700500000"}},
        {"follow-up date removed", [&] { r->setTickleDate(std::optional<ns::Date>{}); }, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        r->addInternalFlag(kCVInternalFlag_saveToDatabase);
        save({r});
        EXPECT_EQ(rows("select cast(date as integer) from duedates where libraryid = 31 order by date"), step.dueDates);
    }
}

// A note replaces the message's one Notes row, whether the file keys its rows by library id or
// holds older rows under other row ids (one of them sitting on the row id equal to this id).
TEST_F(SavePathTest, ANoteReplacesOnlyItsMessagesRow) {
    for (const bool olderRows : {false, true}) {
        SCOPED_TRACE(olderRows ? "older rows" : "keyed rows");
        cvdbtest::rawExec(databaseFile(), "delete from notes");
        if (olderRows)
            cvdbtest::rawExec(databaseFile(),
                              "insert into notes (docid, libraryid, note) values (9, 500, 'other');"
                              "insert into notes (docid, libraryid, note) values (40, 9, 'stale')");
        controller_->setMainDatabase(controller_->mainDatabase());  // forget what was learnt of the file
        auto r = record(9);
        for (const char* note : {"first", "second"}) {
            r->setNotes(ns::Value(note));
            r->addInternalFlag(kCVInternalFlag_saveToDatabase);
            save({r});
        }
        const std::vector<std::string> expected =
            olderRows ? std::vector<std::string>{"500 other", "9 second"} : std::vector<std::string>{"9 second"};
        EXPECT_EQ(rows("select libraryid || ' ' || note from notes order by libraryid + 0 desc"), expected);
        EXPECT_EQ(rows("select count(*) from notes where notes match 'second'"), std::vector<std::string>{"1"});
        r->setNotes(ns::Value());
        r->addInternalFlag(kCVInternalFlag_saveToDatabase);
        save({r});
        EXPECT_EQ(rows("select count(*) from notes where libraryid = 9"), std::vector<std::string>{"0"});
    }
}

class NoDatabaseSaveTest : public SavePathTest {
protected:
    bool openDatabase() const override { return false; }
};

TEST_F(NoDatabaseSaveTest, NothingCountsAsSaved) {
    auto message = addMessage(3);
    auto r = record(3, {{kCVProjectDataKey, "P"}});
    r->addInternalFlag(kCVInternalFlag_saveToFile);
    r->setNeedsNotification(true);
    CVDataLibrary::setTagData(r, 3);
    NoticeCounter changed(kCVTagsDidChangeForMessagesNotification);
    EXPECT_TRUE(save({r}).empty());
    drainMainThread();
    EXPECT_TRUE(r->internalFlags() & kCVInternalFlag_saveToDatabase);
    EXPECT_TRUE(changed.notes().empty());
    EXPECT_TRUE(mail::LibraryMessages::messagesChangedRequests().empty());
    EXPECT_FALSE(r->isInCorvaneDatabase());
}

TEST(SavePathIdLists, OnlyUnsignedNumbersReachSQL) {
    struct Case {
        std::vector<std::string> ids;
        std::string list;
    };
    const std::vector<Case> cases{
        {{"12", "007", "18446744073709551615"}, "12,7,18446744073709551615"},
        {{"abc", "1;drop table tagdata", "-5", "", "1 ", "18446744073709551616", "3"}, "3"},
        {{"0) or (1=1"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CVDBCore::CVSQLIdList(c.ids, "test"), c.list);
}

TEST_F(SavePathTest, EmptySaveCallsTheCompletionAtOnce) {
    bool called = false;
    CVDBCore::saveTags(*controller_, {}, true, [&](const auto& saved) { called = saved.empty(); });
    EXPECT_TRUE(called);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new cvdbtest::LoggerEnvironment);
    return cvtest::runAllTests();
}
