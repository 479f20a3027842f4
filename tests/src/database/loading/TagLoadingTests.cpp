// Loading tag records from the tag database and from message files into the tag cache.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>

#include "platform/foundation/PropertyList.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/foundation/CVIndexSet.h"
#include "src/tagdata/CVTagKeys.h"
#include "tests/src/database/cache/CacheTestSupport.h"
#include "tests/support/TestMain.h"

namespace {

using cachetest::NoticeCounter;

// Waits, with a generous bound, until `done` holds.
template <class F>
bool eventually(F&& done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
        ns::RunLoop::main().runUntilIdle();
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return done();
}

// What one load's completion received, and how often it was called.
struct Completed {
    std::mutex mutex;
    std::vector<std::optional<CVIdSet>> calls;
    void add(std::optional<CVIdSet> ids) {
        std::lock_guard guard(mutex);
        calls.push_back(std::move(ids));
    }
    std::size_t count() {
        std::lock_guard guard(mutex);
        return calls.size();
    }
    std::optional<CVIdSet> first() {
        std::lock_guard guard(mutex);
        return calls.empty() ? std::nullopt : calls.front();
    }
};

std::set<uint64_t> idSetOf(const ns::Notification& note) {
    auto set = note.userInfo.count(kCVMessageIdSetUserInfoKey)
                   ? note.userInfo.at(kCVMessageIdSetUserInfoKey).asObject<CVIndexSet>()
                   : nullptr;
    return set ? set->cvNumberSet() : std::set<uint64_t>{};
}

class TagLoadingTest : public cachetest::CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        CVInstallTagLoading(controller_);
        CVDatabaseServicesSlot().update([this](CVDatabaseServices& services) {
            services.recountAllTagMailboxes = [this] { ++recounts_; };
            services.emlxPaths = [this](const std::vector<std::string>& ids) {
                std::lock_guard guard(pathsMutex_);
                asked_.push_back(ids);
                std::map<std::string, std::string> out;
                for (const auto& id : ids)
                    if (paths_.count(id)) out[id] = paths_[id];
                return out;
            };
        });
    }
    void TearDown() override {
        if (auto queue = controller_ ? controller_->scanEmlxQueue() : nullptr)
            queue->waitUntilAllOperationsAreFinished();
        if (controller_) waitForDatabase();
        CacheTest::TearDown();
    }

    void insertRow(uint64_t id, const std::string& tags, uint64_t gmailID = 0, const std::string& digest = "") {
        cvdbtest::rawExec(databaseFile(),
                          "INSERT INTO tagdata (LibraryID, GMailMsgID, CorvaneID, tags, messageID) VALUES (" +
                              std::to_string(id) + "," + std::to_string(gmailID) + ",'" + digest + "','" + tags +
                              "','<m" + std::to_string(id) + "@example.org>')");
    }
    // The host knows the message file of the id at path ("" for a known id without a file).
    void knowPath(const std::string& id, const std::string& path) {
        std::lock_guard guard(pathsMutex_);
        paths_[id] = path;
    }
    std::vector<std::vector<std::string>> asked() {
        std::lock_guard guard(pathsMutex_);
        return asked_;
    }
    // A message file with tags in its property list.
    std::string writeEmlx(uint64_t id, const ns::Dictionary& tags, uint64_t gmailID = 0) {
        const std::string message =
            "Subject: s" + std::to_string(id) + "\nMessage-ID: <f" + std::to_string(id) + "@example.org>\n\nBody\n";
        ns::Dictionary plist{{"corvane", ns::Value(tags)}};
        if (gmailID) plist["gmailMessageID"] = ns::Value(static_cast<int64_t>(gmailID));
        ns::Data data = ns::dataFromPropertyList(ns::Value(plist), ns::PlistFormat::XML);
        std::string path = ns::appendPathComponent(home_, std::to_string(id) + ".emlx");
        std::ofstream(path, std::ios::binary) << message.size() << "\n"
                                              << message << std::string(data.begin(), data.end());
        return path;
    }
    void finishScans() {
        controller_->scanEmlxQueue()->waitUntilAllOperationsAreFinished();
        waitForDatabase();
    }
    CVTagCacheEntry entry(const std::string& id) {
        auto table = CVDataLibrary::allTagsByLibraryID();
        return table && table->count(id) ? table->at(id) : CVTagCacheEntry{};
    }
    static ns::Dictionary keywords(std::initializer_list<const char*> list) {
        return {{kCVKeywordDataKey, ns::Value(cachetest::texts(list))}};
    }

    std::atomic<int> recounts_{0};
    std::mutex pathsMutex_;
    std::map<std::string, std::string> paths_;
    std::vector<std::vector<std::string>> asked_;
};

