#pragma once
// The plug-in logger: one log for every plug-in of the maker inside the host process.
//
// The logger is not found through a global of the plug-in. The first plug-in to register puts
// its logger on the host's application object (slot "mailPluginLogger") and gives the application
// class the method "pluginLogger"; every log call asks the application object for it. A plug-in
// with a newer logger (higher loggerVersion) replaces an older one; otherwise the registered
// logger serves everyone.
//
// A line goes at once to the system log (subsystem "pellmar.pluginlog", category "Pellmar") on the
// caller's thread, and in call order, on the logger's own serial queue, to
// ~/Library/Mail/PluginLogs/pluginConsole.log and to an in-memory copy. Each newly started logger
// starts the file again with a header. The call site of a line (its function and line number,
// "CVDBController::write:120") is written to the file only, the log for developers: the system log
// and the in-memory copy, which the console window and the viewer's log sheet show, carry the
// prefix without it ("[CV_logSQLUpdates] wrote 3 rows").
//
// This is the one way code logs: there is no second logging call. Whether a line is wanted is
// decided at the call site, before the call, by one of four gates. Use the macros at the end of
// this header:
//   CVLog(kLogSQLUpdates, "wrote %d rows", n);   // when the setting "logSQLUpdates" is on
//   CVLogBug(1202, "sorted %s", name.c_str());    // when this is the build of bug 1202
//   CVLogBranch("bugs/1202", "...");              // when the build branch is exactly that
//   CVLogAlways("database opened at %s", path.c_str());
// Formats are printf formats (checked by the compiler); pass texts as .c_str().
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/foundation/settings/CVBuildInfo.h"

namespace ns {
class OperationQueue;
}

// What any logger in the application object's slot answers, whichever plug-in brought it.
class PXPluginLogger {
public:
    virtual ~PXPluginLogger() = default;
    // The logging entry of all code: builds the prefix "[plugin_logKey:branch 🐞 #bug] function:line\n"
    // and hands prefix + message to the outputs. logKey and branch may be null (none); bug 0 = none;
    // function null = no second prefix part; lineNumber 0 = no ":line".
    virtual void vlogForPlugin(const char* plugin, const char* logKey, const char* branch, int64_t bug,
                               const char* file, const char* function, int64_t lineNumber, const char* format,
                               va_list args) = 0;
    // A finished text, without any prefix.
    virtual void logString(const std::string& text) = 0;
    // The in-memory log shown by the console window.
    virtual std::string consoleLog() = 0;
    virtual void showConsoleWindow() = 0;
    // Loggers of version 1 or later answer their version; older ones answer nothing (treated as 0).
    virtual std::optional<uint64_t> loggerVersion() const { return std::nullopt; }

    void logForPlugin(const char* plugin, const char* logKey, const char* branch, int64_t bug, const char* file,
                      const char* function, int64_t lineNumber, const char* format, ...)
        __attribute__((format(printf, 9, 10)));
    // log: — formats and hands the text on without a prefix.
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

class CVLogger : public PXPluginLogger, public std::enable_shared_from_this<CVLogger> {
public:
    static constexpr uint64_t kLoggerVersion = 2;
    static constexpr int64_t kVersion = 20180118;

    // Registers this plug-in's logger on the application object. Must run on the main thread.
    // Returns the logger when it was the first to register; nullptr when another logger was
    // already there (replaced when older than this one, kept otherwise).
    static std::shared_ptr<CVLogger> registerAsPluginLogger();
    // This plug-in's one logger, started on first call (deletes the previous run's file).
    static std::shared_ptr<CVLogger> sharedLogger();
    static uint64_t classLoggerVersion() { return kLoggerVersion; }

    // Starts a logger: log folder, fresh file with the header, exception handler. Prefer
    // sharedLogger(); tests make their own to check what a newly started logger does.
    CVLogger();
    ~CVLogger() override;

    void vlogForPlugin(const char* plugin, const char* logKey, const char* branch, int64_t bug, const char* file,
                       const char* function, int64_t lineNumber, const char* format, va_list args) override;
    void logString(const std::string& text) override;
    std::string consoleLog() override;
    void showConsoleWindow() override;
    std::optional<uint64_t> loggerVersion() const override { return kLoggerVersion; }
    int64_t version() const { return kVersion; }

    // Blocks until every line handed over so far is in the file and the in-memory log.
    void waitUntilWritten();

