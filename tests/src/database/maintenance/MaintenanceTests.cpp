// Export, JSON import, daily cleaning, swap of a rebuilt file and import from another file, against
// real tag database files.
#include <atomic>
#include <filesystem>

#include "platform/foundation/Date.h"
#include "platform/foundation/Json.h"
#include "platform/mail/MFLibrary.h"
#include "src/database/CVDBExport.h"
#include "src/database/CVDBMaintenance.h"
#include "src/database/CVDBSwap.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/database/CVJSONImport.h"
#include "tests/src/database/cache/CacheTestSupport.h"

namespace {

using cachetest::CacheTest;
using cachetest::NoticeCounter;

// The export tests compare whole files byte for byte, so this is the exact text in front of the
// first record. Its date is the fixture's pinned clock, 1700000000 seconds after 1970, written in
// UTC. The text ends right after the line break that follows the opening bracket, so records or
// the closing text join on directly.
const char* const kHeader =
    "{ \"libraryUUID\" : \"6A1F0C2E-4D2B-4E55-9C0B-2F1B7A9E3D10\",\n"
    "  \"version\" : \"1\",\n"
    "  \"date\" : \"2023-11-14 22:13:20 +0000\",\n"
    "  \"tagdata\" : [\n";

// Fixture whose helpers prepare rows by raw SQL on the file and then call the code under test
// through the controller. Database work and main-thread callbacks finish later than the call that
// starts them, so a test waits for the database, and where needed drains the main thread, before
// it looks at rows, files or counters.
class MaintenanceTest : public CacheTest {
protected:
    // The clock is pinned last. If the database cannot be reopened, the assertion leaves SetUp
    // before the pin, and googletest then skips the test body but still runs TearDown.
    void SetUp() override {
        CacheTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(reopenDatabase());
        ns::Clock::setNowForTesting(ns::Date::fromUnix(1700000000));
    }
    // The pinned time is global to the process, so it is released here. Otherwise a later test
    // would go on seeing November 2023 as the present.
    void TearDown() override {
        ns::Clock::setNowForTesting(std::nullopt);
        CacheTest::TearDown();
    }
    // Works on the database file by its path and bypasses the controller, so it suits rows that
    // should look as if they had been there before the code under test ran.
    void exec(const std::string& sql) { cvdbtest::rawExec(databaseFile(), sql); }
    std::string path(const std::string& name) const { return ns::appendPathComponent(home_, name); }

    // Exports and waits; answers the file's bytes ("" when not written).
    std::string exportText() {
        const std::string file = path("export.json");
        bool written = false;
        // The return value only says that the export was queued; the callback says whether the
        // file was written. The callback holds a reference to a local variable, so the wait below
        // must come before this method reads the flag or returns.
        EXPECT_TRUE(CVDBCore::exportTagsToJsonFileAtURL(*controller_, file, [&](bool ok) { written = ok; }));
        waitForDatabase();
        EXPECT_TRUE(written);
        return ns::readFile(file).value_or("");
    }

    // Imports and runs the main thread until the completion came; answers (file records, saved).
    std::pair<std::size_t, std::size_t> importJSON(const std::string& file,
                                                   std::vector<std::string>* statuses = nullptr,
                                                   ns::Array* skipped = nullptr, std::size_t* unmatched = nullptr) {
        // Doubles as the sign that the completion has come: empty until then, which lets the
        // skipped and unmatched handlers check that they are called first and gives the run loop
        // its stop condition.
        std::optional<std::pair<std::size_t, std::size_t>> result;
        int completions = 0;
        CVJSONImport::Handlers handlers;
        handlers.status = [statuses](const std::string& s) {
            if (statuses) statuses->push_back(s);
        };
        handlers.skipped = [skipped, &result](const ns::Array& values) {
            EXPECT_FALSE(result.has_value()) << "the skipped values come before the completion";
            if (skipped) *skipped = values;
        };
        handlers.unmatched = [unmatched, &result](std::size_t count) {
            EXPECT_FALSE(result.has_value()) << "the unmatched count comes before the completion";
            if (unmatched) *unmatched = count;
        };
        handlers.completion = [&](std::size_t records, std::size_t saved) {
            ++completions;
            result = {records, saved};
        };
        EXPECT_TRUE(CVJSONImport::importTagsFromJsonFile(*controller_, file, handlers));
        EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return result.has_value(); }, 30));
        // Waiting on after the completion gives a second, wrong completion the chance to arrive
        // and be counted, and lets the last writes reach the file before the caller queries it.
        waitForDatabase();
        drainMainThread();
        EXPECT_EQ(completions, 1);
        // The pair 99, 99 stands for a completion that never came. No test here expects it, so the
        // caller's own comparison fails too instead of passing on a default of zero.
        return result.value_or(std::pair<std::size_t, std::size_t>{99, 99});
    }

    // A copy of the live file (same library), shaped by sql. The live file's latest rows may still
    // be in its log, so the copy is made through SQLite.
    std::string copyOfLiveDatabase(const std::string& name, const std::string& sql) {
        // Writes still in the controller's queue would be absent from the copy, so they are let
        // through first.
        waitForDatabase();
        const std::string copy = path(name);
        // VACUUM INTO refuses a target that already has content, so a copy left under the same
        // name has to go first.
        std::filesystem::remove(copy);
        cvdbtest::rawExec(databaseFile(), "VACUUM INTO '" + copy + "'");
        cvdbtest::rawExec(copy, sql);
        return copy;
    }
};

