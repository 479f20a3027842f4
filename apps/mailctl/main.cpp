// mailctl: sends control commands to a running mailhost and prints its replies, one JSON line per
// command. Commands come from the arguments (one command each) or, without any, from standard
// input (one per line). Exit status: 0 when every reply is ok, 1 when one is not, 2 when the host
// cannot be reached or goes away before answering.
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "apps/mailctl/HelpText.h"

namespace {

constexpr const char* kUsage =
    "usage: mailctl [--socket PATH] [--wait SECONDS] [--json] [COMMAND...]\n"
    "  Sends each COMMAND (or each line of standard input) to mailhost and prints the replies.\n"
    "  The socket is ~/Library/Mail/mailhost.sock; --wait gives a starting host that long to\n"
    "  open it or to take the connection when it is busy (default 10 seconds).\n"
    "  \"mailctl help\" lists the host's commands and the scripting terms with what each takes\n"
    "  (\"mailctl help <command>\" one command): as lines on a terminal, else (or with --json) as\n"
    "  the host's JSON reply.\n";

constexpr const char* kBusyReply = "{\"ok\":false,\"error\":\"busy\"}";

// Connects, trying again while the socket is not there yet, nobody listens or the host's queue
// of waiting connections is full, until the deadline. The socket does not block, so a host that
// takes no connections cannot hold the wait past the deadline.
int connectTo(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto pause = std::chrono::milliseconds(2);
    while (true) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        const int error = errno;
        ::close(fd);
        const bool later = error == ENOENT || error == ECONNREFUSED || error == EAGAIN || error == EINTR;
        if (!later || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

bool sendLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool readLine(int fd, std::string& buffer, std::string& line) {
    while (true) {
        const size_t newline = buffer.find('\n');
        if (newline != std::string::npos) {
            line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* home = std::getenv("HOME");
    std::string socketPath = std::string(home ? home : "") + "/Library/Mail/mailhost.sock";
    double waitSeconds = 10;
    bool json = false;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (arg == "--wait" && i + 1 < argc) {
            waitSeconds = std::atof(argv[++i]);
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            commands.push_back(arg);
        }
    }
    const bool fromInput = commands.empty();
    // "mailctl help tag" asks for the help of one command: one line to the host.
    if (commands.size() > 1 && commands[0] == "help") {
        for (size_t i = 1; i < commands.size(); ++i) commands[0] += " " + commands[i];
        commands.resize(1);
    }
    const bool forPeople = !json && ::isatty(STDOUT_FILENO);

    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(waitSeconds));
    int fd = connectTo(socketPath, deadline);
    if (fd < 0) {
        std::fprintf(stderr, "mailctl: no host answers on %s\n", socketPath.c_str());
        return 2;
    }
    bool answered = false;  // a host too busy to serve answers only the first line, then closes
    int status = 0;
    std::string buffer, line, reply;
    for (size_t i = 0;; ++i) {
        if (fromInput) {
            if (!std::getline(std::cin, line)) break;
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        } else {
            if (i >= commands.size()) break;
            line = commands[i];
        }
        // A host that turned the connection away may have closed it before the line went out.
        auto exchange = [&] {
            const bool written = sendLine(fd, line);
            return readLine(fd, buffer, reply) && (written || reply == kBusyReply);
        };
        bool sent = exchange();
        // Turned away unread: tried again on a new connection until the wait is over.
        while (sent && !answered && reply == kBusyReply && std::chrono::steady_clock::now() < deadline) {
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            buffer.clear();
            fd = connectTo(socketPath, deadline);
            sent = fd >= 0 && exchange();
        }
        if (!sent) {
            std::fprintf(stderr, "mailctl: the host went away\n");
            if (fd >= 0) ::close(fd);
            return 2;
        }
        answered = true;
        const bool help = line == "help" || line.rfind("help ", 0) == 0;
        if (!(forPeople && help && printHelpForPeople(reply, stdout))) std::printf("%s\n", reply.c_str());
        std::fflush(stdout);
        if (reply.rfind("{\"ok\":true", 0) != 0) status = 1;
    }
    ::close(fd);
    return status;
}
