#include "src/remotesync/CVGmailScanners.h"

#include <strings.h>

#include <cctype>

#include "platform/foundation/ModifiedUTF7.h"
#include "platform/foundation/StringCompare.h"

namespace {

struct Item {
    size_t start = 0;  // the item name's first character
    size_t end = 0;    // just past the item's value
};

bool startsWithFetch(const std::string& line, size_t* listStart) {
    // "* <digits> FETCH ("
    if (line.compare(0, 2, "* ") != 0) return false;
    size_t i = 2;
    const size_t digits = i;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == digits) return false;
    static const std::string kFetch = " FETCH (";
    if (line.size() < i + kFetch.size()) return false;
    for (size_t k = 0; k < kFetch.size(); ++k)
        if (std::toupper(static_cast<unsigned char>(line[i + k])) != kFetch[k]) return false;
    *listStart = i + kFetch.size();
    return true;
}

// Past a quoted string starting at i (the opening quote); npos when it does not close.
size_t skipQuoted(const std::string& line, size_t i) {
    for (++i; i < line.size(); ++i) {
        if (line[i] == '\\') {
            ++i;
            continue;
        }
        if (line[i] == '"') return i + 1;
    }
    return std::string::npos;
}

// Past one value starting at i: a quoted string, a nested list, a literal marker (which ends the
// line's part of it) or an atom. npos when the line ends inside it.
size_t skipValue(const std::string& line, size_t i) {
    if (i >= line.size()) return std::string::npos;
    if (line[i] == '"') return skipQuoted(line, i);
    if (line[i] == '{') return std::string::npos;  // the literal's bytes come in their own read
    if (line[i] == '(') {
        int depth = 0;
        while (i < line.size()) {
            const char c = line[i];
            if (c == '"') {
                i = skipQuoted(line, i);
                if (i == std::string::npos) return i;
                continue;
            }
            if (c == '{') return std::string::npos;
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) return i + 1;
            ++i;
        }
        return std::string::npos;
    }
    // An atom, possibly with a section ("BODY[HEADER.FIELDS (X)]").
    int brackets = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '[') ++brackets;
        if (c == ']') --brackets;
        if (brackets <= 0 && (c == ' ' || c == ')' || c == '\r' || c == '\n')) break;
        if (brackets > 0 && c == '"') {
            i = skipQuoted(line, i);
            if (i == std::string::npos) return i;
            continue;
        }
        ++i;
    }
    return i;
}

// The top-level item named `name` (upper case) of the FETCH line, or of a line that continues a
// FETCH response after a literal (its items go on from the line's start).
std::optional<Item> findItem(const std::string& line, const std::string& name, bool continuation) {
    size_t i = 0;
    // A line that is not UTF-8 text is not scanned.
    if ((!continuation && !startsWithFetch(line, &i)) || !ns::isValidUTF8(line)) return std::nullopt;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size() || line[i] == ')' || line[i] == '\r' || line[i] == '\n') return std::nullopt;
        const size_t nameStart = i;
        const size_t nameEnd = skipValue(line, i);
        if (nameEnd == std::string::npos) return std::nullopt;
        std::string itemName = line.substr(nameStart, nameEnd - nameStart);
        for (char& c : itemName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (nameEnd >= line.size() || line[nameEnd] != ' ') return std::nullopt;
        const size_t valueEnd = skipValue(line, nameEnd + 1);
        if (valueEnd == std::string::npos) return std::nullopt;
        if (itemName == name) return Item{nameStart, valueEnd};
        i = valueEnd;
    }
    return std::nullopt;
}

// The line without the item, and the one space that joins it to its neighbour.
std::string without(const std::string& line, const Item& item) {
    if (item.end < line.size() && line[item.end] == ' ') return line.substr(0, item.start) + line.substr(item.end + 1);
    if (item.start > 0 && line[item.start - 1] == ' ') return line.substr(0, item.start - 1) + line.substr(item.end);
    return line.substr(0, item.start) + line.substr(item.end);
}

}  // namespace

std::string CVScanForGmailMsgId(const std::string& line, std::string* rest, bool continuation) {
    if (rest) *rest = line;
    auto item = findItem(line, "X-GM-MSGID", continuation);
    if (!item) return "";
    const size_t value = line.find(' ', item->start) + 1;
    std::string id = line.substr(value, item->end - value);
    if (id.empty() || id.size() > 20 || id.find_first_not_of("0123456789") != std::string::npos) return "";
    if (rest) *rest = without(line, *item);
    return id;
}

std::vector<std::string> CVScanForGmailLabels(const std::string& line, std::string* rest, bool readLabels,
                                              bool continuation) {
    if (rest) *rest = line;
    if (!readLabels) return {};
    auto item = findItem(line, "X-GM-LABELS", continuation);
    if (!item) return {};
    size_t i = line.find(' ', item->start) + 1;
    if (i >= item->end || line[i] != '(') return {};
    std::vector<std::string> labels;
    ++i;
    while (i < item->end) {
        while (i < item->end && line[i] == ' ') ++i;
        if (i >= item->end || line[i] == ')') break;
        size_t end = 0;
        std::string label;
        if (line[i] == '"') {
            end = skipQuoted(line, i);
            label = line.substr(i + 1, end - i - 2);
        } else {
            end = i;
            while (end < item->end && line[end] != ' ' && line[end] != ')') ++end;
            label = line.substr(i, end - i);
        }
        labels.push_back(ns::decodeModifiedUTF7(label).value_or(label));
        i = end;
    }
    if (rest) *rest = without(line, *item);
    return labels;
}

std::optional<std::string> CVMimicNoUIDPlusLine(const std::string& line, const std::string& appendTag) {
    const std::string eol = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0 ? "\r\n" : "";
    const std::string text = line.substr(0, line.size() - eol.size());
    if (!appendTag.empty() && text.compare(0, appendTag.size() + 4, appendTag + " OK ") == 0)
        return appendTag + " OK APPEND completed" + eol;
    bool capability = text.rfind("* CAPABILITY ", 0) == 0 || text.find("[CAPABILITY ") != std::string::npos;
    if (!capability) return std::nullopt;
    std::string out;
    size_t from = 0;
    bool changed = false;
    for (size_t at = text.find("UIDPLUS"); at != std::string::npos; at = text.find("UIDPLUS", at + 7)) {
        const bool wordStart = at > 0 && text[at - 1] == ' ';
        const size_t after = at + 7;
        const bool wordEnd = after == text.size() || text[after] == ' ' || text[after] == ']';
        if (!wordStart || !wordEnd) continue;
        out += text.substr(from, at - 1 - from);
        from = after;
        changed = true;
    }
    if (!changed) return std::nullopt;
    return out + text.substr(from) + eol;
}

std::vector<std::string> CVMimicNoUIDPlusCapabilities(std::vector<std::string> capabilities) {
    std::erase_if(capabilities, [](const std::string& name) { return strcasecmp(name.c_str(), "UIDPLUS") == 0; });
    return capabilities;
}
