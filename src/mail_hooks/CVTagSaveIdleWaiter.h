#pragma once
#include <set>
#include <string>
// The host's "idle" waits for the tag saves: the background save queues and the tag database's
// writer. A script that sets tags and then reads rows or message files sees them written. A command
// that changed tags waits (the host's commit waiters) until its changes are in the tag database
// before it answers, so an answered change survives a kill.
void CVAddTagSaveIdleWaiter();
// Returns once the saves handed to the background save queues before the call, and the database
// writes they queued, are done. Never call it from those queues or the database's writer.
void CVWaitForQueuedTagSaves();

// A rebuild copied the record of every message it made into the cache in full: once their saves
// are in, the next idle (the rebuild command's own among them) has the cache let go of the records
// of those library ids (decimal texts), so that the host holds what a start of the same messages
// would: the rows a look-up loads.
void CVLetGoOfRebuiltTagsAtIdle(std::set<std::string> libraryIDs);
