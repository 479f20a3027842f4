#pragma once
// Small conversions on texts used across the plug-in: integer texts, UUIDs, Message-ID brackets,
// IMAP modified UTF-7 for mailbox and label names, MD5 digests, and a parser for search texts
// such as `from:sales "quarterly report"`. (Colour texts live with the colour helpers.)
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// 64 characters of "1" and "0", most significant bit first (two's complement for negatives).
std::string CVStringWithBits(int64_t value);
// Decimal text.
std::string CVStringWithUInteger(uint64_t value);
// The text read as a base-10 unsigned number the way strtoull reads it: leading blanks and a
// sign allowed, reading stops at the first non-digit, 0 without a number, the largest value on
// overflow (a "-" sign wraps, as strtoull does).
uint64_t CVullValue(const std::string& text);

// The class operations of the string extension.
struct NSString_uuid {
    static std::string stringFromNSUInteger(uint64_t value);
    static std::string stringFromNSInteger(int64_t value);
    // A new UUID text: 36 characters, upper-case hexadecimal digits and hyphens.
    static std::string UUID();
};

// True for the empty text and one of spaces, tabs and line breaks only: no keyword, project or note.
bool CVIsBlank(const std::string& text);
// The first character upper-cased; " " for the empty text.
std::string CVfirstAlphaCharacter(const std::string& text);
// A Message-ID in angle brackets for the host's lookups: line breaks trimmed from both ends,
// then "<…>" unless empty or already starting with "<".
std::string CVbracketedString(const std::string& text);
// The text with every "<", ">" and carriage return removed from both ends.
std::string CVunbracketedString(const std::string& text);
// The text in IMAP modified UTF-7.
std::string encodedUTF7String(const std::string& text);
// The text decoded from IMAP modified UTF-7; nullopt when it is not valid modified UTF-7.
std::optional<std::string> decodedUTF7String(const std::string& text);
// MD5 of the UTF-8 bytes up to the first zero byte, as 32 lower-case hexadecimal digits.
std::string CVmd5(const std::string& text);
// The first min(length, 16) bytes of that digest.
std::string CVmd5DigestDataWithLength(const std::string& text, std::size_t length);
// Base64 of the Base64 of the first 9 digest bytes (16 characters).
std::string CVmd5DigestString(const std::string& text);

// The canonical search key ("keyword", "to", "from", "subject", "project", "priority",
// "tickleDate", "date", "note") whose localised key texts the text equals, case ignored.
std::optional<std::string> normalizedKey(const std::string& text);

struct CVSearchElement {
    std::string value;  // the text searched for
    std::string key;    // a canonical key, or "term"
    std::string text;   // the raw part of the search text that gave it, leading blanks included
    friend bool operator==(const CVSearchElement&, const CVSearchElement&) = default;
};
// Splits a search text into elements: `key:value`, `key:"quoted value"`, words and quoted
// phrases; unknown keys give "term" elements with the value.
std::vector<CVSearchElement> parseSearchString(const std::string& text);
