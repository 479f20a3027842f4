/*
 * Turns a fixed table of titles, actions, keys and tags into the application's menu bar, and
 * answers the two control commands that show that bar and choose from it. The table is plain Entry
 * values, which build() walks recursively into appkit menus, dropping on the way whatever the
 * launch setting names. The finished bar is handed to appkit and no copy is kept here, so both
 * commands work on whatever main menu appkit holds when they run. "menus" fails while none is set.
 */
#include "platform/mailhost/HostMenu.h"

#include <sstream>
#include <vector>

#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/NearNames.h"
#include "platform/mailhost/WindowCommands.h"

namespace mailhost {

namespace {

// Each mask is a single bit, so they combine with |: Command, Option and Shift together make
// 0x1A0000.
constexpr uint64_t kCommand = 0x100000;
constexpr uint64_t kShift = 0x20000;
constexpr uint64_t kOption = 0x80000;

// One line of the layout: a separator is {"-"}; `items` makes a submenu.
struct Entry {
    // The helpers below fill these fields by position, so a field added or moved here must be
    // matched in each of their braces.
    std::string title;
    std::string action;
    std::string key;
    // Counts only when `key` is set; build() gives an item without a key the mask 0.
    uint64_t modifiers = kCommand;
    // 0 means no tag.
    int64_t tag = 0;
    std::vector<Entry> items;
    // Kept apart from `items` so that an entry made by submenu() gets a menu even with an empty
    // list.
    bool hasSubmenu = false;
};

// The mask is Command alone, also for an upper-case key: Undo "z" and Redo "Z" differ only in the
// letter's case.
Entry item(std::string title, std::string action, std::string key = "", int64_t tag = 0) {
    return {std::move(title), std::move(action), std::move(key), kCommand, tag, {}, false};
}
// Replaces the whole mask, so callers must name kCommand again beside the modifiers they add.
Entry withModifiers(Entry entry, uint64_t modifiers) {
    entry.modifiers = modifiers;
    return entry;
}
// The action stays empty, so a submenu can be left out only by its tag; one with tag 0, such as
// "File", always stays.
Entry submenu(std::string title, std::vector<Entry> items, int64_t tag = 0) {
    Entry entry{std::move(title), "", "", kCommand, tag, std::move(items), true};
    return entry;
}
// build() knows a separator by the title "-" alone, so no real item may carry that title.
Entry separator() { return {"-", "", "", 0, 0, {}, false}; }
// The sort items share one action and differ by tag: leaving out "sortByTagOfSender:" drops all
// three, while "3" drops only "Date".
Entry sortItem(std::string title, int64_t columnID) {
    return item(std::move(title), "sortByTagOfSender:", "", columnID);
}

// The order of the outer list matters, since "Message" is expected at index 5, counting "Mail" as
// 0. Leaving out "138" (View) moves it to 4.
std::vector<Entry> layout() {
    return {
        submenu("Mail", {item("About Mail", "orderFrontStandardAboutPanel:"), separator(),
                         item("Preferences…", "showPreferencesPanel:", ","), separator(),
                         item("Hide Mail", "hide:", "h"), item("Quit Mail", "terminate:", "q")}),
        submenu("File", {item("New Message", "showComposeWindow:", "n"),
                         withModifiers(item("New Viewer Window", "newViewerWindow:", "n"), kCommand | kOption),
                         item("Close", "performClose:", "w"), separator(), item("Save As…", "saveAs:", "S"),
                         item("Print…", "print:", "p")}),
        submenu("Edit",
                {item("Undo", "undo:", "z"), item("Redo", "redo:", "Z"), separator(), item("Cut", "cut:", "x"),
                 item("Copy", "copy:", "c"), item("Paste", "paste:", "v"),
                 withModifiers(item("Paste and Match Style", "pasteAsPlainText:", "v"), kCommand | kOption | kShift),
                 item("Select All", "selectAll:", "a")}),
        submenu(
            "View",
            {submenu(
                 "Columns",
                 {item("Attachments", "toggleAttachmentColumn:"), item("Date Received", "toggleDateReceivedColumn:"),
                  item("Date Sent", "toggleDateSentColumn:"), item("Flags", "toggleFlagsColumn:"),
                  item("From", "toggleFromColumn:"), item("Mailbox", "toggleMailboxColumn:"),
                  item("Size", "toggleSizeColumn:"), item("Subject", "toggleSubjectColumn:"),
                  item("To", "toggleToColumn:"), separator(), item("Show Message Preview", "toggleMessagePreview:")},
                 139),
             // The columns this host sorts by, each under its column number.
             submenu("Sort By",
                     {sortItem("Date", 3), sortItem("From", 5), sortItem("Subject", 2), separator(),
                      item("Ascending", "sortAscending:"), item("Descending", "sortDescending:")},
                     140),
             separator(), withModifiers(item("Focus", "focus:", "f"), kCommand | kOption | kShift),
             item("Show Deleted Messages", "toggleShowDeletedMessages:", "L")},
            138),
        submenu("Mailbox", {item("Take All Accounts Online", "takeAllAccountsOnline:"), separator(),
                            item("New Mailbox…", "newMailbox:"), item("New Smart Mailbox…", "newSmartMailbox:")}),
        submenu("Message",
                {item("Send Again", "sendAgain:", "D"), separator(), item("Reply", "replyMessage:", "r"),
                 item("Reply All", "replyAllMessage:", "R"), item("Forward", "forwardMessage:", "F"), separator(),
                 withModifiers(item("Apply Rules", "reapplySortingRules:", "l"), kCommand | kOption),
                 submenu("Mark", {item("As Read", "markAsRead:"), item("As Unread", "markAsUnread:")}, 147),
                 item("Remove Attachments", "removeAttachments:")}),
        submenu("Format", {item("Show Fonts", "orderFrontFontPanel:", "t")}),
        submenu("Window", {item("Minimize", "performMiniaturize:", "m"), item("Zoom", "performZoom:"), separator(),
                           item("Message Viewer", "showViewer:"), item("Activity", "toggleActivityViewer:", "0"),
                           separator(), item("Bring All to Front", "arrangeInFront:")}),
        submenu("Help", {item("Mail Help", "showHelp:", "?")}),
    };
}

bool leftOut(const Entry& entry, const std::set<std::string>& without) {
    // Tags are compared as text, so "147" matches but "0147" does not. The tests for an empty
    // action and tag 0 keep untagged entries and plain submenus from matching a stray "" or "0".
    return (!entry.action.empty() && without.count(entry.action)) ||
           (entry.tag != 0 && without.count(std::to_string(entry.tag)));
}

std::shared_ptr<appkit::Menu> build(const std::string& title, const std::vector<Entry>& entries,
                                    const std::set<std::string>& without) {
    auto menu = appkit::Menu::make(title);
    for (const Entry& entry : entries) {
        // Separators are added before leftOut() is asked, so they stay even when the items between
        // two of them are gone.
        if (entry.title == "-") {
            menu->addItem(appkit::MenuItem::separatorItem());
            continue;
        }
        // Skipping here, before the recursion, drops a submenu with everything below it.
        if (leftOut(entry, without)) continue;
        auto made = menu->addItemWithTitle(entry.title, entry.action, entry.key);
        made->setTag(entry.tag);
        made->setKeyEquivalentModifierMask(entry.key.empty() ? 0 : entry.modifiers);
        // A submenu whose items were all left out is still attached, empty: without
        // "orderFrontFontPanel:", "Format" remains with nothing in it.
        if (entry.hasSubmenu) made->setSubmenu(build(entry.title, entry.items, without));
    }
    return menu;
}

// Reads a comma-separated list from the launch arguments only. An absent key gives an empty set,
// which leaves the menu whole.
std::set<std::string> settingList(const std::string& key) {
    std::set<std::string> names;
    const ns::Dictionary arguments = ns::UserDefaults::argumentDomain();
    auto it = arguments.find(key);
    if (it == arguments.end()) return names;
    std::istringstream in(it->second.stringValue());
    for (std::string name; std::getline(in, name, ',');) {
        const size_t first = name.find_first_not_of(' '), last = name.find_last_not_of(' ');
        // Trims spaces at both ends: for " copy: " first is 1 and last is 5, so substr(1, 5) gives
        // "copy:". A piece that is empty or all spaces finds no first character and is dropped.
        if (first != std::string::npos) names.insert(name.substr(first, last - first + 1));
    }
    return names;
}

}  // namespace

std::shared_ptr<appkit::Menu> makeHostMainMenu(const std::set<std::string>& without) {
    return build("Main Menu", layout(), without);
}

// The key is written here without the leading dash it has on the command line. The setting is read
// once per call, so a later change needs another install.
void installHostMainMenu() { appkit::setMainMenu(makeHostMainMenu(settingList("MailHostMenuWithout"))); }

// Recurses through the submenus and reports "enabled" as the items have it now; it does not
// refresh that state, so a caller who wants it current must prepare the menus first.
ns::Value describeMenu(const appkit::Menu& menu) {
    ns::Array items;
    for (const auto& entry : menu.itemArray()) {
        if (entry->isSeparatorItem()) {
            items.push_back(ns::Value(ns::Dictionary{{"separator", ns::Value(true)}}));
            continue;
        }
        ns::Dictionary described{{"title", ns::Value(entry->title())},
                                 {"tag", ns::Value(entry->tag())},
                                 {"action", ns::Value(entry->action())},
                                 {"key", ns::Value(entry->keyEquivalent())},
                                 {"modifiers", ns::Value(static_cast<int64_t>(entry->keyEquivalentModifierMask()))},
                                 {"enabled", ns::Value(entry->isEnabled())}};
        // "target" and "submenu" are left out of the dictionary, not set to null, when the item
        // has none.
        if (objc::Object* target = entry->target())
            described["target"] = ns::Value(std::string(objc::class_getName(objc::object_getClass(target))));
        if (entry->submenu()) described["submenu"] = describeMenu(*entry->submenu());
        items.push_back(ns::Value(described));
    }
    return ns::Value(ns::Dictionary{{"title", ns::Value(menu.title())}, {"items", ns::Value(items)}});
}

CommandResult menuChoiceResult(const appkit::MenuChoice& choice, const std::string& itemTitle) {
    switch (choice.outcome) {
        case appkit::MenuChoice::Outcome::NotFound: {
            // Said at the level where the path went wrong, with what that menu holds.
            if (choice.withoutSubmenu)
                return CommandResult::failure("menu item \"" + choice.detail +
                                              "\" has no submenu: the path goes no further than it");
            const std::string where = choice.inMenu.empty() ? "" : " in \"" + choice.inMenu + "\"";
            // Suggestions are drawn from the titles shown in the menu where the search stopped,
            // not from the whole bar.
            auto near = nearNames(choice.detail, choice.shownTitles);
            return CommandResult::failure("no menu item \"" + choice.detail + "\"" + where +
                                          (near.empty() ? "" : " (did you mean " + quotedChoice(near) + "?)"));
        }
        case appkit::MenuChoice::Outcome::Disabled:
            return CommandResult::failure("menu item \"" + itemTitle + "\" is disabled: " + choice.reason);
        case appkit::MenuChoice::Outcome::NotTaken:
            return CommandResult::failure("menu item \"" + itemTitle + "\" did nothing: " + choice.reason);
        // The one outcome that leaves the switch; the others return their failure inside it.
        case appkit::MenuChoice::Outcome::Sent:
            break;
    }
    return CommandResult::success(ns::Value(choice.detail));
}

void addMenuCommands() {
    CommandRegistry& commands = CommandRegistry::shared();
    commands.add("menus", "menus", [](const CommandLine& command) {
        // The size counts the command word itself, so 1 means "menus" with nothing after it.
        if (command.size() != 1) return CommandResult::failure("unexpected \"" + command.rest(0) + "\"");
        auto menu = appkit::mainMenu();
        if (!menu) return CommandResult::failure("no main menu");
        // Each menu as it shows when opened: an item is enabled only when something takes its
        // action now (the menu bar itself does not open).
        for (const auto& item : menu->itemArray())
            if (item->submenu()) appkit::prepareMenuForDisplay(item->submenu());
        return CommandResult::success(describeMenu(*menu));
    });
    commands.add("menu", "menu \"<title>\" \"<title>\" …", [](const CommandLine& command) {
        std::vector<std::string> path;
        // Starts at 1 to skip the command word: menu "View" "Sort By" "Date" gives a path of three
        // titles, from the bar downwards.
        for (size_t i = 1; i < command.size(); ++i) {
            std::string error;
            auto title = command.string(i, &error);
            if (!title) return CommandResult::failure(error);
            path.push_back(*title);
        }
        // This check also makes path.back() below valid.
        if (path.empty()) return CommandResult::failure("expected the titles of a menu item");
        const appkit::MenuChoice choice = appkit::chooseMainMenuItem(path);
        // Runs whatever the outcome was, before the reply is made.
        finishAnimations();
        return menuChoiceResult(choice, path.back());
    });
}

}  // namespace mailhost
