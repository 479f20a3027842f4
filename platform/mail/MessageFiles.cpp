/*
 * Reads message files and defines the runtime classes that collect, index, save, open and recover
 * messages. File bytes either pass through messageBytesOfFileData, which strips the .emlx framing,
 * or are kept whole by a recovered message. The C++ helpers such as saveMessages, openFile and
 * place send selectors instead of calling the code directly, so methods replaced at run time take
 * effect. registerMessageFileClasses makes all the classes known by name and adds the path method
 * to library messages.
 */
#include "platform/mail/MessageFiles.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

std::optional<std::string> readFile(const std::string& path) {
    return ns::readRegularFile(path, {ns::ReadLimit::kMessageFile, true});
}

// The host gives a recovered file its place: the file moves there (an empty place keeps it where
// it is); a failed move leaves the file and the message as they were.
bool moveInto(RecoveredMessage* self, uint64_t libraryID, const std::string& place) {
    // A place equal to the current path needs no move either, but the library id below is still
    // recorded.
    if (!place.empty() && place != self->path) {
        if (!ns::moveItem(self->path, place)) return false;
        self->path = place;
        // Both paths must change together: path serves loading and key-value access, while the
        // message file path is where headers and data are read from.
        self->setMessageFilePath(place);
    }
    self->placedLibraryID = libraryID;
    return true;
}

// The type encoding is derived from the callable itself, so the registered signature follows the
// lambda's parameters and result.
template <class F>
void addToLibraryMessage(const char* selector, F f) {
    objc::class_addMethod(MFLibraryMessage::cls(), objc::sel_registerName(selector), objc::imp(f),
                          objc::typeEncodingOf(f));
}

void addLibraryMessageFileMethods() {
    // The static initialiser runs once, so repeated registration does not add the method again.
    static const bool done = [] {
        addToLibraryMessage("path", [](MFLibraryMessage* self) { return self->storedMessageFilePath(); });
        return true;
    }();
    (void)done;
}

}  // namespace

// For "5\nhelloXYZ" the line ends at index 1, the count is 5 and eight bytes follow, so the result
// is "hello" and the trailing "XYZ" is dropped. Input that does not fit this form comes back
// unchanged, count line included.
std::string messageBytesOfFileData(const std::string& bytes) {
    const size_t lineEnd = bytes.find('\n');
    // Ten digits reach at most 9999999999, so the 64-bit count below cannot overflow. An empty
    // file has no line end and is returned as it is.
    if (lineEnd == std::string::npos || lineEnd == 0 || lineEnd > 10) return bytes;
    uint64_t count = 0;
    for (size_t i = 0; i < lineEnd; ++i) {
        // One non-digit is enough to treat the bytes as a plain message, as with a first line that
        // is a header; a carriage return before the line feed counts as one too.
        if (bytes[i] < '0' || bytes[i] > '9') return bytes;
        count = count * 10 + static_cast<uint64_t>(bytes[i] - '0');
    }
    // The subtraction cannot wrap, because the line feed was found at lineEnd and the size is
    // therefore at least lineEnd + 1. A count equal to the remaining bytes is accepted; "9\nhello"
    // has just five, so all its bytes are returned.
    if (count > bytes.size() - lineEnd - 1) return bytes;
    return bytes.substr(lineEnd + 1, count);
}

std::optional<std::string> messageBytesOfFile(const std::string& path) {
    auto bytes = readFile(path);
    // An unreadable file stays distinct from an empty one, which gives an empty string.
    if (!bytes) return std::nullopt;
    return messageBytesOfFileData(*bytes);
}

objc::Class DataCollector::cls() {
    // Despite its name, setData: appends, so a message's bytes can arrive in several pieces and
    // end up in call order.
    static objc::Class c = objc::ClassBuilder("_MFDataCollector", "NSObject")
                               .instancesAre<DataCollector>()
                               .method("setData:", [](DataCollector* self, std::string data) { self->data += data; })
                               .method("valueForKey:",
                                       [](DataCollector* self, std::string key) -> ns::Value {
                                           if (key == "message") return ns::Value::object(self->message);
                                           // An unknown key throws instead of answering a null
                                           // value, so a misspelt key cannot pass for an absent
                                           // one.
                                           throw objc::UnrecognizedSelector("valueForKey: " + key);
                                       })
                               .registerClass();
    return c;
}

