// Tag writes of 10,000 messages of an Exchange account to the loopback peer (tests/support/ews-peer)
// through mailhost with the bundle: the pending-write records of every message are in place before
// the host starts (it reads them at its start), and the timed part is the launch, "remote start"
// and "idle" (the records turned into messages, the flag-change batches that carry the tags sent
// and answered, the records removed). Counter: messages per second, the launch included.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/support/HostRun.h"
#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "tests/support/EWSPeer.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kMessages = 10000;

using benchsupport::hostOptions;

// The messages that have a row in the tag database.
int taggedRows(const std::string& mail) {
    sqlite3* db = nullptr;
    int rows = 0;
    if (sqlite3_open_v2((mail + "/Quenbry/Corvane5Data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        sqlite3_exec(
            db, "SELECT count(*) FROM tagdata",
            [](void* out, int, char** values, char**) {
                *static_cast<int*>(out) = values[0] ? std::atoi(values[0]) : 0;
                return 0;
            },
            &rows, nullptr);
    sqlite3_close(db);
    return rows;
}

bool run(const std::string& sql, const std::string& database) { return benchsupport::runSql(sql, database); }

void BM_RoadBWritesToThePeer(benchmark::State& state) {
    if (!cvtest::EWSPeer::available()) return state.SkipWithError("python3 is missing");
    const std::string home = ns::makeTemporaryDirectory("cv-bench-ews-");
    const std::string mail = home + "/Library/Mail";
    emlxgen::Options options;
    options.outputFolder = mail + "/V5";
    options.account = "Office";
    options.mailboxes = {"Inbox"};
    options.messagesPerMailbox = kMessages;
    options.plistTagShare = 1.0;
    options.headerTagShare = 0.0;
    options.envelopeIndex = true;
    emlxgen::generate(options);
    run("UPDATE messages SET remote_id = 'AAMk-' || ROWID", mail + "/V5/MailData/Envelope Index");
    ns::Array items;
    for (int id = 1; id <= kMessages; ++id)
        items.push_back(ns::Value(ns::Dictionary{{"id", ns::Value("AAMk-" + std::to_string(id))},
                                                 {"folder", ns::Value("Inbox")},
                                                 {"changeKey", ns::Value("1")}}));
    auto peer = std::make_unique<cvtest::EWSPeer>(home + "/peer", ns::Value(items));
    if (!peer->running()) return state.SkipWithError("the peer did not start");
    ns::Dictionary account{{"kind", ns::Value("Exchange")},
                           {"name", ns::Value("Office")},
                           {"folder", ns::Value("Office")},
                           {"host", ns::Value("127.0.0.1")},
                           {"port", ns::Value(int64_t{peer->port()})},
                           {"user", ns::Value(peer->user())},
                           {"passwordFile", ns::Value(peer->passwordFile())}};
    ns::writePropertyListFile(mail + "/V5/MailData/Accounts.plist", ns::Value(ns::Array{ns::Value(account)}));
    fs::create_directories(mail + "/Bundles");
    fs::copy(std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle", mail + "/Bundles/Corvane.mailbundle",
             fs::copy_options::recursive);

    const auto taskOptions = hostOptions(home);
    const std::string bin = std::string(CORVANE_BINARY_DIR) + "/bin/";
    auto mailctl = [&](const std::string& command) {
        auto reply = ns::Task::run(bin + "mailctl", {"--wait", "600", command}, taskOptions);
        return ns::parseJSON(reply.stdout).value_or(ns::Value());
    };
    // The first start makes the tag database; the second reads the tags of the files in and tells
    // where the pending-write records of this library go.
    ns::Task::run(bin + "mailhost", {"--script", "/dev/null"}, taskOptions);
    std::string folder;
    {
        ns::Task host(bin + "mailhost", {}, taskOptions);
        host.launch();
        mailctl("idle");
        // The start scans the message files in the background; the timed runs measure the writes,
        // not the end of that scan.
        for (int turn = 0; turn < 600 && taggedRows(mail) < kMessages; ++turn) ::usleep(100 * 1000);
        folder = mailctl("remote status")["result"]["updateFolder"].stringValue();
        mailctl("quit");
        host.waitUntilExit();
    }

    bool written = !folder.empty();
    for (auto _ : state) {
        state.PauseTiming();
        fs::create_directories(folder);
        for (int id = 1; id <= kMessages; ++id) {
            const ns::Dictionary record{{"action", ns::Value("append")},
                                        {"storeURL", ns::Value("local:///Office/Inbox")},
                                        {"remoteId", ns::Value("AAMk-" + std::to_string(id))},
                                        {"tagData", ns::Value("{}")}};
            ns::writePropertyListFile(folder + "/" + std::to_string(id), ns::Value(record));
        }
        ns::Task host(bin + "mailhost", {}, taskOptions);
        state.ResumeTiming();
        // The records are read at the start: the host's launch is part of what is timed.
        host.launch();
        mailctl("remote start");
        mailctl("idle");
        state.PauseTiming();
        written = written && mailctl("remote status")["result"]["countAwaitingUpdate"].integerValue() == 0;
        mailctl("quit");
        host.waitUntilExit();
        state.ResumeTiming();
    }
    state.counters["messages_per_s"] = benchmark::Counter(
        static_cast<double>(kMessages) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    int tagged = 0;
    const ns::Value held = peer->items();
    for (const auto& item : held.asArray()) tagged += item["extended"].asArray().empty() ? 0 : 1;
    state.counters["items_with_the_tag_property"] = tagged;
    peer.reset();
    fs::remove_all(home);
    if (!written) state.SkipWithError("writes were left waiting");
}
BENCHMARK(BM_RoadBWritesToThePeer)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
