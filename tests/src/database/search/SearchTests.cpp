// Tag searches and lists: the keyword and project indexes with their match options, the follow-up
// groups on a fixed clock, the criterion query runner and the Gmail label writes.
#include <stdlib.h>

#include <atomic>
#include <functional>

#include "tests/src/database/cache/CacheTestSupport.h"
#include "tests/support/TestMain.h"
#include "tests/support/ThreadGuards.h"

namespace {

using cachetest::CacheTest;
using cachetest::texts;
using Set = LanyxIndexSet;

// Fixture with four rows, each found in a different way: row 1 by keyword and project, row 2
// through a Gmail label alone, row 3 by two keywords, a project and a note, row 4 by nothing but a
// priority. Tests count on these ids and add their own rows beside them.
class SearchTest : public CacheTest {
protected:
    // The base set-up runs first because the saves need its controller. Row 2 is saved without
    // tags but with Gmail id 5001, and the label "urgent" set for that id is what makes it answer
    // keyword searches. The final wait makes the rows visible to the test body.
    void SetUp() override {
        CacheTest::SetUp();
        std::vector<CorvaneDataRef> records{
            record(1, {{kCVKeywordDataKey, texts({"Urgent"})}, {kCVProjectDataKey, "Alpha"}}),
            record(2, {}, 5001),
            record(3, {{kCVKeywordDataKey, texts({"General", "Home"})},
                       {kCVProjectDataKey, "alpha beta"},
                       {kCVNoteDataKey, "see below"}}),
            record(4, {{kCVPriorityDataKey, 1}}),
        };
        CVDBCore::saveTags(*controller_, records, false);
        CVDBCore::setLabelsByGmailMsgId(*controller_, {{"5001", {"urgent"}}});
        waitForDatabase();
    }
    // The fixed clock is static state, so it is released here even when a test stopped early at a
    // failed assertion.
    void TearDown() override {
        ns::Clock::setNowForTesting(std::nullopt);
        CacheTest::TearDown();
    }
};

TEST_F(SearchTest, KeywordsAndGmailLabelsShareOneCaseFreeIndex) {
    struct Case {
        const char* text;
        uint64_t options;
        // No value and an empty set are different answers: an exact match on an unknown keyword
        // gives no value, while the other fruitless searches in the table give an empty set.
        std::optional<Set> ids;
    };
    // "gen" is inside both Urgent and General, so a contains search finds rows 1, 2 and 3, but a
    // begins-with search finds just General on row 3. The match-any option ignores the text and
    // returns the rows that have a keyword or label. Option 5 finds nothing even for a text that
    // exists, and an empty text matches nothing rather than everything.
    const std::vector<Case> cases{
        {"urgent", CVDBCore::kCVMatchEquals, Set{1, 2}},    {"gen", CVDBCore::kCVMatchContains, Set{1, 2, 3}},
        {"gen", CVDBCore::kCVMatchBeginsWith, Set{3}},      {"ENT", CVDBCore::kCVMatchEndsWith, Set{1, 2}},
        {"x", CVDBCore::kCVMatchAny, Set{1, 2, 3}},         {"urgent", 5, Set{}},
        {"nobody", CVDBCore::kCVMatchEquals, std::nullopt}, {"", CVDBCore::kCVMatchContains, Set{}},
    };
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract search" : "connection's index");
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(abstract), "useAbstractSearch");
        // Drops the index left by the previous pass; otherwise the second pass would be answered
        // from it and the other way of reading would go untested.
        controller_->setKeywordCache(nullptr);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.options));
            EXPECT_EQ(CVDBCore::messageIndexesWithKeyword(*controller_, c.text, c.options), c.ids);
        }
        // The absence searches start from all rows and subtract the matches: an unknown keyword
        // subtracts nothing, and "URGENT" subtracts row 1 by keyword and row 2 by label, leaving 3
        // and 4.
        EXPECT_EQ(CVDBCore::messageIndexesWithoutKeyword(*controller_, "nobody"), (Set{1, 2, 3, 4}));
        EXPECT_EQ(CVDBCore::messageIndexesWithoutKeyword(*controller_, "URGENT"), (Set{3, 4}));
        // A Gmail label counts as a keyword here, so row 2 is not listed although its own tags are
        // empty.
        EXPECT_EQ(CVDBCore::messageIndexesWithNoKeywords(*controller_), Set{4});
    }
}

