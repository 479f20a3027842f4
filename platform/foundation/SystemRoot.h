#pragma once
// The emulated system: where "/System/..." and the host application's files are read from, and
// the user's home. CORVANE_SYSTEM_ROOT names the root when set; otherwise the build's default root
// (macOS 10.13.6 with Mail build 3445.9.1) serves.
#include <string>

namespace ns {

// The root folder of the emulated system, without a trailing slash.
std::string systemRoot();

// An absolute system path ("/System/Library/CoreServices/SystemVersion.plist") under the root.
std::string systemPath(const std::string& absolutePath);

// Path of the host mail program's main bundle (its Contents/Info.plist lives below it).
std::string hostMainBundlePath();

// The user's home folder: $HOME, without a trailing slash.
std::string homeDirectory();

}  // namespace ns