// Rows 3, 4 and 5 must stay out of the export: one has no tag id, one an empty tag object, one
// tags that do not parse. The other three show the order and the escaping.
TEST_F(MaintenanceTest, ExportWritesTaggedRowsInTagIdOrderWithEscapedTexts) {
    exec(
        "insert into tagdata (LibraryID, GMailMsgID, CorvaneID, tags) values "
        "(1, 0, 'B0001', '{\"corvaneProject\":\"P\"}'),"
        "(2, 77, 'A0002', '{\"corvanePriority\":2}'),"
        "(3, 0, NULL, '{\"corvanePriority\":3}'),"    // no tag id
        "(4, 0, 'C0004', '{}'),"                      // no tags
        "(5, 0, 'C0005', '{\"corvanePriority\":4'),"  // damaged tags
        "(6, 9, 'D\"6\\', '{\"corvaneAnnotation\":\"a\\nb\"}')");
    // Library ids come out as 2, 1, 6 because the order is that of the tag ids A0002, B0001 and
    // D"6\. The quote and the backslash in the last id are escaped for JSON, while the tags appear
    // as the JSON text the row already holds.
    const std::string expected = std::string(kHeader) +
                                 "      { \"libId\" : \"2\",\n"
                                 "        \"gmailId\" : \"77\",\n"
                                 "        \"cvId\": \"A0002\",\n"
                                 "        \"tags\": {\"corvanePriority\":2}\n"
                                 "      },\n"
                                 "      { \"libId\" : \"1\",\n"
                                 "        \"gmailId\" : \"0\",\n"
                                 "        \"cvId\": \"B0001\",\n"
                                 "        \"tags\": {\"corvaneProject\":\"P\"}\n"
                                 "      },\n"
                                 "      { \"libId\" : \"6\",\n"
                                 "        \"gmailId\" : \"9\",\n"
                                 "        \"cvId\": \"D\\\"6\\\\\",\n"
                                 "        \"tags\": {\"corvaneAnnotation\":\"a\\nb\"}\n"
                                 "      }\n"
                                 "  ]\n"
                                 "}";
    const std::string text = exportText();
    EXPECT_EQ(text, expected);
    auto parsed = ns::parseJSON(text);
    ASSERT_TRUE(parsed);
    ASSERT_EQ((*parsed)["tagdata"].asArray().size(), 3u);
    // The round trip proves the escaping: the id written with two escapes reads back as the four
    // characters D, quote, 6, backslash.
    EXPECT_EQ((*parsed)["tagdata"].asArray()[2]["cvId"].asString(), "D\"6\\");
    // A row left out for damaged tags is not dropped silently; the log names it by its library id.
    EXPECT_TRUE(cvdbtest::logContains("libraryID 5"));
}

TEST_F(MaintenanceTest, ExportOfADatabaseWithoutTagsIsAnEmptyListAndValidJSON) {
    exec("insert into tagdata (LibraryID, CorvaneID, tags) values (1, 'A', '{}'), (2, 'B', NULL)");
    const std::string text = exportText();
    // The header already ends in a line break and the closing text begins with one, so an empty
    // list shows a blank line between its brackets. With records, that same break ends the last
    // record's line.
    EXPECT_EQ(text, std::string(kHeader) + "\n  ]\n}");
    auto parsed = ns::parseJSON(text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE((*parsed)["tagdata"].asArray().empty());
}

TEST_F(MaintenanceTest, ExportWithoutDatabaseQueueIsReportedAsNotQueued) {
    // Closing the database takes away the queue the export would run on. The call must then answer
    // false at once and leave no file behind.
    controller_->closeMainDatabase();
    EXPECT_FALSE(CVDBCore::exportTagsToJsonFileAtURL(*controller_, path("none.json")));
    EXPECT_FALSE(ns::fileExists(path("none.json")));
}

// Tags are matched by tag id alone, since a rebuilt database gives messages new library ids. The
// test exports two rows, replaces the table with differently numbered ones, and imports the export
// twice; the second run must save nothing.
TEST_F(MaintenanceTest, JSONImportRestoresTagsByTagIdIntoRowsWithNewLibraryIds) {
    exec(
        "insert into tagdata (LibraryID, GMailMsgID, CorvaneID, tags) values "
        "(1, 0, 'X', '{\"corvaneProject\":\"Alpha\"}'),"
        "(2, 0, 'Y', '{\"corvanePriority\":5,\"corvaneKeyWords\":[\"K\"]}')");
    const std::string file = path("export.json");
    ASSERT_TRUE(ns::writeFileAtomically(file, exportText()));

    // The rebuilt database: other library ids; Y stored in two mailboxes, one with other tags;
    // library id 2 now carries a tag id the file does not know.
    exec(
        "delete from tagdata;"
        "insert into tagdata (LibraryID, GMailMsgID, CorvaneID, tags) values "
        "(101, 0, 'X', NULL), (102, 55, 'Y', '{\"corvanePriority\":1,\"corvaneNote\":\"kept?\"}'),"
        "(103, 0, 'Y', NULL), (2, 0, 'Q', '{\"corvanePriority\":3}'), (104, 0, 'Z', NULL)");
    int recounts = 0;
    // Counts the request to recount the tag mailboxes. Three rows change below, yet a single
    // recount is expected for the whole import.
    CVDatabaseServicesSlot().update(
        [&](CVDatabaseServices& services) { services.recountAllTagMailboxes = [&] { ++recounts; }; });

    std::vector<std::string> statuses;
    auto [records, saved] = importJSON(file, &statuses);
    EXPECT_EQ(records, 2u);
    // Two records save three rows: X reaches row 101, and Y reaches both 102 and 103.
    EXPECT_EQ(saved, 3u);
    // The table has five rows but four different tag ids, X, Y, Q and Z, and 4 is the number the
    // second status carries.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Found 2 tags", "Found 4 Messages"}));
    EXPECT_EQ(recounts, 1);

    // Answers a null value when there is no such row or its text does not parse, so that a failed
    // lookup shows as a failed comparison and not as a crash.
    auto tagsOf = [&](int id) {
        auto text = rows("select tags from tagdata where LibraryID = " + std::to_string(id));
        return text.empty() ? ns::Value() : ns::parseJSON(text[0]).value_or(ns::Value());
    };
    EXPECT_EQ(tagsOf(101)["corvaneProject"].asString(), "Alpha");
    for (int id : {102, 103}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(tagsOf(id)["corvanePriority"].integerValue(), 5);
        EXPECT_TRUE(tagsOf(id)["corvaneNote"].isNull());  // replaced whole
    }
    // The file gives Y the Gmail id 0, but the row keeps its own 55: the import replaces tags and
    // leaves the Gmail id alone.
    EXPECT_EQ(rows("select GMailMsgID from tagdata where LibraryID = 102"), std::vector<std::string>{"55"});
    // In the file, library id 2 belonged to Y with priority 5. Row 2 now carries Q, so a match by
    // library id would show up here as a 5.
    EXPECT_EQ(tagsOf(2)["corvanePriority"].integerValue(), 3);
    EXPECT_EQ(rows("select tags is null from tagdata where LibraryID = 104"), std::vector<std::string>{"1"});
    // The import also has to leave the changed record in the memory cache, complete with its tag
    // id, since readers of the cache do not go to the file.
    auto cached = CVDataLibrary::residentTagDataForLibraryID(103);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->corvaneID().value_or(""), "Y");

    // The same file again finds nothing to change.
    EXPECT_EQ(importJSON(file), (std::pair<std::size_t, std::size_t>{2, 0}));
}

