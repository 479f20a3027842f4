#pragma once
// The fixture of the keyword list tests: the vocabulary made once in a home of its own with the
// list file installed, a fresh home per test, a recording settings-sync pusher, and helpers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCWorkerThread.h"
#include "src/tagdata/CVFinderTags.h"
#include "src/tagdata/CVKeywordListFile.h"
#include "src/tagdata/CVSettingSyncPush.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/KeywordManager.h"
#include "tests/src/tagdata/KeywordTestSupport.h"
#include "tests/src/tagdata/ListFileTestSupport.h"

namespace listfiletest {

using keywordtest::kw;
using keywordtest::titles;

inline ns::Value kwDict(const std::string& title, int64_t source, const std::string& uuid = "", int64_t color = 0) {
    ns::Dictionary d{{"title", title}, {"source", source}, {"colorNum", color}};
    d["uuid"] = uuid.empty() ? "ID-" + title : uuid;
    return ns::Value(d);
}

inline std::string finderFile() { return CVexternalProjectPathCreateIfNeeded() + "/" + kCVFinderTagsFileName; }

class KeywordFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const bool started = [] {
            ns::Thread::markMainThread();
            ns::Clock::setNowForTesting(ns::Date{5000});  // only ever moved forward from here
            CVInstallKeywordListFile();
            // The vocabulary's own start-up load and its write land in a home of their own.
            listfiletest::TemporaryHome startup;
            const bool ready = KeywordManager::sharedInstance().waitForInitialization();
            settle();
            return ready;
        }();
        ASSERT_TRUE(started);
    }
    void SetUp() override {
        home = std::make_unique<listfiletest::TemporaryHome>();
        ns::SystemLog::clearCaptured();
        CVServices::resetAllForTesting();
        CVInstallKeywordListFile();
        CVTagDataServicesSlot().update([this](CVTagDataServices& services) {
            services.settingSyncPusher = [this](const std::vector<std::string>& ids, CVSettingSyncCompletion done) {
                pushes.push_back(ids);
                if (done) done(std::nullopt, {{"changedFiles", ns::Array{"CorvaneKeywords.plist"}}});
            };
        });
    }
    void TearDown() override {
        settle();
        CVServices::resetAllForTesting();
        home.reset();
    }
    // Runs what the main loop has now, lets the 5-second write come due and waits for the worker.
    static void settle() { keywordtest::settleVocabulary(); }
    // A new home for the next case of a table; what is pending lands in the old one.
    void freshHome() {
        settle();
        home.reset();
        home = std::make_unique<listfiletest::TemporaryHome>();
    }
    static KeywordManager& km() { return KeywordManager::sharedInstance(); }
    static std::string local() { return *CVKeywordListFile::localFilePath(); }
    static std::string synced() { return *CVKeywordListFile::syncFilePath(); }

    std::unique_ptr<listfiletest::TemporaryHome> home;
    std::vector<std::vector<std::string>> pushes;
};

}  // namespace listfiletest
