/*
 * Compares, case-maps and converts UTF-8 text, turning it into UTF-16 for ICU where case rules or
 * character boundaries matter and working on raw bytes elsewhere. The comparisons return exactly
 * -1, 0 or 1. Ill-formed input to the conversions is replaced rather than reported, so a caller
 * that must reject bad bytes checks them with isValidUTF8 first. The only state kept between calls
 * is a per-thread cache of collators, so no function here takes a lock.
 */
#include "platform/foundation/StringCompare.h"

#include <unicode/ubrk.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace ns {

namespace {

int sign(int n) { return n < 0 ? -1 : n > 0 ? 1 : 0; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

icu::UnicodeString toUnicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// One collator per locale and thread: opening one is costly, and sharing one needs care.
icu::Collator* collatorFor(const std::string& locale) {
    thread_local std::map<std::string, std::unique_ptr<icu::Collator>> collators;
    auto it = collators.find(locale);
    if (it != collators.end()) return it->second.get();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(locale.empty() ? icu::Locale::getRoot() : icu::Locale(locale.c_str()), status));
    // A failed creation is cached as null too, so later calls for that locale on this thread go
    // straight to the fallback instead of trying again.
    if (U_FAILURE(status)) collator.reset();
    return collators.emplace(locale, std::move(collator)).first->second.get();
}

}  // namespace

// Walks both strings together, treating a pair of digit runs as one element. Zero padding does not
// count, so "a007" and "a7" compare equal although their bytes differ.
int compareNumeric(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Compare the two digit runs by value: skip leading zeros, then the longer run is larger,
            // and runs of equal length compare digit by digit.
            size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // The + 1 keeps the last digit of a run: "007" shrinks to "7", and "000" to "0" rather
            // than to nothing.
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            // No number is ever built, so a run of any length cannot overflow. For "file2" and
            // "file10" the lengths 1 and 2 already decide: -1.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
            if (c != 0) return sign(c);
            i = ei;
            j = ej;
            continue;
        }
        // UTF-8 byte order is code-point order.
        auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // All that both strings share was equal, so the one with text left sorts later: "a" comes
    // before "a1".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// Folding ignores the locale and may change the length, which is why whole strings are folded and
// compared, not single characters.
int compareCaseInsensitive(std::string_view a, std::string_view b) {
    return sign(toUnicode(a).caseCompare(toUnicode(b), U_FOLD_CASE_DEFAULT));
}

int localizedCompare(std::string_view a, std::string_view b, const std::string& locale) {
    icu::Collator* collator = collatorFor(locale);
    // Without a collator, or when ICU fails below, byte order still gives the caller a usable
    // result instead of an error.
    if (!collator) return sign(a.compare(b));
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                               icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return sign(a.compare(b));
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

std::string toUpper(std::string_view s, const std::string& locale) {
    // Plain ASCII upper-cases to itself with a-z raised in the root locale: no round trip through
    // UTF-16 for the common case (tag titles are upper-cased on every record's first read).
    if (locale.empty() &&
        std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    // Reached for non-ASCII text or a named locale, where even ASCII letters may map differently.
    // The result can be longer than the input: "ß" becomes "SS".
    icu::UnicodeString u = toUnicode(s);
    u.toUpper(locale.empty() ? icu::Locale::getRoot() : icu::Locale(locale.c_str()));
    return toUtf8(u);
}

std::string toLower(std::string_view s, const std::string& locale) {
    icu::UnicodeString u = toUnicode(s);
    u.toLower(locale.empty() ? icu::Locale::getRoot() : icu::Locale(locale.c_str()));
    return toUtf8(u);
}

// Converts the whole text just to count it, so the cost grows with its length.
size_t utf16Length(std::string_view s) { return static_cast<size_t>(toUnicode(s).length()); }

bool isValidUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // Runs of ASCII (nearly every header block) are passed over eight bytes at a time.
        while (n - i >= 8) {
            uint64_t word;
            // memcpy reads the word at an address of any alignment; a pointer cast would not be
            // allowed to.
            std::memcpy(&word, s + i, 8);
            // One test covers the top bits of all eight bytes. On a hit i stays put, and the code
            // below steps over one character before the fast path is tried again.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        // The fast path may have used up the input, and s[i] would then lie past its end.
        if (i == n) break;
        unsigned char c = s[i];
        // The lead byte's top bits give the sequence length; 0 marks a stray continuation byte or
        // a value from 0xF8 up.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || length > n - i) return false;
        // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 A9 this leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
        uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (s[i + k] & 0x3F);
        }
        // Indexed by length: the smallest code point that needs that many bytes. C0 AF decodes to
        // 0x2F, below 0x80, and is refused as overlong.
        static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::u16string utf8ToUtf16(std::string_view s) {
    // Straight into the result, without an intermediate ICU string: scanners convert whole headers.
    std::u16string out;
    if (s.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // The first call has no buffer and only measures. It reports that as a buffer overflow, so
    // status must be cleared before the second call, as ICU functions do nothing when handed a
    // failed status.
    u_strFromUTF8WithSub(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
    out.resize(static_cast<size_t>(length));
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), length, nullptr, s.data(),
                         static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) out.clear();
    return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
    // Unpaired surrogates become U+FFFD.
    std::string out;
    if (s.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0, substitutions = 0;
    u_strToUTF8WithSub(nullptr, 0, &length, reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()),
                       0xFFFD, &substitutions, &status);
    // Overflow is the normal answer to the measuring call; another failure means the length cannot
    // be used.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return out;
    out.resize(static_cast<size_t>(length));
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), length, &length, reinterpret_cast<const UChar*>(s.data()),
                       static_cast<int32_t>(s.size()), 0xFFFD, &substitutions, &status);
    if (U_FAILURE(status)) out.clear();
    return out;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // The lead byte takes the top four bits and each following byte six. U+20AC gives 2, 0x02
        // and 0x2C, hence E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace ns

namespace ns {

std::string prefixOfComposedCharacters(std::string_view s, size_t maxUnits) {
    std::u16string text = utf8ToUtf16(s);
    // Text that fits still makes the round trip, so ill-formed bytes come back as U+FFFD whether
    // or not anything is cut.
    if (text.size() <= maxUnits) return utf16ToUtf8(text);
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                                   static_cast<int32_t>(text.size()), &status);
    // Stays 0, giving an empty result, when the iterator cannot be opened or the first character
    // alone exceeds maxUnits.
    size_t end = 0;
    if (U_SUCCESS(status)) {
        // Boundaries come in rising order, so the last one within the limit wins. "a😀" has
        // boundaries 0, 1 and 3; with maxUnits 2 the result is "a".
        for (int32_t b = ubrk_first(it); b != UBRK_DONE && static_cast<size_t>(b) <= maxUnits; b = ubrk_next(it))
            end = static_cast<size_t>(b);
        ubrk_close(it);
    }
    return utf16ToUtf8(std::u16string_view(text).substr(0, end));
}

}  // namespace ns
