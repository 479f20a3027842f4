/*
 * Keeps a message's values in C++ objects and registers the runtime classes whose methods answer
 * them. The stored getters and setters lock one mutex per message; the registered methods are thin
 * calls to them, so a plug-in can replace a method without touching the stored value. Key-value
 * writes land in the same fields, and commit passes the message to one handler shared by the whole
 * process. The library subclass adds a row id, held in an atomic, and the URL selectors of the
 * different releases.
 */
#include "platform/mail/MCMessage.h"

#include <cctype>
#include <cstdio>

#include "platform/mail/HostOS.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {
// Guards commitHandler(). As a local static it is built at its first use, so a handler can be set
// even while other globals are still being initialised.
std::mutex& commitLock() {
    static std::mutex lock;
    return lock;
}
// To be read or replaced only with commitLock() held. It starts empty, and commit then does
// nothing.
std::function<void(MCMessage*)>& commitHandler() {
    static std::function<void(MCMessage*)> handler;
    return handler;
}
}  // namespace

void MCMessage::setCommitHandler(std::function<void(MCMessage*)> handler) {
    std::lock_guard guard(commitLock());
    commitHandler() = std::move(handler);
}

uint32_t MCMessage::storedUID() const {
    std::lock_guard guard(valuesLock_);
    return uid_;
}
void MCMessage::setStoredUID(uint32_t uid) {
    std::lock_guard guard(valuesLock_);
    uid_ = uid;
}

// GCC 12 takes the valueForKey: key, a string moved in through std::function, for maybe
// uninitialised (a false alarm); silenced for this class definition only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
objc::Class MCMessage::cls() {
    // Registered once, at the first call; threads that arrive meanwhile wait until the static is
    // ready.
    static objc::Class cls =
        objc::ClassBuilder("MCMessage", "NSObject")
            .instancesAre<MCMessage>()
            .method("subject", [](MCMessage* self) { return self->storedSubject(); })
            .method("messageIDHeader", [](MCMessage* self) { return self->storedMessageIDHeader(); })
            .method("messageFlags", [](MCMessage* self) { return self->storedMessageFlags(); })
            .method("remoteID", [](MCMessage* self) { return self->storedRemoteID(); })
            // A message that is not stored in the library has no library message id.
            .method("messageID", [](MCMessage*) { return std::string(); })
            .method("valueForKey:",
                    [](MCMessage* self, std::string key) -> ns::Value {
                        if (key == "_remoteID") return ns::Value(self->storedRemoteID());
                        // Widened to a signed 64-bit integer, so that a UID above 2147483647 does
                        // not turn negative.
                        if (key == "_uid") return ns::Value(static_cast<int64_t>(self->storedUID()));
                        throw objc::UnrecognizedSelector("valueForKey: not key value coding-compliant for " + key);
                    })
            .method(
                "setValue:forKey:",
                [](MCMessage* self, ns::Value value, std::string key) {
                    // A value that is not a string clears the remote id.
                    if (key == "_remoteID")
                        self->setRemoteID(value.isString() ? value.asString() : std::string());
                    else if (key == "_uid")
                        self->setStoredUID(static_cast<uint32_t>(value.asInteger()));
                    else
                        throw objc::UnrecognizedSelector("setValue:forKey: not key value coding-compliant for " + key);
                })
            .method("commit",
                    [](MCMessage* self) {
                        std::function<void(MCMessage*)> handler;
                        {
                            // The handler is copied under the lock and called after its release:
                            // one that sets a new handler would otherwise lock the same
                            // non-recursive mutex twice.
                            std::lock_guard guard(commitLock());
                            handler = commitHandler();
                        }
                        if (handler) handler(self);
                    })
            .registerClass();
    return cls;
}
#pragma GCC diagnostic pop

std::shared_ptr<MCMessage> MCMessage::make() { return objc::createInstance<MCMessage>(cls()); }

