// The count engine driven deterministically through a table-backed environment: the loop's passes
// and interval, interrupts, the stores and their ids, full recounts with the preferred parents,
// the quick check of changed messages, and what tag and smart mailbox details count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "platform/foundation/HandedWork.h"
#include "platform/foundation/SystemLog.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/mailboxes/CorvaneMailboxCountManager.h"
#include "tests/support/TestHome.h"
#include "tests/support/ThreadGuards.h"

namespace {

struct FakeMailbox {
    bool tag = true;
    std::set<uint64_t> matches{};
    std::string query{};
    bool spotlightOnly = false;
};

class FakeEnvironment : public CVCountEnvironment {
public:
    // Mailboxes and the read state may change while the loop runs: all under one lock.
    std::map<std::string, FakeMailbox> boxes;
    CVCountContext context;
    std::vector<std::string> tagIdentifiers;
    std::atomic<int64_t> interval{0};
    std::atomic<bool> duplicates{false};
    std::atomic<bool> ticking{true};  // each reading of the clock advances it by a second
    std::atomic<bool> ready{true};    // the tag lists and the accounts have loaded
    std::atomic<double> clock{1000};
    std::function<void(const std::string&)> onEvaluate;
    std::function<void()> onWaitForSaves;  // the tag saves still to commit
    std::vector<std::string> log;
    int newStores = 0, restarts = 0, invalidated = 0, acceptCalls = 0;

    void set(const std::function<void()>& change) {
        std::lock_guard lock(mutex_);
        change();
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return log;
    }
    int64_t shown(const std::string& identifier) {
        std::lock_guard lock(mutex_);
        auto found = shown_.find(identifier);
        return found == shown_.end() ? -1 : found->second;
    }
    // Waits (without a time limit that matters) until the mailbox shows the count.
    bool awaitShown(const std::string& identifier, int64_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            auto found = shown_.find(identifier);
            return found != shown_.end() && found->second == count;
        });
    }

    bool mailboxExists(const std::string& identifier) override {
        std::lock_guard lock(mutex_);
        return boxes.count(identifier) != 0;
    }
    bool isTagMailbox(const std::string& identifier) override { return box(identifier).tag; }
    std::string displayName(const std::string& identifier) override { return identifier; }
    std::optional<CVIndexSet> evaluateMailbox(const std::string& identifier, ns::Dictionary* context) override {
        std::function<void(const std::string&)> hook;
        CVIndexSet answer;
        {
            std::lock_guard lock(mutex_);
            log.push_back("evaluate " + identifier);
            // The evaluator's log starts with the line the detail gave it.
            if (context && context->count("criterionLog") && !(*context)["criterionLog"].asArray().empty())
                log.push_back("criterionLog " + (*context)["criterionLog"].asArray().front().stringValue());
            auto found = boxes.find(identifier);
            if (found != boxes.end()) answer = CVIndexSet::cvIndexSetWithNumberSet(found->second.matches);
            hook = onEvaluate;
        }
        if (hook) hook(identifier);
        return answer;
    }
    bool mailboxAcceptsMessage(const std::string& identifier, const CVChangedMessage& message) override {
        std::lock_guard lock(mutex_);
        ++acceptCalls;
        auto found = boxes.find(identifier);
        return found != boxes.end() && found->second.matches.count(static_cast<uint64_t>(message.libraryID)) != 0;
    }
    std::string spotlightQuery(const std::string& identifier) override { return box(identifier).query; }
    bool containsSpotlightOnlyCriterion(const std::string& identifier) override {
        return box(identifier).spotlightOnly;
    }
    void setDisplayCount(const std::string& identifier, int64_t count) override {
        {
            std::lock_guard lock(mutex_);
            shown_[identifier] = count;
        }
        changed_.notify_all();
    }
    bool showDuplicates() override { return duplicates; }
    bool rulesHaveBeenRead() override { return false; }
    void waitForTagSaves() override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = onWaitForSaves;
        }
        if (hook) hook();
    }
    CVCountContext countContext() override {
        std::lock_guard lock(mutex_);
        return context;
    }
    int64_t countInterval() override { return interval; }
    double now() override {
        if (!ticking) return clock;
        return clock.fetch_add(1) + 1;
    }
    std::vector<std::string> tagMailboxIdentifiers() override {
        std::lock_guard lock(mutex_);
        return tagIdentifiers;
    }
    bool readyForCountStores() override { return ready; }
    std::shared_ptr<void> newCountStore(const std::string& storeIdentifier, const std::string&) override {
        std::lock_guard lock(mutex_);
        ++newStores;
        return std::make_shared<std::string>(storeIdentifier);
    }
    void restartCollection(const std::shared_ptr<void>&) override {
        std::lock_guard lock(mutex_);
        ++restarts;
    }
    void invalidateStore(const std::shared_ptr<void>&) override {
        std::lock_guard lock(mutex_);
        ++invalidated;
    }

private:
    FakeMailbox box(const std::string& identifier) {
        std::lock_guard lock(mutex_);
        auto found = boxes.find(identifier);
        return found == boxes.end() ? FakeMailbox{} : found->second;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int64_t> shown_;
};

// How long a test waits for the count engine (or a gate) before it fails, naming what it waited for.
constexpr double kSettle = 60;

const std::string kUrgent = "CVKeyword://Urgent";
const std::string kWork = "CVKeyword://Work";
const std::string kSmart = "smartmailbox://urgent-unread";

CVChangedMessage changed(int64_t id, bool unread = true, bool hasTags = true) {
    return {.libraryID = id,
            .countIdentifier = "<" + std::to_string(id) + "@x>",
            .unread = unread,
            .deleted = false,
            .hasTags = hasTags,
            .message = {}};
}

class CountEngineTest : public ::testing::Test {
protected:
    cvtest::TestHome home_;  // what the count manager writes (settings, the library's identity) stays here

