// One keystroke in the search field: the mail genius asks every suggester, the plug-in's among
// them, for the typed text, with 5,000 keywords, 1,000 projects and 20,000 notes known. Every
// tenth value carries accents, so the matcher's accent-folding road is measured too; the
// accented keystroke takes that road for every value.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/runtime/Send.h"
#include "platform/suggestions/Suggestions.h"
#include "src/rules/suggestions/CVSearchSuggestions.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// Words of two or three syllables: some 8,000 different ones, so a typed prefix finds a few
// hundred values, as a real vocabulary would.
const char* const kSyllables[] = {"ka", "re", "vo", "mi", "lu", "sa", "to", "ne", "ri", "po",
                                  "da", "fe", "gi", "ho", "ju", "ba", "ce", "di", "wa", "te"};
constexpr size_t kSyllableCount = sizeof(kSyllables) / sizeof(kSyllables[0]);

std::string words(uint64_t seed, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (!out.empty()) out += ' ';
        for (int s = 0; s < 2 + i % 2; ++s) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            out += kSyllables[(seed >> 33) % kSyllableCount];
        }
    }
    return out;
}

ns::Array list(size_t n, const char* prefix, int wordsEach) {
    ns::Array out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::string value = std::string(prefix) + " " + std::to_string(i) + " " + words(i, wordsEach);
        if (i % 10 == 0) value += " Überprüfung résumé";
        out.push_back(
            ns::Value(ns::Dictionary{{"displayName", ns::Value(value)}, {"representedObject", ns::Value(value)}}));
    }
    return out;
}

struct Genius {
    std::string home;
    std::shared_ptr<sgt::SGTQueryGenius> genius;
    Genius() {
        home = ns::makeTemporaryDirectory("cv-suggest-bench-");
        setenv("HOME", home.c_str(), 1);
        CVInstallSearchSuggestions();
        genius = sgt::SGTMailQueryGenius::make();
        objc::send(genius, "setCorvaneKeywords:", list(5000, "keyword", 2));
        objc::send(genius, "setCorvaneProjects:", list(1000, "project", 2));
        objc::send(genius, "setCorvaneNotes:", list(20000, "note", 12));
    }
    ~Genius() { ns::removeItem(home); }
};

void keystroke(benchmark::State& state, const std::string& typed) {
    static Genius g;
    size_t offered = 0;
    for (auto _ : state) {
        auto found =
            objc::send<std::vector<ObjectRef>>(g.genius, "suggestionsForString:", typed, std::vector<int64_t>{});
        offered = found.size();
        benchmark::DoNotOptimize(offered);
    }
    state.counters["suggestions"] = static_cast<double>(offered);
}

void BM_KeystrokeOver5000KeywordsAnd20000Notes(benchmark::State& state) { keystroke(state, "kar"); }
BENCHMARK(BM_KeystrokeOver5000KeywordsAnd20000Notes)->Unit(benchmark::kMillisecond);

void BM_AccentedKeystrokeOver5000KeywordsAnd20000Notes(benchmark::State& state) { keystroke(state, "rés"); }
BENCHMARK(BM_AccentedKeystrokeOver5000KeywordsAnd20000Notes)->Unit(benchmark::kMillisecond);

// The matching alone: a text that no value has, so only the typed-text tokens are made.
void BM_UnmatchedKeystrokeOver5000KeywordsAnd20000Notes(benchmark::State& state) { keystroke(state, "qxz"); }
BENCHMARK(BM_UnmatchedKeystrokeOver5000KeywordsAnd20000Notes)->Unit(benchmark::kMillisecond);

}  // namespace
