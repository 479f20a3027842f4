/*
 * Sends log lines to a file, the system log and an in-memory text for the console window, and
 * records fatal errors. CVLogForPlugin asks the application object for its logger and falls back
 * to the system log when there is none. The logger formats on the calling thread, then a queue
 * that runs one operation at a time appends to the file and the in-memory text. The registered
 * logger lives in an associated value on the application object, where registration replaces an
 * older version. Constructing a logger removes the previous log file, writes a header and installs
 * the terminate and signal handlers.
 */
#include "src/foundation/settings/CVLogger.h"

#include "src/foundation/settings/CVConsoleServices.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <typeinfo>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/Send.h"
#include "src/foundation/settings/CVApplicationObject.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVKeptDefaults.h"
#include "src/foundation/settings/CVPaths.h"

namespace {

constexpr const char* kLogSubsystem = "pellmar.pluginlog";
constexpr const char* kLogCategory = "Pellmar";
constexpr const char* kLadyBeetle = "\xF0\x9F\x90\x9E";  // U+1F41E

// Registering the same selector name gives the same pointer each time, so the pointer can serve as
// the key of the associated value without a shared variable.
const void* loggerSlotKey() { return objc::sel_registerName("mailPluginLogger"); }

std::string orNull(const ns::Value& v) { return v.isNull() ? "(null)" : v.stringValue(); }

// The slot of the application object; empty when nothing is registered.
std::shared_ptr<PXPluginLogger> registeredLogger() {
    objc::Object* app = CVApplicationObject();
    if (!app) return nullptr;
    return objc::associatedValue<std::shared_ptr<PXPluginLogger>>(app, loggerSlotKey()).value_or(nullptr);
}

void setRegisteredLogger(std::shared_ptr<PXPluginLogger> logger) {
    objc::Object* app = CVApplicationObject();
    if (!app) return;
    if (logger)
        objc::objc_setAssociatedObject(app, loggerSlotKey(), std::any(std::move(logger)));
    else
        objc::objc_setAssociatedObject(app, loggerSlotKey(), std::any());
}

// Guards the shared pointer below, which is created on demand and dropped again by
// resetForTesting.
std::mutex gSharedLoggerMutex;
std::shared_ptr<CVLogger> gSharedLogger;

// The log file path kept as plain characters for the fatal-signal handler.
char gSignalLogPath[4096] = {0};

// Strips newlines at both ends, indents the following lines and ends with exactly one newline:
// "\n\na\nb\n" becomes "a\n\t\tb\n". Text that is empty or only newlines becomes a single "\n".
std::string shortenedMessage(const std::string& text) {
    size_t begin = text.find_first_not_of('\n');
    if (begin == std::string::npos) return "\n";
    size_t end = text.find_last_not_of('\n');
    std::string core = text.substr(begin, end - begin + 1);
    std::string out;
    out.reserve(core.size() + 8);
    for (char c : core) {
        out += c;
        if (c == '\n') out += "\t\t";
    }
    out += '\n';
    return out;
}

// Leaves out the first `skip` frames; passing 1 drops this function's own frame.
std::string callStackText(int skip) {
    void* frames[256];
    int count = backtrace(frames, 256);
    char** symbols = backtrace_symbols(frames, count);
    std::string text;
    for (int i = skip; symbols && i < count; ++i) {
        if (!text.empty()) text += "\n";
        text += symbols[i];
    }
    // backtrace_symbols returns one allocated block that holds the pointers and their strings, so
    // a single free releases it all; a null result leaves the text empty.
    std::free(symbols);
    return text;
}

// write may take only part of the text, so the loop moves on by what was written. An interrupted
// call is repeated; any other failure drops the rest without a message, since the signal handler
// uses this too and has nowhere to report it.
void writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// The handler's first line per signal, written when the handler is installed: formatting and
// strsignal may allocate, which a handler that interrupted malloc must not do.
struct FatalSignalLine {
    // 0 matches none of the fatal signals, so the handler passes over an entry that has not been
    // prepared.
    int number = 0;
    char text[128] = {0};
    size_t length = 0;
};
FatalSignalLine gFatalSignalLines[std::size(kFatalSignals)];

void prepareFatalSignalHandler() {
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        FatalSignalLine& line = gFatalSignalLines[i];
        const char* name = strsignal(kFatalSignals[i]);
        const int length = std::snprintf(line.text, sizeof line.text, "Fatal signal %d (%s)\n\t\tCallStack:\n",
                                         kFatalSignals[i], name ? name : "unknown");
        // snprintf returns the length it wanted, not the length it stored, so a line cut at the
        // buffer's end counts as 127 characters. A failure gives 0, which makes the handler use
        // its general line.
        line.length = length > 0 ? std::min(static_cast<size_t>(length), sizeof line.text - 1) : 0;
        line.number = kFatalSignals[i];
    }
    // The first backtrace loads the unwinder, which allocates; later ones do not.
    void* frame = nullptr;
    backtrace(&frame, 1);
}