    void SetUp() override {
        env = std::make_shared<FakeEnvironment>();
        // Messages 1-4 carry "Urgent", 3-5 carry "Work"; 1 and 3 are read; 6 (junk) is never
        // delivered by the main count store.
        env->boxes[kUrgent] = {.tag = true, .matches = {1, 2, 3, 4, 6}, .query = {}, .spotlightOnly = false};
        env->boxes[kWork] = {.tag = true, .matches = {3, 4, 5}, .query = {}, .spotlightOnly = false};
        env->boxes[kSmart] = {.tag = false, .matches = {1, 2, 3, 4, 6}, .query = {}, .spotlightOnly = false};
        env->tagIdentifiers = {kUrgent, kWork};
        env->context.readIdentifiers = {{1, "<1@x>"}, {3, "<3@x>"}};
        env->context.unreadIdentifiers = {{2, "<2@x>"}, {4, "<4@x>"}, {5, "<5@x>"}, {6, "<6@x>"}};
        manager = std::make_unique<CorvaneMailboxCountManager>(env);
    }

    // Builds the tag mailboxes' details and the main store, delivers its ids and finishes its
    // collection, with the rules read.
    void start(std::vector<std::string> smart = {}) {
        if (!smart.empty()) manager->setMonitoredMailboxes(smart);
        manager->recountAllCorvaneMailboxes();
        manager->countMailboxMessageIdsAdded(kCVMainCountStoreIdentifier, CVIndexSet{1, 2, 3, 4, 5, 77});
        manager->countMailboxCollectionFinished(kCVMainCountStoreIdentifier);
        manager->rulesDidFinishLoading();
        ASSERT_TRUE(settled());
        finishCollectionsAskedFor(1);
    }

    // Each collection asked for after the `finished` ones ends as the host's would: the main store's
    // ids again, then its end (a reset that came while the first ran asks for one more once it ends).
    void finishCollectionsAskedFor(int finished) {
        for (;;) {
            int restarts = 0;
            env->set([&] { restarts = env->restarts; });
            if (restarts <= finished) return;
            manager->countMailboxMessageIdsAdded(kCVMainCountStoreIdentifier, CVIndexSet{1, 2, 3, 4, 5, 77});
            manager->countMailboxCollectionFinished(kCVMainCountStoreIdentifier);
            ++finished;
            ASSERT_TRUE(settled());
        }
    }

    // The engine idle, or a failure that says it was not: a fault must not hang the run.
    ::testing::AssertionResult settled() {
        if (manager->waitUntilIdle(kSettle)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the count engine was not idle within " << kSettle << " s";
    }

    std::shared_ptr<FakeEnvironment> env;
    std::unique_ptr<CorvaneMailboxCountManager> manager;
};

TEST_F(CountEngineTest, ActionsQueuedBeforeTheRulesRunInOrderInOnePassAndLeaveTheirSignals) {
    std::vector<int> order;
    for (int i = 1; i <= 3; ++i) manager->performCountAction("test", [&order, i] { order.push_back(i); });
    ASSERT_TRUE(settled());
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(manager->passCount(), 0);

    manager->rulesDidFinishLoading();
    ASSERT_TRUE(settled());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(manager->passCount(), 4);
}

TEST_F(CountEngineTest, ChangesBeforeTheRulesJoinOneQueuedAction) {
    start();  // counts, then the rules are read: start over without them
    manager = std::make_unique<CorvaneMailboxCountManager>(env);
    manager->setMonitoredMailboxes({});
    for (int i = 0; i < 60; ++i) manager->messagesChanged({changed(100 + i)});
    manager->rulesDidFinishLoading();
    ASSERT_TRUE(settled());
    // One hand-over and one joined change: three passes; sixty messages flag every detail.
    EXPECT_EQ(manager->passCount(), 3);
    for (const auto& [id, detail] : manager->monitoredMailboxDictionary()) EXPECT_TRUE(detail->needsRecount()) << id;
}

TEST_F(CountEngineTest, TagDetailsCountReadAndUnreadAndSmartDetailsUnreadOnly) {
    start({kSmart});
    // Urgent: 1-4 (6 is not in the store); Work: 3-5; the smart box: the unread 2 and 4.
    EXPECT_EQ(env->shown(kUrgent), 4);
    EXPECT_EQ(env->shown(kWork), 3);
    EXPECT_EQ(env->shown(kSmart), 2);
    EXPECT_EQ(manager->validIndexesForMailboxWithIdentifier(kSmart), (CVIndexSet{1, 2, 3, 4, 5, 77}));
}

TEST_F(CountEngineTest, CopiesOfOneMessageShowOnceUnlessDuplicatesAreShown) {
    // 77 is an unread copy of message 4 in another mailbox.
    env->context.unreadIdentifiers[77] = "<4@x>";
    env->boxes[kUrgent].matches.insert(77);
    env->boxes[kSmart].matches.insert(77);
    for (bool duplicates : {false, true}) {
        env->duplicates = duplicates;
        manager = std::make_unique<CorvaneMailboxCountManager>(env);
        start({kSmart});
        EXPECT_EQ(env->shown(kSmart), duplicates ? 3 : 2) << duplicates;
        EXPECT_EQ(env->shown(kUrgent), duplicates ? 5 : 4) << duplicates;
    }
}

TEST_F(CountEngineTest, PreferredParentsShowTheDistinctMessagesOfTheirChildren) {
    const std::string parent = kCVPreferredKeywordsIdentifier;
    env->boxes[parent] = {.tag = true, .matches = {}, .query = {}, .spotlightOnly = false};
    env->tagIdentifiers.push_back(parent);
    env->interval = -2;  // full recounts only: no count step recounts the parent by its criterion
    start();
    manager->recountAllCorvaneMailboxes();  // now that the store holds its ids
    ASSERT_TRUE(settled());
    EXPECT_EQ(env->shown(parent), 5);  // 1-4 and 3-5
    const auto events = env->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "evaluate " + parent), 0);
}

