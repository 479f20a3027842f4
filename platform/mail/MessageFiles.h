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
//                         (up to 10.11) and setMessageID:newMessageLocation: (from 10.12) give it
//                         its library id and answer YES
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

}  // namespace mail
