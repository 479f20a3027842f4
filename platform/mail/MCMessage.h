#pragma once
// The host's message classes as runtime classes, reduced to what the plug-in reads of them:
//   MCMessage          subject, messageIDHeader (the Message-ID header), messageFlags (bit 2 = deleted),
//                      remoteID (the server's id of the message: an IMAP UID as text; empty when none)
//   MFLibraryMessage   a message stored in the host's library: libraryID (its row id) and messageID,
//                      which for a stored message is the decimal text of the library id;
//                      messageSize (the size the library recorded for it).
// Readers go through objc::send, so a replacement a plug-in installs changes what every caller gets.
// The values live in the C++ object, guarded by its own lock: messages are shared between threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

inline constexpr uint64_t kMessageFlagDeleted = 2;

class MCMessage : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<MCMessage> make();
    explicit MCMessage(objc::Class cls) : Object(cls) {}

    std::string subject() { return objc::send<std::string>(this, "subject"); }
    std::string messageIDHeader() { return objc::send<std::string>(this, "messageIDHeader"); }
    uint64_t messageFlags() { return objc::send<uint64_t>(this, "messageFlags"); }
    std::string messageID() { return objc::send<std::string>(this, "messageID"); }
    std::string remoteID() { return objc::send<std::string>(this, "remoteID"); }

    // The stored values (what the default implementations answer).
    void setSubject(std::string subject);
    void setMessageIDHeader(std::string header);
    void setMessageFlags(uint64_t flags);
    void setRemoteID(std::string remoteID);
    // The IMAP UID ("_uid" by key-value access; 0 when none).
    uint32_t storedUID() const;
    // The whole message (headers, empty line, body) that the data methods answer; the header
    // methods answer the part up to and including the empty line, parsed by MCMessageHeaders.
    // Which selectors exist follows the emulated release (registerMessageDataMethods).
    // A message whose data is not held reads it from its message file, when it has one (the
    // message part of an .emlx file: the bytes its count line names).
    void setMessageData(std::string data);
    std::string storedMessageData() const;
    void setMessageFilePath(std::string path);
    std::string storedMessageFilePath() const;
    void setStoredUID(uint32_t uid);
    // Key-value access to the instance variables "_remoteID" (text) and "_uid" (integer);
    // commit hands the message to the commit handler (the host library writes its row).
    void setValueForKey(const ns::Value& value, const std::string& key) {
        objc::send(this, "setValue:forKey:", value, key);
    }
    ns::Value valueForKey(const std::string& key) { return objc::send<ns::Value>(this, "valueForKey:", key); }
    void commit() { objc::send(this, "commit"); }
    static void setCommitHandler(std::function<void(MCMessage*)> handler);
    std::string storedRemoteID() const;
    std::string storedSubject() const;
    std::string storedMessageIDHeader() const;
    // "message:%3C<id>%3E": the host's URL of the message, by its Message-ID ("" without one).
    std::string messageURLString() const;
    uint64_t storedMessageFlags() const;
    // The message's size as the host recorded it (what messageSize answers where a class has it).
    void setStoredMessageSize(uint64_t size);
    uint64_t storedMessageSize() const;

protected:
    mutable std::mutex valuesLock_;
    std::string subject_;
    std::string messageIDHeader_;
    uint64_t messageFlags_ = 0;
    std::string remoteID_;
    uint32_t uid_ = 0;
    uint64_t messageSize_ = 0;
    std::string data_;
    std::string filePath_;
};

// Adds the data and header methods to "MCMessage" (idempotent): messageDataFetchIfNotAvailable:
// newDocumentID:, headerDataFetchIfNotAvailable:allowPartial:, headersFetchIfNotAvailable: (10.13 on);
// messageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable: (10.12);
// messageDataIncludingFromSpace:newDocumentID: (before 10.12); headerData, headers,
// headersIfAvailable (before 10.13). A document id is text ("" for none).
void registerMessageDataMethods();

// The message's whole data as the host's callers ask for it: through the data getter of the
// emulated release (without the From line, without fetching), so a replaced getter is reached.
std::string messageDataOf(const std::shared_ptr<MCMessage>& message);

class MFLibraryMessage : public MCMessage {
public:
    static objc::Class cls();
    explicit MFLibraryMessage(objc::Class cls) : MCMessage(cls) {}

    uint64_t libraryID() { return objc::send<uint64_t>(this, "libraryID"); }

    uint64_t storedLibraryID() const;
    void setStoredLibraryID(uint64_t libraryID);

private:
    // Read on every tag-cache hit from many threads, so without the values lock.
    std::atomic<uint64_t> libraryID_{0};
};

using MessageRef = std::shared_ptr<MCMessage>;
using LibraryMessageRef = std::shared_ptr<MFLibraryMessage>;
using MessageList = std::vector<MessageRef>;

// A message as an untyped reference (the form the plug-in's tag code passes around) and back. The
// reference always points at the objc::Object part. messageFromRef reads only references made by
// messageRef (null gives null; a message of another class gives null from libraryMessageFromRef).
std::shared_ptr<void> messageRef(const MessageRef& message);
MessageRef messageFromRef(const std::shared_ptr<void>& ref);
LibraryMessageRef libraryMessageFromRef(const std::shared_ptr<void>& ref);

}  // namespace mail
