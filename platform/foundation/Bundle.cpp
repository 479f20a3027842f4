/*
 * Finds what an application folder holds: its Info.plist entries, its resource files and its
 * translated texts. The constructor reads Info.plist once, and the accessors answer from that
 * copy. A text lookup goes from the table's name to a file path, from there to a loader that
 * accepts property lists and the old text form, and ends in a per-bundle cache guarded by a mutex.
 * Something missing or unreadable mostly shows as an empty path or table, so callers get a
 * fallback text instead of an error.
 */
#include "platform/foundation/Bundle.h"

#include <dlfcn.h>

#include <algorithm>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/SystemRoot.h"

namespace ns {

namespace {

// Localisation folders searched after the plain Resources folder, in this order.
const char* const kLocalizations[] = {"Base.lproj", "en.lproj"};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reader for the old text form of a strings table.
class StringsParser {
public:
    explicit StringsParser(std::string_view text) : s_(text) {}

    // Reads entries until the text ends; an empty text is a valid empty table. One syntax error
    // gives up the whole table, including the entries already read. When a key occurs twice, the
    // later value wins.
    std::optional<std::map<std::string, std::string>> parse() {
        std::map<std::string, std::string> table;
        for (;;) {
            if (!skipSpaceAndComments()) return std::nullopt;
            if (at_ == s_.size()) return table;
            auto key = token();
            if (!key || !skipSpaceAndComments()) return std::nullopt;
            std::string value = *key;  // "key"; alone maps the key to itself
            if (peek() == '=') {
                ++at_;
                if (!skipSpaceAndComments()) return std::nullopt;
                auto v = token();
                if (!v || !skipSpaceAndComments()) return std::nullopt;
                value = std::move(*v);
            }
            // The last entry needs its semicolon too: at the end of the text peek gives '\0',
            // which fails here.
            if (peek() != ';') return std::nullopt;
            ++at_;
            table[*key] = std::move(value);
        }
    }

private:
    // The '\0' at the end lets callers compare the next character without a range check of their
    // own.
    char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }

