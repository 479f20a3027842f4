// The process-wide tag cache: misses, placeholders, promotion, replacement, Gmail map, emptying,
// aggregates and the change notice.
#include <thread>

#include "tests/src/database/cache/CacheTestSupport.h"
#include "tests/support/TestMain.h"

namespace {

using cachetest::CacheTest;
using cachetest::NoticeCounter;

// True as soon as one bit of flag is set, so a mask of several bits passes on a single match.
// Where exact bits matter, as in PlaceholdersNeverReplaceAValue, the masked value is compared
// instead.
bool hasFlag(const CorvaneDataRef& r, int64_t flag) { return (r->internalFlags() & flag) != 0; }

// The fixture's installed services only note the ids they are asked for, in loads() and scans(),
// and bring no data back. The test therefore plays the database's part itself, handing the loaded
// record to updateTagDataCacheWithDictionary.
TEST_F(CacheTest, MissAnswersAPlaceholderAndStartsALoadAndAScan) {
    struct Case {
        bool readFromLibrary;
        // How much loads() is to grow in this case, not its total length.
        std::size_t loads;
    };
    uint64_t id = 100;
    for (const Case& c : {Case{true, 1}, Case{false, 0}}) {
        SCOPED_TRACE(c.readFromLibrary);
        // Each case takes a new id (101, then 102), so the second case is a miss again and not a
        // hit on the first case's entry.
        auto message = addMessage(++id);
        // The noted loads pile up over both cases, so only the difference from here is compared.
        const std::size_t loadsBefore = loads().size();
        auto placeholder = CVDataLibrary::tagDataForMessage(message, c.readFromLibrary);
        ASSERT_TRUE(placeholder);
        EXPECT_TRUE(hasFlag(placeholder, kCVInternalFlag_rereadFromFile));
        EXPECT_TRUE(placeholder->isResident());
        EXPECT_FALSE(hasFlag(placeholder, kCVInternalFlag_saveToFile));
        EXPECT_FALSE(placeholder->hasTagData());
        EXPECT_EQ(loads().size() - loadsBefore, c.loads);
        // A second look-up is a hit: the same record, no further load.
        EXPECT_EQ(CVDataLibrary::tagDataForMessage(message, c.readFromLibrary), placeholder);
        EXPECT_EQ(loads().size() - loadsBefore, c.loads);

        // The per-thread scan queue hands the id to the message-file scan.
        CVThreadQueue::scanQueuedEmlxFilesImmediately();
        EXPECT_EQ(scans().back(), std::to_string(id));

        // The database load's result replaces the placeholder, which is detached.
        auto loaded = std::make_shared<CorvaneData>(id, ns::Dictionary{{kCVProjectDataKey, "Alpha"}}, std::nullopt);
        loaded->addInternalFlag(kCVInternalFlag_loadedFromDatabase);
        CVDataLibrary::updateTagDataCacheWithDictionary({{std::to_string(id), CVTagCacheEntry::of(loaded)}});
        EXPECT_EQ(CVDataLibrary::tagDataForMessage(message), loaded);
        EXPECT_TRUE(loaded->isResident());
        // A detached record shows two signs: its library id is 0 and its resident flag is off. The
        // replacement tests below check the same pair.
        EXPECT_EQ(placeholder->libraryID(), 0u);
        EXPECT_FALSE(placeholder->isResident());
    }
}

// An entry can hold just a digest, with no record behind it. The first look-up has to make the
// record, taking its corvaneID from the digest and its library id from the table key. The table is
// inspected before that look-up, while the entry still has no record.
TEST_F(CacheTest, DigestOnlyEntryBecomesOneRecordAtItsFirstLookUp) {
    CVDataLibrary::updateTagDataCacheWithDictionary({{"7", CVTagCacheEntry::digestOnly("ABCD1234567890abcd")}});
    auto table = CVDataLibrary::allTagsByLibraryID();
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->at("7").record);

    auto record = CVDataLibrary::residentTagDataForLibraryID(7);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->corvaneID(), "ABCD1234567890abcd");
    EXPECT_EQ(record->libraryID(), 7u);
    EXPECT_TRUE(record->isInCorvaneDatabase());
    EXPECT_TRUE(record->isResident());
    EXPECT_FALSE(record->hasTagData());
    // Looking up by message must give the very record made by the look-up by id; a second record
    // for one entry would split later edits between two objects.
    EXPECT_EQ(CVDataLibrary::tagDataForMessage(addMessage(7)), record);
}

