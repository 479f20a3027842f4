/*
 * Builds each output line as one string, line end included, and hands it to the stream in one
 * write followed by a flush; CVRLogError cleans its text first, while CVRLog prints its text as
 * formatted.
 */
#include "src/rebuildtool/CVRebuildLog.h"

#include <cstdarg>
#include <cstdio>

#include "platform/foundation/StringCompare.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

void writeLine(FILE* stream, const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void CVRLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = CVStringWithFormatV(format, args);
    va_end(args);
    writeLine(stdout, text);
}

void CVRLogError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = CVStringWithFormatV(format, args);
    va_end(args);
    writeLine(stderr, "Error: " + CVRebuildLineText(text));
}

std::string CVRebuildLineText(std::string_view text) {
    // The conversion already replaces what is not UTF-8.
    std::u16string units = ns::utf8ToUtf16(text);
    for (char16_t& unit : units) {
        // Testing single units is enough: these characters all lie below the surrogates, so both
        // halves of a pair are left alone.
        bool control = unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029;
        if (control) unit = 0xFFFD;
    }
    return ns::utf16ToUtf8(units);
}
