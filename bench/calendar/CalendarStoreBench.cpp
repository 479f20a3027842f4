// The EVENTKIT store over a calendar folder of 5,000 reminders and 5,000 events (spread over the
// seven years the store searches): one refresh pass over 1,000 linked records, each with a to-do
// and an event, with none or 1% of their items missing from the store (a missing item costs a
// full search: every reminder, every year window); and pushes of 100 changed to-dos and of 100
// changed events, each ending in a commit that rewrites the calendar's file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventkit/EventStore.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/UUID.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarModel.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "src/calendar/EKCalendarItem+CorvaneAdditions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"

namespace {

constexpr int kStoreItems = 5000;  // of each kind
constexpr int kLinkedRecords = 1000;
constexpr int kPushed = 100;
constexpr double kYear = 31536000;

// A fresh HOME whose calendar folder holds the store items; made once for all benchmarks.
struct Calendars {
    Calendars() {
        home = ns::makeTemporaryDirectory("cv-calendar-bench-");
        setenv("HOME", home.c_str(), 1);
        CVResetRememberedPathsForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
        ns::Thread::markMainThread();
        CVInstallCalendarModel();
        ek = ek::EventStore::create();
        store = CVEventKitCalendarStore::make(ek);
        CVRemoteCalendarStore::registerIdentifier("EVENTKIT", store);

        auto reminders = ek->calendarWithIdentifier(*store->defaultTaskCalendarIdentifier());
        auto events = ek->calendarWithIdentifier(*store->defaultEventCalendarIdentifier());
        std::mt19937 random(7);
        std::uniform_real_distribution<double> offset(-3 * kYear, 4 * kYear);
        const double now = ns::Clock::now().seconds;
        for (int i = 0; i < kStoreItems; ++i) {
            auto reminder = ek->newReminder();
            reminder->setCalendar(reminders);
            reminder->setTitle("Reminder " + std::to_string(i));
            reminder->setNotes("Notes of reminder " + std::to_string(i));
            ek->saveReminder(*reminder, false);
            auto event = ek->newEvent();
            event->setCalendar(events);
            event->setTitle("Event " + std::to_string(i));
            const double start = now + offset(random);
            event->setStartDate(ns::Date{start});
            event->setEndDate(ns::Date{start + 3600});
            ek->saveEvent(*event, ek::Span::ThisEvent, false);
            // Every fifth item is linked to a message.
            if (i % (kStoreItems / kLinkedRecords) == 0) {
                linkedReminders.push_back(cvDictionaryRepresentation(*reminder));
                linkedEvents.push_back(cvDictionaryRepresentation(*event));
            }
        }
        ek->commit();
    }
    ~Calendars() {
        store.reset();
        ek.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    // The linked records as loaded from the database; `missingPercent` of them link items that the
    // store does not have.
    std::vector<std::shared_ptr<CorvaneData>> records(int missingPercent) const {
        std::vector<std::shared_ptr<CorvaneData>> out;
        out.reserve(kLinkedRecords);
        for (int i = 0; i < kLinkedRecords; ++i) {
            ns::Dictionary todo = linkedReminders[i], event = linkedEvents[i];
            if (missingPercent && i % (100 / missingPercent) == 0) {
                todo["uid"] = ns::newUUIDString();
                event["uid"] = ns::newUUIDString();
            }
            out.push_back(std::make_shared<CorvaneData>(
                ns::Dictionary{{kCVTasksDataKey, ns::Array{todo}}, {kCVEventsDataKey, ns::Array{event}}}));
        }
        return out;
    }

    std::string home;
    std::shared_ptr<ek::EventStore> ek;
    std::shared_ptr<CVEventKitCalendarStore> store;
    std::vector<ns::Dictionary> linkedReminders, linkedEvents;
};

// Lookups refuse the main thread (a dispatch queue's sync would run the block right here).
template <class F>
void offMainThread(F work) {
    std::thread(work).join();
}

Calendars& calendars() {
    static Calendars shared;
    return shared;
}

// One pass as the change handling runs it: every record's events, then its to-dos, off the main
// thread.
void BM_RefreshPass(benchmark::State& state) {
    auto& c = calendars();
    const int missingPercent = static_cast<int>(state.range(0));
    size_t removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto records = c.records(missingPercent);
        state.ResumeTiming();
        offMainThread([&] {
            for (const auto& record : records) {
                removed += c.store->fetchEventUpdates(record).removedItems.size();
                removed += c.store->fetchTaskUpdates(record).removedItems.size();
            }
        });
    }
    state.counters["removed/pass"] = benchmark::Counter(double(removed) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations() * kLinkedRecords);
}
BENCHMARK(BM_RefreshPass)->ArgName("missingPercent")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class Item>
std::vector<std::shared_ptr<Item>> linkedItems(const std::vector<ns::Dictionary>& dictionaries) {
    std::vector<std::shared_ptr<Item>> items;
    for (int i = 0; i < kPushed; ++i) {
        ns::Dictionary d = dictionaries[i];
        if constexpr (std::is_same_v<Item, CVCalendarTask>)
            items.push_back(CVCalendarTask::taskWithCorvaneDictionaryRepresentation(d));
        else
            items.push_back(CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(d));
    }
    return items;
}

// 100 linked to-dos, each retitled, pushed together (one commit).
void BM_PushToDos(benchmark::State& state) {
    auto& c = calendars();
    auto tasks = linkedItems<CVCalendarTask>(c.linkedReminders);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& task : tasks) task->setTitle("Pushed " + std::to_string(round));
        ++round;
        state.ResumeTiming();
        offMainThread([&] { c.store->pushTaskUpdates(tasks); });
    }
    state.SetItemsProcessed(state.iterations() * kPushed);
}
BENCHMARK(BM_PushToDos)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 linked events, each retitled, pushed together (a commit after each).
void BM_PushEvents(benchmark::State& state) {
    auto& c = calendars();
    auto events = linkedItems<CVCalendarEvent>(c.linkedEvents);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& event : events) event->setTitle("Pushed " + std::to_string(round));
        ++round;
        state.ResumeTiming();
        offMainThread([&] { c.store->pushEventsUpdates(events); });
    }
    state.SetItemsProcessed(state.iterations() * kPushed);
}
BENCHMARK(BM_PushEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