TEST_F(SearchTest, ProjectsAndTheirAbsence) {
    EXPECT_EQ(CVDBCore::messageIndexesWithProject(*controller_, "ALPHA", CVDBCore::kCVMatchEquals), Set{1});
    EXPECT_EQ(CVDBCore::messageIndexesWithProject(*controller_, "alpha", CVDBCore::kCVMatchContains), (Set{1, 3}));
    EXPECT_EQ(CVDBCore::messageIndexesWithProject(*controller_, "Omega", CVDBCore::kCVMatchEquals), std::nullopt);
    // The absence search compares whole names, so row 3 with "alpha beta" stays in, although a
    // contains search for "alpha" finds it.
    EXPECT_EQ(CVDBCore::messageIndexesWithoutProject(*controller_, "alpha"), (Set{2, 3, 4}));
    EXPECT_EQ(CVDBCore::messageIndexesWithNoProject(*controller_), (Set{2, 4}));
    // The lists are sorted and keep the stored spelling. The label "urgent" is returned by the
    // label list, apart from the keyword "Urgent".
    EXPECT_EQ(CVDBCore::allProjects(*controller_), (std::vector<std::string>{"Alpha", "alpha beta"}));
    EXPECT_EQ(CVDBCore::allKeywords(*controller_), (std::vector<std::string>{"General", "Home", "Urgent"}));
    EXPECT_EQ(CVDBCore::allGmailLabels(*controller_), std::vector<std::string>{"urgent"});
    EXPECT_EQ(CVDBCore::allNotes(*controller_), std::vector<std::string>{"see below"});
}

TEST_F(SearchTest, CachedIndexesKeepDeletedRowsUntilASaveDropsThem) {
    // These two reads build the keyword and project indexes, so that the later searches are
    // answered from cached ones. Option 0 acts as a whole-name match here.
    ASSERT_EQ(CVDBCore::messageIndexesWithKeyword(*controller_, "home", 0), Set{3});
    ASSERT_EQ(CVDBCore::messageIndexesWithProject(*controller_, "alpha beta", 0), Set{3});
    CVDBCore::removeTagRecordForLibraryIndexes(*controller_, {3});
    waitForDatabase();
    EXPECT_EQ(CVDBCore::allLibraryIndexes(*controller_), (Set{1, 2, 4}));
    // Row 3 is already gone from the table, but the index built above still names it; callers can
    // see such an id until the next save.
    EXPECT_EQ(CVDBCore::messageIndexesWithKeyword(*controller_, "home", 0), Set{3});

    // The new record has both a keyword and a project because an index sheds deleted rows when a
    // save writes to that same index.
    auto r = record(9, {{kCVKeywordDataKey, texts({"Later"})}, {kCVProjectDataKey, "Beta"}});
    CVDBCore::saveTags(*controller_, {r}, false);
    waitForDatabase();
    // With row 3 dropped, nothing has the keyword any more, so its entry vanishes and the answer
    // is no value, not an empty set.
    EXPECT_EQ(CVDBCore::messageIndexesWithKeyword(*controller_, "home", 0), std::nullopt);
    EXPECT_EQ(CVDBCore::messageIndexesWithProject(*controller_, "alpha beta", 0), std::nullopt);
    EXPECT_EQ(CVDBCore::messageIndexesWithKeyword(*controller_, "later", 0), Set{9});
}

TEST_F(SearchTest, ReplacingGmailLabelsDropsTheKeywordIndex) {
    // Builds the index first, so the checks below show that the label write made it out of date.
    ASSERT_EQ(CVDBCore::messageIndexesWithKeyword(*controller_, "urgent", 0), (Set{1, 2}));
    // Row 2 moves from "urgent" to "Later" through id 5001. The keys "0" and the non-numeric one
    // must store no label, and the latter is also logged.
    CVDBCore::setLabelsByGmailMsgId(*controller_, {{"5001", {"Later"}}, {"0", {"Ignored"}}, {"1) or (1=1", {"Bad"}}});
    waitForDatabase();
    // Row 1 stays because its "Urgent" is a keyword of its own, which replacing labels does not
    // touch.
    EXPECT_EQ(CVDBCore::messageIndexesWithKeyword(*controller_, "urgent", 0), Set{1});
    EXPECT_EQ(CVDBCore::messageIndexesWithKeyword(*controller_, "later", 0), Set{2});
    EXPECT_EQ(CVDBCore::allGmailLabels(*controller_), std::vector<std::string>{"Later"});
    EXPECT_TRUE(cvdbtest::logContains("1) or (1=1"));
}

