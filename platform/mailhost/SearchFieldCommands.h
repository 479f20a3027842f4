#pragma once
// The viewer's toolbar search field (a tokenised field with the Suggestions framework's genius,
// made when the viewer asks for its "Search" item):
//   viewer field                     the field's typed text and its tokens (title, name, query)
//   viewer find project "<project>"  the plug-in's project search: a project token in the field
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

void addSearchFieldCommands(CommandRegistry& commands);

}  // namespace mailhost
