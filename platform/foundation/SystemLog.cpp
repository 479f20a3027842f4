#include "platform/foundation/SystemLog.h"

#include <cstdio>
#include <cstdlib>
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
    if (std::getenv("CORVANE_SYSLOG_STDERR")) std::fprintf(stderr, "%s\n", line.c_str());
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

}  // namespace ns
