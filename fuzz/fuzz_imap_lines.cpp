// The IMAP input framing and the read-line scanners: any bytes give lines and literals or a
// failure, never more than the limits; the scanners take any line and only ever shorten it.
#include "fuzz/FuzzSupport.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mail/IMAPLineReader.h"
#include "src/remotesync/CVGmailScanners.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    size_t offset = 0;
    mail::IMAPLineReader reader(
        [&](char* buffer, size_t room) -> long {
            const size_t n = std::min({room, size_t{7}, bytes.size() - offset});
            std::memcpy(buffer, bytes.data() + offset, n);
            offset += n;
            return static_cast<long>(n);
        },
        4096);
    while (auto line = reader.readLine()) {
        if (line->size() > mail::IMAPLineReader::kMaxLineLength) std::abort();
        std::string rest;
        const std::string id = CVScanForGmailMsgId(*line, &rest);
        if (rest.size() > line->size() || (id.empty() && rest != *line)) std::abort();
        CVScanForGmailLabels(rest, &rest);
        CVMimicNoUIDPlusLine(*line, "A1");
        if (auto literal = mail::IMAPLineReader::announcedLiteral(*line)) {
            auto read = reader.readBytes(*literal);
            if (read && read->size() != *literal) std::abort();
            if (!read) break;
        }
    }
    return 0;
}
