#pragma once
// The running macOS release and Mail build, read once from the emulated system
// (/System/Library/CoreServices/SystemVersion.plist and Mail's Info.plist under the system root).
#include <cstdint>
#include <string>

// The OS minor release: the second component of ProductVersion (12 on 10.12.6); 0 without one.
int64_t CV_OSVersion();

// ProductVersion without its first three characters, read as a single-precision number and
// widened (10.12.6 → 12.6f, 10.11.1 → 11.1f, which is a little above the double 11.1).
double CV_OSFullVersion();

// Mail's build: the leading integer of CFBundleVersion (3445 for 3445.9.1); 0 without digits.
int64_t CV_MailVersion();

// ProductVersion as the system file has it now ("" when unreadable); not cached.
std::string CVReadProductVersion();

// Forgets the cached values so that a test can emulate another system.
void CVResetVersionsForTesting();
