// mailctl: sends control commands to a running mailhost and prints its replies, one JSON line per
// command. Commands come from the arguments (one command each) or, without any, from standard
// input (one per line). Once the host has answered the first, piped lines are sent as they come,
// without waiting for each reply (the host answers them in order), so the host can commit the
// changes of lines that arrive together at once; arguments go one at a time. Exit status: 0 when
// every reply is ok (one with a "warning" too: its work was done, and doing it again would repeat
// it), 1 when one is not, 2 when the host cannot be reached or goes away before
// answering. A host that answered "quit" ends after its answer: mailctl returns once it has ended,
// so a host started next on the same folder is not turned away by it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "apps/mailctl/HelpText.h"

namespace {

constexpr const char* kUsage =
    "usage: mailctl [--socket PATH] [--wait SECONDS] [--json] [COMMAND...]\n"
    "  Sends each COMMAND (or each line of standard input) to mailhost and prints the replies.\n"
    "  The socket is ~/Library/Mail/mailhost.sock; --wait gives a starting host that long to\n"
    "  open it or to take the connection when it is busy (default 10 seconds); after \"quit\",\n"
    "  as long for the host to end.\n"
    "  \"mailctl help\" lists the host's commands and the scripting terms with what each takes\n"
    "  (\"mailctl help <command>\" one command): as lines on a terminal, else (or with --json) as\n"
    "  the host's JSON reply.\n"
    "  Exit status: 0 when every reply is ok (one with a \"warning\" too: its work was done), 1 when\n"
    "  one is not, 2 when no host answers.\n";

constexpr const char* kStartHost = "to start one: `mailhost &`, which serves $HOME's mail library";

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
        // A starting host takes connections a fraction of a second after its launch: a longer
        // pause would keep a waiting caller up to that long after the host is ready.
        pause = std::min(pause * 2, std::chrono::milliseconds(5));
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

// The process at the other end of a connected socket; 0 when unknown.
pid_t peerOf(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 ? credentials.pid : 0;
}

// Waits until the process has ended, at most `seconds`; true when it has.
bool waitForEnd(pid_t pid, double seconds) {
    const int pidFD = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFD < 0) return errno == ESRCH;
    pollfd ended{pidFD, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&ended, 1, static_cast<int>(seconds * 1000));
    } while (ready < 0 && errno == EINTR);
    ::close(pidFD);
    return ready > 0;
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
        const bool hasValue = i + 1 < argc;
        if (arg == "--socket" && hasValue) {
            socketPath = argv[++i];
        } else if (arg == "--wait" && hasValue) {
            const std::string text = argv[++i];
            char* end = nullptr;
            waitSeconds = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(waitSeconds >= 0 && waitSeconds <= 86400)) {
                std::fprintf(stderr, "mailctl: --wait takes a number of seconds from 0 to 86400, not \"%s\"\n%s",
                             text.c_str(), kUsage);
                return 2;
            }
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            // Asked for, the usage is the answer (no command is sent).
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!arg.empty() && arg[0] == '-' && commands.empty()) {
            // No command starts with "-": an option mailctl does not know (or one without its value).
            const bool known = arg == "--socket" || arg == "--wait";
            std::fprintf(stderr, "mailctl: %s%s\n%s", known ? "no value after " : "unknown option ", arg.c_str(),
                         kUsage);
            return 2;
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
    // No socket yet: a host may be starting, so the wait goes on, but a person at a terminal is
    // told at once what is awaited and how to start one (a script that started the host itself
    // gets no such line in its output).
    if (struct stat st{}; waitSeconds > 0 && ::isatty(STDERR_FILENO) && ::stat(socketPath.c_str(), &st) != 0)
        std::fprintf(stderr, "mailctl: no host is running on %s; waiting up to %g s for one to start (%s)\n",
                     socketPath.c_str(), waitSeconds, kStartHost);
    int fd = connectTo(socketPath, deadline);
    if (fd < 0) {
        std::fprintf(stderr, "mailctl: no host answers on %s; %s\n", socketPath.c_str(), kStartHost);
        return 2;
    }
    // The next command ("" at the end).
    size_t next = 0;
    auto nextCommand = [&](std::string& line) {
        if (!fromInput) {
            if (next >= commands.size()) return false;
            line = commands[next++];
            return true;
        }
        while (std::getline(std::cin, line))
            if (line.find_first_not_of(" \t\r") != std::string::npos) return true;
        return false;
    };
    int status = 0;
    bool quitAnswered = false;
    std::string buffer, line, reply;
    auto print = [&](const std::string& command, const std::string& text) {
        const bool help = command == "help" || command.rfind("help ", 0) == 0;
        if (!(forPeople && help && (printHelpForPeople(text, stdout) || printHelpRefusalForPeople(text, stderr))))
            std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        const bool ok = text.rfind("{\"ok\":true", 0) == 0;
        if (!ok) status = 1;
        const size_t first = command.find_first_not_of(" \t\r"), last = command.find_last_not_of(" \t\r");
        if (ok && first != std::string::npos && command.substr(first, last - first + 1) == "quit") quitAnswered = true;
    };
    // The connection's end; after an answered quit, the host's too.
    auto finish = [&] {
        const pid_t host = quitAnswered ? peerOf(fd) : 0;
        ::close(fd);
        if (host > 0 && !waitForEnd(host, waitSeconds)) {
            std::fprintf(stderr, "mailctl: the host had not ended %g s after it answered quit\n", waitSeconds);
            return 1;
        }
        return status;
    };
    auto wentAway = [&] {
        std::fprintf(stderr, "mailctl: the host went away\n");
        if (fd >= 0) ::close(fd);
        return 2;
    };
    if (!nextCommand(line)) {
        ::close(fd);
        return 0;
    }
    // The first command alone: a host too busy to serve answers only it, then closes.
    // A host that turned the connection away may have closed it before the line went out.
    auto exchange = [&] {
        const bool written = sendLine(fd, line);
        return readLine(fd, buffer, reply) && (written || reply == kBusyReply);
    };
    bool sent = exchange();
    // Turned away unread: tried again on a new connection until the wait is over.
    while (sent && reply == kBusyReply && std::chrono::steady_clock::now() < deadline) {
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        buffer.clear();
        fd = connectTo(socketPath, deadline);
        sent = fd >= 0 && exchange();
    }
    if (!sent) return wentAway();
    print(line, reply);

    // Commands given as arguments go one at a time, each once the one before is answered: such a
    // sequence (a click, then a key) may rely on what the host finished before it answered.
    auto oneAtATime = [&] {
        while (nextCommand(line)) {
            if (!sendLine(fd, line) || !readLine(fd, buffer, reply)) return wentAway();
            print(line, reply);
        }
        return finish();
    };
    if (!fromInput) return oneAtATime();

    // The rest go out from a thread of their own while the replies are read here. At the end of
    // the commands the sending half is shut, so the host closes once it has answered them all.
    std::mutex countLock;
    size_t linesSent = 0;
    std::deque<std::string> unanswered;  // the lines sent, for how their replies are shown
    bool allSent = false;
    std::thread sender;
    try {
        sender = std::thread([&] {
            std::string more;
            while (nextCommand(more)) {
                {
                    std::lock_guard guard(countLock);
                    ++linesSent;
                    unanswered.push_back(more);
                }
                if (!sendLine(fd, more)) break;
            }
            {
                std::lock_guard guard(countLock);
                allSent = true;
            }
            ::shutdown(fd, SHUT_WR);
        });
    } catch (const std::system_error& e) {
        // No thread to spare (the process's limit): the commands go one at a time instead.
        std::fprintf(stderr, "mailctl: no thread to send from (%s); sending one command at a time\n", e.what());
        return oneAtATime();
    }
    size_t answered = 0;
    for (;;) {
        {
            std::lock_guard guard(countLock);
            if (allSent && answered == linesSent) break;
        }
        if (!readLine(fd, buffer, reply)) break;
        ++answered;
        std::string command;
        {
            std::lock_guard guard(countLock);
            if (!unanswered.empty()) {
                command = std::move(unanswered.front());
                unanswered.pop_front();
            }
        }
        print(command, reply);
    }
    // The connection ended: whether a line is left unanswered is known once the sender has seen the
    // end of the commands (a line it can no longer send counts as unanswered).
    sender.join();
    if (answered != linesSent) return wentAway();
    return finish();
}