TEST_F(CountEngineTest, CountTimesLogTheStoresTheirCollectionAndEachFullRecount) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "logMailBoxCountTimes");
    ns::SystemLog::clearCaptured();
    start();
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(false), "logMailBoxCountTimes");
    const auto lines = ns::SystemLog::capturedLines();
    for (const std::string& expected :
         {std::string("adding count store  ") + kCVMainCountStoreIdentifier, std::string("reset: Now 1 CountStores: "),
          std::string("Finished Collection ") + kCVMainCountStoreIdentifier + ": 6 ids, affected mboxes 2",
          std::string("_refreshMailboxCount  Collecting counts for 2 mailboxes took ")}) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(expected) != std::string::npos;
        })) << expected;
    }
}

TEST_F(CountEngineTest, MailboxesInTheCountLogLogTheirRecountsShownCountsAndQuickChecks) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(ns::Array{ns::Value(kUrgent)}), "mailboxesForCountLog");
    ns::SystemLog::clearCaptured();
    start();
    env->set([&] { env->boxes[kUrgent].matches.erase(2); });
    manager->messagesChanged({changed(2)});
    ASSERT_TRUE(settled());
    env->set([&] { env->boxes[kUrgent].matches.insert(5); });
    manager->messagesChanged({changed(5)});
    ASSERT_TRUE(settled());
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(ns::Array{}), "mailboxesForCountLog");
    const auto lines = ns::SystemLog::capturedLines();
    auto logged = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    for (const std::string& expected : std::vector<std::string>{
             "_collectMemberMessageInformation Collecting counts for Mailbox " + kUrgent + " with 4 Messages took ",
             "[MailboxCountLog] Count collected for Mailbox: " + kUrgent + "\n\tIncluded Messages(4):",
             "UpdatingCounts for " + kUrgent + " to 4", "UpdatingCounts for " + kUrgent + " to 3",
             "[MailboxCountLog] updatingCounts for " + kUrgent + " with 1 Messages: (2)",
             "[MailboxCountLog] removing msg: 2 <2@x>", "[MailboxCountLog] adding msg: 5 <5@x>",
             "LibraryID: 4 CountIdentifier: <4@x>"}) {
        EXPECT_TRUE(logged(expected)) << expected;
    }
    EXPECT_FALSE(logged("UpdatingCounts for " + kWork)) << "a mailbox not in the log";
    const auto events = env->events();
    EXPECT_NE(std::count(events.begin(), events.end(),
                         "criterionLog Evaluating Count Criterion for mailbox: " + kUrgent + "\n"),
              0);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& event) {
                                return event.starts_with("criterionLog") && event.find(kWork) != std::string::npos;
                            }),
              0);
}

// A library of a few thousand rows, so a count walks long runs of rows: the counts must be those of
// a plain look-up of every matched id in the store's ids and the read and unread tables. Row n has
// the id base + n * spacing.
void expectCountsOfAPlainLookUp(FakeEnvironment& env, CorvaneMailboxCountManager& manager, uint64_t base,
                                uint64_t spacing) {
    const uint64_t rows = 3000;
    const auto at = [&](uint64_t n) { return base + n * spacing; };
    CVCountContext context;
    CVIndexSet store;
    for (uint64_t n = 1; n <= rows; ++n) {
        const uint64_t id = at(n);
        // Every 250th message is a copy of the one before it.
        const std::string identifier = "<" + std::to_string(n % 250 == 0 ? n - 1 : n) + "@big>";
        if (n % 3 == 1) context.unreadIdentifiers[id] = identifier;
        if (n % 3 == 2 || n % 100 == 1) context.readIdentifiers[id] = identifier;  // some in both: unread
        if (n % 11 != 0) store.addIndex(id);  // junk and trash never reach the store
    }
    store.addIndex(at(rows + 5));  // collected, but neither read nor unread
    auto ids = [&](uint64_t from, uint64_t to, uint64_t step) {
        std::set<uint64_t> out;
        for (uint64_t n = from; n <= to; n += step) out.insert(at(n));
        return out;
    };
    std::set<uint64_t> edges = ids(1, 40, 1);
    for (uint64_t n : {rows - 1, rows, rows + 1, rows + 5, rows + 900}) edges.insert(at(n));
    // Mailboxes count in identifier order: the few ids of the first tag mailbox are looked up one by
    // one, the next ones make the pass lay the whole store out once, and the other mailboxes, smart
    // ones with the same patterns among them, take their rows from that layout.
    const std::vector<std::pair<std::string, std::set<uint64_t>>> patterns = {
        {"every 97th", ids(3, rows, 97)},
        {"a run, then the last rows", edges},
        {"only ids past the rows", ids(rows + 1, rows + 300, 7)},
        {"ids below the rows", {1, 2, base}},
        {"none", {}},
        {"every id and more", ids(1, rows + 50, 1)},
    };
    auto plainCount = [&](const std::set<uint64_t>& matches, bool tag) {
        std::set<std::string> identifiers;
        for (uint64_t id : matches) {
            if (!store.containsIndex(id)) continue;
            if (auto unread = context.unreadIdentifiers.find(id); unread != context.unreadIdentifiers.end())
                identifiers.insert(unread->second);
            else if (auto read = context.readIdentifiers.find(id); tag && read != context.readIdentifiers.end())
                identifiers.insert(read->second);
        }
        return static_cast<int64_t>(identifiers.size());
    };

    const std::string parent = kCVPreferredKeywordsIdentifier;
    env.boxes.clear();
    env.boxes[parent] = {.tag = true, .matches = {}, .query = {}, .spotlightOnly = false};
    env.tagIdentifiers = {parent};
    std::vector<std::string> smart;
    std::set<uint64_t> keywordUnion;
    for (size_t i = 0; i < patterns.size(); ++i) {
        const std::string tag = "CVKeyword://Big" + std::to_string(i), box = "smartmailbox://big-" + std::to_string(i);
        env.boxes[tag] = {.tag = true, .matches = patterns[i].second, .query = {}, .spotlightOnly = false};
        env.boxes[box] = {.tag = false, .matches = patterns[i].second, .query = {}, .spotlightOnly = false};
        env.tagIdentifiers.push_back(tag);
        smart.push_back(box);
        keywordUnion.insert(patterns[i].second.begin(), patterns[i].second.end());
    }
    env.context = context;
    env.interval = -2;  // full recounts only, so the parent shows its children's union
    manager.setMonitoredMailboxes(smart);
    manager.recountAllCorvaneMailboxes();
    manager.countMailboxMessageIdsAdded(kCVMainCountStoreIdentifier, store);
    manager.countMailboxCollectionFinished(kCVMainCountStoreIdentifier);
    manager.rulesDidFinishLoading();
    manager.recountAllCorvaneMailboxes();
    ASSERT_TRUE(manager.waitUntilIdle(kSettle)) << "the count engine was not idle within " << kSettle << " s";

    for (size_t i = 0; i < patterns.size(); ++i) {
        const auto& [name, matches] = patterns[i];
        EXPECT_EQ(env.shown("CVKeyword://Big" + std::to_string(i)), plainCount(matches, true)) << name;
        EXPECT_EQ(env.shown("smartmailbox://big-" + std::to_string(i)), plainCount(matches, false)) << name;
    }
    EXPECT_EQ(env.shown(parent), plainCount(keywordUnion, true));
}