// Only async-signal-safe calls: the text is ready, the file is opened, written and closed by plain
// system calls, and the signal is raised again with its default action.
void fatalSignalHandler(int signalNumber) {
    static constexpr char kOtherSignal[] = "Fatal signal\n\t\tCallStack:\n";
    const char* line = kOtherSignal;
    // The terminating zero byte is not part of what gets written.
    size_t length = sizeof kOtherSignal - 1;
    for (const FatalSignalLine& prepared : gFatalSignalLines) {
        if (prepared.number != signalNumber || prepared.length == 0) continue;
        line = prepared.text;
        length = prepared.length;
    }
    void* frames[128];
    const int count = backtrace(frames, 128);
    // The path is empty when there was no user Library folder; the report then goes to standard
    // error alone.
    if (gSignalLogPath[0]) {
        int fd = ::open(gSignalLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            writeAll(fd, line, length);
            backtrace_symbols_fd(frames, count, fd);
            ::close(fd);
        }
    }
    writeAll(STDERR_FILENO, line, length);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    // Putting the default action back before the raise keeps the signal from entering this handler
    // again, and the process ends with that signal as its cause.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signalNumber, &defaultAction, nullptr);
    ::raise(signalNumber);
}

std::terminate_handler gPreviousTerminate = nullptr;

// Logs the exception first, because the handler that was installed before may not return. The
// abort covers both a missing earlier handler and one that does return, as a terminate handler
// must not.
void terminateHandler() {
    CVLogger::exceptionHandler(std::current_exception());
    if (gPreviousTerminate) gPreviousTerminate();
    std::abort();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Formatting helpers

std::string CVStringWithFormatV(const char* format, va_list args) {
    if (!format) return "";
    va_list copy;
    // The arguments may have to be walked twice, once to measure and once to write, and a va_list
    // that was used cannot be walked again, so the first pass takes a copy.
    va_copy(copy, args);
    char buffer[512];
    int needed = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (needed < 0) return "";
    // vsnprintf counts without the terminating zero: 511 characters still fit the buffer of 512,
    // while 512 need the second pass.
    if (static_cast<size_t>(needed) < sizeof buffer) return std::string(buffer, static_cast<size_t>(needed));
    // One extra byte gives vsnprintf room for its terminator; the resize below takes it off again.
    std::string out(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(needed));
    return out;
}

std::string CVStringWithFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = CVStringWithFormatV(format, args);
    va_end(args);
    return s;
}

// Asked on every save, load and file update: the thread's kept value stands while the settings
// store's generation stays, for at most a second (a change through the store is seen at once).
bool CVLogKeyIsOn(const char* logKey) { return logKey && CVKeptBoolForKey(logKey); }

