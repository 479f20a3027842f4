#pragma once
// The host mail program stand-in (`mailhost`). Start order:
//   1. the emulated system (CORVANE_SYSTEM_ROOT): OS version, mail build, the versioned mail folder;
//   2. the host classes; the library ("Envelope Index" and the message files); the accounts;
//   3. the bundles in ~/Library/Mail/Bundles (BundleLoader);
//   4. the launch notifications, the deferred account initialisation, then the main run loop,
//      driven through the control socket ~/Library/Mail/mailhost.sock (or, with --script FILE,
//      the file's commands, after which the host quits) until "quit" or a terminate request.
// The control commands are in the shared CommandRegistry; the message properties that get/set
// reach are in a table that later layers extend (addMessageProperty).
#include <cstdint>
#include <functional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

// A scripting property of messages: the getter answers the value of the message with a library id;
// the setter checks the value's kind and changes the message, answering a failure (and changing
// nothing) for a value of the wrong kind. An empty setter makes the property read-only.
struct MessageProperty {
    std::function<ns::Value(uint64_t libraryID)> get;
    std::function<CommandResult(uint64_t libraryID, const ns::Value& value)> set;
};
void addMessageProperty(const std::string& name, MessageProperty property);

// The whole program; answers the exit status.
int runMailHost(int argc, char** argv);

}  // namespace mailhost
