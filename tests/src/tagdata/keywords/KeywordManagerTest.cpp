// The keyword vocabulary: views, lookups, edits, change notices, recent keywords, token-area scopes,
// the in-use list and the Gmail label merges.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/foundation/Thread.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MCWorkerThread.h"
#include "src/tagdata/KeywordManager.h"
#include "tests/src/tagdata/KeywordTestSupport.h"
#include "tests/src/tagdata/SaveRoadFakes.h"

namespace {

// The list file as the vocabulary sees it, installed before the shared instance is first made.
struct ListFileProbe {
    std::atomic<int> loads{0};
    std::atomic<bool> loadedOffMain{false};
    std::atomic<int> writes{0};
    std::atomic<bool> writesOnWorker{true};
};
ListFileProbe probe;

// The list file as the probe sees it; every test installs it before the vocabulary is first used.
CVKeywordListStorage probeStorage() {
    CVKeywordListStorage storage;
    storage.readKeywordsFromDisk = [] {
        ++probe.loads;
        probe.loadedOffMain = !ns::Thread::isMainThread();
    };
    storage.synchronouslyWriteKeywordsToDisk = [] {
        ++probe.writes;
        if (!mail::MCWorkerThread::isWorkerThread()) probe.writesOnWorker = false;
    };
    return storage;
}

using keywordtest::kw;
using keywordtest::titles;

class VocabularyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One fixed clock for the whole binary, only ever moved forward, so that no timer of an earlier
        // test is left waiting for a date that a later test reaches.
        static const bool frozen = (ns::Clock::setNowForTesting(ns::Date{5000}), true);
        (void)frozen;
        store = std::make_shared<testsupport::FakeTagStore>();
        // The shared instance's first load reads the list storage on a queue of its own: it ends
        // with the probe's table before that table is taken down and installed again below.
        ASSERT_TRUE(km.waitForInitialization());
        CVServices::resetAllForTesting();
        CVTagDataServicesSlot().install(
            {.tagStore = store, .tagStoreSaveRoad = store, .keywordListStorage = probeStorage()});
        ASSERT_TRUE(km.waitForInitialization());
        km.setKeywords({});
        km.clearRecentKeywords();
        settle();
        notices = 0;
        observer = ns::ScopedObserver(ns::NotificationCenter::defaultCenter(),
                                      ns::NotificationCenter::defaultCenter().addObserver(
                                          kCVKeywordListWasModified, [this](const ns::Notification&) { ++notices; }));
    }
    void TearDown() override {
        observer.reset();
        ns::Clock::advanceForTesting(60);  // every pending write and clear runs now
        settle();
        CVServices::resetAllForTesting();
    }
    // Runs what is due now on the main loop, and drops the in-use list and pending file writes.
    void settle() { keywordtest::settleVocabulary(); }
    void set(const char* key, const ns::Value& value) { CVDefaults::sharedDefaults().setVolatileDefault(value, key); }

    testsupport::TemporaryHome home;
    std::shared_ptr<testsupport::FakeTagStore> store;
    // Before the shared instance below is first made: its background load reads the list storage
    // of the table, which must be the probe's by then (SetUp installs the whole table again).
    bool probeInstalled = [] {
        CVServices::resetAllForTesting();
        CVTagDataServicesSlot().install({.keywordListStorage = probeStorage()});
        return true;
    }();
    KeywordManager& km = KeywordManager::sharedInstance();
    int notices = 0;
    ns::ScopedObserver observer;
};

TEST_F(VocabularyTest, ListIsLoadedOnceInTheBackgroundAndWrittenOnTheWorkerThread) {
    EXPECT_TRUE(km.initializationComplete());
    EXPECT_EQ(probe.loads.load(), 1);
    EXPECT_TRUE(probe.loadedOffMain);
    const int writes = probe.writes;
    km.setKeywords({kw("Saved", 17)});
    ns::Clock::advanceForTesting(5);
    ns::RunLoop::main().runUntilIdle();
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
    EXPECT_EQ(probe.writes.load(), writes + 1);
    EXPECT_TRUE(probe.writesOnWorker);
}

