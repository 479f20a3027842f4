// The secondary-table writers: one tag value of one message to rows.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/foundation/NotificationCenter.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/CVTagJSON.h"
#include "tests/src/database/DatabaseTestSupport.h"

using cvdbtest::logContains;

namespace {

// Feeds tag values to the controller's insert methods and reads the resulting rows back with SQL.
// A test hands a writer the value, the message's id and a table name, checks the returned flag,
// then compares rows as text. Besides rows, the tests pin side effects: the dropped keyword cache,
// the Gmail label notice and the log lines. A true result does not mean that a row was written,
// since empty or unsuitable values also succeed; false stands for a refused table name or a
// database error.
class SecondaryTableWriterTest : public cvdbtest::OpenControllerTest {
protected:
    // The query returns one column, so callers join several columns with ':' in the SQL, giving
    // texts such as "5:Work".
    std::vector<std::string> rows(const std::string& sql) {
        return controller_->mainDatabase()->executeSingleColumnQuery(sql);
    }
};

// A linked item as the calendar model hands it over.
class FakeCalendarItem : public CVCalendarItemInterface {
public:
    // One date serves both kinds: dueDate() returns it for a Task, startDate() for an Event, and
    // the other accessor returns nothing.
    FakeCalendarItem(Kind kind, std::string uid, std::optional<ns::Date> date, bool completed)
        : kind_(kind), uid_(std::move(uid)), date_(date), completed_(completed) {}
    Kind kind() const override { return kind_; }
    std::optional<std::string> identifier() const override { return uid_; }
    // Both dictionary forms are empty, so the rows expected for T3 and E2 can only come from the
    // typed accessors.
    ns::Dictionary corvaneDictionaryRepresentation() const override { return {}; }
    ns::Dictionary jsonDictionary() const override { return {}; }
    bool updateFromDictionaryRepresentation(const ns::Dictionary&) override { return false; }
    bool updateToRemoteStore() override { return false; }
    bool deleteFromRemoteStore() override { return false; }
    void setRemoteStatus(int32_t) override {}
    void setCorvaneDataDelegate(const std::weak_ptr<CorvaneData>&) override {}
    std::optional<ns::Date> dueDate() const override { return kind_ == Kind::Task ? date_ : std::nullopt; }
    std::optional<ns::Date> startDate() const override { return kind_ == Kind::Event ? date_ : std::nullopt; }
    // Only the presence of a completion date counts here; its value is the zero date, yet T3 is
    // expected with completionState 1.
    std::optional<ns::Date> completionDate() const override {
        return completed_ ? std::optional<ns::Date>(ns::Date{0}) : std::nullopt;
    }

private:
    Kind kind_;
    std::string uid_;
    std::optional<ns::Date> date_;
    bool completed_;
};

TEST_F(SecondaryTableWriterTest, KeywordsKeepTheirCaseAndDropTheKeywordCache) {
    // An empty map is enough, because the checks compare the pointer and not the contents.
    auto cache = std::make_shared<const std::map<std::string, LanyxIndexSet>>();
    controller_->setKeywordCache(cache);
    // An empty list and a missing value both succeed without touching the table, so the cache must
    // survive them as the same object.
    EXPECT_TRUE(controller_->_insertKeywords(ns::Array{}, 5, "Keywords"));
    EXPECT_TRUE(controller_->_insertKeywords(ns::Value(), 5, "Keywords"));
    EXPECT_EQ(controller_->keywordCache(), cache);

    // The two words differ only in case and must give two rows; folding or a case-insensitive
    // uniqueness rule would leave one.
    EXPECT_TRUE(controller_->_insertKeywords(ns::Array{"Work", "work"}, 5, "Keywords"));
    EXPECT_EQ(rows("SELECT LibraryID || ':' || keyword FROM Keywords ORDER BY rowid"),
              (std::vector<std::string>{"5:Work", "5:work"}));
    // The cache goes once rows are really written, as it would no longer match the table.
    EXPECT_EQ(controller_->keywordCache(), nullptr);
}

TEST_F(SecondaryTableWriterTest, GmailLabelsNeedAGmailIdAndAlwaysAnnounceTheChange) {
    std::atomic<int> notices{0};
    // Declared after the counter, so it is destroyed first and the callback's reference to the
    // counter stays valid.
    ns::ScopedObserver observer(ns::NotificationCenter::defaultCenter(),
                                ns::NotificationCenter::defaultCenter().addObserver(
                                    kCorvaneGmailLabelsDidChange, [&](const ns::Notification&) { ++notices; }));
    // With a Gmail id of 0 no row is written, yet the call succeeds and still posts one notice.
    EXPECT_TRUE(controller_->_insertGmailLabels(ns::Array{"Inbox", "Later"}, 0, "GmailLabels"));
    EXPECT_EQ(rows("SELECT count(*) FROM GMailLabels"), std::vector<std::string>{"0"});
    EXPECT_EQ(notices, 1);

    // The id lies above 2^53, so a detour through a double would lose its last digit. Two labels
    // raise the count from 1 to 2: the notice is sent per call, not per label.
    EXPECT_TRUE(controller_->_insertGmailLabels(ns::Array{"Inbox", "Later"}, 1563000000000000001LL, "GmailLabels"));
    EXPECT_EQ(rows("SELECT GMailMsgID || ':' || label FROM GMailLabels ORDER BY rowid"),
              (std::vector<std::string>{"1563000000000000001:Inbox", "1563000000000000001:Later"}));
    EXPECT_EQ(notices, 2);

    // An empty list is the exception to the announcement: the count stays at 2 even though the id
    // is not 0.
    EXPECT_TRUE(controller_->_insertGmailLabels(ns::Array{}, 7, "GmailLabels"));
    EXPECT_EQ(notices, 2);
}

TEST_F(SecondaryTableWriterTest, ProjectsFromTextOrList) {
    struct Case {
        const char* name;
        ns::Value project;
        std::vector<std::string> rows;
    };
    // Empty text still gives a row, holding "". A number is not turned into text: 42 yields no
    // row, and the writer nevertheless returns true.
    const Case cases[] = {
        {"text", "Apollo", {"Apollo"}},
        {"empty text", "", {""}},
        {"list", ns::Array{"Apollo", "Gemini"}, {"Apollo", "Gemini"}},
        {"number", 42, {}},
        {"none", ns::Value(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share id 8, so rows left by one would show up in the next.
        ASSERT_TRUE(controller_->mainDatabase()->executeUpdate("DELETE FROM Projects"));
        EXPECT_TRUE(controller_->_insertProject(c.project, 8, "Projects"));
        EXPECT_EQ(rows("SELECT project FROM Projects WHERE LibraryID = 8 ORDER BY rowid"), c.rows);
    }
}

TEST_F(SecondaryTableWriterTest, DueDatesAreWholeSecondsSince1970) {
    // The fraction .789 tells truncation from rounding: the stored value must be 1500000096, where
    // rounding would give 1500000097.
    const ns::Date exact = ns::Date::fromUnix(1500000096.789);  // 12:34:56.789 of some day
    struct Case {
        const char* name;
        ns::Value date;
        std::vector<std::string> rows;
    };
    // 2:41:36 AM at +0000 on 2017-07-14 is 1500000096, so the first three cases must end in the
    // same row. Text that can't be read as a date leaves no row but is no failure.
    const Case cases[] = {
        {"a date", exact, {"integer:1500000096"}},
        {"JSON date text", CVJSONDateString(ns::Date::fromUnix(1500000096)), {"integer:1500000096"}},
        {"JSON date text with AM/PM", "@2017-07-14 2:41:36 AM +0000@", {"integer:1500000096"}},
        {"unreadable text", "next tuesday", {}},
        {"none", ns::Value(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(controller_->mainDatabase()->executeUpdate("DELETE FROM DueDates"));
        EXPECT_TRUE(controller_->_insertDueDate(c.date, 3, "DueDates"));
        // typeof shows the storage class, so a number stored as text would not pass for an
        // integer.
        EXPECT_EQ(rows("SELECT typeof(date) || ':' || date FROM DueDates WHERE LibraryID = 3"), c.rows);
    }
    // The writer returned true for this value, so the log line is the one sign that it was
    // dropped.
    EXPECT_TRUE(logContains("CVDB Err: Tickle Date to insert is not a NSDate object: next tuesday"));
}

TEST_F(SecondaryTableWriterTest, NotesSkipEmptyText) {
    EXPECT_TRUE(controller_->_insertNotes("", 4, "Notes"));
    EXPECT_TRUE(controller_->_insertNotes(ns::Value(), 4, "Notes"));
    EXPECT_TRUE(controller_->_insertNotes("call the printer people", 4, "Notes"));
    // MATCH is SQLite's full-text search: the row is found by one word within the note, not by its
    // whole text.
    EXPECT_EQ(rows("SELECT libraryID FROM Notes WHERE Notes MATCH 'printer'"), std::vector<std::string>{"4"});
}

TEST_F(SecondaryTableWriterTest, LinkedItemsGiveCalendarRowsAndTheirDates) {
    // Two different dates, so the expected rows show which field of which item each one came from.
    const ns::Date due = ns::Date::fromUnix(1600000000);
    const ns::Date start = ns::Date::fromUnix(1700000000);
    // From item dictionaries (dates as dates or JSON text) ...
    EXPECT_TRUE(controller_->_insertICalTasks(
        ns::Array{ns::Dictionary{{"uid", "T1"}, {"completionDate", due}, {"dueDate", due}},
                  ns::Dictionary{{"uid", "T2"}}, ns::Dictionary{{"dueDate", CVJSONDateString(start)}}},
        10, "ICalUids"));
    EXPECT_TRUE(
        controller_->_insertICalEvents(ns::Array{ns::Dictionary{{"uid", "E1"}, {"startDate", start}}}, 11, "ICalUids"));
    // ... and from the calendar model's item objects.
    EXPECT_TRUE(controller_->_insertICalTasks(
        {std::make_shared<FakeCalendarItem>(CVCalendarItemInterface::Kind::Task, "T3", due, true)}, 12, "ICalUids"));
    EXPECT_TRUE(controller_->_insertICalEvents(
        {std::make_shared<FakeCalendarItem>(CVCalendarItemInterface::Kind::Event, "E2", start, false)}, 13,
        "ICalUids"));

    // The dictionary without a uid has no row here, while T2 has one although it has no date. Type
    // is 0 for tasks and 1 for events; completionState is 1 where a completion date is present.
    EXPECT_EQ(
        rows("SELECT LibraryID || ':' || uid || ':' || type || ':' || completionState FROM IcalUIDs ORDER BY rowid"),
        (std::vector<std::string>{"10:T1:0:1", "10:T2:0:0", "11:E1:1:0", "12:T3:0:1", "13:E2:1:0"}));
    // An event's start date goes into DueDates just as a task's due date does. The item without a
    // uid still contributes 10:1700000000, and T2, having no date, contributes nothing.
    EXPECT_EQ(rows("SELECT LibraryID || ':' || date FROM DueDates ORDER BY rowid"),
              (std::vector<std::string>{"10:1600000000", "10:1700000000", "11:1700000000", "12:1600000000",
                                        "13:1700000000"}));
    EXPECT_TRUE(controller_->_insertICalTasks(ns::Array{}, 14, "ICalUids"));
    EXPECT_TRUE(controller_->_insertICalEvents(ns::Value(), 14, "ICalUids"));
}

TEST_F(SecondaryTableWriterTest, TableNamesComeFromTheSchemaOnly) {
    // Differing case is accepted, so this call writes the single row counted below.
    EXPECT_TRUE(controller_->_insertKeywords(ns::Array{"a"}, 1, "KEYWORDS"));
    // The table name becomes part of the SQL text, where it can't be a bound parameter, so it has
    // to match a known name as a whole.
    EXPECT_FALSE(controller_->_insertKeywords(ns::Array{"a"}, 1, "Keywords (LibraryID, keyword) VALUES (1, 'x'); --"));
    // An existing table is not enough: tagdata can be queried, yet the notes writer refuses it.
    EXPECT_FALSE(controller_->_insertNotes("x", 1, "tagdata"));
    // Names match as SQLite matches them, ignoring ASCII case only: the Kelvin sign folds to "k"
    // in Unicode but names no table, nor does a prefix or a longer name.
    for (const char* other : {"\u212Aeywords", "Keyword", "Keywords2", ""})
        EXPECT_FALSE(controller_->_insertKeywords(ns::Array{"a"}, 1, other)) << other;
    EXPECT_TRUE(logContains("CVDB Err: \u212Aeywords is not a table the tag values are written to"));
    // One row, from the "KEYWORDS" call; the refused names must not have reached the table.
    EXPECT_EQ(rows("SELECT count(*) FROM Keywords"), std::vector<std::string>{"1"});
    EXPECT_EQ(rows("SELECT count(*) FROM tagdata"), std::vector<std::string>{"0"});
}

TEST_F(SecondaryTableWriterTest, DatabaseErrorStopsTheWriter) {
    // Without its table the insert can't run, which gives a genuine SQLite error instead of a
    // refused name.
    ASSERT_TRUE(controller_->mainDatabase()->executeUpdate("DROP TABLE Projects"));
    EXPECT_FALSE(controller_->_insertProject(ns::Array{"a", "b"}, 1, "Projects"));
    // The logged query holds placeholders, so the tag values themselves don't appear in it.
    EXPECT_TRUE(logContains(
        "CVDB Err 1: no such table: Projects\nQuery:INSERT INTO Projects (LibraryID, project) VALUES (?, ?)"));

    ASSERT_TRUE(controller_->mainDatabase()->executeUpdate("DROP TABLE DueDates"));
    // The uid row is written before the due date, so the missing DueDates table makes the call
    // fail halfway.
    EXPECT_FALSE(controller_->_insertICalTasks(ns::Array{ns::Dictionary{{"uid", "T"}, {"dueDate", ns::Date{0}}}}, 2,
                                               "ICalUids"));
    EXPECT_TRUE(logContains("1 - no such table: DueDates\nQuery:insertDueDate..."));
    // The row written before the failure stays in the caller's transaction.
    EXPECT_EQ(rows("SELECT uid FROM IcalUIDs"), std::vector<std::string>{"T"});
}

}  // namespace

// The initialiser registers the environment before main runs; googletest takes ownership of the
// object, so nothing here deletes it.
static ::testing::Environment* const loggerEnvironment =
    ::testing::AddGlobalTestEnvironment(new cvdbtest::LoggerEnvironment);
