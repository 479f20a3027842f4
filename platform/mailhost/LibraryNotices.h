#pragma once
// The host library's notice of the messages it added, as its observers (the plug-in's count engine)
// expect it: the messages added during one turn of the main run loop go out together in one
// "LibraryMessagesAddedNotification" (user info {"messages": [...]}) on the next turn, so an import
// of thousands of messages posts a few notices rather than one per message. Thread safe.
// Its other notices go out as they happen: "LibraryMessagesCompactedNotification" with every message
// one compaction removed, and "LibraryMessagesFlagsChangedNotification" whose "flags" hold only
// "MessageHasBeenViewed" when the viewer shows a message (never together with a read change, so
// observers that ignore viewed notices miss nothing).
#include <cstdint>

#include "platform/mail/MCMessage.h"

namespace mailhost {

void noteLibraryMessageAdded(uint64_t libraryID);
// Posts what is pending now (main thread); the scheduled turn then finds nothing.
void flushLibraryNotices();

void postMessagesCompacted(const mail::MessageList& removed);  // nothing for none
void postMessageViewed(const mail::MessageRef& message);

}  // namespace mailhost