std::shared_ptr<DataCollector> DataCollector::make(MessageRef message) {
    auto collector = objc::createInstance<DataCollector>(cls());
    collector->message = std::move(message);
    return collector;
}

objc::Class SearchableItem::cls() {
    static objc::Class c = objc::ClassBuilder("CSSearchableItem", "NSObject")
                               .instancesAre<SearchableItem>()
                               .method("userTags", [](SearchableItem* self) { return self->userTags; })
                               .method("contentURL", [](SearchableItem* self) { return self->contentURL; })
                               .registerClass();
    return c;
}

std::shared_ptr<SearchableItem> SearchableItem::make(std::optional<std::vector<std::string>> userTags,
                                                     std::string contentURL) {
    auto item = objc::createInstance<SearchableItem>(cls());
    item->userTags = std::move(userTags);
    item->contentURL = std::move(contentURL);
    return item;
}

// The index keeps each batch as a separate entry, so callers can tell how the items were grouped;
// nothing here removes old batches.
objc::Class SearchableIndex::cls() {
    static objc::Class c = objc::ClassBuilder("CSSearchableIndex", "NSObject")
                               .instancesAre<SearchableIndex>()
                               .method("_setMailMessageAttributes:",
                                       [](SearchableIndex* self, std::vector<SearchableItemRef> items) {
                                           self->indexed.push_back(std::move(items));
                                       })
                               .registerClass();
    return c;
}

std::shared_ptr<SearchableIndex> SearchableIndex::make() { return objc::createInstance<SearchableIndex>(cls()); }

// GCC 12 takes the valueForKey: key, a string moved in through std::function, for maybe
// uninitialised (a false alarm); silenced for this class definition only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
objc::Class MessageSaver::cls() {
    static objc::Class c = objc::ClassBuilder("MessageSaver", "NSObject")
                               .instancesAre<MessageSaver>()
                               .method("_saveMessages",
                                       [](MessageSaver* self) {
                                           // Each message's data as the message hands it out
                                           // (a tagged one with its current tags), not its file.
                                           std::string bytes;
                                           // The messages are joined in list order with nothing
                                           // added between them; an empty list still leads to a
                                           // write, of no bytes.
                                           for (const auto& message : self->messages) bytes += messageDataOf(message);
                                           // The result is overwritten by each call, so a failed
                                           // save after a good one leaves false.
                                           self->saved = ns::writeFileAtomically(self->destination, bytes);
                                       })
                               .method("valueForKey:",
                                       [](MessageSaver* self, std::string key) -> ns::Value {
                                           if (key == "_saveDestination") return ns::Value(self->destination);
                                           if (key == "_messages") {
                                               ns::Array array;
                                               // The array is built anew for each request: changing
                                               // it does not change which messages are saved,
                                               // though the message objects are shared.
                                               for (const auto& m : self->messages)
                                                   array.push_back(ns::Value::object(m));
                                               return ns::Value(std::move(array));
                                           }
                                           throw objc::UnrecognizedSelector("valueForKey: " + key);
                                       })
                               .registerClass();
    return c;
}
#pragma GCC diagnostic pop

std::shared_ptr<MessageSaver> MessageSaver::make(MessageList messages, std::string destination) {
    auto saver = objc::createInstance<MessageSaver>(cls());
    saver->messages = std::move(messages);
    saver->destination = std::move(destination);
    return saver;
}