TEST_F(TagLoadingTest, RecordsFromRows) {
    struct Case {
        const char* json;
        uint64_t gmailID;
        bool record;
        std::size_t tagCount;
    } cases[] = {
        {R"({"corvaneKeyWords":["A","B"]})", 0, true, 1},
        {"", 0, false, 0},
        {"{}", 0, false, 0},
        {"not json", 0, false, 0},
        {"{}", 77, true, 0},
        {"not json", 77, true, 0},
    };
    for (const auto& c : cases) {
        auto record = CVDBCore::tagDataFromJson(c.json, 5, c.gmailID);
        ASSERT_EQ(record != nullptr, c.record) << c.json << " " << c.gmailID;
        if (!record) continue;
        EXPECT_EQ(record->libraryID(), 5u);
        EXPECT_EQ(record->gmailMsgID(), c.gmailID);
        EXPECT_EQ(record->dictionaryRepresentation().size(), c.tagCount) << c.json;
    }
}

TEST_F(TagLoadingTest, RecordsReachTheReaderThroughTheirTagStore) {
    auto r = record(50);
    const std::string headers =
        "To: Ann <ann@example.org>\nFrom: Bob <bob@example.org>\nSubject: Quarterly plan\n"
        "Message-ID: <q1@example.org>\nDate: Tue, 3 Mar 2015 10:00:00 +0000\n\n";
    r->setCorvaneIDFromHeaderData(ns::Data(headers.begin(), headers.end()));
    EXPECT_EQ(r->corvaneID(), "1206qOKtqNpzVofrMA");
    auto fromFile = CorvaneData::fromEmlxFileAtPath(writeEmlx(51, keywords({"K"}), 99));
    EXPECT_EQ(fromFile->libraryID(), 51u);
    EXPECT_EQ(fromFile->gmailMsgID(), 99u);
    EXPECT_EQ(fromFile->keywords(), (std::vector<std::string>{"K"}));
    EXPECT_EQ(fromFile->corvaneID()->size(), 18u);
}

TEST_F(TagLoadingTest, LoadOfRowsEmptyRowsAndMissingRows) {
    insertRow(1, R"({"corvaneKeyWords":["Plan"]})", 0, "1111digestAAAAAAAA");
    insertRow(2, "{}", 0, "2222digestBBBBBBBB");
    auto cached = record(9);
    CVDataLibrary::setTagData(cached, 9);
    NoticeCounter loaded(kCVTagsWereLoadedForMessagesNotification);

    Completed done;
    CVDataLibraryLoading::loadTagsForLibraryIds({"1", "2", "3", "9"}, [&](const CVIdSet& ids) { done.add(ids); });
    ASSERT_TRUE(eventually([&] { return done.count() == 1 && loaded.notes().size() == 1; }));
    EXPECT_EQ(done.first(), (CVIdSet{"1", "2", "9"}));
    EXPECT_EQ(idSetOf(loaded.notes()[0]), (std::set<uint64_t>{1, 2}));

    // A record from the row with tags, in the database and marked as loaded from it. Its tags are
    // parsed at their first read, not by the load.
    auto one = entry("1").record;
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->parsed());
    EXPECT_EQ(one->_messageIDHeader_(), "<m1@example.org>");
    EXPECT_EQ(one->keywords(), (std::vector<std::string>{"Plan"}));
    EXPECT_TRUE(one->parsed());
    EXPECT_EQ(one->corvaneID(), "1111digestAAAAAAAA");
    EXPECT_EQ(one->messageIDHeader(), "<m1@example.org>");
    EXPECT_TRUE(one->isInCorvaneDatabase());
    EXPECT_EQ(one->internalFlags() & (kCVInternalFlag_loadedFromDatabase | kCVInternalFlag_resident),
              kCVInternalFlag_loadedFromDatabase | kCVInternalFlag_resident);
    // A digest-only entry for the row without tags.
    EXPECT_FALSE(entry("2").record);
    EXPECT_EQ(entry("2").digest, "2222digestBBBBBBBB");
    EXPECT_EQ(entry("2").messageID, "<m2@example.org>");
    // A placeholder for the id without a row.
    auto three = entry("3").record;
    ASSERT_TRUE(three);
    EXPECT_EQ(three->internalFlags() &
                  (kCVInternalFlag_rereadFromFile | kCVInternalFlag_resident | kCVInternalFlag_saveToFile),
              kCVInternalFlag_rereadFromFile | kCVInternalFlag_resident);
    // The record already cached is kept.
    EXPECT_EQ(entry("9").record, cached);
}

