// The framing of an IMAP connection's input: lines, announced literals, and the failures that hand
// nothing of a half-read response on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/mail/IMAPLineReader.h"

namespace {

// A source that hands out `bytes` in pieces of at most `piece` bytes, then ends.
mail::IMAPLineReader::Source source(std::string bytes, size_t piece) {
    // Held by shared pointer because a copied callable has to share one read position; with a
    // plain member, each copy would start again at the first byte.
    auto offset = std::make_shared<size_t>(0);
    return [bytes = std::move(bytes), piece, offset](char* buffer, size_t size) -> long {
        // Once every byte is handed out the remainder is 0, so the call returns 0, which the
        // reader takes as the end of the connection.
        const size_t n = std::min({piece, size, bytes.size() - *offset});
        std::memcpy(buffer, bytes.data() + *offset, n);
        *offset += n;
        return static_cast<long>(n);
    };
}

TEST(IMAPLineReaderTest, LinesAndLiteralsComeWholeWhateverTheReadSizes) {
    const std::string response = "* 1 FETCH (UID 7 BODY[HEADER] {12}\r\nSubject: x\r\n)\r\nA1 OK done\r\n";
    // Pieces of 1 and 3 bytes split line ends and the literal across reads; 16384 delivers all 63
    // bytes at once, so the reader must keep what follows the first line for the later calls.
    for (size_t piece : {1u, 3u, 16384u}) {
        mail::IMAPLineReader reader(source(response, piece));
        const auto first = reader.readLine();
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, "* 1 FETCH (UID 7 BODY[HEADER] {12}\r\n");
        ASSERT_EQ(mail::IMAPLineReader::announcedLiteral(*first), std::optional<size_t>(12));
        // The literal is taken by count, not by line: "Subject: x" is 10 bytes and its CRLF, which
        // belongs to the literal, makes 12.
        EXPECT_EQ(reader.readBytes(12), std::optional<std::string>("Subject: x\r\n"));
        EXPECT_EQ(reader.readLine(), std::optional<std::string>(")\r\n"));
        EXPECT_EQ(reader.readLine(), std::optional<std::string>("A1 OK done\r\n"));
        EXPECT_FALSE(reader.readLine()) << "the source ended";
    }
}

TEST(IMAPLineReaderTest, AnOverlongLineAnOverLimitLiteralOrADroppedConnectionFail) {
    struct Case {
        std::string bytes;
        size_t literal;  // bytes read as a literal after the first line (0: none)
        long code;
    };
    const Case cases[] = {
        {std::string(mail::IMAPLineReader::kMaxLineLength + 1, 'x') + "\r\n", 0, 1},
        {"* 1 FETCH (BODY[] {100}\r\n", 100, 5},
        {"* 1 FETCH (BODY[] {10}\r\nabc", 10, 2},
        {"* 1 FETCH (UID", 0, 2},
    };
    for (const Case& c : cases) {
        // The literal limit is 50 here, so the announced 100 is refused with code 5, while 10 is
        // allowed but ends after "abc" with code 2.
        mail::IMAPLineReader reader(source(c.bytes, 4096), 50);
        ns::Error error;
        if (c.literal) {
            // The announcing line itself is sound and must be read first; only the literal after
            // it fails.
            ASSERT_TRUE(reader.readLine());
            EXPECT_FALSE(reader.readBytes(c.literal, &error));
        } else {
            EXPECT_FALSE(reader.readLine(&error));
        }
        EXPECT_EQ(error.code, c.code) << error.message;
        EXPECT_TRUE(reader.failed());
        EXPECT_FALSE(reader.readLine()) << "a failed reader hands on nothing more";
    }
}

TEST(IMAPLineReaderTest, OnlyALineEndingInABraceNumberAnnouncesALiteral) {
    // "{310+}" is the non-synchronizing form of a literal and announces the same length as
    // "{310}".
    const std::pair<std::string, std::optional<size_t>> cases[] = {
        {"A1 APPEND INBOX {310}\r\n", 310}, {"A1 APPEND INBOX {310+}\r\n", 310}, {"* OK {x}\r\n", std::nullopt},
        {"* OK {}\r\n", std::nullopt},      {"* OK 12}\r\n", std::nullopt},      {"* 3 EXISTS\r\n", std::nullopt},
    };
    for (const auto& [line, length] : cases) EXPECT_EQ(mail::IMAPLineReader::announcedLiteral(line), length) << line;
}

}  // namespace
