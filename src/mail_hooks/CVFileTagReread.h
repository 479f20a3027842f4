#pragma once
// A record still marked for reading its tags from the message file (a placeholder the tag cache
// made before the file was scanned, or one the rescan command marked) does not yet hold the
// message's tags: the file's tags, with the edits made on the marked record on top, become the
// tag cache's record of the library id, queued for the database. Both the file update and the
// message data complete a marked record this way before they use it, so neither writes out a
// header family that lacks the file's tags.
#include <cstdint>
#include <string>

#include "src/tagdata/CorvaneData.h"

// The record to use from here on: the fresh one read from the file when `record` was marked (the
// mark is taken off once, even when several threads ask: a later caller gets the cache's record),
// else the cache's record of the id (`record` itself when there is none). Nothing happens without a
// record, a path or a library id. (CVDataLibrary::readPlaceholderFromFile, which the message's own
// record look-up uses too.)
CorvaneDataRef CVRereadTagsFromMessageFile(const CorvaneDataRef& record, const std::string& path, uint64_t libraryID);
