/*
 * Keeps three kinds of desktop settings as plain text files under the user's XDG folders:
 * application entries, login items, and the default handlers of URL schemes. Writing an entry
 * takes a command through desktopExecValue and entryText into an atomic file write; reading goes
 * back through entryKeys and parseDesktopExecValue. A handler can be set only for an application
 * whose entry already exists, so LSRegisterApplicationEntry, or an installed entry, has to come
 * first. Nothing is cached: each call reads the files and the environment again. The lock covers
 * the handler list only.
 */
#include "platform/launchservices/LaunchServices.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemRoot.h"

namespace launchservices {

namespace {

// Held by the two functions that touch the handler list, from the read to the end of the work, so
// threads of this process take turns.
std::mutex gLock;

// Makes "HTTP" and "http" share one key in the handler list. The cast matters because tolower is
// undefined for negative char values.
std::string lowercased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Characters that oblige an Exec argument to be quoted.
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";

// An entry of a few lines; anything larger is not ours.
constexpr size_t kMaxEntryBytes = 64 * 1024;

// A relative or empty variable counts as unset, as the XDG rules ask; otherwise the result would
// depend on the working directory.
std::string configHome() {
    const char* value = std::getenv("XDG_CONFIG_HOME");
    return value && *value == '/' ? std::string(value) : ns::homeDirectory() + "/.config";
}

std::string dataHome() {
    const char* value = std::getenv("XDG_DATA_HOME");
    if (value && *value == '/') return value;
    return ns::homeDirectory() + "/.local/share";
}

// The escapes of a string value: backslash, and the controls a line cannot hold.
std::string escapedStringValue(const std::string& text) {
    // A raw line break in a name would end the line and let the rest pass for another key. The
    // backslash itself is doubled so that a literal \n in the text isn't read back as a line
    // break.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Undoes escapedStringValue, and also accepts \s for a space, which that function does not write.
// The result is nullopt when the text ends in a lone backslash.
std::optional<std::string> unescapedStringValue(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // An unknown escape keeps its backslash, so \$ in an Exec value written with one
                // level of escaping still reaches the Exec parser as \$.
                out += '\\', out += text[i];
        }
    }
    return out;
}

// Declared early because LSRegisterApplicationEntry uses it before its definition further down.
std::string entryText(const std::string& name, const std::string& bundleIdentifier,
                      const std::vector<std::string>& command);

}  // namespace

// Builds the value in two layers: first each argument is quoted for Exec, then the whole line is
// escaped as a string value. The argument a$b becomes "a\$b" after the first layer and "a\\$b"
// after the second. Readers must undo the layers in the opposite order.
std::string desktopExecValue(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& argument : command) {
        if (!line.empty()) line += ' ';
        std::string word;
        for (char c : argument) {
            // A single percent sign starts a field code in Exec, so a literal one is doubled: 100%
            // is written 100%%.
            if (c == '%') word += '%';
            word += c;
        }
        // An empty argument is written as "", since without quotes it would vanish between two
        // spaces and shift the arguments after it.
        if (argument.empty() || argument.find_first_of(kReservedInExec) != std::string::npos) {
            std::string quoted = "\"";
            for (char c : word) {
                // These four keep a special meaning inside double quotes; the other reserved
                // characters need only the quotes around them.
                if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
                quoted += c;
            }
            word = quoted + "\"";
        }
        line += word;
    }
    return escapedStringValue(line);
}

