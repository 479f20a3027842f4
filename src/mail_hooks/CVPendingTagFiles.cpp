#include "src/mail_hooks/CVPendingTagFiles.h"

#include "platform/foundation/FileManager.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"

namespace {

std::string trimmed(const std::string& text) {
    const char* const cut = "<> \t\r\n";
    const auto first = text.find_first_not_of(cut);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(cut) - first + 1);
}

}  // namespace

std::optional<std::string> CVPendingTagFilePathForMessageID(const std::string& messageID) {
    std::string name = trimmed(messageID);
    if (const auto at = name.find('@'); at != std::string::npos) name.resize(at);
    if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        CVLogAlways("Corvane: refusing pending-tag file name for message-id %s", messageID.c_str());
        return std::nullopt;
    }
    auto support = CVquenbryPathCreateIfNeeded();
    if (!support) return std::nullopt;
    const std::string folder = ns::appendPathComponent(*support, "Corvane/EWSdeliveries");
    return ns::appendPathComponent(folder, name);
}
