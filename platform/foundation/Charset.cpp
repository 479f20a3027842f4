/*
 * Converts text between byte encodings and UTF-16, and maps charset names to encoding numbers and
 * back. A name is resolved to an ICU converter name, and one registry shared by the process ties
 * that converter to a number, so aliases of a charset meet at the same number. ASCII, Latin-1,
 * UTF-8 and 16-bit Unicode are converted here without opening a converter; other encodings go
 * through openStrict(), which looks the number up in the registry. A dynamic number therefore
 * works only after encodingForCharsetName() has handed it out in this process. A failed conversion
 * yields nullopt, never partial text.
 */
#include "platform/foundation/Charset.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "platform/foundation/StringCompare.h"

namespace ns {
namespace {

struct CharsetEntry {
    StringEncoding encoding;
    std::string converter;  // ICU's canonical converter name
    std::string iana;       // the registry's preferred name, lower case
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// ICU's converter for a charset name: IANA and MIME names first, then ICU's own aliases.
std::optional<std::string> converterForName(const std::string& name) {
    if (name.empty()) return std::nullopt;
    for (const char* standard : {"IANA", "MIME"}) {
        // Each try needs a fresh status, because ICU calls do nothing when handed one that already
        // holds a failure.
        UErrorCode status = U_ZERO_ERROR;
        const char* conv = ucnv_getCanonicalName(name.c_str(), standard, &status);
        if (U_SUCCESS(status) && conv) return std::string(conv);
    }
    UErrorCode status = U_ZERO_ERROR;
    // Alias 0 is the converter's own name, so this step also accepts names that neither standard
    // lists.
    const char* conv = ucnv_getAlias(name.c_str(), 0, &status);
    if (U_SUCCESS(status) && conv) return std::string(conv);
    return std::nullopt;
}

std::optional<std::string> ianaNameForConverter(const std::string& converter) {
    // MIME goes first here, the reverse of converterForName(), so its preferred name wins where
    // both standards have one.
    for (const char* standard : {"MIME", "IANA"}) {
        UErrorCode status = U_ZERO_ERROR;
        const char* name = ucnv_getStandardName(converter.c_str(), standard, &status);
        if (U_SUCCESS(status) && name) return lower(name);
    }
    return std::nullopt;
}

// mutex_ guards entries_, byName_ and nextDynamic_. Entries are only added, never changed or
// removed, so a number keeps its meaning once given out.
class CharsetRegistry {
public:
    static CharsetRegistry& shared() {
        static CharsetRegistry* registry = new CharsetRegistry;  // made once, never freed
        return *registry;
    }

    std::optional<std::string> nameFor(StringEncoding encoding) {
        std::lock_guard lock(mutex_);
        for (const CharsetEntry& e : entries_)
            if (e.encoding == encoding) return e.iana;
        return std::nullopt;
    }

    std::optional<std::string> converterFor(StringEncoding encoding) {
        std::lock_guard lock(mutex_);
        for (const CharsetEntry& e : entries_)
            if (e.encoding == encoding) return e.converter;
        return std::nullopt;
    }

