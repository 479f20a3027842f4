/*
 * Holds two pieces of process-wide state, the argument list and the count of sudden-termination
 * disables, each behind its own mutex, and derives settings from the first. Argument pairs are
 * parsed afresh from a copy of the list at each call, so a later setArguments shows in the next
 * lookup. The standard settings start from the main bundle's preferences file and are then
 * overlaid with those pairs. Waiting for the disable count to reach zero takes one of two routes,
 * depending on the calling thread.
 */
#include "platform/foundation/ProcessInfo.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/foundation/Thread.h"

namespace ns {

namespace {
std::mutex& argumentsMutex() {
    static std::mutex m;
    return m;
}
// Hold argumentsMutex() while using the returned reference; arguments() copies the list out under
// it.
std::vector<std::string>& storedArguments() {
    static std::vector<std::string> args;
    return args;
}

struct SuddenTermination {
    std::mutex lock;
    std::condition_variable enabled;
    int disables = 0;
};
SuddenTermination& suddenTermination() {
    static auto* state = new SuddenTermination;  // used until the process ends
    return *state;
}
}  // namespace

std::vector<std::string> ProcessInfo::arguments() {
    std::lock_guard<std::mutex> lock(argumentsMutex());
    return storedArguments();
}

void ProcessInfo::setArguments(std::vector<std::string> arguments) {
    std::lock_guard<std::mutex> lock(argumentsMutex());
    storedArguments() = std::move(arguments);
}

void ProcessInfo::setArguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // A null entry becomes an empty string, so later arguments keep their positions.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    setArguments(std::move(args));
}

int ProcessInfo::processIdentifier() { return static_cast<int>(getpid()); }

void ProcessInfo::disableSuddenTermination() {
    SuddenTermination& state = suddenTermination();
    std::lock_guard<std::mutex> lock(state.lock);
    ++state.disables;
}

void ProcessInfo::enableSuddenTermination() {
    SuddenTermination& state = suddenTermination();
    {
        std::lock_guard<std::mutex> lock(state.lock);
        if (state.disables == 0) return;  // an unmatched enable changes nothing
        // Only the call that brings the count to zero wakes the waiters: from 2, the first enable
        // leaves 1 and returns here.
        if (--state.disables > 0) return;
    }
    state.enabled.notify_all();
}

int ProcessInfo::suddenTerminationDisableCount() {
    SuddenTermination& state = suddenTermination();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.disables;
}

bool ProcessInfo::waitUntilSuddenTerminationEnabled(double timeoutSeconds) {
    // The state's lock must not be held here, as the predicate takes it itself through
    // suddenTerminationDisableCount().
    if (Thread::isMainThread())
        return RunLoop::main().runUntil([] { return suddenTerminationDisableCount() == 0; }, timeoutSeconds);
    SuddenTermination& state = suddenTermination();
    std::unique_lock<std::mutex> lock(state.lock);
    return state.enabled.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                  [&state] { return state.disables == 0; });
}

Dictionary UserDefaults::argumentDomain() {
    Dictionary domain;
    std::vector<std::string> args = ProcessInfo::arguments();
    // Starts at 1 to pass over the program path.
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') continue;
        std::string key = arg.substr(1);
        const std::string& text = args[i + 1];
        // The value is consumed even if it begins with a dash, and before the duplicate check: "-a
        // -b c" gives a = "-b", and c is left without a key.
        ++i;
        if (domain.count(key)) continue;
        Value value = text;
        if (text.rfind("<", 0) == 0) {
            // Text that fails to parse stays a plain string.
            if (auto parsed = propertyListFromData(std::string_view(text))) value = *parsed;
        }
        domain.emplace(std::move(key), std::move(value));
    }
    return domain;
}

Dictionary UserDefaults::persistentDomainForName(const std::string& name) {
    std::string path = homeDirectory() + "/Library/Preferences/" + name + ".plist";
    auto value = readPropertyListFile(path);
    if (!value || !value->isDictionary()) return {};
    return value->asDictionary();
}

Dictionary UserDefaults::standardDictionaryRepresentation() {
    std::string identifier = Bundle::mainBundle().bundleIdentifier();
    Dictionary result = identifier.empty() ? Dictionary{} : persistentDomainForName(identifier);
    for (auto& [key, value] : argumentDomain()) result[key] = value;
    return result;
}

}  // namespace ns
