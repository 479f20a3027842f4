/*
 * Turns text into RFC 2047 Q words and quoted-printable bodies, and turns encoded words back into
 * text. The writers convert UTF-8 to UTF-16, let CVChooseEncoding pick a charset for the whole
 * text, and escape the resulting bytes one at a time. The readers share decodeWord, which takes
 * one framed word apart and yields raw bytes with their encoding; conversion to text comes later.
 * That split lets decodedMimeEncodedString gather the bytes of neighbouring words before it
 * converts them.
 */
#include "src/foundation/headers/CVMimeWords.h"

#include <cstdio>

#include "platform/foundation/Base64.h"
#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/TextScanner.h"
#include "src/foundation/settings/CVLogger.h"

using ns::StringEncoding;

namespace {

// U+0021–U+007D without "=", "?" and "_" (and the space, which Q writes as "_").
bool isQLiteral(unsigned char b) { return b >= 0x21 && b <= 0x7D && b != '=' && b != '?' && b != '_'; }

// U+0020–U+007D, CR and LF, without the characters that some gateways change.
bool isQuotedPrintableLiteral(unsigned char b) {
    // Line breaks pass unescaped because quotedPrintableStringForPlainTextBody looks for them in
    // the escaped text when it cuts lines. A tab is below 0x20 and becomes "=09".
    if (b == '\r' || b == '\n') return true;
    if (b < 0x20 || b > 0x7D) return false;
    switch (b) {
        case '=':
        case '!':
        case '"':
        case '#':
        case '$':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return false;
        default:
            return true;
    }
}

// Needs an unsigned byte, since a negative value would index outside kHex. 0xE9 gives 14 and 9,
// hence "=E9".
void appendEscape(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '=';
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// An encoding that cannot take the text yields an empty string, so the writers then have no bytes
// to escape.
std::string bytesIn(const std::u16string& text, StringEncoding encoding) {
    return ns::encodeUtf16(text, encoding).value_or(std::string());
}

// The steps shared by the two single-word decoders. `isQ` tells the caller which coding was used.
std::optional<std::string> decodeWord(const std::u16string& word, StringEncoding* usedEncoding, bool* isQ) {
    const std::size_t n = word.size();
    // The length test keeps the opening and closing marks from sharing a question mark, as they
    // would in "=?=".
    if (n < 4 || word.compare(0, 2, u"=?") != 0 || word.compare(n - 2, 2, u"?=") != 0) return std::nullopt;
    std::size_t p = word.find(u'?', 2);
    if (p == std::u16string::npos) p = n;
    // Leaves room for the letter, its question mark and the closing mark, so the length computed
    // for text cannot wrap. In "=?utf-8?Q?a?=" p is 7 and n is 13: text starts at 10 and has 11 -
    // 10 = 1 unit. Without the "a", n is 12 and the length is 0.
    if (!(p + 4 < n)) return std::nullopt;
    const StringEncoding encoding = ns::encodingForCharsetName(ns::utf16ToUtf8(word.substr(2, p - 2)));
    if (encoding == ns::kInvalidStringEncoding) return std::nullopt;
    if (usedEncoding) *usedEncoding = encoding;
    const char16_t letter = word[p + 1];
    if (word[p + 2] != u'?') return std::nullopt;
    const std::u16string_view text = std::u16string_view(word).substr(p + 3, n - 2 - (p + 3));
    if (letter == u'Q' || letter == u'q') {
        *isQ = true;
        std::string bytes;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char16_t c = text[i];
            if (c == u'_') {
                bytes += ' ';
            } else if (c == u'=') {
                // Digits missing at the end of the text count as -1, so a cut-off escape fails the
                // whole word. "=C3" gives 12 and 3, hence byte 0xC3.
                const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
                const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
                if (hi < 0 || lo < 0) return std::nullopt;
                bytes += static_cast<char>(hi << 4 | lo);
                i += 2;
            } else if (c <= 0xFF) {
                bytes += static_cast<char>(c & 0xFF);
            } else {
                return std::nullopt;
            }
        }
        return bytes;
    }
    if (letter == u'B' || letter == u'b') {
        *isQ = false;
        std::string ascii;
        ascii.reserve(text.size());
        for (char16_t c : text) {
            // Filtered before the cast, which would otherwise cut U+0141 down to 0x41, a valid
            // "A".
            if (c < 0x80) ascii += static_cast<char>(c);  // others are outside the alphabet anyway
        }
        return ns::base64Decode(ascii);
    }
    return std::nullopt;
}

}  // namespace