// Searches on another thread (as the tag mailboxes' recount runs) while saves change a keyword and a
// project: once the saves are done, the indexes answer the last of them, never one a search built
// just before a save and kept after it.
TEST_F(SearchTest, IndexesBuiltWhileSavesRunAnswerTheLastSave) {
    // The clash depends on timing, so many rounds give it many chances to occur.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> stop{false};
        // The second callable ends the search loop; without it the thread would run on and the
        // join would not return.
        cvtest::JoinedThread searcher(
            [&] {
                while (!stop) {
                    CVDBCore::messageIndexesByKeywords(*controller_);
                    CVDBCore::messageIndexesByProjects(*controller_);
                }
            },
            [&] { stop = true; });
        for (int step = 0; step < 3; ++step) {
            // A name such as R3S2 is used once in the whole test, so a match can only come from an
            // index that includes that very save.
            const std::string name = "R" + std::to_string(round) + "S" + std::to_string(step);
            CVDBCore::saveTags(*controller_,
                               {record(4, {{kCVKeywordDataKey, texts({name.c_str()})}, {kCVProjectDataKey, name}})},
                               false);
            waitForDatabase();
        }
        // The searcher must have finished before the checks, so that what they read is the index
        // it left behind and not one it is still replacing.
        searcher.join();
        const std::string last = "R" + std::to_string(round) + "S2";
        EXPECT_EQ(CVDBCore::messageIndexesWithKeyword(*controller_, last, CVDBCore::kCVMatchEquals), Set{4});
        EXPECT_EQ(CVDBCore::messageIndexesWithProject(*controller_, last, CVDBCore::kCVMatchEquals), Set{4});
        // Stops at the first bad round instead of repeating the same failure for the rest.
        if (HasFailure()) return;
    }
}

// After each edit the indexes, read again only for the rows the edit wrote, answer as an index read
// whole from the database would; both ways of reading the keyword index.
class PatchedIndexTest : public SearchTest, public ::testing::WithParamInterface<bool> {};

// The parameter chooses how the keyword index is read. The edits run in sequence on one database,
// each starting from the rows the previous one left, so reordering them changes what they test.
TEST_P(PatchedIndexTest, EqualsAWholeReadAfterEachEdit) {
    // Only starts the save; the wait comes in the loop below, once per edit.
    auto save = [&](CorvaneDataRef r) { CVDBCore::saveTags(*controller_, {r}, false); };
    struct Edit {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Edit> edits{
        {"keyword added",
         [&] {
             // Row 4 joins row 3 under an existing keyword, so the entry for Home has to grow from
             // {3} to {3, 4}.
             save(record(4, {{kCVKeywordDataKey, texts({"Home"})}}));
         }},
        {"keyword removed",
         [&] {
             // A save replaces the whole tag set, so leaving Home out removes it from row 3 while
             // row 4 keeps it.
             save(record(3, {{kCVKeywordDataKey, texts({"General"})}, {kCVProjectDataKey, "alpha beta"}}));
         }},
        {"case renamed",
         [&] {
             // Only the letter case changes. Row 2 still has the label "urgent", so the entry they
             // share now has two spellings behind it.
             save(record(1, {{kCVKeywordDataKey, texts({"URGENT"})}, {kCVProjectDataKey, "ALPHA"}}));
         }},
        {"project moved",
         [&] {
             // Home is given again because a save without it would remove the keyword along with
             // setting the project.
             save(record(4, {{kCVKeywordDataKey, texts({"Home"})}, {kCVProjectDataKey, "Beta"}}));
         }},
        // A deleted row leaves an index with the next save that writes that index.
        {"record deleted, then another saved",
         [&] {
             // Record 9 has both a keyword and a project, so its save touches both indexes and row
             // 3 leaves each of them.
             CVDBCore::removeTagRecordForLibraryIndexes(*controller_, {3});
             save(record(9, {{kCVKeywordDataKey, texts({"Later"})}, {kCVProjectDataKey, "Beta"}}));
         }},
        {"message moved to a new row",
         [&] {
             // The last argument is the row being replaced: id 1 must leave its keyword and
             // project entries, and 7 take its place. Away is new, so the patch also has to add an
             // entry.
             auto moved = record(7, {{kCVKeywordDataKey, texts({"URGENT", "Away"})}, {kCVProjectDataKey, "ALPHA"}});
             CVDBCore::saveTagDataReplacingRow(*controller_, moved, 1);
         }},
        {"second row of a Gmail message",
         [&] {
             // The record itself has no keyword, but it shares Gmail id 5001 with row 2 and so
             // gains that message's label "urgent". A patch that looked just at the saved tags
             // would miss row 8.
             save(record(8, {{kCVPriorityDataKey, 2}}, 5001));
         }},
        {"Gmail labels replaced",
         [&] {
             // One message id now stands for rows 2 and 8, so both must move from "urgent" to the
             // two new labels.
             CVDBCore::setLabelsByGmailMsgId(*controller_, {{"5001", {"Inbox", "Work"}}});
         }},
        {"keywords of every row removed",
         [&] {
             // By now rows 1 and 3 are gone, so 4, 7 and 9 are the last with keywords of their
             // own; afterwards just the labels on rows 2 and 8 remain.
             for (uint64_t id : {4, 7, 9}) save(record(id, {}));
         }},
    };
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(GetParam()), "useAbstractSearch");
    controller_->setKeywordCache(nullptr);
    // Both indexes must exist before the first edit, or there would be nothing to patch and the
    // first comparison would set one whole read against another.
    ASSERT_TRUE(CVDBCore::messageIndexesByKeywords(*controller_));
    ASSERT_TRUE(CVDBCore::messageIndexesByProjects(*controller_));
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        edit.run();
        waitForDatabase();
        // The patched indexes are taken before the caches are cleared; the reads after that
        // rebuild from the database and serve as the reference.
        const auto keywords = CVDBCore::messageIndexesByKeywords(*controller_);
        const auto projects = CVDBCore::messageIndexesByProjects(*controller_);
        ASSERT_TRUE(keywords && projects);
        // Besides forcing the whole read, this gives the next edit a fresh index to patch, so one
        // wrong patch does not spoil the edits after it.
        controller_->setKeywordCache(nullptr);
        controller_->setProjectCache(nullptr);
        EXPECT_EQ(*keywords, *CVDBCore::messageIndexesByKeywords(*controller_));
        EXPECT_EQ(*projects, *CVDBCore::messageIndexesByProjects(*controller_));
    }
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(false), "useAbstractSearch");
}

