// Tag JSON of a typical record: writing (database form) and reading back (strict reader, then the
// record's parse of the stored dictionary). Items per second = records per second.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CorvaneData.h"

namespace {

// Times the two directions of the tag JSON on one record that has keywords, a project, an
// importance, a due date, notes and a colour. The record, or the JSON made from it, is prepared
// once before each loop, so only the conversion itself is timed. The two parse benchmarks start
// from the same text but go through different reader functions.
std::shared_ptr<CorvaneData> typicalRecord() {
    // The last argument 0 keeps a TZ that is already set; Berlin is only the fallback.
    setenv("TZ", "Europe/Berlin", 0);
    auto r = std::make_shared<CorvaneData>(ns::Dictionary{});
    r->setKeywords(std::vector<std::string>{"Clients", "Invoices", "Follow up"});
    r->setProject("Website relaunch");
    r->setImportance(4);
    r->setTickleDate(ns::Date{7.3e8});
    r->setNotes("Call back about the second draft before Friday; check the numbers first.");
    r->setColor("255 128 0");
    return r;
}

void BM_WriteTagJSON(benchmark::State& state) {
    auto r = typicalRecord();
    for (auto _ : state) benchmark::DoNotOptimize(r->jsonRepresentationForSaveFormat(0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteTagJSON);

void BM_ParseTagJSON(benchmark::State& state) {
    std::string json = *typicalRecord()->jsonRepresentationForSaveFormat(0);
    for (auto _ : state) {
        auto dictionary = CVDictionaryWithJsonString(json);
        CorvaneData record(*dictionary);
        // Asking for the keywords makes the parsed record's content part of the measured result.
        benchmark::DoNotOptimize(record.keywords());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTagJSON);

void BM_ParseStoredTagJSON(benchmark::State& state) {
    std::string json = *typicalRecord()->jsonRepresentationForSaveFormat(0);
    for (auto _ : state) {
        auto dictionary = dictionaryWithTagJson(json);
        CorvaneData record(*dictionary);
        // Reads the due date here, where the benchmark above reads the keywords.
        benchmark::DoNotOptimize(record.tickleDate());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseStoredTagJSON);

}  // namespace
