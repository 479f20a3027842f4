/*
 * Keeps each message's tag record in an associated-object slot and guards that slot with a lock
 * picked from the message's address. Reads and writes of the slot take the same lock.
 */
#include "src/mail_hooks/CVMessageSlots.h"

#include <array>
#include <cstdint>

namespace cvhooks {

std::recursive_mutex& messageLock(const objc::Object* message) {
    static std::array<std::recursive_mutex, 64> locks;
    const auto address = reinterpret_cast<uintptr_t>(message);
    // The shift drops low address bits that alignment leaves alike; messages 1024 bytes apart (64
    // × 16) share a lock.
    return locks[(address >> 4) % locks.size()];
}

mail::MessageRef messageRefOf(mail::MCMessage* message) {
    if (!message) return nullptr;
    return std::static_pointer_cast<mail::MCMessage>(message->shared_from_this());
}

CorvaneDataRef storedRecord(mail::MCMessage* message) {
    std::lock_guard guard(messageLock(message));
    return objc::associatedValue<CorvaneDataRef>(message, corvaneDataKey()).value_or(nullptr);
}

void storeRecord(mail::MCMessage* message, const CorvaneDataRef& record) {
    std::lock_guard guard(messageLock(message));
    // A null record empties the slot, which storedRecord then answers as null.
    if (record)
        objc::objc_setAssociatedObject(message, corvaneDataKey(), record);
    else
        objc::objc_setAssociatedObject(message, corvaneDataKey(), std::any());
}

}  // namespace cvhooks