    // Properties.
    bool logToConsole() const { return logToConsole_; }
    void setLogToConsole(bool on) { logToConsole_ = on; }
    bool logLine() const { return logLine_; }
    void setLogLine(bool on) { logLine_ = on; }
    std::optional<std::string> logPath() const;
    uint64_t osVersion() const { return osVersion_; }
    // Shown by the console window when it exists (set by the window code).
    void setConsoleRefresh(std::function<void()> refresh);
    // The console window's objects, kept by the interface layer on the logger they belong to.
    std::shared_ptr<void> consoleInterface() const;
    void setConsoleInterface(std::shared_ptr<void> objects);

    // Builds the line prefix exactly as logForPlugin does.
    static std::string prefix(const char* plugin, const char* logKey, const char* branch, int64_t bug,
                              const char* function, int64_t lineNumber, bool withLine = true);

    // The process's uncaught-exception handler: logs "<description>\nCallStack:\n<frames>" through
    // the application object's pluginLogger. Returns normally.
    static void exceptionHandler(std::exception_ptr exception);
    // Installs the terminate handler and the fatal-signal handlers that call it.
    static void installExceptionHandler();

    // Tests: forget this plug-in's shared logger and the application object's slot.
    static void resetForTesting();

private:
    // `text` goes to the file; `shown` (the same without the call site) to the system log and the
    // in-memory log that the console window and the log sheet show.
    void writeLine(const std::string& text, const std::string& shown);
    void appendToFile(const std::string& text, const std::string& shown, double timestamp);

    std::atomic<bool> logToConsole_{true};
    std::atomic<bool> logLine_{true};
    std::shared_ptr<ns::OperationQueue> logQueue_;
    std::optional<std::string> logPath_;
    uint64_t osVersion_ = 0;
    mutable std::mutex memoryMutex_;
    std::string log_;
    std::function<void()> consoleRefresh_;
    std::shared_ptr<void> consoleInterface_;
};

// The logger registered on the application object (its "pluginLogger"), or nullptr.
std::shared_ptr<PXPluginLogger> CVpluginLogger();

// printf-style formatting into a string.
std::string CVStringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string CVStringWithFormatV(const char* format, va_list args);

// Gates used by the macros.
bool CVLogKeyIsOn(const char* logKey);

// A line in the host's own log, as NSLog writes it (the plug-in's logger sends lines there on older
// systems and reports its own troubles there).
void CVNSLog(const std::string& text);
// "Class::method" out of a compiler's pretty function name.
std::string CVShortFunctionName(const char* prettyFunction);

// The one logging front of all code: sends one line to the registered logger (logForPlugin), or,
// when none is registered yet (early start-up, the rebuild tool), writes the same prefixed line to
// the system log. Prefer the macros below; call it directly only for a line without a call site
// (function null, line 0), such as a line another logger has already formatted.
void CVLogForPlugin(const char* plugin, const char* logKey, const char* branch, int64_t bug, const char* file,
                    const char* function, int64_t lineNumber, const char* format, ...)
    __attribute__((format(printf, 8, 9)));

#define CV_LOG_SITE_(logKey, branch, bug, ...)                                                                  \
    CVLogForPlugin("CV", (logKey), (branch), (bug), __FILE__, CVShortFunctionName(__PRETTY_FUNCTION__).c_str(), \
                   __LINE__, __VA_ARGS__)

// A log-key line: written when the setting named by logKey reads as true.
#define CVLog(logKey, ...)                                                         \
    do {                                                                           \
        if (CVLogKeyIsOn(logKey)) CV_LOG_SITE_((logKey), nullptr, 0, __VA_ARGS__); \
    } while (0)
// A bug line: written only in the build of that bug number.
#define CVLogBug(bugNumber, ...)                                                                    \
    do {                                                                                            \
        if (CVgitBugNum() == (bugNumber)) CV_LOG_SITE_(nullptr, nullptr, (bugNumber), __VA_ARGS__); \
    } while (0)
// A branch line: written only in a build of exactly that branch.
#define CVLogBranch(branchName, ...)                                                        \
    do {                                                                                    \
        if (CVisGitBranch(branchName)) CV_LOG_SITE_(nullptr, (branchName), 0, __VA_ARGS__); \
    } while (0)
// An always-on line.
#define CVLogAlways(...) CV_LOG_SITE_(nullptr, nullptr, 0, __VA_ARGS__)
