// The update feed reader: any bytes give releases or a refusal, and releases written back as the
// feed's XML read back the same.
#include "fuzz/FuzzSupport.h"
#include <cstdlib>
#include <string_view>

#include "platform/softwareupdate/UpdateFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto items = softwareupdate::parseFeed(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!items) return 0;
    std::string xml = "<corvane-updates>";
    for (const auto& item : *items) xml += softwareupdate::releaseXML(item);
    auto again = softwareupdate::parseFeed(xml + "</corvane-updates>");
    if (!again || again->size() != items->size()) std::abort();
    for (size_t i = 0; i < items->size(); ++i) {
        const auto& a = (*items)[i];
        const auto& b = (*again)[i];
        if (a.build != b.build || a.version != b.version || a.archiveURL != b.archiveURL || a.length != b.length ||
            a.sha256 != b.sha256 || a.signature != b.signature)
            std::abort();
    }
    (void)softwareupdate::newestRelease(*items, 100);
    return 0;
}