    // Tries the cache by lower-case name, then ICU's converter for the name, then an entry with
    // that converter, and only then makes a new number. "latin1" leads to the converter ISO-8859-1
    // and so to the fixed number 5.
    StringEncoding encodingFor(std::string_view name) {
        const std::string key = lower(name);
        {
            std::lock_guard lock(mutex_);
            if (auto it = byName_.find(key); it != byName_.end()) return it->second;
        }
        StringEncoding found = kInvalidStringEncoding;
        // ICU is asked without the lock, so two threads may resolve the same name at once; the
        // search under the lock below makes both end with one number.
        if (auto converter = converterForName(std::string(name))) {
            if (auto iana = ianaNameForConverter(*converter)) {
                std::lock_guard lock(mutex_);
                auto it = std::find_if(entries_.begin(), entries_.end(),
                                       [&](const CharsetEntry& e) { return e.converter == *converter; });
                if (it != entries_.end()) {
                    found = it->encoding;
                } else {
                    // The first new charset gets 0x1000, the next 0x1001. The numbers depend on
                    // the order of first use, so they must not be stored beyond the process.
                    found = nextDynamic_++;
                    entries_.push_back({found, *converter, *iana});
                }
            }
        }
        std::lock_guard lock(mutex_);
        // Unknown names are remembered too, as kInvalidStringEncoding. Once 4096 names are held,
        // further ones are resolved again each time, with the same result from entries_.
        if (byName_.size() < 4096) byName_.emplace(key, found);  // bounded: names come from mail
        return found;
    }

private:
    CharsetRegistry() {
        const std::pair<StringEncoding, const char*> fixed[] = {
            {kASCIIStringEncoding, "US-ASCII"},
            {kJapaneseEUCStringEncoding, "EUC-JP"},
            {kUTF8StringEncoding, "UTF-8"},
            {kISOLatin1StringEncoding, "ISO-8859-1"},
            {kShiftJISStringEncoding, "Shift_JIS"},
            {kISOLatin2StringEncoding, "ISO-8859-2"},
            {kUnicodeStringEncoding, "UTF-16"},
            {kWindowsCP1251StringEncoding, "windows-1251"},
            {kWindowsCP1252StringEncoding, "windows-1252"},
            {kWindowsCP1253StringEncoding, "windows-1253"},
            {kWindowsCP1254StringEncoding, "windows-1254"},
            {kWindowsCP1250StringEncoding, "windows-1250"},
            {kISO2022JPStringEncoding, "ISO-2022-JP"},
            {kMacOSRomanStringEncoding, "macintosh"},
        };
        for (const auto& [encoding, name] : fixed) {
            auto converter = converterForName(name);
            // A charset that ICU lacks gets no entry, so its number has no name and openStrict()
            // fails for it.
            if (!converter) continue;
            entries_.push_back({encoding, *converter, ianaNameForConverter(*converter).value_or(lower(name))});
        }
    }

