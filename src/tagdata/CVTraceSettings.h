#pragma once
// The trace settings "traceLibraryIDs" and "traceGmailIDs": ids of messages whose tag records log
// what happens to them. A set is kept as an array of numbers, one number, or a comma list.
#include <cstdint>
#include <string>

#include "platform/foundation/Value.h"

// Whether the set under the key holds the id.
bool CVTraceSettingHolds(const char* key, uint64_t id);
// Whether the message is traced by its ids: its Gmail id in "traceGmailIDs" or its library id in
// "traceLibraryIDs".
bool CVTraceSettingsHoldMessage(uint64_t gmailID, uint64_t libraryID);
// Adds the id (never 0) to the memory-only set under the key, stored as an array of numbers;
// true when it was not there.
bool CVAddToTraceSetting(const char* key, uint64_t id);

// The record a traced change belongs to: its address (for the log) and its ids.
struct CVTracedRecord {
    const void* record = nullptr;
    uint64_t libraryID = 0;
    uint64_t gmailID = 0;
};

// The bug-number tracing hook. A tag record's setters call it with the internal key and the value
// they are about to replace. Builds made to chase a bug trace every record changed in the way that
// bug concerns (keywords of a Gmail message for 204, the follow-up date for 216): the record's ids
// join the trace settings, and the first time that adds one the "[CVTrace] adding … trace" line is
// logged. Answers whether the record is traced from now on (the caller sets kCVInternalFlag_trace).
bool CVTraceTagChange(const CVTracedRecord& record, const std::string& key, const ns::Value& previous);
