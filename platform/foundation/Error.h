#pragma once
// An error handed back through an optional out argument, as the platform's error objects are:
// a domain ("NSCocoaErrorDomain", "NSPOSIXErrorDomain", a subsystem's own), a code and a message.
#include <string>

namespace ns {

struct Error {
    std::string domain;
    long code = 0;
    std::string message;
};

// Fills *error when the caller asked for one (error may be null). Always returns false so a
// failing function can `return setError(error, ...);`.
inline bool setError(Error* error, std::string domain, long code, std::string message) {
    if (error) *error = Error{std::move(domain), code, std::move(message)};
    return false;
}

// Domains used by the kernel.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";

}  // namespace ns