    // False on an unterminated block comment.
    bool skipSpaceAndComments() {
        while (at_ < s_.size()) {
            char c = s_[at_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++at_;
            } else if (s_.compare(at_, 2, "//") == 0) {
                size_t end = s_.find('\n', at_);
                at_ = end == std::string_view::npos ? s_.size() : end + 1;
            } else if (s_.compare(at_, 2, "/*") == 0) {
                size_t end = s_.find("*/", at_ + 2);
                if (end == std::string_view::npos) return false;
                at_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    // The slash counts as a bare character, so a comment is recognised only between tokens: a//b
    // is read as one word.
    static bool isBareChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == ':' || c == '.' || c == '/' || c == '-';
    }

    // Reads a quoted string or a bare word and leaves at_ just behind it. A bare word must have at
    // least one character, while "" in quotes is a valid empty text.
    std::optional<std::string> token() {
        if (peek() != '"') {
            size_t start = at_;
            while (at_ < s_.size() && isBareChar(s_[at_])) ++at_;
            if (at_ == start) return std::nullopt;
            return std::string(s_.substr(start, at_ - start));
        }
        ++at_;
        std::string out;
        while (at_ < s_.size()) {
            char c = s_[at_++];
            if (c == '"') return out;
            if (c != '\\') {
                // Copying byte by byte keeps UTF-8 intact, since no byte of a multi-byte character
                // equals a quote or a backslash.
                out += c;
                continue;
            }
            if (at_ >= s_.size()) return std::nullopt;
            char e = s_[at_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'a':
                    out += '\a';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'v':
                    out += '\v';
                    break;
                case 'U':
                case 'u': {
                    auto unit = hexUnit();
                    if (!unit) return std::nullopt;
                    uint32_t cp = *unit;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // A UTF-16 high surrogate combines with an escaped low one that follows.
                        size_t save = at_;
                        std::optional<uint32_t> low;
                        if (s_.compare(at_, 2, "\\U") == 0 || s_.compare(at_, 2, "\\u") == 0) {
                            at_ += 2;
                            low = hexUnit();
                        }
                        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                            // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        } else {
                            // Going back leaves the escape that did not fit to be read on its own:
                            // \UD83D\U0041 becomes U+FFFD and then "A".
                            at_ = save;
                            cp = 0xFFFD;
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        // A low surrogate with no high one before it has no UTF-8 form, so the
                        // replacement character stands in.
                        cp = 0xFFFD;
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        uint32_t code = static_cast<uint32_t>(e - '0');
                        // The first digit is taken already, so at most three count: \101 is 65,
                        // "A", and a fourth digit is ordinary text.
                        for (int i = 0; i < 2 && at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '7'; ++i)
                            code = code * 8 + static_cast<uint32_t>(s_[at_++] - '0');
                        out += static_cast<char>(code);
                    } else {
                        out += e;  // \" \\ \' and any other escaped character stand for themselves
                    }
            }
        }
        return std::nullopt;  // unterminated string
    }

    // Up to four hex digits of a \\U escape.
    std::optional<uint32_t> hexUnit() {
        // Fewer than four digits are enough: \U41 followed by a character that is not hex gives
        // 0x41. No digit at all makes the whole string fail.
        uint32_t unit = 0;
        int digits = 0;
        for (; digits < 4 && at_ < s_.size() && isHex(s_[at_]); ++digits) {
            char h = s_[at_++];
            // Setting bit 0x20 folds upper case to lower, so "F" and "f" both give 15.
            unit = unit * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        if (digits == 0) return std::nullopt;
        return unit;
    }

    std::string_view s_;
    size_t at_ = 0;
};

// Strings tables are often saved as UTF-16 with a byte-order mark; everything else is taken as UTF-8.
std::string decodeTableText(const std::string& bytes) {
    // Where char is signed, 0xFF would read as -1 and the comparisons with the marks would fail.
    auto u8 = [](char c) { return static_cast<uint8_t>(c); };
    if (bytes.size() >= 2 &&
        ((u8(bytes[0]) == 0xFF && u8(bytes[1]) == 0xFE) || (u8(bytes[0]) == 0xFE && u8(bytes[1]) == 0xFF))) {
        bool little = u8(bytes[0]) == 0xFF;
        std::u16string units;
        // Starts behind the mark and takes whole pairs, so an odd last byte is dropped. After FF
        // FE, the bytes 41 00 give "A".
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            uint16_t lo = u8(bytes[i]), hi = u8(bytes[i + 1]);
            units += static_cast<char16_t>(little ? (hi << 8 | lo) : (lo << 8 | hi));
        }
        return utf16ToUtf8(units);
    }
    // Left in place, this mark would be neither space nor the start of a token, and the parser
    // would refuse the table.
    if (bytes.size() >= 3 && u8(bytes[0]) == 0xEF && u8(bytes[1]) == 0xBB && u8(bytes[2]) == 0xBF)
        return bytes.substr(3);
    return bytes;
}

// An empty path, an unreadable file and a syntax error all give an empty table, which the caller
// can keep like any other.
std::map<std::string, std::string> loadTable(const std::string& path) {
    std::map<std::string, std::string> table;
    if (path.empty()) return table;
    auto bytes = readFile(path);
    if (!bytes) return table;
    // A table may also be a property list (binary, or XML) holding a dictionary of strings.
    if (bytes->rfind("bplist", 0) == 0 || bytes->find("<plist") != std::string::npos) {
        if (auto plist = propertyListFromData(*bytes)) {
            for (const auto& [key, value] : plist->asDictionary())
                if (value.isString()) table[key] = value.asString();
        }
        // Returns even when the property list could not be read: such bytes are not tried as the
        // text form afterwards.
        return table;
    }
    if (auto parsed = parseStringsTable(decodeTableText(*bytes))) table = std::move(*parsed);
    return table;
}

}  // namespace

std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view text) {
    return StringsParser(text).parse();
}

// Checks only that a folder is there; one without an Info.plist still gives a bundle, with no
// entries.
std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
    bool isDir = false;
    if (!fileExists(path, &isDir) || !isDir) return nullptr;
    return std::make_shared<Bundle>(path);
}

// The host's path is asked for at the first call only. C++ makes the initialisation of a local
// static safe when several threads arrive together.
Bundle& Bundle::mainBundle() {
    static Bundle* bundle = new Bundle(hostMainBundlePath());  // shared for the whole run, never freed
    return *bundle;
}

