// mailhost started with the plug-in bundle on a 10,000-message home, up to the first answered
// mailctl command; peak resident memory of the host as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Task.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

// Builds one generated mail home, then in each round launches a fresh host process and times it
// until a separate mailctl process returns. Both get the same environment, whose HOME points at
// that home. The rounds share the home, so files one host leaves there are present for the next.
extern char** environ;

namespace {

namespace fs = std::filesystem;

void BM_MailHostStartToFirstAnswer(benchmark::State& state) {
    const std::string home = ns::makeTemporaryDirectory("cv-bench-mailhost-");
    emlxgen::Options options;
    options.outputFolder = home + "/Library/Mail/V5";
    options.mailboxes = {"INBOX", "Archive", "Projects", "Receipts"};
    // Four mailboxes of 2,500 give the 10,000 that the "messages" counter states as a constant;
    // change them together.
    options.messagesPerMailbox = 2500;
    options.seed = 10000;
    options.envelopeIndex = true;
    emlxgen::generate(options);
    fs::create_directories(home + "/Library/Mail/Bundles");
    fs::copy(std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle", home + "/Library/Mail/Bundles/Corvane.mailbundle",
             fs::copy_options::recursive);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Splits at the first '=', so "A=b=c" gives A the value "b=c".
        if (size_t eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["HOME"] = home;
    env.erase("CORVANE_SYSTEM_ROOT");
    ns::TaskOptions taskOptions;
    taskOptions.env = env;
    const std::string bin = std::string(CORVANE_BINARY_DIR) + "/bin/";

    bool answered = true;
    for (auto _ : state) {
        ns::Task host(bin + "mailhost", {}, taskOptions);
        host.launch();
        auto reply = ns::Task::run(bin + "mailctl", {"get \"subject\" of message 1"}, taskOptions);
        // One failed round keeps this false to the end.
        answered = answered && reply.exitStatus == 0;
        state.PauseTiming();
        ns::Task::run(bin + "mailctl", {"quit"}, taskOptions);
        // Quitting is untimed, but the wait keeps two hosts from overlapping on the home and lets
        // RUSAGE_CHILDREN count this one.
        host.waitUntilExit();
        state.ResumeTiming();
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    // Linux gives KiB for the largest single waited-for child, not a sum.
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["messages"] = 10000;
    if (!answered) state.SkipWithError("mailctl got no answer");
    fs::remove_all(home);
}
BENCHMARK(BM_MailHostStartToFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
