// mailhost-load: a host with the plug-in on a generated home, and many clients on its control
// socket at once for a while, each mixing tag sets, reads, moves and copies of its own messages.
// Prints replies per second and the p50/p99/max latency of each kind of command, and the machine's
// load while it ran (the figures mean little without it).
//
//   build/bench/bench_mailhost_load [--clients N] [--seconds S]     (default 40 clients, 30 seconds)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

// Everything happens under one temporary home: main generates the mail there, copies the plug-in
// in, and starts the host with HOME pointing at it. A first connection waits for the socket and
// checks that the host answers. Then one thread per client sends a command, waits for its reply
// and records the latency in the shared Samples, until main sets the stop flag. The threads are
// joined before the host is told to quit, and the host has exited before the figures are printed
// and the home is deleted.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One client's blocking connection, which carries a line out and a line back. It owns the
// descriptor and closes it at the end of its scope; fd_ stays -1 when no connection was made, so
// callers check ok() first.
class Connection {
public:
    explicit Connection(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and its last byte is never written, so the path stays
        // terminated. On Linux sun_path has 108 bytes, which leaves room for 107 characters.
        std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(address.sun_path) - 1));
        // Up to 500 tries with 20 ms between them give a starting host about 10 seconds to open
        // its socket. Each try uses a new descriptor.
        for (int attempt = 0; attempt < 500 && fd_ < 0; ++attempt) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                ::close(fd_);
                fd_ = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // The reply to one line ("" when the host went away).
    std::string ask(const std::string& line) {
        const std::string text = line + "\n";
        for (size_t done = 0; done < text.size();) {
            // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end
            // the whole benchmark. A send may take only part of the text, hence the loop.
            const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return "";
            done += static_cast<size_t>(n);
        }
        for (;;) {
            // The buffer is searched before any read, because an earlier recv may have brought
            // more than one line. What follows the newline stays for the next call.
            if (size_t newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string reply = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return reply;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// Shared by the client threads, which hold the lock to touch either map. After the join main reads
// them without it.
struct Samples {
    std::mutex lock;
    std::map<std::string, std::vector<double>> milliseconds;  // by kind of command
    std::map<std::string, int> failures;
};

// Sorts the caller's vector in place, and main relies on that to find the maximum at the back. The
// index is p times the count, rounded down and kept in range: 50 values at 0.99 give 49.5, so
// index 49, the largest.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " (1 min) " + five + " (5 min)";
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 40;
    double seconds = 30;
    // Options are read in pairs, so a last flag without a value is ignored. Values below 1 are
    // raised to 1, which also covers text that isn't a number, since atoi and atof return 0 for
    // it.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--clients") == 0) clients = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1.0, std::atof(argv[i + 1]));
    }
    const std::string home = ns::makeTemporaryDirectory("cv-bench-load-");
    const std::string mail = home + "/Library/Mail";
    emlxgen::Options options;
    options.outputFolder = mail + "/V5";
    options.mailboxes = {"INBOX", "Work"};
    // Each client indexes the list by its own number, so there must be at least as many messages
    // as clients. The default of 40 gives 80 per mailbox, 160 in all.
    options.messagesPerMailbox = static_cast<size_t>(clients) * 2;
    options.seed = 58;
    options.envelopeIndex = true;
    ns::Error error;
    const auto messages = emlxgen::generate(options, &error);
    if (messages.empty()) {
        std::fprintf(stderr, "bench_mailhost_load: cannot make the home: %s\n", error.message.c_str());
        return 1;
    }
    fs::create_directories(mail + "/Bundles");
    fs::copy(std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle", mail + "/Bundles/Corvane.mailbundle",
             fs::copy_options::recursive);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Splits at the first '=' only, because a value may hold more of them: "A=b=c" becomes A
        // with "b=c".
        if (size_t eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Set after the copy, so that it replaces the caller's HOME. The two variables erased below
    // would otherwise be passed on from the caller's shell.
    env["HOME"] = home;
    env.erase("CORVANE_SYSTEM_ROOT");
    env.erase("CORVANE_PLUGIN_BUNDLE");
    ns::TaskOptions taskOptions;
    taskOptions.env = env;
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, taskOptions);
    if (!host.launch()) {
        std::fprintf(stderr, "bench_mailhost_load: the host does not start\n");
        return 1;
    }
    const std::string socket = mail + "/mailhost.sock";
    {
        // Its constructor retries until the socket exists, so this is also the wait for start-up.
        // The braces close the connection before the load begins.
        Connection first(socket);
        if (!first.ok() || first.ask("idle").rfind("{\"ok\":true", 0) != 0) {
            std::fprintf(stderr, "bench_mailhost_load: the host does not answer\n");
            return 1;
        }
    }

    Samples samples;
    std::atomic<bool> stop{false};
    std::atomic<long> replies{0};
    const std::string loadBefore = loadAverage();
    std::vector<std::thread> threads;
    // The span runs from before the first thread starts until after the last has joined, so the
    // rates include connecting and the final replies.
    const auto started = Clock::now();
    for (int c = 0; c < clients; ++c) {
        // The client number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, c] {
            Connection connection(socket);
            if (!connection.ok()) return;
            // Each client has a message of its own in INBOX, which it tags, reads, moves to Work
            // and back (its id changes with each move) and copies.
            int64_t id = static_cast<int64_t>(messages[static_cast<size_t>(c)].libraryID);
            std::string mailbox = messages[static_cast<size_t>(c)].mailbox;
            // The flag is looked at only between commands, so a client waiting for a reply
            // finishes that one first.
            for (long round = 0; !stop; ++round) {
                std::string kind, line;
                // Ten rounds make a cycle of five sets, three gets, one move and one copy.
                switch (round % 10) {
                    case 0:
                    case 1:
                    case 2:
                    case 3:
                    case 4:
                        kind = "set";
                        // Seven values against a cycle of ten make each set differ from the one
                        // before it: round 4 writes Load4, and the next set, in round 10, writes
                        // Load3.
                        line = "set \"Corvane Keywords\" of message " + std::to_string(id) + " to [\"Load" +
                               std::to_string(round % 7) + "\"]";
                        break;
                    case 5:
                    case 6:
                    case 7:
                        kind = "get";
                        line = "get \"Corvane Keywords\" of message " + std::to_string(id);
                        break;
                    case 8:
                        kind = "move";
                        // Switched before the line is built, so it names the destination. After
                        // round 8 moves the message to Work, the copy in round 9 goes to INBOX.
                        mailbox = mailbox == "INBOX" ? "Work" : "INBOX";
                        line = "move message " + std::to_string(id) + " to \"" + mailbox + "\"";
                        break;
                    default:
                        kind = "copy";
                        line = "copy message " + std::to_string(id) + " to \"" +
                               (mailbox == "INBOX" ? "Work" : "INBOX") + "\"";
                        break;
                }
                const auto sent = Clock::now();
                const std::string reply = connection.ask(line);
                // Measured before parsing and before taking the samples lock, so neither counts as
                // the host's latency.
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                if (reply.empty()) return;
                ++replies;
                auto parsed = ns::parseJSON(reply);
                const bool ok = parsed && (*parsed)["ok"].boolValue();
                // Later commands must use the id the move returned. A refused move has no new id
                // to take, so the old one stays.
                if (ok && kind == "move") id = (*parsed)["result"].asArray().at(0).integerValue();
                std::lock_guard guard(samples.lock);
                // Refused commands are timed too, so the failed column is part of the replies
                // column, not in addition to it.
                samples.milliseconds[kind].push_back(ms);
                if (!ok) ++samples.failures[kind];
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string loadAfter = loadAverage();
    {
        // Uses a fresh connection, since each client's closed with its thread.
        Connection last(socket);
        if (last.ok()) last.ask("quit");
    }
    host.waitUntilExit();

    std::printf("bench_mailhost_load: %d clients for %.1f s on %u cores; load average before %s, after %s\n", clients,
                elapsed, std::thread::hardware_concurrency(), loadBefore.c_str(), loadAfter.c_str());
    std::printf("%-6s %9s %9s %10s %10s %10s %9s\n", "kind", "replies", "per s", "p50 ms", "p99 ms", "max ms",
                "failed");
    double worst = 0;
    for (auto& [kind, values] : samples.milliseconds) {
        const size_t count = values.size();
        // The two percentile calls come first in this declaration and leave the values sorted,
        // which makes back() the maximum.
        const double p50 = percentile(values, 0.50), p99 = percentile(values, 0.99), max = values.back();
        worst = std::max(worst, max);
        std::printf("%-6s %9zu %9.1f %10.1f %10.1f %10.1f %9d\n", kind.c_str(), count,
                    static_cast<double>(count) / elapsed, p50, p99, max, samples.failures[kind]);
    }
    std::printf("all    %9ld %9.1f; slowest reply %.1f ms\n", replies.load(), static_cast<double>(replies) / elapsed,
                worst);
    fs::remove_all(home);
    return 0;
}
