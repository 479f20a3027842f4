#pragma once
// The host library's notice of the messages it added, as its observers (the plug-in's count engine)
// expect it: the messages added during one turn of the main run loop go out together in one
// "LibraryMessagesAddedNotification" (user info {"messages": [...]}) on the next turn, so an import
// of thousands of messages posts a few notices rather than one per message. Thread safe.
#include <cstdint>

namespace mailhost {

void noteLibraryMessageAdded(uint64_t libraryID);
// Posts what is pending now (main thread); the scheduled turn then finds nothing.
void flushLibraryNotices();

}  // namespace mailhost
