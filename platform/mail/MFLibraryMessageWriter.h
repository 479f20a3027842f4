#pragma once
// The host's bulk writer into its library: every message the host writes anew (moved, copied,
// rebuilt, imported, stored as a draft or a sent copy) gets a new message file in the destination
// mailbox, a new row and a new library id, through one of two entry points by release:
//
//   MFLibraryMessageWriter (10.12 on), instance methods
//     -initWithMessagesToWrite:destinationMailbox: (MessageList, MailboxRef) → ObjectRef (self)
//     -messagesToWrite → MessageList, -destinationMailbox → MailboxRef
//     -updateRowIDs → RowIDs, -setUpdateRowIDs: (RowIDs)   host message ids updated in place
//     -insertCompletionBlock → InsertCompletion, -setInsertCompletionBlock: (InsertCompletion)
//     -writeMessagesWithError: (ns::Error*) → MessagePairs (new message, message written from)
//   MFLibrary (up to 10.11), class method
//     +insertOrUpdateMessages:withMailbox:fetchBodies:isInitialImport:isMailboxRebuild:
//      oldMessagesByNewMessage:remoteIDs:newDocumentIDs:setFlags:clearFlags:messageFlagsForMessages:
//      copyFiles:progressDelegate:updateRowIDs:missedMessages:error:
//        (MessageList, MailboxRef, bool, bool, bool, MessagePairs*, RowIDs, RowIDs, uint64, uint64,
//         ns::Value, bool, ObjectRef, RowIDs, MessageList*, ns::Error*) → std::optional<MessageList>
//        fills the pairs it is given (when given) and answers the new messages
//
// Each message's data is read as the host reads it: a library message's (or recovered file's)
// message bytes from its file; any other message through the data getter of the running release
// (so a plug-in's data hooks run). The bytes go to the backend, which writes the file and then the
// row; a message whose file cannot be written gets no row. Such a message is passed over and the
// rest are written: the first error goes through the pointer (the insert method also lists the
// messages in missedMessages), and the pairs answer what was written.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

using ObjectRef = std::shared_ptr<objc::Object>;
// New message → message it was written from, in the order written.
using MessagePairs = std::vector<std::pair<MessageRef, MessageRef>>;
// The host calls it once per inserted message: (the writer, the message's index, its new library
// id, the message written); its answer is the host's to read.
using InsertCompletion = std::function<bool(ObjectRef, int64_t, uint64_t, MessageRef)>;
using RowIDs = std::vector<std::string>;

struct LibraryWriteBackend {
    // Writes one message (its bytes) into the mailbox; answers the new library message, or null
    // with *error and nothing written.
    std::function<LibraryMessageRef(const std::string& bytes, const MessageRef& from, const MailboxRef& mailbox,
                                    ns::Error* error)>
        writeMessage;
};

class MFLibraryMessageWriter : public objc::Object {
public:
    static objc::Class cls();
    explicit MFLibraryMessageWriter(objc::Class cls) : Object(cls) {}

    // alloc + initWithMessagesToWrite:destinationMailbox: (through the runtime).
    static std::shared_ptr<MFLibraryMessageWriter> make(const MessageList& messages, const MailboxRef& mailbox);
    MessagePairs writeMessages(ns::Error* error) {
        return objc::send<MessagePairs>(this, "writeMessagesWithError:", error);
    }
    void setInsertCompletionBlock(InsertCompletion block) { objc::send(this, "setInsertCompletionBlock:", block); }
    void setUpdateRowIDs(RowIDs ids) { objc::send(this, "setUpdateRowIDs:", ids); }

private:
    friend struct WriterAccess;
    mutable std::mutex lock_;
    MessageList messages_;
    MailboxRef mailbox_;
    RowIDs updateRowIDs_;
    InsertCompletion completion_;
};

class LibraryWriter {
public:
    // Registers the writer class and the insert method (idempotent).
    static void registerClasses();
    // Without a backend, written messages are kept in memory: a new row of mail::LibraryMessages
    // (ids from 1000000 up) holding the bytes as its data.
    static void setBackend(LibraryWriteBackend backend);

    // The bytes the host writes for a message (see above).
    static std::string messageBytes(const MessageRef& message);
    // The host's add path: the writer on 10.12 and later, the insert method before. Answers the new
    // messages; the pairs go to *pairs when given.
    static MessageList writeMessages(const MessageList& messages, const MailboxRef& mailbox,
                                     MessagePairs* pairs = nullptr, ns::Error* error = nullptr);
};

}  // namespace mail
