#pragma once
// osascript — scripts and scripting links to other applications, as a helper process reaches them.
//
// An application that can be scripted listens on a Unix-domain socket of its own,
// ~/Library/Caches/corvane-scripting/<bundle identifier>.sock (the folder is the user's, mode 0700).
// A request is one line of JSON, the answer one line of JSON:
//   {"verb":"dictionary"}                 → {"ok":true} when the application has a scripting dictionary
//   {"verb":"run","source":"<script>"}    → {"ok":true,"result":<value>} (a list is an array)
//   {"verb":"get","path":"<element path>"} → {"ok":true,"result":<tree>} (the scripting bridge's reads)
//   any failure                           → {"ok":false,"error":"<why>"}
// Both ends check that the other runs as the same user (SO_PEERCRED). An answer must come within
// kScriptTimeoutSeconds and be at most kMaxAnswerBytes long.
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace osascript {

inline constexpr double kScriptTimeoutSeconds = 10;
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// The folder of the applications' scripting sockets, and one application's socket.
std::string scriptingFolder();
std::string socketPathForBundleIdentifier(const std::string& bundleIdentifier);

// One request and its answer's "result"; nullopt with *error when the application cannot be
// reached, is another user's, does not answer in time or answers "ok": false.
std::optional<ns::Value> sendRequest(const std::string& bundleIdentifier, const ns::Dictionary& request,
                                     std::string* error);

// The scripting bridge's application object: made for a bundle identifier the workspace lists as
// running; it answers whether that application still runs at each ask.
class Application {
public:
    static std::shared_ptr<Application> withBundleIdentifier(const std::string& bundleIdentifier);
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    bool isRunning() const;
    // Reads elements by path ("folders group/lists"); the answer's tree.
    std::optional<ns::Value> get(const std::string& path, std::string* error) const;

private:
    explicit Application(std::string bundleIdentifier) : bundleIdentifier_(std::move(bundleIdentifier)) {}
    std::string bundleIdentifier_;
};

// A script: compiled against the application it addresses (which must have a scripting
// dictionary), then run there.
class AppleScript {
public:
    explicit AppleScript(std::string source) : source_(std::move(source)) {}
    bool compile(const Application& target, std::string* error);
    bool isCompiled() const { return target_.has_value(); }
    // Runs it (compiling against target first when not compiled yet).
    std::optional<ns::Value> execute(const Application& target, std::string* error);
    const std::string& source() const { return source_; }

private:
    std::string source_;
    std::optional<std::string> target_;
};

}  // namespace osascript