// A load of one message's tags (a script's line, a message shown) keeps its statement on the
// connection: the next message's load prepares nothing, and each gets its own row.
TEST_F(TagLoadingTest, LoadsOfOneMessageEachKeepOneStatement) {
    insertRow(1, R"({"corvaneKeyWords":["Plan"]})");
    insertRow(2, R"({"corvaneKeyWords":["Done"]})");
    waitForDatabase();
    auto db = controller_->mainDatabase();
    const std::size_t before = db->cachedStatementCount();
    std::size_t kept = 0;
    for (const auto& [id, keyword] : {std::pair{"1", "Plan"}, std::pair{"2", "Done"}}) {
        Completed done;
        CVDBCore::loadTagsForMessagesWithIds(*controller_, {id},
                                             [&](const std::optional<CVIdSet>& ids) { done.add(ids); });
        ASSERT_TRUE(eventually([&] { return done.count() == 1; })) << id;
        EXPECT_EQ(done.first(), CVIdSet{id});
        auto record = entry(id).record;
        ASSERT_TRUE(record) << id;
        EXPECT_EQ(record->keywords(), std::vector<std::string>{keyword});
        if (kept == 0) kept = db->cachedStatementCount();
        EXPECT_GT(kept, before);
        EXPECT_EQ(db->cachedStatementCount(), kept) << id;
    }
}

// A row without tags becomes a record with the row's tag id and Message-ID at its first look-up, so
// the first save of a tag on it keeps the row's Message-ID (and the file update need not read the
// message file for it).
TEST_F(TagLoadingTest, ARowWithoutTagsKeepsItsMessageIDThroughItsFirstTag) {
    insertRow(2, "{}", 0, "2222digestBBBBBBBB");
    Completed done;
    CVDataLibraryLoading::loadTagsForLibraryIds({"2"}, [&](const CVIdSet& ids) { done.add(ids); });
    ASSERT_TRUE(eventually([&] { return done.count() == 1; }));
    auto record = CVDataLibrary::residentTagDataForLibraryID(2);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->corvaneID(), "2222digestBBBBBBBB");
    EXPECT_EQ(record->messageIDHeader(), "<m2@example.org>");

    record->setKeywords({"Urgent"});
    ASSERT_TRUE(CVDBCore::saveTagData(*controller_, record));
    waitForDatabase();
    EXPECT_EQ(
        cvdbtest::rawColumn(databaseFile(), "SELECT messageID || ' ' || CorvaneID FROM tagdata WHERE LibraryID=2"),
        std::vector<std::string>{"m2@example.org 2222digestBBBBBBBB"});
}