// A preference of kNoStringEncoding or kInvalidStringEncoding is passed over, so a caller without
// one starts at ISO 8859-2. The final fallback is returned without asking canEncode.
StringEncoding CVChooseEncoding(const std::u16string& text, StringEncoding preferred) {
    for (StringEncoding candidate : {preferred, ns::kISOLatin2StringEncoding, ns::kUTF8StringEncoding}) {
        if (candidate != ns::kNoStringEncoding && candidate != ns::kInvalidStringEncoding &&
            ns::canEncode(text, candidate))
            return candidate;
    }
    return ns::kUnicodeStringEncoding;
}

std::string qEncodedStringWithString(const std::string& text, StringEncoding preferredEncoding,
                                     StringEncoding* encodingUsed) {
    const std::u16string utf16 = ns::utf8ToUtf16(text);
    const StringEncoding encoding = CVChooseEncoding(utf16, preferredEncoding);
    if (encodingUsed) *encodingUsed = encoding;
    std::string out;
    // Reading the bytes as unsigned char keeps those from 0x80 up positive for the range test and
    // the escape. In an ASCII-compatible charset "a b?" becomes "a_b=3F".
    for (unsigned char b : bytesIn(utf16, encoding)) {
        if (isQLiteral(b))
            out += static_cast<char>(b);
        else if (b == 0x20)
            out += '_';
        else
            appendEscape(out, b);
    }
    return out;
}

std::optional<std::string> mimeWordWithString(const std::string& text, StringEncoding preferredEncoding,
                                              StringEncoding* encodingUsed) {
    StringEncoding encoding = ns::kNoStringEncoding;
    // Encoding comes first because only it settles the charset that the word has to name. With no
    // preference, "é" fits ISO 8859-2 as byte 0xE9 and gives "=?iso-8859-2?Q?=E9?=".
    const std::string encoded = qEncodedStringWithString(text, preferredEncoding, &encoding);
    if (encodingUsed) *encodingUsed = encoding;
    const auto charset = MKcharSetNameForEncoding(encoding);
    if (!charset) {
        if (encodingUsed) *encodingUsed = ns::kNoStringEncoding;
        return std::nullopt;
    }
    return "=?" + *charset + "?Q?" + encoded + "?=";
}

// Works in two passes: the bytes are escaped into e, then e is cut into lines, so the widths
// measured are those of the final text.
std::string quotedPrintableStringForPlainTextBody(const std::string& body, StringEncoding preferredEncoding,
                                                  StringEncoding* encodingUsed) {
    const std::u16string utf16 = ns::utf8ToUtf16(body);
    const StringEncoding encoding = CVChooseEncoding(utf16, preferredEncoding);
    if (encodingUsed) *encodingUsed = encoding;

    std::string e;
    for (unsigned char b : bytesIn(utf16, encoding)) {
        if (isQuotedPrintableLiteral(b))
            e += static_cast<char>(b);
        else
            appendEscape(e, b);
    }

    std::string out;
    // The line break goes before each line but the first, so the output gains no break of its own
    // at the end. A body "a" stays "a"; with a line break after it, the empty last line brings
    // back one CR LF.
    auto addLine = [&out, first = true](std::string_view line) mutable {
        if (!first) out += "\r\n";
        first = false;
        out += line;
    };
    std::size_t s = 0, i = 0;
    while (i < e.size()) {
        // The pair is tested before the lone LF; a CR without LF falls through and counts as an
        // ordinary character.
        if (e[i] == '\r' && i + 1 < e.size() && e[i + 1] == '\n') {
            addLine(std::string_view(e).substr(s, i - s));
            i += 2;
            s = i;
        } else if (e[i] == '\n') {
            addLine(std::string_view(e).substr(s, i - s));
            i += 1;
            s = i;
        } else {
            // An escape needs room for its three characters and the soft break.
            const std::size_t limit = e[i] == '=' ? 73 : 76;
            // Offsets count from the line start s. A literal is accepted up to offset 74, making
            // 75 characters, and the soft break is the 76th. An escape starts at offset 71 at the
            // latest, so its two digits land on 72 and 73, below the literal limit, and no cut can
            // fall inside it.
            if ((i - s) + 1 < limit) {
                ++i;
            } else {
                addLine(std::string(e, s, i - s) + "=");
                // i stays put, so the character that did not fit is looked at again as the first
                // of the new line.
                s = i;
            }
        }
    }
    std::string last = e.substr(s);
    // last holds at most 75 characters, so the added "=" stays within 76.
    if (!last.empty() && last.back() == ' ') last += '=';
    addLine(last);
    return out;
}

