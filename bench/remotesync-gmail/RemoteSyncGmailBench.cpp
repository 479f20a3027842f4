// The full label fetch and merge ("sync labels") of 10,000 messages of a Gmail account, through
// mailhost with the bundle, on the Gmail-like peer of the tests (tests/peers/gmail): the library
// rows know their UIDs before the host starts, and the timed part is "sync labels" (one UID FETCH
// 1:* of labels, ids, UIDs and mod-sequences, the merge into the records, the label table written
// once). Target: at most 3 s. Counters: the seconds, the keywords the merge left on the messages,
// and the reference: one plain client's "UID FETCH 1:* (X-GM-LABELS)" of the same mailbox.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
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
#include "tests/support/imap-peers/GmailPeer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kMessages = 10000;
const char* kLabels[] = {"Clients", "Travel", "Receipts", "Projects/2019"};

using benchsupport::hostOptions;

int64_t count(const std::string& database, const std::string& sql) {
    sqlite3* db = nullptr;
    int64_t n = 0;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            n = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return n;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The message of an .emlx file, with CR LF line ends.
std::string messageOf(const std::string& path) {
    const std::string bytes = readAll(path);
    const size_t newline = bytes.find('\n');
    const std::string message = bytes.substr(newline + 1, std::stoul(bytes.substr(0, newline)));
    std::string out;
    for (char c : message) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The peer's storage: INBOX holding the messages under UIDs 1, 2, ..., each with one label.
std::string storageOf(const std::vector<std::string>& messages) {
    ns::Array list;
    for (size_t i = 0; i < messages.size(); ++i)
        list.push_back(ns::Value(ns::Dictionary{{"uid", ns::Value(static_cast<int64_t>(i + 1))},
                                                {"raw", ns::Value(messages[i])},
                                                {"X-GM-MSGID", ns::Value(std::to_string(1000000 + i))},
                                                {"X-GM-LABELS", ns::Value(ns::Array{ns::Value(kLabels[i % 4])})}}));
    return ns::toJSON(ns::Value(ns::Dictionary{{"INBOX", ns::Value(ns::Dictionary{{"messages", ns::Value(list)}})}}));
}

// The reference: one plain client's fetch of every message's labels.
double referenceSeconds(const cvtest::GmailPeer& peer) {
    auto connection = mail::IMAPConnection::make();
    if (!connection->connectAndLogin(
            {.host = "127.0.0.1", .port = peer.port(), .user = peer.user(), .password = peer.password()}) ||
        !connection->select("INBOX"))
        return 0;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = connection->sendCommandText("UID FETCH 1:* (X-GM-LABELS)");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    connection->logout();
    return ok ? took.count() : 0;
}

void BM_FullLabelFetch(benchmark::State& state) {
    const std::string home = ns::makeTemporaryDirectory("cv-bench-gmail-");
    const std::string mail = home + "/Library/Mail";
    emlxgen::Options options;
    options.outputFolder = mail + "/V5";
    options.account = "Gmail";
    options.mailboxes = {"INBOX"};
    options.messagesPerMailbox = kMessages;
    options.plistTagShare = 0.0;
    options.headerTagShare = 0.0;
    options.envelopeIndex = true;
    std::vector<std::string> messages;
    for (const auto& generated : emlxgen::generate(options)) messages.push_back(messageOf(generated.path));
    const std::string index = mail + "/V5/MailData/Envelope Index";

    cvtest::GmailPeer peer(storageOf(messages));
    if (!peer.started()) return state.SkipWithError(peer.whyNot().c_str());
    ns::writePropertyListFile(mail + "/V5/MailData/Accounts.plist",
                              ns::Value(ns::Array{ns::Value(peer.accountEntry(home + "/gmail-password"))}));
    fs::create_directories(mail + "/Bundles");
    fs::copy(std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle", mail + "/Bundles/Corvane.mailbundle",
             fs::copy_options::recursive);
    const auto taskOptions = hostOptions(home);
    const std::string bin = std::string(CORVANE_BINARY_DIR) + "/bin/";
    auto mailctl = [&](const std::string& command) {
        auto reply = ns::Task::run(bin + "mailctl", {"--wait", "600", command}, taskOptions);
        return ns::parseJSON(reply.stdout).value_or(ns::Value());
    };
    // The first start makes the tag database and the IMAP tables; the rows then know their UIDs.
    ns::Task::run(bin + "mailhost", {"--script", "/dev/null"}, taskOptions);
    benchsupport::runSql(
        "UPDATE messages SET remote_id = ROWID; INSERT OR REPLACE INTO imap_messages "
        "(uid, message) SELECT ROWID, ROWID FROM messages",
        index);
    const std::string database = mail + "/Quenbry/Corvane5Data.db";
    ns::Task host(bin + "mailhost", {}, taskOptions);
    host.launch();
    for (int turn = 0; turn < 600 && count(database, "SELECT COUNT(*) FROM tagdata") < kMessages; ++turn) {
        mailctl("idle");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    mailctl("setting \"gmailLabelPolicy\" to 3");
    bool merged = true;
    for (auto _ : state) {
        const ns::Value reply = mailctl("sync labels \"Gmail\"");
        merged = merged && reply["ok"].boolValue();
    }
    mailctl("idle");
    state.counters["label_rows"] = static_cast<double>(count(database, "SELECT COUNT(*) FROM gmailLabels"));
    mailctl("quit");
    host.waitUntilExit();
    state.counters["reference_s"] = referenceSeconds(peer);
    peer.stop();
    fs::remove_all(home);
    if (!merged) state.SkipWithError("the label synchronisation failed");
}
BENCHMARK(BM_FullLabelFetch)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
