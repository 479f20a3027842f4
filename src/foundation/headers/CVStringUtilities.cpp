/*
 * Converts numbers, names, message ids and digests to short texts, and splits a typed search text
 * into keyed elements. The conversions keep no state between calls; where whole characters matter,
 * the UTF-8 text is turned into UTF-16, cut there and turned back. parseSearchString walks its
 * input with one cursor and passes a word that is followed by a colon and a value to
 * normalizedKey, which compares it with localised key names from the host and from the plug-in
 * bundle. The MD5 functions share one rule, that the input ends at its first zero byte.
 */
#include "src/foundation/headers/CVStringUtilities.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/Digest.h"
#include "platform/foundation/ModifiedUTF7.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/TextScanner.h"
#include "platform/foundation/UUID.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

const ns::CharacterSet& newlines() {
    static const ns::CharacterSet set =
        ns::CharacterSet::range(0x0A, 0x0D).unionWith(ns::CharacterSet::characters(u"\u0085\u2028\u2029"));
    return set;
}

// The view points into the argument, so it must be used before that string is changed or
// destroyed. "ab", a zero byte and "cd" give "ab".
std::string_view upToZero(const std::string& text) { return std::string_view(text.c_str()); }

}  // namespace

std::string CVStringWithBits(int64_t value) {
    // The unsigned copy shifts in zeros from the left and keeps the two's complement pattern, so
    // -1 gives 64 ones.
    const auto bits = static_cast<uint64_t>(value);
    std::string out(64, '0');
    for (int i = 0; i < 64; ++i) {
        // The shift binds tighter than the "&", so this tests bit 63 - i. For the value 5, bits 2
        // and 0 are set and the ones land at positions 61 and 63.
        if (bits >> (63 - i) & 1) out[static_cast<std::size_t>(i)] = '1';
    }
    return out;
}

std::string CVStringWithUInteger(uint64_t value) { return std::to_string(value); }

uint64_t CVullValue(const std::string& text) {
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return static_cast<uint64_t>(value);  // ULLONG_MAX on overflow
}

std::string NSString_uuid::stringFromNSUInteger(uint64_t value) { return std::to_string(value); }
std::string NSString_uuid::stringFromNSInteger(int64_t value) { return std::to_string(value); }
std::string NSString_uuid::UUID() { return ns::newUUIDString(); }

// Works on bytes and knows ASCII blanks only: a no-break space in UTF-8 counts as content.
bool CVIsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

std::string CVfirstAlphaCharacter(const std::string& text) {
    if (text.empty()) return " ";
    const std::u16string utf16 = ns::utf8ToUtf16(text);
    std::size_t length = 1;
    // A character beyond U+FFFF takes two UTF-16 units, and cutting after the first would leave
    // half a pair. U+1F600 is D83D DE00, so both units are taken.
    if (utf16.size() > 1 && utf16[0] >= 0xD800 && utf16[0] <= 0xDBFF) length = 2;
    return ns::toUpper(ns::utf16ToUtf8(utf16.substr(0, length)));
}

std::string CVbracketedString(const std::string& text) {
    const std::string trimmed = ns::utf16ToUtf8(ns::trimmingCharacters(ns::utf8ToUtf16(text), newlines()));
    // A text of line breaks alone is empty by now and is returned so, never as "<>".
    if (trimmed.empty() || trimmed.front() == '<') return trimmed;
    return "<" + trimmed + ">";
}

std::string CVunbracketedString(const std::string& text) {
    // ASCII text (a message id as a rule) is trimmed where it lies: its UTF-16 form has the same
    // characters one to one.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        const std::size_t first = text.find_first_not_of("<>\r");
        // Without this test a text made only of brackets would reach substr with npos and throw.
        // For "<a@b>" first is 1 and the last kept position is 3, which gives the 3 characters
        // "a@b"; brackets further inside stay.
        if (first == std::string::npos) return {};
        return text.substr(first, text.find_last_not_of("<>\r") - first + 1);
    }
    static const ns::CharacterSet brackets = ns::CharacterSet::characters("<>\r");
    return ns::utf16ToUtf8(ns::trimmingCharacters(ns::utf8ToUtf16(text), brackets));
}

std::string encodedUTF7String(const std::string& text) { return ns::encodeModifiedUTF7(text); }

std::optional<std::string> decodedUTF7String(const std::string& text) { return ns::decodeModifiedUTF7(text); }

std::string CVmd5(const std::string& text) { return ns::hexString(ns::md5(upToZero(text))); }

std::string CVmd5DigestDataWithLength(const std::string& text, std::size_t length) {
    // An MD5 digest has 16 bytes, so a larger length gives the whole digest and 0 gives an empty
    // text.
    return ns::bytesOf(ns::md5(upToZero(text))).substr(0, std::min<std::size_t>(length, 16));
}

std::string CVmd5DigestString(const std::string& text) {
    // Nine bytes make 12 Base64 characters and those 12 make 16; both lengths divide by three, so
    // neither step adds "=" padding.
    return ns::base64Encode(ns::base64Encode(CVmd5DigestDataWithLength(text, 9)));
}