TEST_F(MaintenanceTest, JSONImportKeepsEveryValueItIsGiven) {
    // A colour's alpha among them: the tag colour text carries it, and the record keeps it.
    const std::vector<std::string> given{
        R"({"corvaneMessageColor":"255 166 129 50","corvaneProject":"P","corvanePriority":3})",
        R"({"corvaneMessageColor":"0 0 255 29","corvaneKeyWords":["K1","K2"],"corvaneAnnotation":"a note"})",
        R"({"corvaneMessageColor":"12 34 56 100"})"};
    std::string file = "{\"tagdata\": [";
    std::string sql = "insert into tagdata (LibraryID, CorvaneID, tags) values ";
    // File and table are built in step: entry i gets tag id T plus i in both, and library id i + 1
    // in the table. The rows start without tags, so each of the three records must be saved.
    for (size_t i = 0; i < given.size(); ++i) {
        file += (i ? "," : "") + std::string("{\"cvId\": \"T") + std::to_string(i) + "\", \"tags\": " + given[i] + "}";
        sql += (i ? "," : "") + std::string("(") + std::to_string(i + 1) + ", 'T" + std::to_string(i) + "', NULL)";
    }
    exec(sql);
    ASSERT_TRUE(ns::writeFileAtomically(path("given.json"), file + "]}"));
    EXPECT_EQ(importJSON(path("given.json")), (std::pair<std::size_t, std::size_t>{3, 3}));
    for (size_t i = 0; i < given.size(); ++i) {
        SCOPED_TRACE(given[i]);
        const auto stored = rows("select tags from tagdata where LibraryID = " + std::to_string(i + 1));
        ASSERT_EQ(stored.size(), 1u);
        // Compares parsed values, so spacing and key order in the stored text do not matter, only
        // that no value was lost or altered.
        EXPECT_EQ(ns::parseJSON(stored[0]), ns::parseJSON(given[i])) << stored[0];
    }
}

