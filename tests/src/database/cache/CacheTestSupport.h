#pragma once
// Shared pieces of the tag cache, save path and search tests: a fresh HOME with an open tag
// database, the cache installed as the records' tag store, the save road's seams, the host library
// stand-in behind the records' host interface, and small record and item makers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MFLibraryMessages.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDataLibrary.h"
#include "src/database/CVLibraryHostMessages.h"
#include "src/database/CVDatabaseServices.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CVTagJSON.h"
#include "tests/src/database/DatabaseTestSupport.h"

namespace cachetest {

// A linked to-do or event; its JSON form carries its date so a date change is a tag change.
class Item : public CVCalendarItemInterface {
public:
    Item(Kind kind, std::string uid, std::optional<ns::Date> date) : kind_(kind), uid_(std::move(uid)), date_(date) {}
    Kind kind() const override { return kind_; }
    std::optional<std::string> identifier() const override { return uid_; }
    ns::Dictionary corvaneDictionaryRepresentation() const override { return jsonDictionary(); }
    ns::Dictionary jsonDictionary() const override {
        ns::Dictionary d{{"uid", ns::Value(uid_)}};
        if (date_) d[kind_ == Kind::Task ? "dueDate" : "startDate"] = ns::Value(CVJSONDateString(*date_));
        return d;
    }
    bool updateFromDictionaryRepresentation(const ns::Dictionary&) override { return false; }
    bool updateToRemoteStore() override { return false; }
    bool deleteFromRemoteStore() override { return false; }
    void setRemoteStatus(int32_t) override {}
    void setCorvaneDataDelegate(const std::weak_ptr<CorvaneData>&) override {}
    std::optional<ns::Date> dueDate() const override { return kind_ == Kind::Task ? date_ : std::nullopt; }
    std::optional<ns::Date> startDate() const override { return kind_ == Kind::Event ? date_ : std::nullopt; }

private:
    Kind kind_;
    std::string uid_;
    std::optional<ns::Date> date_;
};

// Counts the notifications of one name posted while it lives.
class NoticeCounter {
public:
    explicit NoticeCounter(const std::string& name) {
        token_ = ns::NotificationCenter::defaultCenter().addObserver(name, [this](const ns::Notification& n) {
            std::lock_guard guard(mutex_);
            notes_.push_back(n);
        });
    }
    ~NoticeCounter() { ns::NotificationCenter::defaultCenter().removeObserver(token_); }
    std::vector<ns::Notification> notes() {
        std::lock_guard guard(mutex_);
        return notes_;
    }

private:
    std::mutex mutex_;
    std::vector<ns::Notification> notes_;
    ns::ObserverToken token_;
};

// A fresh HOME, an open tag database, the cache installed and empty, the host library empty.
class CacheTest : public cvdbtest::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ns::Thread::markMainThread();
        CVDefaults::resetSharedDefaultsForTesting();
        mail::LibraryMessages::reset();
        CVDataLibrary::resetForTesting();
        CVServices::resetAllForTesting();
        CVDatabaseServicesSlot().install({.loadTagsForMessages =
                                              [this](const mail::MessageList& messages) {
                                                  std::lock_guard guard(loadsMutex_);
                                                  for (const auto& m : messages) loads_.push_back(m->messageID());
                                              },
                                          .scanTagsDataForLibraryIdStrings =
                                              [this](const std::vector<std::string>& ids, int64_t) {
                                                  std::lock_guard guard(loadsMutex_);
                                                  scans_.insert(scans_.end(), ids.begin(), ids.end());
                                              }});
        controller_ = CVDBController::initWithDatabasePath(openDatabase() ? std::optional<std::string>(databaseFile())
                                                                          : std::nullopt);
        // A file in use: made new, it would wait for the first reading of message files these tests
        // have none of.
        controller_->finishReadingMessageFiles();
        CVDataLibrary::install(controller_);
        const auto host = std::make_shared<CVLibraryHostMessages>();
        CVTagDataServicesSlot().update([&host](CVTagDataServices& services) {
            services.hostMessages = host;
            services.hostMessagesSaveRoad = host;
        });
        CVInstallSaveRoad();
        drainMainThread();
    }
    void TearDown() override {
        drainMainThread();
        if (controller_) controller_->closeMainDatabase();
        CVServices::resetAllForTesting();
        CVDataLibrary::resetForTesting();
        mail::LibraryMessages::reset();
        TempHomeTest::TearDown();
    }
    // Tests without a database override this.
    virtual bool openDatabase() const { return true; }

    // Lets the main thread's queued work (save queues, notices) run.
    static void drainMainThread() {
        for (int i = 0; i < 3; ++i) ns::RunLoop::main().runUntilIdle();
    }
    void waitForDatabase() { CVDBCore::waitUntilAllOperationsAreFinished(*controller_); }
    // Closes the fixture's database and opens its file again with a new controller; opened a
    // second time, the file counts as usable and names its library.
    void reopenDatabase() {
        controller_->closeMainDatabase();
        controller_ = CVDBController::initWithDatabasePath(databaseFile());
        CVDataLibrary::install(controller_);
        ASSERT_EQ(controller_->databaseStatus(), CVDBController::kStatusUsable);
    }

    mail::LibraryMessageRef addMessage(uint64_t id, const std::string& subject = "", uint64_t flags = 0) {
        return mail::LibraryMessages::addMessage({id, "<m" + std::to_string(id) + "@example.org>", subject, flags});
    }
    // A record of a stored message, cached, with the given tags, due for the database (flag 1).
    CorvaneDataRef record(uint64_t id, const ns::Dictionary& tags = {}, uint64_t gmailID = 0) {
        auto r = std::make_shared<CorvaneData>(id, gmailID, std::nullopt, tags, std::nullopt);
        r->setMessageIDHeader("<m" + std::to_string(id) + "@example.org>");
        r->addInternalFlag(kCVInternalFlag_saveToDatabase);
        return r;
    }
    std::vector<std::string> rows(const std::string& sql) { return cvdbtest::rawColumn(databaseFile(), sql); }
    std::vector<std::string> loads() {
        std::lock_guard guard(loadsMutex_);
        return loads_;
    }
    std::vector<std::string> scans() {
        std::lock_guard guard(loadsMutex_);
        return scans_;
    }

    std::shared_ptr<CVDBController> controller_;

private:
    std::mutex loadsMutex_;
    std::vector<std::string> loads_;
    std::vector<std::string> scans_;
};

inline ns::Array texts(std::initializer_list<const char*> list) {
    ns::Array a;
    for (const char* s : list) a.emplace_back(s);
    return a;
}

}  // namespace cachetest
