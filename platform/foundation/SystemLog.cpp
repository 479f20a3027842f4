#include "platform/foundation/SystemLog.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace ns {

namespace {

struct LogState {
    std::mutex mutex;
    std::deque<std::string> lines;
    // Shared so a sink being replaced while another thread calls it stays alive for that call.
    std::shared_ptr<std::function<void(const std::string&)>> sink;
};

LogState& state() {
    static auto* s = new LogState;  // never freed: threads may log during process exit
    return *s;
}

// -1: as $CORVANE_SYSLOG_STDERR says; 0 or 1: as the program set it.
std::atomic<int> gEchoChoice{-1};

bool echoesToStandardError() {
    const int choice = gEchoChoice.load(std::memory_order_relaxed);
    if (choice >= 0) return choice == 1;
    const char* variable = std::getenv("CORVANE_SYSLOG_STDERR");
    return variable && std::strcmp(variable, "0") != 0;
}

// One line to standard error with SIGPIPE held back on this thread: a pipe whose reader has gone
// fails the write instead of ending the process.
void echoLogLine(const std::string& line) {
    sigset_t pipeSignal, saved, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (!pendingBefore) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {}
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

void SystemLog::log(const std::string& subsystem, const std::string& category, const std::string& message) {
    std::string line = subsystem + " [" + category + "] " + message;
    std::shared_ptr<std::function<void(const std::string&)>> sink;
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.lines.push_back(line);
        while (s.lines.size() > kCapacity) s.lines.pop_front();
        sink = s.sink;
    }
    if (echoesToStandardError()) echoLogLine(line);
    if (sink) (*sink)(line);
}

std::vector<std::string> SystemLog::capturedLines() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return {s.lines.begin(), s.lines.end()};
}

void SystemLog::clearCaptured() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lines.clear();
}

void SystemLog::setSink(std::function<void(const std::string&)> sink) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = sink ? std::make_shared<std::function<void(const std::string&)>>(std::move(sink)) : nullptr;
}

void SystemLog::setEchoToStandardError(bool echo) { gEchoChoice.store(echo ? 1 : 0, std::memory_order_relaxed); }

}  // namespace ns
