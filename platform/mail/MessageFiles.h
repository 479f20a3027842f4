#pragma once
// Host classes around message files that the plug-in extends:
//   _MFDataCollector      gathers a message's raw bytes: "message" (key-value), setData: (std::string)
//   CSSearchableIndex     the index the host hands message items to: _setMailMessageAttributes:
//                         (std::vector<SearchableItemRef>), recorded
//   CSSearchableItem      an item: userTags (optional list), contentURL (a file path, "" for none)
//   MessageSaver          Save As: "_messages" (MessageList) and "_saveDestination" (path) by
//                         key-value access; _saveMessages writes the messages' data to the path
//   _MCMemoryMessage      a message opened from a file: initWithStore: (store) → the message
//   MFRecoveredMessage    a message file found without a library row: "_allData" (file bytes,
//                         after _loadFileDataIfNeeded), "_path", "_url"; setMessageID:directory:
//                         (up to 10.11: the file moves into the directory as "<id>.emlx") and
//                         setMessageID:newMessageLocation: (from 10.12: the file moves to that
//                         path) give it its library id; NO, and the file stays, when the move fails
// Added to MFLibraryMessage (registerMessageFileClasses):
//   path                  its message file ("" for none)
//   searchableItemWithHTML:includingText: (std::string, bool; up to 10.11),
//   searchableItemWithHTML:parsedMessage:updatableAttributesOnly: (std::string,
//       std::shared_ptr<objc::Object>, bool; 10.12),
//   searchableItemWithHTML:messageBody:updatableAttributesOnly: (std::string,
//       std::shared_ptr<objc::Object>, bool; from 10.13)
//                         its Core Spotlight item: contentURL is its message file, no user tags
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"

namespace mail {

class DataCollector : public objc::Object {
public:
    static objc::Class cls();
    explicit DataCollector(objc::Class cls) : Object(cls) {}
    static std::shared_ptr<DataCollector> make(MessageRef message);
    void setData(const std::string& data) { objc::send(this, "setData:", data); }
    MessageRef message;
    std::string data;
};

class SearchableItem : public objc::Object {
public:
    static objc::Class cls();
    explicit SearchableItem(objc::Class cls) : Object(cls) {}
    static std::shared_ptr<SearchableItem> make(std::optional<std::vector<std::string>> userTags,
                                                std::string contentURL);
    std::optional<std::vector<std::string>> userTags;
    std::string contentURL;
};
using SearchableItemRef = std::shared_ptr<SearchableItem>;

class SearchableIndex : public objc::Object {
public:
    static objc::Class cls();
    explicit SearchableIndex(objc::Class cls) : Object(cls) {}
    static std::shared_ptr<SearchableIndex> make();
    void setMailMessageAttributes(const std::vector<SearchableItemRef>& items) {
        objc::send(this, "_setMailMessageAttributes:", items);
    }
    // Every batch the host's own method received, in order.
    std::vector<std::vector<SearchableItemRef>> indexed;
};

class MessageSaver : public objc::Object {
public:
    static objc::Class cls();
    explicit MessageSaver(objc::Class cls) : Object(cls) {}
    static std::shared_ptr<MessageSaver> make(MessageList messages, std::string destination);
    void saveMessages() { objc::send(this, "_saveMessages"); }
    MessageList messages;
    std::string destination;
    bool saved = false;  // whether the host's last _saveMessages wrote the file
};

class MemoryMessage : public MCMessage {
public:
    static objc::Class cls();
    explicit MemoryMessage(objc::Class cls) : MCMessage(cls) {}
    // A message of the file's bytes (headers, empty line, body), made through initWithStore:.
    static MessageRef openFile(const std::string& bytes);
};

class RecoveredMessage : public MCMessage {
public:
    static objc::Class cls();
    explicit RecoveredMessage(objc::Class cls) : MCMessage(cls) {}
    static std::shared_ptr<RecoveredMessage> make(const std::string& path);
    // The host's loading and placing, through the runtime.
    void loadFileDataIfNeeded() { objc::send(this, "_loadFileDataIfNeeded"); }
    bool place(uint64_t libraryID, const std::string& location);
    std::string path;
    std::optional<std::string> allData;
    uint64_t placedLibraryID = 0;  // what setMessageID: gave it
    int loads = 0;                 // how often the host's own loading ran
};

void registerMessageFileClasses();

// The message inside a file's bytes: for an .emlx file (a count line of at most ten digits whose
// count fits the bytes after it) that many bytes after the line, else all the bytes.
std::string messageBytesOfFileData(const std::string& bytes);
// The same read from a file; nullopt when it cannot be read.
std::optional<std::string> messageBytesOfFile(const std::string& path);

}  // namespace mail
