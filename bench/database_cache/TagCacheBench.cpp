// Throughput of the tag save path into a populated database, latency of keyword and project
// searches over a large tagged library, and tag cache hits from one and from several threads.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFLibraryMessages.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "bench/support/BenchHome.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

// A fresh HOME with the host library and an open tag database holding `rows` tagged messages
// (library ids from 1,000,000 up), each with two keywords of 50 and one project of 20.
struct Library : benchsupport::BenchHome {
    explicit Library(int rows) : BenchHome("cvdb-cache-bench-") {
        auto db = controller->mainDatabase();
        const std::string series =
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < " + std::to_string(rows) + ") ";
        db->executeUpdate("BEGIN TRANSACTION");
        db->executeUpdate(series +
                          "INSERT INTO tagdata (LibraryID, tags, GMailMsgID) SELECT 1000000 + x, '{}', 0 FROM c");
        db->executeUpdate(series +
                          "INSERT INTO Keywords (keyword, LibraryID) SELECT 'Keyword' || (x % 50), 1000000 + x FROM c");
        db->executeUpdate(series + "INSERT INTO Keywords (keyword, LibraryID) SELECT 'Work', 1000000 + x FROM c");
        db->executeUpdate(series +
                          "INSERT INTO Projects (project, LibraryID) SELECT 'Project' || (x % 20), 1000000 + x FROM c");
        db->executeUpdate("COMMIT TRANSACTION");
        CVDataLibrary::install(controller);
    }
};

// CPU seconds of every thread of the process so far: on a busy machine the wall time of the save
// benchmark swings with other work, its CPU time much less.
double processCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

ns::Array texts(std::initializer_list<std::string> list) {
    ns::Array a;
    for (const auto& s : list) a.emplace_back(s);
    return a;
}

// Saves records and waits for the writes; returns the processor time it took.
double saveAndWait(Library& library, const std::vector<CorvaneDataRef>& records) {
    const double before = processCPUSeconds();
    CVDBCore::saveTags(*library.controller, records, false);
    CVDBCore::waitUntilAllOperationsAreFinished(*library.controller);
    return processCPUSeconds() - before;
}

void reportPerRecord(benchmark::State& state, double cpu) {
    state.SetItemsProcessed(state.iterations() * 10000);
    state.counters["cpu_us_per_record"] = cpu * 1e6 / (state.iterations() * 10000.0);
}

// 10,000 records to save, numbered on from next, each with the tags tags(i) gives.
template <typename Tags>
std::vector<CorvaneDataRef> tenThousandRecords(uint64_t& next, Tags tags) {
    std::vector<CorvaneDataRef> records;
    for (int i = 0; i < 10000; ++i, ++next) {
        auto r = std::make_shared<CorvaneData>(next, tags(i), std::nullopt);
        r->addInternalFlag(kCVInternalFlag_saveToDatabase);
        records.push_back(r);
    }
    return records;
}

