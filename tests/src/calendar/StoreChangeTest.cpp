// Another program's edits to the calendar files reach the linked items of cached records, the tag
// database and the interface's change notice.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarModel.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "tests/src/database/cache/CacheTestSupport.h"
#include "tests/support/ThreadQueueDrain.h"

namespace {

class StoreChangeTest : public cachetest::CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        CVInstallCalendarModel();
        ek_ = ek::EventStore::create();
        store_ = CVEventKitCalendarStore::make(ek_);
        CVRemoteCalendarStore::registerIdentifier("EVENTKIT", store_);
    }
    void TearDown() override {
        // The stores' refresh passes read the settings, and so HOME: they end in the test's home.
        cvtest::drainThreadQueues();
        store_.reset();
        ek_.reset();
        cvtest::drainThreadQueues();
        CVRemoteCalendarStore::resetRegistryForTesting();
        CacheTest::TearDown();
    }
    // A cached record of message 1 with one pushed to-do, written to the database.
    std::shared_ptr<CVCalendarTask> linkedToDo() {
        message_ = addMessage(1);
        record_ = record(1);
        CVDataLibrary::setTagData(record_, 1);
        auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(
            {{"storeType", "EVENTKIT"},
             {"title", "Call"},
             {"calendarIdentifier", *store_->defaultTaskCalendarIdentifier()}});
        record_->setTasks(CVCalendarItemList{task});
        std::thread([&] { store_->pushTaskUpdates({task}); }).join();
        settle();
        return task;
    }
    // Rewrites a calendar file as another program would, then lets the store's pass run to the end.
    void edit(const std::string& calendarIdentifier, const std::function<std::string(std::string)>& change) {
        const auto path = ek_->pathForCalendarIdentifier(calendarIdentifier);
        std::stringstream text;
        text << std::ifstream(path).rdbuf();
        std::ofstream(path + ".tmp") << change(text.str());
        std::rename((path + ".tmp").c_str(), path.c_str());
        ek_->flushFileEvents();
        store_->calendarFetchQueue()->sync([] {});
        settle();
    }
    std::shared_ptr<CVCalendarEvent> linkedEvent() {
        message_ = addMessage(1);
        record_ = record(1);
        CVDataLibrary::setTagData(record_, 1);
        const ns::Date start = ns::Clock::now();
        auto event = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(
            {{"storeType", "EVENTKIT"},
             {"title", "Lunch"},
             {"startDate", start},
             {"endDate", ns::Date{start.seconds + 3600}},
             {"calendarIdentifier", *store_->defaultEventCalendarIdentifier()}});
        record_->setEvents(CVCalendarItemList{event});
        std::thread([&] { store_->pushEventsUpdates({event}); }).join();
        settle();
        return event;
    }
    // The file without the component that holds the given UID.
    static std::string without(std::string ics, const char* component, const std::string& uid) {
        const auto at = ics.find("UID:" + uid);
        const auto begin = ics.rfind(std::string("BEGIN:") + component, at);
        const std::string endLine = std::string("END:") + component + "\r\n";
        const auto end = ics.find(endLine, at) + endLine.size();
        return ics.erase(begin, end - begin);
    }
    // The messages of the notices posted so far, by library id.
    static std::vector<uint64_t> noticedMessages(cachetest::NoticeCounter& notices) {
        std::vector<uint64_t> ids;
        for (const auto& n : notices.notes())
            for (const auto& m : n.userInfo.at(kCVMessagesUserInfoKey).asArray())
                ids.push_back(mail::libraryMessageFromRef(m.asObject<void>())->libraryID());
        return ids;
    }
    void settle() {
        CVThreadQueue::saveChangesImmediately();
        waitForDatabase();
        drainMainThread();
    }

    std::shared_ptr<ek::EventStore> ek_;
    std::shared_ptr<CVEventKitCalendarStore> store_;
    mail::LibraryMessageRef message_;
    CorvaneDataRef record_;
};

TEST_F(StoreChangeTest, AnEditedSummaryRetitlesTheLinkedToDo) {
    auto task = linkedToDo();
    ASSERT_TRUE(task->identifier());
    cachetest::NoticeCounter notices(kCVTagsDidChangeForMessagesNotification);
    edit(*store_->defaultTaskCalendarIdentifier(),
         [](std::string ics) { return ics.replace(ics.find("SUMMARY:Call"), 12, "SUMMARY:Call Ann back"); });
    auto tasks = record_->tasks();
    ASSERT_TRUE(tasks && tasks->size() == 1);
    EXPECT_EQ(std::dynamic_pointer_cast<CVCalendarTask>(tasks->front())->title(), "Call Ann back");
    EXPECT_NE(rows("SELECT tags FROM tagdata WHERE LibraryID = 1").at(0).find("Call Ann back"), std::string::npos);
    EXPECT_EQ(noticedMessages(notices), std::vector<uint64_t>{1});
}

TEST_F(StoreChangeTest, ADeletedComponentUnlinksItsItem) {
    for (const bool isTask : {true, false}) {
        SCOPED_TRACE(isTask ? "VTODO" : "VEVENT");
        const auto identifier = isTask ? *linkedToDo()->identifier() : *linkedEvent()->identifier();
        ASSERT_EQ(rows("SELECT uid FROM IcalUIDs WHERE LibraryID = 1"), std::vector<std::string>{identifier});
        cachetest::NoticeCounter notices(kCVTagsDidChangeForMessagesNotification);
        edit(isTask ? *store_->defaultTaskCalendarIdentifier() : *store_->defaultEventCalendarIdentifier(),
             [&](std::string ics) { return without(ics, isTask ? "VTODO" : "VEVENT", identifier); });
        EXPECT_FALSE(isTask ? record_->tasks() : record_->events());
        EXPECT_TRUE(rows("SELECT uid FROM IcalUIDs WHERE LibraryID = 1").empty());
        EXPECT_EQ(noticedMessages(notices), std::vector<uint64_t>{1});
    }
}

// The system store posts its change notice on a thread of its own, so a store may go while a notice
// is being delivered to it: the notice must not reach the half-destroyed store.
TEST_F(StoreChangeTest, AStoreGoingWhileItsChangeNoticeIsDeliveredIsNotReachedByIt) {
    std::atomic<bool> done{false};
    std::thread poster([&] {
        while (!done)
            ns::NotificationCenter::defaultCenter().post(ek::EKEventStoreChangedNotification, ns::Value::object(ek_));
    });
    for (int round = 0; round < 300; ++round) CVEventKitCalendarStore::make(ek_).reset();
    done = true;
    poster.join();
}

}  // namespace