std::optional<std::string> MKcharSetNameForEncoding(StringEncoding encoding) {
    return ns::charsetNameForEncoding(encoding);
}

StringEncoding MKencodingForCharSetName(const std::string& charsetName) {
    return ns::encodingForCharsetName(charsetName);
}

std::optional<std::string> dataForMimeEncodedWord(const std::string& word, StringEncoding* usedEncoding) {
    bool isQ = false;
    return decodeWord(ns::utf8ToUtf16(word), usedEncoding, &isQ);
}

std::optional<std::string> stringWithMimeEncodedWord(const std::string& word) {
    StringEncoding encoding = ns::kNoStringEncoding;
    bool isQ = false;
    auto bytes = decodeWord(ns::utf8ToUtf16(word), &encoding, &isQ);
    if (!bytes) return std::nullopt;
    if (isQ) {
        if (auto zero = bytes->find('\0'); zero != std::string::npos) bytes->resize(zero);
    }
    return ns::decodeBytes(*bytes, encoding);
}

std::string decodedMimeEncodedString(const std::string& value) {
    ns::TextScanner scanner(value);
    // With nothing skipped, white space reaches gap and can be kept or dropped below. Ignoring
    // case lets "q" and "b" match the capitals scanned for.
    scanner.setCharactersToBeSkipped(std::nullopt);
    scanner.setCaseSensitive(false);

    std::string result;
    std::string pending;
    StringEncoding pendingEncoding = ns::kNoStringEncoding;

    // Converts the gathered run and appends it. It has to run before plain text is added, or the
    // order of the value would change. Bytes invalid in their charset add nothing.
    auto flush = [&] {
        if (pendingEncoding != ns::kNoStringEncoding) {
            if (auto text = ns::decodeBytes(pending, pendingEncoding)) result += *text;
        }
        pending.clear();
        pendingEncoding = ns::kNoStringEncoding;
    };

    while (!scanner.isAtEnd()) {
        std::u16string gap, text;
        scanner.scanCharactersFromSet(ns::CharacterSet::whitespaceAndNewlines(), &gap);
        scanner.scanUpToString(u"=?", &text);
        const std::size_t wordStart = scanner.scanLocation();
        if (!scanner.scanString(u"=?")) {
            flush();
            if (!text.empty()) result += ns::utf16ToUtf8(gap + text);
            continue;
        }
        // In "a =?" the space belongs to text and is kept; only white space with no text between
        // it and the word is lost.
        if (!text.empty()) {
            flush();
            result += ns::utf16ToUtf8(gap + text);
        }
        scanner.scanUpToString(u"?");
        // The comma expression ignores the answer of scanUpToString, so the closing mark alone
        // decides and a word with empty text still counts.
        const bool recognised = scanner.scanString(u"?") && (scanner.scanString(u"B") || scanner.scanString(u"Q")) &&
                                scanner.scanString(u"?") && (scanner.scanUpToString(u"?="), scanner.scanString(u"?="));
        if (!recognised) continue;  // what was read of a broken word adds nothing

        const std::string word = ns::utf16ToUtf8(
            std::u16string_view(scanner.string()).substr(wordStart, scanner.scanLocation() - wordStart));
        StringEncoding encoding = ns::kNoStringEncoding;
        std::string bytes;
        try {
            if (auto data = dataForMimeEncodedWord(word, &encoding)) bytes = std::move(*data);
        } catch (const std::exception&) {
            CVLogAlways("%s", ("problem parsing MimeEncodedWord: " + word).c_str());
        }
        // A word with an unknown charset arrives with kNoStringEncoding and no bytes, which ends
        // the current run. One with a known charset but broken text adds no bytes and leaves a run
        // of that charset open.
        if (pendingEncoding == ns::kNoStringEncoding) {
            pendingEncoding = encoding;
            pending += bytes;
        } else if (encoding == pendingEncoding) {
            // With "é" split as =C3 and =A9 over two UTF-8 words, pending holds both bytes and
            // converts to one character.
            pending += bytes;
        } else {
            if (auto converted = ns::decodeBytes(pending, pendingEncoding))
                result += *converted;
            else
                CVLogAlways("%s", ("problem decoding MimeString: " + value).c_str());
            pendingEncoding = encoding;
            pending = std::move(bytes);
        }
    }
    flush();
    return result;
}
