/*
 * Turns message ids into file paths inside one pending-tags folder, and reads or removes the files
 * there. An id has two possible names: the whole id with unsafe bytes percent-encoded, which is
 * the one written, and the bare part before the "@", which is only looked up. Both start from the
 * id without brackets and outer white space, and both are refused, with a log line, when they
 * cannot serve as a file name.
 */
#include "src/mail_hooks/CVPendingTagFiles.h"

#include <unistd.h>

#include <string_view>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"

namespace {

bool isTrimmed(char c) { return c == '<' || c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The id without its angle brackets and surrounding white space.
std::string_view trimmedID(std::string_view messageID) {
    size_t begin = 0, end = messageID.size();
    while (begin < end && isTrimmed(messageID[begin])) ++begin;
    while (end > begin && isTrimmed(messageID[end - 1])) --end;
    return messageID.substr(begin, end - begin);
}

// Printable for a log line: the refused id may hold control characters.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 300)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

}  // namespace

// Builds the path only; the two lower folders are not created here.
std::optional<std::string> CVPendingTagFilesFolder() {
    auto support = CVquenbryPathCreateIfNeeded();
    if (!support) return std::nullopt;
    return ns::appendPathComponent(ns::appendPathComponent(*support, "Corvane"), "EWSdeliveries");
}

// Cuts at the first "@": "<abc@host>" gives "abc", while "<@host>" leaves nothing and is refused.
// Ids that differ only after the "@" get the same name.
std::optional<std::string> CVPendingTagFileNameForMessageID(const std::string& messageID) {
    std::string name(trimmedID(messageID));
    if (const size_t at = name.find('@'); at != std::string::npos) name.resize(at);
    // A slash or a dot name would lead to another folder, and a NUL would end the path early in C
    // calls.
    const bool refused = name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
                         name.find('\0') != std::string::npos || name.size() > 255;
    if (refused) {
        CVLogAlways("pending tags: refusing the message id \"%s\" as a file name", printable(messageID).c_str());
        return std::nullopt;
    }
    return name;
}

std::optional<std::string> CVPendingTagFilePathForMessageID(const std::string& messageID) {
    auto name = CVPendingTagFileNameForMessageID(messageID);
    if (!name) return std::nullopt;
    auto folder = CVPendingTagFilesFolder();
    if (!folder) return std::nullopt;
    std::string path = ns::appendPathComponent(*folder, *name);
    // The name checks above make this hold; kept so that a change to them cannot leave the folder.
    if (ns::deletingLastPathComponent(path) != *folder) {
        CVLogAlways("pending tags: \"%s\" leaves the pending-tags folder", printable(messageID).c_str());
        return std::nullopt;
    }
    return path;
}

// Encodes instead of refusing: "<a/b@host>" becomes "a%2Fb@host". "%" is encoded too, so that an
// id already containing "%2F" cannot get the name of one containing a slash.
std::optional<std::string> CVPendingTagFileWholeNameForMessageID(const std::string& messageID) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (const char raw : trimmedID(messageID)) {
        const unsigned char c = static_cast<unsigned char>(raw);
        // A dot is encoded only in first place, which rules out "." and ".." as well as hidden
        // files: ".." becomes "%2E.".
        const bool encoded = c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '%' || (c == '.' && name.empty());
        if (!encoded) {
            name += static_cast<char>(c);
            continue;
        }
        name += '%';
        name += kHex[c >> 4];
        name += kHex[c & 15];
    }
    // The limit counts encoded bytes, three for each byte replaced, so an id shorter than 255 can
    // still be refused.
    if (name.empty() || name.size() > 255) {
        CVLogAlways("pending tags: refusing the message id \"%s\" as a file name", printable(messageID).c_str());
        return std::nullopt;
    }
    return name;
}

std::optional<std::string> CVPendingTagFileWritePathForMessageID(const std::string& messageID) {
    auto name = CVPendingTagFileWholeNameForMessageID(messageID);
    auto folder = name ? CVPendingTagFilesFolder() : std::nullopt;
    if (!folder) return std::nullopt;
    std::string path = ns::appendPathComponent(*folder, *name);
    // The encoding makes this hold; kept so that a change to it cannot leave the folder.
    if (ns::deletingLastPathComponent(path) != *folder) {
        CVLogAlways("pending tags: \"%s\" leaves the pending-tags folder", printable(messageID).c_str());
        return std::nullopt;
    }
    return path;
}

// The written name comes first, then the short one: "abc@host", then "abc". An id without "@"
// usually gives the same path twice, which is listed once; an id too long as a whole may still
// have its short path.
std::vector<std::string> CVPendingTagFileReadPathsForMessageID(const std::string& messageID) {
    std::vector<std::string> paths;
    if (auto whole = CVPendingTagFileWritePathForMessageID(messageID)) paths.push_back(*whole);
    if (auto local = CVPendingTagFilePathForMessageID(messageID); local && (paths.empty() || *local != paths[0]))
        paths.push_back(*local);
    return paths;
}

std::optional<std::string> CVReadPendingTagFile(const std::string& path) {
    return ns::readRegularFile(path, {ns::ReadLimit::kPropertyList, false});
}

// Answers false also when no file is at the path.
bool CVRemovePendingTagFile(const std::string& path) {
    // unlink removes a symbolic link itself, never what it points to.
    return ::unlink(path.c_str()) == 0;
}