// Each case pairs one row with one file record. Values are judged one by one: a refused value
// leaves the row's own in place while accepted ones from the same record still go in. For example,
// priority 0 is refused next to project Q, and the row ends with priority 3 and project Q.
TEST_F(MaintenanceTest, JSONImportSkipsValuesTheTagsWouldNotTakeAndKeepsTheRowsOwn) {
    struct Case {
        const char* stored;    // the row's tags
        const char* imported;  // the file's
        const char* kept;      // the row's tags afterwards
        std::vector<std::string> skippedKeys;
    };
    // Refusal covers a whole value, not parts of it: the list with K and an empty keyword is
    // refused entirely and not shortened to K. A key listed as skipped must also leave no trace in
    // the row, as the due-date state cases show.
    const std::vector<Case> cases{
        {R"({"corvanePriority":3})", R"({"corvanePriority":9})", R"({"corvanePriority":3})", {"corvanePriority"}},
        {R"({"corvanePriority":3,"corvaneProject":"P"})",
         R"({"corvanePriority":0,"corvaneProject":"Q"})",
         R"({"corvanePriority":3,"corvaneProject":"Q"})",
         {"corvanePriority"}},
        {R"({"corvaneKeyWords":["K"]})",
         R"({"corvaneKeyWords":["K",""],"corvanePriority":2.5})",
         R"({"corvaneKeyWords":["K"]})",
         {"corvaneKeyWords", "corvanePriority"}},
        {R"({"corvaneAnnotation":"n"})",
         R"({"corvaneAnnotation":"  ","corvaneProject":[""]})",
         R"({"corvaneAnnotation":"n"})",
         {"corvaneAnnotation", "corvaneProject"}},
        {R"({"corvaneDueDate":"@2031-05-06 09:30:00 +0000@"})",
         R"({"corvaneDueDate":"next week"})",
         R"({"corvaneDueDate":"@2031-05-06 09:30:00 +0000@"})",
         {"corvaneDueDate"}},
        // An older file's forms import as they did; so does a colour text.
        {R"({})",
         R"({"corvaneProject":["Old"],"corvanePriority":5,"corvaneMessageColor":"0 0 255 100"})",
         R"({"corvaneProject":"Old","corvanePriority":5,"corvaneMessageColor":"0 0 255 100"})",
         {}},
        // The due-date state follows the due date: not kept, whatever its kind.
        {R"({"corvanePriority":3})",
         R"({"corvanePriority":3,"corvaneDueDateState":"yes"})",
         R"({"corvanePriority":3})",
         {"corvaneDueDateState"}},
        {R"({"corvanePriority":3})",
         R"({"corvanePriority":3,"corvaneDueDateState":[1]})",
         R"({"corvanePriority":3})",
         {"corvaneDueDateState"}},
        {R"({"corvanePriority":3})",
         R"({"corvanePriority":3,"corvaneDueDateState":7})",
         R"({"corvanePriority":3})",
         {"corvaneDueDateState"}},
        {R"({"corvanePriority":3})",
         R"({"corvanePriority":3,"corvaneDueDateState":false})",
         R"({"corvanePriority":3})",
         {"corvaneDueDateState"}},
        {R"({"corvanePriority":3})",
         R"({"corvanePriority":3,"corvaneDueDateState":{"a":1}})",
         R"({"corvanePriority":3})",
         {"corvaneDueDateState"}},
        // A colour text that is no colour would read as white.
        {R"({"corvaneMessageColor":"0 128 0 100"})",
         R"({"corvaneMessageColor":"999,-1,abc"})",
         R"({"corvaneMessageColor":"0 128 0 100"})",
         {"corvaneMessageColor"}},
        {R"({"corvaneMessageColor":"0 128 0 100"})",
         R"({"corvaneMessageColor":"garbage"})",
         R"({"corvaneMessageColor":"0 128 0 100"})",
         {"corvaneMessageColor"}},
        {R"({"corvaneMessageColor":"0 128 0 100"})",
         R"({"corvaneMessageColor":""})",
         R"({"corvaneMessageColor":"0 128 0 100"})",
         {"corvaneMessageColor"}},
        {R"({"corvaneMessageColor":"0 128 0 100"})",
         R"({"corvaneMessageColor":"256 0 0 100"})",
         R"({"corvaneMessageColor":"0 128 0 100"})",
         {"corvaneMessageColor"}},
        // A message has one project: a list of two would keep the first alone.
        {R"({"corvaneProject":"P"})",
         R"({"corvaneProject":["A","B"]})",
         R"({"corvaneProject":"P"})",
         {"corvaneProject"}},
        // A key no tag is kept under is not imported, and said.
        {R"({"corvanePriority":2})",
         R"({"corvanePriority":2,"corvaneColor":"255 0 0 100"})",
         R"({"corvanePriority":2})",
         {"corvaneColor"}},
    };
    // Tag ids in the order of the cases, which is the order the skipped values are listed in.
    const auto tagID = [](size_t i) { return std::string(i < 10 ? "T0" : "T") + std::to_string(i); };
    std::string file = "{\"tagdata\": [";
    std::string sql = "insert into tagdata (LibraryID, CorvaneID, tags) values ";
    for (size_t i = 0; i < cases.size(); ++i) {
        // The zero in front of one-digit numbers keeps text order equal to case order, T09 before
        // T10. That holds up to 100 cases; T100 would sort before T11.
        const std::string id = tagID(i);
        file += (i ? "," : "") + std::string("{\"cvId\": \"") + id + "\", \"tags\": " + cases[i].imported + "}";
        sql += (i ? "," : "") + std::string("(") + std::to_string(i + 1) + ", '" + id + "', '" + cases[i].stored + "')";
    }
    exec(sql);
    // A tag id no row carries reaches no message; an entry that is no record is listed as skipped.
    ASSERT_TRUE(ns::writeFileAtomically(path("refused.json"),
                                        file + R"(,{"cvId": "NOROW", "tags": {"corvanePriority":1}},7]})"));
    ns::Array skipped;
    // Starts at a value the test does not expect, so a handler that is never called fails the
    // check below.
    std::size_t unmatched = 99;
    // Only the records with a value taken that differs from the row's are updated.
    EXPECT_EQ(importJSON(path("refused.json"), nullptr, &skipped, &unmatched),
              (std::pair<std::size_t, std::size_t>{cases.size() + 2, 2}));
    // Only NOROW counts as unmatched. The bare 7 has no tag id to look up and is reported among
    // the skipped values instead. Both still count as records, which is why the record total is
    // the number of cases plus 2.
    EXPECT_EQ(unmatched, 1u);
    std::vector<std::string> skippedKeys;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].imported);
        const auto stored = rows("select tags from tagdata where LibraryID = " + std::to_string(i + 1));
        ASSERT_EQ(stored.size(), 1u);
        // Compared as JSON texts: a failure shows both, and neither is read unless it parsed.
        const auto kept = ns::parseJSON(cases[i].kept), parsed = ns::parseJSON(stored[0]);
        // Stops before either optional is read through, because dereferencing one that did not
        // parse would be undefined.
        ASSERT_TRUE(kept && parsed) << cases[i].kept << " / " << stored[0];
        EXPECT_EQ(ns::toJSON(*parsed), ns::toJSON(*kept));
        for (const auto& key : cases[i].skippedKeys) skippedKeys.push_back(tagID(i) + " " + key);
        // A record none of whose values is taken is skipped whole, and said so.
        const size_t keys = ns::parseJSON(cases[i].imported)->asDictionary().size();
        if (keys > 0 && cases[i].skippedKeys.size() == keys) skippedKeys.push_back(tagID(i) + " tags");
    }
    // The leading space is what an empty record id leaves when joined with the key, as this entry
    // has no tag id to report.
    skippedKeys.push_back(" tagdata");  // the entry 7, no record
    std::vector<std::string> reported;
    for (const auto& skip : skipped) {
        reported.push_back(skip["record"].stringValue() + " " + skip["key"].stringValue());
        EXPECT_FALSE(skip["why"].stringValue().empty()) << ns::toJSON(skip);
    }
    EXPECT_EQ(reported, skippedKeys);
    ASSERT_FALSE(skipped.empty());
    // The refused value is handed over as it stood in the file, here the priority 9 of the first
    // case, so a user can be shown what was not taken.
    EXPECT_EQ(ns::toJSON(skipped[0]["value"]), "9");
}