// Reduces a compiler's full signature to the qualified name: "void ns::Foo<int (char)>::bar(int)"
// first loses "(int)" and then "void ", leaving "ns::Foo<int (char)>::bar". Parentheses and blanks
// inside the template brackets are passed over because the depth there is not 0.
std::string CVShortFunctionName(const char* prettyFunction) {
    if (!prettyFunction) return "";
    std::string s(prettyFunction);
    // Cut the parameter list: the first '(' at template depth 0 that is not part of "operator()".
    int depth = 0;
    size_t paren = std::string::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '<')
            ++depth;
        else if (c == '>')
            --depth;
        else if (c == '(' && depth == 0) {
            // For a call operator the first "()" belongs to the name, so both characters are
            // skipped and the next "(" opens the parameter list. Without this, "operator()(int)"
            // would be cut to "operator".
            if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && i + 1 < s.size() && s[i + 1] == ')') {
                ++i;
                continue;
            }
            paren = i;
            break;
        }
    }
    std::string head = paren == std::string::npos ? s : s.substr(0, paren);
    // Drop the return type: the last blank at template depth 0.
    depth = 0;
    // The last blank wins, so several words before the name, as in "static const char* name", all
    // go.
    size_t blank = std::string::npos;
    for (size_t i = 0; i < head.size(); ++i) {
        char c = head[i];
        if (c == '<')
            ++depth;
        else if (c == '>')
            --depth;
        else if (c == ' ' && depth == 0)
            blank = i;
    }
    return blank == std::string::npos ? head : head.substr(blank + 1);
}

// ---------------------------------------------------------------------------------------------
// PXPluginLogger

void PXPluginLogger::logForPlugin(const char* plugin, const char* logKey, const char* branch, int64_t bug,
                                  const char* file, const char* function, int64_t lineNumber, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogForPlugin(plugin, logKey, branch, bug, file, function, lineNumber, format, args);
    va_end(args);
}

void PXPluginLogger::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = CVStringWithFormatV(format, args);
    va_end(args);
    logString(text);
}

std::shared_ptr<PXPluginLogger> CVpluginLogger() {
    objc::Object* app = CVApplicationObject();
    // The method is added to the application's class at run time, by registerAsPluginLogger, so it
    // has to be tested for before it is sent.
    if (!app || !objc::respondsToSelector(app, "pluginLogger")) return nullptr;
    return objc::send<std::shared_ptr<PXPluginLogger>>(app, "pluginLogger");
}

void CVLogForPlugin(const char* plugin, const char* logKey, const char* branch, int64_t bug, const char* file,
                    const char* function, int64_t lineNumber, const char* format, ...) {
    // The format arguments are consumed by exactly one of the two branches, so neither needs a
    // copy.
    va_list args;
    va_start(args, format);
    if (auto logger = CVpluginLogger()) {
        logger->vlogForPlugin(plugin, logKey, branch, bug, file, function, lineNumber, format, args);
    } else {
        // No logger registered yet (early start-up, tools): the line still reaches the system log,
        // as the logger shows it there (without the call site).
        std::string text = CVLogger::prefix(plugin, logKey, branch, bug, function, lineNumber, false) +
                           CVStringWithFormatV(format, args);
        ns::SystemLog::log(kLogSubsystem, kLogCategory, text);
    }
    va_end(args);
}

// ---------------------------------------------------------------------------------------------
// CVLogger

std::shared_ptr<CVLogger> CVLogger::sharedLogger() {
    std::lock_guard<std::mutex> lock(gSharedLoggerMutex);
    // The constructor runs while this mutex is held, and the mutex is not recursive, so nothing
    // the constructor calls may ask for sharedLogger().
    if (!gSharedLogger) gSharedLogger = std::make_shared<CVLogger>();
    return gSharedLogger;
}

// Returns the logger only from the call that adds the "pluginLogger" method. A later call returns
// null even when it puts a newer logger in place, so null does not mean that logging is
// unavailable.
std::shared_ptr<CVLogger> CVLogger::registerAsPluginLogger() {
    if (!ns::Thread::isMainThread()) {
        // Goes straight to the system log, because a plug-in logger may not exist yet.
        CVNSLog("*** Assertion failure in PXPluginLogger: Must be called on the main thread");
        return nullptr;
    }
    objc::Object* app = CVApplicationObject();
    if (!app) return nullptr;
    if (!objc::respondsToSelector(app, "pluginLogger")) {
        auto logger = sharedLogger();
        if (!logger) return nullptr;
        // The added method reads the slot on each call, so replacing the slot's value later
        // switches all callers to the new logger without touching the method.
        objc::class_addMethod(
            objc::object_getClass(app), objc::sel_registerName("pluginLogger"),
            objc::imp([](objc::Object* self) -> std::shared_ptr<PXPluginLogger> {
                return objc::associatedValue<std::shared_ptr<PXPluginLogger>>(self, loggerSlotKey()).value_or(nullptr);
            }),
            "@16@0:8");
        setRegisteredLogger(logger);
        return logger;
    }
    auto current = registeredLogger();
    // An empty slot, or a logger that reports no version, counts as version 0. On a tie the
    // registered logger stays.
    uint64_t registeredVersion = current ? current->loggerVersion().value_or(0) : 0;
    // sharedLogger() is asked for only when it will be used, because creating the logger removes
    // the existing log file and installs the process-wide handlers.
    if (registeredVersion < kLoggerVersion) setRegisteredLogger(sharedLogger());
    return nullptr;
}

