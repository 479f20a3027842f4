#pragma once
// The control channel's commands for what a person does in panels and tables:
//   answer panel "<path>"|cancel           the next open or save panel takes the path, or is
//                                          cancelled (the path must be absolute)
//   color panel <r> <g> <b>                a colour picked in the shared colour panel (0…255 each)
//   drag rows "<window>" "<table>" <row>… to <row>
//                                          rows of a table dragged above a row (the row count for
//                                          the end); a table without row drags, a row it lacks or a
//                                          refused drop is an error and nothing moves
//   close "<window>"                       the window closed as with its close button
// Each handler checks its operands before anything changes.
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

void addPanelCommands(CommandRegistry& commands);

}  // namespace mailhost