INSTANTIATE_TEST_SUITE_P(KeywordReads, PatchedIndexTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Abstract" : "Connection"; });

TEST_F(SearchTest, CriterionQueriesMustBeOneReadOnlyQuery) {
    // The question mark is filled from the value list; row 4 is the one saved with priority 1.
    EXPECT_EQ(CVDBCore::messageIndexesMatchingQueryString(
                  *controller_, "select LibraryID from tagdata where priority = ?", {ns::Value(1)}),
              Set{4});
    // Covers a plain write, a write hidden behind a valid select, opening another file, a
    // transaction, a settings change and text that does not parse.
    const std::vector<std::string> refused{
        "delete from tagdata",
        "select LibraryID from tagdata; delete from tagdata",
        "attach database '" + home_ + "/other.db' as other",
        "begin transaction",
        "pragma writable_schema = 1",
        "not sql at all",
    };
    for (const auto& sql : refused) {
        SCOPED_TRACE(sql);
        // Clears the log so that each statement has to produce its own refusal message.
        ns::SystemLog::clearCaptured();
        // A refusal looks like a search without matches, an empty set; the log is where the two
        // can be told apart.
        EXPECT_EQ(CVDBCore::messageIndexesMatchingQueryString(*controller_, sql), Set{});
        EXPECT_TRUE(cvdbtest::logContains("CVDB refused query"));
    }
    // Both deletes would have emptied the table, and the attach would have created the file
    // checked next.
    EXPECT_EQ(CVDBCore::allLibraryIndexes(*controller_), (Set{1, 2, 3, 4}));
    EXPECT_FALSE(ns::fileExists(home_ + "/other.db"));
}

TEST_F(SearchTest, FollowUpGroupsOnAFixedClock) {
    auto at = [](int day, int hour) { return ns::dateFromComponents({2024, 1, day, hour, 0, 0}); };
    // The hours sit near the limits: 12 is later on the day the clock shows, 13 is an hour before
    // midnight, and 14 is the first instant of the following day.
    const std::vector<std::pair<uint64_t, ns::Date>> dates{
        {11, at(9, 10)}, {12, at(10, 18)}, {13, at(13, 23)}, {14, at(14, 0)}};
    std::vector<CorvaneDataRef> records;
    for (const auto& [id, date] : dates) records.push_back(record(id, {{kCVTickleDateDataKey, ns::Value(date)}}));
    CVDBCore::saveTags(*controller_, records, false);
    waitForDatabase();
    struct Case {
        const char* name;
        ns::Date now;
        int64_t type, value;
        Set past, today, upcoming, future;
    };
    // Type 1 counts days: from the 10th, three days reach the end of the 13th, so 23:00 is
    // upcoming and midnight on the 14th is future. Type 0 takes a weekday number, with 6 for
    // Friday: from Wednesday the 10th the span ends on the 12th, so the 13th is future. With 7 on
    // Saturday the 13th, nothing is upcoming and the 14th is already future.
    const std::vector<Case> cases{
        {"Wednesday, the next three days", at(10, 12), 1, 3, {11}, {12}, {13}, {14}},
        {"Saturday, through the next Saturday", at(13, 12), 0, 7, {11, 12}, {13}, {}, {14}},
        {"Wednesday, through Friday", at(10, 12), 0, 6, {11}, {12}, {}, {13, 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ns::Clock::setNowForTesting(c.now);
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(c.type), "tickleMailboxDivideType");
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(c.value), "tickleMailboxDivideValue");
        auto groups = CVDBCore::messageIndexesByTickleDateGroups(*controller_);
        EXPECT_EQ(groups[kCVTickleGroupPastDue], c.past);
        EXPECT_EQ(groups[kCVTickleGroupToday], c.today);
        EXPECT_EQ(groups[kCVTickleGroupUpcoming], c.upcoming);
        EXPECT_EQ(groups[kCVTickleGroupFuture], c.future);
        // The fixture's rows 1 to 4 have no follow-up date and must not bring in a fifth group.
        EXPECT_EQ(groups.size(), 4u);
    }
}

TEST_F(SearchTest, SingleRecordReads) {
    EXPECT_EQ(CVDBCore::jsonDataForLibraryID(*controller_, 404), "{}");
    EXPECT_EQ(CVDBCore::jsonDataForLibraryID(*controller_, 2), "{}");  // a row with NULL tags
    EXPECT_NE(CVDBCore::jsonDataForLibraryID(*controller_, 1).find("Urgent"), std::string::npos);
    // An absent row and a row without tags look alike to callers: "{}" as JSON, no value as a
    // dictionary.
    EXPECT_EQ(CVDBCore::tagDictionaryForLibraryID(*controller_, 404), std::nullopt);
    EXPECT_EQ(CVDBCore::tagDictionaryForLibraryID(*controller_, 2), std::nullopt);
    auto tags = CVDBCore::tagDictionaryForLibraryID(*controller_, 1);
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->at(kCVProjectDataKey), ns::Value("Alpha"));
}

