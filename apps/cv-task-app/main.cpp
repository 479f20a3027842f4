// cv-task-app: a task application for tests — it registers as a running application and answers
// scripting requests (platform/osascript) with the projects named in a file.
//
//   cv-task-app --bundle-id ID --projects FILE [--no-scripting] [--run-error]
//
// FILE (JSON, read again at every request): an array whose items are project names, or folders
// {"folder": "<name>", "lists": [<names>]}. A script run answers the names of the top level (a
// folder by its name); a "get" of "folders group/lists" answers the tree with scripting classes
// ("TheHitListList", "TheHitListFolder"). --no-scripting: no scripting dictionary (scripts do not
// compile); --run-error: every run fails. Ends on SIGTERM or SIGINT.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <thread>
#include <string>

#include "platform/application/Workspace.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Thread.h"
#include "platform/osascript/OSAScript.h"

namespace {

// An empty string stands for an option that was not given; main refuses to start until both are
// filled.
struct Options {
    std::string bundleIdentifier, projectsFile;
    bool scripting = true, runError = false;
};

// Gives an array whatever happens: a file that cannot be read, text that does not parse and JSON
// of another kind all become an empty one. Callers can therefore loop over the result unchecked,
// and a broken file looks like a task application with no projects, not like an error.
ns::Value projects(const Options& options) {
    const auto text =
        ns::readRegularFile(options.projectsFile, ns::ReadOptions{.maxBytes = ns::ReadLimit::kPropertyList});
    const auto parsed = text ? ns::parseJSON(*text) : std::nullopt;
    return parsed && parsed->isArray() ? *parsed : ns::Value(ns::Array{});
}

// Turns the file's items into dictionaries with a class, keeping their order and calling itself
// for a folder's lists. From "Home" and {"folder": "Work", "lists": ["A"]} come a list named Home
// and a folder named Work that holds a list named A. A folder without a name gets an empty one,
// and one without lists gets an empty array.
ns::Value tree(const ns::Value& items) {
    ns::Array out;
    for (const ns::Value& item : items.asArray()) {
        if (item.isDictionary()) {
            const ns::Dictionary& folder = item.asDictionary();
            auto name = folder.find("folder");
            auto lists = folder.find("lists");
            out.emplace_back(
                ns::Dictionary{{"class", ns::Value("TheHitListFolder")},
                               {"name", name == folder.end() ? ns::Value("") : name->second},
                               {"lists", lists == folder.end() ? ns::Value(ns::Array{}) : tree(lists->second)}});
        } else {
            out.emplace_back(ns::Dictionary{{"class", ns::Value("TheHitListList")}, {"name", item}});
        }
    }
    return ns::Value(out);
}

// Maps one request to one reply. Each reply carries "ok"; a failure adds "error" with the reason,
// and a successful run or get adds "result".
ns::Dictionary answer(const Options& options, const ns::Dictionary& request) {
    auto failed = [](const std::string& why) {
        return ns::Dictionary{{"ok", ns::Value(false)}, {"error", ns::Value(why)}};
    };
    auto verb = request.find("verb");
    // A verb that is missing or not a string becomes empty text, matches no branch and ends as an
    // unknown request.
    const std::string v = verb != request.end() && verb->second.isString() ? verb->second.asString() : "";
    if (v == "dictionary")
        return options.scripting ? ns::Dictionary{{"ok", ns::Value(true)}} : failed("no scripting dictionary");
    if (v == "run") {
        // Tested before the run error, so with both flags given a run reports the missing
        // dictionary.
        if (!options.scripting) return failed("no scripting dictionary");
        if (options.runError) return failed("The script failed (-1728)");
        ns::Array names;
        // Kept in a named variable because the loop walks an array inside it; a temporary could be
        // gone before the first pass.
        const ns::Value items = projects(options);
        for (const ns::Value& item : items.asArray())
            names.push_back(item.isDictionary() ? item.asDictionary().at("folder") : item);
        return {{"ok", ns::Value(true)}, {"result", ns::Value(names)}};
    }
    // Neither flag is consulted here: the tree is answered even with --no-scripting or
    // --run-error. The path must match exactly.
    if (v == "get") {
        auto path = request.find("path");
        if (path == request.end() || !path->second.isString() || path->second.asString() != "folders group/lists")
            return failed("no such element");
        return {{"ok", ns::Value(true)}, {"result", tree(projects(options))}};
    }
    return failed("unknown request");
}

// Handles one request line and sends one reply line; the caller closes the socket. Each early
// return leaves the client with a closed connection and no reply.
void serve(const Options& options, int client) {
    // Only this user's processes are answered.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return;
    std::string line;
    char chunk[4096];
    // A request may arrive in pieces, so chunks are gathered until a newline shows up or the size
    // limit is reached. The ten-second wait applies to each piece, not to the whole request.
    while (line.find('\n') == std::string::npos && line.size() < osascript::kMaxAnswerBytes) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        line.append(chunk, static_cast<size_t>(n));
    }
    if (line.find('\n') == std::string::npos) return;
    // Whatever follows the first newline is dropped, so a connection carries a single request.
    line.resize(line.find('\n'));
    const auto request = ns::parseJSON(line);
    // Valid JSON that is not an object, such as an array, gets the "not JSON" reply too.
    const ns::Dictionary reply = request && request->isDictionary()
                                     ? answer(options, request->asDictionary())
                                     : ns::Dictionary{{"ok", ns::Value(false)}, {"error", ns::Value("not JSON")}};
    const std::string bytes = ns::toJSON(ns::Value(reply)) + "\n";
    // MSG_NOSIGNAL keeps a client that has already hung up from ending the process with SIGPIPE;
    // the failed send is ignored.
    if (::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {}
}

constexpr const char* kUsage = "usage: cv-task-app --bundle-id ID --projects FILE [--no-scripting] [--run-error]\n";

// What is wrong, then the usage.
int usage(const std::string& problem) {
    std::cerr << "cv-task-app: " << problem << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--bundle-id" && i + 1 < argc)
            options.bundleIdentifier = argv[++i];
        else if (a == "--projects" && i + 1 < argc)
            options.projectsFile = argv[++i];
        else if (a == "--no-scripting")
            options.scripting = false;
        else if (a == "--run-error")
            options.runError = true;
        else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--bundle-id" || a == "--projects")
            return usage("no value after " + a);
        else
            return usage((a.rfind("-", 0) == 0 ? "unknown option " : "unexpected ") + a);
    }
    // An empty value counts as missing. When both are absent, the bundle id is the one named.
    if (options.bundleIdentifier.empty() || options.projectsFile.empty())
        return usage(options.bundleIdentifier.empty() ? "--bundle-id is needed" : "--projects is needed");
    // The id goes into the making of the socket's path, so "com.example.tasks" passes while "a/b"
    // and ".x" are refused. Reading the first character relies on the emptiness test above.
    if (options.bundleIdentifier.find('/') != std::string::npos || options.bundleIdentifier[0] == '.')
        return usage("the bundle id \"" + options.bundleIdentifier + "\" names a path, not an application");