TEST_F(TagLoadingTest, LoadOfCachedIdsCompletesAtOnce) {
    CVDataLibrary::setTagData(record(4), 4);
    NoticeCounter loaded(kCVTagsWereLoadedForMessagesNotification);
    std::optional<CVIdSet> got;
    CVDataLibraryLoading::loadTagsForLibraryIds({"4"}, [&](const CVIdSet& ids) { got = ids; });
    EXPECT_EQ(got, CVIdSet{"4"});  // before returning, on this thread
    waitForDatabase();
    drainMainThread();
    EXPECT_TRUE(loaded.notes().empty());
}

TEST_F(TagLoadingTest, GmailCopiesLoadTogether) {
    insertRow(10, R"({"corvaneProject":"Alpha"})", 555);
    insertRow(11, "not json", 555);  // the second mailbox's copy; a Gmail id still gives a record
    Completed done;
    CVDataLibraryLoading::loadTagsForLibraryIds({"10"}, [&](const CVIdSet& ids) { done.add(ids); });
    ASSERT_TRUE(eventually([&] { return done.count() == 1; }));
    EXPECT_EQ(done.first(), (CVIdSet{"10", "11"}));
    auto copies = CVDataLibrary::tagDataForGmailMessageID(555);
    ASSERT_TRUE(copies);
    EXPECT_EQ(copies->size(), 2u);
    ASSERT_TRUE(entry("11").record);
    EXPECT_TRUE(entry("11").record->dictionaryRepresentation().empty());
    EXPECT_EQ(CVDataLibrary::tagsNeedingLoadForGmailMessageIds({"555", "556"}), std::vector<std::string>{"556"});

    // A load by Gmail id reads only the Gmail ids the map lacks.
    insertRow(12, R"({"corvaneProject":"Beta"})", 777);
    Completed byGmail;
    CVDataLibraryLoading::loadTagsForGmailMessageIds({"555", "777"}, [&](const CVIdSet& ids) { byGmail.add(ids); });
    ASSERT_TRUE(eventually([&] { return byGmail.count() == 1; }));
    EXPECT_EQ(byGmail.first(), (CVIdSet{"555", "12"}));
    ASSERT_TRUE(entry("12").record);
    EXPECT_EQ(entry("12").record->project(), "Beta");
}

TEST_F(TagLoadingTest, LoadsWithoutADatabase) {
    controller_->closeMainDatabase();
    controller_->setMainDatabase(nullptr);
    Completed byIds, byGmail;
    CVDBCore::loadTagsForMessagesWithIds(*controller_, {"1"},
                                         [&](const std::optional<CVIdSet>& ids) { byIds.add(ids); });
    CVDBCore::loadTagsForMessagesWithGmailIds(*controller_, {"5"},
                                              [&](const std::optional<CVIdSet>& ids) { byGmail.add(ids); });
    ASSERT_EQ(byIds.count(), 1u);
    ASSERT_EQ(byGmail.count(), 1u);
    EXPECT_FALSE(byIds.first().has_value());
    EXPECT_FALSE(byGmail.first().has_value());
    EXPECT_TRUE(cvdbtest::logContains("loadTagsForMessagesWithIds: No database?"));

    // The cache-level loads then complete with what was known and post nothing.
    NoticeCounter loaded(kCVTagsWereLoadedForMessagesNotification);
    std::optional<CVIdSet> got;
    CVDataLibraryLoading::loadTagsForLibraryIds({"1"}, [&](const CVIdSet& ids) { got = ids; });
    EXPECT_EQ(got, CVIdSet{});
    EXPECT_TRUE(loaded.notes().empty());
    EXPECT_TRUE(entry("1").digest.empty() && !entry("1").record);
}

TEST_F(TagLoadingTest, IdsThatAreNotNumbersNeverReachSQL) {
    Completed done;
    CVDBCore::loadTagsForMessagesWithIds(*controller_, {"1) OR (1=1", "02"},
                                         [&](const std::optional<CVIdSet>& ids) { done.add(ids); });
    ASSERT_TRUE(eventually([&] { return done.count() == 1; }));
    EXPECT_EQ(done.first(), CVIdSet{});
    EXPECT_TRUE(cvdbtest::logContains("dropped id that is not a decimal number: \"1) OR (1=1\""));
    EXPECT_FALSE(CVDataLibrary::allTagsByLibraryID().has_value() && !CVDataLibrary::allTagsByLibraryID()->empty());
}

