/*
 * Passes texts to the system log under fixed labels; assertion failures get a prefix and go the
 * same way.
 */
#include "src/foundation/CVLogFallback.h"

#include "platform/foundation/SystemLog.h"

void CVLogFallback(const std::string& text) { ns::SystemLog::log("pellmar.pluginlog", "Pellmar", text); }

void CVInternalAssertion(const std::string& file, const std::string& message) {
  CVLogFallback("*** Assertion failure in " + file + ": " + message);
}
