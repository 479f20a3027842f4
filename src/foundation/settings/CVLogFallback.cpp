#include "src/foundation/settings/CVLogFallback.h"

#include "src/foundation/settings/CVLogger.h"

// An always-on line of the plug-in logger; before a logger is registered it still reaches the
// system log.
void CVLogFallback(const std::string& text) {
    CVLogForPlugin("CV", nullptr, nullptr, 0, nullptr, nullptr, 0, "%s", text.c_str());
}

void CVInternalAssertion(const std::string& file, const std::string& message) {
    CVLogFallback("*** Assertion failure in " + file + ": " + message);
}
