#pragma once
// Whether the system log captured for tests holds a line containing the fragment.
#include <string>

#include "platform/foundation/SystemLog.h"

namespace cvtest {

inline bool logged(const std::string& fragment) {
    for (const std::string& line : ns::SystemLog::capturedLines())
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace cvtest
