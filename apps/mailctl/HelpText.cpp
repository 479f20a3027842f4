/*
 * Turns the JSON reply to a help request into aligned plain text. Both entry points parse the
 * reply themselves and return false before writing anything if it lacks the shape they handle, so
 * a caller can still do something else with it. A successful reply holds either one command's own
 * fields or a "described" array, optionally followed by "terms"; a refusal holds an "error" text.
 */
#include "apps/mailctl/HelpText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace {

using nlohmann::json;

constexpr size_t kFormColumn = 44;  // where descriptions start when the forms leave room

// A missing key, a value that is not a string and an entry that is not an object all give "", so
// callers print without checking first.
std::string text(const json& value, const char* key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Characters, not bytes: forms hold "…".
size_t width(const std::string& s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "…" is three bytes but
    // counts as one.
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void printCommand(const json& command, std::FILE* out) {
    const std::string usage = text(command, "usage"), description = text(command, "description");
    const size_t used = 2 + width(usage);
    // A usage 30 wide takes 32 columns with its indent and gets 12 spaces. At 40 the gap is down
    // to 2; from 41 on the description leaves the column and follows after two spaces.
    const std::string gap = used + 2 <= kFormColumn ? std::string(kFormColumn - used, ' ') : "  ";
    std::fprintf(out, "  %s%s%s\n", usage.c_str(), description.empty() ? "" : gap.c_str(), description.c_str());
}

void printTerms(const json& terms, std::FILE* out) {
    const auto message = terms.find("message");
    if (message == terms.end() || !message->is_object()) return;
    std::fprintf(out, "\nScripting terms (get \"<term>\" of message <id>, set \"<term>\" of message <id> to <JSON>)\n");
    const auto properties = message->find("properties");
    if (properties != message->end() && properties->is_array()) {
        // The widest entries must be known before the first row is printed, hence two passes. The
        // same widths are measured in both, so the unsigned subtractions for padding cannot wrap.
        size_t nameWidth = 0, typeWidth = 0;
        for (const auto& term : *properties) {
            // The 2 is for the quotes added around the term when it is printed.
            nameWidth = std::max(nameWidth, width(text(term, "term")) + 2);
            typeWidth = std::max(typeWidth, width(text(term, "type")));
        }
        for (const auto& term : *properties) {
            const std::string name = "\"" + text(term, "term") + "\"", type = text(term, "type");
            std::string takes = text(term, "accepts");
            if (text(term, "access") == "get") takes = takes.empty() ? "read only" : takes + " (read only)";
            std::fprintf(out, "  %s%s  %s%s  %s\n", name.c_str(), std::string(nameWidth - width(name), ' ').c_str(),
                         type.c_str(), std::string(typeWidth - width(type), ' ').c_str(), takes.c_str());
        }
    }
    const auto commands = message->find("commands");
    if (commands != message->end() && commands->is_array() && !commands->empty()) {
        std::string list;
        for (const auto& name : *commands)
            if (name.is_string()) list += (list.empty() ? "\"" : ", \"") + name.get<std::string>() + "\"";
        std::fprintf(out, "Commands (do \"<command>\" message <id>): %s\n", list.c_str());
    }
    if (terms.contains("outgoing message"))
        std::fprintf(out, "A composer's message takes the same tag terms: of outgoing message <n>.\n");
}

}  // namespace

bool printHelpForPeople(const std::string& reply, std::FILE* out) {
    // With exceptions off, malformed text gives a discarded value, which fails the object test
    // below.
    const json parsed = json::parse(reply, nullptr, false);
    if (!parsed.is_object() || parsed.value("ok", false) != true) return false;
    const auto result = parsed.find("result");
    if (result == parsed.end() || !result->is_object()) return false;
    // One command.
    if (result->contains("name") && result->contains("usage")) {
        std::fprintf(out, "%s (%s)\n", text(*result, "name").c_str(), text(*result, "group").c_str());
        printCommand(*result, out);
        return true;
    }
    const auto described = result->find("described");
    if (described == result->end() || !described->is_array()) return false;
    std::string group;
    for (const auto& command : *described) {
        // A heading is printed whenever the group changes, so commands of one group must be
        // adjacent: groups a, b, a would print "A" twice.
        if (text(command, "group") != group) {
            group = text(command, "group");
            std::string title = group;
            // toupper is undefined for negative values, which a plain char may hold.
            if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
            std::fprintf(out, "%s%s\n", &command == &described->front() ? "" : "\n", title.c_str());
        }
        printCommand(command, out);
    }
    if (const auto terms = result->find("terms"); terms != result->end() && terms->is_object()) printTerms(*terms, out);
    std::fprintf(out, "\n\"mailctl help <command>\" shows one command; \"mailctl --json help\" the reply as JSON.\n");
    return true;
}

bool printHelpRefusalForPeople(const std::string& reply, std::FILE* out) {
    const json parsed = json::parse(reply, nullptr, false);
    // The default is true so that a reply without "ok" is not taken for a refusal.
    if (!parsed.is_object() || parsed.value("ok", true) != false) return false;
    const std::string error = text(parsed, "error");
    if (error.empty()) return false;
    std::fprintf(out, "mailctl: %s\n", error.c_str());
    return true;
}