// 10,000 records with three keywords, a project, a follow-up date and a note, saved per iteration
// into a database of 100,000 rows.
void BM_SaveTenThousandRecords(benchmark::State& state) {
    Library library(100000);
    uint64_t next = 1;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto records = tenThousandRecords(next, [](int i) {
            return ns::Dictionary{{kCVKeywordDataKey, texts({"Red", "Green", "K" + std::to_string(i % 100)})},
                                  {kCVProjectDataKey, "Project" + std::to_string(i % 20)},
                                  {kCVTickleDateDataKey, ns::Value(ns::Date{7.0e8 + i * 3600.0})},
                                  {kCVNoteDataKey, "note " + std::to_string(i)}};
        });
        state.ResumeTiming();
        cpu += saveAndWait(library, records);
    }
    reportPerRecord(state, cpu);
}
BENCHMARK(BM_SaveTenThousandRecords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The viewer's "Add Keywords" as the database sees it: 10,000 rows that are there already (three
// keywords, a project, a priority, a note, a message id) each saved again with one keyword more,
// into a database of 100,000 rows. The first save of the records is not timed.
void BM_SaveTenThousandChangedRecords(benchmark::State& state) {
    Library library(100000);
    uint64_t next = 1;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto records = tenThousandRecords(next, [](int i) {
            return ns::Dictionary{{kCVKeywordDataKey, texts({"Red", "Green", "K" + std::to_string(i % 100)})},
                                  {kCVProjectDataKey, "Project" + std::to_string(i % 20)},
                                  {kCVPriorityDataKey, ns::Value(int64_t{i % 5 + 1})},
                                  {kCVNoteDataKey, "note " + std::to_string(i)}};
        });
        for (const auto& r : records) r->setMessageIDHeader("<m" + std::to_string(r->libraryID()) + "@example.org>");
        saveAndWait(library, records);
        for (const auto& r : records) {
            r->addKeywords({"Urgent"});
            r->addInternalFlag(kCVInternalFlag_saveToDatabase);
        }
        state.ResumeTiming();
        cpu += saveAndWait(library, records);
    }
    reportPerRecord(state, cpu);
}
BENCHMARK(BM_SaveTenThousandChangedRecords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// What the save path's statements cost in SQLite alone, for deciding on its shape: the rows of 10,000
// new records (tagdata, three keywords, a project, a due date, a note) written with the statements
// the save path runs, in transactions of arg 0 records; arg 1 = 0 leaves the notes out.
void BM_SaveStatementsOnly(benchmark::State& state) {
    Library library(100000);
    const int perTransaction = static_cast<int>(state.range(0));
    const bool notes = state.range(1) != 0;
    auto db = library.controller->mainDatabase();
    int64_t next = 1;
    double cpu = 0;
    for (auto _ : state) {
        const double before = processCPUSeconds();
        db->performInDatabase([&] {
            sqlite3* handle = db->sqliteHandle();
            auto prepare = [&](const char* sql) {
                sqlite3_stmt* statement = nullptr;
                sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr);
                return statement;
            };
            sqlite3_stmt* row = prepare(
                "INSERT OR REPLACE INTO TagData (LibraryID,tags,priority,notes,messageID,CorvaneID,GMailMsgID) "
                "VALUES (?,?,?,?,?,?,?)");
            sqlite3_stmt* deletes[] = {prepare("delete From Keywords where libraryID = ?"),
                                       prepare("delete From Projects where libraryID = ?"),
                                       prepare("delete From DueDates where libraryID = ?"),
                                       prepare("delete From ICalUids where libraryID = ?")};
            sqlite3_stmt* keyword = prepare("INSERT INTO Keywords (LibraryID, keyword) VALUES (?, ?)");
            sqlite3_stmt* project = prepare("INSERT INTO Projects (LibraryID, project) VALUES (?, ?)");
            sqlite3_stmt* due = prepare("INSERT INTO DueDates (LibraryID, date) VALUES (?, ?)");
            sqlite3_stmt* noteDelete = prepare("delete From Notes where docid = ?");
            sqlite3_stmt* note = prepare("INSERT INTO Notes (docid, LibraryID, Note) VALUES (?, ?, ?)");
            auto run = [](sqlite3_stmt* statement) {
                sqlite3_step(statement);
                sqlite3_reset(statement);
            };
            const std::string json =
                R"({"keywords":["Red","Green","K7"],"project":"Project7","tickleDate":"@2023-03-07 12:00:00 +0000@",)"
                R"("note":"note 7"})";
            for (int i = 0; i < 10000; ++i, ++next) {
                if (i % perTransaction == 0) sqlite3_exec(handle, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
                sqlite3_bind_int64(row, 1, next);
                sqlite3_bind_text(row, 2, json.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_int(row, 3, 0);
                std::string text = "note " + std::to_string(i);
                sqlite3_bind_text(row, 4, text.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_null(row, 5);
                sqlite3_bind_null(row, 6);
                sqlite3_bind_int64(row, 7, 0);
                run(row);
                for (sqlite3_stmt* d : deletes) {
                    sqlite3_bind_int64(d, 1, next);
                    run(d);
                }
                for (const std::string& k : {std::string("Red"), std::string("Green"), "K" + std::to_string(i % 100)}) {
                    sqlite3_bind_int64(keyword, 1, next);
                    sqlite3_bind_text(keyword, 2, k.c_str(), -1, SQLITE_TRANSIENT);
                    run(keyword);
                }
                const std::string p = "Project" + std::to_string(i % 20);
                sqlite3_bind_int64(project, 1, next);
                sqlite3_bind_text(project, 2, p.c_str(), -1, SQLITE_TRANSIENT);
                run(project);
                sqlite3_bind_int64(due, 1, next);
                sqlite3_bind_int64(due, 2, 1700000000 + i * 3600);
                run(due);
                if (notes) {
                    sqlite3_bind_int64(noteDelete, 1, next);
                    run(noteDelete);
                    sqlite3_bind_int64(note, 1, next);
                    sqlite3_bind_int64(note, 2, next);
                    sqlite3_bind_text(note, 3, text.c_str(), -1, SQLITE_TRANSIENT);
                    run(note);
                }
                if (i % perTransaction == perTransaction - 1 || i == 9999)
                    sqlite3_exec(handle, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
            }
            for (sqlite3_stmt* statement : {row, keyword, project, due, noteDelete, note}) sqlite3_finalize(statement);
            for (sqlite3_stmt* d : deletes) sqlite3_finalize(d);
        });
        cpu += processCPUSeconds() - before;
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    state.counters["cpu_us_per_record"] = cpu * 1e6 / (state.iterations() * 10000.0);
}
BENCHMARK(BM_SaveStatementsOnly)
    ->ArgNames({"perTransaction", "notes"})
    ->Args({26, 1})
    ->Args({26, 0})
    ->Args({260, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

Library& searchLibrary() {
    static Library* library = new Library(100000);
    return *library;
}

// arg 0: index rebuilt for every search (first search after a save); 1: served from the cache.
void BM_KeywordSearch(benchmark::State& state) {
    auto& controller = *searchLibrary().controller;
    for (auto _ : state) {
        if (state.range(0) == 0) controller.setKeywordCache(nullptr);
        benchmark::DoNotOptimize(CVDBCore::messageIndexesWithKeyword(controller, "keyword7", CVDBCore::kCVMatchEquals));
    }
}
BENCHMARK(BM_KeywordSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_KeywordContainsSearch(benchmark::State& state) {
    auto& controller = *searchLibrary().controller;
    for (auto _ : state)
        benchmark::DoNotOptimize(CVDBCore::messageIndexesWithKeyword(controller, "WORD1", CVDBCore::kCVMatchContains));
}
BENCHMARK(BM_KeywordContainsSearch)->Unit(benchmark::kMicrosecond);

void BM_ProjectSearch(benchmark::State& state) {
    auto& controller = *searchLibrary().controller;
    for (auto _ : state) {
        if (state.range(0) == 0) controller.setProjectCache(nullptr);
        benchmark::DoNotOptimize(CVDBCore::messageIndexesWithProject(controller, "project3", CVDBCore::kCVMatchEquals));
    }
}
BENCHMARK(BM_ProjectSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 10,000 cached records looked up by library id and through their host messages.
constexpr uint64_t kCached = 10000;

void fillCache() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (uint64_t id = 1; id <= kCached; ++id) {
            auto r = std::make_shared<CorvaneData>(id, ns::Dictionary{{kCVProjectDataKey, "P"}}, std::nullopt);
            CVDataLibrary::setTagData(r, id);
            mail::LibraryMessages::addMessage({id, "<m@x>", "subject", 0});
        }
    });
}

void BM_CacheHitByLibraryID(benchmark::State& state) {
    fillCache();
    std::mt19937_64 random(state.thread_index());
    for (auto _ : state) benchmark::DoNotOptimize(CVDataLibrary::residentTagDataForLibraryID(1 + random() % kCached));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHitByLibraryID)->Threads(1)->Threads(4)->UseRealTime();

void BM_CacheHitByMessage(benchmark::State& state) {
    fillCache();
    std::vector<mail::MessageRef> messages;
    for (uint64_t id = 1; id <= kCached; id += 7) messages.push_back(mail::LibraryMessages::messageWithLibraryID(id));
    std::mt19937_64 random(state.thread_index());
    for (auto _ : state)
        benchmark::DoNotOptimize(CVDataLibrary::tagDataForMessage(messages[random() % messages.size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHitByMessage)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