// The ids of each test are their own: resident details live on.
TEST_F(CountEngineTest, CountsOfALargerLibraryAreThoseOfAPlainLookUpOfEveryMatchedId) {
    expectCountsOfAPlainLookUp(*env, *manager, 500000, 1);
}

// Ids far apart: the pass lays the store out as rows instead of a slot per id.
TEST_F(CountEngineTest, CountsOfSparseIdsAreThoseOfAPlainLookUpOfEveryMatchedId) {
    expectCountsOfAPlainLookUp(*env, *manager, 10000000, 977);
}

// The identifier table is filled like the tree it replaced: ids in any order, the first identifier of
// an id kept by emplace and by a list, replaced by assignment; it always reads ascending.
TEST(CountIdentifierTableTest, KeepsTheIdsAscendingAndEachOnceLikeAMap) {
    CVCountIdentifierTable table{{30, "a"}, {10, "b"}, {30, "c"}, {20, "d"}};
    std::map<uint64_t, std::string> model{{30, "a"}, {10, "b"}, {30, "c"}, {20, "d"}};
    uint64_t x = 12345;
    for (int step = 0; step < 400; ++step) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const uint64_t id = (x >> 33) % 97;
        const std::string identifier = std::to_string(step);
        if (step % 2 == 0) {
            const bool added = table.emplace(id, identifier).second;
            EXPECT_EQ(added, model.emplace(id, identifier).second) << id;
        } else {
            table[id] = identifier;
            model[id] = identifier;
        }
    }
    EXPECT_TRUE(std::equal(table.begin(), table.end(), model.begin(), model.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
    for (uint64_t id = 0; id < 100; ++id) {
        const auto found = table.find(id);
        ASSERT_EQ(found != table.end(), model.count(id) != 0) << id;
        if (found != table.end()) {
            EXPECT_EQ(found->second, model.at(id));
        }
    }
    EXPECT_EQ(CVCountIdentifierTable(model), table);
}

TEST_F(CountEngineTest, QuickCheckExaminesUpTo49MessagesAndStopsAtTheFirstChange) {
    start({kSmart});
    env->set([&] {
        env->boxes[kWork].matches.insert(2);  // 2 now carries "Work" too
        env->boxes[kWork].matches.erase(4);   // and 4 no longer does
    });
    std::vector<CVChangedMessage> unrelated49;
    for (int i = 0; i < 49; ++i) unrelated49.push_back(changed(1000 + i));
    std::vector<CVChangedMessage> fifty = unrelated49;
    fifty.push_back(changed(2000));
    struct Case {
        std::string name;
        std::string mailbox;
        std::vector<CVChangedMessage> messages;
        bool flagged;
        int acceptCalls;
    };
    const std::vector<Case> cases = {
        {"49 are each examined", kWork, unrelated49, false, 49},
        {"50 only flag", kWork, fifty, true, 0},
        {"counted members, read or not", kWork, {changed(3, false), changed(5)}, false, 2},
        {"a new member stops the check", kWork, {changed(2), changed(9)}, true, 1},
        {"a member that left stops it", kWork, {changed(4), changed(5)}, true, 1},
        {"unread members of a smart box", kSmart, {changed(2), changed(4)}, false, 2},
        {"a smart member read now", kSmart, {changed(4, false), changed(2)}, true, 0},
    };
    for (const Case& c : cases) {
        auto detail = manager->detailsForPersistentIdentifier(c.mailbox);
        detail->setNeedsRecount(false);
        env->set([&] { env->acceptCalls = 0; });
        detail->updateCountsForMessages(c.messages);
        EXPECT_EQ(detail->needsRecount(), c.flagged) << c.name;
        env->set([&] { EXPECT_EQ(env->acceptCalls, c.acceptCalls) << c.name; });
    }
}

TEST_F(CountEngineTest, FlaggedDetailsWaitForTheIntervalThenCountWithoutAnotherAction) {
    start();
    const int64_t steps = manager->countStepCount();
    env->ticking = false;
    env->interval = 3600;
    env->set([&] { env->boxes[kWork].matches.insert(2); });
    manager->messagesChanged(std::vector<CVChangedMessage>(50, changed(2)));
    ASSERT_TRUE(settled());
    // The pass of the change found the interval not passed: no count step, the flag stays.
    EXPECT_EQ(manager->countStepCount(), steps);
    EXPECT_TRUE(manager->detailsForPersistentIdentifier(kWork)->needsRecount());

    // Once the interval has passed the loop counts by itself; a short real interval shows it.
    env->ticking = true;
    env->interval = 0;
    manager->monitorMailbox(kWork);  // already monitored: wakes the loop only
    EXPECT_TRUE(env->awaitShown(kWork, 4));
}

// What the host's "idle" waits for: flagged details are counted at once, whatever the interval; a
// detail that a whole step leaves flagged (it could not be counted now) does not hold the wait.
TEST_F(CountEngineTest, WaitingForTheCountsCountsFlaggedDetailsBeforeTheIntervalEnds) {
    start();
    env->ticking = false;
    env->interval = 3600;
    const int64_t steps = manager->countStepCount();
    env->set([&] { env->boxes[kWork].matches.insert(2); });
    manager->messagesChanged(std::vector<CVChangedMessage>(50, changed(2)));
    ASSERT_TRUE(manager->waitUntilCounted(kSettle))
        << "the flagged details were not counted within " << kSettle << " s";
    EXPECT_EQ(env->shown(kWork), 4);
    EXPECT_FALSE(manager->detailsForPersistentIdentifier(kWork)->needsRecount());
    EXPECT_EQ(manager->countStepCount(), steps + 1);

    env->set([&] {
        env->onEvaluate = [this](const std::string& identifier) {
            manager->detailsForPersistentIdentifier(identifier)->setNeedsRecount(true);
        };
    });
    manager->messagesChanged(std::vector<CVChangedMessage>(50, changed(2)));
    ASSERT_TRUE(manager->waitUntilCounted(kSettle))
        << "the flagged details were not counted within " << kSettle << " s";
    env->set([&] { env->onEvaluate = nullptr; });
    EXPECT_EQ(manager->countStepCount(), steps + 2);
    EXPECT_TRUE(manager->detailsForPersistentIdentifier(kWork)->needsRecount());
}

// An action that comes as a count step starts stops it only after its first detail, and the
// details the step did not reach are counted right after the action, within the same interval: a
// stream of changes closer together than a step does not hold every count back to the interval.
TEST_F(CountEngineTest, AnInterruptedStepCountsTheRestRightAfterTheAction) {
    start();
    env->ticking = false;
    env->interval = 10;
    auto interrupted = std::make_shared<std::atomic<bool>>(false);
    env->set([&] {
        env->boxes[kUrgent].matches.insert(5);  // message 5 moves from "Work" to "Urgent"
        env->boxes[kWork].matches.erase(5);
        env->log.clear();
        env->onWaitForSaves = [this, interrupted] {
            env->set([&] { env->log.push_back("saves"); });
            if (!interrupted->exchange(true))
                manager->performCountAction("test", [this] { env->set([&] { env->log.push_back("action"); }); });
        };
    });
    env->clock = env->clock + 60;  // the interval has passed
    manager->messagesChanged(std::vector<CVChangedMessage>(50, changed(5)));
    EXPECT_TRUE(env->awaitShown(kUrgent, 5)) << "Urgent's count";
    EXPECT_TRUE(env->awaitShown(kWork, 2)) << "Work's count, after the action";
    ASSERT_TRUE(settled());
    env->set([&] { env->onWaitForSaves = nullptr; });
    EXPECT_EQ(env->events(),
              (std::vector<std::string>{"saves", "evaluate " + kUrgent, "action", "saves", "evaluate " + kWork}));
}

// A count may wait for work it handed to the main thread (the tag database's reads, when its
// queue's thread could not start). A main thread waiting for the counts to be idle runs that work,
// or neither would ever end.
TEST_F(CountEngineTest, AMainThreadWaitingForTheCountsRunsWorkACountHandedToIt) {
    start();
    ASSERT_TRUE(ns::Thread::isMainThread());
    // Shared with the count thread, which may still be in a count once a failed wait has ended the test.
    auto handed = std::make_shared<std::atomic<int>>(0);
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    env->set([&] {
        env->onEvaluate = [handed, abandoned](const std::string&) {
            auto ran = std::make_shared<std::promise<void>>();
            ns::handToMainThread([ran] { ran->set_value(); });
            // Until the main thread runs it, or the test has given up on it.
            auto future = ran->get_future();
            while (!*abandoned && future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {}
            if (!*abandoned) ++*handed;
        };
    });
    manager->recountAllCorvaneMailboxes();
    const bool idle = manager->waitUntilIdle(kSettle);
    *abandoned = !idle;
    env->set([&] { env->onEvaluate = nullptr; });
    ASSERT_TRUE(idle) << "the main thread waiting for the counts did not run the work a count handed to it";
    EXPECT_GT(handed->load(), 0);
    EXPECT_EQ(env->shown(kWork), 3);
}

// A change's notice may come before its save is in the tag database. The recount it causes waits
// for that save: a read before the commit would clear the flag and leave the old count standing.
TEST_F(CountEngineTest, ARecountReadsTheTagDatabaseAfterTheSavesRequestedBeforeIt) {
    start();
    ASSERT_EQ(env->shown(kWork), 3);
    cvtest::Gate release, committed, reached;  // reached: the count thread is at the database
    cvtest::JoinedThread save(
        [this, release = cvtest::Gate(release), committed = cvtest::Gate(committed)] {
            release.wait();
            env->set([&] { env->boxes[kWork].matches.insert(2); });  // message 2 tagged "Work"
            committed.open();
        },
        [release = cvtest::Gate(release)] { release.open(); });
    env->set([&] {
        env->onWaitForSaves = [reached = cvtest::Gate(reached), committed = cvtest::Gate(committed)] {
            reached.open();
            committed.wait();
        };
        // Opened once the mailbox's answer is taken, so a read that did not wait saw no save.
        env->onEvaluate = [reached = cvtest::Gate(reached)](const std::string& identifier) {
            if (identifier == kWork) reached.open();
        };
    });
    manager->messagesChanged(std::vector<CVChangedMessage>(50, changed(2)));
    ASSERT_TRUE(reached.waitFor(kSettle)) << "the recount did not reach the tag database";
    release.open();
    save.join();
    ASSERT_TRUE(settled());
    EXPECT_EQ(env->shown(kWork), 4);
    EXPECT_FALSE(manager->detailsForPersistentIdentifier(kWork)->needsRecount());
}

// A mailbox added just after new mail is first counted from its store's ids before the restarted
// collection brings that mail in. When the collection finishes it is counted again at once, after
// the pending tag saves, and alone: not when the interval (an hour) ends.
TEST_F(CountEngineTest, AMailboxAddedAsMailArrivesCountsItWhenItsCollectionFinishes) {
    start();
    env->ticking = false;
    env->interval = 3600;
    env->set([&] {
        env->boxes[kSmart].matches.insert(7);  // message 7 arrived unread and tagged "Urgent"
        env->context.unreadIdentifiers[7] = "<7@x>";
    });
    manager->setMonitoredMailboxes({kSmart});
    manager->recountAllCorvaneMailboxes();  // as the saved list's notice asks
    ASSERT_TRUE(settled());
    EXPECT_EQ(env->shown(kSmart), 2);  // the store has not delivered 7 yet

    env->set([&] {
        env->log.clear();
        env->onWaitForSaves = [this] { env->set([&] { env->log.push_back("saves"); }); };
    });
    manager->countMailboxMessageIdsAdded(kCVMainCountStoreIdentifier, CVIndexSet{7});
    manager->countMailboxCollectionFinished(kCVMainCountStoreIdentifier);
    ASSERT_TRUE(settled());
    EXPECT_EQ(env->shown(kSmart), 3);
    EXPECT_EQ(env->events(), (std::vector<std::string>{"saves", "evaluate " + kSmart}));

    // Its next collection finishing is an ordinary one: it waits for the interval like the rest.
    env->set([&] { env->boxes[kSmart].matches.insert(5); });
    manager->countMailboxCollectionFinished(kCVMainCountStoreIdentifier);
    ASSERT_TRUE(settled());
    EXPECT_EQ(env->shown(kSmart), 3);
}

TEST_F(CountEngineTest, AnActionInterruptsACountStepAfterTheCurrentDetail) {
    start();
    env->set([&] {
        env->onEvaluate = [this](const std::string& identifier) {
            if (identifier == kUrgent) {
                manager->performCountAction("test", [this] { env->set([&] { env->log.push_back("action"); }); });
            }
        };
        env->log.clear();
    });
    manager->messagesChanged(std::vector<CVChangedMessage>(50, changed(1)));
    ASSERT_TRUE(settled());
    env->set([&] { env->onEvaluate = nullptr; });
    // Details are taken in identifier order: Urgent, then Work. Without the interrupt Work would be
    // counted before the action ran.
    EXPECT_EQ(env->events(), (std::vector<std::string>{"evaluate " + kUrgent, "action", "evaluate " + kWork}));
}

TEST_F(CountEngineTest, IntervalMinusTwoKeepsStoresAndMinusOneTearsDown) {
    env->interval = -2;
    start({kSmart});
    // The stores are built and collected, and a recount of everything still counts, as an action
    // (the collection's end does not recount below 0).
    EXPECT_EQ(env->shown(kUrgent), 0);
    manager->recountAllCorvaneMailboxes();
    ASSERT_TRUE(settled());
    EXPECT_EQ(manager->countStoreIdentifiers(), (std::vector<std::string>{kCVMainCountStoreIdentifier}));
    EXPECT_EQ(env->shown(kUrgent), 4);
    const int64_t steps = manager->countStepCount();
    manager->messagesChanged(std::vector<CVChangedMessage>(50, changed(1)));
    ASSERT_TRUE(settled());
    EXPECT_EQ(manager->countStepCount(), steps);  // no count step below 0

    env->interval = -1;
    manager->preferencesChanged();  // -2 to -1: still off, so only a recount of everything tears down
    manager->recountAllCorvaneMailboxes();
    ASSERT_TRUE(settled());
    for (const std::string& id : {kUrgent, kWork, kSmart}) EXPECT_EQ(env->shown(id), 0) << id;
    EXPECT_TRUE(manager->monitoredMailboxDictionary().empty());
    EXPECT_TRUE(manager->countStoreIdentifiers().empty());
    env->set([&] { EXPECT_GT(env->invalidated, 0); });

    // Back on: the tag mailboxes return and count, and so does the smart box handed over last.
    env->interval = 0;
    manager->preferencesChanged();
    manager->countMailboxMessageIdsAdded(kCVMainCountStoreIdentifier, CVIndexSet{1, 2, 3, 4, 5});
    manager->countMailboxCollectionFinished(kCVMainCountStoreIdentifier);
    ASSERT_TRUE(settled());
    EXPECT_EQ(env->shown(kUrgent), 4);
    EXPECT_NE(manager->detailsForPersistentIdentifier(kSmart), nullptr);
}

// Start-up asks for a recount of everything, hands the smart mailboxes over, and asks again once
// the keyword list is read: the later request takes the waiting one's place, and the counts are
// those of two recounts.
TEST_F(CountEngineTest, ARecountOfEverythingStillWaitingIsDoneByTheNextOne) {
    manager->recountAllCorvaneMailboxes();
    manager->setMonitoredMailboxes({kSmart});
    manager->recountAllCorvaneMailboxes();
    manager->countMailboxMessageIdsAdded(kCVMainCountStoreIdentifier, CVIndexSet{1, 2, 3, 4, 5, 77});
    manager->countMailboxCollectionFinished(kCVMainCountStoreIdentifier);
    manager->rulesDidFinishLoading();
    ASSERT_TRUE(settled());
    // The hand-over's reset and one refresh's: the second asks for its collection once the first
    // has ended, and counts come with the end of that one.
    env->set([&] { EXPECT_EQ(env->restarts, 2); });
    finishCollectionsAskedFor(1);
    EXPECT_EQ(env->shown(kUrgent), 4);
    EXPECT_EQ(env->shown(kWork), 3);
    EXPECT_EQ(env->shown(kSmart), 2);
    env->set([&] { EXPECT_EQ(env->restarts, 2); });

    // Two asked for while an action runs: one full recount, of the later state.
    env->set([&] { env->log.clear(); });
    cvtest::Gate refreshed, go;
    manager->performCountAction("hold", [refreshed = cvtest::Gate(refreshed), go = cvtest::Gate(go)] {
        refreshed.open();
        go.wait();
    });
    ASSERT_TRUE(refreshed.waitFor(kSettle)) << "the held action did not run";
    manager->recountAllCorvaneMailboxes();
    env->set([&] { env->boxes[kWork].matches.insert(2); });
    manager->recountAllCorvaneMailboxes();
    go.open();
    ASSERT_TRUE(settled());
    EXPECT_EQ(env->shown(kWork), 4);
    const auto events = env->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "evaluate " + kWork), 1);
}