TEST_F(TagLoadingTest, StatementFailureLeavesTheCacheAlone) {
    // A connection to a file without the tag table.
    waitForDatabase();
    controller_->mainDatabase()->close();
    controller_->setMainDatabase(CVDatabase::databaseWithPath(ns::appendPathComponent(home_, "other.db")));
    Completed done;
    CVDBCore::loadTagsForMessagesWithIds(*controller_, {"1"},
                                         [&](const std::optional<CVIdSet>& ids) { done.add(ids); });
    ASSERT_TRUE(eventually([&] { return done.count() == 1; }));
    EXPECT_EQ(done.first(), CVIdSet{});
    EXPECT_TRUE(cvdbtest::logContains("LoadTagsForMessagesWithIds Failed, Error: 1 \"no such table: TagData\""));
    EXPECT_FALSE(entry("1").record);  // no placeholder either
}

TEST_F(TagLoadingTest, AMissWithoutARowReadsTheMessageFileAtOnce) {
    // A message unknown to the database: its load finds no row, so the miss answers the tags of
    // the message's file at once (a placeholder's empty tags would pass for the message's, and a
    // change made on them would replace the file's); the row follows through the save road.
    auto message = addMessage(21);
    knowPath("21", writeEmlx(21, keywords({"FromFile"}), 4242));
    auto record = CVDataLibrary::tagDataForMessage(message);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->internalFlags() & kCVInternalFlag_rereadFromFile);
    EXPECT_EQ(record->keywords(), (std::vector<std::string>{"FromFile"}));
    EXPECT_EQ(record->gmailMsgID(), 4242u);
    EXPECT_EQ(record->messageIDHeader(), "<f21@example.org>");
    EXPECT_TRUE(record->isResident());
    EXPECT_EQ(entry("21").record, record);
    EXPECT_EQ(CVDataLibrary::tagDataForMessage(message), record);

    CVThreadQueue::flushPendingSaves();
    finishScans();
    EXPECT_EQ(rows("SELECT GMailMsgID FROM tagdata WHERE LibraryID = 21"), std::vector<std::string>{"4242"});
}

TEST_F(TagLoadingTest, ScanBatchesOfOneRequest) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "logEmlxScan");
    std::vector<std::string> ids;
    for (int i = 1; i <= 250; ++i) {
        ids.push_back(std::to_string(1000 + i));
        knowPath(ids.back(), "");
    }
    CVDBCore::scanTagsDataForLibraryIdStrings(*controller_, ids, kCVScanPriorityHigh);
    const int64_t run = CVDBCore::currentScanRun();
    finishScans();

    std::vector<std::size_t> sizes;
    for (const auto& batch : asked()) sizes.push_back(batch.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(
            cvdbtest::logContains("[" + std::to_string(run) + "] batch " + std::to_string(i) + "/3 scanning... "));
    // Only the last batch recounts (no index is a multiple of 25), once per write of its save.
    EXPECT_FALSE(cvdbtest::logContains("[" + std::to_string(run) + "] scanned batch 1/3"));
    EXPECT_FALSE(cvdbtest::logContains("[" + std::to_string(run) + "] scanned batch 2/3"));
    EXPECT_TRUE(cvdbtest::logContains("[" + std::to_string(run) + "] scanned batch 3/3 (50 scanned)"));
    EXPECT_TRUE(cvdbtest::logContains("[" + std::to_string(run) + "] scanned 250 messages in 3 batches"));
    EXPECT_EQ(recounts_.load(), 2);  // 50 records are two writes of at most 26
    // Every id without a file got an empty row, and at high priority a record in the cache.
    EXPECT_EQ(rows("SELECT count(*) FROM tagdata"), std::vector<std::string>{"250"});
    EXPECT_TRUE(entry("1250").record);
}

