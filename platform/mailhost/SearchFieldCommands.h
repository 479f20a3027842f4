#pragma once
// The viewer's toolbar search field (a tokenised field with the Suggestions framework's genius,
// made when the viewer asks for its "Search" item):
//   viewer field                     the field's typed text and its tokens (title, name, query)
//   viewer find project "<project>"  the plug-in's project search: a project token in the field
//   viewer select all                every row of the shown list
// and the list header's menu (the columns a person can show or hide):
//   header-menu                      the menu as JSON, as `menus` shows the bar (items validated)
//   header-menu "<title>"            chooses the item (the list's window in front)
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

// Also the header-menu commands.
void addSearchFieldCommands(CommandRegistry& commands);

}  // namespace mailhost