TEST_F(VocabularyTest, PreferredViewsFollowTheFinderTagSetting) {
    km.setKeywords({kw("Pref", 17), kw("FinderPref", 3), kw("Label", 20), kw("Muted", 24), kw("Shared", 64),
                    kw("Finder", 2), kw("InUse", 32)});
    set("includeFinderTags", false);
    EXPECT_EQ(titles(km.preferredKeywords()), (std::vector<std::string>{"Pref", "Label", "Shared"}));
    EXPECT_EQ(titles(km.preferredKeywordsAndLabelsIncludingMuted(false)),
              (std::vector<std::string>{"Pref", "FinderPref", "Label"}));
    EXPECT_TRUE(km.finderTags().empty());
    set("includeFinderTags", true);
    EXPECT_EQ(titles(km.preferredKeywords()),
              (std::vector<std::string>{"Pref", "FinderPref", "Label", "Shared", "Finder"}));
    EXPECT_EQ(titles(km.preferredKeywordsAndLabelsIncludingMuted(true)),
              (std::vector<std::string>{"Pref", "FinderPref", "Label", "Muted", "Finder"}));
    EXPECT_EQ(titles(km.finderTags()), (std::vector<std::string>{"FinderPref", "Finder"}));
    EXPECT_EQ(km.gmailLabelStrings(), std::vector<std::string>{"Label"});
    EXPECT_EQ(titles(km.gmailLabelsIncludingMuted(true)), (std::vector<std::string>{"Label", "Muted"}));
    EXPECT_EQ(titles(km.sharedKeywords()), std::vector<std::string>{"Shared"});
}

TEST_F(VocabularyTest, LookupBySourceMask) {
    auto work = kw("Work", 17), label = kw("work", 20), finder = kw("WORK", 2);
    km.setKeywords({work, label, finder});
    struct Case {
        uint32_t mask;
        CorvaneKeywordPtr expected;
    };
    for (const auto& c : std::vector<Case>{{0, work}, {4, label}, {16, work}, {2 | 4, finder}, {8, work}})
        EXPECT_EQ(km.keywordForTitle("wOrK", c.mask), c.expected) << c.mask;
    km.setKeywords({label});
    EXPECT_EQ(km.keywordForTitle("WORK", 2), label) << "a single match is answered whatever the mask";
    EXPECT_EQ(km.keywordForTitle("none", 0), nullptr);
    EXPECT_EQ(km.keywordForTitle("WORK"), label);
    EXPECT_EQ(km.keywordsForTitles({"WORK", "x"}).size(), 1u);
}

TEST_F(VocabularyTest, RemovingKeywordsByTheirSource) {
    struct Case {
        int32_t source;
        bool staysInList;
        int32_t after;
    };
    for (const auto& c : std::vector<Case>{
             {20, true, 24}, {17, false, 17}, {64, true, 64}, {3, true, 2}, {6, true, 2}, {48, false, 48}}) {
        auto k = kw("Gone", c.source);
        km.setKeywords({kw("Other", 17), k});
        km.removeKeywords({kw("GONE", 17)});
        EXPECT_EQ(km.keywords().size(), c.staysInList ? 2u : 1u) << c.source;
        EXPECT_EQ(k->source(), c.after) << c.source;
    }
}

TEST_F(VocabularyTest, AddingPreferredKeywordsByTitle) {
    auto inUse = kw("Seen", 32), found = kw("Found", 33);
    km.setKeywords({inUse, found});
    km.addPreferredKeywordsWithTitles({"Seen", "Found", "New"});
    EXPECT_EQ(inUse->source(), 17);
    EXPECT_EQ(found->source(), 33) << "only a bare in-use keyword is promoted";
    ASSERT_EQ(titles(km.keywords()), (std::vector<std::string>{"Seen", "Found", "New"}));
    EXPECT_EQ(km.keywords()[2]->source(), 17);

    set("corvaneAutoSetAsGmailLabel", true);
    km.addPreferredKeywordsWithTitles({"Labelled"});
    EXPECT_EQ(km.keywords().back()->source(), 20);
    km.removePreferredKeywordWithTitle("Labelled");
    EXPECT_EQ(km.keywords().size(), 3u);
}

TEST_F(VocabularyTest, ReorderingPutsMovedKeywordsAfterTheAnchor) {
    auto a = kw("A", 17), b = kw("B", 17), c = kw("C", 17), d = kw("D", 17);
    km.setKeywords({a, b, c, d});
    km.reorderKeywords({d, b}, nullptr);
    EXPECT_EQ(titles(km.keywords()), (std::vector<std::string>{"D", "B", "A", "C"}));
    km.reorderKeywords({d}, c);
    EXPECT_EQ(titles(km.keywords()), (std::vector<std::string>{"B", "A", "C", "D"}));
    km.reorderKeywords({b}, kw("Not listed", 17));
    EXPECT_EQ(titles(km.keywords()), (std::vector<std::string>{"A", "C", "D", "B"})) << "no keyword is lost";
}