TEST_F(TagLoadingTest, ScanSkipsScannedIdsAndIdsWithoutFile) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "logEmlxScan");
    auto scanned = record(31, keywords({"Kept"}));
    scanned->removeInternalFlag(kCVInternalFlag_saveToDatabase);
    CVDataLibrary::setTagData(scanned, 31);
    knowPath("31", writeEmlx(31, keywords({"Other"})));
    knowPath("32", writeEmlx(32, keywords({"Read"})));
    // 33 has no known file.
    CVDBCore::scanTagsDataForLibraryIdStrings(*controller_, {"31", "32", "33"}, kCVScanPriorityHigh);
    finishScans();
    EXPECT_TRUE(cvdbtest::logContains("] skipped ids (already scanned): 31"));
    EXPECT_EQ(entry("31").record, scanned);
    EXPECT_EQ(entry("32").record->keywords(), (std::vector<std::string>{"Read"}));
    EXPECT_EQ(rows("SELECT LibraryID FROM tagdata ORDER BY LibraryID"), std::vector<std::string>{"32"});
}

// A background scan (the start's reading of the files) saves every message it reads, and gives a
// placeholder the cache holds its file's tags, so that none stands for a message whose tags the
// database holds; it adds no record for a message the cache has not met.
TEST_F(TagLoadingTest, BackgroundScanSavesAndReplacesOnlyThePlaceholdersCached) {
    knowPath("41", writeEmlx(41, keywords({"Background"})));
    knowPath("42", writeEmlx(42, keywords({"Waited", "For"})));
    CVDataLibrary::createPlaceHoldersForMessageIDs({"42"});
    auto placeholder = entry("42").record;
    ASSERT_TRUE(placeholder);
    CVDBCore::scanTagsDataForLibraryIdStrings(*controller_, {"41", "42"}, kCVScanPriorityNormal);
    finishScans();
    EXPECT_EQ(rows("SELECT count(*) FROM tagdata WHERE LibraryID IN (41, 42)"), std::vector<std::string>{"2"});
    EXPECT_FALSE(entry("41").record);
    auto read = entry("42").record;
    ASSERT_TRUE(read);
    EXPECT_NE(read, placeholder);
    EXPECT_EQ(read->keywords(), (std::vector<std::string>{"Waited", "For"}));
    EXPECT_FALSE(read->internalFlags() & kCVInternalFlag_rereadFromFile);
    EXPECT_EQ(placeholder->libraryID(), 0u);
}

