#pragma once
// The update helper's log: ~/Library/Mail/PluginLogs/CVUpdaterConsole.log, started afresh with a
// header at every start, and a copy of every line in the system log. It is reached as the plug-in's
// logger is inside the host: through the application object's "pluginLogger", so code shared with
// the plug-in logs the same way. Unlike the plug-in's logger it has no switches: every call writes.
//
// File lines: "yyyy-MM-dd HH:mm:ss.SSS: " and the text, its line breaks followed by two tabs. The
// system-log copy goes out on the caller's thread (the host's own log below OS 10.12, the unified
// log "pellmar.pluginlog"/"Pellmar" from 10.12); file writes run one at a time, in call order.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "src/foundation/settings/CVLogger.h"

namespace ns {
class OperationQueue;
}

class UpdaterLogger : public PXPluginLogger, public std::enable_shared_from_this<UpdaterLogger> {
public:
    // Main thread only (elsewhere it logs "Must be called on the main thread" and answers null).
    // Creates the logger and publishes it on the application object unless a logger is published
    // there already; null then.
    static std::shared_ptr<UpdaterLogger> registerAsPluginLogger();

    // Prepares the file (the previous run's is removed) and writes the header. `appInfo` is the
    // running application's information dictionary (its versions head the log).
    explicit UpdaterLogger(const ns::Value& appInfo);
    ~UpdaterLogger() override;

    void vlogForPlugin(const char* plugin, const char* logKey, const char* branch, int64_t bug, const char* file,
                       const char* function, int64_t lineNumber, const char* format, va_list args) override;
    void logString(const std::string& text) override;
    // The whole log file; "" when it cannot be read.
    std::string consoleLog() override;
    void showConsoleWindow() override {}
    int64_t version() const { return 1; }

    bool logToConsole() const { return logToConsole_; }
    void setLogToConsole(bool on) { logToConsole_ = on; }
    bool logLine() const { return logLine_; }
    void setLogLine(bool on) { logLine_ = on; }
    const std::optional<std::string>& logPath() const { return logPath_; }
    uint64_t osVersion() const { return osVersion_; }
    // Blocks until every line handed over so far is in the file.
    void waitUntilWritten();

private:
    void appendToFile(const std::string& text, double timestamp);

    bool logToConsole_ = true;
    bool logLine_ = true;
    std::shared_ptr<ns::OperationQueue> logQueue_;
    std::optional<std::string> logPath_;
    uint64_t osVersion_ = 0;
};
