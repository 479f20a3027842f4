#pragma once
// Splits message bytes into the tag header family's lines and everything else, read here on its
// own (not through the code under test), so that a test can compare a rewritten message with the
// one it was written from byte for byte, the tag lines taken out.
#include <cctype>
#include <string>
#include <string_view>

namespace cvtest {

struct TagHeaderLines {
    std::string rest;      // the bytes without the family's lines
    std::string tagLines;  // the family's lines as they stand, folded lines and line ends included
};

// The lines of the header block (up to its first empty line, LF or CR LF) whose field is
// "X-Corvane", "X-Corvane-TimeStamp" or "X-Corvane-Version" (any case), with their continuation
// lines, go to tagLines; every other byte stays in rest, in its order.
inline TagHeaderLines splitTagHeaderLines(std::string_view message) {
    TagHeaderLines out;
    bool inHeaders = true, inTagField = false;
    for (size_t at = 0; at < message.size();) {
        const size_t lineFeed = message.find('\n', at);
        const size_t next = lineFeed == std::string_view::npos ? message.size() : lineFeed + 1;
        const std::string_view line = message.substr(at, next - at);
        at = next;
        if (inHeaders && (line == "\n" || line == "\r\n")) inHeaders = false;
        if (!inHeaders) {
            out.rest += line;
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            (inTagField ? out.tagLines : out.rest) += line;
            continue;
        }
        std::string name(line.substr(0, line.find(':')));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        inTagField = line.find(':') != std::string_view::npos &&
                     (name == "x-corvane" || name == "x-corvane-timestamp" || name == "x-corvane-version");
        (inTagField ? out.tagLines : out.rest) += line;
    }
    return out;
}

}  // namespace cvtest
