// The count engine over a library of 100,000 tagged messages (a third unread): 50 keyword, 20
// project, 5 follow-up and 10 smart mailboxes (keyword and priority above 3, unread only), counted
// by CorvaneMailboxCountManager with the real criterion evaluation over the tag database. Targets on
// the 8-core machine: the full recount at most 1.0 s; one tag change to its published count
// (countInterval 0) at most 50 ms at p95; a 49-message quick check at most 5 ms; one 1,000-id read
// step of the Spotlight collectors at most 5 ms. A stream of 20 tag changes a second shows what
// "countInterval" costs and gives: each change's latency to its shown count, and the processor
// share of the counting, at 0, 1, 2 and 5 s. Peak memory is reported ("peak_rss_MB"), and so is
// the resident message-detail table, which never shrinks. run-counts-bench compares the recount with
// "notmuch count --batch" on the 85 equivalent queries.
//
// The read and unread count identifiers are the host library's answers, asked of its Envelope Index
// (as many messages, a third unread, in one active mailbox) at every count step and recount, as
// production asks them. The quick check's in-memory mailbox test (keyword, project and priority of
// the changed message) is served from a table here.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/BenchHome.h"
#include "platform/foundation/Date.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryQueries.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFLibraryStore.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/mailboxes/CVCountEngineHost.h"
#include "src/mailboxes/CVSpotlightResultFilter.h"
#include "src/mailboxes/CorvaneMailboxCountManager.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFCriterion_CV.h"

namespace {

// CV_BENCH_MESSAGES sets the library's size (run-counts-bench gives notmuch the same).
const int kMessages =
    std::getenv("CV_BENCH_MESSAGES") ? std::max(1, std::atoi(std::getenv("CV_BENCH_MESSAGES"))) : 100000;
constexpr int kKeywords = 50, kProjects = 20, kSmart = 10;

// Tags of message x: keyword "Keyword<x % 50>" unless x % 3 == 0; project "Project<x / 10 % 20>"
// when x % 10 == 5; priority x / 7 % 5 + 1 when x % 7 == 1; a due date within a month when
// x % 5 == 2. Every project and every smart mailbox (a keyword of smartKeyword, a priority above 3,
// unread) has messages: the compound criteria are counted, not skipped.
int keywordOf(int x) { return x % 3 == 0 ? -1 : x % kKeywords; }
int projectOf(int x) { return x % 10 == 5 ? x / 10 % kProjects : -1; }
int priorityOf(int x) { return x % 7 == 1 ? x / 7 % 5 + 1 : 0; }
// The keyword of smart mailbox s: a priority above 3 falls on x % 35 of 22 or 29, so only keywords
// k with k % 5 of 2 or 4 meet one (2, 4, 7, 9, 12, ...).
int smartKeyword(int s) { return s / 2 * 5 + (s % 2 ? 4 : 2); }

mail::CriterionRef leaf(const std::string& identifier, int64_t qualifier, const std::string& expression) {
    auto c = mail::MFMessageCriterion::make();
    c->setCriterionIdentifier(identifier);
    c->setQualifier(qualifier);
    c->setExpression(expression);
    return c;
}

struct Box {
    mail::CriterionRef criterion;
    bool tag = true;
    int keyword = -1, project = -1;  // what the quick check's table test looks at
};

class BenchEnvironment : public CVCountEnvironment {
public:
    std::map<std::string, Box> boxes;
    std::vector<std::string> tagIdentifiers;
    CVIndexSet everyId;
    std::map<int, int> keywordChanges;  // message → its keyword now (the change under test)
    CorvaneMailboxCountManager* engine = nullptr;

