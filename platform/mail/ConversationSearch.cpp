/*
 * Records which messages belong to which conversation and answers criteria that name conversations
 * by id. The id lives in two places, as an associated value on the message and in the gMembers
 * index, and setConversationID changes both under gLock. The index holds weak pointers, so it
 * keeps no message alive. The criterion built by the added class method is an any-of compound of
 * id leaves, one of the two shapes that messagesForCriterion accepts; the other is a single such
 * leaf.
 */
#include "platform/mail/ConversationSearch.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

std::mutex gLock;
// The members of each conversation, in the order they joined it.
std::map<int64_t, std::vector<std::weak_ptr<MCMessage>>> gMembers;
// Only the address of this variable matters, as the key of the associated value.
const char kConversationKey = 0;

int64_t conversationOf(const objc::Object* message) {
    // A message that was never given an id reads as 0, the same as one in no conversation.
    return objc::associatedValue<int64_t>(message, &kConversationKey).value_or(0);
}

}  // namespace

void ConversationSearch::registerClasses() {
    static const bool registered = [] {
        objc::addMethod(MCMessage::cls(), "conversationID", [](MCMessage* self) { return conversationOf(self); });
        objc::addClassMethod(MFMessageCriterion::cls(), "messagesInConversationCriterionWithConversationIDs:",
                             [](objc::Class, std::vector<int64_t> ids) {
                                 CriterionList leaves;
                                 for (int64_t id : ids) {
                                     auto leaf = MFMessageCriterion::make();
                                     leaf->setCriterionIdentifier(kConversationIDCriterionIdentifier);
                                     leaf->setExpression(std::to_string(id));
                                     leaves.push_back(leaf);
                                 }
                                 auto any = MFMessageCriterion::make();
                                 any->setCriterionType(kCriterionTypeCompound);
                                 // One matching leaf is enough; messagesForCriterion turns down a
                                 // compound that requires all of them.
                                 any->setAllCriteriaMustBeSatisfied(false);
                                 any->setCriteria(leaves);
                                 return any;
                             });
        return true;
    }();
    (void)registered;
}

void ConversationSearch::setConversationID(const MessageRef& message, int64_t conversationID) {
    if (!message) return;
    registerClasses();
    std::lock_guard guard(gLock);
    // The old id is read under the lock so that it still matches the index when the entry is
    // removed.
    const int64_t before = conversationOf(message.get());
    if (before != 0) {
        auto& members = gMembers[before];
        // Entries of messages that no longer exist lock to null and so never equal message; they
        // stay here and are skipped when searching. Moving a message from 7 to 9 removes it from
        // list 7 and appends it to list 9.
        std::erase_if(members, [&](const std::weak_ptr<MCMessage>& m) { return m.lock() == message; });
    }
    objc::objc_setAssociatedObject(message.get(), &kConversationKey, conversationID);
    if (conversationID != 0) gMembers[conversationID].push_back(message);
}

std::optional<MessageList> ConversationSearch::messagesForCriterion(const CriterionRef& criterion) {
    if (!criterion) return std::nullopt;
    std::vector<CriterionRef> leaves;
    if (criterion->criterionIdentifier() == kConversationIDCriterionIdentifier) {
        leaves.push_back(criterion);
    } else {
        if (criterion->criterionType() != kCriterionTypeCompound || criterion->allCriteriaMustBeSatisfied())
            return std::nullopt;
        leaves = objc::send<CriterionList>(criterion, "criteria");
        if (leaves.empty()) return std::nullopt;
        // A single leaf of another kind refuses the whole criterion, since the index can answer
        // only for conversation ids.
        for (const auto& leaf : leaves)
            if (!leaf || leaf->criterionIdentifier() != kConversationIDCriterionIdentifier) return std::nullopt;
    }
    // The set drops repeated ids and sorts them: leaves 9, 4, 9 give the messages of 4, then those
    // of 9.
    std::set<int64_t> ids;
    for (const auto& leaf : leaves) {
        try {
            // stoll throws both for text that does not start with a number and for one out of
            // range; either way only this leaf is dropped.
            ids.insert(std::stoll(leaf->expression()));
        } catch (const std::exception&) {
            // An expression that is no id names no conversation.
        }
    }
    // From here on the answer is a list, possibly empty, which tells the caller that the criterion
    // was understood but matched nothing.
    MessageList out;
    std::lock_guard guard(gLock);
    for (int64_t id : ids) {
        auto found = gMembers.find(id);
        if (found == gMembers.end()) continue;
        for (const auto& member : found->second)
            if (auto m = member.lock()) out.push_back(m);
    }
    return out;
}

void ConversationSearch::reset() {
    std::lock_guard guard(gLock);
    // Only the index is emptied; the ids stored on the messages remain.
    gMembers.clear();
}

}  // namespace mail