TEST_F(VocabularyTest, NoticesAndFileWrites) {
    mail::MCWorkerThread::clearCompletedTaskNames();
    auto a = kw("A", 17), b = kw("B", 17), c = kw("C", 17);
    km.setKeywords({a, b});
    km.setKeywords({a, b, c});
    EXPECT_EQ(notices, 2) << "each replacement is announced at once";

    a->setColorIdentifier(1);
    b->setColorIdentifier(2);
    c->setColorIdentifier(3);
    kw("Outsider", 17)->setTitle("Still outside");
    EXPECT_EQ(notices, 2);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(notices, 3) << "three record changes in one turn give one notice";

    EXPECT_TRUE(mail::MCWorkerThread::completedTaskNames().empty());
    ns::Clock::advanceForTesting(5);
    ns::RunLoop::main().runUntilIdle();
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
    EXPECT_EQ(mail::MCWorkerThread::completedTaskNames().size(), 3u) << "every notice schedules its own write";
}

// A write waiting for its timer keeps sudden termination disabled; the application's termination
// writes the list at once, one write for all that wait, and their timers never fire.
TEST_F(VocabularyTest, TerminationWritesTheListAtOnceInsteadOfWaitingForItsTimer) {
    ASSERT_EQ(ns::ProcessInfo::suddenTerminationDisableCount(), 0);
    mail::MCWorkerThread::clearCompletedTaskNames();
    km.setKeywords({kw("Zebrafish", 17)});
    km.setKeywords({kw("Zebrafish", 17), kw("Yak", 17)});
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(ns::ProcessInfo::suddenTerminationDisableCount(), 2);
    EXPECT_TRUE(mail::MCWorkerThread::completedTaskNames().empty()) << "nothing is written before its time";

    km.writePendingListFile();
    EXPECT_TRUE(ns::ProcessInfo::waitUntilSuddenTerminationEnabled(30)) << "the write ends the holds";
    EXPECT_EQ(mail::MCWorkerThread::completedTaskNames().size(), 1u);
    ns::Clock::advanceForTesting(5);
    ns::RunLoop::main().runUntilIdle();
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
    EXPECT_EQ(mail::MCWorkerThread::completedTaskNames().size(), 1u) << "the timers were dropped";
    km.writePendingListFile();
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
    EXPECT_EQ(mail::MCWorkerThread::completedTaskNames().size(), 1u) << "nothing waited";
}

TEST_F(VocabularyTest, ReplacingFromABackgroundThreadAnnouncesOnMain) {
    std::thread([&] { km.setKeywords({kw("Far", 17)}); }).join();
    EXPECT_EQ(notices, 0);
    ns::RunLoop::main().runUntil([&] { return notices == 1; }, 30);
    EXPECT_EQ(notices, 1);
}

TEST_F(VocabularyTest, RecentKeywordSequences) {
    auto A = kw("A", 17), B = kw("B", 17), C = kw("C", 17), D = kw("D", 17);
    set("recentKeywordsLimit", 3);
    for (const auto& k : {C, B, A}) km.addRecentKeyword(k);
    EXPECT_EQ(titles(km.recentKeywords()), (std::vector<std::string>{"A", "B", "C"}));
    km.addRecentKeyword(D);
    EXPECT_EQ(titles(km.recentKeywords()), (std::vector<std::string>{"D", "A", "B"}));
    km.addRecentKeyword(A);
    EXPECT_EQ(titles(km.recentKeywords()), (std::vector<std::string>{"D", "A", "B"})) << "behaviour 0 keeps the order";
    set("recentKeywordsBehavior", 1);
    km.addRecentKeyword(A);
    EXPECT_EQ(titles(km.recentKeywords()), (std::vector<std::string>{"A", "D", "B"}));

    ns::RunLoop::main().runUntilIdle();  // the setting is written on the main thread
    const ns::Value stored = CVDefaults::sharedDefaults().objectForKey("recentKeywords");
    ASSERT_EQ(stored.count(), 3u);
    EXPECT_EQ(stored.asArray()[0]["title"].asString(), "A");

    km.addRecentKeyword("Fresh");
    EXPECT_EQ(km.recentKeywords().front()->source(), 32) << "an unknown title becomes an in-use keyword";
}

TEST_F(VocabularyTest, OverLongRecentListAnswersItsOldestEntries) {
    CorvaneKeywordList ten;
    for (int i = 0; i < 10; ++i) ten.push_back(kw("K" + std::to_string(i), 17));  // K0 most recent
    km.setRecentKeywords(ten);
    set("recentKeywordsLimit", 5);
    EXPECT_EQ(titles(km.recentKeywords()), (std::vector<std::string>{"K5", "K6", "K7", "K8", "K9"}));
    km.addRecentKeyword(kw("New", 17));
    EXPECT_EQ(titles(km.recentKeywords()), (std::vector<std::string>{"New", "K5", "K6", "K7", "K8"}));
}

