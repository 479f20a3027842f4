/*
 * Joins two sources into the help a person reads: the command registry, which knows the names and
 * usage forms in force, and a fixed table, which adds a group and a description to a name. The
 * registry decides what is listed, so a table entry without a registered command never shows up,
 * and a registered command without a table entry still does. Listing goes over the registry once
 * per group and then once more for the leftovers, which gives the grouped order without sorting.
 * Single lookups and the full list build their entries through the same function, so both have the
 * same shape.
 */
#include "platform/mailhost/CommandHelp.h"

#include <algorithm>
#include <map>
#include <vector>

namespace mailhost {

namespace {

// The order here is the order of the groups in the answer. The strings must match the group names
// in the table letter for letter: a table entry with another spelling would be listed in the last
// pass, after these groups, though still under its own group name.
const char* const kGroups[] = {"messages", "tags", "windows", "rules and mailboxes", "sync", "helper", "host"};

// Both pointers refer to string literals in the table, which last as long as the process, so
// nothing here owns or frees them.
struct Help {
    const char* group;
    const char* description;
};

// By command name. A command's forms stand in its usage; the description says what it is for.
const std::map<std::string, Help>& helpTable() {
    // Built once, on the first call, and shared afterwards. The map is looked up by name, so the
    // order of the lines below has no effect on the help. Of two lines with the same name just one
    // would be kept, without a warning, so a new command needs a name not yet present.
    static const std::map<std::string, Help> table{
        // Messages.
        {"mailboxes", {"messages", "the mailboxes with their ids and message counts, then the tag mailboxes"}},
        {"messages", {"messages", "a mailbox's messages with their subjects and tags"}},
        {"select", {"messages", "shows a mailbox in the viewer with messages selected (by id, or by row)"}},
        {"copy", {"messages", "copies messages into a mailbox; answers the new ids"}},
        {"move", {"messages", "moves messages into a mailbox; answers the new ids"}},
        {"drop", {"messages", "drags messages onto a mailbox or a tag mailbox (a move, or a copy)"}},
        {"remove", {"messages", "deletes messages for good"}},
        {"receive", {"messages", "new mail: message files arrive in an account's INBOX and the rules run"}},
        {"compose", {"messages", "opens a composer for a new message or a reply; its toolbar"}},
        {"save", {"messages", "saves messages to a file, or a composer's draft"}},
        {"send", {"messages", "sends a composer's message; answers its Sent copy"}},
        {"color", {"messages", "colours messages (r,g,b or none); \"color panel\" picks a colour in the panel"}},
        {"junk", {"messages", "marks messages as junk"}},
        {"not", {"messages", "marks messages as not junk"}},
        {"import", {"messages", "a mailbox from an mbox file or .emlx folder; \"import tags\" puts an export back"}},
        {"rebuild", {"messages", "reads a mailbox's message files again under new ids"}},
        {"rename", {"messages", "renames a mailbox and its folder"}},
        {"compact", {"messages", "removes a mailbox's messages marked deleted"}},
        {"recover", {"messages", "gives message files found without a library row one"}},
        {"open", {"messages", "opens a message file, a thread of the list, or a link as a click would"}},
        {"print", {"messages", "prints a message with its tag rows, as a PNG picture or HTML"}},
        // Tags.
        {"get", {"tags", "reads a scripting term of a message (the terms are listed below)"}},
        {"set",
         {"tags", "sets a scripting term of a message to a JSON value, null clearing it; the Dock badge; user info"}},
        {"do", {"tags", "runs a scripting command on a message: \"clear all tags\", \"clear due date\""}},
        {"export", {"tags", "writes every tag to a JSON export"}},
        {"tag", {"tags", "the tagging window for the selection, or its state; \"tag query\": a criterion's ids"}},
        {"keyword", {"tags", "the keyword editor on a keyword of the list, or its state"}},
        // Windows.
        {"windows", {"windows", "the visible windows, front to back"}},
        {"snapshot",
         {"windows", "draws a window as a PNG picture; the viewer's window bears the shown mailbox's name"}},
        {"click", {"windows", "clicks a control of a window (by title, identifier or tag)"}},
        {"choose", {"windows", "picks an entry of a pop-up or of a control's menu"}},
        {"slide",
         {"windows", "moves a slider to a number in its range (a whole number where it stops at its tick marks only)"}},
        {"type", {"windows", "types text into the key window"}},
        {"key", {"windows", "presses one key, e.g. return, escape, down, cmd+return"}},
        {"pick", {"windows", "picks a date in the key window's date picker"}},
        {"page", {"windows", "the elements of an HTML window (the welcome page)"}},
        {"close", {"windows", "closes a window as its close button does"}},
        {"answer", {"windows", "the next open or save panel takes a path, or is cancelled"}},
        {"drag", {"windows", "drags rows of a table to another place"}},
        {"preferences", {"windows", "opens the plug-in's preference pane on a tab, or reads its settings"}},
        {"context-menu", {"windows", "a list row's or a sidebar mailbox's context menu, or a choice in it"}},
        {"header-menu", {"windows", "the list header's menu of columns, or a choice in it"}},
        {"menu", {"windows", "chooses an item of the menu bar by its titles"}},
        {"menus", {"windows", "the menu bar with its items, each enabled only when something takes its action now"}},
        {"toolbar", {"windows", "the items a toolbar offers"}},
        {"list",
         {"windows",
          "the message list's rows with each visible column's text, the colour each row shows and the message's own "
          "colour"}},
        {"layout", {"windows", "the message list's layout: rich (sender, subject, snippet, tag row) or classic"}},
        {"scroll", {"windows", "scrolls the message list to a row"}},
        {"threads", {"windows", "shows the list's messages in threads, or not"}},
        {"columns", {"windows", "every column of the message list, shown or not"}},
        {"column", {"windows", "shows or hides a column of the message list (21 to 25 are the tag columns)"}},
        {"sort", {"windows", "sorts the message list by a column, as a header click does; or the sort"}},
        {"viewer", {"windows", "the viewer's search field, header, status line, toolbar and selected mailboxes"}},
        {"undo", {"windows", "undoes the viewer's last tag change"}},
        {"redo", {"windows", "redoes what undo undid"}},
        {"pasteboard", {"windows", "what the general pasteboard holds"}},
        {"editor", {"windows", "the rows of the open rule or smart-mailbox editor"}},
        {"notification", {"windows", "the delivered notifications, or a click on one"}},
        // Rules and mailboxes.
        {"rule", {"rules and mailboxes", "adds a rule (host JSON with Corvane tag actions), removes or switches one"}},
        {"rules", {"rules and mailboxes", "the rules in use; \"rules editor\" opens a rule's edit sheet"}},
        {"smart", {"rules and mailboxes", "adds or removes a smart mailbox of a criterion; lists them"}},
        {"mailbox", {"rules and mailboxes", "a mailbox or tag mailbox by id or address: its type and criteria"}},
        {"counts", {"rules and mailboxes", "the counts of the smart and tag mailboxes"}},
        {"count", {"rules and mailboxes", "the count of one smart mailbox"}},
        {"search", {"rules and mailboxes", "the messages a criterion finds; \"search tokens\" as the search field"}},
        {"suggest", {"rules and mailboxes", "the search field's suggestions for typed text"}},
        {"sidebar", {"rules and mailboxes", "the sidebar's sections: keyword, project and follow-up mailboxes"}},
        {"dock", {"rules and mailboxes", "what the Dock badge counts"}},
        // Sync.
        {"sync", {"sync", "fetches a server mailbox's new messages (and their tags); \"sync labels\" for Gmail"}},
        {"check", {"sync", "fetches new mail of every account"}},
        {"imap", {"sync", "logs an IMAP account's traffic, or stops"}},
        {"server", {"sync", "the copies a server holds, with their flags and tag headers"}},
        {"account", {"sync", "an account's facts, or switches it on or off"}},
        {"remote", {"sync", "the tag writes waiting for servers; starts them, or holds them"}},
        // Helper.
        {"helper", {"helper", "starts the helper application again through the launcher script"}},
        {"settings", {"helper", "synchronises the keyword, project, rule and mailbox settings with a folder"}},
        // Host.
        {"help", {"host", "these lines; \"help <command>\" one command"}},
        {"idle",
         {"host",
          "waits until the host and the plug-in have written all they queued, and until a new tag "
          "database has read the tags of the message files"}},
        {"status",
         {"host", "the long work under way (the host's start, a reading of the message files) and how far it is"}},
        {"quit", {"host", "ends the host in order"}},
        {"log", {"host", "the last lines of the system log"}},
        {"bundles", {"host", "the plug-in bundles loaded, disabled and skipped"}},
        {"heap", {"host", "the bytes the memory allocator holds, has in use and keeps free"}},
        {"setting", {"host", "sets a plug-in setting to a JSON value (null removes it)"}},
        {"post", {"host", "posts a notification, as the host's launch moments do"}},
        {"complete", {"host", "runs the host's last account step again"}},
        {"shared", {"host", "asks a class for its shared instance"}},
    };
    return table;
}

// The forms of a usage once each: a command whose later layer hands other lines on to the form
// before it may name a form twice.
std::string formsOnce(const std::string& usage) {
    // The separator includes its spaces, so a bar without them, as in "a|b", stays within one
    // form.
    const std::string bar = " | ";
    std::vector<std::string> forms;
    std::string out;
    // Walks the usage form by form. For "a | b | a" the forms start at 0, 4 and 8; the third
    // repeats the first and is dropped, giving "a | b". The position then becomes 12, past the
    // length of 9, and the loop ends.
    for (size_t at = 0; at <= usage.size();) {
        size_t end = usage.find(bar, at);
        // The last form has no separator after it and runs to the end of the text. Adding the
        // separator's length below then carries the position beyond the size, which is what stops
        // the loop.
        if (end == std::string::npos) end = usage.size();
        const std::string form = usage.substr(at, end - at);
        // Compares whole forms, exactly as written, so two that differ in a single space both
        // stay. The first occurrence keeps its place in the order.
        if (std::find(forms.begin(), forms.end(), form) == forms.end()) {
            // The test is on the list of forms and not on the text, so the separator goes before
            // every form but the first.
            out += (forms.empty() ? "" : bar) + form;
            forms.push_back(form);
        }
        at = end + bar.size();
    }
    return out;
}

// Builds the dictionary for one command. A name missing from the table is not an error: it gets
// the group "other" and an empty description, so a newly registered command appears in the help
// before anyone has described it.
ns::Value entry(const std::string& name, const std::string& usage) {
    const auto& table = helpTable();
    // The lookup is by the exact name and with find, which leaves the table unchanged when the
    // name is unknown.
    const auto found = table.find(name);
    return ns::Value(ns::Dictionary{{"name", ns::Value(name)},
                                    {"group", ns::Value(found == table.end() ? "other" : found->second.group)},
                                    {"usage", ns::Value(formsOnce(usage))},
                                    {"description", ns::Value(found == table.end() ? "" : found->second.description)}});
}

}  // namespace

ns::Value describeCommands(const CommandRegistry& commands) {
    // The two lists are read as parallel: usages[i] must belong to names[i]. The loop below stops
    // at the shorter one, so a difference in length cannot lead to reading past an end.
    const auto names = commands.names();
    const auto usages = commands.usages();
    ns::Array described;
    // Marks the commands already listed. The final pass has no group to filter by and depends on
    // these marks to tell the leftovers from what the named groups took.
    std::vector<bool> done(names.size(), false);
    // One pass over the registry, appending the commands of one group in registry order; a null
    // group takes whatever is not marked yet. With the commands "quit" and "tag" registered in
    // that order, the pass for "tags" adds "tag" first, and "quit" follows in the pass for "host".
    auto add = [&](const char* group) {
        for (size_t i = 0; i < names.size() && i < usages.size(); ++i) {
            ns::Value one = entry(names[i], usages[i]);
            if (done[i] || (group && one["group"].stringValue() != group)) continue;
            // The entry is moved out here, so its group has to be compared before this point.
            described.push_back(std::move(one));
            done[i] = true;
        }
    };
    for (const char* group : kGroups) add(group);
    // Has to come after the named groups. Run first, it would take every command in registry order
    // and leave nothing for the group passes.
    add(nullptr);
    return ns::Value(std::move(described));
}

ns::Value describeCommand(const CommandRegistry& commands, const std::string& name) {
    const std::string usage = commands.usage(name);
    // An empty usage is how the registry's answer for an unknown name is recognised, so a command
    // registered with an empty usage would be reported as unknown here too, although the full list
    // would show it.
    if (usage.empty()) return ns::Value();
    return entry(name, usage);
}

}  // namespace mailhost
