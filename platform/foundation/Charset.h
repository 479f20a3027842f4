#pragma once
// String encodings named by the IANA charset registry, with strict conversions through ICU.
// A StringEncoding is a small number, like the platform's encoding identifiers: the common ones
// below are fixed; any other charset that ICU knows by an IANA name gets a number on first use,
// stable for the life of the process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

using StringEncoding = uint32_t;

inline constexpr StringEncoding kNoStringEncoding = 0;
inline constexpr StringEncoding kInvalidStringEncoding = 0xFFFFFFFFu;
inline constexpr StringEncoding kASCIIStringEncoding = 1;
inline constexpr StringEncoding kJapaneseEUCStringEncoding = 3;
inline constexpr StringEncoding kUTF8StringEncoding = 4;
inline constexpr StringEncoding kISOLatin1StringEncoding = 5;
inline constexpr StringEncoding kShiftJISStringEncoding = 8;
inline constexpr StringEncoding kISOLatin2StringEncoding = 9;
// 16-bit Unicode: written big-endian after a byte-order mark; read in the order the mark gives.
inline constexpr StringEncoding kUnicodeStringEncoding = 10;
inline constexpr StringEncoding kWindowsCP1251StringEncoding = 11;
inline constexpr StringEncoding kWindowsCP1252StringEncoding = 12;
inline constexpr StringEncoding kWindowsCP1253StringEncoding = 13;
inline constexpr StringEncoding kWindowsCP1254StringEncoding = 14;
inline constexpr StringEncoding kWindowsCP1250StringEncoding = 15;
inline constexpr StringEncoding kISO2022JPStringEncoding = 21;
inline constexpr StringEncoding kMacOSRomanStringEncoding = 30;

// The registry's preferred name of the encoding in lower case ("iso-8859-1", "utf-8"), or
// nullopt for kNoStringEncoding, kInvalidStringEncoding and unknown numbers.
std::optional<std::string> charsetNameForEncoding(StringEncoding encoding);
// The encoding for a charset name or any of its aliases, case ignored; kInvalidStringEncoding
// when the name is not registered.
StringEncoding encodingForCharsetName(std::string_view name);

// Bytes in the encoding → UTF-16 text; nullopt when a byte sequence is invalid or unmapped.
std::optional<std::u16string> decodeToUtf16(std::string_view bytes, StringEncoding encoding);
// Bytes in the encoding → UTF-8 text; nullopt as above.
std::optional<std::string> decodeBytes(std::string_view bytes, StringEncoding encoding);
// UTF-16 text → bytes in the encoding; nullopt when a character has no form there (no
// substitution) or the text holds an unpaired surrogate (except for kUnicodeStringEncoding).
std::optional<std::string> encodeUtf16(std::u16string_view text, StringEncoding encoding);
// UTF-8 text → bytes in the encoding; nullopt as above or when the UTF-8 is invalid.
std::optional<std::string> encodeText(std::string_view utf8, StringEncoding encoding);
bool canEncode(std::u16string_view text, StringEncoding encoding);

}  // namespace ns