TEST_F(VocabularyTest, TokenAreaScopes) {
    set("includeFinderTags", true);
    auto finder = kw("Blue", 2, 4);
    km.setKeywords({kw("Pref", 17), kw("Label", 20), kw("Muted", 24), kw("LABEL", 17), finder});
    struct Case {
        uint32_t scope;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {16, {}}, {16 | 1, {"Pref", "LABEL"}}, {16 | 1 | 4, {"Pref", "Label"}}, {16 | 8, {"Muted"}}, {16 | 2, {"Blue"}},
    };
    for (const auto& c : cases) EXPECT_EQ(titles(km.keywordsForAreaView(nullptr, c.scope)), c.expected) << c.scope;

    auto recentFinder = kw("BLUE", 17);
    km.setRecentKeywords({kw("label", 17), recentFinder, kw("Other", 48)});
    auto recent = km.keywordsForAreaView(nullptr, 128 | 1 | 2 | 4);
    ASSERT_EQ(titles(recent), (std::vector<std::string>{"label", "BLUE", "Other"}));
    EXPECT_EQ(recent[0]->source(), 4);
    EXPECT_EQ(recent[1]->source(), 2);
    EXPECT_EQ(recent[1]->colorIdentifier(), 4u);
    EXPECT_EQ(recent[2]->source(), 1);
    EXPECT_EQ(recentFinder->source(), 17) << "the recent entry itself is left alone";
}

TEST_F(VocabularyTest, InUseListIsBuiltOnceWithinFiveSeconds) {
    set("includeFinderTags", true);
    km.setKeywords({kw("Label", 20), kw("Finder", 2, 6), kw("Team", 64)});
    store->keywordTitles = {"plain", "label", "FINDER", "team"};
    auto inUse = km.keywordsInUse();
    ASSERT_EQ(titles(inUse), (std::vector<std::string>{"FINDER", "label", "plain", "team"}));
    EXPECT_EQ(inUse[0]->source(), 34);
    EXPECT_EQ(inUse[0]->colorIdentifier(), 6u);
    EXPECT_EQ(inUse[1]->source(), 36);
    EXPECT_EQ(inUse[2]->source(), 33);
    EXPECT_EQ(inUse[3]->source(), 96);
    km.keywordsInUse();
    EXPECT_EQ(store->allKeywordsCalls, 1);
    ns::Clock::advanceForTesting(5);
    ns::RunLoop::main().runUntilIdle();
    km.keywordsInUse();
    EXPECT_EQ(store->allKeywordsCalls, 2);
}

TEST_F(VocabularyTest, GmailLabelMerges) {
    auto plain = kw("Receipts", 17), label = kw("Travel", 20), muted = kw("Spam-ish", 24);
    km.setKeywords({plain, label, muted});
    notices = 0;
    km.updateGmailLabelsFromArray({"Travel", "Receipts"});
    EXPECT_EQ(notices, 0) << "labels the list holds change nothing";
    km.updateGmailLabelsFromArray({"travel", "\\\\Inbox", "[Gmail]/All Mail", "New"});
    EXPECT_EQ(titles(km.keywords()), (std::vector<std::string>{"Receipts", "Travel", "Spam-ish", "travel", "New"}));
    EXPECT_EQ(km.keywords()[4]->source(), 20);

    km.setKeywords({plain, label, muted});
    store->gmailLabels = {"receipts", "TRAVEL", "spam-ish", "Fresh", "\\\\Sent"};
    km.scheduleGmailLabelMerge();
    EXPECT_EQ(plain->source(), 17) << "the merge waits for the main loop";
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(plain->source(), 20);
    EXPECT_EQ(label->source(), 20);
    EXPECT_EQ(muted->source(), 24) << "a muted label stays muted";
    EXPECT_EQ(titles(km.keywords()), (std::vector<std::string>{"Receipts", "Travel", "Spam-ish", "Fresh"}));
}

TEST_F(VocabularyTest, MutedLabelStrings) {
    km.setKeywords({kw("B", 24), kw("A", 8), kw("\\\\Trash", 24), kw("C", 20)});
    auto muted = km.mutedLabelStrings();
    ASSERT_EQ(muted.size(), 12u);
    EXPECT_EQ(muted[10], "B");
    EXPECT_EQ(muted[11], "A");
    EXPECT_EQ(km.nonMutedLabelsInArray({"A", "C", "\\\\Inbox", "b"}), (std::vector<std::string>{"C", "b"}));
    km.keywords()[3]->setSource(24);
    EXPECT_EQ(km.mutedLabelStrings().size(), 13u) << "a record change empties the cache";
}

}  // namespace
