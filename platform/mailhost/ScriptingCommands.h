#pragma once
// The host's scripting: its own suites in the shared suite registry, and the control commands that
// drive terms as a script would:
//   get "<term>" of message <library id>             get "<term>" of outgoing message <n>
//   set "<term>" of message <id> to <JSON value>     set "<term>" of outgoing message <n> to <JSON>
//   do "<command name>" message <id>
// A term is found by its name in the class description ("message" or "outgoing message"), then
// served by key-value access on the object (getter = key, setter = setKey:); a command by its
// registered description and the selector the "message" class maps it to. Values convert by the
// attribute's type (platform/scripting/ScriptValues.h); a value of the wrong type is refused with
// the scripting error text and changes nothing.
//
// The composer serves the priority under the accessor names corvaneImportance/setCorvaneImportance:
// while the term's key is corvanePriority: for "outgoing message" a key that the object has no
// accessor for is tried under its alias (corvanePriority → corvaneImportance).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/mailhost/ControlCommands.h"
#include "platform/runtime/Runtime.h"

namespace mailhost {

// "Message" below OS minor version 9, "Mail Framework" from 9 on.
std::string messageSuiteName(int64_t osMinorVersion);

// Registers the host's value types and suites: the message suite with class "message" and "Mail"
// with "outgoing message" (its "subject" attribute). Message attributes follow through
// addMessageProperty. Run once at start, before any bundle loads.
void registerHostScriptSuites(int64_t osMinorVersion);

// The objects the scripting commands reach. `message` answers the library message (default:
// the library's message of that id); `outgoingMessage` answers the composer's n-th outgoing
// message, and stays empty until a composer exists. A null answer is "no such object".
struct ScriptedObjects {
    std::function<std::shared_ptr<objc::Object>(uint64_t libraryID)> message;
    std::function<std::shared_ptr<objc::Object>(int64_t index)> outgoingMessage;
};
ScriptedObjects scriptedObjects();
// Replaces the lookups (members left empty keep the defaults for messages and none for outgoing
// messages); answers the previous ones so that a test can put them back.
ScriptedObjects setScriptedObjects(ScriptedObjects objects);

// The terms of "message" and "outgoing message" for help: per class its properties (term, type,
// access, accepted values) and the commands its objects understand.
ns::Value describeScriptTerms();

// The values of a message's terms that plug-ins added (the host's own properties left out), by
// term name, as get answers them; terms without a value (null, empty text or list) are left out.
ns::Dictionary messageTags(objc::Object* message);

// Adds get, set and do to the registry.
void addScriptingCommands(CommandRegistry& commands);

}  // namespace mailhost