TEST_F(MaintenanceTest, JSONImportCompletesOnceAfterTheLastBatchIsWritten) {
    // Row 1000 matches nothing in the file and must stay without tags, so the count of 60 below is
    // not simply the size of the table. Being first, it also lets the loop put a comma before each
    // further row.
    std::string rowsSQL = "insert into tagdata (LibraryID, CorvaneID, tags) values (1000, 'none', NULL)";
    std::string file = "{\"tagdata\": [";
    for (int id = 1; id <= 60; ++id) {
        rowsSQL += ",(" + std::to_string(id) + ", 'T" + std::to_string(id) + "', NULL)";
        file += std::string(id > 1 ? "," : "") + "{\"cvId\": \"T" + std::to_string(id) +
                "\", \"tags\": {\"corvanePriority\": 4}}";
    }
    exec(rowsSQL);
    ASSERT_TRUE(ns::writeFileAtomically(path("sixty.json"), file + "]}"));
    std::vector<std::string> writtenAtCompletion;
    int completions = 0;
    CVJSONImport::Handlers handlers;
    handlers.completion = [&](std::size_t, std::size_t saved) {
        ++completions;
        EXPECT_EQ(saved, 60u);
        // The query runs inside the completion on purpose: the rows must already be in the file at
        // that moment, not merely by the time the test ends.
        writtenAtCompletion = rows("select count(*) from tagdata where tags is not null");
    };
    ASSERT_TRUE(CVJSONImport::importTagsFromJsonFile(*controller_, path("sixty.json"), handlers));
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return completions > 0; }, 30));
    // Keeps the queue and the main thread going after the first completion, so that one sent per
    // batch would be counted.
    waitForDatabase();
    drainMainThread();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(writtenAtCompletion, std::vector<std::string>{"60"});
}

// Only a file that cannot be read is refused at the call. Anything that can be read starts an
// import, which must still complete, with zero saved, however little of its content is usable.
TEST_F(MaintenanceTest, JSONImportOfFilesThatAreNoExport) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        bool started;
        std::size_t records;
    };
    // The record count includes entries that cannot be used: the odd list gives 3 for a number, a
    // record without tags and one without a tag id. In the duplicate case the row already holds
    // priority 1, so nothing is saved and the second record's 2 must not get in.
    const std::vector<Case> cases{
        {"missing file", std::nullopt, false, 0},
        {"not JSON", std::string("{\"tagdata\": ["), true, 0},
        {"no list", std::string("{\"tagdata\": {}}"), true, 0},
        {"odd records", std::string("{\"tagdata\": [1, {\"cvId\": \"X\"}, {\"tags\": {}}]}"), true, 3},
        {"duplicate ids",
         std::string("{\"tagdata\": [{\"cvId\": \"X\", \"tags\": {\"corvanePriority\": 1}},"
                     "{\"cvId\": \"X\", \"tags\": {\"corvanePriority\": 2}}]}"),
         true, 2},
    };
    exec("insert into tagdata (LibraryID, CorvaneID, tags) values (1, 'X', '{\"corvanePriority\":1}')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("import.json");
        // The cases share one file name, so whatever the case before wrote is removed; otherwise a
        // case without text would read it.
        std::filesystem::remove(file);
        if (c.text) {
            ASSERT_TRUE(ns::writeFileAtomically(file, *c.text));
        }
        if (!c.started) {
            EXPECT_FALSE(CVJSONImport::importTagsFromJsonFile(*controller_, file, {}));
            continue;
        }
        EXPECT_EQ(importJSON(file), (std::pair<std::size_t, std::size_t>{c.records, 0}));
    }
    EXPECT_TRUE(cvdbtest::logContains("Conflicted Import Data for persistentID X"));
    EXPECT_EQ(rows("select tags from tagdata"), std::vector<std::string>{"{\"corvanePriority\":1}"});
}

