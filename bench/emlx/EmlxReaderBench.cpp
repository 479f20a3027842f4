// The message-file reader and the tag id over 10,000 generated .emlx files: files per second of the
// reader (headers and tags read), and tag ids per second (from parsed headers, and from the file).
// Also a header block of one header repeated N times, whose reading must grow linearly with N.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "platform/foundation/FileManager.h"
#include "src/database/DisembodiedMessage.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

// Three of the four benchmarks share one generated store, reached through corpus(), which the
// first of them to run creates before its timed loop starts. They differ in how much of the path
// from file to tag id is inside the timing: the whole reader, the id alone, or the id with reading
// and parsing the headers. The fourth needs no files and parses a block of text it builds in
// memory.
constexpr std::size_t kFiles = 10000;

// The generated store, made once per run and removed at exit.
const std::vector<emlxgen::Message>& corpus() {
    // The library may call a benchmark function several times while it settles the iteration
    // count, so the static keeps generation to a single run.
    static const std::vector<emlxgen::Message> messages = [] {
        // Static, because std::atexit takes a plain function pointer and its lambda can't capture.
        // The handler is registered after this string is built, so it runs before the string is
        // destroyed.
        static std::string folder = ns::makeTemporaryDirectory("bench-emlx-");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        emlxgen::Options options;
        options.outputFolder = folder;
        options.mailboxes = {"INBOX", "Archive", "Work", "Lists"};
        // 10,000 / 4 = 2,500 messages in each mailbox. The divisor must match the number of names
        // above, or the store no longer holds kFiles messages.
        options.messagesPerMailbox = kFiles / 4;
        options.seed = 2026;
        options.gmailShare = 0.3;
        return emlxgen::generate(options);
    }();
    return messages;
}

void BM_ReadEmlxFiles(benchmark::State& state) {
    const auto& messages = corpus();
    std::size_t tags = 0;
    for (auto _ : state) {
        for (const auto& m : messages) {
            auto file = DisembodiedMessage::initWithPath(m.path);
            tags += file->corvaneDictionary().size();
            benchmark::DoNotOptimize(file->messageID());
        }
    }
    benchmark::DoNotOptimize(tags);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
    state.SetLabel("files");
}
BENCHMARK(BM_ReadEmlxFiles)->Unit(benchmark::kMillisecond);

void BM_TagIdFromHeaders(benchmark::State& state) {
    std::vector<ns::Dictionary> headers;
    // Parsing happens ahead of the timed loop, so only the id calculation is measured.
    for (const auto& m : corpus())
        headers.push_back(*DisembodiedMessage::initWithPath(m.path, kCVEmlxReadHeaders)->headerDictionary());
    for (auto _ : state)
        for (const auto& h : headers) benchmark::DoNotOptimize(DisembodiedMessage::shaIDFromHeaderDictionary(h));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * headers.size()));
    state.SetLabel("tag ids");
}
BENCHMARK(BM_TagIdFromHeaders)->Unit(benchmark::kMillisecond);

void BM_TagIdFromFiles(benchmark::State& state) {
    const auto& messages = corpus();
    for (auto _ : state)
        for (const auto& m : messages)
            benchmark::DoNotOptimize(DisembodiedMessage::shaIDFromHeaderDictionary(
                DisembodiedMessage::headerDictionaryFromData(DisembodiedMessage::headerDataFromMessageAtPath(m.path))));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
    state.SetLabel("tag ids");
}
BENCHMARK(BM_TagIdFromFiles)->Unit(benchmark::kMillisecond);

void BM_RepeatedHeaderLines(benchmark::State& state) {
    std::string block = "Subject: Plan\n";
    // The Subject line comes on top of the repeated ones, so a range of 1,000 gives 1,001 lines.
    for (int64_t i = 0; i < state.range(0); ++i) block += "Received: from relay\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(DisembodiedMessage::headerDictionaryFromData(std::string_view(block)));
    state.SetComplexityN(state.range(0));
    state.SetLabel("header lines");
}
// The multiplier gives runs at 1,000, 10,000 and 100,000 repeats, to which the linear complexity
// is fitted.
BENCHMARK(BM_RepeatedHeaderLines)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
