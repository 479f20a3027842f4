// The helper's mail-folder watcher: setting it up on a library of 100,000 message files (beside
// the same set-up by inotifywait -r, whose time is the "inotifywait_ms" counter), and importing
// 1,000 changed message files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Thread.h"
#include "platform/fsevents/FSEvents.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/helper/CVHelperAppDelegate.h"

namespace {

// Both benchmarks work on one Library, a temporary home that the first call of library() fills,
// outside the timed loops. The set-up benchmark creates and starts an event stream over the whole
// mail folder, then runs inotifywait once on the same tree for comparison. The import benchmark
// changes the attributes of the files in the first mailbox with the timing paused, and then hands
// their paths to the helper's delegate.
constexpr int kMailboxes = 100;
constexpr int kPerMailbox = 1000;
constexpr int kImported = 1000;

// Builds the .emlx layout: the message's byte count on a line of its own, the message, then the
// property list. The message here has 21 bytes, so the file starts with "21"; taking the count
// from size() keeps it right when the text changes.
std::string messageFile(const ns::Dictionary& tags) {
    const std::string message = "Subject: bench\n\nbody\n";
    const ns::Data plist = ns::dataFromPropertyList(ns::Value(ns::Dictionary{{"corvane", tags}}));
    return std::to_string(message.size()) + "\n" + message + std::string(plist.begin(), plist.end());
}

// Owns the temporary home and the delegate working on it. The constructor points HOME at the new
// folder for the whole process, before it resets the remembered paths and asks for the mail
// folder, so the order of those steps matters.
struct Library {
    Library() {
        home = ns::makeTemporaryDirectory("cv-helper-bench-");
        setenv("HOME", home.c_str(), 1);
        ns::Thread::markMainThread();
        CVResetRememberedPathsForTesting();
        ns::createDirectory(home + "/Library/Preferences", true);
        ns::writePropertyListFile(home + "/Library/Preferences/quenbry.Corvane.plist", ns::Value(ns::Dictionary{}));
        mail = CVmailV2Path();
        const std::string bytes = messageFile(
            {{"corvaneKeyWords", ns::Array{ns::Value("Alpha"), ns::Value("Beta")}}, {"corvaneProject", "Garden"}});
        for (int box = 0; box < kMailboxes; ++box) {
            const std::string folder =
                mail + "/Local/Box" + std::to_string(box) + ".mbox/6A1F0C2E-4D2B-4E55-9C0B-2F1B7A9E3D10/Data/Messages";
            ns::createDirectory(folder, true);
            for (int i = 0; i < kPerMailbox; ++i) {
                // Numbers run on across the mailboxes, so no two files share one: box 2 with i = 5
                // gives 2 * 1000 + 5 + 1 = 2006.emlx.
                const std::string path = folder + "/" + std::to_string(box * kPerMailbox + i + 1) + ".emlx";
                ns::writeFileAtomically(path, bytes);
                // Only the first mailbox is imported, which makes kPerMailbox paths. kImported has
                // to equal that number for the reported item rate to hold.
                if (box == 0) imported.push_back(path);
            }
        }
        // Made last, when the preferences file and the whole message tree are on disk.
        delegate = std::make_unique<CVHelperAppDelegate>(home + "/CorvaneHelper", "100", [] {});
    }
    ~Library() {
        // The delegate goes before the folder it was given is deleted.
        delegate.reset();
        std::filesystem::remove_all(home);
    }

    std::string home, mail;
    std::vector<std::string> imported;
    std::unique_ptr<CVHelperAppDelegate> delegate;
};

// Destroyed at exit, which removes its 100,000 files.
Library& library() {
    static Library one;
    return one;
}

// Milliseconds until inotifywait -r reports its watches on the tree; 0 when it is not installed.
double inotifywaitMilliseconds(const std::string& root) {
    if (!ns::fileExists("/usr/bin/inotifywait")) return 0;
    std::mutex lock;
    std::condition_variable ready;
    bool established = false;
    ns::Task task("/usr/bin/inotifywait", {"-r", "-m", "-e", "modify", root});
    // The handler is set before launch so that the line can't be missed. It refers to locals of
    // this function, which is why the task is ended and waited for before returning.
    task.onStderrLine([&](const std::string& line) {
        if (line.find("Watches established") == std::string::npos) return;
        std::lock_guard guard(lock);
        established = true;
        ready.notify_all();
    });
    const auto start = std::chrono::steady_clock::now();
    if (!task.launch()) return 0;
    std::unique_lock guard(lock);
    // The predicate covers the case where the line came before the wait began. After 120 seconds
    // the wait gives up, and the result is then the time waited, about 120,000 ms.
    ready.wait_for(guard, std::chrono::seconds(120), [&] { return established; });
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A handler call that is still to come needs this lock, so it is released before waiting for
    // the task to exit.
    guard.unlock();
    task.terminate();
    task.waitUntilExit();
    return ms;
}

void BM_WatcherSetUpOn100000Messages(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        // The callback does nothing, since only creating, scheduling and starting the stream are
        // timed.
        auto stream = fsevents::FSEventStream::create(
            [](fsevents::FSEventStream&, const std::vector<std::string>&, const std::vector<uint32_t>&) {}, {lib.mail},
            fsevents::kFSEventStreamEventIdSinceNow, 5.0,
            fsevents::kFSEventStreamCreateFlagUseCFTypes | fsevents::kFSEventStreamCreateFlagFileEvents);
        stream->scheduleWithRunLoop(ns::RunLoop::main());
        if (!stream->start()) state.SkipWithError("the stream did not start");
        // Taking the stream down is left out of the figure, and each iteration starts with the
        // previous stream invalidated.
        state.PauseTiming();
        stream->invalidate();
        state.ResumeTiming();
    }
    // Runs once, after the timed loop, so it adds nothing to the benchmark's own time.
    state.counters["inotifywait_ms"] = inotifywaitMilliseconds(lib.mail);
    state.SetItemsProcessed(state.iterations() * kMailboxes * kPerMailbox);
}
BENCHMARK(BM_WatcherSetUpOn100000Messages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Import1000ChangedMessageFiles(benchmark::State& state) {
    auto& lib = library();
    // Gives each iteration a keyword of its own, "Other 1", then "Other 2", so that the files
    // differ from what the previous import saw.
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Another program changed the keyword attribute of each file since the plug-in stamped it.
        const ns::Value other(ns::Array{ns::Value("Other " + std::to_string(++round))});
        for (const auto& path : lib.imported) {
            filetags::setMetadataAttribute(other, "kMDItemKeywords", path);
            filetags::setMetadataAttribute(ns::Value(filetags::timeStampText(ns::Clock::now())),
                                           filetags::kCorvaneTimeStampName, path);
        }
        state.ResumeTiming();
        lib.delegate->delayedImport(lib.imported);
    }
    state.SetItemsProcessed(state.iterations() * kImported);
}
BENCHMARK(BM_Import1000ChangedMessageFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
