#pragma once
// IMAP's modified UTF-7 for mailbox names: printable ASCII stands for itself ("&" as "&-"), other
// text is written as "&" + Base64 of its UTF-16 (with "," for "/", no padding) + "-".
#include <optional>
#include <string>
#include <string_view>

namespace ns {

// Never fails: invalid UTF-8 is read with U+FFFD for the bad sequences.
std::string encodeModifiedUTF7(std::string_view utf8);
// nullopt when the text is not valid modified UTF-7: a byte outside printable ASCII, an
// unterminated or malformed shift sequence, leftover non-zero bits, or an unpaired surrogate.
std::optional<std::string> decodeModifiedUTF7(std::string_view text);

}  // namespace ns
