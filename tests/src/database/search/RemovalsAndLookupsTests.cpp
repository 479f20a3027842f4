// Removal of tag rows, the look-ups by Gmail label, linked calendar item and item uid, and the
// cache's aggregates and uncaching over host messages.
#include "tests/src/database/cache/CacheTestSupport.h"

namespace {

using cachetest::CacheTest;
using cachetest::texts;
using Set = LanyxIndexSet;
using Kind = CVCalendarItemInterface::Kind;

// Each call makes a new object, so two items with the same kind and uid are still different
// pointers; the removal test below relies on that. Without a date the item is undated.
CVCalendarItemRef item(Kind kind, const std::string& uid, std::optional<ns::Date> date = std::nullopt) {
    return std::make_shared<cachetest::Item>(kind, uid, date);
}

class RemovalsAndLookupsTest : public CacheTest {
protected:
    // Sets the save flag on the caller's own record objects, then blocks until the database is
    // done, so that SQL run right after it sees the written rows.
    void save(const std::vector<CorvaneDataRef>& records) {
        for (const auto& r : records) r->addInternalFlag(kCVInternalFlag_saveToDatabase);
        CVDBCore::saveTags(*controller_, records, false);
        waitForDatabase();
    }
    // Reads the table directly, past the cache and the records; the sort lets tests compare whole
    // lists without depending on row order.
    std::vector<std::string> uids() { return rows("select uid from iCalUids order by uid"); }
};

TEST_F(RemovalsAndLookupsTest, RemovalsTakeTheRowAndItsSecondaryRows) {
    struct Case {
        const char* name;
        std::function<void(uint64_t id)> remove;
    };
    // Two ways to the same result: the first removal is given a host message, which addMessage
    // creates for the id, while the second gets just the number.
    const std::vector<Case> cases{
        {"by stored messages",
         [&](uint64_t id) { CVDBCore::removeTagDataForMessages(*controller_, {addMessage(id)}); }},
        {"by one library id", [&](uint64_t id) { CVDBCore::removeTagRecordForLibraryID(*controller_, id); }},
    };
    const ns::Dictionary tags{{kCVKeywordDataKey, texts({"K"})}, {kCVProjectDataKey, "P"}, {kCVNoteDataKey, "n"}};
    save({record(1, tags)});  // a neighbour that must stay
    uint64_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases use ids 11 and 12, so a row left by one removal cannot be mistaken for the
        // other's.
        ++id;
        save({record(id, tags)});
        const std::string where = " where LibraryID = " + std::to_string(id);
        // Proves that the secondary row exists first; otherwise the zero counts after the removal
        // would show nothing.
        ASSERT_EQ(rows("select count(*) from keywords" + where), std::vector<std::string>{"1"});
        c.remove(id);
        waitForDatabase();
        for (const char* table : {"tagdata", "keywords", "projects", "notes"})
            EXPECT_EQ(rows(std::string("select count(*) from ") + table + where), std::vector<std::string>{"0"})
                << table;
        // The neighbour holds the same tags as the removed record, so a delete that matched on tag
        // values instead of the library id would show here.
        EXPECT_EQ(rows("select count(*) from keywords where LibraryID = 1"), std::vector<std::string>{"1"});
    }
    // Nothing to remove is no failure.
    EXPECT_TRUE(CVDBCore::removeTagDataForMessages(*controller_, {}));
    EXPECT_TRUE(CVDBCore::removeTagRecordForLibraryID(*controller_, 404));
    waitForDatabase();
    // Record 1 alone is left: 11 and 12 went in the loop, and removing an empty list or the absent
    // id 404 touched nothing.
    EXPECT_EQ(rows("select LibraryID from tagdata"), std::vector<std::string>{"1"});
}

