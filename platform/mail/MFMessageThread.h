#pragma once
// The host's conversation objects as runtime classes:
//   MFMessageThread        a conversation row of the message list: its members
//                          (-orderedMessages from OS X 10.12, -filteredMessages before; each
//                          release has only its own), -messageFlags (uint64_t), -color
//                          (std::optional<ns::Color>), -subject, and -updateSubjectEtc, which
//                          takes the subject of its first member as the conversation's subject.
//   ConversationsObserver  loads the members of conversations by conversation id:
//                          -_allMessagesForConversationIDNumber: (int64_t) → MessageList and
//                          -_allMessagesForConversations: (std::vector<int64_t>) → MessageList.
// A message's own host colour is -color on MCMessage (MessageColors.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MessageColors.h"  // a message's host colour, which threads read
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

class MFMessageThread : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<MFMessageThread> make(MessageList members, uint64_t flags = 0,
                                                 std::optional<ns::Color> color = std::nullopt);
    explicit MFMessageThread(objc::Class cls) : Object(cls) {}

    std::string subject() { return objc::send<std::string>(this, "subject"); }
    void updateSubjectEtc() { objc::send(this, "updateSubjectEtc"); }

private:
    friend struct ThreadAccess;
    mutable std::mutex lock_;
    MessageList members_;
    uint64_t flags_ = 0;
    std::optional<ns::Color> color_;
    std::string subject_;
};

class ConversationsObserver : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<ConversationsObserver> make();
    explicit ConversationsObserver(objc::Class cls) : Object(cls) {}

    MessageList allMessagesForConversationIDNumber(int64_t conversationID) {
        return objc::send<MessageList>(this, "_allMessagesForConversationIDNumber:", conversationID);
    }
    MessageList allMessagesForConversations(const std::vector<int64_t>& conversationIDs) {
        return objc::send<MessageList>(this, "_allMessagesForConversations:", conversationIDs);
    }

    // The members of a conversation, as the host's library knows them.
    static void setConversationMembers(int64_t conversationID, MessageList members);
    static void resetConversations();
    // Called with the ids while the host loads members (the host loads them through its library's
    // search on the calling thread); its answer replaces the stored members when set.
    using Loader = std::function<MessageList(const std::vector<int64_t>& conversationIDs)>;
    static void setLoader(Loader loader);
};

void registerConversationClasses();

}  // namespace mail