// Takes off the string escapes first, then splits the line into words. It gives nullopt for a lone
// final backslash, an unclosed quote, a percent sequence it can't drop or resolve, or a line with
// no words. A returned list is therefore never empty, and LSLoginItems relies on that when it
// calls front().
std::optional<std::vector<std::string>> parseDesktopExecValue(const std::string& value) {
    const auto line = unescapedStringValue(value);
    if (!line) return std::nullopt;
    std::vector<std::string> words;
    std::string word;
    // started tells an empty quoted argument from no argument at all; fieldCode marks a word that
    // is to be dropped.
    bool quoted = false, started = false, fieldCode = false;
    auto endWord = [&] {
        // Several spaces in a row add nothing, because started is still false at the second one.
        if (started && !fieldCode) words.push_back(word);
        word.clear();
        started = fieldCode = false;
    };
    for (size_t i = 0; i < line->size(); ++i) {
        const char c = (*line)[i];
        if (quoted) {
            if (c == '"') {
                // The closing quote does not end the word, only a space or the end of the line
                // does: a"b c"d is the single word ab cd.
                quoted = false;
            } else if (c == '\\' && i + 1 < line->size() &&
                       std::string_view("\"`$\\").find((*line)[i + 1]) != std::string_view::npos) {
                word += (*line)[++i];
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = started = true;
        } else if (c == ' ') {
            endWord();
        } else if (c == '%') {
            if (i + 1 == line->size()) return std::nullopt;
            // A field code is accepted only as a word of its own. "/opt/app %u" gives just
            // /opt/app, while "/opt/app --url=%u" is refused as a whole, since dropping the code
            // would leave a broken argument.
            const char code = (*line)[++i];
            if (code == '%') {
                word += '%';
            } else if (std::string_view("fFuUick").find(code) != std::string_view::npos && !started &&
                       (i + 1 == line->size() || (*line)[i + 1] == ' ')) {
                fieldCode = true;  // a file, URL or icon the launching program would fill in
            } else {
                return std::nullopt;
            }
            started = true;
        } else {
            word += c;
            started = true;
        }
    }
    if (quoted) return std::nullopt;
    // The last word has no space after it to end it.
    endWord();
    if (words.empty()) return std::nullopt;
    return words;
}

// The identifier goes into the path as it is, so callers must have ruled out a slash beforehand.
std::string applicationEntryPath(const std::string& bundleIdentifier) {
    return dataHome() + "/applications/" + bundleIdentifier + ".desktop";
}

// The identifier becomes a file name, so one with a slash is refused, and the program must be an
// absolute path. Registering the same identifier again writes to the same path. False means
// refused input or a failed write.
bool LSRegisterApplicationEntry(const std::string& bundleIdentifier, const std::string& name,
                                const std::vector<std::string>& command) {
    if (bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos || command.empty() ||
        command.front().empty() || command.front().front() != '/')
        return false;
    const std::string entry = entryText(name, bundleIdentifier, command);
    const std::string path = applicationEntryPath(bundleIdentifier);
    ns::createDirectory(ns::deletingLastPathComponent(path), true);
    return ns::writeFileAtomically(path, entry);
}

namespace {

// The keys of an entry's "[Desktop Entry]" group, values as written (string escapes kept);
// nullopt when the file cannot be read or has no such group.
std::optional<std::map<std::string, std::string>> entryKeys(const std::string& path) {
    const auto text = ns::readRegularFile(path, ns::ReadOptions{.maxBytes = kMaxEntryBytes, .followLinks = true});
    if (!text) return std::nullopt;
    // sawEntry stays true once the group has been met, so a group without keys gives an empty map
    // rather than nullopt.
    bool inEntry = false, sawEntry = false;
    std::map<std::string, std::string> keys;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        // The last line may lack its line break.
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.front() == '[') {
            // Keys of other groups are skipped; otherwise the Exec of a later action group would
            // replace the application's own.
            inEntry = line == "[Desktop Entry]";
            sawEntry |= inEntry;
        } else if (const size_t eq = line.find('='); inEntry && eq != std::string::npos && line.front() != '#') {
            // The split is at the first "=", so Exec=/opt/app --x=1 keeps "/opt/app --x=1" as its
            // value. When a key is repeated, the last one wins.
            keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    if (!sawEntry) return std::nullopt;
    return keys;
}

// The name and identifier are escaped here, but desktopExecValue has already escaped its result;
// doing it again would double the backslashes.
std::string entryText(const std::string& name, const std::string& bundleIdentifier,
                      const std::vector<std::string>& command) {
    return "[Desktop Entry]\nType=Application\nName=" + escapedStringValue(name) +
           "\nExec=" + desktopExecValue(command) +
           "\nX-Corvane-BundleIdentifier=" + escapedStringValue(bundleIdentifier) + "\n";
}

}  // namespace

// Looks only in the user's own data folder, not in the system folders that hasApplicationEntry
// also searches. Every failure, from a refused identifier to an Exec value that can't be parsed,
// gives nullopt.
std::optional<std::vector<std::string>> LSApplicationEntryCommand(const std::string& bundleIdentifier) {
    if (bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos) return std::nullopt;
    const auto keys = entryKeys(applicationEntryPath(bundleIdentifier));
    if (!keys || !keys->count("Exec")) return std::nullopt;
    return parseDesktopExecValue(keys->at("Exec"));
}

std::string loginItemsFolder() { return configHome() + "/autostart"; }

// Lists every entry in the folder that can be read, whoever wrote it. A missing or malformed field
// stays empty and does not drop the item. Sorting the names makes the order independent of the
// directory listing.
std::vector<LSLoginItem> LSLoginItems() {
    std::vector<LSLoginItem> items;
    const std::string folder = loginItemsFolder();
    std::vector<std::string> names = ns::contentsOfDirectory(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Eight is the length of ".desktop"; the size test comes first so that the subtraction
        // can't wrap around.
        if (name.size() < 8 || name.compare(name.size() - 8, 8, ".desktop") != 0) continue;
        const auto keys = entryKeys(folder + "/" + name);
        if (!keys) continue;
        LSLoginItem item;
        item.entryPath = folder + "/" + name;
        if (auto it = keys->find("Name"); it != keys->end()) item.name = unescapedStringValue(it->second).value_or("");
        if (auto it = keys->find("Exec"); it != keys->end())
            if (auto command = parseDesktopExecValue(it->second)) item.program = command->front();
        if (auto it = keys->find("X-Corvane-BundleIdentifier"); it != keys->end())
            item.bundleIdentifier = unescapedStringValue(it->second).value_or("");
        items.push_back(std::move(item));
    }
    return items;
}

// Applies the same input rules as LSRegisterApplicationEntry and returns the path of the new
// entry, or an empty string on failure.
std::string LSAddLoginItem(const std::string& name, const std::string& bundleIdentifier,
                           const std::vector<std::string>& command) {
    if (bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos || command.empty() ||
        command.front().empty() || command.front().front() != '/')
        return "";
    const std::string folder = loginItemsFolder();
    ns::createDirectory(folder, true);
    std::string path = folder + "/" + bundleIdentifier + ".desktop";
    // An existing entry is left alone and the next free name is taken: id.desktop, then
    // id-2.desktop, then id-3.desktop. Adding the same application twice therefore makes two
    // items.
    for (int i = 2; ns::fileExists(path); ++i)
        path = folder + "/" + bundleIdentifier + "-" + std::to_string(i) + ".desktop";
    return ns::writeFileAtomically(path, entryText(name, bundleIdentifier, command)) ? path : "";
}

// The path must begin with the login items folder, or removeItem is not called. The slash in the
// prefix keeps a sibling such as autostart-old from matching.
bool LSRemoveLoginItem(const LSLoginItem& item) {
    return item.entryPath.rfind(loginItemsFolder() + "/", 0) == 0 && ns::removeItem(item.entryPath);
}

std::string handlerTablePath() { return configHome() + "/mimeapps.list"; }

namespace {

constexpr const char* kDefaultsGroup = "[Default Applications]";

// A scheme as URLs spell it: a letter, then letters, digits, "+", "-" or ".". Anything else
// (a line break, "=", ";") could add lines or entries to the list.
bool isSchemeName(const std::string& scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// Stricter than the slash test used for entries, because here the identifier also goes into a line
// of the handler list, where ";" and line breaks have a meaning.
bool isBundleIdentifier(const std::string& identifier) {
    return !identifier.empty() && identifier[0] != '.' && std::all_of(identifier.begin(), identifier.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

// A final line break adds no empty line: "a\n" gives one line. Rewriting the list with a break
// after each line therefore doesn't make it grow.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool isGroupHeader(const std::string& line) { return !line.empty() && line[0] == '['; }

// Whether an application entry of the identifier is where desktops look for one: a handler naming
// a missing entry opens nothing.
bool hasApplicationEntry(const std::string& bundleIdentifier) {
    // The user's own folder comes first, then the system folders, with the XDG default when the
    // variable is unset or empty.
    if (entryKeys(applicationEntryPath(bundleIdentifier))) return true;
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string dir = list.substr(start, end - start);
        // For "/a:/b" start goes 0, 3, 6, and 6 is past the size of 5, which ends the loop.
        start = end + 1;
        if (!dir.empty() && dir.front() == '/' && entryKeys(dir + "/applications/" + bundleIdentifier + ".desktop"))
            return true;
    }
    return false;
}

}  // namespace

// Returns 0 on success, kLSApplicationNotFoundErr when no entry exists for the identifier, and -1
// for a malformed argument or a list that can't be read or written.
int LSSetDefaultHandlerForURLScheme(const std::string& scheme, const std::string& bundleIdentifier) {
    if (!isSchemeName(scheme) || !isBundleIdentifier(bundleIdentifier)) return -1;
    if (!hasApplicationEntry(bundleIdentifier)) return kLSApplicationNotFoundErr;
    // Taken before the read and kept until the write, or two threads could start from the same old
    // list and one change would be lost.
    std::lock_guard guard(gLock);
    const std::string path = handlerTablePath();
    ns::Error error;
    const auto text = ns::readRegularFile(path, ns::ReadOptions{.maxBytes = kMaxEntryBytes}, &error);
    if (!text && error.code != ENOENT) return -1;  // an unreadable list is not replaced by a new one
    std::vector<std::string> list = lines(text.value_or(""));
    // The entry of the scheme in the defaults group is replaced; other groups and entries stay.
    const std::string key = "x-scheme-handler/" + lowercased(scheme);
    const std::string entry = key + "=" + bundleIdentifier + ".desktop";
    auto group = std::find(list.begin(), list.end(), kDefaultsGroup);
    if (group == list.end()) {
        // Sets the new group off from the text before it with a blank line.
        if (!list.empty() && !list.back().empty()) list.emplace_back();
        list.emplace_back(kDefaultsGroup);
        list.push_back(entry);
    } else {
        // The group runs to the next header or the end of the list; searching further could change
        // the same key in another group.
        auto end = std::find_if(group + 1, list.end(), isGroupHeader);
        // The "=" is part of the match, so that setting the scheme web does not overwrite the
        // entry for web+app.
        auto existing = std::find_if(group + 1, end, [&](const std::string& line) {
            return line.rfind(key + "=", 0) == 0 || line.rfind(key + " =", 0) == 0;
        });
        if (existing != end)
            *existing = entry;
        else
            list.insert(end, entry);
    }
    std::string out;
    for (const auto& line : list) out += line + "\n";
    ns::createDirectory(configHome(), true);
    return ns::writeFileAtomically(path, out) ? 0 : -1;
}

// Answers from the first matching line of the defaults group and does not check that the
// application still exists. For "org.example.app.desktop;other.desktop" it returns
// org.example.app.
std::optional<std::string> LSCopyDefaultHandlerForURLScheme(const std::string& scheme) {
    if (!isSchemeName(scheme)) return std::nullopt;
    std::lock_guard guard(gLock);
    const auto text = ns::readRegularFile(handlerTablePath(), ns::ReadOptions{.maxBytes = kMaxEntryBytes});
    if (!text) return std::nullopt;
    const std::string key = "x-scheme-handler/" + lowercased(scheme);
    bool inDefaults = false;
    for (const std::string& line : lines(*text)) {
        if (isGroupHeader(line)) {
            inDefaults = line == kDefaultsGroup;
            continue;
        }
        const size_t eq = line.find('=');
        if (!inDefaults || eq == std::string::npos) continue;
        // Blanks before the "=" are dropped, so both spellings that the setter replaces are found
        // here too.
        std::string name = line.substr(0, eq);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name != key) continue;
        // The first desktop id of the ";"-separated list.
        const size_t start = line.find_first_not_of(' ', eq + 1);
        std::string value = start == std::string::npos ? "" : line.substr(start);
        value = value.substr(0, value.find(';'));
        constexpr std::string_view kSuffix = ".desktop";
        // A bare ".desktop" or an empty value names no application. The size test also keeps the
        // subtraction below from wrapping around.
        if (value.size() <= kSuffix.size() ||
            value.compare(value.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            return std::nullopt;
        return value.substr(0, value.size() - kSuffix.size());
    }
    return std::nullopt;
}

}  // namespace launchservices
