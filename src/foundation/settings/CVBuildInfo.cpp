/*
 * Reads the build's branch and commit from the plug-in bundle, derives a bug number from the
 * branch, and filters debug messages before passing them to the plug-in's log. The build facts are
 * read on first use into one shared snapshot guarded by a mutex. MLog's switch and its two
 * filtering methods first make sure that initialize has run, once per flag, since it sets the
 * starting level and switch. Stack traces bypass the log and go to standard output.
 */
#include "src/foundation/settings/CVBuildInfo.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/KeptUntilExit.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/Value.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

// Not changed once published: callers share it through a pointer to const and may keep it across a
// reset.
struct BuildInfo {
    std::optional<std::string> branch;
    std::optional<std::string> commit;
    std::optional<std::string> bugText;
    int64_t bugNumber = 0;
};

std::mutex gBuildInfoMutex;
std::shared_ptr<const BuildInfo> gBuildInfo;

std::optional<std::string> infoString(const char* key) {
    auto bundle = ns::Bundle::bundleWithPath(CVPluginBundlePath());
    if (!bundle) return std::nullopt;
    const ns::Value& v = bundle->objectForInfoDictionaryKey(key);
    // A value of another type is treated like a missing one.
    if (!v.isString()) return std::nullopt;
    return v.asString();
}

// Read once; a reset for tests drops the cached value and the next caller reads again.
std::shared_ptr<const BuildInfo> buildInfo() {
    // Held during the whole read, so callers that arrive together wait and share one result.
    // Nothing called below may use the CVgit functions, which would lock this mutex again; that is
    // why the branch is passed as an argument.
    std::lock_guard<std::mutex> lock(gBuildInfoMutex);
    if (!gBuildInfo) {
        auto info = std::make_shared<BuildInfo>();
        info->branch = infoString("QUENBRYBuildBranch");
        info->commit = infoString("QUENBRYBuildSHA");
        info->bugText = CVbugNumStringFromBranch(info->branch);
        // A build without a bug text has number 0, so CVisGitBugNum(0) is true for it.
        info->bugNumber = info->bugText ? ns::Value(*info->bugText).integerValue() : 0;
        gBuildInfo = info;
    }
    return gBuildInfo;
}

std::atomic<int64_t> gLogLevel{0};
std::atomic<bool> gLogOn{true};
// Held by pointer because a once_flag cannot be rearmed; a reset puts a new one in its place.
std::once_flag* gMLogOnce = new std::once_flag;
std::mutex gMLogOnceMutex;

void ensureMLogInitialized() {
    std::once_flag* flag;
    {
        // Covers only the reading of the pointer. The mutex is free again while initialize runs.
        std::lock_guard<std::mutex> lock(gMLogOnceMutex);
        flag = gMLogOnce;
    }
    // Nothing that initialize calls may come back here, as a nested call_once on the same flag
    // would wait for itself.
    std::call_once(*flag, [] { MLog::initialize(); });
}

void writeStackToStdout() {
    // A deeper stack is cut off after 128 frames.
    void* frames[128];
    int count = backtrace(frames, 128);
    char** symbols = backtrace_symbols(frames, count);
    if (!symbols) return;
    for (int i = 0; i < count; ++i) std::printf("%s\n", symbols[i]);
    std::fflush(stdout);
    // backtrace_symbols returns a single block that holds the strings as well, so they must not be
    // freed one by one.
    std::free(symbols);
}

}  // namespace

// The prefix is matched in an upper-case copy and the result cut from the original, which works
// because both have the same length. "bugs/#123_fix" gives "123".
std::optional<std::string> CVbugNumStringFromBranch(const std::optional<std::string>& branch) {
    if (!branch) return std::nullopt;
    std::string upper = *branch;
    // The cast matters: toupper is undefined for the negative values a signed char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The forms with "#" must come first; otherwise "BUGS/" would match "BUGS/#12_x" and give
    // "#12".
    for (const char* prefix : {"BUGS/#", "BUGS/", "RM/#", "RM/"}) {
        std::string p(prefix);
        if (upper.rfind(p, 0) != 0) continue;
        std::string rest = branch->substr(p.size());
        size_t underscore = rest.find('_');
        if (underscore == std::string::npos) return std::nullopt;
        return rest.substr(0, underscore);
    }
    return std::nullopt;
}

