#pragma once
// The host's IMAP command classes as runtime classes, so that a plug-in subclass or replacement
// reaches every caller. The connection that sends them comes with the IMAP layer: here a command
// executes by handing itself to the connection's -_sendCommand: (→ bool); a connection that does not
// answer it fails the command.
//   IMAPClientData            -initWithStringWaitingForArguments: (string), -addStringArgument: (a
//                             space, then the text; ignored once frozen), -freeze, -isFrozen,
//                             -bytes → the command text
//   IMAPMessageSetFormatter   +newMessageSetForIndexSet: (UIDSet) → RFC 3501 set text ("1:3,7")
//   IMAPCommand               -tag/-setTag:, -commandTypeString (""), -newCommandString (tag, a space,
//                             the type), -newCommandDataForLiteralPlus: (bool) → IMAPClientData,
//                             -executeOnConnection: (ObjectRef) → bool, -untaggedResponses /
//                             -setUntaggedResponses: (UntaggedResponses: what the server answered
//                             the command besides its tagged line, in order)
//   IMAPUIDCommand            -initWithMailboxName:UIDs: → bool, -mailboxName, -uids; its command
//                             data is the command string and the UID set
//   IMAPUnselectCommand       "UNSELECT"; IMAPCloseCommand (its subclass) "CLOSE"
//   IMAPUIDCopyCommand        -initWithMailboxName:UIDs:destinationMailboxName: → bool, "UID COPY",
//                             the set, then the destination as a quoted string
//   IMAPCopyActionSyncOperation  -initWithDataSource:messageAction: (ObjectRef, ObjectRef) → bool
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

using UIDSet = std::set<uint32_t>;
using UntaggedResponses = std::vector<std::shared_ptr<objc::Object>>;

class IMAPClientData : public objc::Object {
public:
    static objc::Class cls();
    explicit IMAPClientData(objc::Class c) : Object(c) {}
    static std::shared_ptr<IMAPClientData> make(const std::string& command);
    std::string bytes() { return objc::send<std::string>(this, "bytes"); }

private:
    friend struct IMAPAccess;
    std::mutex lock_;
    std::string text_;
    bool frozen_ = false;
};
using ClientDataRef = std::shared_ptr<IMAPClientData>;

class IMAPCommand : public objc::Object {
public:
    static objc::Class cls();
    explicit IMAPCommand(objc::Class c) : Object(c) {}

private:
    friend struct IMAPAccess;
    std::mutex lock_;
    std::string tag_;
    std::string mailboxName_;
    std::string destination_;
    UIDSet uids_;
    UntaggedResponses untagged_;
};
using IMAPCommandRef = std::shared_ptr<IMAPCommand>;

// "1:3,7" for {1,2,3,7}; "" for an empty set.
std::string messageSetText(const UIDSet& uids);

// Registers the classes above (idempotent).
void registerIMAPCommandClasses();

}  // namespace mail
