#pragma once
// The host mail program stand-in (`mailhost`). Start order:
//   1. the emulated system (CORVANE_SYSTEM_ROOT): OS version, mail build, the versioned mail folder;
//   2. the host classes; the library ("Envelope Index" and the message files); the accounts;
//   3. the bundles in ~/Library/Mail/Bundles (BundleLoader);
//   4. the launch notifications, the deferred account initialisation, then the main run loop,
//      driven through the control socket ~/Library/Mail/mailhost.sock (or, with --script FILE,
//      the file's commands, after which the host quits) until "quit" or a terminate request.
// The control commands are in the shared CommandRegistry; the message properties that get/set
// reach are attributes of the scripting registry's "message" class (addMessageProperty,
// ScriptingCommands.h).
#include <cstdint>
#include <functional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

// A scripting property of messages: an attribute of the host's "message" class description (after
// those already there) with its key, type ("text", "boolean", "integer", "number", "date") and
// four-character code. The getter answers the value of the message with a library id; the setter
// gets a value already of the type and changes the message, answering a failure (and changing
// nothing) for a value it refuses. An empty setter makes the property read-only. They serve as the
// library message's accessors for the key where the message class has none of its own.
// `accepted` says in words what the setter takes where the type alone does not (shown by help and
// after a refusal).
struct MessageProperty {
    std::function<ns::Value(uint64_t libraryID)> get{};
    std::function<CommandResult(uint64_t libraryID, const ns::Value& value)> set{};
    std::string key{};
    std::string type = "text";
    std::string code{};
    std::string accepted = "";
};
void addMessageProperty(const std::string& name, MessageProperty property);

// The whole program; answers the exit status.
int runMailHost(int argc, char** argv);

}  // namespace mailhost
