/*
 * Turns changes in the library into notifications on the default centre. Ids of added messages
 * collect in a shared list: the first one schedules a flush on the main run loop, later ones join
 * it, and the flush posts them together. Compacted and viewed messages skip the list and are
 * posted at once on the caller's thread.
 */
#include "platform/mailhost/LibraryNotices.h"

#include <mutex>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MFLibraryMessages.h"

namespace mailhost {

namespace {

std::mutex gLock;
std::vector<uint64_t> gPending;
// True from the first pending id until a flush takes the list; like gPending, it is touched only
// under gLock.
bool gScheduled = false;

}  // namespace

void noteLibraryMessageAdded(uint64_t libraryID) {
    {
        std::lock_guard guard(gLock);
        gPending.push_back(libraryID);
        if (gScheduled) return;
        gScheduled = true;
    }
    // Called once the lock is released, since the flush takes the same non-recursive mutex.
    ns::RunLoop::main().performOnNextTurn(flushLibraryNotices);
}

void flushLibraryNotices() {
    std::vector<uint64_t> ids;
    {
        std::lock_guard guard(gLock);
        // List and flag change in one locked step, so an id added from here on schedules a new
        // flush. Posting happens outside the lock, so an observer may note further messages
        // without a deadlock.
        ids.swap(gPending);
        gScheduled = false;
    }
    ns::Array messages;
    // An id that no longer gives a message is dropped; if none is left, no notice goes out.
    for (uint64_t id : ids)
        if (auto message = mail::LibraryMessages::messageWithLibraryID(id))
            messages.push_back(ns::Value::object(message));
    if (messages.empty()) return;
    ns::NotificationCenter::defaultCenter().post("LibraryMessagesAddedNotification", ns::Value(),
                                                 {{"messages", ns::Value(std::move(messages))}});
}

void postMessagesCompacted(const mail::MessageList& removed) {
    ns::Array messages;
    for (const auto& message : removed)
        if (message) messages.push_back(ns::Value::object(message));
    if (messages.empty()) return;
    ns::NotificationCenter::defaultCenter().post("LibraryMessagesCompactedNotification", ns::Value(),
                                                 {{"messages", ns::Value(std::move(messages))}});
}

void postMessageViewed(const mail::MessageRef& message) {
    if (!message) return;
    ns::NotificationCenter::defaultCenter().post(
        "LibraryMessagesFlagsChangedNotification", ns::Value(),
        {{"messages", ns::Value(ns::Array{ns::Value::object(message)})},
         {"flags", ns::Value(ns::Dictionary{{"MessageHasBeenViewed", ns::Value(true)}})}});
}

}  // namespace mailhost