// Start-up may ask for every reset before the tag lists (or the accounts) have loaded: the reset
// skipped then runs once they have, and the tag mailboxes count from the stores it builds.
TEST_F(CountEngineTest, AResetSkippedBeforeTheListsHaveLoadedRunsOnceTheyHave) {
    env->ready = false;
    manager->setMonitoredMailboxes({kSmart});
    manager->recountAllCorvaneMailboxes();
    manager->rulesDidFinishLoading();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(manager->countStoreIdentifiers().empty());
    manager->countStoreReadinessChanged();  // one list loaded, the other not yet
    ASSERT_TRUE(settled());
    EXPECT_TRUE(manager->countStoreIdentifiers().empty());
    env->set([&] { EXPECT_EQ(env->newStores, 0); });

    env->ready = true;
    manager->countStoreReadinessChanged();
    manager->countStoreReadinessChanged();  // another notice: the reset has run, nothing is skipped
    ASSERT_TRUE(settled());
    EXPECT_EQ(manager->countStoreIdentifiers(), (std::vector<std::string>{kCVMainCountStoreIdentifier}));
    env->set([&] { EXPECT_EQ(env->restarts, 1); });
    manager->countMailboxMessageIdsAdded(kCVMainCountStoreIdentifier, CVIndexSet{1, 2, 3, 4, 5, 77});
    manager->countMailboxCollectionFinished(kCVMainCountStoreIdentifier);
    ASSERT_TRUE(settled());
    EXPECT_EQ(env->shown(kUrgent), 4);
    EXPECT_EQ(env->shown(kWork), 3);
    EXPECT_EQ(env->shown(kSmart), 2);

    // Once built, a readiness notice resets nothing.
    manager->countStoreReadinessChanged();
    ASSERT_TRUE(settled());
    env->set([&] { EXPECT_EQ(env->restarts, 1); });
}