// Four readers race to turn the same 500 digest entries into records while this thread adds ids
// 501 to 1000. Whichever reader comes first, all of them must end up with the same record for an
// id.
TEST_F(CacheTest, ReadersOnManyThreadsGetOneRecordPerEntryWhileTheTableChanges) {
    constexpr uint64_t kEntries = 500;
    CVTagTable digests;
    for (uint64_t id = 1; id <= kEntries; ++id)
        digests[std::to_string(id)] = CVTagCacheEntry::digestOnly("D" + std::to_string(id));
    CVDataLibrary::updateTagDataCacheWithDictionary(digests);

    // One list per reader, so the threads share no element and need no lock here. The extra slot
    // lets an id serve as the index; slot 0 stays unused.
    std::vector<std::vector<CorvaneDataRef>> seen(4, std::vector<CorvaneDataRef>(kEntries + 1));
    std::vector<std::thread> readers;
    for (auto& mine : seen)
        readers.emplace_back([&mine] {
            for (uint64_t id = 1; id <= kEntries; ++id) mine[id] = CVDataLibrary::residentTagDataForLibraryID(id);
        });
    // A writer at the same time, on other keys.
    for (uint64_t id = kEntries + 1; id <= 2 * kEntries; ++id)
        CVDataLibrary::setTagData(std::make_shared<CorvaneData>(id, ns::Dictionary{}, std::nullopt), id);
    // The lists in seen may be read only after the joins; before them the readers could still be
    // writing.
    for (auto& reader : readers) reader.join();

    for (uint64_t id = 1; id <= kEntries; ++id) {
        auto record = CVDataLibrary::residentTagDataForLibraryID(id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->corvaneID(), "D" + std::to_string(id));
        // Compares pointers, not contents: two equal records for one id would fail here.
        for (const auto& mine : seen) EXPECT_EQ(mine[id], record) << id;
    }
    // 500 promoted entries and 500 added ones make 1000. A smaller table would mean that a
    // promotion had overwritten a writer's addition.
    EXPECT_EQ(CVDataLibrary::allTagsByLibraryID()->size(), 2 * kEntries);
}

TEST_F(CacheTest, HandingOverReplacesAndDetachesOnlyAnotherRecord) {
    auto first = record(5);
    CVDataLibrary::setTagData(first, 5);
    // Handing over the same record again must not treat it as the one being replaced, which would
    // detach it and set its library id to 0.
    CVDataLibrary::setTagData(first, 5);
    EXPECT_TRUE(first->isResident());
    EXPECT_EQ(first->libraryID(), 5u);

    // The same library id but another object: identity decides whether the earlier record is
    // detached.
    auto second = record(5);
    CVDataLibrary::setTagData(second, 5);
    EXPECT_EQ(CVDataLibrary::residentTagDataForLibraryID(5), second);
    EXPECT_EQ(first->libraryID(), 0u);
    EXPECT_FALSE(first->isResident());

    // Ignored: id 0 and no record.
    CVDataLibrary::setTagData(record(6), 0);
    CVDataLibrary::setTagData(nullptr, 6);
    // Neither ignored call may leave anything under id 6, although the record passed with id 0
    // carries 6 as its own library id.
    EXPECT_FALSE(CVDataLibrary::residentTagDataForLibraryID(6));
    EXPECT_FALSE(CVDataLibrary::tagDataForMessageWithLibraryID(0));
    EXPECT_FALSE(CVDataLibrary::tagDataForMessageWithLibraryID(kCVInvalidLibraryID));
}

// The three ids stand for the three states a key can be in: 1 holds a record, 2 only a digest, and
// 3 nothing. Only 3 may receive a placeholder.
TEST_F(CacheTest, PlaceholdersNeverReplaceAValue) {
    auto present = record(1);
    CVDataLibrary::setTagData(present, 1);
    CVDataLibrary::updateTagDataCacheWithDictionary({{"2", CVTagCacheEntry::digestOnly("digest")}});
    CVDataLibrary::createPlaceHoldersForMessageIDs({"1", "2", "3"});

    EXPECT_EQ(CVDataLibrary::residentTagDataForLibraryID(1), present);
    EXPECT_EQ(CVDataLibrary::residentTagDataForLibraryID(2)->corvaneID(), "digest");
    auto placeholder = CVDataLibrary::residentTagDataForLibraryID(3);
    ASSERT_TRUE(placeholder);
    // Masks three flags and expects two, so this also proves that saveToFile is clear. Other flags
    // are left out of the comparison.
    EXPECT_EQ(placeholder->internalFlags() &
                  (kCVInternalFlag_rereadFromFile | kCVInternalFlag_resident | kCVInternalFlag_saveToFile),
              kCVInternalFlag_rereadFromFile | kCVInternalFlag_resident);
}

