// Costs of the connection's hot paths: a statement prepared per call against one kept in the
// cache, the keyword map over a tagged library, and secondary rows written in one transaction.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/foundation/FileManager.h"
#include "src/database/LanyxDatabase.h"

namespace {

// A database with `messages` tagged messages, each with two keywords; removed at the end.
struct Library {
    // With messages at 0 the loop is skipped and the tables stay empty, which the insert benchmark
    // relies on.
    explicit Library(int messages) {
        folder = ns::makeTemporaryDirectory("cvdb-bench-");
        db = CVDatabase::databaseWithPath(ns::appendPathComponent(folder, "bench.db"));
        db->executeUpdate("CREATE TABLE tagdata (LibraryID INTEGER PRIMARY KEY, GMailMsgID INTEGER)");
        db->executeUpdate("CREATE TABLE Keywords (keyword TEXT, LibraryID INTEGER)");
        db->executeUpdate("CREATE TABLE GMailLabels (label TEXT, GMailMsgID INTEGER)");
        // Lets the lookups by LibraryID search an index instead of scanning the table; every
        // keyword insert also pays for its upkeep.
        db->executeUpdate("CREATE INDEX kw ON Keywords (LibraryID)");
        // Without this, SQLite would commit each insert by itself and the setup would be far
        // slower.
        db->executeUpdate("BEGIN TRANSACTION");
        for (int i = 1; i <= messages; ++i) {
            // Every third message gets a nonzero GMailMsgID, the same one its label row uses
            // below: message 3 gets 1003, message 4 gets 0.
            db->executeUpdate("INSERT INTO tagdata VALUES (?, ?)", {i, i % 3 ? 0 : 1000 + i});
            db->executeUpdate("INSERT INTO Keywords VALUES (?, ?)", {"Keyword" + std::to_string(i % 50), i});
            db->executeUpdate("INSERT INTO Keywords VALUES (?, ?)", {"Work", i});
            if (i % 3 == 0) db->executeUpdate("INSERT INTO GMailLabels VALUES (?, ?)", {"Inbox", 1000 + i});
        }
        db->executeUpdate("COMMIT TRANSACTION");
    }
    ~Library() {
        // Closed first so that the database files are no longer in use when their folder goes.
        db->close();
        std::filesystem::remove_all(folder);
    }
    std::string folder;
    std::shared_ptr<CVDatabase> db;
};

void BM_QueryPreparedPerCall(benchmark::State& state) {
    Library library(1000);
    // The ids run 2, 3, ... 1000, then 1 again, so each lookup finds a message that has two
    // keyword rows.
    int64_t id = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            library.db->executeQuery("SELECT keyword FROM Keywords WHERE LibraryID = ?", {++id % 1000 + 1}, false));
}
BENCHMARK(BM_QueryPreparedPerCall);

// Same query and ids as above; only the last argument differs, so the two timings can be compared
// directly.
void BM_QueryFromStatementCache(benchmark::State& state) {
    Library library(1000);
    int64_t id = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            library.db->executeQuery("SELECT keyword FROM Keywords WHERE LibraryID = ?", {++id % 1000 + 1}, true));
}
BENCHMARK(BM_QueryFromStatementCache);

void BM_KeywordMap(benchmark::State& state) {
    Library library(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(library.db->messageIndexesByKeyword());
    // Gives Complexity() the message count to fit the times against.
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_KeywordMap)->Arg(1000)->Arg(10000)->Complexity();

void BM_KeywordRowsInOneTransaction(benchmark::State& state) {
    Library library(0);
    // Runs on across iterations, so no LibraryID repeats while the table keeps growing.
    int64_t id = 0;
    for (auto _ : state) {
        library.db->executeUpdate("BEGIN TRANSACTION");
        for (int i = 0; i < 26; ++i)  // one save batch
            library.db->executeUpdate("INSERT INTO Keywords (LibraryID, keyword) VALUES (?, ?)", {++id, "Work"});
        library.db->executeUpdate("COMMIT TRANSACTION");
    }
    // Must match the inner loop's count, or the rate per row is wrong.
    state.SetItemsProcessed(state.iterations() * 26);
}
BENCHMARK(BM_KeywordRowsInOneTransaction);

}  // namespace