// The lists' notice may come after another reset has been queued (a recount of everything, a
// new set of mailboxes): that one builds the stores, and the stores are not gathered a second time.
TEST_F(CountEngineTest, AResetQueuedBeforeTheListsAnnounceTheirLoadIsNotRepeated) {
    env->ready = false;
    manager->recountAllCorvaneMailboxes();
    manager->rulesDidFinishLoading();
    ASSERT_TRUE(settled());
    env->set([&] { EXPECT_EQ(env->newStores, 0); });

    // The count thread is held so that both arrive before either runs.
    std::mutex gate;
    std::unique_lock held(gate);
    manager->performCountAction("hold", [&] { std::lock_guard wait(gate); });
    env->ready = true;
    manager->recountAllCorvaneMailboxes();
    manager->countStoreReadinessChanged();
    held.unlock();
    ASSERT_TRUE(settled());
    EXPECT_EQ(manager->countStoreIdentifiers(), (std::vector<std::string>{kCVMainCountStoreIdentifier}));
    env->set([&] { EXPECT_EQ(env->restarts, 1); });
}

// At a start the lists' first load and their change notice each reset the stores while the main
// store's first collection runs. The second collection is asked for once the first has ended, so
// every mailbox is counted once, at the end of the second; and a keyword added between the two
// resets (or mail that came meanwhile) is still counted, from that later collection.
TEST_F(CountEngineTest, AResetDuringTheFirstCollectionGathersAgainAfterItAndCountsOnce) {
    env->interval = 3600;
    env->ticking = false;
    const std::string kLate = "CVKeyword://Late";
    manager->rulesDidFinishLoading();
    manager->recountAllCorvaneMailboxes();  // the lists' first load
    ASSERT_TRUE(settled());
    env->set([&] { EXPECT_EQ(env->restarts, 1); });

    // A keyword added right after, and message 8 tagged with it: the list's notice resets again
    // before the first collection has ended.
    env->set([&] {
        env->boxes[kLate] = {.tag = true, .matches = {2, 8}, .query = {}, .spotlightOnly = false};
        env->tagIdentifiers.push_back(kLate);
        env->context.unreadIdentifiers[8] = "<8@x>";
        env->log.clear();
    });
    manager->recountAllCorvaneMailboxes();
    ASSERT_TRUE(settled());
    env->set([&] { EXPECT_EQ(env->restarts, 1); });  // owed, not asked for while the first runs

    // The first collection ends (it gathered before message 8): nothing is counted yet, and the
    // owed collection is asked for.
    manager->countMailboxMessageIdsAdded(kCVMainCountStoreIdentifier, CVIndexSet{1, 2, 3, 4, 5});
    manager->countMailboxCollectionFinished(kCVMainCountStoreIdentifier);
    ASSERT_TRUE(settled());
    env->set([&] { EXPECT_EQ(env->restarts, 2); });
    EXPECT_EQ(env->events(), std::vector<std::string>{});
    EXPECT_FALSE(manager->mainCountStoreHasFinishedOpening());

    // Its end counts every mailbox once, the new keyword with message 8.
    manager->countMailboxMessageIdsAdded(kCVMainCountStoreIdentifier, CVIndexSet{1, 2, 3, 4, 5, 8});
    manager->countMailboxCollectionFinished(kCVMainCountStoreIdentifier);
    manager->waitUntilCounted();
    EXPECT_EQ(env->shown(kLate), 2);
    EXPECT_EQ(env->shown(kUrgent), 4);
    EXPECT_EQ(env->shown(kWork), 3);
    const auto events = env->events();
    for (const std::string& id : {kUrgent, kWork, kLate})
        EXPECT_EQ(std::count(events.begin(), events.end(), "evaluate " + id), 1) << id;

    // Later resets, the store collected, ask for their collection at once, as before.
    manager->recountAllCorvaneMailboxes();
    ASSERT_TRUE(settled());
    env->set([&] { EXPECT_EQ(env->restarts, 3); });
}