// A tag change saved while a scan batch has read its files but not yet saved them: the scan holds
// there, the change is committed, then the scan goes on. The row written since the scan looked wins;
// the file still gives what a placeholder's row lacks. A placeholder replaced meanwhile by a record
// of its own (as a rule's changes replace a new message's placeholder) stays replaced: the file the
// scan read is older than that record.
TEST_F(TagLoadingTest, ScanDoesNotOverwriteARowWrittenSinceItLooked) {
    struct Case {
        const char* name;
        int64_t priority;
        bool placeholder;  // the change is made on a placeholder (else on a record that knows the file)
        bool replaced;     // the change is a new record that takes the placeholder's place
        std::vector<std::string> keywords;
        std::optional<std::string> project;
    };
    const Case cases[] = {
        {"placeholder, background scan", kCVScanPriorityNormal, true, false, {"Answered"}, "FileProject"},
        {"placeholder, scan of a miss", kCVScanPriorityHigh, true, false, {"Answered"}, "FileProject"},
        {"record that read its file", kCVScanPriorityNormal, false, false, {"Answered"}, std::nullopt},
        {"placeholder replaced, scan of a miss", kCVScanPriorityHigh, true, true, {"Answered"}, std::nullopt},
    };
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    uint64_t id = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const std::string text = std::to_string(id);
        auto hold = std::make_shared<Hold>();
        CVDatabaseServicesSlot().update([hold](CVDatabaseServices& services) {
            services.scanBatchDidReadFiles = [hold](const std::vector<std::string>&) {
                std::unique_lock lock(hold->mutex);
                hold->held = true;
                hold->changed.notify_all();
                hold->changed.wait(lock, [&] { return hold->released; });
            };
        });
        knowPath(text, writeEmlx(id, {{kCVKeywordDataKey, ns::Value(cachetest::texts({"FromFile"}))},
                                      {kCVProjectDataKey, ns::Value("FileProject")}}));
        auto changed = record(id);
        if (c.placeholder) changed->addInternalFlag(kCVInternalFlag_rereadFromFile);
        CVDataLibrary::setTagData(changed, id);

        CVDBCore::scanTagsDataForLibraryIdStrings(*controller_, {text}, c.priority);
        {
            std::unique_lock lock(hold->mutex);
            ASSERT_TRUE(hold->changed.wait_for(lock, std::chrono::minutes(1), [&] { return hold->held; }));
        }
        if (c.replaced) {
            changed = record(id);
            CVDataLibrary::setTagData(changed, id);
        }
        changed->setKeywords(std::vector<std::string>{"Answered"});
        CVDBCore::saveTagData(*controller_, changed);
        waitForDatabase();
        {
            std::lock_guard lock(hold->mutex);
            hold->released = true;
        }
        hold->changed.notify_all();
        finishScans();

        auto stored = CVDBCore::tagDataFromJson(CVDBCore::jsonDataForLibraryID(*controller_, id), id, 0);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->keywords(), c.keywords);
        EXPECT_EQ(stored->project(), c.project);
        auto cached = entry(text).record;
        ASSERT_TRUE(cached);
        EXPECT_EQ(cached->keywords(), c.keywords);
        if (c.replaced) {
            EXPECT_TRUE(cached == changed) << "the record set while the file was read stays cached";
            EXPECT_TRUE(changed->isResident());
        }
        if (c.priority == kCVScanPriorityHigh) {
            EXPECT_EQ(cached->project(), c.project);
        }
    }
}

// Two loads of one message asked for before either ran, as when two threads miss it at once: the
// later one must not replace the record the earlier one cached, which its taker may be changing
// just then; replaced, the change would be made on a record that is no longer the message's and
// be lost, though answered as made. A placeholder awaiting its file is still replaced by the row,
// and so is a record of another copy of the same Gmail message, which the load was not asked for.
TEST_F(TagLoadingTest, ALoadKeepsTheRecordCachedSinceItWasAskedFor) {
    struct Case {
        const char* name;
        uint64_t id;
        uint64_t gmailID;
        uint64_t asked;  // the id the later load was asked for
        bool placeholder;
        bool kept;
    };
    const Case cases[] = {
        {"the message's own load", 70, 0, 70, false, true},
        {"a placeholder awaiting its file", 71, 0, 71, true, false},
        {"a load of another copy of its Gmail message", 72, 9072, 73, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::to_string(c.id);
        insertRow(c.id, R"({"corvaneProject":"Old"})", c.gmailID);
        if (c.asked != c.id) insertRow(c.asked, R"({"corvaneProject":"Old"})", c.gmailID);
        // The earlier load (or a miss without a row) cached a record, and someone took it.
        CorvaneDataRef taken;
        if (c.placeholder) {
            taken = record(c.id);
            taken->addInternalFlag(kCVInternalFlag_rereadFromFile);
            taken->removeInternalFlag(kCVInternalFlag_saveToDatabase);
            CVDataLibrary::setTagData(taken, c.id);
        } else {
            Completed earlier;
            CVDataLibraryLoading::loadTagsForLibraryIds({text}, [&](const CVIdSet& ids) { earlier.add(ids); });
            ASSERT_TRUE(eventually([&] { return earlier.count() == 1; }));
            taken = entry(text).record;
        }
        ASSERT_TRUE(taken);

        // The later load, asked for while the id had no value yet, runs now.
        Completed later;
        CVDBCore::loadTagsForMessagesWithIds(*controller_, {std::to_string(c.asked)},
                                             [&](const std::optional<CVIdSet>& ids) { later.add(ids); });
        ASSERT_TRUE(eventually([&] { return later.count() == 1; }));
        auto cached = entry(text).record;
        ASSERT_TRUE(cached);
        EXPECT_EQ(cached == taken, c.kept);
        if (!c.kept) {
            EXPECT_EQ(cached->project(), "Old");
            continue;
        }

        // The taker's change is the message's, and its row gets it.
        taken->setProject(ns::Value("New"));
        taken->addInternalFlag(kCVInternalFlag_saveToDatabase);
        CVDBCore::saveTagData(*controller_, taken);
        waitForDatabase();
        EXPECT_TRUE(taken->isResident());
        auto stored = CVDBCore::tagDataFromJson(CVDBCore::jsonDataForLibraryID(*controller_, c.id), c.id, 0);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->project(), "New");
    }
}

