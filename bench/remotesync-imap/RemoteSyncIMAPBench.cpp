// Re-append of the tags of 10,000 messages (about 4 KB each) of an IMAP account to a Dovecot server
// of the benchmark's own (tests/support/imap-peers), through mailhost with the bundle: the pending
// write records are in place before the host starts, and the timed part is the launch, "remote
// start" and "idle" (each message appended again with its tags, its new UID found, the old copies
// flagged and expunged, the records removed). Counters: messages per second, and the wall time
// over the reference's: a plain client sending "UID STORE <uid> +FLAGS (<the same keyword>)" for
// the same messages to a server of the same configuration.
//
// Both servers keep their mail as mdbox: a maildir of 10,000 files is listed again after every
// change, so the server's rescans, not the client, would set the pace of either side; sdbox
// removes a file per expunged copy, which on a disk that discards freed blocks makes every
// expunge wait for the device. CV_BENCH_DOVECOT_FORMAT=sdbox or =maildir runs both on that format
// instead, for comparison.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/support/HostRun.h"
#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "tests/support/emlxgen/EmlxGenerator.h"
#include "tests/support/imap-peers/DovecotPeer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
// CV_BENCH_MESSAGES sets another count (for quicker looks while profiling).
const int kMessages = std::getenv("CV_BENCH_MESSAGES") ? std::atoi(std::getenv("CV_BENCH_MESSAGES")) : 10000;
constexpr size_t kMessageBytes = 4096;

cvtest::DovecotPeer::Format peerFormat() {
    const std::string format = std::getenv("CV_BENCH_DOVECOT_FORMAT") ? std::getenv("CV_BENCH_DOVECOT_FORMAT") : "";
    if (format == "maildir") return cvtest::DovecotPeer::Format::Maildir;
    if (format == "sdbox") return cvtest::DovecotPeer::Format::Sdbox;
    return cvtest::DovecotPeer::Format::Mdbox;
}

using benchsupport::hostOptions;

bool run(const std::string& sql, const std::string& database) { return benchsupport::runSql(sql, database); }

int64_t tagRows(const std::string& database) {
    sqlite3* db = nullptr;
    int64_t count = 0;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tagdata", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The message of an .emlx file grown to about kMessageBytes with body lines; the file is rewritten.
std::string growMessage(const std::string& path) {
    const std::string bytes = readAll(path);
    const size_t newline = bytes.find('\n');
    const size_t length = std::stoul(bytes.substr(0, newline));
    std::string message = bytes.substr(newline + 1, length);
    const std::string plist = bytes.substr(newline + 1 + length);
    while (message.size() + 72 < kMessageBytes)
        message += "The quarterly figures are attached; the totals follow on the next page.\n";
    emlxgen::writeFixtureFile(path, std::to_string(message.size()) + "\n" + message + plist);
    return message;
}

std::string crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 40);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

mail::IMAPConnectionRef connect(const cvtest::DovecotPeer& peer) {
    auto connection = mail::IMAPConnection::make();
    if (!connection->connectAndLogin(
            {.host = "127.0.0.1", .port = peer.port(), .user = peer.user(), .password = peer.password()}))
        return nullptr;
    return connection;
}

// Fills the server's INBOX with the messages, in order (UIDs 1, 2, ...).
bool fill(const cvtest::DovecotPeer& peer, const std::vector<std::string>& messages) {
    auto connection = connect(peer);
    if (!connection) return false;
    for (const auto& message : messages)
        if (!connection->append("INBOX", crlf(message), {"\\Seen"}, 1700000000)) return false;
    connection->logout();
    return true;
}

// The reference: one UID STORE of the keyword per message, one after another.
double referenceSeconds(const std::vector<std::string>& messages) {
    cvtest::DovecotPeer peer(peerFormat());
    if (!peer.started() || !fill(peer, messages)) return 0;
    auto connection = connect(peer);
    if (!connection || !connection->select("INBOX")) return 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t uid = 1; uid <= messages.size(); ++uid)
        if (!connection->uidStoreFlags({uid}, true, {"Alpha"})) return 0;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    connection->logout();
    return took.count();
}

