// Showing a 100,000-message mailbox in the classic list with all five tag columns and drawing its
// first 50 rows: the tag values are computed for the drawn rows only (counter "taggedRowsRead", at
// most 50; target under 150 ms on the 8-core machine).
//
// Sorting a 100,000-message list by each tag column through the host's content provider, with the
// plug-in's comparators (messages tagged from a 200-keyword vocabulary, 50 projects, priorities 0
// to 5 and due dates over a year), and the in-place re-sort after one message's keyword changed.
// "sort/keywords_first_read" is the process's first keyword sort, which reads every message's tags
// (one round); the other sorts find the values read before. "sort/date" is the host's own sort by
// date received ("sort/date_first" its first in the process), the work notmuch can be given.
// The re-sort reports how many messages' tags it read (counter "reads", 1) and how many rows it moved.
// A tag change of 1 and of 1,000 messages of the shown 100,000-message list: only their rows (and,
// from 10.12, their neighbours) are reloaded (counter "rowsReloaded"; targets 1 message within 5 ms,
// 1,000 within 100 ms on the 8-core machine).
// run-sort-bench pairs the first keyword sort and the first date sort of a new process with a whole
// "notmuch search --sort=newest-first" process over the same messages and keywords, and reports the
// repeated sorts beside notmuch's query on an open database (CV_BENCH_MESSAGES sets the size).
// Targets on the 8-core machine: the first keyword sort and the first date sort each within
// notmuch's whole-process date sort; the re-sort at most a tenth of the full sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include <sys/resource.h>

#include "platform/appkit/Image.h"
#include "platform/appkit/ScrollView.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/mail/MessageSorting.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/Implementation.h"
#include "src/messagelist/CVTagSorting.h"
#include "platform/foundation/NotificationCenter.h"
#include "src/database/CVDataLibrary.h"
#include "src/messagelist/ui/TableViewManager_CV.h"
#include "src/tagdata/CorvaneData.h"

namespace {

// CV_BENCH_MESSAGES sets the list's size (run-sort-bench gives notmuch the same).
const int kMessages =
    std::getenv("CV_BENCH_MESSAGES") ? std::max(1, std::atoi(std::getenv("CV_BENCH_MESSAGES"))) : 100000;

struct SortLibrary {
    std::vector<std::shared_ptr<CorvaneData>> records;  // by library id
    std::set<uint64_t> read;                            // the ids whose record was asked for
    bool counting = false;                              // while the list benchmark counts them
    mail::MessageList messages;
    std::shared_ptr<mail::MessageListContentController> controller;

