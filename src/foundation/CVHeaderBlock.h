#pragma once
// Where the header block of whole message bytes ends. Messages on disk mix line ends: a CRLF
// block may carry a bare-LF folded line, or end with a bare LF, so the block ends at the first
// empty line whichever end each line has. A message whose lines end in a bare CR (no LF before its
// first CR CR) ends its block there.
#include <cstddef>
#include <optional>
#include <string_view>

// The length of the header block with the empty line that ends it; none when no empty line
// comes (a file of headers only).
inline std::optional<std::size_t> CVHeaderBlockEnd(std::string_view bytes) {
    if (const std::size_t pair = bytes.find("\r\r"); pair != std::string_view::npos) {
        const std::size_t lineFeed = bytes.find('\n');
        if (lineFeed == std::string_view::npos || lineFeed > pair) {
            if (bytes.front() == '\r' && (bytes.size() == 1 || bytes[1] != '\n')) return 1;  // an empty first line
            return pair + 2;
        }
    }
    std::size_t line = 0;
    while (line < bytes.size()) {
        if (bytes[line] == '\n') return line + 1;
        if (bytes.substr(line, 2) == "\r\n") return line + 2;
        const std::size_t end = bytes.find('\n', line);
        if (end == std::string_view::npos) break;
        line = end + 1;
    }
    return std::nullopt;
}

// The length of the header lines alone: the block without its empty line and without the line
// end of the last header (what a reader of "the bytes before LF LF" had in a bare-LF block).
inline std::size_t CVHeaderLinesEnd(std::string_view bytes, std::size_t blockEnd) {
    std::size_t end = blockEnd;
    for (int lineEnds = 0; lineEnds < 2 && end > 0; ++lineEnds) {
        if (bytes[end - 1] == '\n') {
            --end;
            if (end > 0 && bytes[end - 1] == '\r') --end;
        } else if (bytes[end - 1] == '\r') {
            --end;  // a block of bare-CR lines
        } else {
            break;
        }
    }
    return end;
}