TEST_F(CountEngineTest, HandOverKeepsDetailsAndResetsOnlyOnAChange) {
    start({kSmart});
    const auto before = manager->monitoredMailboxDictionary();
    int restarts = 0;
    env->set([&] { restarts = env->restarts; });
    manager->setMonitoredMailboxes({kSmart});
    ASSERT_TRUE(settled());
    EXPECT_EQ(manager->monitoredMailboxDictionary(), before);
    env->set([&] { EXPECT_EQ(env->restarts, restarts); });

    const std::string other = "smartmailbox://other";
    env->set([&] { env->boxes[other] = {.tag = false, .matches = {5}, .query = {}, .spotlightOnly = false}; });
    manager->setMonitoredMailboxes({kSmart, other});
    ASSERT_TRUE(settled());
    const auto after = manager->monitoredMailboxDictionary();
    for (const auto& [id, detail] : before) EXPECT_EQ(after.at(id), detail) << id;
    EXPECT_EQ(env->shown(other), 1);  // reset flagged every detail, the next step counted them
    env->set([&] { EXPECT_EQ(env->restarts, restarts + 1); });
}

TEST_F(CountEngineTest, SmartMailboxesOnlySpotlightCanAnswerShareStoresByQueryIgnoringCase) {
    const std::string a = "smartmailbox://a", b = "smartmailbox://b", c = "smartmailbox://c";
    env->boxes[a] = {.tag = false, .matches = {}, .query = "kMDItemTextContent == \"Plan*\"", .spotlightOnly = true};
    env->boxes[b] = {.tag = false, .matches = {}, .query = "KMDITEMTEXTCONTENT == \"plan*\"", .spotlightOnly = true};
    env->boxes[c] = {.tag = false, .matches = {}, .query = "subject", .spotlightOnly = false};
    CVSmartMailboxCountDetail da(a, *env, manager.get()), db(b, *env, manager.get()), dc(c, *env, manager.get());
    EXPECT_TRUE(std::regex_match(da.countStoreIdentifier(), std::regex("CVCount://[0-9a-f]{32}")))
        << da.countStoreIdentifier();
    EXPECT_EQ(da.countStoreIdentifier(), db.countStoreIdentifier());
    EXPECT_EQ(dc.countStoreIdentifier(), kCVMainCountStoreIdentifier);
    EXPECT_EQ(CVMailboxCountDetail(kUrgent, *env, nullptr).countStoreIdentifier(), kCVMainCountStoreIdentifier);

    // Results for a store the registry does not hold, or without the prefix, change nothing.
    start({a});
    manager->countMailboxMessageIdsAdded("CVCount://gone", CVIndexSet{9});
    manager->countMailboxMessageIdsAdded(da.countStoreIdentifier(), CVIndexSet{2});
    ASSERT_TRUE(settled());
    EXPECT_EQ(manager->validIndexesForCountStoreIdentifier("CVCount://gone"), std::nullopt);
    EXPECT_EQ(manager->validIndexesForMailboxWithIdentifier(a), (CVIndexSet{2}));
}

