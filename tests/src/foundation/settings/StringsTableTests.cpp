// Every text the plug-in looks up in its strings tables has an English entry, so no menu, title or
// label ever shows a lookup key ("TAG_MESSAGES_SINGULAR") instead of words. The sources are read
// as they stand: a key written at a lookup, or a key-shaped constant in a file that looks texts up
// (keys handed over through a table or a helper), must be a key of the table the lookup reads; a
// literal joined to a name at the lookup must begin or end some of its keys.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/Bundle.h"

namespace {

std::string readSourceFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The keys of each English strings table of the bundle's sources, by table name.
std::map<std::string, std::set<std::string>> englishTables() {
    std::map<std::string, std::set<std::string>> tables;
    const auto folder =
        std::filesystem::path(CORVANE_SOURCE_DIR) / "resources/Corvane.mailbundle/Contents/Resources/en.lproj";
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        if (file.path().extension() != ".strings") continue;
        const auto table = ns::parseStringsTable(readSourceFile(file.path()));
        EXPECT_TRUE(table) << file.path();
        auto& keys = tables[file.path().stem().string()];
        for (const auto& entry : table.value_or(std::map<std::string, std::string>{})) keys.insert(entry.first);
    }
    return tables;
}

// A source file with its comments blanked and each string literal (adjacent ones joined, escapes
// decoded) replaced by the token `"N"`, N its index in `literals`; character literals are blanked,
// so brackets and commas in the code are the code's own.
struct Lexed {
    std::string code;
    std::vector<std::string> literals;
};

Lexed lexSource(const std::string& text) {
    Lexed out;
    size_t i = 0;
    const size_t n = text.size();
    auto decode = [&](size_t& at) {  // at: after the opening quote; ends after the closing one
        std::string value;
        while (at < n && text[at] != '"') {
            if (text[at] != '\\' || at + 1 >= n) {
                value += text[at++];
                continue;
            }
            const char e = text[at + 1];
            at += 2;
            if (e == 'n')
                value += '\n';
            else if (e == 't')
                value += '\t';
            else if (e == 'x') {
                size_t end = at;
                while (end < n && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
                value += static_cast<char>(std::stoi(text.substr(at, end - at), nullptr, 16));
                at = end;
            } else
                value += e;
        }
        ++at;
        return value;
    };
    std::optional<size_t> lastLiteralEnd;  // in `code`, for joining adjacent literals
    while (i < n) {
        const char c = text[i];
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? n : end + 2;
            out.code += ' ';
        } else if (c == 'R' && i + 1 < n && text[i + 1] == '"' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
            const size_t open = text.find('(', i + 2);
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const size_t end = text.find(close, open);
            out.literals.push_back(text.substr(open + 1, end - open - 1));
            out.code += "\"" + std::to_string(out.literals.size() - 1) + "\"";
            i = end + close.size();
            lastLiteralEnd.reset();
        } else if (c == '"') {
            ++i;
            std::string value = decode(i);
            if (lastLiteralEnd && out.code.find_first_not_of(" \t\n", *lastLiteralEnd) == std::string::npos) {
                out.literals.back() += value;
                continue;
            }
            out.literals.push_back(std::move(value));
            out.code += "\"" + std::to_string(out.literals.size() - 1) + "\"";
            lastLiteralEnd = out.code.size();
            continue;
        } else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1])))) {
            ++i;  // a character literal; a quote between digits separates them (1'000)
            while (i < n && text[i] != '\'') i += text[i] == '\\' ? 2 : 1;
            ++i;
            out.code += "' '";
        } else {
            out.code += c;
            ++i;
            if (!std::isspace(static_cast<unsigned char>(c))) lastLiteralEnd.reset();
        }
    }
    return out;
}

// The arguments of the call whose opening bracket is at `open`, split at its top-level commas.
std::vector<std::string> callArguments(const std::string& code, size_t open) {
    std::vector<std::string> arguments(1);
    int depth = 0;
    for (size_t i = open; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '(' || c == '[' || c == '{') {
            if (depth++ == 0) continue;
        } else if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0) break;
        } else if (c == ',' && depth == 1) {
            arguments.emplace_back();
            continue;
        }
        arguments.back() += c;
    }
    return arguments;
}

// The literals an expression of lexed code names (the tokens "N").
std::vector<std::string> literalsIn(const std::string& expression, const Lexed& file) {
    std::vector<std::string> out;
    for (size_t at = expression.find('"'); at != std::string::npos; at = expression.find('"', at)) {
        const size_t end = expression.find('"', at + 1);
        if (end == std::string::npos) break;
        out.push_back(file.literals[std::stoul(expression.substr(at + 1, end - at - 1))]);
        at = end + 1;
    }
    return out;
}

bool isWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where the code calls the function: the offsets of the opening brackets after its name.
std::vector<size_t> callsOf(const std::string& code, const std::string& name) {
    std::vector<size_t> out;
    for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
        if (at > 0 && isWordCharacter(code[at - 1])) continue;
        size_t open = at + name.size();
        while (open < code.size() && std::isspace(static_cast<unsigned char>(code[open]))) ++open;
        if (open < code.size() && code[open] == '(') out.push_back(open);
    }
    return out;
}

// The literal a name of the file is defined as ("kTable = \"N\""), if any.
std::optional<std::string> definitionOf(const std::string& code, const std::string& name, const Lexed& file) {
    for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
        if ((at > 0 && isWordCharacter(code[at - 1])) || isWordCharacter(code[at + name.size()])) continue;
        size_t next = code.find_first_not_of(" \t\n", at + name.size());
        if (next == std::string::npos || code[next] != '=') continue;
        next = code.find_first_not_of(" \t\n", next + 1);
        if (next == std::string::npos || code[next] != '"') continue;
        const auto literals = literalsIn(code.substr(next, code.find('"', next + 1) - next + 1), file);
        if (!literals.empty()) return literals.front();
    }
    return std::nullopt;
}

