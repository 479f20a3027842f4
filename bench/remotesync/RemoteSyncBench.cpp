// Pending server writes: queueing the records of 100,000 messages, turning the folder back into
// messages, and a start with nothing pending (which every change of the list selection makes).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/remotesync/RemoteTagUpdateController.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"

namespace {

constexpr int kMessages = 100000;
const char kRecordKey = 0;

// A library message that carries its record and may save to the server.
objc::Class benchMessageClass() {
    static objc::Class cls =
        objc::ClassBuilder("CVBenchServerMessage", mail::MFLibraryMessage::cls())
            .method("corvaneData",
                    [](mail::MCMessage* self) {
                        return objc::associatedValue<CorvaneDataRef>(self, &kRecordKey).value_or(nullptr);
                    })
            .method("canSaveCorvaneOnServer", [](mail::MCMessage*) { return true; })
            .registerClass();
    return cls;
}

struct World {
    World() {
        mail::registerMessageAndStoreClasses();
        folder = ns::makeTemporaryDirectory("cv-remotesync-bench-");
        for (uint64_t id = 1; id <= kMessages; ++id) {
            auto message = objc::createInstance<mail::MFLibraryMessage>(benchMessageClass());
            message->setStoredLibraryID(id);
            auto record = std::make_shared<CorvaneData>(
                id, ns::Dictionary{{kCVKeywordDataKey, ns::Value(ns::Array{ns::Value("Alpha"), ns::Value("Beta")})}},
                std::nullopt);
            objc::objc_setAssociatedObject(message.get(), &kRecordKey, record);
            messages.push_back(message);
            byID[id] = message;
        }
    }
    ~World() { std::filesystem::remove_all(folder); }

    std::shared_ptr<RemoteTagUpdateController> controller() {
        RemoteTagUpdateController::Environment environment;
        const std::string library = folder;
        environment.libraryFolder = [library] { return std::optional<std::string>(library); };
        environment.libraryUUID = [] { return std::optional<std::string>("6A1F0C2E-4D2B-4E55-9C0B-2F1B7A9E3D10"); };
        environment.messageWithLibraryID = [this](uint64_t id) -> mail::MessageRef {
            auto it = byID.find(id);
            return it == byID.end() ? nullptr : it->second;
        };
        return RemoteTagUpdateController::make(environment);
    }
    void markAll() {
        for (const auto& m : messages)
            objc::associatedValue<CorvaneDataRef>(m.get(), &kRecordKey)
                .value_or(nullptr)
                ->addInternalFlag(kCVInternalFlag_saveToServer);
    }

    std::string folder;
    mail::MessageList messages;
    std::map<uint64_t, mail::MessageRef> byID;
};

World& world() {
    static World* w = new World();
    return *w;
}

void BM_Queue100000Messages(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(w.folder + "/Mail");
        w.markAll();
        auto controller = w.controller();
        state.ResumeTiming();
        controller->queueMessagesForRemoteUpdate(w.messages);
        benchmark::DoNotOptimize(controller->countAwaitingUpdate());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Queue100000Messages)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_FolderBackIntoMessages(benchmark::State& state) {
    auto& w = world();
    std::filesystem::remove_all(w.folder + "/Mail");
    w.markAll();
    auto controller = w.controller();
    controller->queueMessagesForRemoteUpdate(w.messages);
    for (auto _ : state) benchmark::DoNotOptimize(controller->allQueuedMessagesForRemoteUpdate().size());
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_FolderBackIntoMessages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StartWithNothingPending(benchmark::State& state) {
    auto& w = world();
    std::filesystem::remove_all(w.folder + "/Mail");
    auto controller = w.controller();
    for (auto _ : state) controller->startRemoteUpdate();
}
BENCHMARK(BM_StartWithNothingPending)->Unit(benchmark::kNanosecond);

}  // namespace
