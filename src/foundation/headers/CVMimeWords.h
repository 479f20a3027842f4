#pragma once
// RFC 2047 encoded words in header values and RFC 2045 quoted-printable bodies. Texts are UTF-8;
// encodings are the platform's string-encoding numbers (platform/foundation/Charset.h), named by
// the IANA charset registry. Nothing here throws: a malformed word gives nullopt, and the
// header-value decoder always answers a text.
#include <optional>
#include <string>

#include "platform/foundation/Charset.h"

// The encoding used for the Q-encoding and quoted-printable writers: the preferred one when the
// whole text fits, else ISO 8859-2, else UTF-8, else 16-bit Unicode.
ns::StringEncoding CVChooseEncoding(const std::u16string& text, ns::StringEncoding preferred);

// The text's bytes in the chosen encoding, Q-encoded: "_" for a space, "=XX" (upper-case hex) for
// every byte but the literals U+0021–U+007D other than "=", "?" and "_". Not framed as a word, not
// folded (the result has no length limit). The chosen encoding goes to *encodingUsed.
std::string qEncodedStringWithString(const std::string& text, ns::StringEncoding preferredEncoding,
                                     ns::StringEncoding* encodingUsed = nullptr);
// One complete Q encoded word, "=?charset?Q?text?=" with the charset's lower-case name; nullopt
// (and *encodingUsed = 0) only when the chosen encoding has no charset name.
std::optional<std::string> mimeWordWithString(const std::string& text, ns::StringEncoding preferredEncoding,
                                              ns::StringEncoding* encodingUsed = nullptr);
// A plain-text body as quoted-printable: lines of at most 76 characters with their soft break,
// escapes never split, CR LF line ends (lone LFs become CR LF), a trailing space on the last line
// protected by a soft break.
std::string quotedPrintableStringForPlainTextBody(const std::string& body, ns::StringEncoding preferredEncoding,
                                                  ns::StringEncoding* encodingUsed = nullptr);

// The lower-case IANA name of an encoding, or nullopt.
std::optional<std::string> MKcharSetNameForEncoding(ns::StringEncoding encoding);
// The encoding of a charset name (aliases, any case); ns::kInvalidStringEncoding when unknown.
ns::StringEncoding MKencodingForCharSetName(const std::string& charsetName);

// The decoded text of one encoded word ("=?charset?Q|B?text?=", letters in either case), or
// nullopt for an unknown charset, a broken escape, a Q text holding a character above U+00FF,
// undecodable Base64, or bytes that are not valid in the charset. Q text ends at a zero byte.
std::optional<std::string> stringWithMimeEncodedWord(const std::string& word);
// The raw bytes of one encoded word (zero bytes kept). *usedEncoding is set as soon as the
// charset is recognised, even when the decoding then fails.
std::optional<std::string> dataForMimeEncodedWord(const std::string& word, ns::StringEncoding* usedEncoding = nullptr);
// A header value with every well-formed encoded word decoded. White space between two encoded
// words (or before one at the start) disappears; consecutive words of one charset are joined as
// bytes before conversion, so a character split across words survives; malformed words vanish.
std::string decodedMimeEncodedString(const std::string& value);