Bundle::Bundle(std::string path) : path_(removingTrailingSlashes(std::move(path))) {
    auto info = readPropertyListFile(path_ + "/Contents/Info.plist");
    // Anything but a dictionary is replaced by an empty one, so the accessors can look up keys
    // without checking the kind first.
    info_ = info && info->isDictionary() ? std::move(*info) : Value(Dictionary{});
}

std::string Bundle::resourcePath() const { return path_ + "/Contents/Resources"; }

// Asks the dynamic loader which image contains the address and takes the bundle from the image's
// path. "/a/B.app/Contents/MacOS/B" gives "/a/B.app". An image in a deeper folder, or outside such
// a layout, gives an empty string.
std::string Bundle::bundlePathForAddress(const void* address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info) || !info.dli_fname) return "";
    std::string image = info.dli_fname;
    const std::string marker = "/Contents/MacOS/";
    size_t at = image.rfind(marker);
    if (at == std::string::npos || image.find('/', at + marker.size()) != std::string::npos) return "";
    return image.substr(0, at);
}

// Only composes the path; whether the file exists is not checked.
std::string Bundle::executablePath() const {
    const std::string& name = info_["CFBundleExecutable"].asString();
    return name.empty() ? "" : path_ + "/Contents/MacOS/" + name;
}

std::string Bundle::bundleIdentifier() const { return info_["CFBundleIdentifier"].stringValue(); }
std::string Bundle::version() const { return info_["CFBundleVersion"].stringValue(); }
std::string Bundle::shortVersion() const { return info_["CFBundleShortVersionString"].stringValue(); }

// The type may come with or without its dot: "png" and ".png" both make "a.png" from "a". Putting
// slashes around the name before the search catches ".." as a whole component, also at either end,
// while a name such as "a..b" passes.
std::string Bundle::pathForResource(const std::string& name, const std::string& type) const {
    if (name.empty()) return "";
    std::string file = name;
    if (!type.empty()) file += (type.front() == '.' ? "" : ".") + type;
    // Names reaching outside the bundle are not resources.
    if (file.front() == '/' || ("/" + file + "/").find("/../") != std::string::npos) return "";
    const std::string resources = resourcePath();
    std::string candidate = resources + "/" + file;
    if (fileExists(candidate)) return candidate;
    // The first hit wins, so a file directly in Resources hides its localised namesakes. The
    // user's languages play no part in this search.
    for (const char* lproj : kLocalizations) {
        candidate = resources + "/" + lproj + "/" + file;
        if (fileExists(candidate)) return candidate;
    }
    return "";
}

// Matches the user's languages, in their order, with the bundle's .lproj folders. An exact match
// comes first, then the part before the hyphen: with folders "pt" and "en", the languages "pt_BR"
// and "pt" give "pt" once.
std::vector<std::string> Bundle::preferredLocalizations() const {
    std::vector<std::string> available;
    for (const auto& name : contentsOfDirectory(resourcePath()))
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".lproj") == 0 && name != "Base.lproj")
            available.push_back(name.substr(0, name.size() - 6));
    auto has = [&](const std::string& l) {
        return std::find(available.begin(), available.end(), l) != available.end();
    };
    std::vector<std::string> out;
    for (std::string language : Locale::preferredLanguages()) {
        std::replace(language.begin(), language.end(), '_', '-');
        std::string pick = has(language)                                 ? language
                           : has(language.substr(0, language.find('-'))) ? language.substr(0, language.find('-'))
                                                                         : "";
        if (!pick.empty() && std::find(out.begin(), out.end(), pick) == out.end()) out.push_back(pick);
    }
    // English steps in only when no language matched; without an "en" folder the answer stays
    // empty.
    if (out.empty() && has("en")) out.push_back("en");
    return out;
}

std::string Bundle::localizedString(const std::string& key, const std::string& value, const std::string& table) const {
    const std::string name = table.empty() ? "Localizable" : table;
    // Held through loading as well as lookup, so threads asking for the same table at once read
    // its file once. The text is returned as a copy, made before the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tables_.find(name);
    // A table that was not found is kept as an empty one, so later lookups do not search the disk
    // again. A file added or changed after this point is not picked up here.
    if (it == tables_.end()) it = tables_.emplace(name, loadTable(pathForResource(name, "strings"))).first;
    auto entry = it->second.find(key);
    if (entry != it->second.end()) return entry->second;
    // A missing entry falls back to the caller's text, then to the key itself.
    return value.empty() ? key : value;
}

}  // namespace ns