// --- Search texts ---

std::optional<std::string> normalizedKey(const std::string& text) {
    struct Candidate {
        bool host;  // Mail's own string table rather than the plug-in's
        const char* key;
    };
    struct Row {
        const char* canonical;
        std::vector<Candidate> keys;
    };
    // Only the keys are kept between calls; the localised texts are looked up afresh each time.
    static const std::vector<Row> table = {
        {"keyword", {{false, "singularKeyword"}, {false, "Tag"}, {false, "kw"}, {false, "k"}}},
        {"to", {{true, "MV_SEARCH_TO"}}},
        {"from", {{true, "MV_SEARCH_FROM"}, {false, "f"}, {false, "fr"}}},
        {"subject", {{true, "MV_SEARCH_SUBJECT"}, {false, "s"}}},
        {"project", {{false, "project"}, {false, "p"}}},
        {"priority", {{false, "Priority"}, {false, "Pr"}}},
        {"tickleDate", {{false, "Due"}, {false, "TickleDate"}}},
        {"date", {{false, "Date"}, {false, "d"}}},
        {"note", {{false, "note"}}},
    };
    const auto plugin = ns::Bundle::bundleWithPath(CVPluginBundlePath());
    for (const Row& row : table) {
        for (const Candidate& candidate : row.keys) {
            // Without a plug-in bundle the raw key stays as the text to compare, so "kw" still
            // finds "keyword".
            std::string localized = candidate.key;
            if (candidate.host)
                localized = ns::Bundle::mainBundle().localizedString(candidate.key, candidate.key, "Localizable");
            else if (plugin)
                localized = plugin->localizedString(candidate.key, candidate.key, "CorvaneStrings");
            if (ns::compareCaseInsensitive(text, localized) == 0) return std::string(row.canonical);
        }
    }
    return std::nullopt;
}

// Each pass of the loop yields one element. If "from" is a known key, the input from:sales
// "quarterly report" gives sales under "from", then quarterly report under "term".
std::vector<CVSearchElement> parseSearchString(const std::string& input) {
    const std::u16string text = ns::utf8ToUtf16(input);
    const auto& blanks = ns::CharacterSet::whitespace();
    // A quote ends a word too, so ab"cd" gives the two elements ab and cd.
    auto isWordEnd = [&](char16_t c) { return blanks.contains(c) || c == u'"' || c == u':'; };
    auto upTo = [&](std::size_t& at, auto stop) {
        const std::size_t from = at;
        while (at < text.size() && !stop(text[at])) ++at;
        return text.substr(from, at - from);
    };
    // The text between double quotes at `at` (on the opening quote); the closing one is consumed.
    auto quoted = [&](std::size_t& at) {
        ++at;
        std::u16string inside = upTo(at, [](char16_t c) { return c == u'"'; });
        // An opening quote without a partner takes the rest of the input; there is then no closing
        // quote to step over.
        if (at < text.size()) ++at;
        return inside;
    };

    std::vector<CVSearchElement> elements;
    std::size_t at = 0;
    while (true) {
        // Taken before the blanks are skipped, so the text fields joined in order give back the
        // input, except for blanks at its end.
        const std::size_t stepStart = at;
        while (at < text.size() && blanks.contains(text[at])) ++at;
        if (at >= text.size()) break;
        CVSearchElement element;
        const std::u16string word = upTo(at, isWordEnd);
        if (!word.empty()) {
            std::u16string value;
            if (at < text.size() && text[at] == u':') {
                ++at;
                if (at < text.size() && text[at] == u'"')
                    value = quoted(at);
                else
                    value = upTo(at, [&](char16_t c) { return blanks.contains(c); });
            }
            // With nothing after the colon, as in "from:" before a blank, the word itself becomes
            // the term and the colon survives only in the text field.
            if (!value.empty()) {
                element.value = ns::utf16ToUtf8(value);
                element.key = normalizedKey(ns::utf16ToUtf8(word)).value_or("term");
            } else {
                element.value = ns::utf16ToUtf8(word);
                element.key = "term";
            }
        } else if (text[at] == u'"') {
            element.value = ns::utf16ToUtf8(quoted(at));
            element.key = "term";
        } else {  // a colon without a word before it
            // The cursor stands on a colon, which this test never stops at, so the loop moves on
            // by at least one character. The input :a:b stays one term.
            std::u16string value = upTo(at, [&](char16_t c) { return c != u':' && (blanks.contains(c) || c == u'"'); });
            // The quotes are put back because this value is kept as typed; a missing closing quote
            // is added.
            if (at < text.size() && text[at] == u'"') value += u"\"" + quoted(at) + u"\"";
            element.value = ns::utf16ToUtf8(value);
            element.key = "term";
        }
        element.text = ns::utf16ToUtf8(text.substr(stepStart, at - stepStart));
        elements.push_back(std::move(element));
    }
    return elements;
}
