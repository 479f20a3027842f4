// Tag criteria: the identifier maps of both criterion classes, the range, tree and Spotlight
// tests, every tag leaf's query on a seeded tag database (nil against empty), the due-date
// windows at a fixed clock, the per-thread caches, and hostile criterion text.
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>

#include "platform/foundation/RunLoop.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/rules/CVCriterionCaches.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFCriterion_CV.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "tests/src/database/cache/CacheTestSupport.h"
#include "tests/src/rules/RulesTestSupport.h"
#include "tests/src/tagdata/KeywordTestSupport.h"
#include "tests/support/TestMain.h"

// Readable failures: "{1,2}" or "none".
void PrintTo(const CVIndexSet& ids, std::ostream* out) { *out << "{" << ids.cvStringList() << "}"; }

namespace {

using mail::CriterionRef;
using Ids = std::optional<CVIndexSet>;

// Sets no type: the criterion works it out from the identifier, which is what the extensions add
// to.
CriterionRef leaf(const std::string& identifier, int64_t qualifier, const std::string& expression) {
    auto c = mail::MFMessageCriterion::make();
    c->setCriterionIdentifier(identifier);
    c->setQualifier(qualifier);
    c->setExpression(expression);
    return c;
}

// `all` chooses between all-of and any-of. The type is set directly, since a compound made here
// has no identifier text.
CriterionRef compound(mail::CriterionList members, bool all = true) {
    auto c = mail::MFMessageCriterion::make();
    c->setCriterionType(mail::kCriterionTypeCompound);
    c->setAllCriteriaMustBeSatisfied(all);
    c->setCriteria(std::move(members));
    return c;
}

// The expression holds the persistent id of the mailbox. Qualifier 0 means "in"; callers that want
// "not in" set another one.
CriterionRef inMailbox(const std::string& id) {
    auto c = leaf("IsInMailbox", 0, id);
    return c;
}

using rulestest::addMailboxLookup;

// The boxes are held in a map for the whole process, so they outlive the test. Storing an id again
// replaces the earlier box.
void putMailbox(const std::string& id, mail::CriterionList criteria) {
    auto box = mail::MFMailbox::make();
    box->setUuid(id);
    box->setCriteria(std::move(criteria));
    rulestest::putMailbox(id, box);
}

// ---- Vocabulary -----------------------------------------------------------------------------------

class CriterionVocabularyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The criterion methods come first and the mailbox lookup after; the lookup is added once
        // per process, so repeating it for each test costs nothing.
        CVInstallCriterionExtensions();
        addMailboxLookup();
    }
};