TEST_F(CountEngineTest, DayChangeRecountsTheFollowUpMailboxesAtOnce) {
    const std::string today = "CVTickle://Today";
    env->boxes[today] = {.tag = true, .matches = {}, .query = {}, .spotlightOnly = false};
    env->tagIdentifiers.push_back(today);
    start();
    EXPECT_EQ(env->shown(today), 0);
    env->set([&] { env->boxes[today].matches = {2, 5}; });
    manager->dayDidChange({today});
    ASSERT_TRUE(settled());
    EXPECT_EQ(env->shown(today), 2);
}

TEST(MessageCountDetailTest, ResidentDetailsAreSharedAndCompareByIdAndIdentifier) {
    const auto first = CVMessageCountDetail::countDetailWithLibraryID(900001, "<a@x>");
    EXPECT_EQ(CVMessageCountDetail::countDetailWithLibraryID(900001, "<other@x>"), first);
    EXPECT_EQ(first->countIdentifier(), "<a@x>");
    EXPECT_EQ(CVMessageCountDetail::residentCountDetailWithLibraryID(900001), first);
    EXPECT_EQ(CVMessageCountDetail::residentCountDetailWithLibraryID(900002), nullptr);
    EXPECT_FALSE(CVMessageCountDetail(900001, "<a@x>") == CVMessageCountDetail(900001, "<b@x>"));
    EXPECT_TRUE(CVMessageCountDetail(900001, "<a@x>") == *first);
}

TEST(MessageCountDetailTest, AMailboxThatWentAwayCountsZero) {
    FakeEnvironment env;
    CVMailboxCountDetail detail("CVKeyword://Gone", env, nullptr);
    detail.setNeedsRecount(true);
    detail.recountWithContext(nullptr);
    EXPECT_EQ(env.shown("CVKeyword://Gone"), 0);
    EXPECT_FALSE(detail.needsRecount());
    detail.recountWithContext(nullptr);  // not flagged: nothing happens
    EXPECT_EQ(env.events(), std::vector<std::string>{});
}

}  // namespace
