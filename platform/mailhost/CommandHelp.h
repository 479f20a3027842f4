#pragma once
// What "help" tells a person about the control commands: each command's group and a short
// description beside the forms its registry entry gives.
//   help             the usages and scripting terms, plus "described": every command as
//                    {"name", "group", "usage", "description"}, grouped in the order below
//   help <command>   one command so (by its name, the first word of its forms)
// Groups, in order: "messages", "tags", "windows", "rules and mailboxes", "sync", "helper", "host".
#include <string>

#include "platform/foundation/Value.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

// Every command of the registry, grouped; a command the table does not know goes last, in the
// group "other", with an empty description.
ns::Value describeCommands(const CommandRegistry& commands);

// One command, or null when the registry has none of that name.
ns::Value describeCommand(const CommandRegistry& commands, const std::string& name);

}  // namespace mailhost