void CVLogger::resetForTesting() {
    {
        std::lock_guard<std::mutex> lock(gSharedLoggerMutex);
        // Lines already queued reach the file before the store lets go of the logger.
        if (gSharedLogger) gSharedLogger->waitUntilWritten();
        gSharedLogger.reset();
    }
    // Only the slot is emptied; the method stays on the class, so a later registration takes the
    // version path with a registered version of 0.
    setRegisteredLogger(nullptr);
}

CVLogger::CVLogger() {
    logQueue_ = std::make_shared<ns::OperationQueue>();
    // With one operation at a time, lines are appended in the order they were queued.
    logQueue_->setMaxConcurrentOperationCount(1);
    logQueue_->setName("pluginLogger.logQueue");

    // Without a user Library folder logPath_ stays unset, and lines go only to the in-memory text
    // and the system log.
    if (auto library = CVuserLibraryPath()) {
        std::string folder = *library + "/Mail/PluginLogs";
        if (!ns::fileExists(folder)) ns::createDirectory(folder, true);
        std::string path = folder + "/pluginConsole.log";
        // Each new logger starts with a fresh file. If the old one cannot be removed, the path is
        // kept all the same and new lines are appended to it.
        if (ns::fileExists(path) && !ns::removeItem(path)) CVNSLog("Could not remove existing log at path " + path);
        logPath_ = path;
        // The signal handler reads this copy, as it must not depend on a logger object that may be
        // gone or half changed. It has to be filled before the handlers are installed below.
        std::snprintf(gSignalLogPath, sizeof gSignalLogPath, "%s", path.c_str());
    }

    ns::Value system = ns::readPropertyListFile(ns::systemPath("/System/Library/CoreServices/SystemVersion.plist"))
                           .value_or(ns::Value());
    ns::Value productVersion = system["ProductVersion"];
    ns::Value productBuild = system["ProductBuildVersion"];
    const ns::Value& hostInfo = ns::Bundle::mainBundle().infoDictionary();
    std::string header = "\nLoaded Mail Version " + orNull(hostInfo["CFBundleShortVersionString"]) + " (" +
                         orNull(hostInfo["CFBundleVersion"]) + ")\nOS X Version " + orNull(productVersion) + " (" +
                         orNull(productBuild) + ")";

    std::string version = productVersion.stringValue();
    size_t dot = version.find('.');
    if (dot != std::string::npos) osVersion_ = static_cast<uint64_t>(ns::Value(version.substr(dot + 1)).integerValue());

    header += "\nInstalled Bundles:";
    std::vector<std::string> libraries;
    if (auto library = CVuserLibraryPath()) libraries.push_back(*library);
    libraries.push_back(ns::systemPath("/Library"));
    libraries.push_back(ns::systemPath("/System/Library"));
    for (const std::string& library : libraries) {
        std::string bundles = library + "/Mail/Bundles";
        ns::Error error;
        std::vector<std::string> entries = ns::contentsOfDirectory(bundles, &error);
        for (const std::string& name : entries) {
            // The length test comes first because the subtraction would wrap for a shorter name.
            // "Sample.mailbundle" passes; the bare suffix without a dot does too.
            if (name.size() < 10 || name.compare(name.size() - 10, 10, "mailbundle") != 0) continue;
            std::string resolved = ns::resolveSymlinks(bundles + "/" + name);
            // Case-sensitive file systems: the Info file is "Info.plist"; the lower-case spelling is
            // still accepted.
            auto info = ns::readPropertyListFile(resolved + "/Contents/Info.plist");
            if (!info) info = ns::readPropertyListFile(resolved + "/Contents/info.plist");
            // A bundle whose Info file cannot be read is still listed, with "(null)" in place of
            // its version.
            header += "\n\t" + resolved + " (" + orNull(info ? (*info)["CFBundleVersion"] : ns::Value()) + ")";
        }
    }

    ns::Dictionary arguments = ns::UserDefaults::argumentDomain();
    if (!arguments.empty()) {
        header += "\nLaunch Arguments:";
        for (const auto& [key, value] : arguments) header += "\n\t" + key + " = " + value.stringValue();
    }

    // The whole header is queued as one entry, so lines from other threads cannot fall in between.
    // The queue and the path must be set by now.
    logString(header);
    installExceptionHandler();

    auto found = arguments.find("showConsoleAtLaunch");
    if (found != arguments.end() && found->second.boolValue()) {
        // Runs a second later on the main queue and asks for the registered logger only then:
        // registration follows construction, and the logger in the slot may be another one. The
        // closure also holds no pointer to this object.
        ns::DispatchQueue::main()->after(1.0, [] {
            if (auto logger = CVpluginLogger()) logger->showConsoleWindow();
        });
    }
}

