// New mail through the rules: 100,000 received library messages routed in batches of 500 through
// 10 rules, three of which match every message, with five tag actions each; the staged tags are
// written back and saved to the tag database by the routing's after-work (saves included, waited
// for). Target on the 8-core machine: at least 10,000 messages per second. run-rules-bench
// compares it with "notmuch tag --batch" applying the same tag changes to as many messages.
//
// Also the in-memory test of one message against a compound of 10 tag leaves, as a rule's
// criteria are asked while routing: at least 200,000 messages per second on one core.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/BenchHome.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFMessageCriterion.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/mail/MessageRouterRules.h"
#include "platform/mail/MessageRouting.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/mail_hooks/CVMailHooks.h"
#include "src/rules/MFCriterion_CV.h"
#include "src/rules/MFMessageRouter_CV.h"
#include "src/tagdata/CVSaveRoad.h"

namespace {

const int kMessages = std::getenv("CV_BENCH_MESSAGES") ? std::atoi(std::getenv("CV_BENCH_MESSAGES")) : 100000;
constexpr int kBatch = 500;

ns::Value subjectRule(int n, const std::string& text, ns::Dictionary actions) {
    actions["RuleId"] = ns::Value("rule-" + std::to_string(n));
    actions["RuleName"] = ns::Value("rule " + std::to_string(n));
    actions["Criteria"] = ns::Value(
        ns::Array{ns::Value(ns::Dictionary{{"Header", ns::Value("Subject")}, {"Expression", ns::Value(text)}})});
    return ns::Value(std::move(actions));
}

ns::Array strings(std::initializer_list<const char*> items) {
    ns::Array out;
    for (const char* item : items) out.emplace_back(item);
    return out;
}

struct World : benchsupport::BenchHome {
    World() : BenchHome("cv-rules-bench-") {
        mail::registerHostClasses();
        mail::registerMessageDataMethods();
        CVInstallSaveRoad();
        CVInstallTagLoading(controller);
        CVInstallCriterionExtensions();
        CVInstallMailHooks();
        CVInstallMessageRouter();
        // Ten rules; every message's subject holds "boss", "weekly" and "report", which three of
        // them test, each with five tag actions.
        ns::Array rules;
        int n = 0;
        for (const char* never : {"alpha", "bravo", "charlie"}) rules.push_back(subjectRule(++n, never, {}));
        rules.push_back(subjectRule(++n, "boss",
                                    {{"CorvaneAddKeywords", ns::Value(strings({"Urgent", "Boss"}))},
                                     {"CorvanePriority", ns::Value(5)},
                                     {"CorvaneProject", ns::Value("Quarter")},
                                     {"CorvaneDueDateOffset", ns::Value(2)},
                                     {"CorvaneComment", ns::Value("from the boss")}}));
        for (const char* never : {"delta", "echo"}) rules.push_back(subjectRule(++n, never, {}));
        rules.push_back(subjectRule(++n, "weekly",
                                    {{"CorvaneRemoveKeywords", ns::Value(strings({"Boss"}))},
                                     {"CorvaneAddKeywords", ns::Value(strings({"Weekly"}))},
                                     {"CorvaneComment", ns::Value("weekly")},
                                     {"CorvaneCommentLocation", ns::Value("append")},
                                     {"CorvaneSetDueDate", ns::Value(5)},
                                     {"CorvaneShouldClearKeywords", ns::Value("YES")}}));
        for (const char* never : {"foxtrot"}) rules.push_back(subjectRule(++n, never, {}));
        rules.push_back(subjectRule(++n, "report",
                                    {{"CorvaneAddKeywords", ns::Value(strings({"Report"}))},
                                     {"CorvanePriority", ns::Value(4)},
                                     {"CorvaneProject", ns::Value("Reports")},
                                     {"CorvaneDueDateOffset", ns::Value(7)},
                                     {"CorvaneDueDateFromExisting", ns::Value("YES")},
                                     {"CorvaneComment", ns::Value("filed")}}));
        rules.push_back(subjectRule(++n, "golf", {}));
        mail::MessageRouterRules::setRules(std::move(rules));
    }
};

World* gWorld = nullptr;

World& world() {
    static World* shared = gWorld = new World();
    return *shared;
}

uint64_t gNextID = 1;

// CPU seconds of the whole process: the saves run on other threads.
double processCPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void routeReceivedMessages(benchmark::State& state) {
    world();
    double cpuSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mail::LibraryMessages::reset();
        std::vector<mail::MessageList> batches;
        for (int i = 0; i < kMessages; i += kBatch) {
            mail::MessageList batch;
            for (int j = 0; j < kBatch; ++j, ++gNextID)
                batch.push_back(
                    mail::LibraryMessages::addMessage({gNextID, "<m" + std::to_string(gNextID) + "@example.org>",
                                                       "boss: weekly report " + std::to_string(gNextID), 0}));
            batches.push_back(std::move(batch));
        }
        const double cpuBefore = processCPUSeconds();
        state.ResumeTiming();
        for (const auto& batch : batches)
            benchmark::DoNotOptimize(
                objc::send<mail::RoutingOutcome>(mail::MFMessageRouter::cls(), "routeMessages:", batch));
        // The saves the finalising queued are written before the time stops.
        mail::runCommitWaiters();
        state.PauseTiming();
        cpuSeconds += processCPUSeconds() - cpuBefore;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    // Every thread's processor time (ms) per routing of all messages.
    state.counters["cpu_ms"] =
        cpuSeconds * 1000.0 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(routeReceivedMessages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void tenLeafCompoundInMemory(benchmark::State& state) {
    world();
    auto leaf = [](const char* identifier, int64_t qualifier, const char* expression) {
        auto c = mail::MFMessageCriterion::make();
        c->setCriterionIdentifier(identifier);
        c->setQualifier(qualifier);
        c->setExpression(expression);
        return mail::CriterionRef(c);
    };
    auto compound = mail::MFMessageCriterion::make();
    compound->setCriterionIdentifier("Compound");
    compound->setAllCriteriaMustBeSatisfied(true);
    compound->setCriteria({leaf("Corvane KeyWord", 3, "Urgent"), leaf("Corvane KeyWord", 4, "Spam"),
                           leaf("Corvane Project", 3, "Quarter"), leaf("Corvane Project", 0, "Quar"),
                           leaf("Corvane Priority", 6, "3"), leaf("Corvane Priority", 5, "6"),
                           leaf("Corvane Comment", 0, "boss"), leaf("Corvane Due Date", 5, "30"),
                           leaf("Has Corvane", 0, ""), leaf("Corvane KeyWord", 1, "Urg")});
    auto message = mail::LibraryMessages::addMessage({gNextID++, "<one@example.org>", "boss", 0});
    objc::send(message, "setCorvaneKeywords:", std::vector<std::string>{"Urgent", "Boss"});
    objc::send(message, "setCorvaneProject:", std::optional<std::string>("Quarter"));
    objc::send(message, "setCorvanePriority:", ns::Value(5));
    objc::send(message, "setCorvaneNotes:", std::optional<std::string>("from the boss"));
    objc::send(message, "setCorvaneDueDate:", std::optional<ns::Date>(ns::Date{ns::Clock::now().seconds + 86400}));
    bool needs = false, evaluated = false;
    constexpr const char* kTest =
        "doesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:successfullyEvaluated:";
    // Every leaf holds for the message, so each test walks all ten.
    int holding = 0;
    for (const auto& member : compound->criteria())
        holding += objc::send<bool>(member, kTest, mail::MessageRef(message), false, &needs, &evaluated) ? 1 : 0;
    state.counters["leaves_holding"] = holding;
    bool last = false;
    for (auto _ : state) {
        last = objc::send<bool>(compound,
                                "doesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:successfullyEvaluated:",
                                mail::MessageRef(message), false, &needs, &evaluated);
        benchmark::DoNotOptimize(last);
    }
    state.counters["matched"] = last ? 1 : 0;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(tenLeafCompoundInMemory);

}  // namespace

// The plug-in's threads and queues live for the process, as they do in the host: the benchmark ends
// the process once its report is written instead of tearing them down.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gWorld) std::filesystem::remove_all(gWorld->home);
    std::fflush(nullptr);
    std::_Exit(0);
}
