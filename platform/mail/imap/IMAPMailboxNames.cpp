#include "platform/mail/imap/IMAPMailboxNames.h"

#include "platform/foundation/ModifiedUTF7.h"
#include "platform/foundation/StringCompare.h"

namespace mail {

namespace {

// Modified UTF-7 of UTF-8 text; nullopt for text that is not UTF-8.
std::optional<std::string> encodedLevel(const std::string& text) {
    if (!ns::isValidUTF8(text)) return std::nullopt;
    return ns::encodeModifiedUTF7(text);
}

// The text of a level as the server writes it; nullopt unless it is modified UTF-7 in its one
// spelling (no shifted printable ASCII, no needless shift): the name sent back must be the name
// listed.
std::optional<std::string> decodedLevel(const std::string& text) {
    auto decoded = ns::decodeModifiedUTF7(text);
    if (!decoded || ns::encodeModifiedUTF7(*decoded) != text) return std::nullopt;
    return decoded;
}

}  // namespace

std::optional<std::string> shownMailboxName(const std::string& wire, char delimiter) {
    std::string shown;
    size_t at = 0;
    for (;;) {
        const size_t end = delimiter ? wire.find(delimiter, at) : std::string::npos;
        const std::string level = wire.substr(at, end == std::string::npos ? std::string::npos : end - at);
        auto decoded = decodedLevel(level);
        if (!decoded || decoded->empty() || *decoded == "." || *decoded == ".." ||
            decoded->find('/') != std::string::npos)
            return std::nullopt;
        for (unsigned char c : *decoded)
            if (c < 0x20 || c == 0x7f) return std::nullopt;
        shown += (shown.empty() ? "" : "/") + *decoded;
        if (end == std::string::npos) return shown;
        at = end + 1;
    }
}

std::optional<std::string> wireMailboxName(const std::string& shown, char delimiter) {
    // A plain name (INBOX, Archive) goes as it is; so does one the server has no hierarchy for.
    std::string wire;
    size_t at = 0;
    for (;;) {
        const size_t end = shown.find('/', at);
        if (end != std::string::npos && delimiter == 0) return std::nullopt;
        const std::string level = shown.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (delimiter != 0 && delimiter != '/' && level.find(delimiter) != std::string::npos) return std::nullopt;
        auto encoded = encodedLevel(level);
        if (!encoded) return std::nullopt;
        if (at > 0) wire += delimiter;
        wire += *encoded;
        if (end == std::string::npos) return wire;
        at = end + 1;
    }
}

}  // namespace mail
