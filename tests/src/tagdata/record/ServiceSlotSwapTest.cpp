// A services table may hold the last reference to a tag record, whose destructor reads the same
// table (it asks for the calendar model). Swapping such a table out must not wait on the slot's own
// lock: the record goes once the swap has let the lock go.
#include <functional>

#include "Fakes.h"

using namespace cvtest;

namespace {

// A calendar model that keeps a record alive and counts the records that tell it they are going.
struct RecordHoldingModel : FakeCalendarModel {
    std::shared_ptr<CorvaneData> held;
    int goodbyes = 0;
    void removeCorvaneDataObserverFromAllRemoteCalendarStores(const CorvaneData*) override { ++goodbyes; }
};

// A table whose calendar model is the given one.
CVTagDataServices modelTable(std::shared_ptr<CVCalendarModelInterface> model) {
    CVTagDataServices services;
    services.calendarModel = std::move(model);
    return services;
}

}  // namespace

TEST_F(RecordTest, SwappingOutATableThatHoldsTheLastReferenceToARecordReleasesItAfterTheLock) {
    struct Case {
        const char* name;
        // Puts the holding model in, then swaps it out again; answers the model installed afterwards.
        std::function<std::shared_ptr<RecordHoldingModel>(std::shared_ptr<RecordHoldingModel>)> swapOut;
    };
    const std::vector<Case> cases{
        {"install",
         [](std::shared_ptr<RecordHoldingModel> holder) {
             CVTagDataServicesSlot().install(modelTable(std::move(holder)));
             auto next = std::make_shared<RecordHoldingModel>();
             CVTagDataServicesSlot().install(modelTable(next));
             return next;
         }},
        {"uninstall",
         [](std::shared_ptr<RecordHoldingModel> holder) {
             CVTagDataServicesSlot().install(modelTable(std::move(holder)));
             CVTagDataServicesSlot().uninstall();
             return std::shared_ptr<RecordHoldingModel>();
         }},
        {"uninstall putting the previous table back",
         [](std::shared_ptr<RecordHoldingModel> holder) {
             auto next = std::make_shared<RecordHoldingModel>();
             CVTagDataServicesSlot().install(modelTable(next));
             auto previous = CVTagDataServicesSlot().install(modelTable(std::move(holder)));
             CVTagDataServicesSlot().uninstall(std::move(previous), true);
             return next;
         }},
        {"update then restore",
         [](std::shared_ptr<RecordHoldingModel> holder) {
             CVServices::resetAllForTesting();
             auto previous = CVTagDataServicesSlot().update(
                 [&](CVTagDataServices& services) { services.calendarModel = std::move(holder); });
             CVTagDataServicesSlot().restore(std::move(previous));
             return std::shared_ptr<RecordHoldingModel>();
         }},
    };
    for (const auto& c : cases) {
        CVServices::resetAllForTesting();
        auto holder = std::make_shared<RecordHoldingModel>();
        std::weak_ptr<CorvaneData> watched;
        {
            auto held = record();
            watched = held;
            holder->held = std::move(held);
        }
        const auto after = c.swapOut(std::move(holder));
        EXPECT_TRUE(watched.expired()) << c.name;
        if (after) {
            EXPECT_EQ(after->goodbyes, 1) << c.name << ": the record told the model installed after the swap";
        }
    }
}