TEST_F(RemovalsAndLookupsTest, LookUpsByGmailLabelCalendarItemAndUid) {
    auto withTask = record(3), withEvent = record(4);
    withTask->setTasks(CVCalendarItemList{item(Kind::Task, "t1")});
    withEvent->setEvents(CVCalendarItemList{item(Kind::Event, "e1")});
    // The third argument of record is the Gmail message id through which labels reach a row: 5001
    // leads to row 1, 5002 to row 2. Record 5 has neither label nor calendar item and must turn up
    // in no answer below.
    save({record(1, {}, 5001), record(2, {}, 5002), withTask, withEvent, record(5)});
    CVDBCore::setLabelsByGmailMsgId(*controller_, {{"5001", {"Work", "Home"}}, {"5002", {"work-later"}}});
    waitForDatabase();
    // The uid look-up further down returns messages rather than ids, so rows 3 and 4 need host
    // messages to be found.
    addMessage(3);
    addMessage(4);

    // Matching ignores case and takes the percent sign as a wildcard: "work%" finds both Work and
    // work-later, hence rows 1 and 2, while plain "WORK" has to match the whole label and finds
    // row 1. An unknown label gives an empty set.
    const std::vector<std::pair<const char*, Set>> labels{
        {"Work", {1}}, {"WORK", {1}}, {"work%", {1, 2}}, {"home", {1}}, {"Nothing", {}}};
    for (const auto& [label, ids] : labels)
        EXPECT_EQ(CVDBCore::messageIndexesWithGmailLabel(*controller_, label), ids) << label;

    EXPECT_EQ(CVDBCore::messageIndexesWithCalendarItems(*controller_), (Set{3, 4}));

    // The same look-up serves tasks and events; an unknown uid gives an empty list.
    const std::vector<std::pair<const char*, std::vector<uint64_t>>> byUid{{"t1", {3}}, {"e1", {4}}, {"none", {}}};
    for (const auto& [uid, ids] : byUid) {
        std::vector<uint64_t> found;
        for (const auto& m : CVDBCore::messagesWithCalItemWithUID(*controller_, uid)) found.push_back(m->libraryID());
        EXPECT_EQ(found, ids) << uid;
    }
}

TEST_F(RemovalsAndLookupsTest, RemovedCalendarItemsLeaveTheRecordAndTheDatabase) {
    auto t1 = item(Kind::Task, "t1"), t2 = item(Kind::Task, "t2"), e1 = item(Kind::Event, "e1");
    auto r = record(7);
    r->setTasks(CVCalendarItemList{t1, t2});
    r->setEvents(CVCalendarItemList{e1});
    save({r});
    ASSERT_EQ(uids(), (std::vector<std::string>{"e1", "t1", "t2"}));

    r->removeTasks({t1, item(Kind::Task, "t1")});  // an equal-looking item that is not linked changes nothing
    r->removeEvents({e1});
    EXPECT_EQ(r->tasks(), (std::optional<CVCalendarItemList>{CVCalendarItemList{t2}}));
    // Accepts both an absent list and an empty one, since the last event has been removed.
    EXPECT_TRUE(r->events().value_or(CVCalendarItemList{}).empty());
    // The second save brings the uid table in line with the shortened lists: t1 and e1 go, t2
    // stays.
    save({r});
    EXPECT_EQ(uids(), std::vector<std::string>{"t2"});
    // One remaining task is enough to keep row 7 among those with calendar items.
    EXPECT_EQ(CVDBCore::messageIndexesWithCalendarItems(*controller_), Set{7});
}

TEST_F(RemovalsAndLookupsTest, UncachingDropsTheEntriesAndTheirGmailCopies) {
    // Records 1 and 2 share Gmail id 77, so the cache's Gmail look-up holds two records under one
    // key.
    auto a = record(1, {}, 77), b = record(2, {}, 77), c = record(3);
    for (const auto& r : {a, b, c}) CVDataLibrary::setTagData(r, r->libraryID());
    // Message 9 was never cached; passing it must do no harm to the others.
    CVDataLibrary::uncacheMessages({addMessage(1), addMessage(3), addMessage(9)});

    EXPECT_FALSE(CVDataLibrary::residentTagDataForLibraryID(1));
    EXPECT_FALSE(CVDataLibrary::residentTagDataForLibraryID(3));
    // The test's own pointer keeps the record alive, so its resident mark has to be cleared as
    // well as its cache entry.
    EXPECT_FALSE(a->isResident());
    EXPECT_EQ(CVDataLibrary::residentTagDataForLibraryID(2), b);
    // Uncaching record 1 takes it out of the shared Gmail entry without dropping the entry, which
    // still answers with record 2.
    EXPECT_EQ(CVDataLibrary::tagDataForGmailMessageID(77), (std::optional<std::vector<CorvaneDataRef>>{{b}}));
}

