// The Spotlight index of message files: one body query (a scan of every message's text), one query
// of a tag attribute, and the look for changes every query starts with when nothing changed; over
// CORVANE_BENCH_MESSAGES files (10,000 when unset; the first query indexes them all, outside the
// timing), 10% with "quarterly" in their text and the keyword "Work".
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/FileManager.h"
#include "platform/spotlight/MDQuery.h"
#include "platform/spotlight/MessageIndex.h"

namespace {

struct Files {
    std::string home;
    Files() {
        const char* count = getenv("CORVANE_BENCH_MESSAGES");
        const int messages = count ? std::atoi(count) : 10000;
        home = ns::makeTemporaryDirectory("cv-spotlight-bench-");
        setenv("HOME", home.c_str(), 1);
        const std::string folder = home + "/Library/Mail/V5/Local/INBOX.mbox/UUID/Data/Messages";
        ns::createDirectory(folder, true);
        for (int i = 1; i <= messages; ++i) {
            const std::string body = i % 10 == 0 ? "The quarterly numbers are in." : "Lunch on Friday?";
            const std::string mime = "Subject: Message " + std::to_string(i) + "\nMessage-ID: <" + std::to_string(i) +
                                     "@bench>\n\n" + body + "\n";
            const std::string path = folder + "/" + std::to_string(i) + ".emlx";
            std::ofstream(path) << mime.size() << "\n" << mime << "<plist/>";
            if (i % 10 == 0)
                filetags::setExtendedAttribute(ns::Value(ns::Array{ns::Value("Work")}),
                                               "com.apple.metadata:kMDItemKeywords", path);
        }
        spotlight::MessageIndex::current()->update();
    }
    ~Files() { ns::removeItem(home); }
};

// Made on first use and removed at exit (its folder holds every message file).
Files& files() {
    static Files shared;
    return shared;
}

void query(benchmark::State& state, const char* text) {
    files();
    auto q = spotlight::MDQuery::create(text, {"kMDItemFSName"});
    for (auto _ : state) {
        q->executeSynchronously();
        benchmark::DoNotOptimize(q->resultCount());
    }
    state.counters["results"] = static_cast<double>(q->resultCount());
}

void noChange(benchmark::State& state) {
    files();
    for (auto _ : state) spotlight::MessageIndex::current()->update();
}

}  // namespace

BENCHMARK_CAPTURE(query, body_contains_quarterly, "(kMDItemTextContent == \"*quarterly*\"cdw)")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(query, keyword_Work, "kMDItemKeywords == 'work'cdw")->Unit(benchmark::kMillisecond);
BENCHMARK(noChange)->Unit(benchmark::kMicrosecond);
