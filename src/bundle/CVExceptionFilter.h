#pragma once
// The principal object's answer to the default exception handler's question whether an exception
// is logged. Reasons beginning "NSMutableRLEArray" or the keyed unarchiver's "incomprehensible
// archive" are let pass (NO), "### GPGMail:" gets YES; any other reason gets NO after a debug block
// (thread, its dictionary, shortened call stack) has gone to the system log.
#include <string>

inline constexpr unsigned kCVExceptionHandlingMask = 32;

bool CVExceptionShouldBeLogged(const std::string& reason, const std::string& selfDescription);