// Checks reading and writing in both classes against one table, since a stored criterion may be
// handled by either.
TEST_F(CriterionVocabularyTest, BothClassesMapTheirIdentifiersBothWaysAndLeaveTheRestToTheHost) {
    objc::Class general = mail::MFCriterion::cls();
    objc::Class leafClass = mail::MFMessageCriterion::cls();
    auto typeOf = [](objc::Class c, const std::string& s) {
        return objc::send<int64_t>(c, "criterionTypeForString:", s);
    };
    auto textOf = [](objc::Class c, int64_t t) { return objc::send<std::string>(c, "stringForCriterionType:", t); };
    // `written` is null where the text cannot be expected back, either because no type was found
    // or because another identifier is the one written for that type.
    struct Case {
        const char* identifier;
        int64_t general, leaf;  // type read by each class
        const char* written;    // what both classes write for the general type
    };
    const std::vector<Case> cases{
        {"Corvane Comment", 4001, 4001, "Corvane Comment"},
        {"Corvane Due Date", 4002, 4002, "Corvane Due Date"},
        {"Corvane Project", 4003, 4003, "Corvane Project"},
        {"Corvane Priority", 4004, 4004, "Corvane Priority"},
        {"Corvane KeyWord", 4005, 4005, "Corvane KeyWord"},
        {"Has Corvane ToDos", 4006, 4006, "Has Corvane ToDos"},
        {"Corvane ToDo Completed", 4008, 4008, "Corvane ToDo Completed"},
        {"Has Incomplete Corvane ToDos", 4009, 4009, "Has Incomplete Corvane ToDos"},
        {"Corvane ToDo Count", 4010, 4010, "Corvane ToDo Count"},
        {"Corvane Event Count", 4011, 4011, "Corvane Event Count"},
        {"Corvane IMAP Synchronization State", 4012, 4012, "Corvane IMAP Synchronization State"},
        {"CorvaneTickleType", 4015, 4015, "CorvaneTickleType"},
        {"Has Corvane", 4020, 4020, "Has Corvane"},
        {"Has No Corvane", 4021, 4021, "Has No Corvane"},
        // The leaf class's own words; the general class hands them to the host (0).
        {"CorvaneKeywordProjectOrNotes", 0, 4016, nullptr},
        {"Originating KeyWord", 0, 4013, nullptr},
        {"Originating Project", 0, 4014, nullptr},
        {"Corvane iCal ToDo Link", 0, 4006, nullptr},
        // The host's table and its unknown text.
        {"Compound", 26, 26, "Compound"},
        {"Flag", 27, 27, "Flag"},
        {"corvane keyword", 0, 0, nullptr},
        {"Subject", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(typeOf(general, c.identifier), c.general);
        EXPECT_EQ(typeOf(leafClass, c.identifier), c.leaf);
        if (c.written) {
            EXPECT_EQ(textOf(general, c.general), c.written);
            EXPECT_EQ(textOf(leafClass, c.general), c.written);
        }
    }
    // The general class does not know the leaf class's own types in either direction and answers
    // with an empty text; the leaf class writes them below.
    for (int64_t t : {4013, 4014, 4016}) EXPECT_EQ(textOf(general, t), "") << t;
    EXPECT_EQ(textOf(leafClass, 4013), "Originating KeyWord");
    EXPECT_EQ(textOf(leafClass, 4014), "Originating Project");
    EXPECT_EQ(textOf(leafClass, 4016), "CorvaneKeywordProjectOrNotes");
}

TEST_F(CriterionVocabularyTest, TypeRangeTreeAndSpotlightTests) {
    // The type comes from the identifier wherever the host answers 0.
    EXPECT_EQ(leaf("Has No Corvane", 0, "")->criterionType(), 4021);
    EXPECT_EQ(leaf("Subject", 0, "x")->criterionType(), 0);
    // The tag range includes both ends: 4000 and 4100 count, 3999 and 4101 do not. Types are set
    // directly here, so no identifier takes part.
    for (auto [type, tag] :
         std::vector<std::pair<int64_t, bool>>{{3999, false}, {4000, true}, {4100, true}, {4101, false}}) {
        auto c = mail::MFMessageCriterion::make();
        c->setCriterionType(type);
        EXPECT_EQ(MFCriterion_CV::isCorvaneCriterion(c), tag) << type;
        // For a single leaf the tree test has to agree with the range test.
        EXPECT_EQ(MFCriterion_CV::containsCorvaneCriteria(c), tag) << type;
    }

    // A compound holds tag criteria through a smart mailbox it names, not without that member.
    putMailbox("smart-work", {compound({leaf("Corvane KeyWord", 3, "Work")})});
    // An ordinary leaf, there to show that the answers below come from the mailbox reference
    // alone.
    auto read = leaf("Flag", 7, "MessageIsRead");
    EXPECT_TRUE(MFCriterion_CV::containsCorvaneCriteria(compound({read, inMailbox("smart-work")})));
    EXPECT_FALSE(MFCriterion_CV::containsCorvaneCriteria(compound({read})));
    // A reference that finds no mailbox counts as holding no tag criteria, and is no error.
    EXPECT_FALSE(MFCriterion_CV::containsCorvaneCriteria(compound({read, inMailbox("no-such-box")})));

    // Two smart mailboxes that name each other: the walk ends, and the road is clean afterwards.
    putMailbox("smart-a", {compound({inMailbox("smart-b")})});
    putMailbox("smart-b", {compound({inMailbox("smart-a")})});
    // The walk goes from a to b and meets a again; that reference is cut, and as neither box holds
    // a tag leaf the answer is false.
    EXPECT_FALSE(MFCriterion_CV::containsCorvaneCriteria(inMailbox("smart-a")));
    putMailbox("smart-c", {compound({inMailbox("smart-d"), leaf("Corvane Priority", 3, "5")})});
    putMailbox("smart-d", {compound({inMailbox("smart-c")})});
    // smart-d leads to smart-c, whose first member leads back to smart-d. The walk has to go on
    // after that cut to find the priority leaf that follows.
    EXPECT_TRUE(MFCriterion_CV::containsCorvaneCriteria(inMailbox("smart-d")));
    // The walk marks the mailboxes it is in under this key of the thread's dictionary. A mark left
    // behind would make a later walk on this thread cut a reference that is no loop.
    EXPECT_EQ(ns::Thread::current().threadDictionary().count(kCVRecursiveSMBReferenceCheckKey), 0u);

    // Tag criteria add nothing to a Spotlight query, and an empty query is none.
    EXPECT_EQ(MFCriterion_CV::spotlightQueryString(leaf("Corvane KeyWord", 3, "Work")), std::nullopt);
    // A compound whose members all drop out gives no query, not an empty pair of brackets.
    EXPECT_EQ(MFCriterion_CV::spotlightQueryString(compound({leaf("Corvane KeyWord", 3, "Work")})), std::nullopt);
    auto notJunk = mail::MFMessageCriterion::make();
    notJunk->setCriterionType(mail::kCriterionTypeNotInJunk);
    // The tag leaf disappears together with its joining operator, and what is left is still a
    // valid query.
    EXPECT_EQ(MFCriterion_CV::spotlightQueryString(compound({notJunk, leaf("Corvane KeyWord", 3, "Work")})),
              "((kMDItemIsJunk != 1))");
}

TEST_F(CriterionVocabularyTest, StoredFormsKeepTheIdentifierAndRefuseWrongShapes) {
    // A special mailbox is told apart by its type code, not by its expression, so the code has to
    // survive storing and also appear in the cache key.
    auto special = leaf("SpecialMailbox", 3, "");
    special->setSpecialMailboxTypeCode(4);
    auto form = mail::MFCriterion::dictionaryRepresentation(compound({leaf("Corvane KeyWord", 3, "Work"), special}));
    const auto& members = form["Criteria"].asArray();
    // The identifier is stored under "Header"; the older key tried further down is read as well.
    EXPECT_EQ(members[0]["Header"].stringValue(), "Corvane KeyWord");
    EXPECT_EQ(members[1]["SpecialMailboxType"].integerValue(), 4);
    auto back = mail::MFCriterion::criterionWithDictionary(ns::Value(form));
    ASSERT_TRUE(back);
    // The type number is not given in the checks on the stored form; after reading back it follows
    // from the identifier, here 4005.
    EXPECT_EQ(back->criteria().at(0)->criterionType(), 4005);
    // The code 4 is joined to the identifier. Without it two special mailboxes with the same
    // qualifier and an empty expression would share one cached answer.
    EXPECT_EQ(CVCriterionCaches::cacheKey(back->criteria().at(1)), "SpecialMailbox_4 -- 3 -- ");
    // The older key still reads.
    auto older = mail::MFCriterion::criterionWithDictionary(
        ns::Value(ns::Dictionary{{"CriterionIdentifier", "Corvane Project"}, {"Qualifier", 3}}));
    ASSERT_TRUE(older);
    EXPECT_EQ(older->criterionType(), 4003);

    // Starts from a valid leaf and wraps it 70 times, so the depth is the sole reason to refuse
    // it; the limit named in the error is 64.
    ns::Value deep(ns::Dictionary{{"Header", "Corvane KeyWord"}});
    for (int i = 0; i < 70; ++i)
        deep = ns::Value(ns::Dictionary{{"Header", "Compound"}, {"Criteria", ns::Array{deep}}});
    // One member more than the 10000 that the error names.
    ns::Array many(10001, ns::Value(ns::Dictionary{{"Header", "Flag"}}));
    struct Case {
        const char* what;
        ns::Value form;
        const char* error;
    };
    const std::vector<Case> refused{
        {"text qualifier", ns::Value(ns::Dictionary{{"Header", "Corvane KeyWord"}, {"Qualifier", "3"}}), "Qualifier"},
        {"number expression", ns::Value(ns::Dictionary{{"Header", "Corvane KeyWord"}, {"Expression", 3}}),
         "Expression"},
        {"members not a list", ns::Value(ns::Dictionary{{"Header", "Compound"}, {"Criteria", "x"}}), "Criteria"},
        {"not a dictionary", ns::Value("Corvane KeyWord"), "dictionary"},
        {"too deep", deep, "64"},
        {"too many", ns::Value(ns::Dictionary{{"Header", "Compound"}, {"Criteria", many}}), "10000"},
    };
    for (const auto& c : refused) {
        // Filled in by the failing call. Each row's fragment has to appear in it, so the message
        // tells which key or limit was the cause.
        std::string error;
        EXPECT_FALSE(mail::MFCriterion::criterionWithDictionary(c.form, &error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

// ---- Queries on a seeded tag database --------------------------------------------------------------

CVIndexSet ids(std::initializer_list<uint64_t> list) { return CVIndexSet(list); }

// Seeds twelve messages in a tag database and fixes the clock, so each query has one exact answer.
// Extensions, clock and caches are set before the rows are written, and the tests compare sets of
// these message numbers.
class TagQueryTest : public cachetest::CacheTest {
protected:
    void SetUp() override {
        // Day limits follow the local time zone, so it is fixed before anything in the base set-up
        // can ask for it.
        setenv("TZ", "UTC", 1);
        tzset();
        CacheTest::SetUp();
        CVInstallCriterionExtensions();
        // Wednesday 11 March 2026, 10:00 UTC.
        now_ = ns::dateFromComponents(
            {.year = 2026, .month = 3, .day = 11, .hour = 10, .minute = 0, .second = 0, .weekday = 0}, "UTC");
        // The code under test now sees this moment as the present until a test moves it on.
        ns::Clock::setNowForTesting(now_);
        // Answers are cached per thread and tests share a thread, so an earlier test's answer
        // could otherwise be returned here.
        CVCriterionCaches::clearResults();
        CVCriterionCaches::setTickleGroups(std::nullopt);
        // The settings the windows depend on, whatever the initial settings say.
        set("includeEventsInDueDateQueries", false);
        set("excludePastEventsFromDueDateQueries", false);
        set("awaitingKeyword", "@Waiting");
        // Gives a time on a whole hour as Unix seconds. `now_` is 10:00, so the hour counts from
        // there: `day(0, 12)` is now plus 7200 seconds, and `day(-1, 9)` is yesterday at 9:00.
        // This holds because UTC has no clock changes.
        auto day = [&](int days, int hour) {
            return std::to_string(static_cast<int64_t>(ns::addDays(now_, days).toUnix()) + (hour - 10) * 3600);
        };
        // The queries answer from the index tables as well as from the tag text: "Repairs" for
        // message 1 stands in Projects alone. Message 12 gets its keyword through the Gmail label
        // with the number 5001. In IcalUIDs, message 7 has an event, 8 a completed to-do and 9 an
        // open one.
        std::string sql =
            "insert into tagData (LibraryID, GMailMsgID, tags, notes, priority) values "
            "(1, 0, '{\"corvaneKeyWords\":[\"Report\",\"Work\"]}', NULL, 3),"
            "(2, 0, '{\"corvaneKeyWords\":[\"work\"]}', 'reply soon about lunch', ''),"
            "(3, 0, '{\"corvaneProject\":\"Alpha\"}', '', 5),"
            "(4, 0, '{}', NULL, NULL),"
            "(5, 0, '{\"corvaneMessageColor\":\"3\"}', NULL, NULL),"
            "(6, 0, '{\"corvaneDueDate\":\"today\"}', NULL, NULL),"
            "(7, 0, '{\"corvaneDueDate\":\"yesterday\"}', NULL, NULL),"
            "(8, 0, '{\"corvaneDueDate\":\"in three days\"}', NULL, NULL),"
            "(9, 0, '{\"corvaneDueDate\":\"in three days\"}', NULL, NULL),"
            "(10, 0, '{\n \"corvaneIMAPUnsynchronized\" : true}', NULL, NULL),"
            "(11, 0, '{\"corvaneKeyWords\":[\"@Waiting\"]}', NULL, NULL),"
            "(12, 5001, '{\"x\":1}', NULL, NULL);"
            "insert into Keywords values ('Report',1),('Work',1),('work',2),('@Waiting',11);"
            "insert into Projects values ('Repairs',1),('Alpha',3);"
            "insert into GMailLabels values ('Urgent',5001);"
            "insert into Notes (libraryID, note) values (2,'reply soon about lunch'),(3,'');"
            "insert into IcalUIDs values ('e7',7,1,0),('t8',8,0,1),('t9',9,0,0);"
            "insert into DueDates values (" +
            day(0, 12) + ",6),(" + day(-1, 9) + ",7),(" + day(3, 9) + ",8),(" + day(3, 8) + ",9),(" + day(1, 8) +
            ",10),(" + day(10, 9) + ",11);";
        cvdbtest::rawExec(databaseFile(), sql);
    }
    void TearDown() override {
        // Groups, cached answers and the clock outlive the fixture object, so they are put back
        // before the base class closes the database.
        CVCriterionCaches::setTickleGroups(std::nullopt);
        CVCriterionCaches::clearResults();
        ns::Clock::setNowForTesting(std::nullopt);
        CacheTest::TearDown();
    }
    // Two kinds of "nothing" come back from here: no value means that the leaf gave no set, an
    // empty set means that it was answered and matched no message. The tests keep them apart.
    static Ids run(const std::string& identifier, int64_t qualifier, const std::string& expression) {
        return MFCriterion_CV::messageIndexesForCorvaneSQLQuery(leaf(identifier, qualifier, expression));
    }
    // Volatile values override whatever the initial settings say.
    static void set(const char* key, ns::Value value) { CVDefaults::sharedDefaults().setVolatileDefault(value, key); }

    ns::Date now_;
};

// `expected` is optional, so a row can ask for "no set" as well as for an empty one.
struct QueryCase {
    const char* identifier;
    int64_t qualifier;
    const char* expression;
    Ids expected;
};

void expectQueries(const std::vector<QueryCase>& cases) {
    for (const auto& c : cases) {
        // Names the leaf in any failure, since all rows are checked from the same line.
        SCOPED_TRACE(std::string(c.identifier) + " " + std::to_string(c.qualifier) + " \"" + c.expression + "\"");
        EXPECT_EQ(MFCriterion_CV::messageIndexesForCorvaneSQLQuery(leaf(c.identifier, c.qualifier, c.expression)),
                  c.expected);
    }
}

TEST_F(TagQueryTest, EveryLeafAnswersItsSetOrNone) {
    // Stands for "no set", not for an empty one: the keyword "Nobody" gives no set with 3 (is) but
    // an empty set with 0 (contains).
    const Ids none = std::nullopt;
    // Keyword "None" is all twelve messages less 1, 2, 11 and 12, the last through its label.
    // "ent" with 2 matches the end of "Urgent", so it gives 12. Priority "is not 3" gives just
    // message 3, as message 1 has that priority and rows without one are left out. "Has Corvane"
    // passes over 4, whose tags are empty, and 5, which has a colour alone.
    expectQueries({
        // Keywords (Gmail labels count) and projects, upper-cased on both sides.
        {"Corvane KeyWord", 0, "None", ids({3, 4, 5, 6, 7, 8, 9, 10})},
        {"Corvane KeyWord", 3, "None", ids({3, 4, 5, 6, 7, 8, 9, 10})},
        {"Corvane KeyWord", 4, "None", ids({1, 2, 11, 12})},
        {"Corvane KeyWord", 3, "WORK", ids({1, 2})},
        {"Corvane KeyWord", 3, "Nobody", none},
        {"Corvane KeyWord", 0, "Nobody", ids({})},
        {"Corvane KeyWord", 0, "or", ids({1, 2})},
        {"Corvane KeyWord", 1, "rep", ids({1})},
        {"Corvane KeyWord", 2, "ent", ids({12})},
        {"Corvane KeyWord", 4, "work", ids({3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
        {"Corvane KeyWord", 6, "Other", ids({})},
        {"Corvane KeyWord", 5, "Work", none},
        {"Corvane KeyWord", 7, "Work", none},
        {"Corvane Project", 3, "alpha", ids({3})},
        {"Corvane Project", 5, "Alpha", none},
        {"Corvane Project", 0, "None", ids({2, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
        {"Corvane Project", 4, "None", ids({1, 3})},
        {"Corvane Project", 1, "REP", ids({1})},
        // Search-field text: keywords and projects that begin with it, notes with a word that does.
        {"CorvaneKeywordProjectOrNotes", 3, "rep", ids({1, 2})},
        {"CorvaneKeywordProjectOrNotes", 3, "", ids({})},
        // Notes.
        {"Corvane Comment", 0, "*", ids({2, 3})},
        {"Corvane Comment", 3, "None", ids({3})},
        {"Corvane Comment", 0, "lunch", ids({2})},
        {"Corvane Comment", 4, "LUNCH", ids({3})},
        {"Corvane Comment", 0, "", none},
        {"Corvane Comment", 5, "x", none},
        // Priority: "0" means no priority (the empty text or none at all: every row but 1 and 3);
        // "is not" drops both.
        {"Corvane Priority", 3, "3", ids({1})},
        {"Corvane Priority", 3, "0", ids({2, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
        {"Corvane Priority", 0, "0", ids({2, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
        {"Corvane Priority", 4, "3", ids({3})},
        {"Corvane Priority", 5, "4", ids({1})},
        {"Corvane Priority", 7, "3", none},
        // Awaited replies, to-dos, presence, server state, and the rest of the range.
        {"CorvaneTickleType", 3, "awaiting", ids({11})},
        {"CorvaneTickleType", 3, "other", none},
        {"Has Corvane ToDos", 3, "YES", ids({8, 9})},
        {"Has Corvane ToDos", 3, "NO", ids({1, 2, 3, 4, 5, 6, 7, 10, 11, 12})},
        {"Has Incomplete Corvane ToDos", 3, "YES", ids({8})},
        {"Corvane ToDo Completed", 3, "NO", ids({9})},
        {"Has Corvane", 0, "", ids({1, 2, 3, 6, 7, 8, 9, 10, 11, 12})},
        {"Has No Corvane", 0, "", ids({4, 5})},
        {"Corvane IMAP Synchronization State", 3, "1", ids({10})},
        {"Corvane IMAP Synchronization State", 3, "0", ids({1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12})},
        {"Corvane ToDo Count", 3, "1", ids({})},
        {"Originating KeyWord", 3, "Work", ids({})},
    });
}

TEST_F(TagQueryTest, PreferredNamesUniteTheIndexEntriesOfTheListedTitles) {
    auto& keywords = KeywordManager::sharedInstance();
    auto& projects = ProjectManager::sharedInstance();
    // Both managers are shared and load on their own, so the test waits for them before it puts
    // its lists in.
    ASSERT_TRUE(keywords.waitForInitialization());
    ASSERT_TRUE(projects.waitForInitialization());
    set("includeFinderTags", false);
    // Titles without messages add nothing; Gmail labels count as keywords.
    keywords.setKeywords({keywordtest::kw("report", 17), keywordtest::kw("Nobody", 17), keywordtest::kw("Urgent", 4)});
    // Set before the project list changes, so that the test's titles are not written to the
    // projects file.
    projects.setSuspendFileWrites(true);
    projects.setAllProjects(ns::Array{ns::Dictionary{{"title", "alpha"}}, ns::Dictionary{{"title", "Nothing"}}});
    // "report" matches the entry "Report" of message 1 in spite of its case, "Urgent" brings
    // message 12 through its label, and "Nobody" adds nothing. Message 2 stays out because "work"
    // is not a listed title.
    expectQueries({
        {"Corvane KeyWord", 6, "Preferred", ids({1, 12})},
        {"Corvane Project", 6, "Preferred", ids({3})},
    });
    // The managers outlive the test, so their lists are emptied and then given time to settle.
    keywords.setKeywords({});
    projects.setAllProjects(ns::Array{});
    keywordtest::settleVocabulary();
}

TEST_F(TagQueryTest, DueDateWindowsFollowTheClockTheDivideAndTheItemFilters) {
    // Message 6 is due today, 10 tomorrow, 9 in three days and 11 in ten. 7 is left out as
    // event-only and 8 for its completed to-do, yet "None" does not list them, as they do have a
    // date. Qualifier 3 with a number means within so many days, 5 on or before that day, 6 on or
    // after it. Text that is no number or range gives an empty set.
    expectQueries({
        {"Corvane Due Date", 3, "Today", ids({6})},
        // Yesterday's is an event-only message, the one in three days has only a completed to-do.
        {"Corvane Due Date", 3, "PastDue", ids({})},
        {"Corvane Due Date", 3, "Anything", ids({6, 9, 10, 11})},
        {"Corvane Due Date", 3, "None", ids({1, 2, 3, 4, 5, 12})},
        {"Corvane Due Date", 3, "0", ids({6})},
        {"Corvane Due Date", 3, "3", ids({6, 9, 10})},
        {"Corvane Due Date", 6, "1", ids({9, 10, 11})},
        {"Corvane Due Date", 5, "0", ids({6})},
        {"Corvane Due Date", 6, "soon", ids({})},
        {"Corvane Due Date", 4, "later...sooner", ids({})},
        {"Corvane Due Date", 4, "no dots", ids({})},
        {"Corvane Due Date", 7, "Today", std::nullopt},
    });
    const auto start = std::to_string(static_cast<int64_t>(ns::startOfDay(now_).toUnix()));
    // One second before the start of the day after tomorrow, so the range covers today and
    // tomorrow in full and takes in messages 6 and 10.
    const auto end = std::to_string(static_cast<int64_t>(ns::addDays(ns::startOfDay(now_), 2).toUnix()) - 1);
    EXPECT_EQ(run("Corvane Due Date", 4, start + "..." + end), ids({6, 10}));

    set("includeEventsInDueDateQueries", true);
    // Message 7 appears once events count, which shows that the earlier empty answer came from the
    // filter and not from the window.
    EXPECT_EQ(run("Corvane Due Date", 3, "PastDue"), ids({7}));
    // A negative count looks back from today: two days reach yesterday's message 7, and today's
    // message 6 is outside.
    EXPECT_EQ(run("Corvane Due Date", 3, "-2"), ids({7}));

    // Upcoming ends after V days from tomorrow (type 1), or with the next weekday V (Wednesday is 4).
    struct Divide {
        int64_t type, value;
        CVIndexSet upcoming, future;
    };
    // Today is Wednesday the 11th. Five days reach past the 14th, so 9 and 10 are upcoming; a
    // value of 0 leaves upcoming empty. Weekday 4 is today itself, which also leaves nothing, and
    // 6 is Friday the 13th, which takes in 10 on the 12th but not 9 on the 14th.
    for (const auto& d : std::vector<Divide>{{1, 5, ids({9, 10}), ids({11})},
                                             {1, 0, ids({}), ids({9, 10, 11})},
                                             {0, 4, ids({}), ids({9, 10, 11})},
                                             {0, 6, ids({10}), ids({9, 11})}}) {
        SCOPED_TRACE("divide " + std::to_string(d.type) + "/" + std::to_string(d.value));
        set("tickleMailboxDivideType", d.type);
        set("tickleMailboxDivideValue", d.value);
        EXPECT_EQ(run("Corvane Due Date", 3, "Upcoming"), d.upcoming);
        // Upcoming and Future together give the same three messages in each row: the divide moves
        // a message from one to the other and loses none.
        EXPECT_EQ(run("Corvane Due Date", 3, "Future"), d.future);
    }

    // A count engine's groups stand in for the statement, filters still applied.
    CVCriterionCaches::setTickleGroups(std::map<std::string, CVIndexSet>{{"Today", ids({8, 11})}});
    // 8 drops out for its completed to-do. 11 stays although it is due in ten days, so the group
    // is taken as given and its dates are not looked at again; 6 is absent because the group does
    // not name it.
    EXPECT_EQ(run("Corvane Due Date", 3, "Today"), ids({11}));
}

// A day count at the top of the range, or a run of nines past it, reads as the longest count, as
// the per-message tests read it: "within", "on or before" and "on or after" that day.
TEST_F(TagQueryTest, DayCountsAtTheTopOfTheRangeAreClampedNotOverflowed) {
    // The messages that have a date and pass the item filters, which is the most a window can
    // return here.
    const auto due = ids({6, 9, 10, 11});
    // 9223372036854775807 is the largest 64-bit number, so adding even one day to it would
    // overflow. Such counts are held at the limit: "on or before" then takes in every dated
    // message and "on or after" none, and a negative count turns this round. The last row shows
    // that spaces and a plus sign are accepted, reading " +1 " as 1.
    expectQueries({
        {"Corvane Due Date", 3, "9223372036854775806", due},
        {"Corvane Due Date", 3, "9223372036854775807", due},
        {"Corvane Due Date", 3, "99999999999999999999", due},
        {"Corvane Due Date", 3, "-9223372036854775808", ids({})},
        {"Corvane Due Date", 5, "9223372036854775807", due},
        {"Corvane Due Date", 5, "99999999999999999999", due},
        {"Corvane Due Date", 5, "-99999999999999999999", ids({})},
        {"Corvane Due Date", 6, "9223372036854775807", ids({})},
        {"Corvane Due Date", 6, "-99999999999999999999", due},
        {"Corvane Due Date", 6, " +1 ", ids({9, 10, 11})},
    });
}

// A recount holds the groups and every follow-up mailbox filters by the same to-do and event sets:
// they are read once while the groups are held, so a change written meanwhile shows only once the
// groups are dropped or replaced.
TEST_F(TagQueryTest, FollowUpFiltersAreReadOnceWhileTheGroupsAreHeld) {
    // Clears the cached answer first. Otherwise the answer kept from the previous call would come
    // back, and the test could not tell what the filters were read from.
    auto today = [] {
        CVCriterionCaches::clearResults();
        return run("Corvane Due Date", 3, "Today");
    };
    // Not today's true answer, which would be 6 alone, so the results show whether the group or
    // the statement was used.
    const std::map<std::string, CVIndexSet> groups{{"Today", ids({6, 9, 11})}};
    CVCriterionCaches::setTickleGroups(groups);
    ASSERT_EQ(today(), ids({6, 9, 11}));
    // Message 9's to-do is done and message 6 gets an event and nothing else.
    cvdbtest::rawExec(databaseFile(),
                      "update IcalUIDs set completionState = 1 where LibraryID = 9;"
                      "insert into IcalUIDs values ('e6',6,1,0);");
    // By the new rows 9 is completed and 6 is event-only, but the filter sets read by the first
    // call are still in use.
    EXPECT_EQ(today(), ids({6, 9, 11}));
    // This window has no group and runs its own statement, yet it filters by the same held sets
    // and so still shows 6 and 9.
    EXPECT_EQ(run("Corvane Due Date", 3, "3"), ids({6, 9, 10}));

    // Handing in the same groups again is enough to drop the held sets; the next call reads both
    // changes and keeps 11 alone.
    CVCriterionCaches::setTickleGroups(groups);
    EXPECT_EQ(today(), ids({11}));
    CVCriterionCaches::setTickleGroups(std::nullopt);
    // With no groups the statement finds 6, which the filter now removes as event-only.
    EXPECT_EQ(today(), ids({}));
    EXPECT_EQ(run("Corvane Due Date", 3, "3"), ids({10}));
}

// The smart mailboxes of a recount repeat the same leaves (one priority test in each): while the
// groups are held a statement read once with the same values answers from that read; another
// statement, or the same one with other values, still reads the database.
TEST_F(TagQueryTest, StatementsAreReadOnceWhileTheGroupsAreHeld) {
    // An empty map still counts as holding groups; having no value does not.
    CVCriterionCaches::setTickleGroups(std::map<std::string, CVIndexSet>{});
    // Message 2's empty priority is text, above every number.
    ASSERT_EQ(run("Corvane Priority", 6, "2"), ids({1, 2, 3}));
    cvdbtest::rawExec(databaseFile(), "update tagData set priority = 1 where LibraryID = 1;");
    // The same statement with the same value answers from the first read, in which message 1 still
    // had priority 3.
    EXPECT_EQ(run("Corvane Priority", 6, "2"), ids({1, 2, 3}));
    // Another value is a new read: message 1 now has priority 1, which is not above 1, so it drops
    // out.
    EXPECT_EQ(run("Corvane Priority", 6, "1"), ids({2, 3}));
    // Another comparison is another statement, so it also sees the new priority.
    EXPECT_EQ(run("Corvane Priority", 5, "2"), ids({1}));
    CVCriterionCaches::setTickleGroups(std::nullopt);
    // Dropping the groups drops the held reads, and the first query now gives the changed answer.
    EXPECT_EQ(run("Corvane Priority", 6, "2"), ids({2, 3}));
}

TEST_F(TagQueryTest, TreesCombineTheirLeavesAndSmartMailboxReferences) {
    addMailboxLookup();
    // Message-number criteria are made by type, with the numbers as text in the expression.
    auto numbers = [](const std::string& list) {
        auto c = mail::MFMessageCriterion::make();
        c->setCriterionType(mail::kCriterionTypeMessageNumber);
        c->setQualifier(3);
        c->setExpression(list);
        return c;
    };
    auto anyOf = [](mail::CriterionList members) { return compound(std::move(members), false); };
    auto work = [] { return leaf("Corvane KeyWord", 3, "Work"); };
    // Qualifier 0 asks for messages in the mailbox and 7 for those outside it.
    auto reference = [](const std::string& id, int64_t qualifier) {
        auto c = inMailbox(id);
        c->setQualifier(qualifier);
        return c;
    };
    putMailbox("smart-work", {compound({work()})});
    // All seeded messages; an all-of without members comes down to this set.
    const CVIndexSet all = ids({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    struct Case {
        const char* what;
        CriterionRef tree;
        CVIndexSet expected;
    };
    // An empty all-of gives everything and an empty any-of nothing. A leaf without a set acts as
    // an empty one: it empties an all-of and adds nothing to an any-of. Listed message numbers are
    // not checked against the database, so 15 and 20 come back although there are no such rows.
    const std::vector<Case> cases{
        {"empty all-of", compound({}), all},
        {"empty any-of", anyOf({}), ids({})},
        {"message numbers", numbers("12,15, 20"), ids({12, 15, 20})},
        {"no message numbers", numbers(""), ids({})},
        {"all-of", compound({work(), leaf("Corvane Priority", 3, "3")}), ids({1})},
        {"any-of", anyOf({work(), leaf("Corvane Project", 3, "alpha")}), ids({1, 2, 3})},
        {"no set empties an all-of", compound({work(), leaf("Corvane KeyWord", 3, "Nobody")}), ids({})},
        {"no set adds nothing to an any-of", anyOf({work(), leaf("Corvane KeyWord", 3, "Nobody")}), ids({1, 2})},
        {"in a smart mailbox", compound({reference("smart-work", 0)}), ids({1, 2})},
        {"not in a smart mailbox", reference("smart-work", 7), ids({3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CVCriterionSetEvaluation::messageIndexesForCriterion(c.tree), c.expected) << c.what;

    // Two smart mailboxes that name each other: the inner reference is empty, logged once.
    putMailbox("loop-a", {compound({reference("loop-b", 0)})});
    // loop-b asks for loop-a again or for "Work". The inner loop-a counts as empty, "Work" gives 1
    // and 2, and both pass up through loop-a's all-of.
    putMailbox("loop-b", {compound({reference("loop-a", 0), work()}, false)});
    // Cleared just before the evaluation, so the count below takes in the lines of this one alone.
    ns::SystemLog::clearCaptured();
    EXPECT_EQ(CVCriterionSetEvaluation::messageIndexesForCriterion(reference("loop-a", 0)), ids({1, 2}));
    auto lines = ns::SystemLog::capturedLines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("Circular criteria expansion") != std::string::npos; }),
        1);

    // A logged all-of of two keywords: its line, one per leaf, its closing line; an empty first
    // member leaves the second unasked.
    ns::Dictionary context{{"criterionLog", ns::Array{}}};
    // The log is collected because the context brings a "criterionLog" array; the result itself is
    // not looked at here.
    CVCriterionSetEvaluation::messageIndexesForCriterion(compound({work(), leaf("Corvane KeyWord", 3, "Report")}),
                                                         &context);
    const auto& log = context["criterionLog"].asArray();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].stringValue(), "\tCompound Criterion: (AND)");
    EXPECT_NE(log[1].stringValue().find("Corvane KeyWord \"Work\" "), std::string::npos) << log[1].stringValue();
    EXPECT_NE(log[1].stringValue().find(" 2 messages"), std::string::npos) << log[1].stringValue();
    EXPECT_NE(log[2].stringValue().find("\"Report\""), std::string::npos);
    // The closing line gives the result and how it came about: "Work" has two messages, "Report"
    // one, and they share message 1.
    EXPECT_NE(log[3].stringValue().find("1 messages (2 AND 1)"), std::string::npos) << log[3].stringValue();
    ns::Dictionary quiet{{"criterionLog", ns::Array{}}};
    CVCriterionSetEvaluation::messageIndexesForCriterion(
        compound({leaf("Corvane KeyWord", 3, "Report"), leaf("Corvane Project", 3, "Alpha")}), &quiet);
    // Message 1 and message 3 have nothing in common, but the first member was not empty, so the
    // second is still asked and logged.
    EXPECT_EQ(quiet["criterionLog"].asArray().size(), 4u);
    ns::Dictionary stops{{"criterionLog", ns::Array{}}};
    CVCriterionSetEvaluation::messageIndexesForCriterion(compound({leaf("Corvane KeyWord", 0, "zzz"), work()}), &stops);
    // "zzz" matches nothing, so an all-of can no longer have a result: opening line, one leaf and
    // closing line make three.
    EXPECT_EQ(stops["criterionLog"].asArray().size(), 3u) << "the second keyword is not looked up";
}

TEST_F(TagQueryTest, CachesKeepTheirFirstDelayAndExpireWhereNoLoopTurns) {
    // The key joins identifier, qualifier and expression, so two separate criterion objects with
    // the same three share one cached answer.
    EXPECT_EQ(CVCriterionCaches::cacheKey(leaf("Corvane Due Date", 3, "Today")), "Corvane Due Date -- 3 -- Today");
    // A due-date answer is kept for two seconds under its key.
    ASSERT_EQ(run("Corvane Due Date", 3, "Today"), ids({6}));
    // Asked for by key and not by running the leaf again, which proves that the query itself
    // stored its answer.
    EXPECT_EQ(CVCriterionCaches::cachedResults("Corvane Due Date -- 3 -- Today"), ids({6}));
    // A later, longer store does not lengthen the cache's life; a loop turn after the first delay
    // drops everything.
    CVCriterionCaches::cacheResults("other", ids({1}), 60);
    // 1.5 seconds lie within the first delay of two, so the turn of the loop clears nothing.
    ns::Clock::advanceForTesting(1.5);
    ns::RunLoop::current().runUntilIdle();
    EXPECT_EQ(CVCriterionCaches::cachedResults("other"), ids({1}));
    // At 2.5 seconds the first delay has passed. The whole cache goes, "other" with it, although
    // that was stored for 60 seconds.
    ns::Clock::advanceForTesting(1);
    ns::RunLoop::current().runUntilIdle();
    EXPECT_FALSE(CVCriterionCaches::hasResultsCache());

    // A delay of 0 lasts until the next turn.
    auto c = leaf("Corvane KeyWord", 3, "Work");
    // Goes through the methods added to the criterion, which take the set as a shared pointer; an
    // absent answer then reads as null below.
    objc::send(c, "cvCacheResults:clearAfter:", std::make_shared<CVIndexSet>(ids({1, 2})), 0.0);
    auto cached = objc::send<std::shared_ptr<CVIndexSet>>(c, "cvCachedResults");
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, ids({1, 2}));
    // The clock has not moved: a delay of 0 runs out with the turn of the loop and not with time.
    ns::RunLoop::current().runUntilIdle();
    EXPECT_FALSE(objc::send<std::shared_ptr<CVIndexSet>>(c, "cvCachedResults"));

    // On a thread whose loop never turns, the cache is gone once past its delay.
    std::thread worker([&] {
        CVCriterionCaches::cacheResults("k", ids({3}), 2);
        EXPECT_EQ(CVCriterionCaches::cachedResults("k"), ids({3}));
        // No loop runs on this thread to clear the cache, so the age has to be checked when the
        // cache is read.
        ns::Clock::advanceForTesting(2.5);
        EXPECT_EQ(CVCriterionCaches::cachedResults("k"), std::nullopt);
        CVCriterionCaches::cacheExpanded("k", c, 2);
        // Compares pointers: the cache returns the same criterion object, not an equal one.
        EXPECT_EQ(CVCriterionCaches::cachedExpanded("k"), c);
    });
    // The thread uses locals of this test by reference, so it is joined before they are used
    // again.
    worker.join();
    // Each thread has its own.
    EXPECT_FALSE(CVCriterionCaches::cachedExpanded("k"));
}

// Records the statement texts that the tag database's connection prepares.
struct StatementTrace {
    // SQLite is given `this` as the callback's context, so the object has to stay where it is for
    // as long as the trace runs.
    explicit StatementTrace(sqlite3* handle) : handle_(handle) {
        sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &StatementTrace::record, this);
    }
    // An event mask of 0 with no callback switches the trace off, before the members it writes to
    // are destroyed.
    ~StatementTrace() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
    // Static, because SQLite calls a plain C function; the object comes back through the second
    // argument. The text is copied under the lock, since it belongs to SQLite and a statement may
    // run on another thread.
    static int record(unsigned, void* self, void*, void* text) {
        auto* trace = static_cast<StatementTrace*>(self);
        std::lock_guard guard(trace->lock_);
        // The unexpanded text: parameters appear as "?".
        trace->texts_.emplace_back(static_cast<const char*>(text));
        return 0;
    }
    // Returns a copy taken under the lock, so the caller can go through it while statements are
    // still being recorded.
    std::vector<std::string> texts() {
        std::lock_guard guard(lock_);
        return texts_;
    }
    sqlite3* handle_;
    std::mutex lock_;
    std::vector<std::string> texts_;
};

TEST_F(TagQueryTest, HostileTextStaysAParameter) {
    // Each text would do its work in another place if it were pasted into a statement: inside
    // quotes, in a number list, in a date range, in a note search or in a pattern.
    const std::vector<std::string> hostile{
        "x' or '1'='1",
        "\"; drop table tagData; --",
        "1) union select LibraryID from tagData --",
        "1...1 union select LibraryID from tagData",
        "lunch\" OR \"reply",
        "%' ; delete from Keywords; --",
    };
    // The qualifiers choose different statements for a leaf, so each form that takes text is tried
    // with all six texts.
    const std::vector<std::pair<const char*, std::vector<int64_t>>> leaves{
        {"Corvane KeyWord", {0, 1, 2, 3}}, {"Corvane Project", {0, 3}},        {"Corvane Comment", {0}},
        {"Corvane Priority", {3}},         {"Corvane Due Date", {3, 4, 5, 6}}, {"CorvaneKeywordProjectOrNotes", {0}},
    };
    // Set on the connection that the queries use, before the first of them runs.
    StatementTrace trace(controller_->mainDatabase()->sqliteHandle());
    for (const auto& text : hostile) {
        for (const auto& [identifier, qualifiers] : leaves) {
            for (int64_t q : qualifiers) {
                SCOPED_TRACE(std::string(identifier) + " " + std::to_string(q) + " " + text);
                // Having no set is accepted as well; some leaves answer an unknown value in that
                // way. Due dates are left out of the check because a leading number in the text
                // can rightly match messages.
                auto answer = run(identifier, q, text);
                // Nothing hostile matches anything here but what the text means as a value.
                if (answer && std::string(identifier) != "Corvane Due Date") {
                    EXPECT_EQ(*answer, ids({})) << answer->cvStringList();
                }
            }
        }
    }
    // A hostile day count reads as its leading number (0: today), and never more.
    EXPECT_EQ(run("Corvane Due Date", 3, "0 union select LibraryID from tagData"), ids({6}));
    // The texts were passed as bound values, so none of them may appear in the wording of a
    // statement.
    for (const auto& statement : trace.texts())
        for (const auto& text : hostile) EXPECT_EQ(statement.find(text), std::string::npos) << statement;
    // Row counts as seeded, twelve messages and four keywords: nothing was deleted or dropped
    // along the way.
    EXPECT_EQ(cvdbtest::rawColumn(databaseFile(), "select count(*) from tagData"), std::vector<std::string>{"12"});
    EXPECT_EQ(cvdbtest::rawColumn(databaseFile(), "select count(*) from Keywords"), std::vector<std::string>{"4"});
}

}  // namespace