void BM_ReappendToDovecot(benchmark::State& state) {
    if (!cvtest::DovecotPeer::installed()) return state.SkipWithError("dovecot-imapd is not installed");
    const std::string home = ns::makeTemporaryDirectory("cv-bench-imap-");
    const std::string mail = home + "/Library/Mail";
    emlxgen::Options options;
    options.outputFolder = mail + "/V5";
    options.account = "Work";
    options.mailboxes = {"INBOX"};
    options.messagesPerMailbox = kMessages;
    options.plistTagShare = 1.0;
    options.headerTagShare = 0.0;
    options.envelopeIndex = true;
    std::vector<std::string> messages;
    for (const auto& generated : emlxgen::generate(options)) messages.push_back(growMessage(generated.path));
    const std::string index = mail + "/V5/MailData/Envelope Index";

    cvtest::DovecotPeer peer(peerFormat());
    if (!peer.started()) return state.SkipWithError(peer.whyNot().c_str());
    if (!fill(peer, messages)) return state.SkipWithError("the server did not take the messages");
    ns::writePropertyListFile(mail + "/V5/MailData/Accounts.plist",
                              ns::Value(ns::Array{ns::Value(peer.accountEntry(home + "/work-password"))}));
    fs::create_directories(mail + "/Bundles");
    fs::copy(std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle", mail + "/Bundles/Corvane.mailbundle",
             fs::copy_options::recursive);

    const auto taskOptions = hostOptions(home);
    const std::string bin = std::string(CORVANE_BINARY_DIR) + "/bin/";
    auto mailctl = [&](const std::string& command) {
        auto reply = ns::Task::run(bin + "mailctl", {"--wait", "600", command}, taskOptions);
        return ns::parseJSON(reply.stdout).value_or(ns::Value());
    };
    // The first start makes the tag database and the IMAP tables; the second reads the tags of the
    // files in and tells where the pending-write records of this library go.
    ns::Task::run(bin + "mailhost", {"--script", "/dev/null"}, taskOptions);
    // No message is marked deleted (the generator marks some): a deleted message is not sent.
    run("UPDATE messages SET remote_id = ROWID, flags = flags & ~2; INSERT OR REPLACE INTO imap_messages "
        "(uid, message) SELECT ROWID, ROWID FROM messages",
        index);
    std::string folder;
    {
        ns::Task host(bin + "mailhost", {}, taskOptions);
        host.launch();
        // The tags of every file in the database before the timed start (the scan runs in the
        // background): a record planted for a message whose tags are not read yet would send it
        // without them.
        for (int turn = 0; turn < 600 && tagRows(mail + "/Quenbry/Corvane5Data.db") < kMessages; ++turn) {
            mailctl("idle");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        folder = mailctl("remote status")["result"]["updateFolder"].stringValue();
        mailctl("quit");
        host.waitUntilExit();
    }

    bool written = !folder.empty();
    double timed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::create_directories(folder);
        for (int id = 1; id <= kMessages; ++id) {
            const ns::Dictionary record{{"action", ns::Value("append")},
                                        {"storeURL", ns::Value("local:///Work/INBOX")},
                                        {"remoteId", ns::Value(std::to_string(id))},
                                        {"tagData", ns::Value("{}")}};
            ns::writePropertyListFile(folder + "/" + std::to_string(id), ns::Value(record));
        }
        ns::Task host(bin + "mailhost", {}, taskOptions);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        host.launch();
        mailctl("remote start");
        mailctl("idle");
        timed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        const ns::Value status = mailctl("remote status")["result"];
        written = written && status["countAwaitingUpdate"].integerValue() == 0 &&
                  status["countAwaitingDeletion"].integerValue() == 0;
        mailctl("quit");
        host.waitUntilExit();
        state.ResumeTiming();
    }
    state.counters["messages_per_s"] = benchmark::Counter(
        static_cast<double>(kMessages) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // What the server holds now: one copy per message, each carrying the tag header.
    size_t copies = 0, tagged = 0;
    if (auto reader = connect(peer); reader && reader->select("INBOX")) {
        if (auto results = reader->uidFetch({}, {.uid = true, .headerFields = {"X-Corvane-Version"}})) {
            copies = results->size();
            for (const auto& result : *results) tagged += result->headerData.find("4") != std::string::npos ? 1 : 0;
        }
        reader->logout();
    }
    state.counters["server_copies"] = static_cast<double>(copies);
    state.counters["tagged_copies"] = static_cast<double>(tagged);
    peer.stop();
    fs::remove_all(home);
    const double reference = referenceSeconds(messages);
    state.counters["reference_s"] = reference;
    if (reference > 0)
        state.counters["times_the_reference"] = timed / static_cast<double>(state.iterations()) / reference;
    if (!written) state.SkipWithError("writes were left waiting");
}
BENCHMARK(BM_ReappendToDovecot)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