TEST_F(CacheTest, LoadsAndScansKeepARecordWithUnsavedChangesAndAnImportReplacesIt) {
    struct Case {
        const char* name;
        // Puts the live record into the state under test, after the marks for saving have been
        // cleared.
        std::function<void(const CorvaneDataRef&)> mark;
        // Whether the live record is to survive both the database load and the file scan.
        bool kept;
    };
    const std::vector<Case> cases{
        {"flag 1", [](const CorvaneDataRef& r) { r->addInternalFlag(kCVInternalFlag_saveToDatabase); }, true},
        {"queued", [](const CorvaneDataRef& r) { r->setQueuedForSave(true); }, true},
        {"saved", [](const CorvaneDataRef&) {}, false},
    };
    uint64_t id = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        auto live = std::make_shared<CorvaneData>(id, ns::Dictionary{{kCVProjectDataKey, "Edited"}}, std::nullopt);
        CVDataLibrary::setTagData(live, id);
        // Both marks are cleared so that every case starts from a saved record and c.mark alone
        // makes the difference.
        live->removeInternalFlag(kCVInternalFlag_saveToDatabase);
        live->setQueuedForSave(false);
        c.mark(live);

        auto fromDatabase = std::make_shared<CorvaneData>(id, ns::Dictionary{{kCVProjectDataKey, "Old"}}, std::nullopt);
        CVDataLibrary::updateTagDataCacheWithDictionary({{std::to_string(id), CVTagCacheEntry::of(fromDatabase)}});
        auto fromFile = std::make_shared<CorvaneData>(id, ns::Dictionary{{kCVProjectDataKey, "File"}}, std::nullopt);
        CVDataLibrary::importScannedTagData({fromFile});

        auto current = CVDataLibrary::residentTagDataForLibraryID(id);
        EXPECT_EQ(current == live, c.kept);
        EXPECT_EQ(live->isResident(), c.kept);
        if (!c.kept) {
            // For the saved record the load wins and the scan that follows does not: the cache
            // holds "Old", not "File". A scan's record does not push out a record that the
            // database has just supplied.
            EXPECT_EQ(current, fromDatabase);
        }

        // An import is newer than any change still on its way: it takes the record's place, and the
        // record let go of has no row left to write over the import's.
        auto imported = std::make_shared<CorvaneData>(id, ns::Dictionary{{kCVProjectDataKey, "Import"}}, std::nullopt);
        CVDataLibrary::_importFromTagDataArray({imported});
        EXPECT_EQ(CVDataLibrary::residentTagDataForLibraryID(id), imported);
        // In the "saved" case the load had already detached the live record; in the other two it
        // is the import that must do so, despite the unsaved change.
        EXPECT_FALSE(live->isResident());
        EXPECT_EQ(live->libraryID(), 0u);
    }
}

// A scan's record takes the edits of the placeholder it is to replace. A change set on the
// placeholder after that (and saved already) is not dropped by the import: that placeholder stays,
// holding it; the other's record takes its place with the edits it took.
TEST_F(CacheTest, AScansImportKeepsAPlaceholderChangedAfterItsEditsWereTaken) {
    CVDataLibrary::createPlaceHoldersForMessageIDs({"61", "62"});
    // Imitates a finished save. With both marks gone, the rule that protects unsaved changes
    // cannot keep the placeholder, so only the change count can.
    auto saved = [](const CorvaneDataRef& r) {
        r->removeInternalFlag(kCVInternalFlag_saveToDatabase);
        r->setQueuedForSave(false);
    };
    CVDataLibrary::EditsTaken taken;
    std::vector<CorvaneDataRef> scanned;
    std::vector<CorvaneDataRef> placeholders;
    for (uint64_t id : {61, 62}) {
        auto placeholder = CVDataLibrary::residentTagDataForLibraryID(id);
        ASSERT_TRUE(placeholder);
        placeholder->setProject(ns::Value("Edited"));
        saved(placeholder);
        auto fromFile =
            std::make_shared<CorvaneData>(id, ns::Dictionary{{kCVNoteDataKey, "From the file"}}, std::nullopt);
        // Notes which record the edits came from and its change count at that moment. The count is
        // read before the edits are taken, so a change slipping in between would show as a higher
        // count rather than be lost.
        taken[id] = {placeholder.get(), placeholder->tagChangeCount()};
        fromFile->takeTagEditsOf(*placeholder);
        scanned.push_back(fromFile);
        placeholders.push_back(placeholder);
    }
    // Raises the change count of 61 past the one noted in taken, while 62 stays at its noted
    // count. That is the only difference between the two.
    placeholders[0]->setKeywords(std::vector<std::string>{"Later"});
    saved(placeholders[0]);
    CVDataLibrary::importScannedTagData(scanned, taken);

    EXPECT_EQ(CVDataLibrary::residentTagDataForLibraryID(61), placeholders[0]);
    EXPECT_EQ(placeholders[0]->keywords(), std::vector<std::string>{"Later"});
    auto replaced = CVDataLibrary::residentTagDataForLibraryID(62);
    EXPECT_EQ(replaced, scanned[1]);
    // The file's record held only a note, so this project can only have come from takeTagEditsOf.
    EXPECT_EQ(replaced->project(), std::optional<std::string>("Edited"));
}