    std::mutex mutex_;
    std::vector<CharsetEntry> entries_;
    std::map<std::string, StringEncoding> byName_;
    StringEncoding nextDynamic_ = 0x1000;
};

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Opens a new converter for each call, since a converter carries state and must not be used by two
// threads at once.
ConverterPtr openStrict(StringEncoding encoding) {
    auto name = CharsetRegistry::shared().converterFor(encoding);
    if (!name) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr conv(ucnv_open(name->c_str(), &status));
    if (U_FAILURE(status)) return nullptr;
    // ICU's default callbacks write substitutes for bad input; STOP turns it into an error status,
    // which the callers report as nullopt.
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return nullptr;
    return conv;
}

}  // namespace

std::optional<std::string> charsetNameForEncoding(StringEncoding encoding) {
    if (encoding == kNoStringEncoding || encoding == kInvalidStringEncoding) return std::nullopt;
    return CharsetRegistry::shared().nameFor(encoding);
}

StringEncoding encodingForCharsetName(std::string_view name) { return CharsetRegistry::shared().encodingFor(name); }

std::optional<std::u16string> decodeToUtf16(std::string_view bytes, StringEncoding encoding) {
    std::u16string out;
    switch (encoding) {
        case kASCIIStringEncoding:
            for (unsigned char b : bytes) {
                if (b >= 0x80) return std::nullopt;
                out.push_back(b);
            }
            return out;
        case kISOLatin1StringEncoding:
            for (unsigned char b : bytes) out.push_back(b);
            return out;
        case kUTF8StringEncoding: {
            if (bytes.empty()) return out;
            int32_t length = 0;
            UErrorCode status = U_ZERO_ERROR;
            // This pass has no buffer and only measures: it reports U_BUFFER_OVERFLOW_ERROR along
            // with the length needed. The bytes C3 A9 ("é") give length 1.
            u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
            if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
            out.resize(static_cast<std::size_t>(length));
            status = U_ZERO_ERROR;
            // The buffer has no room for a terminator; ICU answers that with a warning, which
            // U_FAILURE does not count.
            u_strFromUTF8(out.data(), length, nullptr, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
            if (U_FAILURE(status)) return std::nullopt;
            return out;
        }
        case kUnicodeStringEncoding: {
            if (bytes.size() % 2) return std::nullopt;
            // Without a mark the bytes are read as big-endian. FF FE 41 00 sets little and starts
            // at 2, so hi is 00, lo is 41 and the unit is U+0041. Surrogates are not checked for
            // pairing.
            bool little = false;
            std::size_t i = 0;
            if (bytes.size() >= 2) {
                const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
                if (b0 == 0xFE && b1 == 0xFF)
                    i = 2;
                else if (b0 == 0xFF && b1 == 0xFE) {
                    i = 2;
                    little = true;
                }
            }
            for (; i < bytes.size(); i += 2) {
                const auto hi = static_cast<unsigned char>(bytes[little ? i + 1 : i]);
                const auto lo = static_cast<unsigned char>(bytes[little ? i : i + 1]);
                out.push_back(static_cast<char16_t>(hi << 8 | lo));
            }
            return out;
        }
        default:
            break;
    }
    ConverterPtr conv = openStrict(encoding);
    if (!conv) return std::nullopt;
    // Comes after the opening, so an unknown encoding fails even for empty input.
    if (bytes.empty()) return out;
    // Two units per byte plus a margin: 10 bytes get 36 units. Running out of room would count as
    // a failure and give nullopt.
    out.resize(bytes.size() * 2 + 16);
    UChar* target = out.data();
    const char* source = bytes.data();
    UErrorCode status = U_ZERO_ERROR;
    // The flush argument is true because the whole input is here: a sequence cut off at the end is
    // then an error instead of being held for a next call.
    ucnv_toUnicode(conv.get(), &target, out.data() + out.size(), &source, bytes.data() + bytes.size(), nullptr, true,
                   &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(target - out.data()));
    return out;
}

std::optional<std::string> decodeBytes(std::string_view bytes, StringEncoding encoding) {
    if (encoding == kUTF8StringEncoding) {
        // Decoding serves only as a validity check here; the input bytes are already the answer.
        if (!decodeToUtf16(bytes, encoding)) return std::nullopt;
        return std::string(bytes);
    }
    auto text = decodeToUtf16(bytes, encoding);
    if (!text) return std::nullopt;
    return utf16ToUtf8(*text);
}

std::optional<std::string> encodeUtf16(std::u16string_view text, StringEncoding encoding) {
    std::string out;
    switch (encoding) {
        case kASCIIStringEncoding:
        case kISOLatin1StringEncoding: {
            // A unit at or above the limit fails, surrogates included: "é" (0xE9) fits Latin-1 but
            // not ASCII.
            const char16_t limit = encoding == kASCIIStringEncoding ? 0x80 : 0x100;
            for (char16_t c : text) {
                if (c >= limit) return std::nullopt;
                out.push_back(static_cast<char>(c));
            }
            return out;
        }
        case kUTF8StringEncoding: {
            if (text.empty()) return out;
            int32_t length = 0;
            UErrorCode status = U_ZERO_ERROR;
            u_strToUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
            if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
            out.resize(static_cast<std::size_t>(length));
            status = U_ZERO_ERROR;
            u_strToUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
            if (U_FAILURE(status)) return std::nullopt;
            return out;
        }
        case kUnicodeStringEncoding:
            // The mark is written even for empty text, which gives FE FF; "A" gives FE FF 00 41.
            out.reserve(2 + text.size() * 2);
            out.push_back(static_cast<char>(0xFE));
            out.push_back(static_cast<char>(0xFF));
            for (char16_t c : text) {
                out.push_back(static_cast<char>(c >> 8));
                out.push_back(static_cast<char>(c & 0xFF));
            }
            return out;
        default:
            break;
    }
    ConverterPtr conv = openStrict(encoding);
    if (!conv) return std::nullopt;
    if (text.empty()) return out;
    // Room for the converter's largest output per unit, plus a margin; the string is cut to the
    // bytes really written at the end.
    out.resize(text.size() * static_cast<std::size_t>(ucnv_getMaxCharSize(conv.get())) + 16);
    char* target = out.data();
    const UChar* source = text.data();
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(conv.get(), &target, out.data() + out.size(), &source, text.data() + text.size(), nullptr, true,
                     &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(target - out.data()));
    return out;
}

std::optional<std::string> encodeText(std::string_view utf8, StringEncoding encoding) {
    auto text = decodeToUtf16(utf8, kUTF8StringEncoding);
    if (!text) return std::nullopt;
    // The check above comes first, so invalid UTF-8 is refused even when no conversion is needed.
    if (encoding == kUTF8StringEncoding) return std::string(utf8);
    return encodeUtf16(*text, encoding);
}

bool canEncode(std::u16string_view text, StringEncoding encoding) { return encodeUtf16(text, encoding).has_value(); }

}  // namespace ns