// The host knows messages 1 to 12 and the table holds 1 to 10 and 1001 to 1450. The 450 rows
// unknown to the host go in chunks of 200, 200 and 50, and the two messages without a row, 11 and
// 12, are handed to the scanner.
TEST_F(MaintenanceTest, DailyCleaningDeletesStaleRowsInChunksOf200AndScansMissingOnes) {
    std::string sql = "insert into tagdata (LibraryID, tags) values (1, NULL)";
    for (int id = 2; id <= 10; ++id) sql += ",(" + std::to_string(id) + ", NULL)";
    for (int id = 1001; id <= 1450; ++id) sql += ",(" + std::to_string(id) + ", NULL)";
    exec(sql + "; insert into keywords (keyword, LibraryID) values ('K', 1001), ('K', 5)");
    std::set<std::string> host;
    for (int id = 1; id <= 12; ++id) host.insert(std::to_string(id));
    CVDatabaseServicesSlot().update(
        [&](CVDatabaseServices& services) { services.hostLibraryIds = [host] { return host; }; });

    auto report = CVDBMaintenance::runRoutineCleaning(*controller_);
    waitForDatabase();
    EXPECT_TRUE(report.ran);
    EXPECT_EQ(report.deletedChunks, (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(report.missingFromDatabase, (std::vector<std::string>{"11", "12"}));
    EXPECT_EQ(scans(), (std::vector<std::string>{"11", "12"}));
    EXPECT_EQ(rows("select count(*) from tagdata"), std::vector<std::string>{"10"});
    // Cleaning reaches the dependent tables too: the keyword of the deleted row 1001 is gone and
    // that of the surviving row 5 stays.
    EXPECT_EQ(rows("select LibraryID from keywords"), std::vector<std::string>{"5"});
    EXPECT_TRUE(cvdbtest::logContains("Found 450 message references not existing in Mail's database)"));
}

TEST_F(MaintenanceTest, DailyCleaningDoesNothingWhenTheHostReportsNoMessageOrTheDatabaseIsNotUsable) {
    exec("insert into tagdata (LibraryID) values (1), (2)");
    // An empty answer from the host has to be taken as a failed lookup. Read as a real list, it
    // would make each row look stale and empty the whole table.
    CVDatabaseServicesSlot().update(
        [&](CVDatabaseServices& services) { services.hostLibraryIds = [] { return std::set<std::string>{}; }; });
    EXPECT_FALSE(CVDBMaintenance::runRoutineCleaning(*controller_).ran);
    EXPECT_TRUE(cvdbtest::logContains("Could not find records in Main Mail Database?"));

    CVDatabaseServicesSlot().update(
        [&](CVDatabaseServices& services) { services.hostLibraryIds = [] { return std::set<std::string>{"1"}; }; });
    // The host's answer is usable this time and lacks message 2, so that row would be deleted if
    // the status did not hold the cleaning back. The count of 2 at the end covers both refusals.
    controller_->setDatabaseStatus(CVDBController::kStatusMustUpdate);
    EXPECT_FALSE(CVDBMaintenance::runRoutineCleaning(*controller_).ran);
    waitForDatabase();
    EXPECT_EQ(rows("select count(*) from tagdata"), std::vector<std::string>{"2"});
}

TEST_F(MaintenanceTest, DailyCleaningReadsTheHostLibraryByDefault) {
    // The fixture's host library holds messages 1 and 2.
    EXPECT_EQ(CVDBMaintenance::hostLibraryIdStrings(), (std::set<std::string>{"1", "2"}));
}

TEST_F(MaintenanceTest, SwapPutsTheRebuiltFileInPlaceAndKeepsThePreviousOneAsBackup) {
    exec("insert into tagdata (LibraryID, tags) values (1, '{\"corvanePriority\":1}')");
    // The tag texts first and second are plain markers, not JSON, that tell which file ended up
    // where.
    const std::string first = copyOfLiveDatabase("first.db", "update tagdata set tags = 'first'");
    const std::string second = copyOfLiveDatabase("second.db", "update tagdata set tags = 'second'");
    NoticeCounter reloaded(kCVTagsWereReloadedNotification);

    // Without a path there is nothing to swap: no notification goes out and no backup appears.
    EXPECT_FALSE(CVDBCore::swapAndReloadFromDatabasePath(*controller_, std::nullopt));
    EXPECT_TRUE(reloaded.notes().empty());
    EXPECT_FALSE(ns::fileExists(CVDBCore::databaseBackupPath()));

    ASSERT_TRUE(CVDBCore::swapAndReloadFromDatabasePath(*controller_, first));
    // The rebuilt file is moved into place and not copied, so its old path is empty after a
    // successful swap.
    EXPECT_FALSE(ns::fileExists(first));
    EXPECT_EQ(cvdbtest::rawColumn(CVDBCore::databaseBackupPath(), "select tags from tagdata"),
              std::vector<std::string>{"{\"corvanePriority\":1}"});
    EXPECT_EQ(reloaded.notes().size(), 1u);

    // Only one earlier generation is kept. The second swap replaces the backup of the original
    // file with the file from the first swap.
    ASSERT_TRUE(CVDBCore::swapAndReloadFromDatabasePath(*controller_, second));
    EXPECT_EQ(cvdbtest::rawColumn(CVDBCore::databaseBackupPath(), "select tags from tagdata"),
              std::vector<std::string>{"first"});
    // The controller reads the new file.
    EXPECT_EQ(CVDBCore::jsonDataForLibraryID(*controller_, 1), "second");
    EXPECT_EQ(controller_->databaseStatus(), CVDBController::kStatusUsable);
}

TEST_F(MaintenanceTest, SwapCarriesRowsThatAreStillInTheRebuiltFilesLog) {
    // The copy's tag rows are deleted first, so the two rows found after the swap can only have
    // come out of the log written next.
    const std::string rebuilt = copyOfLiveDatabase("rebuilt.db", "delete from tagdata");
    cvdbtest::rawExecLeavingLog(rebuilt,
                                "insert into tagdata (LibraryID, tags) values (1, 'one'), (2, 'two');"
                                "insert into Keywords (LibraryID, keyword) values (2, 'Red')");

    ASSERT_TRUE(CVDBCore::swapAndReloadFromDatabasePath(*controller_, rebuilt));
    // The side files have to go along with the main file. A log left under the old name would hold
    // rows the live database lacks, and could be picked up by another file later created at that
    // path.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(ns::fileExists(rebuilt + suffix)) << suffix;
    EXPECT_EQ(CVDBCore::jsonDataForLibraryID(*controller_, 1), "one");
    EXPECT_EQ(CVDBCore::jsonDataForLibraryID(*controller_, 2), "two");
    EXPECT_EQ(rows("select keyword from Keywords where LibraryID = 2"), std::vector<std::string>{"Red"});
    EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST_F(MaintenanceTest, SwapOfAFileThatWillNotOpenLeavesTheLiveDatabaseInPlace) {
    exec("insert into tagdata (LibraryID, tags) values (1, 'live')");
    // An older backup is put in place beforehand, because a failed swap must also leave the backup
    // as it was and not overwrite it with the live file.
    const std::string olderBackup = copyOfLiveDatabase("older.db", "update tagdata set tags = 'older'");
    std::filesystem::copy_file(olderBackup, CVDBCore::databaseBackupPath());
    struct Case {
        const char* name;
        std::function<std::string()> make;
    };
    // The first file is not SQLite at all. The second is a valid database whose databaseUUID names
    // another library, so being able to open a file is not enough. Each is built only when its
    // turn comes, the second from the live file that has survived the first failure.
    const std::vector<Case> cases{
        {"not a database",
         [&] {
             const std::string p = path("garbage.db");
             EXPECT_TRUE(ns::writeFileAtomically(p, std::string(4096, 'x')));
             return p;
         }},
        {"another library",
         [&] {
             return copyOfLiveDatabase("other.db", "update properties set value = 'OTHER' where key = 'databaseUUID'");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string broken = c.make();
        EXPECT_FALSE(CVDBCore::swapAndReloadFromDatabasePath(*controller_, broken));
        // The refused file stays where it was, and the live database must be open and readable
        // again through the controller, not just present on disk.
        EXPECT_TRUE(ns::fileExists(broken));
        EXPECT_EQ(controller_->databaseStatus(), CVDBController::kStatusUsable);
        EXPECT_EQ(CVDBCore::jsonDataForLibraryID(*controller_, 1), "live");
        EXPECT_EQ(cvdbtest::rawColumn(CVDBCore::databaseBackupPath(), "select tags from tagdata"),
                  std::vector<std::string>{"older"});
    }
}

// The source copy has the live library's databaseUUID and one extra row; the foreign copy has a
// different one. Only the first may be imported, so row 8 of the foreign file must not turn up in
// the final query.
TEST_F(MaintenanceTest, ImportFromAnotherDatabaseCarriesGmailAndTagIdsOver) {
    const std::string source = copyOfLiveDatabase("source.db",
                                                  "insert into tagdata (LibraryID, GMailMsgID, CorvaneID, tags) values "
                                                  "(7, 4242, 'T7', '{\"corvaneProject\":\"P\"}')");
    const std::string foreign =
        copyOfLiveDatabase("foreign.db", "update properties set value = 'OTHER' where key = 'databaseUUID'");
    cvdbtest::rawExec(foreign, "insert into tagdata (LibraryID, tags) values (8, '{\"corvaneProject\":\"F\"}')");

    EXPECT_EQ(CVDBCore::importTagsFromDatabasePath(*controller_, foreign), 0u);
    EXPECT_EQ(CVDBCore::importTagsFromDatabasePath(*controller_, path("missing.db")), 0u);
    // SQLite creates a missing file when it opens one in its default mode, so a wrong path must
    // not leave an empty database behind.
    EXPECT_FALSE(ns::fileExists(path("missing.db")));

    // Optional, so that a callback that never came differs from one that reported zero rows.
    std::optional<std::size_t> imported;
    EXPECT_EQ(CVDBCore::importTagsFromDatabasePath(*controller_, source, [&](std::size_t n) { imported = n; }), 1u);
    waitForDatabase();
    EXPECT_EQ(imported, 1u);
    EXPECT_EQ(rows("select LibraryID||'|'||GMailMsgID||'|'||CorvaneID from tagdata"),
              std::vector<std::string>{"7|4242|T7"});
    EXPECT_TRUE(CVDataLibrary::residentTagDataForLibraryID(7));
}

TEST_F(MaintenanceTest, CleaningStartsWhenTheAccountsHaveLoadedAndRunsAgainADayLater) {
    exec("insert into tagdata (LibraryID) values (1), (2), (3)");
    // Shared with the cleaning thread, which may still ask after the test has returned.
    auto asked = std::make_shared<std::atomic<int>>(0);
    // The set is changed by the test while the cleaning thread may be reading it, hence the lock,
    // and the handler returns a copy made while holding it.
    auto host = std::make_shared<std::set<std::string>>(std::set<std::string>{"1", "2"});
    auto hostLock = std::make_shared<std::mutex>();
    CVDatabaseServicesSlot().update([&](CVDatabaseServices& services) {
        services.hostLibraryIds = [asked, host, hostLock] {
            ++*asked;
            std::lock_guard guard(*hostLock);
            return *host;
        };
    });
    mail::MFLibrary::cls();  // the host's library class exists once the host has made it
    CVDBMaintenance::install(controller_);
    EXPECT_EQ(CVDBMaintenance::hostClasses().libraryMessage, mail::MFLibraryMessage::cls());
    EXPECT_TRUE(CVDBMaintenance::hostClasses().library);
    ns::NotificationCenter::defaultCenter().post(kCorvaneAccountsDidFinishLoading, ns::Value(), {});
    auto rowCount = [&] {
        waitForDatabase();
        return rows("select count(*) from tagdata")[0];
    };
    // Waits for the question and its effect together, since the host is asked before the deletion
    // is written. Message 3 is unknown to the host, so three rows become two.
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return *asked == 1 && rowCount() == "2"; }, 30));
    {
        // The inner block frees the lock before the run loop turns again; the cleaning needs it to
        // read the set.
        std::lock_guard guard(*hostLock);
        host->erase("2");
    }
    drainMainThread();
    // A change in the host's library does not start a cleaning by itself. The next one has to wait
    // for the clock, which the test moves on by exactly one interval.
    EXPECT_EQ(*asked, 1);
    ns::Clock::advanceForTesting(kCVCleaningInterval);
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return *asked == 2 && rowCount() == "1"; }, 30));
    // Clears the accounts-loaded action, so a late notification starts nothing through it while
    // the fixture closes down.
    controller_->setAccountsDidFinishLoadingAction(nullptr);
}

