#pragma once
// The host's menu bar, laid out as the mail program's: the application menu first, then File,
// Edit, View, Mailbox, Message, Format, Window and Help. Plug-ins find their places in it by tags
// and actions, never by titles:
//   Message (index 5): "Apply Rules" (reapplySortingRules:, no target) and "Mark" (tag 147);
//   View (tag 138): "Columns" (tag 139, the column menu) and "Sort By" (tag 140, the sort menu,
//     whose items send sortByTagOfSender: with the column id as tag, the viewer sorting its list by
//     that column, and sortAscending: / sortDescending:), then "Focus" (focus:);
//   Edit: "Copy" (copy:) and "Paste" (paste:).
// A layout without some of these lets tests reach the plug-in's other branches: the launch
// setting "-MailHostMenuWithout" lists, comma-separated, tags (decimal) and actions whose items are
// left out, at any depth (e.g. "147,reapplySortingRules:" or "copy:").
#include <memory>
#include <set>
#include <string>

#include "platform/appkit/Menu.h"
#include "platform/foundation/Value.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

// The host's menu bar without the items whose tag (as decimal text) or action is in `without`.
std::shared_ptr<appkit::Menu> makeHostMainMenu(const std::set<std::string>& without = {});
// Makes the menu bar from the launch setting and installs it as the application's main menu.
void installHostMainMenu();
// A menu as JSON-ready values: its title and its items (title, tag, action, key equivalent,
// modifier mask, enabled, target's class, submenu; a separator is {"separator": true}).
ns::Value describeMenu(const appkit::Menu& menu);
// The reply to a menu choice: the item's detail when sent, else an error naming `itemTitle` (the
// last title asked for) and why the item was not reached.
CommandResult menuChoiceResult(const appkit::MenuChoice& choice, const std::string& itemTitle);
// The "menus" and "menu" control commands.
void addMenuCommands();

}  // namespace mailhost
