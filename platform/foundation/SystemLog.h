#pragma once
// The unified-log stand-in. Every line is kept in a bounded in-memory ring so tests can read what was
// logged, handed to a sink when one is set, and echoed to stderr when the program asks for it
// (setEchoToStandardError: the host does) or else when $CORVANE_SYSLOG_STDERR is set to anything
// but "0". Thread safe.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ns {

class SystemLog {
public:
    // Lines in the ring and handed to the sink have the form "<subsystem> [<category>] <message>".
    static void log(const std::string& subsystem, const std::string& category, const std::string& message);

    // The most recent lines, oldest first (at most kCapacity).
    static std::vector<std::string> capturedLines();
    static void clearCaptured();
    static constexpr size_t kCapacity = 1000;

    // A function that receives every line from now on (called on the logging thread, outside the lock);
    // an empty function removes it.
    static void setSink(std::function<void(const std::string&)> sink);

    // Whether every line also goes to standard error, whatever $CORVANE_SYSLOG_STDERR says. A
    // reader of that stream that went away (a closed pipe) costs the line, not the process.
    static void setEchoToStandardError(bool echo);
};

}  // namespace ns