    bool mailboxExists(const std::string& id) override { return boxes.count(id) != 0; }
    bool isTagMailbox(const std::string& id) override { return boxes.at(id).tag; }
    std::string displayName(const std::string& id) override { return id; }
    std::optional<CVIndexSet> evaluateMailbox(const std::string& id, ns::Dictionary* ctx) override {
        return CVCriterionSetEvaluation::messageIndexesForCriterion(boxes.at(id).criterion, ctx);
    }
    bool mailboxAcceptsMessage(const std::string& id, const CVChangedMessage& m) override {
        const Box& box = boxes.at(id);
        const int x = static_cast<int>(m.libraryID);
        std::lock_guard guard(lock_);
        auto changed = keywordChanges.find(x);
        const int keyword = changed != keywordChanges.end() ? changed->second : keywordOf(x);
        if (!box.tag) return keyword == box.keyword && priorityOf(x) > 3;
        if (box.keyword >= 0) return keyword == box.keyword;
        if (box.project >= 0) return projectOf(x) == box.project;
        return false;  // the changed messages carry no due date
    }
    std::string spotlightQuery(const std::string&) override { return {}; }
    bool containsSpotlightOnlyCriterion(const std::string&) override { return false; }
    void setDisplayCount(const std::string& id, int64_t count) override {
        std::lock_guard guard(lock_);
        shown_[id] = count;
        ++published_;
        if (id == watched_) publications_.push_back({std::chrono::steady_clock::now(), count});
        changed_.notify_all();
    }
    bool showDuplicates() override { return false; }
    bool rulesHaveBeenRead() override { return true; }
    // The host library's two queries, as production asks them at every count step.
    CVCountContext countContext() override { return CVActiveMailboxCountContext(); }
    // The follow-up groups as the host reads them around a full recount.
    void loadDueDateGroups() override { CVLoadDueDateGroups(); }
    void clearDueDateGroups() override { CVClearDueDateGroups(); }
    std::atomic<int64_t> interval{0};
    int64_t countInterval() override { return interval; }
    double now() override { return ns::Clock::now().seconds; }
    std::vector<std::string> tagMailboxIdentifiers() override { return tagIdentifiers; }
    bool readyForCountStores() override { return true; }
    std::shared_ptr<void> newCountStore(const std::string&, const std::string&) override {
        return std::make_shared<int>(0);
    }
    // The main store's collection: every row, once.
    void restartCollection(const std::shared_ptr<void>&) override {
        if (collected_) return;
        collected_ = true;
        engine->countMailboxMessageIdsAdded(kCVMainCountStoreIdentifier, everyId);
        engine->countMailboxCollectionFinished(kCVMainCountStoreIdentifier);
    }
    void invalidateStore(const std::shared_ptr<void>&) override {}

    int64_t shown(const std::string& id) {
        std::lock_guard guard(lock_);
        auto it = shown_.find(id);
        return it == shown_.end() ? -1 : it->second;
    }
    void awaitShown(const std::string& id, int64_t count) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] {
            auto it = shown_.find(id);
            return it != shown_.end() && it->second == count;
        });
    }
    void setKeyword(int x, int keyword) {
        std::lock_guard guard(lock_);
        keywordChanges[x] = keyword;
    }
    // The counts published for one mailbox from now on, each with its time.
    struct Publication {
        std::chrono::steady_clock::time_point at;
        int64_t count;
    };
    void watch(const std::string& id) {
        std::lock_guard guard(lock_);
        watched_ = id;
        publications_.clear();
    }
    std::vector<Publication> publications() {
        std::lock_guard guard(lock_);
        return publications_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, int64_t> shown_;
    int64_t published_ = 0;
    std::string watched_;
    std::vector<Publication> publications_;
    bool collected_ = false;
};

struct Library : benchsupport::BenchHome {
    std::shared_ptr<BenchEnvironment> environment = std::make_shared<BenchEnvironment>();
    std::unique_ptr<CorvaneMailboxCountManager> engine;