TEST_F(RemovalsAndLookupsTest, AggregatesOverMessages) {
    // In time order these are early, d1, d2, d3, so each expected earliest date below can be told
    // from the other candidates.
    const ns::Date d1 = ns::Date::fromUnix(1700000000), d2 = ns::Date::fromUnix(1700100000),
                   d3 = ns::Date::fromUnix(1700200000), early = ns::Date::fromUnix(1600000000);
    struct Tagged {
        ns::Dictionary tags{};
        CVCalendarItemList tasks{}, events{};
        uint64_t flags = 0;  // the host message's
    };
    struct Case {
        const char* name;
        std::vector<Tagged> messages;
        std::vector<std::string> keywords, projects;
        std::optional<ns::Date> earliest;
        std::optional<std::string> subject;
    };
    // The earliest date is the minimum over follow-up dates, task due dates and event starts: with
    // d3 as follow-up, d2 on a task and d1 on an event, the answer is d1. A note becomes the
    // subject when its as-subject flag is set, so "plain note" is passed over. In the last case
    // the deleted message holds the earliest date of all, yet d3 from the kept one wins.
    const std::vector<Case> cases{
        {"untagged", {{}, {}}, {}, {}, std::nullopt, std::nullopt},
        {"follow-up dates, notes and one shown as subject",
         {{{{kCVKeywordDataKey, texts({"A", "B"})}, {kCVProjectDataKey, "P"}, {kCVTickleDateDataKey, d3}}},
          {{{kCVNoteDataKey, "plain note"}, {kCVTickleDateDataKey, d2}}},
          {{{kCVKeywordDataKey, texts({"C"})}, {kCVNoteDataKey, "as subject"}, {kCVNoteAsSubjectDataKey, true}}}},
         {"A", "B", "C"},
         {"P"},
         d2,
         "as subject"},
        {"a to-do's due date and an event's start count",
         {{{{kCVTickleDateDataKey, d3}}, {item(Kind::Task, "t", d2)}}, {{}, {}, {item(Kind::Event, "e", d1)}}},
         {},
         {},
         d1,
         std::nullopt},
        {"deleted messages are left out",
         {{{{kCVProjectDataKey, "Kept"}, {kCVTickleDateDataKey, d3}}},
          {{{kCVProjectDataKey, "Gone"},
            {kCVKeywordDataKey, texts({"Gone"})},
            {kCVTickleDateDataKey, early},
            {kCVNoteDataKey, "gone"},
            {kCVNoteAsSubjectDataKey, true}},
           {},
           {},
           mail::kMessageFlagDeleted}},
         {},
         {"Kept"},
         d3,
         std::nullopt},
    };
    // Ids run on across cases, from 101 to 109, so a record cached by an earlier case is never
    // read by a later one.
    uint64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mail::MessageList messages;
        for (const auto& m : c.messages) {
            ++id;
            auto r = record(id, m.tags);
            // The setters are skipped for empty lists, so a message without items keeps a record
            // whose lists were never set.
            if (!m.tasks.empty()) r->setTasks(m.tasks);
            if (!m.events.empty()) r->setEvents(m.events);
            CVDataLibrary::setTagData(r, id);
            // The deleted flag sits on the host message, not on the record, so the aggregates have
            // to look at both.
            messages.push_back(addMessage(id, "", m.flags));
        }
        EXPECT_EQ(CVDataLibrary::keywordsForMessages(messages), c.keywords);
        EXPECT_EQ(CVDataLibrary::projectsForMessages(messages), c.projects);
        EXPECT_EQ(CVDataLibrary::earliestDueDateForMessages(messages), c.earliest);
        EXPECT_EQ(CVDataLibrary::alternateSubjectForMessages(messages), c.subject);
    }
}

}  // namespace
