#pragma once
// The host's conversation view model (10.9 on).
//   Conversation        mailboxCriterion → CriterionRef (the criterion of the mailbox it was opened
//                       from; null for none); conversationID → int64;
//                       setOrderedConversationMembers: (vector<ObjectRef>); orderedConversationMembers
//                       → vector<ObjectRef>; _updateConversationMembersWithAddedMessages:primaryMessages:
//                       (MessageList, MessageList) → bool (whether members were added: one per message)
//   ConversationMember  initWithMessages:primaryMessages:forConversation: (MessageList, MessageList,
//                       ObjectRef) and initWithMessage:isPrimary:forConversation: (MessageRef, bool,
//                       ObjectRef) → ObjectRef (the member); _shouldDisplayMessage: (MessageRef) → bool
//                       (not deleted); _preferredOriginalMessage → MessageRef (the first
//                       primary message it displays, else its first message)
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageCriterion.h"

namespace mail {

class Conversation : public objc::Object {
public:
    static objc::Class cls();  // "Conversation"
    static std::shared_ptr<Conversation> make(int64_t conversationID, CriterionRef mailboxCriterion);
    explicit Conversation(objc::Class cls) : Object(cls) {}
    int64_t conversationID = 0;
    CriterionRef mailboxCriterion;
    std::vector<std::shared_ptr<objc::Object>> members;
};

class ConversationMember : public objc::Object {
public:
    static objc::Class cls();  // "ConversationMember"
    // A member made and initialised through the runtime, as the host does.
    static std::shared_ptr<objc::Object> make(const MessageList& messages, const MessageList& primaryMessages,
                                              const std::shared_ptr<Conversation>& conversation);
    explicit ConversationMember(objc::Class cls) : Object(cls) {}
    MessageList messages, primaryMessages;
    std::weak_ptr<Conversation> conversation;
};

}  // namespace mail
