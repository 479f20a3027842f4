#pragma once
// The framing of an IMAP connection's input: lines (up to and including CRLF) and the literals a
// line announces at its end ("{n}" or "{n+}"), read from a byte source. Nothing is parsed beyond
// that; each line and each literal is handed on whole, so a hook can act per line. A line over
// kMaxLineLength, a literal over the reader's limit, or a source that ends inside a line or a
// literal fails the read and hands on nothing of it; after a failure the reader stays failed.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

namespace mail {

class IMAPLineReader {
public:
    static constexpr size_t kMaxLineLength = 1024 * 1024;
    static constexpr size_t kDefaultMaxLiteral = 64 * 1024 * 1024;

    // read(buffer, size) → bytes read, 0 at the end, -1 on an error.
    using Source = std::function<long(char* buffer, size_t size)>;
    explicit IMAPLineReader(Source source, size_t maxLiteral = kDefaultMaxLiteral);

    // The next line with its CRLF (a bare LF ends a line too); nullopt with *error on failure.
    std::optional<std::string> readLine(ns::Error* error = nullptr);
    // Exactly n bytes (a literal); nullopt with *error when n is over the limit or the source ends.
    std::optional<std::string> readBytes(size_t n, ns::Error* error = nullptr);
    bool failed() const { return failed_; }

    // The length a line announces for the literal that follows it, when it ends with "{n}" or "{n+}".
    static std::optional<size_t> announcedLiteral(const std::string& line);

private:
    bool fill(ns::Error* error);
    std::optional<std::string> fail(ns::Error* error, long code, const std::string& message);

    Source source_;
    size_t maxLiteral_;
    std::string buffer_;
    size_t start_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace mail
