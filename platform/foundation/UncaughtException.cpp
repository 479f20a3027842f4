/*
 * Builds one log line about the exception being handled: the C++ runtime supplies its type name,
 * and a nested rethrow supplies its reason text.
 */
#include "platform/foundation/UncaughtException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "platform/foundation/SystemLog.h"

namespace ns {

void logUncaughtException(const std::string& where) {
    std::string name = "unknown exception";
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        int status = 0;
        // The demangler allocates its result with malloc, so the pointer releases it with free;
        // when demangling fails the raw mangled name is logged.
        std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
        name = status == 0 && demangled ? demangled.get() : type->name();
    }
    std::string reason;
    if (std::exception_ptr current = std::current_exception()) {
        try {
            // Rethrown to reach the object itself: what() exists on std::exception types, so a
            // thrown int leaves the reason empty.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {}
    }
    SystemLog::log("com.apple.Foundation", "exception",
                   "*** uncaught exception '" + name + "' in " + where + ", reason: '" + reason + "'; going on");
}

}  // namespace ns