TEST_F(CacheTest, GmailMapAnswersTheCachedCopies) {
    EXPECT_FALSE(CVDataLibrary::tagDataForGmailMessageID(0));
    // The record's designated form registers its library id under its Gmail id.
    auto copyA = record(21, {}, 900);
    // Shares Gmail id 900 but is never handed to the cache, so the answer below must list copyA
    // alone.
    auto copyB = record(22, {}, 900);
    CVDataLibrary::setTagData(copyA, 21);
    auto found = CVDataLibrary::tagDataForGmailMessageID(900);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::vector<CorvaneDataRef>{copyA});

    // Ids without a table value are skipped: an empty list, not none.
    CVDataLibrary::updateGzezeDudDataCacheWithDictionary({{"901", {"77"}}});
    ASSERT_TRUE(CVDataLibrary::tagDataForGmailMessageID(901));
    EXPECT_TRUE(CVDataLibrary::tagDataForGmailMessageID(901)->empty());
    // 900 and 901 are both known to the map, 901 even with an empty answer, so only 902 still
    // needs a load.
    EXPECT_EQ(CVDataLibrary::tagsNeedingLoadForGmailMessageIds({"900", "901", "902"}), std::vector<std::string>{"902"});
}

// The answer keeps the order of the messages and leaves no gap for message 2. Unlike
// tagDataForMessage, this look-up must not create a placeholder on a miss, which the last line
// checks.
TEST_F(CacheTest, TagDataForMessagesSkipsMessagesWithoutAnEntry) {
    CVDataLibrary::setTagData(record(1), 1);
    CVDataLibrary::setTagData(record(3), 3);
    auto found = CVDataLibrary::tagDataForMessages({addMessage(1), addMessage(2), addMessage(3)});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->libraryID(), 1u);
    EXPECT_EQ(found[1]->libraryID(), 3u);
    EXPECT_FALSE(CVDataLibrary::residentTagDataForLibraryID(2));
}

TEST_F(CacheTest, RecacheDetachesEveryRecordAndAnnouncesTheReload) {
    auto a = record(1);
    CVDataLibrary::setTagData(a, 1);
    // Both counters must exist before the recache, since an observer sees only what is posted
    // after it is added. The notices are read without draining the main thread, so recacheAllTags
    // has to post them before it returns.
    NoticeCounter loaded(kCVTagsWereLoadedForMessagesNotification);
    NoticeCounter reloaded(kCVTagsWereReloadedNotification);
    CVDataLibrary::recacheAllTags();

    EXPECT_EQ(a->libraryID(), 0u);
    EXPECT_FALSE(a->isResident());
    // After emptying there is no table at all, rather than an empty one.
    EXPECT_FALSE(CVDataLibrary::allTagsByLibraryID());
    ASSERT_EQ(loaded.notes().size(), 1u);
    // With no user info the notice names no messages, as the reload concerns the whole cache.
    EXPECT_TRUE(loaded.notes()[0].userInfo.empty());
    EXPECT_EQ(reloaded.notes().size(), 1u);
    auto next = CVDataLibrary::tagDataForMessage(addMessage(1));
    EXPECT_NE(next, a);
    EXPECT_TRUE(next->internalFlags() & kCVInternalFlag_rereadFromFile);
}

