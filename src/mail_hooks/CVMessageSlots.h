#pragma once
// What the message hooks share: the associated-object keys they keep on host messages, the lock of
// a message, and the calls of the tag interface by selector (so a library message's own versions
// take precedence wherever the base versions call them).
#include <memory>
#include <mutex>

#include "platform/mail/MCMessage.h"
#include "platform/runtime/Send.h"
#include "src/tagdata/CorvaneData.h"

namespace cvhooks {

// Slot keys: the registered selectors of the slot names, the same key in every file.
inline const void* corvaneDataKey() { return objc::sel_registerName("corvaneData"); }
inline const void* ruleActionDetailsKey() { return objc::sel_registerName("CVruleActionDetails"); }

// The lock of a message. Host objects cannot take new members, so locks are kept in a fixed table
// by object address; a message keeps its lock for life, two messages may share one. Recursive, so
// a hook may call another while it holds it. Never take a second message's lock while holding one.
std::recursive_mutex& messageLock(const objc::Object* message);

// The message as a counted reference (for the tag cache, the thread queues and notices).
mail::MessageRef messageRefOf(mail::MCMessage* message);

inline CorvaneDataRef corvaneData(mail::MCMessage* message) {
    return objc::send<CorvaneDataRef>(message, "corvaneData");
}

// The record in the "corvaneData" slot, or null; reads and writes under the message's lock.
CorvaneDataRef storedRecord(mail::MCMessage* message);
void storeRecord(mail::MCMessage* message, const CorvaneDataRef& record);

}  // namespace cvhooks
