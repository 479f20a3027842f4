#pragma once
// The emulated OS release as the host classes see it: the minor number of "ProductVersion" in the
// system root's SystemVersion.plist (13 for 10.13.6; 13 when the file is missing or unreadable).
// Host methods that exist only on some releases check it at call time, so calling a variant of
// another release fails as it would on that system: with objc::UnrecognizedSelector.
#include <string>

namespace mail {

int hostOSMinorVersion();
// Forget the cached release (tests that write another SystemVersion.plist under the same root).
void resetHostOSVersionForTesting();

// Throws objc::UnrecognizedSelector naming the selector when the emulated release lies outside
// [minMinor, maxMinor].
void requireHostOS(const char* selector, int minMinor, int maxMinor = 99);

}  // namespace mail