TEST_F(CacheTest, AggregatesSkipDeletedMessages) {
    struct Case {
        // A null priority means that the tag is left out of the record altogether.
        std::vector<std::pair<ns::Value, uint64_t>> priorities;  // priority, message flags
        std::optional<int64_t> highest;
    };
    // In the last case the 5 belongs to a deleted message, so the answer falls to 2. Without any
    // priority the answer is none, not 0.
    const std::vector<Case> cases{
        {{{ns::Value(), 0}, {ns::Value(), 0}}, std::nullopt},
        {{{ns::Value(2), 0}, {ns::Value(5), 0}}, 5},
        {{{ns::Value(2), 0}, {ns::Value(5), mail::kMessageFlagDeleted}}, 2},
    };
    uint64_t id = 300;
    for (const auto& c : cases) {
        mail::MessageList messages;
        for (const auto& [priority, flags] : c.priorities) {
            ++id;
            ns::Dictionary tags{{kCVKeywordDataKey, cachetest::texts({"K"})}};
            if (!priority.isNull()) tags[kCVPriorityDataKey] = priority;
            CVDataLibrary::setTagData(record(id, tags), id);
            messages.push_back(addMessage(id, "", flags));
        }
        EXPECT_EQ(CVDataLibrary::highestPriorityForMessages(messages), c.highest);
        // Every message carries the same keyword "K" and repeats are not merged, so the expected
        // sizes are 2, 2 and 1.
        EXPECT_EQ(CVDataLibrary::keywordsForMessages(messages).size(),
                  std::count_if(c.priorities.begin(), c.priorities.end(),
                                [](const auto& p) { return (p.second & mail::kMessageFlagDeleted) == 0; }));
    }
}

TEST_F(CacheTest, ChangeNoticeIsPostedOnceOnTheMainThreadForRecordsThatOweOne) {
    auto owes = record(1);
    auto quiet = record(2);
    CVDataLibrary::setTagData(owes, 1);
    CVDataLibrary::setTagData(quiet, 2);
    // Set after the hand-over, so that the test and not the caching decides which record owes a
    // notice.
    owes->setNeedsNotification(true);
    quiet->setNeedsNotification(false);
    mail::MessageList messages{addMessage(1), addMessage(2)};

    NoticeCounter changed(kCVTagsDidChangeForMessagesNotification);
    // Asks twice from another thread before the main thread has run its queue; the two requests
    // must end as one notice.
    std::thread worker([&] {
        CVDataLibrary::notifyTagsDidChangeForMessages(messages);
        CVDataLibrary::notifyTagsDidChangeForMessages(messages);
    });
    worker.join();
    EXPECT_TRUE(changed.notes().empty());  // not before the main thread runs
    drainMainThread();
    // notes() returns a copy, so it is kept in a local: the reference list below points into it.
    const auto notes = changed.notes();
    ASSERT_EQ(notes.size(), 1u);
    const auto& list = notes[0].userInfo.at(kCVMessagesUserInfoKey).asArray();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(mail::messageFromRef(list[0].asObject<void>()), messages[0]);
    // Posting settles the debt, so a later request would not announce the same change again.
    EXPECT_FALSE(owes->needsNotification());
}

TEST_F(CacheTest, RecordsReadTheirMessageFilesThroughTheCache) {
    // This text is 50 bytes long, so the file below starts with the line "50". That count tells
    // the reader where the message ends and the property list begins.
    const std::string message = "Message-ID: <f1@example.org>\nSubject: hello\n\nbody\n";
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>corvane</key><dict>"
        "<key>corvaneProject</key><string>Alpha</string></dict><key>gmailMessageID</key><integer>77</integer>"
        "</dict></plist>\n";
    // The library id comes from the file name: "123.emlx" gives 123.
    const std::string path = home_ + "/123.emlx";
    ASSERT_TRUE(ns::writeFileAtomically(path, std::to_string(message.size()) + "\n" + message + plist, nullptr));

    auto r = CorvaneData::fromEmlxFileAtPath(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->libraryID(), 123u);
    EXPECT_EQ(r->gmailMsgID(), 77u);
    EXPECT_EQ(r->project(), "Alpha");
    // The file holds no such id, yet the record must have one, of 18 characters like the digest
    // "ABCD1234567890abcd" used above.
    EXPECT_EQ(r->corvaneID()->size(), 18u);
    EXPECT_EQ(r->messageIDHeader(), "<f1@example.org>");
}

}  // namespace

// The logger environment is added before the tests run, so its SetUp comes ahead of the first
// fixture. GoogleTest takes ownership of the pointer and deletes it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new cvdbtest::LoggerEnvironment);
    return cvtest::runAllTests();
}