    Library() : BenchHome("cv-counts-bench-") {
        auto db = controller->mainDatabase();
        const std::string series = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < " +
                                   std::to_string(kMessages) + ") ";
        const int64_t now = static_cast<int64_t>(ns::Clock::now().toUnix());
        db->executeUpdate("BEGIN TRANSACTION");
        db->executeUpdate(series +
                          "INSERT INTO tagdata (LibraryID, tags, notes, priority, GMailMsgID) SELECT x, "
                          "CASE WHEN x % 3 = 0 THEN '{}' ELSE '{\"corvaneKeyWords\":[\"Keyword' || (x % 50) || "
                          "'\"]}' END, NULL, CASE WHEN x % 7 = 1 THEN x / 7 % 5 + 1 END, 0 FROM c");
        db->executeUpdate(series + "INSERT INTO Keywords SELECT 'Keyword' || (x % 50), x FROM c WHERE x % 3 <> 0");
        db->executeUpdate(series + "INSERT INTO Projects SELECT 'Project' || (x / 10 % 20), x FROM c WHERE x % 10 = 5");
        db->executeUpdate(series + "INSERT INTO DueDates SELECT " + std::to_string(now) +
                          " + (x % 61 - 30) * 86400, x FROM c WHERE x % 5 = 2");
        db->executeUpdate("COMMIT TRANSACTION");
        CVDataLibrary::install(controller);
        CVInstallCriterionExtensions();

        auto& env = *environment;
        std::vector<mail::EnvelopeMessage> rows;
        rows.reserve(static_cast<std::size_t>(kMessages));
        for (int x = 1; x <= kMessages; ++x) {
            env.everyId.addIndex(static_cast<uint64_t>(x));
            mail::EnvelopeMessage m;
            m.libraryID = x;
            m.mailbox = 1;
            m.flags = x % 3 == 1 ? 0 : 1;  // bit 0: read
            m.messageID = "<m" + std::to_string(x) + "@bench>";
            rows.push_back(std::move(m));
        }
        const std::string envelope = mail::envelopeIndexPath(CVmailV2MailDataPath());
        mail::createEnvelopeIndex(envelope, "BENCH-LIBRARY", {{1, "local:///Bench/INBOX"}}, rows);
        mail::LibraryDatabase::registerClasses();
        mail::LibraryDatabase::setMailFolder(ns::deletingLastPathComponent(CVmailV2MailDataPath()));
        mail::LibraryQueries::setEnvelopeIndexPath(envelope);
        mail::LibraryDatabase::reset();
        mail::LibraryStore::setBackend({.activeMailboxIDs = [] { return mail::MailboxIDSet{ns::Value(int64_t{1})}; }});
        for (int k = 0; k < kKeywords; ++k) {
            const std::string id = "CVKeyword://Keyword" + std::to_string(k);
            env.boxes[id] = {.criterion = leaf("Corvane KeyWord", 3, "Keyword" + std::to_string(k)),
                             .tag = true,
                             .keyword = k,
                             .project = -1};
            env.tagIdentifiers.push_back(id);
        }
        for (int p = 0; p < kProjects; ++p) {
            const std::string id = "CVProject://Project" + std::to_string(p);
            env.boxes[id] = {.criterion = leaf("Corvane Project", 3, "Project" + std::to_string(p)),
                             .tag = true,
                             .keyword = -1,
                             .project = p};
            env.tagIdentifiers.push_back(id);
        }
        const std::pair<const char*, std::pair<int64_t, const char*>> followUps[] = {
            {"PastDue", {3, "PastDue"}}, {"Today", {3, "Today"}}, {"Upcoming", {3, "Upcoming"}},
            {"Future", {3, "Future"}},   {"Week", {5, "7"}},
        };
        for (const auto& [name, form] : followUps) {
            const std::string id = std::string("CVTickle://") + name;
            env.boxes[id] = {.criterion = leaf("Corvane Due Date", form.first, form.second),
                             .tag = true,
                             .keyword = -1,
                             .project = -1};
            env.tagIdentifiers.push_back(id);
        }
        std::vector<std::string> smart;
        for (int s = 0; s < kSmart; ++s) {
            auto compound = mail::MFMessageCriterion::make();
            compound->setCriterionIdentifier("Compound");
            compound->setCriterionType(mail::kCriterionTypeCompound);
            compound->setAllCriteriaMustBeSatisfied(true);
            compound->setCriteria({leaf("Corvane KeyWord", 3, "Keyword" + std::to_string(smartKeyword(s))),
                                   leaf("Corvane Priority", 6, "3")});
            const std::string id = "smartmailbox://bench-" + std::to_string(s);
            env.boxes[id] = {.criterion = compound, .tag = false, .keyword = smartKeyword(s), .project = -1};
            smart.push_back(id);
        }
        engine = std::make_unique<CorvaneMailboxCountManager>(environment);
        env.engine = engine.get();
        engine->rulesDidFinishLoading();
        engine->setMonitoredMailboxes(smart);
        engine->recountAllCorvaneMailboxes();
        engine->waitUntilIdle();
    }
    ~Library() { engine.reset(); }
};

Library& library() {
    static Library* shared = new Library();
    return *shared;
}

void reportMemory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["resident_details"] = static_cast<double>(CVMessageCountDetail::residentCount());
}