    // Blocked before the waiter thread starts, so that it inherits the mask and sigwait can
    // collect the signals. Unblocked, their default action would end the process before it
    // unregisters and removes its socket.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    const std::string folder = osascript::scriptingFolder();
    ns::createDirectory(folder, true);
    ::chmod(folder.c_str(), 0700);
    const std::string path = osascript::socketPathForBundleIdentifier(options.bundleIdentifier);
    sockaddr_un address{};
    // One byte of sun_path is kept for the terminating nul: with the 108 bytes Linux has, a path
    // of 107 fits and one of 108 is refused.
    if (path.size() >= sizeof(address.sun_path)) {
        std::cerr << "cv-task-app: cannot listen on " << path << ": the path is " << path.size() << " bytes, over the "
                  << sizeof(address.sun_path) - 1 << " a socket's path may have (a shorter HOME gives a shorter one)\n";
        return 1;
    }
    address.sun_family = AF_UNIX;
    // The extra byte copies the nul. The unlink after it clears a socket file left by an earlier
    // run, on which bind would fail.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mask covers the bind, which creates the socket file, so group and others get no access
    // to it; the old mask is put back straight after.
    const mode_t old = ::umask(0077);
    const bool bound = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(old);
    if (!bound || ::listen(listener, 8) != 0) {
        std::cerr << "cv-task-app: cannot listen on " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    // Listening before registering: whoever sees it running can reach it.
    ns::Workspace::registerRunningApplication(options.bundleIdentifier);

    // Turns a signal into a readable descriptor, so that the loop below can wait for clients and
    // for the end in one poll. Gives the pipe's read end, or -1 on failure.
    const int signals = [&] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        // The descriptors are captured by value because the array is gone once the outer lambda
        // returns, while the thread lives on.
        if (!ns::Thread::startDetached("signal waiter", [fds, stopping] {
                int signal = 0;
                sigwait(&stopping, &signal);
                if (::write(fds[1], "x", 1) < 0) {}
            })) {
            ::close(fds[0]);
            ::close(fds[1]);
            return -1;
        }
        return fds[0];
    }();
    if (signals < 0) {
        // Nothing could end it in order: it leaves as it came, with an error.
        std::cerr << "cv-task-app: cannot wait for signals (no pipe or thread to spare)\n";
        ns::Workspace::unregisterRunningApplication(options.bundleIdentifier);
        ::unlink(path.c_str());
        ::close(listener);
        return 1;
    }
    while (true) {
        pollfd waiting[2] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at before the listener, so a stop request wins over a client that is waiting at
        // the same moment.
        if (waiting[1].revents) break;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, for example when the client has already gone, just leads back to the
        // poll.
        if (client < 0) continue;
        // Clients are served one at a time on this thread; a signal that arrives meanwhile is
        // acted on at the next poll.
        serve(options, client);
        ::close(client);
    }
    // Undoes the start in reverse: the registration goes before the socket, so the application is
    // not listed as running once it can no longer be reached.
    ns::Workspace::unregisterRunningApplication(options.bundleIdentifier);
    ::unlink(path.c_str());
    ::close(listener);
    return 0;
}