objc::Class MemoryMessage::cls() {
    static objc::Class c = objc::ClassBuilder("_MCMemoryMessage", MCMessage::cls())
                               .instancesAre<MemoryMessage>()
                               .method("initWithStore:",
                                       [](MemoryMessage* self, std::shared_ptr<objc::Object>) -> MessageRef {
                                           // The store argument is ignored and the message answers
                                           // itself. shared_from_this needs an object already
                                           // owned by a shared pointer, so the method must not be
                                           // sent to one built on the stack.
                                           return std::dynamic_pointer_cast<MCMessage>(self->shared_from_this());
                                       })
                               .registerClass();
    return c;
}

MessageRef MemoryMessage::openFile(const std::string& bytes) {
    registerMessageDataMethods();
    auto message = objc::createInstance<MemoryMessage>(cls());
    // The bytes are set before initWithStore: is sent, so an implementation that replaces it can
    // already read them. What that method answers, not the local object, is what the caller gets.
    message->setMessageData(bytes);
    return objc::send<MessageRef>(message, "initWithStore:", std::shared_ptr<objc::Object>());
}

// GCC 12 takes the valueForKey: key, a string moved in through std::function, for maybe
// uninitialised (a false alarm); silenced for this class definition only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
objc::Class RecoveredMessage::cls() {
    static objc::Class c =
        objc::ClassBuilder("MFRecoveredMessage", MCMessage::cls())
            .instancesAre<RecoveredMessage>()
            .method("_loadFileDataIfNeeded",
                    [](RecoveredMessage* self) {
                        // The counter goes up on each call, even when the file is not read again.
                        ++self->loads;
                        // A failed read leaves allData unset, so the next call tries again; an
                        // empty file sets it to an empty string and is not read twice.
                        if (!self->allData) self->allData = readFile(self->path);
                    })
            .method("setMessageID:directory:",
                    [](RecoveredMessage* self, uint64_t libraryID, std::string directory) {
                        requireHostOS("setMessageID:directory:", 8, 11);
                        // Directory "/a/b" and id 42 give "/a/b/42.emlx".
                        return moveInto(self, libraryID, directory + "/" + std::to_string(libraryID) + ".emlx");
                    })
            .method("setMessageID:newMessageLocation:",
                    [](RecoveredMessage* self, uint64_t libraryID, std::string location) {
                        requireHostOS("setMessageID:newMessageLocation:", 12);
                        return moveInto(self, libraryID, location);
                    })
            .method("valueForKey:",
                    [](RecoveredMessage* self, std::string key) -> ns::Value {
                        // Before a successful load this answers a null value, which differs from
                        // the empty data of an empty file.
                        if (key == "_allData")
                            return self->allData ? ns::Value(ns::Data(self->allData->begin(), self->allData->end()))
                                                 : ns::Value();
                        if (key == "_path") return ns::Value(self->path);
                        // "_url" answers the same plain path string as "_path", not a URL object.
                        if (key == "_url") return ns::Value(self->path);
                        throw objc::UnrecognizedSelector("valueForKey: " + key);
                    })
            .registerClass();
    return c;
}
#pragma GCC diagnostic pop

std::shared_ptr<RecoveredMessage> RecoveredMessage::make(const std::string& path) {
    auto message = objc::createInstance<RecoveredMessage>(cls());
    message->path = path;
    // Its headers and data are read from its file, as a library message's are.
    message->setMessageFilePath(path);
    return message;
}

// The meaning of location depends on the host: below minor version 12 it is a directory and the
// file name is made from the id, from 12 on it is the file's full new path. The caller has to pass
// the matching kind. False means the move failed.
bool RecoveredMessage::place(uint64_t libraryID, const std::string& location) {
    if (hostOSMinorVersion() < 12) return objc::send<bool>(this, "setMessageID:directory:", libraryID, location);
    return objc::send<bool>(this, "setMessageID:newMessageLocation:", libraryID, location);
}

// The cls() calls are made for their side effect of registering the classes. Their results are
// kept in statics, so calling this more than once does no harm.
void registerMessageFileClasses() {
    DataCollector::cls();
    SearchableItem::cls();
    SearchableIndex::cls();
    MessageSaver::cls();
    MemoryMessage::cls();
    RecoveredMessage::cls();
    addLibraryMessageFileMethods();
}

}  // namespace mail