    SortLibrary() {
        records.resize(kMessages + 1);
        objc::class_addMethod(mail::MCMessage::cls(), objc::sel_registerName("corvaneData"),
                              objc::imp([](mail::MCMessage* self) -> std::shared_ptr<CorvaneData> {
                                  auto* stored = dynamic_cast<mail::MFLibraryMessage*>(self);
                                  if (!stored) return std::shared_ptr<CorvaneData>();
                                  if (shared().counting) shared().read.insert(stored->storedLibraryID());
                                  return shared().records[stored->storedLibraryID()];
                              }),
                              "@@:");
        // The tag getters the list's columns read, as the plug-in's message hooks answer them.
        objc::Class message = mail::MCMessage::cls();
        objc::addMethod(message, "corvaneKeywords", [](mail::MCMessage* self) {
            auto r = objc::send<std::shared_ptr<CorvaneData>>(self, "corvaneData");
            return r ? r->keywords().value_or(std::vector<std::string>()) : std::vector<std::string>();
        });
        objc::addMethod(message, "corvaneProjectArray", [](mail::MCMessage* self) {
            auto r = objc::send<std::shared_ptr<CorvaneData>>(self, "corvaneData");
            auto p = r ? r->project() : std::nullopt;
            return p ? std::optional(std::vector<std::string>{*p}) : std::nullopt;
        });
        objc::addMethod(message, "corvanePriority", [](mail::MCMessage* self) {
            auto r = objc::send<std::shared_ptr<CorvaneData>>(self, "corvaneData");
            return r ? r->importance() : ns::Value();
        });
        objc::addMethod(message, "earliestDueDate", [](mail::MCMessage* self) {
            auto r = objc::send<std::shared_ptr<CorvaneData>>(self, "corvaneData");
            return r ? r->tickleDate() : std::nullopt;
        });
        objc::addMethod(message, "hasCorvaneData", [](mail::MCMessage* self) {
            auto r = objc::send<std::shared_ptr<CorvaneData>>(self, "corvaneData");
            return r && r->hasTagDataIncludingColorData(false);
        });
        objc::addMethod(message, "corvaneAlternateSubject",
                        [](mail::MCMessage*) { return std::optional<std::string>(); });
        mail::setMessageSortValuesSource([](uint64_t id) {
            return mail::MessageSortValues{1.7e9 + static_cast<double>(id) * 60.0, ""};
        });
        std::mt19937 random(7);
        for (uint64_t id = 1; id <= static_cast<uint64_t>(kMessages); ++id) {
            ns::Dictionary tags;
            ns::Array keywords;
            for (unsigned k = random() % 4; k > 0; --k)
                keywords.emplace_back("keyword" + std::to_string(random() % 200));
            if (!keywords.empty()) tags["corvaneKeyWords"] = ns::Value(keywords);
            if (random() % 3 == 0) tags["corvaneProject"] = ns::Value("project" + std::to_string(random() % 50));
            if (const int64_t p = static_cast<int64_t>(random() % 6)) tags["corvanePriority"] = ns::Value(p);
            if (random() % 4 == 0)
                tags["corvaneTickleDate"] = ns::Value(ns::Date::fromUnix(1.7e9 + (random() % 365) * 86400.0));
            records[id] = std::make_shared<CorvaneData>(id, tags, std::nullopt);
            auto m = objc::createInstance<mail::MFLibraryMessage>(mail::MFLibraryMessage::cls());
            m->setStoredLibraryID(id);
            messages.push_back(m);
        }
        CVInstallMessageListHooks();
        controller = mail::MessageListContentController::make();
        controller->messages = messages;
    }
    static SortLibrary& shared() {
        static SortLibrary* library = new SortLibrary;
        return *library;
    }
};

// The process's minor page faults and CPU time (ms) so far, every thread's: a sort's work is
// spread over threads, and new memory is expensive to touch on some machines.
struct Usage {
    int64_t faults;
    double cpuMs;
};
Usage processUsage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {usage.ru_minflt, ms(usage.ru_utime) + ms(usage.ru_stime)};
}

void sortBy(benchmark::State& state, const char* identifier) {
    SortLibrary& library = SortLibrary::shared();
    auto& controller = library.controller;
    // The host's own columns are sorted by the host, without the plug-in's comparators.
    const bool hostColumn = mail::hostColumnOfSortOrder(identifier).has_value();
    objc::send(controller, "setCorvaneSortIdentifier:",
               hostColumn ? std::optional<std::string>() : std::optional<std::string>(identifier));
    double faults = 0, cpuMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        controller->messages = library.messages;
        controller->sortOrder = identifier;
        controller->ascending = true;
        const Usage before = processUsage();
        state.ResumeTiming();
        objc::send(controller->provider, "_sortRows");
        state.PauseTiming();
        const Usage after = processUsage();
        faults += static_cast<double>(after.faults - before.faults);
        cpuMs += after.cpuMs - before.cpuMs;
        state.ResumeTiming();
    }
    state.counters["pageFaults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
    state.counters["allThreadsCpuMs"] = benchmark::Counter(cpuMs, benchmark::Counter::kAvgIterations);
    state.SetLabel(std::to_string(controller->messages.size()) + " rows");
}

void resortAfterOneChange(benchmark::State& state) {
    SortLibrary& library = SortLibrary::shared();
    auto& controller = library.controller;
    objc::send(controller, "setCorvaneSortIdentifier:", std::optional<std::string>("CorvaneKeywords"));
    controller->messages = library.messages;
    controller->sortOrder = "CorvaneKeywords";
    controller->ascending = true;
    objc::send(controller->provider, "_sortRows");
    std::mt19937 random(11);
    int64_t reads = 0, moved = 0, rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const uint64_t id = 1 + random() % static_cast<uint64_t>(kMessages);
        // A value never set before, so every round changes a record.
        static int64_t changes = 0;
        library.records[id]->setKeywords(
            std::vector<std::string>{"keyword" + std::to_string(random() % 200) + "x" + std::to_string(++changes)});
        objc::send(controller, "setCorvaneColumnsNeedResort:", true);
        const int64_t before = CVTagSortValueReads();
        state.ResumeTiming();
        objc::send(controller, "setSortOrder:ascending:viewingState:", std::optional<std::string>("CorvaneKeywords"),
                   true, ns::Value());
        state.PauseTiming();
        reads += CVTagSortValueReads() - before;
        moved += controller->provider->counts.lastRowsMoved;
        ++rounds;
        state.ResumeTiming();
    }
    state.counters["reads"] = static_cast<double>(reads) / static_cast<double>(rounds);
    state.counters["moved"] = static_cast<double>(moved) / static_cast<double>(rounds);
    state.counters["fullSorts"] = static_cast<double>(controller->provider->counts.fullSorts);
}