TEST_F(MaintenanceTest, MissingGmailIdsAreAskedForOnlyForTaggedRowsWithoutOne) {
    // Three groups: row 1 already has a Gmail id, rows 2 to 300 have 0, which counts as none, and
    // messages 301 to 310 exist in the mailbox but have no row. Only the middle group, 299
    // messages, may be asked for.
    std::string sql = "insert into tagdata (LibraryID, GMailMsgID) values (1, 5)";
    for (int id = 2; id <= 300; ++id) sql += ",(" + std::to_string(id) + ", 0)";
    exec(sql);
    CVDBMaintenance::GmailMailbox mailbox;
    mailbox.url = "imap://ann@imap.gmail.com/%5BGmail%5D/All%20Mail";
    for (int id = 1; id <= 310; ++id) mailbox.uidByLibraryID[std::to_string(id)] = "uid" + std::to_string(id);
    auto asked = std::make_shared<std::vector<std::map<std::string, std::string>>>();
    auto lock = std::make_shared<std::mutex>();
    // Records each request under a lock, as the call can come from a thread other than the test's.
    mailbox.fetchGmailIDs = [asked, lock](const std::map<std::string, std::string>& wanted) {
        std::lock_guard guard(*lock);
        asked->push_back(wanted);
    };
    CVDatabaseServicesSlot().update([&](CVDatabaseServices& services) {
        services.gmailMailboxes = [mailbox] { return std::vector<CVDBMaintenance::GmailMailbox>{mailbox}; };
    });
    CVDBMaintenance::fetchMissingGmailIds(*controller_);
    waitForDatabase();
    std::lock_guard guard(*lock);
    std::map<std::string, std::string> all;
    for (const auto& chunk : *asked) {
        EXPECT_LE(chunk.size(), kCVGmailFetchChunkSize);
        // Merges the chunks, so the checks below do not depend on how the ids were divided or in
        // which order they were asked for.
        all.insert(chunk.begin(), chunk.end());
    }
    EXPECT_EQ(all.size(), 299u);  // not 1 (has a Gmail id), not 301-310 (no row)
    EXPECT_EQ(all.count("1"), 0u);
    EXPECT_EQ(all.count("301"), 0u);
    EXPECT_EQ(all["2"], "uid2");
}

