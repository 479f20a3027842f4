// The header's tag strip shown for 10,000 messages one after another, as selecting them in turn
// does: the message's tag data, colour and rows, the strip tiled for the header's frame, and the
// rows made ready to draw. The budget is 2 ms a message. The messages answer the tag getters the
// strip reads from records of their own (keywords, project, priority, due date, a note).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"
#include "src/viewer/strip/ui/HeaderTagViewController.h"

namespace {

// Walks one strip controller and one header view through 10,000 prepared messages, as a user's
// selection would. Each message is an instance of a class built at run time, whose tag getters
// look up a record attached to the message under a private key. The messages are made on first
// use, before the timed loop, and a pass sets the message, adds the views, tiles them and prepares
// the drawing, in that order.
constexpr int kMessages = 10000;
// Only the address matters, as the key of the attached record; the value is not read.
const char kStripRecordKey = 0;

CorvaneDataRef stripRecordOf(objc::Object* message) {
    // Gives null when the message has no record attached; the getters below that use the record
    // directly need one to be there.
    return objc::associatedValue<CorvaneDataRef>(message, &kStripRecordKey).value_or(nullptr);
}

objc::Class stripMessageClass() {
    using M = mail::MCMessage;
    // Static, so the class name is registered only once however often the function is called.
    static objc::Class cls =
        objc::ClassBuilder("CVBenchStripMessage", mail::MFLibraryMessage::cls())
            .method("corvaneData", [](M* self) { return stripRecordOf(self); })
            .method("corvaneDictionary", [](M* self) { return stripRecordOf(self)->dictionaryRepresentation(); })
            .method("corvaneKeywords",
                    [](M* self) { return stripRecordOf(self)->keywords().value_or(std::vector<std::string>{}); })
            .method("corvaneProjectArray",
                    [](M* self) -> std::optional<std::vector<std::string>> {
                        auto project = stripRecordOf(self)->project();
                        // A message without a project answers with no array at all, not with an
                        // empty one.
                        if (!project) return std::nullopt;
                        return std::vector<std::string>{*project};
                    })
            .method("earliestDueDate", [](M* self) { return stripRecordOf(self)->tickleDate(); })
            .registerClass();
    return cls;
}

std::vector<std::shared_ptr<objc::Object>>& messages() {
    // Made once and held by a pointer that is not deleted, so the messages outlive the benchmark
    // and are not torn down at exit.
    static auto* made = [] {
        ns::Thread::markMainThread();
        auto* list = new std::vector<std::shared_ptr<objc::Object>>();
        for (uint64_t id = 1; id <= kMessages; ++id) {
            auto message = objc::createInstance<mail::MFLibraryMessage>(stripMessageClass());
            message->setStoredLibraryID(id);
            ns::Dictionary tags{
                {kCVKeywordDataKey, ns::Value(ns::Array{ns::Value("Work"), ns::Value("K" + std::to_string(id % 37))})},
                {kCVPriorityDataKey, ns::Value(static_cast<int64_t>(id % 5 + 1))}};
            // The remainders mix the rows the strip has to show. Message 12 has the keywords Work
            // and K12, priority 3, a note and a due date but no project; message 1 has Work, K1,
            // priority 2 and Project 1 only.
            if (id % 2) tags[kCVProjectDataKey] = ns::Value("Project " + std::to_string(id % 11));
            if (id % 3 == 0) tags[kCVNoteDataKey] = ns::Value("Note number " + std::to_string(id) + " about the plans");
            if (id % 4 == 0) tags[kCVTickleDateDataKey] = ns::Value(ns::Date{800000000.0 + static_cast<double>(id)});
            auto record = std::make_shared<CorvaneData>(id, tags, std::nullopt);
            record->addInternalFlag(kCVInternalFlag_suppressSave);
            // Without this the getters would find no record for the message.
            objc::objc_setAssociatedObject(message.get(), &kStripRecordKey, record);
            list->push_back(message);
        }
        return list;
    }();
    return *made;
}

void BM_HeaderStripFor10000MessagesInTurn(benchmark::State& state) {
    auto& list = messages();
    auto strip = HeaderTagViewController::make();
    auto header = appkit::View::make(appkit::makeRect(0, 0, 700, 90));
    const appkit::Rect frame = header->frame();
    for (auto _ : state) {
        for (const auto& message : list) {
            strip->setRepresentedObject(message);
            strip->addViewsTo(header);
            strip->tileForFrame(frame);
            strip->view()->prepareForDisplay();
        }
        state.PauseTiming();
        if (strip->lastTiledHeight() <= 0) state.SkipWithError("no strip laid out");
        // Takes the last message out of the strip with the clock stopped, so this step is not part
        // of the time per message.
        strip->setRepresentedObject(nullptr);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    // Rate and invert together give time divided by messages: a pass of 5 seconds over 10,000
    // messages shows as 0.5 ms each.
    state.counters["time_per_message"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kMessages),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_HeaderStripFor10000MessagesInTurn)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
