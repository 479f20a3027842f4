// The search field's suggestion lists (keywords, projects, notes) built from a tag database of
// 100,000 tagged messages: the database's distinct values read and turned into the genius's lists.
// The database is written once, before the timing.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Thread.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"
#include "src/viewer/CVViewerSuggestions.h"

namespace {

// Times the building of the suggestion lists over a real database file in a temporary folder. The
// records are saved in batches, the queued work is waited for and only then is the database
// installed as the data library, where the list builder finds it. Besides the elapsed time it
// reports processor time per pass and the number of values found.
constexpr uint64_t kMessages = 100000;

struct TaggedDatabase {
    std::string folder;
    std::shared_ptr<CVDBController> controller;
    TaggedDatabase() {
        ns::Thread::markMainThread();
        folder = ns::makeTemporaryDirectory("cv-suggestion-bench-");
        controller = CVDBController::initWithDatabasePath(folder + "/Corvane5Data.db");
        std::vector<CorvaneDataRef> batch;
        for (uint64_t id = 1; id <= kMessages; ++id) {
            // Both numbers come from the id, so the values repeat: 500 different keywords in all,
            // as kw0 to kw36 are among them. A message can hold the same keyword twice, as message
            // 5 does with kw5.
            ns::Array keywords{ns::Value("kw" + std::to_string(id % 500)), ns::Value("kw" + std::to_string(id % 37))};
            ns::Dictionary tags{{kCVKeywordDataKey, ns::Value(keywords)},
                                {kCVProjectDataKey, ns::Value("project " + std::to_string(id % 200))}};
            // One message in ten has a note, and the remainders are multiples of ten, which leaves
            // 300 different notes.
            if (id % 10 == 0) tags[kCVNoteDataKey] = ns::Value("note " + std::to_string(id % 3000) + "\nsecond line");
            auto record = std::make_shared<CorvaneData>(id, 0, std::nullopt, tags, std::nullopt);
            record->setMessageIDHeader("<b" + std::to_string(id) + "@example.org>");
            record->addInternalFlag(kCVInternalFlag_saveToDatabase);
            batch.push_back(record);
            // The second test saves the remainder: 38 full batches cover 98,800 records and the
            // last one holds 1,200.
            if (batch.size() == 2600 || id == kMessages) {
                CVDBCore::saveTags(*controller, batch, false, nullptr);
                batch.clear();
            }
        }
        // The lists must not be read before the saves are done, or they would miss values.
        CVDBCore::waitUntilAllOperationsAreFinished(*controller);
        CVDataLibrary::install(controller);
    }
    ~TaggedDatabase() {
        // Teardown runs backwards: the library lets go of the controller, the database is closed,
        // and only then does its folder go.
        CVDataLibrary::uninstall();
        controller->closeMainDatabase();
        ns::removeItem(folder);
    }
};

// The whole process's processor time so far, in ms: the lists are read on the database's thread.
double processCPUms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

void BM_SuggestionListsOf100000TaggedMessages(benchmark::State& state) {
    // Static, so the database is written once even if the benchmark function is called again.
    static TaggedDatabase database;
    size_t values = 0;
    const double cpuBefore = processCPUms();
    for (auto _ : state) {
        const CVSuggestionLists lists = CVBuildSuggestionLists();
        values = lists.keywords->size() + lists.projects->size() + lists.notes->size();
        benchmark::DoNotOptimize(values);
    }
    // The lower bound of 1 keeps the division defined when no iteration has run.
    state.counters["cpu_ms"] =
        (processCPUms() - cpuBefore) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_SuggestionListsOf100000TaggedMessages)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
