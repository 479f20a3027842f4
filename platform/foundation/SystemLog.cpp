#include "platform/foundation/SystemLog.h"

namespace ns {

void SystemLog::log(const std::string&, const std::string&, const std::string&) {}
std::vector<std::string> SystemLog::capturedLines() { return {}; }
void SystemLog::clearCaptured() {}
void SystemLog::setSink(std::function<void(const std::string&)>) {}

}  // namespace ns