CVLogger::~CVLogger() {
    // Waiting in the body matters, since the members that queued operations use are destroyed only
    // after it.
    if (logQueue_) logQueue_->waitUntilAllOperationsAreFinished();
}

std::optional<std::string> CVLogger::logPath() const { return logPath_; }

void CVLogger::setConsoleRefresh(std::function<void()> refresh) {
    std::lock_guard<std::mutex> lock(memoryMutex_);
    consoleRefresh_ = std::move(refresh);
}

std::string CVLogger::prefix(const char* plugin, const char* logKey, const char* branch, int64_t bug,
                             const char* function, int64_t lineNumber, bool withLine) {
    std::string p = "[";
    p += plugin ? plugin : "(null)";
    if (logKey) p += std::string("_") + logKey;
    if (branch) p += std::string(":") + branch;
    if (bug != 0) p += std::string(" ") + kLadyBeetle + " #" + std::to_string(bug);
    p += "] ";
    if (withLine && function) {
        p += function;
        if (lineNumber != 0) p += ":" + std::to_string(lineNumber);
        p += "\n";
    }
    return p;
}

void CVLogger::vlogForPlugin(const char* plugin, const char* logKey, const char* branch, int64_t bug, const char* file,
                             const char* function, int64_t lineNumber, const char* format, va_list args) {
    // Formatted here and once only: the arguments are valid just for the duration of the call, and
    // the file line and the shown line share the result.
    const std::string message = CVStringWithFormatV(format, args);
    // The call site (function and line) is for the one who reads the code: it goes to the file,
    // not to what a person is shown (the console window, the log sheet, the system log).
    writeLine(prefix(plugin, logKey, branch, bug, function, lineNumber, logLine_) + message,
              prefix(plugin, logKey, branch, bug, function, lineNumber, false) + message);
}

void CVLogger::logString(const std::string& text) { writeLine(text, text); }

void CVLogger::writeLine(const std::string& text, const std::string& shown) {
    // Taken on the calling thread, so the stamp tells when the line was logged rather than when
    // the queue got to it.
    double timestamp = ns::Clock::now().seconds;
    if (logToConsole_) {
        if (osVersion_ < 12)
            CVNSLog(shown);
        else
            ns::SystemLog::log(kLogSubsystem, kLogCategory, shown);
    }
    // The queue keeps the file in call order; the destructor waits for it, so `this` stays valid.
    logQueue_->addOperation([this, text, shown, timestamp] { appendToFile(text, shown, timestamp); });
}

