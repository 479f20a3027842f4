// Removing a label from 100,000 tagged messages the way the preference pane's "Remove Label from
// Messages" does: the pane's keyword removal (the tag database finds the messages holding it, each
// message's keywords are set without it) and the tag saves, waited for until the database has
// written them. Every message holds the label beside two other keywords; the label is put back
// outside the timing. run-label-removal-bench compares it with "notmuch tag -<label>" over the same
// 100,000 messages; target: at most twice notmuch's time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVPreferencePaneInstall.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/mail_hooks/CVMailHooks.h"
#include "src/mail_hooks/CVTagSaveIdleWaiter.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/preferences/ui/CVPreferencesServices.h"
#include "src/tagdata/CVSaveRoad.h"

namespace {

constexpr uint64_t kMessages = 100000;
const std::string kLabel = "benchlabel";

using Keywords = std::vector<std::string>;

struct TaggedLibrary {
    std::string home;
    std::vector<mail::LibraryMessageRef> messages;  // resident, as the host's list holds them

    TaggedLibrary() {
        // The tag database and settings go to a scratch home.
        home = ns::makeTemporaryDirectory("cv-preferences-bench-");
        setenv("HOME", home.c_str(), 1);
        ns::Thread::markMainThread();
        mail::LibraryMessages::registerClasses();
        mail::registerMessageDataMethods();
        CVInstallSaveRoad();
        CVInstallMailboxExtension();
        CVInstallMailHooks();
        CVDataLibrary::install(CVDBController::sharedInstance());
        CVInstallPreferencePane();
        messages.reserve(kMessages);
        for (uint64_t id = 1; id <= kMessages; ++id) {
            const std::string header = "<b" + std::to_string(id) + "@example.org>";
            auto m = mail::LibraryMessages::addMessage({id, header, "message " + std::to_string(id), 0, 1});
            m->setMessageData("Message-ID: " + header + "\nSubject: message " + std::to_string(id) + "\n\nbody\n");
            messages.push_back(m);
        }
        labelEveryMessage();
    }

    static Keywords keywordsOf(uint64_t id) {
        return {"kw" + std::to_string(id % 500), "kw" + std::to_string(id % 37)};
    }
    // Puts the label on every message and waits for the database to hold it.
    void labelEveryMessage() {
        for (const auto& m : messages) {
            Keywords keywords = keywordsOf(m->storedLibraryID());
            keywords.push_back(kLabel);
            objc::send(m, "setCorvaneKeywords:", keywords);
        }
        CVThreadQueue::saveChangesImmediately();
        CVWaitForQueuedTagSaves();
    }
    size_t labelled() const {
        auto ids = CVDBCore::messageIndexesWithKeyword(*CVDBController::sharedInstance(), kLabel, 0);
        return ids ? ids->size() : 0;
    }
};

// The whole process's processor time so far (the tag saves run on threads of their own), in ms.
double processCPUms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

void BM_RemoveLabelFrom100000Messages(benchmark::State& state) {
    static TaggedLibrary* library = new TaggedLibrary;  // lives to the end: the hooks hold its messages
    auto remove = CVPreferencesServicesSlot().get()->removeKeywordFromMessages;
    if (!remove) {
        state.SkipWithError("the preference pane's keyword removal is not installed");
        return;
    }
    size_t before = 0, after = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (library->labelled() != kMessages) library->labelEveryMessage();
        before = library->labelled();
        state.ResumeTiming();
        const double cpuBefore = processCPUms();
        remove(kLabel);
        CVWaitForQueuedTagSaves();
        cpu += processCPUms() - cpuBefore;
        state.PauseTiming();
        after = library->labelled();
        state.ResumeTiming();
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    // Every message held the label before and none after, or the figure is not the removal's.
    state.counters["labelledBefore"] = static_cast<double>(before);
    state.counters["labelledAfter"] = static_cast<double>(after);
    if (before != kMessages || after != 0) state.SkipWithError("the label was not removed from every message");
}
BENCHMARK(BM_RemoveLabelFrom100000Messages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
