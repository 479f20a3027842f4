#pragma once
// The trace settings "traceLibraryIDs" and "traceGmailIDs": ids of messages whose tag records log
// what happens to them. A set is kept as an array of numbers, one number, or a comma list.
#include <cstdint>

// Whether the set under the key holds the id.
bool CVTraceSettingHolds(const char* key, uint64_t id);
// Whether the message is traced by its ids: its Gmail id in "traceGmailIDs" or its library id in
// "traceLibraryIDs".
bool CVTraceSettingsHoldMessage(uint64_t gmailID, uint64_t libraryID);
// Adds the id (never 0) to the memory-only set under the key, stored as an array of numbers;
// true when it was not there.
bool CVAddToTraceSetting(const char* key, uint64_t id);
