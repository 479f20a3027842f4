/*
 * Converts between UTF-8 and modified UTF-7 by way of UTF-16 units, passing bits through a small
 * accumulator in both directions. The encoder writes each unbroken run of non-printable units as
 * one shift sequence. The decoder rejects malformed input as it reads and checks surrogate pairing
 * at the end, on the whole result.
 */
#include "platform/foundation/ModifiedUTF7.h"
#include "platform/foundation/StringCompare.h"

#include "platform/foundation/TextScanner.h"

namespace ns {
namespace {

constexpr char kModifiedUTF7Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The inverse of kModifiedUTF7Alphabet, so the two must change together; -1 marks a character
// outside it.
int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

bool isPrintable(char16_t c) { return c >= 0x20 && c <= 0x7E; }

}  // namespace

std::string encodeModifiedUTF7(std::string_view utf8) {
    const std::u16string text = utf8ToUtf16(utf8);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char16_t c = text[i];
        if (c == u'&') {
            out += "&-";
            ++i;
        } else if (isPrintable(c)) {
            out += static_cast<char>(c);
            ++i;
        } else {
            out += '&';
            uint32_t bits = 0;
            int count = 0;
            for (; i < text.size() && !isPrintable(text[i]); ++i) {
                // At most 4 bits carry over from the previous unit, so 20 bits are held at once.
                // U+00E9 yields the digits 0 and 14 with 1001 left over, which is padded below to
                // 100100 (36): "&AOk-".
                bits = bits << 16 | text[i];
                count += 16;
                while (count >= 6) {
                    count -= 6;
                    out += kModifiedUTF7Alphabet[bits >> count & 63];
                }
                bits &= (1u << count) - 1;
            }
            if (count > 0) out += kModifiedUTF7Alphabet[bits << (6 - count) & 63];
            out += '-';
        }
    }
    return out;
}

std::optional<std::string> decodeModifiedUTF7(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!isPrintable(static_cast<unsigned char>(c))) return std::nullopt;
        if (c != '&') {
            out += static_cast<char16_t>(c);
            ++i;
            continue;
        }
        ++i;
        if (i < text.size() && text[i] == '-') {
            out += u'&';
            ++i;
            continue;
        }
        uint32_t bits = 0;
        int count = 0;
        bool closed = false;
        bool any = false;
        for (; i < text.size(); ++i) {
            if (text[i] == '-') {
                closed = true;
                ++i;
                break;
            }
            const int v = valueOf(text[i]);
            if (v < 0) return std::nullopt;
            any = true;
            bits = bits << 6 | static_cast<uint32_t>(v);
            count += 6;
            // Fewer than 16 bits are pending before each digit, so one digit completes at most one
            // unit and leaves up to 5 bits.
            if (count >= 16) {
                count -= 16;
                out += static_cast<char16_t>(bits >> count & 0xFFFF);
                bits &= (1u << count) - 1;
            }
        }
        // Only zero padding shorter than a digit may remain: "&AOk-" holds 18 bits, one unit plus
        // 2 zeros, while "&AO-" stops at 12 bits and is refused.
        if (!closed || !any || count >= 6 || bits != 0) return std::nullopt;
    }
    // Surrogates must pair up.
    for (std::size_t k = 0; k < out.size(); ++k) {
        const char16_t u = out[k];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 >= out.size() || out[k + 1] < 0xDC00 || out[k + 1] > 0xDFFF) return std::nullopt;
            ++k;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return utf16ToUtf8(out);
}

}  // namespace ns