// The functions that look a text up, and the table each reads: the table argument's literal or a
// constant of the file holding it, else the function's own table.
struct Lookup {
    const char* name;
    int tableArgument;  // -1: none
    const char* table;
};
constexpr Lookup kLookups[] = {{"CVPluginLocalizedString", 1, "CorvaneStrings"},
                               {"localized", -1, "CorvaneStrings"},
                               {"CVCalEditorString", -1, "CorvaneStrings"},
                               {"localizedPhrase", -1, "DateStrings"}};

// Capitals in parts joined by underscores: the shape of a strings-table key ("SORT_BY_PRIORITY").
bool keyShaped(const std::string& text) {
    if (text.empty() || !std::isupper(static_cast<unsigned char>(text[0])) || text.back() == '_') return false;
    bool joined = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            if (text[i - 1] == '_') return false;
            joined = true;
        } else if (!std::isupper(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return joined;
}

struct Finding {
    std::string file, key, table;
};

// What the sources look up (key and table), and what of it has no entry: keys at a lookup missing
// from its table, and key-shaped constants in a file that looks texts up that no table has.
struct Scan {
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<Finding> missing;
};

Scan scanSources(const std::map<std::string, std::set<std::string>>& tables) {
    // Key-shaped texts of such files that are no strings: a rule's stored marker; names handed to
    // the environment are recognised by their call.
    static const std::set<std::string> notKeys{"BKO3_SELECT_KEYWORD_WHEN_APPLYING_RULE"};
    auto has = [&](const std::string& table, const std::string& key) {
        auto it = tables.find(table);
        return it != tables.end() && it->second.count(key);
    };
    Scan out;
    const auto root = std::filesystem::path(CORVANE_SOURCE_DIR) / "src";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".h") continue;
        const Lexed file = lexSource(readSourceFile(entry.path()));
        const std::string name = std::filesystem::relative(entry.path(), CORVANE_SOURCE_DIR).string();
        bool looksUp = false;
        for (const Lookup& lookup : kLookups) {
            for (const size_t open : callsOf(file.code, lookup.name)) {
                looksUp = true;
                const std::vector<std::string> arguments = callArguments(file.code, open);
                std::string table = lookup.table;
                if (lookup.tableArgument >= 0 && arguments.size() > static_cast<size_t>(lookup.tableArgument)) {
                    const std::string& argument = arguments[static_cast<size_t>(lookup.tableArgument)];
                    const std::vector<std::string> named = literalsIn(argument, file);
                    const size_t first = argument.find_first_not_of(" \t\n"), last = argument.find_last_not_of(" \t\n");
                    if (!named.empty())
                        table = named.front();
                    else if (first != std::string::npos)
                        table = definitionOf(file.code, argument.substr(first, last - first + 1), file).value_or(table);
                }
                // A key joined from a literal and a name ("COLOR_PRIORITY_" + key, upper +
                // "_FULL_LABEL"): the literal begins or ends keys of the table.
                const bool joined = arguments.front().find('+') != std::string::npos;
                for (const std::string& key : literalsIn(arguments.front(), file)) {
                    out.seen.insert({key, joined ? "part" : table});
                    bool found = has(table, key);
                    if (joined && tables.count(table))
                        for (const std::string& entry : tables.at(table))
                            found = found || entry.starts_with(key) || entry.ends_with(key);
                    if (!found) out.missing.push_back({name, key, table});
                }
            }
        }
        if (!looksUp) continue;
        std::set<std::string> environmentNames;
        for (const char* call : {"getenv", "setenv"})
            for (const size_t open : callsOf(file.code, call))
                for (const std::string& text : literalsIn(callArguments(file.code, open).front(), file))
                    environmentNames.insert(text);
        for (const std::string& text : file.literals) {
            if (!keyShaped(text) || notKeys.count(text) || environmentNames.count(text)) continue;
            bool found = false;
            for (const auto& [table, keys] : tables) found = found || keys.count(text);
            out.seen.insert({text, "any"});
            if (!found) out.missing.push_back({name, text, "every table"});
        }
    }
    return out;
}

TEST(StringsTable, EveryKeyTheSourcesLookUpHasAnEnglishEntry) {
    const auto tables = englishTables();
    ASSERT_TRUE(tables.count("CorvaneStrings"));
    const Scan scan = scanSources(tables);
    for (const Finding& f : scan.missing)
        ADD_FAILURE() << f.file << " looks up \"" << f.key << "\", which " << f.table << " lacks";
    // The scan reads the lookups as the compiler does: a key at the call, keys of a conditional, a
    // key joined from a literal and a name, a table named by a constant of the file, a key handed
    // over through a helper.
    for (const auto& [key, table] :
         std::vector<std::pair<std::string, std::string>>{{"SORT_BY_PRIORITY", "CorvaneStrings"},
                                                          {"TAG_MESSAGES_THREAD", "CorvaneStrings"},
                                                          {"_FULL_LABEL", "part"},
                                                          {"NEXT %@", "DateStrings"},
                                                          {"GMAIL_LABEL_MENU_ITEM", "any"}})
        EXPECT_TRUE(scan.seen.count({key, table})) << "the scan missed " << key << " in " << table;
}

}  // namespace
