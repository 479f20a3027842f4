#pragma once
// Control commands that reach the host's application object and its toolbars:
//   open url "<url>"             a click on a link: {"handled": bool, "byHost": bool}
//   toolbar "<identifier>"       the item identifiers a toolbar of that identifier offers
//   shared instance "<class>"    asks the class for its shared instance: {"class", "object"}
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

void addApplicationCommands();

}  // namespace mailhost