// After a rebuild the cache lets go of the records of the rebuilt messages: a saved record leaves
// the table detached (its holders ask again), and the next load makes it from its row; a record
// with a change on its way stays, as do a placeholder whose file is still to be read and a Gmail
// message's record (the Gmail map finds its stored copies together). A change on the record loaded
// again reaches its row.
TEST_F(TagLoadingTest, ARebuildsSavedRecordsAreLetGoOfAndLoadedAgainFromTheirRows) {
    insertRow(81, R"({"corvaneKeyWords":["Plan","Home"]})", 0, "8181digestAAAAAAAA");
    insertRow(82, "{}", 0, "8282digestBBBBBBBB");
    insertRow(83, R"({"corvaneProject":"Old"})");
    insertRow(85, R"({"corvaneProject":"Mail"})", 8585);
    std::map<uint64_t, CorvaneDataRef> copies;
    for (uint64_t id : {81, 82, 83, 84, 85}) {
        auto copy = record(id, id == 81 ? keywords({"Plan", "Home"}) : ns::Dictionary{}, id == 85 ? 8585 : 0);
        copy->removeInternalFlag(kCVInternalFlag_saveToDatabase);
        if (id == 84) copy->addInternalFlag(kCVInternalFlag_rereadFromFile);  // its file not read yet
        CVDataLibrary::setTagData(copy, id);
        copies[id] = copy;
    }
    copies[83]->addInternalFlag(kCVInternalFlag_saveToDatabase);  // a change whose save has not run yet

    EXPECT_EQ(CVDataLibrary::letGoOfSavedRecords({"81", "82", "83", "84", "85", "86"}), 2u);
    for (uint64_t id : {81, 82}) {
        EXPECT_FALSE(CVDataLibrary::allTagsByLibraryID()->count(std::to_string(id))) << id;
        EXPECT_EQ(copies[id]->libraryID(), 0u) << id;
        EXPECT_FALSE(copies[id]->isResident()) << id;
    }
    for (uint64_t id : {83, 84, 85}) EXPECT_EQ(entry(std::to_string(id)).record, copies[id]) << id;

    Completed done;
    CVDataLibraryLoading::loadTagsForLibraryIds({"81", "82"}, [&](const CVIdSet& ids) { done.add(ids); });
    ASSERT_TRUE(eventually([&] { return done.count() == 1; }));
    auto loaded = entry("81").record;
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->parsed());
    EXPECT_EQ(loaded->keywords(), (std::vector<std::string>{"Plan", "Home"}));
    EXPECT_EQ(loaded->corvaneID(), "8181digestAAAAAAAA");
    EXPECT_EQ(entry("82").digest, "8282digestBBBBBBBB");

    loaded->setProject(ns::Value("Later"));
    loaded->addInternalFlag(kCVInternalFlag_saveToDatabase);
    CVDBCore::saveTagData(*controller_, loaded);
    waitForDatabase();
    auto stored = CVDBCore::tagDataFromJson(CVDBCore::jsonDataForLibraryID(*controller_, 81), 81, 0);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->project(), "Later");
    EXPECT_EQ(stored->keywords(), (std::vector<std::string>{"Plan", "Home"}));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new cvdbtest::LoggerEnvironment);
    return cvtest::runAllTests();
}
