#pragma once
// The viewer's toolbar search field (a tokenised field with the Suggestions framework's genius,
// made when the viewer asks for its "Search" item):
//   viewer field                     the field's typed text, its tokens (title, name, query) and
//                                    the search scope ("this mailbox" or "all mailboxes")
//   viewer find project "<project>"  the plug-in's project search: a project token in the field
//   viewer find keyword "<keyword>"  the plug-in's keyword search: a keyword token in the field,
//                                    the scope all mailboxes (a turn later), the viewer in front
//   viewer select all                every row of the shown list
// and the list header's menu (the columns a person can show or hide):
//   header-menu                      the menu as JSON, as `menus` shows the bar (items validated)
//   header-menu "<title>"            chooses the item (the list's window in front)
#include <memory>

#include "platform/mailhost/ControlCommands.h"

namespace sgt {
class SuggestionsSearchField;
}

namespace mailhost {

// The search field of the viewer's toolbar, when the viewer has put one there.
std::shared_ptr<sgt::SuggestionsSearchField> toolbarSearchField();

// Also the header-menu commands.
void addSearchFieldCommands(CommandRegistry& commands);

}  // namespace mailhost