// Derives from the cache fixture directly, because the search fixture's set-up saves rows and so
// needs an open database.
class NoDatabaseSearchTest : public CacheTest {
protected:
    bool openDatabase() const override { return false; }
};

TEST_F(NoDatabaseSearchTest, AnswersAreEmptyOrNone) {
    EXPECT_FALSE(CVDBCore::messageIndexesByKeywords(*controller_));
    // The split seen with an open database holds here too: an exact match gives no value, a
    // contains search an empty set.
    EXPECT_EQ(CVDBCore::messageIndexesWithKeyword(*controller_, "a", CVDBCore::kCVMatchEquals), std::nullopt);
    EXPECT_EQ(CVDBCore::messageIndexesWithKeyword(*controller_, "a", CVDBCore::kCVMatchContains), Set{});
    EXPECT_EQ(CVDBCore::allLibraryIndexes(*controller_), std::nullopt);
    EXPECT_TRUE(CVDBCore::messageIndexesByTickleDateGroups(*controller_).empty());
    EXPECT_TRUE(CVDBCore::allKeywords(*controller_).empty());
    EXPECT_TRUE(CVDBCore::allProjects(*controller_).empty());
    EXPECT_EQ(CVDBCore::jsonDataForLibraryID(*controller_, 1), "{}");
}

}  // namespace

// The time zone is set before any test computes a date. GoogleTest takes ownership of the
// environment object, so it is not deleted here.
int main(int argc, char** argv) {
    // Follow-up groups are computed in local time: pin it.
    setenv("TZ", "UTC", 1);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new cvdbtest::LoggerEnvironment);
    return cvtest::runAllTests();
}