std::optional<std::string> CVgitBranch() { return buildInfo()->branch; }
bool CVisGitBranch(const std::string& branch) {
    auto b = CVgitBranch();
    return b && *b == branch;
}
std::optional<std::string> CVgitBugNumString() { return buildInfo()->bugText; }
int64_t CVgitBugNum() { return buildInfo()->bugNumber; }
bool CVisGitBugNum(int64_t bug) { return CVgitBugNum() == bug; }
std::optional<std::string> CVgitCommit() { return buildInfo()->commit; }

void CVResetBuildInfoForTesting() {
    std::lock_guard<std::mutex> lock(gBuildInfoMutex);
    gBuildInfo.reset();
}

int64_t logLevel() { return gLogLevel.load(); }
// Does not run the initialisation, which sets the level itself, so a level set before the first
// MLog call that does is overwritten.
void setLogLevel(int64_t level) { gLogLevel.store(level); }

void MLog::initialize() {
    gLogOn = true;
    gLogLevel = 0;
    const char* env = std::getenv("MLogOn");
    std::string mlogOn = env ? env : "";
    if (mlogOn != "NO") {
        gLogLevel = CVDefaults::sharedDefaults().defaultForKey("corvaneDebugLogging").integerValue();
        if (gLogLevel != 0) gLogOn = true;
    }
}

void MLog::setLogOn(bool on) {
    // Has to come first, or a later initialize would overwrite the chosen value with true.
    ensureMLogInitialized();
    gLogOn = on;
}

bool MLog::logOn() {
    ensureMLogInitialized();
    return gLogOn;
}

// The keys alone decide here; neither the level nor the switch is consulted. The settings are read
// on each call, so a changed key takes effect at once.
void MLog::logForKey(const std::string& keys, const char* file, const char* function, int64_t line, const char* format,
                     ...) {
    ensureMLogInitialized();
    ns::Dictionary domain = ns::UserDefaults::persistentDomainForName("quenbry.Corvane");
    std::optional<std::string> matched;
    size_t start = 0;
    while (start <= keys.size()) {
        size_t bar = keys.find('|', start);
        std::string key = keys.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        auto it = domain.find(key);
        // A later match replaces an earlier one: for "a|b" with both turned on, the line is tagged
        // (b).
        if (it != domain.end() && it->second.boolValue()) matched = key;
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (!matched) return;
    va_list args;
    va_start(args, format);
    std::string message = CVStringWithFormatV(format, args);
    va_end(args);
    CVLogForPlugin("CV", nullptr, nullptr, 0, file, nullptr, 0, "(%s)%s line %ld\n     %s", matched->c_str(),
                   function ? function : "(null)", static_cast<long>(line), message.c_str());
}

void MLog::logWithOptions(int64_t options, const char* file, const char* function, int64_t line, const char* format,
                          ...) {
    ensureMLogInitialized();
    // The level is a bit mask. Level 6 lets options 2 through and drops options 8, while options 0
    // passes at any level and is subject to the switch alone.
    if (options != 0 && (gLogLevel.load() & options) == 0) return;
    if (!gLogOn) return;
    va_list args;
    va_start(args, format);
    // Formatted once here and then handed on through "%s", so percent signs in the finished
    // message are left alone.
    std::string message = CVStringWithFormatV(format, args);
    va_end(args);
    CVLogForPlugin("CV", nullptr, nullptr, 0, file, nullptr, 0, "%s line %ld\n     %s", function ? function : "(null)",
                   static_cast<long>(line), message.c_str());
}

void MLog::logStackTrace() {
    std::fputs("------ STACK TRACE ------\n", stderr);
    writeStackToStdout();
}

// The next MLog call that checks the flag runs initialize again, which sets the level and the
// switch anew.
void MLog::resetForTesting() {
    std::lock_guard<std::mutex> lock(gMLogOnceMutex);
    ns::keepUntilExit(gMLogOnce);  // the old flag is left behind on purpose: it may still be read
    gMLogOnce = new std::once_flag;
}

// The thread's name and dictionary go through the log, the frames straight to standard output.
void CVbacktrace(bool) {
    ns::Thread& thread = ns::Thread::current();
    CVLogAlways("-----------Backtrace ----------\nThread: %s\nThreadDictionary: %s\n", thread.name().c_str(),
                ns::Value(thread.threadDictionary()).description().c_str());
    writeStackToStdout();
}