// CPU seconds of the whole process: while a recount runs the bench thread only waits, so the time
// is the count thread's, and it swings far less with the machine's load than the wall time does.
double processCPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_FullRecount85(benchmark::State& state) {
    auto& lib = library();
    const double cpuBefore = processCPUSeconds();
    for (auto _ : state) {
        lib.engine->recountAllCorvaneMailboxes();
        lib.engine->waitUntilIdle();
    }
    state.counters["cpu_ms"] = (processCPUSeconds() - cpuBefore) * 1000.0 /
                               static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["mailboxes"] = static_cast<double>(lib.engine->monitoredMailboxDictionary().size());
    // Every mailbox's count, by its identifier (run-counts-bench prints them beside notmuch's).
    for (const auto& [id, box] : lib.environment->boxes)
        state.counters["count " + id] = static_cast<double>(lib.environment->shown(id));
    reportMemory(state);
}
BENCHMARK(BM_FullRecount85)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A message moves from one keyword to another and back; the time is from the change notice to the
// new count of the first keyword's mailbox. Reports the 95th percentile of 100 changes.
void BM_TagChangeToPublishedCount(benchmark::State& state) {
    auto& lib = library();
    auto& env = *lib.environment;
    auto db = lib.controller->mainDatabase();
    std::vector<double> latencies;
    // Messages of keyword 8 without a priority carry no due date either (x % 50 == 8, so x % 5 == 3);
    // they move to keyword 13 and back.
    std::vector<int> movers;
    for (int x = 1; x <= kMessages && movers.size() < 50; ++x)
        if (keywordOf(x) == 8 && priorityOf(x) == 0) movers.push_back(x);
    const std::string box = "CVKeyword://Keyword8";
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            for (int x : movers) {
                const int64_t before = env.shown(box);
                const int to = round == 0 ? 13 : 8;
                db->executeUpdate("UPDATE Keywords SET keyword = 'Keyword" + std::to_string(to) +
                                  "' WHERE libraryID = " + std::to_string(x));
                // As the save road does after a write of keywords.
                lib.controller->keywordIndex().rowsSaved({static_cast<uint64_t>(x)});
                env.setKeyword(x, to);
                const auto start = std::chrono::steady_clock::now();
                lib.engine->messagesChanged({CVChangedMessage{.libraryID = x,
                                                              .countIdentifier = "m" + std::to_string(x),
                                                              .unread = x % 3 == 1,
                                                              .deleted = false,
                                                              .hasTags = true,
                                                              .message = nullptr}});
                env.awaitShown(box, before + (round == 0 ? -1 : 1));
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
        }
    }
    if (latencies.empty()) {
        state.SkipWithError("no message to move");
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["p95_ms"] = latencies[latencies.size() * 95 / 100];
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    lib.engine->waitUntilIdle();
}
BENCHMARK(BM_TagChangeToPublishedCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A stream of tag changes, as a rule or a server sync tagging mail one message after another brings:
// 20 a second for 5 s, each moving another message from one keyword to another, with
// "countInterval" at the argument (seconds). The latency is from each change to the first count
// published that holds it; processor time is the whole process's from the first change until the
// last one is shown, per second of wall time (the count thread's, mostly: the bench thread sleeps
// between changes). An interval of 0 recounts after every change; a longer one counts the changes
// of an interval in one count step. The messages move back afterwards, untimed.
void BM_ChangeStreamAtInterval(benchmark::State& state) {
    auto& lib = library();
    auto& env = *lib.environment;
    auto db = lib.controller->mainDatabase();
    const int64_t interval = state.range(0);
    constexpr int kChanges = 100;
    constexpr auto kGap = std::chrono::milliseconds(50);
    // Keyword 18 messages without a priority (no due date either: x % 50 == 18, so x % 5 == 3).
    std::vector<int> movers;
    for (int x = 1; x <= kMessages && movers.size() < kChanges; ++x)
        if (keywordOf(x) == 18 && priorityOf(x) == 0) movers.push_back(x);
    if (movers.size() < kChanges) {
        state.SkipWithError("too few messages to move");
        return;
    }
    const std::string box = "CVKeyword://Keyword18";
    auto move = [&](int x, int to) {
        db->executeUpdate("UPDATE Keywords SET keyword = 'Keyword" + std::to_string(to) +
                          "' WHERE libraryID = " + std::to_string(x));
        // As the save road does after a write of keywords.
        lib.controller->keywordIndex().rowsSaved({static_cast<uint64_t>(x)});
        env.setKeyword(x, to);
        return CVChangedMessage{.libraryID = x,
                                .countIdentifier = "m" + std::to_string(x),
                                .unread = x % 3 == 1,
                                .deleted = false,
                                .hasTags = true,
                                .message = nullptr};
    };
    std::vector<double> latencies;
    double cpuShare = 0, steps = 0;
    for (auto _ : state) {
        env.interval = interval;
        lib.engine->waitUntilCounted();
        const int64_t base = env.shown(box);
        env.watch(box);
        const int64_t stepsBefore = lib.engine->countStepCount();
        const double cpuBefore = processCPUSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::vector<std::chrono::steady_clock::time_point> changedAt;
        for (int i = 0; i < kChanges; ++i) {
            const CVChangedMessage changed = move(movers[static_cast<size_t>(i)], 23);
            changedAt.push_back(std::chrono::steady_clock::now());
            lib.engine->messagesChanged({changed});
            std::this_thread::sleep_until(wallBefore + kGap * (i + 1));
        }
        // The last changes are counted by themselves once their interval ends.
        env.awaitShown(box, base - kChanges);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        cpuShare = (processCPUSeconds() - cpuBefore) / wall;
        steps = static_cast<double>(lib.engine->countStepCount() - stepsBefore);
        // Change i is shown by the first count after it that is base - (i + 1) or less.
        const auto shown = env.publications();
        for (size_t i = 0; i < changedAt.size(); ++i)
            for (const auto& p : shown)
                if (p.at >= changedAt[i] && p.count <= base - static_cast<int64_t>(i + 1)) {
                    latencies.push_back(std::chrono::duration<double, std::milli>(p.at - changedAt[i]).count());
                    break;
                }
        std::vector<CVChangedMessage> back;
        for (int x : movers) back.push_back(move(x, 18));
        lib.engine->messagesChanged(back);
        lib.engine->waitUntilCounted();
        env.awaitShown(box, base);
    }
    env.interval = 0;
    lib.engine->waitUntilCounted();
    if (latencies.size() != static_cast<size_t>(kChanges)) {
        state.SkipWithError("a change was never shown");
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["p95_ms"] = latencies[latencies.size() * 95 / 100];
    state.counters["max_ms"] = latencies.back();
    state.counters["cpu_share"] = cpuShare;
    state.counters["count_steps"] = steps;
}
BENCHMARK(BM_ChangeStreamAtInterval)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// 49 changed messages that stay where they are: each is tested, none flags the mailbox.
void BM_QuickCheck49(benchmark::State& state) {
    auto& lib = library();
    lib.engine->waitUntilIdle();
    auto detail = lib.engine->detailsForPersistentIdentifier("CVKeyword://Keyword9");
    std::vector<CVChangedMessage> messages;
    for (int x = 1; x <= kMessages && messages.size() < 49; ++x)
        if (keywordOf(x) == 9)
            messages.push_back({.libraryID = x,
                                .countIdentifier = "m" + std::to_string(x),
                                .unread = x % 3 == 1,
                                .deleted = false,
                                .hasTags = true,
                                .message = nullptr});
    for (auto _ : state) {
        detail->updateCountsForMessages(messages);
        if (detail->needsRecount()) state.SkipWithError("a message changed membership");
    }
}
BENCHMARK(BM_QuickCheck49)->Unit(benchmark::kMillisecond);

// The collectors' read step over 1,000 reported ids of a 100,000-row library.
void BM_CollectorFilter1000(benchmark::State& state) {
    auto& lib = library();
    // A library of its own beside the bench home's empty one.
    const std::string folder = lib.home + "/collector/V5";
    static const bool made = [&] {
        std::vector<mail::EnvelopeMessage> rows;
        rows.reserve(kMessages);
        for (int x = 1; x <= kMessages; ++x) {
            mail::EnvelopeMessage m;
            m.libraryID = x;
            m.mailbox = x % 7 == 0 ? 2 : 1;
            m.flags = x % 11 == 0 ? 2 : 0;
            m.messageID = "<m" + std::to_string(x) + "@bench>";
            rows.push_back(std::move(m));
        }
        ns::createDirectory(folder + "/MailData", true);
        const std::string envelope = folder + "/MailData/Envelope Index";
        if (!mail::createEnvelopeIndex(envelope, std::nullopt, {{1, "local:///B/INBOX"}, {2, "local:///B/Old"}}, rows))
            return false;
        mail::LibrarySearch::registerClasses();
        mail::LibraryDatabase::setMailFolder(folder);
        mail::LibraryQueries::setEnvelopeIndexPath(envelope);
        mail::LibraryDatabase::reset();
        return true;
    }();
    if (!made) {
        state.SkipWithError("no library");
        return;
    }
    std::vector<uint64_t> ids;
    std::map<uint64_t, std::string> table;
    for (uint64_t x = 40001; ids.size() < 1000; x += 3) {
        ids.push_back(x);
        table[x] = mail::envelopeMessageIDDigest("<m" + std::to_string(x) + "@bench>").value_or("");
    }
    size_t kept = 0;
    for (auto _ : state) kept = CVSpotlightResultFilter::keptIds(ids, table, {1}).count();
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_CollectorFilter1000)->Unit(benchmark::kMillisecond);

}  // namespace
