// The viewer's "Add Keywords" on 100,000 selected messages: every record changed and one undo step
// registered (the budget is a second). The messages stand in for the host's library messages with
// the tag interface the plug-in gives them: their record, the keyword setter and the undo snapshot.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/UndoManager.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MessageViewer.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"
#include "src/viewer/CVViewerCommands.h"

namespace {

// Sends the real "Add Keywords" command to a viewer whose selection is 100,000 messages, and
// checks after each round that it took effect. Both the message class and the viewer class are
// built at run time: the messages answer from a record attached under a private key, the viewer
// from a shared world that holds the selection and the undo manager. That world is made once and
// kept, so keywords added in one round are still there in the next.
constexpr int kMessages = 100000;
const char kRecordKey = 0;

CorvaneDataRef recordOf(objc::Object* message) {
    // A message without a record gives null, and the methods below use the result unchecked, so
    // world() attaches one to each message.
    return objc::associatedValue<CorvaneDataRef>(message, &kRecordKey).value_or(nullptr);
}

objc::Class benchMessageClass() {
    static objc::Class cls =
        objc::ClassBuilder("CVBenchViewerMessage", mail::MFLibraryMessage::cls())
            .method("corvaneData", [](mail::MCMessage* self) { return recordOf(self); })
            .method("corvaneDictionary",
                    [](mail::MCMessage* self) { return recordOf(self)->dictionaryRepresentation(); })
            .method("addKeywords:",
                    [](mail::MCMessage* self, std::vector<std::string> titles) { recordOf(self)->addKeywords(titles); })
            .method("recordUndoData",
                    [](mail::MCMessage* self) {
                        // The snapshot is taken before it is pushed, and the same dictionary is
                        // both kept on the record's undo stack and returned to the caller.
                        const ns::Dictionary snapshot = recordOf(self)->dictionaryRepresentation();
                        recordOf(self)->pushUndoDictionary(snapshot);
                        return snapshot;
                    })
            .method("corvaneUndoData", [](mail::MCMessage* self) { return recordOf(self)->popUndoDictionary(); })
            .method("saveToStoreIncludingGmailStores:", [](mail::MCMessage*, bool) {})
            .registerClass();
    return cls;
}

struct World {
    mail::MessageList messages;
    std::shared_ptr<appkit::UndoManager> undo = appkit::UndoManager::make();
    std::shared_ptr<objc::Object> viewer;
};

World& world() {
    // Built on the first call and not deleted, so no teardown of 100,000 messages runs at exit.
    static World* w = [] {
        ns::Thread::markMainThread();
        auto* made = new World();
        for (uint64_t id = 1; id <= kMessages; ++id) {
            auto message = objc::createInstance<mail::MFLibraryMessage>(benchMessageClass());
            message->setStoredLibraryID(id);
            auto record = std::make_shared<CorvaneData>(
                id, ns::Dictionary{{kCVKeywordDataKey, ns::Value(ns::Array{ns::Value("Alpha")})}}, std::nullopt);
            record->addInternalFlag(kCVInternalFlag_suppressSave);
            objc::objc_setAssociatedObject(message.get(), &kRecordKey, record);
            made->messages.push_back(message);
        }
        // The host viewer with its selection and undo manager, and the plug-in's commands.
        objc::ClassBuilder viewer("CVBenchViewer", mail::MessageViewer::cls());
        // The commands are added to the builder before registerClass makes the class that the
        // viewer is created from.
        CVAddCommandMethods(viewer);
        // These two call world() when they are invoked, not now. Nothing in this initializer may
        // send them, as that would enter the static's initialization a second time.
        viewer.method("selectedMessages", [](objc::Object*) { return world().messages; })
            .method("undoManager", [](objc::Object*) { return std::static_pointer_cast<objc::Object>(world().undo); });
        made->viewer = objc::class_createInstance(viewer.registerClass());
        return made;
    }();
    return *w;
}

void BM_AddKeywordsTo100000Selected(benchmark::State& state) {
    World& w = world();
    int round = 0;
    for (auto _ : state) {
        // A new number each round gives a keyword that the earlier rounds of this call did not
        // add, so there is a change to make.
        const std::string keyword = "Urgent " + std::to_string(round++);
        objc::send(w.viewer, "addKeywords:", std::vector<std::string>{keyword});
        state.PauseTiming();
        const char* error = nullptr;
        // Looks at the last selected message only, which keeps the check short beside the work it
        // follows.
        const auto now = recordOf(w.messages.back().get())->keywords().value_or(std::vector<std::string>{});
        // Keywords are kept in order, so "Urgent 10" comes before "Urgent 9": look for it.
        if (std::find(now.begin(), now.end(), keyword) == now.end())
            error = "not changed";
        else if (w.undo->undoActionName() != "Add Keywords")
            error = "no undo step";
        // Clears the step so that the next round's name check cannot be met by an old one, and
        // snapshots do not pile up.
        w.undo->removeAllActions();
        // The clock is resumed before an error is reported, because the library expects a state
        // that has not been skipped here.
        state.ResumeTiming();
        if (error) {
            state.SkipWithError(error);
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_AddKeywordsTo100000Selected)->Unit(benchmark::kMillisecond);

}  // namespace
