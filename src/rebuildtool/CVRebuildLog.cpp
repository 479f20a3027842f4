#include "src/rebuildtool/CVRebuildLog.h"

#include <cstdarg>
#include <cstdio>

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
    writeLine(stderr, "Error: " + text);
}
