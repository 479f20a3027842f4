#pragma once
// A fresh home, a fixed zone and empty services tables and store registry for every calendar
// test, and a store that records what it was asked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/SystemLog.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar/CVRemoteCalendarStore.h"
#include "src/foundation/CVServices.h"
#include "src/foundation/settings/CVDefaults.h"
#include "tests/support/TestHome.h"
#include "tests/support/ThreadQueueDrain.h"

namespace caltest {

// 2016-03-14 09:30:00 in America/New_York (13:30 UTC).
inline ns::Date march14_0930() { return ns::Date::fromUnix(1457962200); }

class CalendarTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "America/New_York", 1);
        setenv("LANG", "en_US.UTF-8", 1);
        CVDefaults::resetSharedDefaultsForTesting();
        CVServices::resetAllForTesting();
        CVRemoteCalendarStore::resetRegistryForTesting();
        ns::SystemLog::clearCaptured();
    }
    void TearDown() override {
        // A store's access answers and refresh passes run on queues of their own and read the
        // settings, and with them HOME, which the next test's home changes: all of it ends here.
        cvtest::drainThreadQueues();
        ns::DispatchQueue::global()->waitUntilIdle();
        ns::Clock::setNowForTesting(std::nullopt);
        CVRemoteCalendarStore::resetRegistryForTesting();
        CVServices::resetAllForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
    }
    cvtest::TestHome home_{"cv-calendar-"};
};

// A store that answers defaults for its calendars and records pushes and deletes in order.
class RecordingStore : public CVRemoteCalendarStore {
public:
    explicit RecordingStore(std::string identifier = "EVENTKIT") : identifier_(std::move(identifier)) {}
    std::optional<std::string> storeIdentifier() const override { return identifier_; }
    std::optional<std::string> defaultTaskCalendarIdentifier() const override { return "tasks-default"; }
    std::optional<std::string> defaultEventCalendarIdentifier() const override { return "events-default"; }
    std::optional<std::string> titleForCalendarWithIdentifier(const std::optional<std::string>& id) const override {
        return id ? std::optional<std::string>("Title of " + *id) : std::nullopt;
    }
    void pushTaskUpdates(const std::vector<std::shared_ptr<CVCalendarTask>>& tasks) override {
        record("pushTasks", tasks);
    }
    void pushEventsUpdates(const std::vector<std::shared_ptr<CVCalendarEvent>>& events) override {
        record("pushEvents", events);
    }
    void deleteTasks(const std::vector<std::shared_ptr<CVCalendarTask>>& tasks) override {
        record("deleteTasks", tasks);
    }
    void viewItemExternally(const std::shared_ptr<CVCalendarItem>& item) override { record("view", std::vector{item}); }

    // "pushTasks A,C" per call, in call order.
    std::vector<std::string> calls() {
        std::lock_guard g(mutex_);
        return calls_;
    }

private:
    template <class T>
    void record(const std::string& what, const std::vector<std::shared_ptr<T>>& items) {
        std::string line = what + " ";
        for (size_t i = 0; i < items.size(); ++i) line += (i ? "," : "") + items[i]->identifier().value_or("?");
        std::lock_guard g(mutex_);
        calls_.push_back(line);
    }
    std::string identifier_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace caltest