// Runs as a queued operation. The file is opened anew for each line, so a log removed in the
// meantime shows up as a missing file and is created again.
void CVLogger::appendToFile(const std::string& text, const std::string& shown, double timestamp) {
    // "yyyy-MM-dd HH:mm:ss.SSS" in the default zone, from the calendar's fields: all digits, so no
    // date formatter (and its locale data, above a megabyte of ICU paged in) is made for it.
    const ns::DateComponents at = ns::components(ns::Date{timestamp});
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d: ", at.year, at.month, at.day, at.hour,
                  at.minute, at.second, at.millisecond);
    const std::string line = stamp + shortenedMessage(text);
    if (logPath_) {
        int fd = ::open(logPath_->c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 && errno == ENOENT) {
            // Only a file that really is not there is started afresh.
            fd = ::open(logPath_->c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        } else if (fd < 0) {
            // Reported to the system log directly; sending it through this logger would queue
            // another append that could fail the same way. The line itself still joins the
            // in-memory text.
            CVNSLog("Could not open the plug-in log " + *logPath_ + ": " + std::strerror(errno));
        }
        if (fd >= 0) {
            writeAll(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    std::function<void()> refresh;
    {
        std::lock_guard<std::mutex> lock(memoryMutex_);
        // When both texts are equal, the line already built is reused. Otherwise the shown text
        // gets the same stamp, so the two outputs can be matched by time.
        log_ += shown == text ? line : stamp + shortenedMessage(shown);
        // The callback is copied under the lock and queued after it is released, so it can be
        // replaced at the same moment and may read consoleLog(), which takes this lock.
        refresh = consoleRefresh_;
    }
    if (refresh) ns::DispatchQueue::main()->async(refresh);
}

std::string CVLogger::consoleLog() {
    // The caller gets its own copy, since the queue may append to the text as soon as the lock is
    // released.
    std::lock_guard<std::mutex> lock(memoryMutex_);
    return log_;
}

void CVLogger::showConsoleWindow() {
    // The console window belongs to the interface layer; without it there is nothing to show.
    if (auto show = CVConsoleServicesSlot().get()->showConsoleWindow) show(*this);
}

std::shared_ptr<void> CVLogger::consoleInterface() const {
    std::lock_guard<std::mutex> lock(memoryMutex_);
    return consoleInterface_;
}

void CVLogger::setConsoleInterface(std::shared_ptr<void> objects) {
    std::lock_guard<std::mutex> lock(memoryMutex_);
    // Old objects whose last owner was this logger are destroyed while the lock is held, so their
    // destructors must not call consoleLog() or the other methods that take it.
    consoleInterface_ = std::move(objects);
}

CVServiceSlot<CVConsoleServices>& CVConsoleServicesSlot() {
    // A function-local static is created on first use, once even with several threads asking, so
    // the slot does not depend on the order in which globals are initialised.
    static CVServiceSlot<CVConsoleServices> slot("CVConsoleServices");
    return slot;
}

// Must not be called from an operation on this queue, which would then wait for itself to finish.
void CVLogger::waitUntilWritten() { logQueue_->waitUntilAllOperationsAreFinished(); }

void CVLogger::exceptionHandler(std::exception_ptr exception) {
    // Stays as it is when the pointer is null, which happens when terminate is called with no
    // exception being handled.
    std::string description = "unknown exception";
    if (exception) {
        try {
            // Throwing the exception again is the way to reach its type and text through an
            // exception_ptr. A std::exception is described by its type name, ": " and what().
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            description = objc::demangle(typeid(e)) + ": " + e.what();
        } catch (...) {
            description = "non-standard exception";
        }
    }
    auto logger = CVpluginLogger();
    if (!logger) return;
    // The description is passed as an argument and not as the format, so a percent sign in it is
    // printed as it stands.
    logger->log("%s\nCallStack:\n%s", description.c_str(), callStackText(1).c_str());
    // The process is about to end: let the line reach the file first.
    if (auto ours = std::dynamic_pointer_cast<CVLogger>(logger)) ours->waitUntilWritten();
}

void CVLogger::installExceptionHandler() {
    std::terminate_handler previous = std::set_terminate(terminateHandler);
    // On a second installation the previous handler is this one; storing it would make
    // terminateHandler call itself without end.
    if (previous != terminateHandler) gPreviousTerminate = previous;
    // Has to come before the sigaction calls, because the handler relies on the prepared lines and
    // on the unwinder being loaded.
    prepareFatalSignalHandler();
    struct sigaction action {};
    action.sa_handler = fatalSignalHandler;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
    // the handler ends the process instead of starting it again.
    action.sa_flags = SA_RESETHAND;
    for (int signalNumber : kFatalSignals) sigaction(signalNumber, &action, nullptr);
}

// Uses no plug-in logger, so it also works before one is registered and for errors of the logger
// itself.
void CVNSLog(const std::string& text) { ns::SystemLog::log("com.apple.mail", "NSLog", text); }