void MCMessage::setSubject(std::string subject) {
    std::lock_guard guard(valuesLock_);
    subject_ = std::move(subject);
}
void MCMessage::setMessageIDHeader(std::string header) {
    std::lock_guard guard(valuesLock_);
    messageIDHeader_ = std::move(header);
}
void MCMessage::setMessageFlags(uint64_t flags) {
    std::lock_guard guard(valuesLock_);
    messageFlags_ = flags;
}
void MCMessage::setRemoteID(std::string remoteID) {
    std::lock_guard guard(valuesLock_);
    remoteID_ = std::move(remoteID);
}
// Answers a copy made under the lock; a reference could be read while another thread's setter
// replaces the text. The other text getters follow the same rule.
std::string MCMessage::storedRemoteID() const {
    std::lock_guard guard(valuesLock_);
    return remoteID_;
}
std::string MCMessage::storedSubject() const {
    std::lock_guard guard(valuesLock_);
    return subject_;
}
std::string MCMessage::storedMessageIDHeader() const {
    std::lock_guard guard(valuesLock_);
    return messageIDHeader_;
}
uint64_t MCMessage::storedMessageFlags() const {
    std::lock_guard guard(valuesLock_);
    return messageFlags_;
}
void MCMessage::setStoredMessageSize(uint64_t size) {
    std::lock_guard guard(valuesLock_);
    messageSize_ = size;
}
uint64_t MCMessage::storedMessageSize() const {
    std::lock_guard guard(valuesLock_);
    return messageSize_;
}

objc::Class MFLibraryMessage::cls() {
    // Naming MCMessage::cls() as the parent registers that class first. The messageID given here
    // overrides the parent's empty answer.
    static objc::Class cls =
        objc::ClassBuilder("MFLibraryMessage", MCMessage::cls())
            .instancesAre<MFLibraryMessage>()
            .method("libraryID", [](MFLibraryMessage* self) { return self->storedLibraryID(); })
            .method("messageID", [](MFLibraryMessage* self) { return std::to_string(self->storedLibraryID()); })
            .method("messageSize", [](MFLibraryMessage* self) { return self->storedMessageSize(); })
            // The message's URL, under each release's name for it.
            .method("URL", [](MFLibraryMessage* self) { return self->messageURLString(); })
            .method("URLString",
                    [](MFLibraryMessage* self) {
                        requireHostOS("URLString", 9);
                        return self->messageURLString();
                    })
            .method("_URLFetchIfNotAvailable:",
                    [](MFLibraryMessage* self, bool) {
                        // The two numbers are the first and the last minor release with the
                        // selector, so this one ends at 11; a single number sets no upper end.
                        requireHostOS("_URLFetchIfNotAvailable:", 0, 11);
                        return self->messageURLString();
                    })
            .method("URLStringIfAvailable",
                    [](MFLibraryMessage* self) {
                        requireHostOS("URLStringIfAvailable", 12);
                        return self->messageURLString();
                    })
            .registerClass();
    return cls;
}

std::string MCMessage::messageURLString() const {
    const std::string id = storedMessageIDHeader();
    // A message without a Message-ID has no URL to be found by.
    if (id.empty()) return {};
    std::string out = "message:";
    // Taken as unsigned because isalnum is undefined for negative values and %02X would print more
    // than two digits for them. A "+" (0x2B) comes out as "%2B".
    for (unsigned char c : id) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '@') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the closing NUL.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

uint64_t MFLibraryMessage::storedLibraryID() const { return libraryID_.load(); }
void MFLibraryMessage::setStoredLibraryID(uint64_t libraryID) { libraryID_.store(libraryID); }

// The step through objc::Object matters: a void pointer may only be cast back to the type it was
// made from, and messageFromRef casts to objc::Object. The reference shares ownership of the
// message.
std::shared_ptr<void> messageRef(const MessageRef& message) {
    return std::static_pointer_cast<void>(std::static_pointer_cast<objc::Object>(message));
}

MessageRef messageFromRef(const std::shared_ptr<void>& ref) {
    if (!ref) return nullptr;
    return std::dynamic_pointer_cast<MCMessage>(std::static_pointer_cast<objc::Object>(ref));
}

LibraryMessageRef libraryMessageFromRef(const std::shared_ptr<void>& ref) {
    return std::dynamic_pointer_cast<MFLibraryMessage>(messageFromRef(ref));
}

}  // namespace mail