void showAndDrawFirstRows(benchmark::State& state) {
    SortLibrary& library = SortLibrary::shared();
    const std::string folder = ns::makeTemporaryDirectory("cv-list-bench-");
    auto columns = mail::MessageListColumnManager::make(folder + "/columns.plist");
    for (const char* id : {"25", "21", "22", "23", "24"}) columns->setColumnVisible(0, id, true, 10, 80);
    int64_t taggedRows = 0, rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto manager = mail::TableViewManager::make(columns);
        auto scroll = appkit::ScrollView::make(appkit::makeRect(0, 0, 900, 50 * manager->table->rowHeight()));
        scroll->setDocumentView(manager->table);
        library.read.clear();
        library.counting = true;
        state.ResumeTiming();
        manager->showMessages(library.messages);
        auto image = scroll->imageOfView();
        benchmark::DoNotOptimize(image);
        state.PauseTiming();
        library.counting = false;
        taggedRows += static_cast<int64_t>(library.read.size());
        ++rounds;
        state.ResumeTiming();
    }
    state.counters["taggedRowsRead"] = static_cast<double>(taggedRows) / static_cast<double>(rounds);
    ns::removeItem(folder);
}

void redisplayAfterTagChange(benchmark::State& state) {
    SortLibrary& library = SortLibrary::shared();
    const std::string folder = ns::makeTemporaryDirectory("cv-list-bench-");
    auto manager = mail::TableViewManager::make(mail::MessageListColumnManager::make(folder + "/columns.plist"));
    auto scroll = appkit::ScrollView::make(appkit::makeRect(0, 0, 900, 50 * manager->table->rowHeight()));
    scroll->setDocumentView(manager->table);
    manager->showMessages(library.messages);
    // The list observes tag changes from its first awakening.
    objc::send(manager, "awakeFromNib");
    const auto count = static_cast<size_t>(state.range(0));
    ns::Array changed;
    for (size_t i = 0; i < count; ++i)
        changed.push_back(ns::Value::object(mail::messageRef(library.messages[(i * 97) % library.messages.size()])));
    const ns::Dictionary info{{kCVMessagesUserInfoKey, ns::Value(changed)}};
    size_t reloaded = 0, rounds = 0;
    for (auto _ : state) {
        ns::NotificationCenter::defaultCenter().post(kCVTagsDidChangeForMessagesNotification, ns::Value(), info);
        reloaded += manager->table->lastReloadedRows.size();
        ++rounds;
    }
    state.counters["rowsReloaded"] = static_cast<double>(reloaded) / static_cast<double>(rounds);
    ns::removeItem(folder);
}

BENCHMARK(redisplayAfterTagChange)->Name("redisplay/tag_change")->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(showAndDrawFirstRows)->Name("list/show_and_draw_50_rows")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sortBy, keywords_first_read, "CorvaneKeywords")
    ->Name("sort/keywords_first_read")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sortBy, keywords, "CorvaneKeywords")->Name("sort/keywords")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sortBy, project, "CorvaneProject")->Name("sort/project")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sortBy, priority, "CorvaneImportance")->Name("sort/priority")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sortBy, duedate, "CorvaneTickleDate")->Name("sort/duedate")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sortBy, tagicon, "24")->Name("sort/tagicon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sortBy, date_first, "received-date")
    ->Name("sort/date_first")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sortBy, date, "received-date")->Name("sort/date")->Unit(benchmark::kMillisecond);
BENCHMARK(resortAfterOneChange)->Name("resort/one_keyword_change")->Unit(benchmark::kMillisecond);

}  // namespace
