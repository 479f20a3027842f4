#pragma once
// Whole conversations in the host's library: each message carries the id of its conversation
// ("conversationID", int64; 0 for none, as the library that loads it sets it), and
// +[MFMessageCriterion messagesInConversationCriterionWithConversationIDs:] (vector<int64>) makes
// the criterion (any of one "ConversationID" leaf per id) that the library's search
// (+messagesMatchingCriterion:…) answers with the messages of those conversations.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageCriterion.h"

namespace mail {

inline constexpr const char* kConversationIDCriterionIdentifier = "ConversationID";

struct ConversationSearch {
    static void registerClasses();
    // Puts the message into the conversation (0: none).
    static void setConversationID(const MessageRef& message, int64_t conversationID);
    // The messages of the conversations the criterion names; none when it names no conversation.
    static std::optional<MessageList> messagesForCriterion(const CriterionRef& criterion);
    static void reset();
};

}  // namespace mail
