#pragma once
// An emulated system and fresh settings for the strip tests, and the small pieces they share: a
// drawing recorder around a view's drawRect, calendar items in a store that saves or refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCWorkerThread.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar/CVRemoteCalendarStore.h"
#include "src/foundation/CVServices.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"

namespace striptest {

class StripTest : public ::testing::Test {
protected:
    void SetUp() override {
        CVDefaults::resetSharedDefaultsForTesting();
        CVRemoteCalendarStore::resetRegistryForTesting();
        ns::SystemLog::clearCaptured();
    }
    void TearDown() override {
        // Tags shown read the keyword and project lists, loaded on queues of their own, and may
        // add to them, whose files are written on the worker thread (the keyword list after a
        // timer): in this test's home, not the next one's.
        EXPECT_TRUE(ProjectManager::sharedInstance().waitForInitialization());
        auto& keywords = KeywordManager::sharedInstance();
        EXPECT_TRUE(keywords.waitForInitialization());
        keywords.writePendingListFile();
        EXPECT_TRUE(mail::MCWorkerThread::waitUntilIdle());
        CVRemoteCalendarStore::resetRegistryForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
        appkit::GraphicsContext::setRecorder(nullptr);
    }
    void release(const std::string& version) {
        system_.setVersions(version, "3445.9.1");
        mail::resetHostOSVersionForTesting();
    }
    EmulatedSystem system_;
};

// What the view's own drawRect draws over its bounds.
inline std::vector<appkit::DrawingRecord> recordDrawing(appkit::View& view, std::optional<appkit::Rect> dirty = {}) {
    auto image = appkit::Image::make(view.bounds().size);
    appkit::GraphicsContext context(*image);
    std::vector<appkit::DrawingRecord> records;
    appkit::GraphicsContext::setRecorder(&records);
    view.drawRect(dirty.value_or(view.bounds()));
    appkit::GraphicsContext::setRecorder(nullptr);
    return records;
}

inline std::string kinds(const std::vector<appkit::DrawingRecord>& records) {
    std::string out;
    for (const auto& r : records) out += (out.empty() ? "" : " ") + r.kind;
    return out;
}

// A calendar store whose pushes save (the to-do comes back in step) or are refused.
class SavingStore : public CVRemoteCalendarStore {
public:
    explicit SavingStore(bool saves) : saves_(saves) {}
    std::optional<std::string> storeIdentifier() const override { return "STRIPTEST"; }
    void pushTaskUpdates(const std::vector<std::shared_ptr<CVCalendarTask>>& tasks) override {
        ++pushes;
        if (saves_)
            for (const auto& t : tasks) t->setRemoteStatus(kCVRemoteStatusInStep);
    }
    std::atomic<int> pushes{0};

private:
    bool saves_;
};

inline std::shared_ptr<CVCalendarTask> task(const std::string& title, bool done = false) {
    ns::Dictionary d{{"title", ns::Value(title)}, {"storeType", ns::Value("STRIPTEST")}};
    if (done) d["completionDate"] = ns::Value(ns::Date{700000000});
    return std::make_shared<CVCalendarTask>(d);
}

inline std::shared_ptr<CVCalendarEvent> event(const std::string& title) {
    return std::make_shared<CVCalendarEvent>(ns::Dictionary{{"title", ns::Value(title)}});
}

// The "corvaneICalItems" value of a tag dictionary.
inline ns::Value calendarItems(const std::vector<std::shared_ptr<CVCalendarEvent>>& events,
                               const std::vector<std::shared_ptr<CVCalendarTask>>& todos) {
    ns::Array e, t;
    for (const auto& x : events) e.push_back(CVCalendarItemValue(x));
    for (const auto& x : todos) t.push_back(CVCalendarItemValue(x));
    return ns::Value(ns::Dictionary{{kCVICalEventsSubKey, ns::Value(e)}, {kCVICalToDosSubKey, ns::Value(t)}});
}

inline ns::Value strings(std::vector<std::string> items) {
    ns::Array a;
    for (auto& s : items) a.push_back(ns::Value(s));
    return ns::Value(a);
}

}  // namespace striptest
