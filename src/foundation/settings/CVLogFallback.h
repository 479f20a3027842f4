#pragma once
// The one internal log call of the host-bridging code (method replacement, class lookup). It goes
// to the system log until the plug-in logger takes it over; callers do not care which.
#include <string>

void CVLogFallback(const std::string& text);

// An internal assertion ("*** Assertion failure in <file>: <message>"): logged, never fatal; the
// caller skips the one thing that failed.
void CVInternalAssertion(const std::string& file, const std::string& message);
