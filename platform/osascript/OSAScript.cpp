/*
 * Sends a one-line JSON request to another application's Unix-domain socket and turns the one-line
 * answer into a value or an error text. sendRequest makes the whole exchange on a connection of
 * its own, which Application::get and both AppleScript steps build on. Compiling asks the target
 * for its dictionary and remembers the target; execute compiles again when given a different one.
 */
#include "platform/osascript/OSAScript.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/application/Workspace.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/SystemRoot.h"

namespace osascript {

namespace {

// Closes the socket on each way out of sendRequest. It needs a single owner, as a copy would close
// the same descriptor again.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A stream socket may take only part of the bytes, so the loop goes on from `done`.
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that could end the
        // process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string scriptingFolder() { return ns::homeDirectory() + "/Library/Caches/corvane-scripting"; }

std::string socketPathForBundleIdentifier(const std::string& bundleIdentifier) {
    return scriptingFolder() + "/" + bundleIdentifier + ".sock";
}

std::optional<ns::Value> sendRequest(const std::string& bundleIdentifier, const ns::Dictionary& request,
                                     std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return std::nullopt;
    };
    // The identifier becomes a file name, so a slash or leading dot, as in "../x", is refused. The
    // empty test comes first because [0] is read last.
    if (bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos || bundleIdentifier[0] == '.')
        return fail("no application with that identifier");
    const std::string path = socketPathForBundleIdentifier(bundleIdentifier);
    sockaddr_un address{};
    // >= leaves room for the terminating zero copied below.
    if (path.size() >= sizeof(address.sun_path)) return fail("socket path too long");
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0 || ::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("application isn't running");
    ucred peer{};
    socklen_t length = sizeof peer;
    // Checked before sending, so the request doesn't reach another user's process.
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid())
        return fail("the application runs as another user");
    if (!sendAll(socket.fd, ns::toJSON(ns::Value(request)) + "\n")) return fail("application isn't running");
    // One deadline covers the whole answer; an answer arriving in small pieces doesn't extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kScriptTimeoutSeconds);
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a millisecond rounds to 0 and counts as late. A negative timeout would make
        // poll wait without end.
        if (left.count() <= 0) return fail("the application did not answer in time");
        pollfd p{socket.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return fail("the application did not answer in time");
        char chunk[4096];
        const ssize_t n = ::recv(socket.fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("the application ended the connection");
        answer.append(chunk, static_cast<size_t>(n));
        // Tested after appending, so the buffer exceeds the limit by at most one chunk.
        if (answer.size() > kMaxAnswerBytes) return fail("the application's answer is too long");
    }
    answer.resize(answer.find('\n'));
    const auto parsed = ns::parseJSON(answer);
    if (!parsed || !parsed->isDictionary()) return fail("the application's answer is no JSON object");
    const ns::Dictionary& reply = parsed->asDictionary();
    auto ok = reply.find("ok");
    // A missing or non-boolean "ok" counts as failure too.
    if (ok == reply.end() || !ok->second.isBool() || !ok->second.asBool()) {
        auto why = reply.find("error");
        return fail(why != reply.end() && why->second.isString() ? why->second.asString() : "failed");
    }
    auto result = reply.find("result");
    // Success without a "result" gives an empty value, distinct from the nullopt of a failure.
    return result == reply.end() ? ns::Value() : result->second;
}

std::shared_ptr<Application> Application::withBundleIdentifier(const std::string& bundleIdentifier) {
    for (const auto& app : ns::Workspace::runningApplications())
        if (app.bundleIdentifier == bundleIdentifier)
            return std::shared_ptr<Application>(new Application(bundleIdentifier));
    return nullptr;
}

bool Application::isRunning() const {
    for (const auto& app : ns::Workspace::runningApplications())
        if (app.bundleIdentifier == bundleIdentifier_) return true;
    return false;
}

std::optional<ns::Value> Application::get(const std::string& path, std::string* error) const {
    return sendRequest(bundleIdentifier_, {{"verb", ns::Value("get")}, {"path", ns::Value(path)}}, error);
}

bool AppleScript::compile(const Application& target, std::string* error) {
    // Cleared first, so a failed compile leaves the script uncompiled even if an earlier one
    // succeeded.
    target_.reset();
    if (source_.empty()) {
        if (error) *error = "empty script";
        return false;
    }
    // The source isn't sent here, so errors in the script itself show only when it runs.
    if (!sendRequest(target.bundleIdentifier(), {{"verb", ns::Value("dictionary")}}, error)) return false;
    target_ = target.bundleIdentifier();
    return true;
}

std::optional<ns::Value> AppleScript::execute(const Application& target, std::string* error) {
    // An empty target_ differs from any identifier, so a first run and a change of application
    // both compile.
    if (target_ != target.bundleIdentifier() && !compile(target, error)) return std::nullopt;
    return sendRequest(target.bundleIdentifier(), {{"verb", ns::Value("run")}, {"source", ns::Value(source_)}}, error);
}

}  // namespace osascript
