#pragma once
// A log of which tag records changed, for readers that keep values read from many records (the
// message list's sort keys): instead of checking every record again, a reader remembers the log's
// position and later asks which records changed since.
//
// Noted: every change that moves a record's fileChangeCount, the end of a record, and the start of
// one (without its address: a message that had no record may have one now).
#include <cstdint>
#include <optional>
#include <vector>

class CorvaneData;

namespace CVTagRecordChanges {

// The log's position now.
uint64_t position();

// What changed since a position.
struct Since {
    std::vector<const CorvaneData*> changed;  // changed or ended: each once, by address
    bool recordsStarted = false;              // some record began
};
// Nothing when the log no longer reaches back that far: then every record must be checked.
std::optional<Since> since(uint64_t position);

void noteChanged(const CorvaneData* record);
void noteEnded(const CorvaneData* record);
void noteStarted();

}  // namespace CVTagRecordChanges
