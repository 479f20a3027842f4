/*
 * Builds the runtime classes Conversation and ConversationMember, whose methods are lambdas
 * working directly on public C++ fields. A conversation owns its members through shared pointers,
 * while each member points back weakly, so the two form no ownership cycle. Newly added messages
 * become members in the update method, which creates each one and then initialises it by selector.
 * A member keeps all its messages and the primary ones apart, and chooses the message to show from
 * those two lists.
 */
#include "platform/mail/Conversation.h"

#include <algorithm>

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {
using ObjectRef = std::shared_ptr<objc::Object>;
}  // namespace

objc::Class Conversation::cls() {
    static objc::Class cls =
        objc::ClassBuilder("Conversation", "NSObject")
            .instancesAre<Conversation>()
            .method("mailboxCriterion", [](Conversation* self) { return self->mailboxCriterion; })
            .method("conversationID", [](Conversation* self) { return self->conversationID; })
            .method("setOrderedConversationMembers:",
                    [](Conversation* self, std::vector<ObjectRef> members) { self->members = std::move(members); })
            .method("orderedConversationMembers", [](Conversation* self) { return self->members; })
            .method("_updateConversationMembersWithAddedMessages:primaryMessages:",
                    [](Conversation* self, MessageList added, MessageList primary) {
                        // shared_from_this needs a conversation that a shared pointer already
                        // owns, so one placed on the stack cannot receive this call.
                        auto conversation = std::static_pointer_cast<Conversation>(self->shared_from_this());
                        for (const auto& message : added) {
                            // The comparison is by pointer, not by content. With added {a, b} and
                            // primary {b}, a gets false and b gets true; a primary message missing
                            // from added creates no member.
                            const bool isPrimary = std::find(primary.begin(), primary.end(), message) != primary.end();
                            auto member = objc::createInstance<ConversationMember>(ConversationMember::cls());
                            // New members go behind the existing ones, in the order of added. The
                            // cast gives the argument the ObjectRef type that the initialiser
                            // declares.
                            self->members.push_back(
                                objc::send<ObjectRef>(member, "initWithMessage:isPrimary:forConversation:", message,
                                                      isPrimary, std::static_pointer_cast<objc::Object>(conversation)));
                        }
                        // An empty list leaves the members as they were and answers false.
                        return !added.empty();
                    })
            .registerClass();
    return cls;
}

// Sets the fields directly instead of going through an initialiser selector. The criterion may be
// null, and the member list starts empty.
std::shared_ptr<Conversation> Conversation::make(int64_t conversationID, CriterionRef mailboxCriterion) {
    auto conversation = objc::createInstance<Conversation>(cls());
    conversation->conversationID = conversationID;
    conversation->mailboxCriterion = std::move(mailboxCriterion);
    return conversation;
}

// Both initialisers fill the same three fields of an instance that createInstance has already
// made, and return that instance as the result. The class is built on the first call and reused
// afterwards.
objc::Class ConversationMember::cls() {
    static objc::Class cls = objc::ClassBuilder("ConversationMember", "NSObject")
                                 .instancesAre<ConversationMember>()
                                 .method("initWithMessages:primaryMessages:forConversation:",
                                         [](ConversationMember* self, MessageList messages, MessageList primary,
                                            ObjectRef conversation) -> ObjectRef {
                                             self->messages = std::move(messages);
                                             self->primaryMessages = std::move(primary);
                                             // An object that is not a Conversation casts to null
                                             // and leaves the back pointer empty. The field is
                                             // weak, so a reader has to lock it and allow for a
                                             // conversation that has gone.
                                             self->conversation = std::dynamic_pointer_cast<Conversation>(conversation);
                                             return self->shared_from_this();
                                         })
                                 .method("initWithMessage:isPrimary:forConversation:",
                                         [](ConversationMember* self, MessageRef message, bool primary,
                                            ObjectRef conversation) -> ObjectRef {
                                             self->messages = {message};
                                             // For a non-primary message the list is not assigned,
                                             // so in a new member it stays empty and
                                             // _preferredOriginalMessage falls through to
                                             // messages.
                                             if (primary) self->primaryMessages = {message};
                                             self->conversation = std::dynamic_pointer_cast<Conversation>(conversation);
                                             return self->shared_from_this();
                                         })
                                 // A deleted message is not shown.
                                 .method("_shouldDisplayMessage:",
                                         [](ConversationMember*, MessageRef message) {
                                             // A null message counts as not displayable, which
                                             // lets callers pass list entries without checking
                                             // them first.
                                             return message && !(message->messageFlags() & kMessageFlagDeleted);
                                         })
                                 .method("_preferredOriginalMessage",
                                         [](ConversationMember* self) -> MessageRef {
                                             for (const auto& m : self->primaryMessages)
                                                 if (objc::send<bool>(self, "_shouldDisplayMessage:", m)) return m;
                                             // This fallback skips the display test, so it can
                                             // return a deleted message. With primary {p}, p
                                             // deleted, and messages {a, p}, the answer is a,
                                             // whatever its flags; with no messages at all it is
                                             // null.
                                             return self->messages.empty() ? nullptr : self->messages.front();
                                         })
                                 .registerClass();
    return cls;
}

std::shared_ptr<objc::Object> ConversationMember::make(const MessageList& messages, const MessageList& primaryMessages,
                                                       const std::shared_ptr<Conversation>& conversation) {
    // Creation and initialisation are separate steps, and the caller gets what the initialiser
    // returns, typed as a plain object.
    auto member = objc::createInstance<ConversationMember>(cls());
    return objc::send<ObjectRef>(member, "initWithMessages:primaryMessages:forConversation:", messages, primaryMessages,
                                 std::static_pointer_cast<objc::Object>(conversation));
}

}  // namespace mail