// Record 3 has a due date in the cache and two outdated rows in the table, which must become a
// single row with the cached date. Record 4 has none in the cache; it is not counted and its row
// with 7 stays untouched.
TEST_F(MaintenanceTest, FollowUpReindexRewritesTheDueDatesOfCachedRecords) {
    exec(
        "insert into tagdata (LibraryID) values (3), (4);"
        "insert into duedates (LibraryID, date) values (3, 1), (3, 2), (4, 7)");
    const ns::Date due = ns::Date::fromUnix(1700000000);
    auto withDate = std::make_shared<CorvaneData>(3, 0, std::nullopt,
                                                  ns::Dictionary{{kCVTickleDateDataKey, ns::Value(due)}}, std::nullopt);
    auto without = std::make_shared<CorvaneData>(4, 0, std::nullopt, ns::Dictionary{{kCVPriorityDataKey, ns::Value(2)}},
                                                 std::nullopt);
    CVDataLibrary::setTagData(withDate, 3);
    CVDataLibrary::setTagData(without, 4);
    EXPECT_EQ(CVDBMaintenance::rebuildTickleInformation(*controller_), 1u);
    waitForDatabase();
    EXPECT_EQ(rows("select LibraryID||':'||date from duedates order by LibraryID"),
              (std::vector<std::string>{"3:1700000000", "4:7"}));
}

// Three rows share library id 8, so an update by library id would give them all the same date. By
// row id, 09:30 at -0400 becomes 13:30 UTC, 1457962200, and the next row gets its own 1458036000.
// Text that is no date and values that are already numbers stay as they are.
TEST_F(MaintenanceTest, DueDateRepairUpdatesEachRowByItsOwnRowId) {
    exec(
        "insert into duedates (LibraryID, date) values "
        "(8, '@2016-03-14 09:30:00 -0400@'), (8, '@2016-03-15 10:00:00 +0000@'), (8, '@tomorrow@'), (9, 1234)");
    ASSERT_TRUE(CVDBMaintenance::fixDateJsonBug(*controller_));
    waitForDatabase();
    EXPECT_EQ(rows("select date from duedates order by rowid"),
              (std::vector<std::string>{"1457962200", "1458036000", "@tomorrow@", "1234"}));
}

}  // namespace
