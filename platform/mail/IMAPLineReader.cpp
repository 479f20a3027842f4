/*
 * Cuts a byte source into lines and literals over one buffer. readLine() and readBytes() both take
 * from start_ onward and call fill() when the buffer holds too little, so bytes read past a line's
 * end serve the next call. The caller passes a line to announcedLiteral() and, if that gives a
 * length, must call readBytes() with it before the next readLine().
 */
#include "platform/mail/IMAPLineReader.h"

#include <cerrno>
#include <cstring>

namespace mail {

IMAPLineReader::IMAPLineReader(Source source, size_t maxLiteral)
    : source_(std::move(source)), maxLiteral_(maxLiteral) {}

std::optional<std::string> IMAPLineReader::fail(ns::Error* error, long code, const std::string& message) {
    failed_ = true;
    if (error) *error = ns::Error{"mail.IMAPLineReader", code, message};
    return std::nullopt;
}

bool IMAPLineReader::fill(ns::Error* error) {
    if (ended_) return false;
    // Dropping consumed bytes only once they make up half the buffer saves moving the rest on each
    // refill. It changes start_, so callers must keep offsets relative to it.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    char chunk[16384];
    long n = 0;
    do {
        n = source_(chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        ended_ = true;
        if (n < 0 && error) *error = ns::Error{"mail.IMAPLineReader", 3, std::strerror(errno)};
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> IMAPLineReader::readLine(ns::Error* error) {
    if (failed_) return fail(error, 4, "the connection failed before");
    size_t searched = 0;  // from start_, which a refill may move
    for (;;) {
        const size_t newline = buffer_.find('\n', start_ + searched);
        if (newline != std::string::npos) {
            if (newline + 1 - start_ > kMaxLineLength) break;
            std::string line = buffer_.substr(start_, newline + 1 - start_);
            start_ = newline + 1;
            return line;
        }
        if (buffer_.size() - start_ > kMaxLineLength) break;
        // The bytes searched so far hold no newline, so the next search starts behind them.
        searched = buffer_.size() - start_;
        ns::Error readError;
        if (!fill(&readError))
            return fail(
                error, 2,
                "the connection ended inside a line" + (readError.message.empty() ? "" : ": " + readError.message));
    }
    return fail(error, 1, "a response line longer than " + std::to_string(kMaxLineLength) + " bytes");
}

std::optional<std::string> IMAPLineReader::readBytes(size_t n, ns::Error* error) {
    if (failed_) return fail(error, 4, "the connection failed before");
    // Checked before any reading, so an oversized length never makes the buffer grow.
    if (n > maxLiteral_) return fail(error, 5, "a literal of " + std::to_string(n) + " bytes is over the limit");
    while (buffer_.size() - start_ < n) {
        ns::Error readError;
        if (!fill(&readError)) return fail(error, 2, "the connection ended inside a literal");
    }
    std::string bytes = buffer_.substr(start_, n);
    start_ += n;
    return bytes;
}

// Works backwards from the line's end: for "x {12+}" with CRLF it passes the CRLF, "}" and "+",
// collects "12" and requires "{" before it; "{}" gives nullopt. The limit of 18 digits keeps
// std::stoull in range.
std::optional<size_t> IMAPLineReader::announcedLiteral(const std::string& line) {
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    if (end < 3 || line[end - 1] != '}') return std::nullopt;
    size_t i = end - 1;
    if (i > 0 && line[i - 1] == '+') --i;
    size_t digitsEnd = i;
    while (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9') --i;
    if (i == digitsEnd || i == 0 || line[i - 1] != '{' || digitsEnd - i > 18) return std::nullopt;
    return static_cast<size_t>(std::stoull(line.substr(i, digitsEnd - i)));
}

}  // namespace mail
