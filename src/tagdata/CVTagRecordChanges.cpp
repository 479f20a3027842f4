#include "src/tagdata/CVTagRecordChanges.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "platform/foundation/Contracts.h"

namespace {

// The last entries, in a ring: an entry is a record's address, or null for a record that began.
constexpr uint64_t kKept = 4096;

struct Log {
    std::mutex lock;
    std::array<const CorvaneData*, kKept> entries{};
    std::atomic<uint64_t> next{0};
};

// Never destroyed: records may end during the program's exit, after other statics.
Log& theLog() {
    static Log* log = new Log;
    return *log;
}

void note(const CorvaneData* entry) {
    Log& log = theLog();
    ns::LeafLock guard(log.lock);
    const uint64_t at = log.next.load(std::memory_order_relaxed);
    log.entries[at % kKept] = entry;
    log.next.store(at + 1, std::memory_order_release);
}

}  // namespace

namespace CVTagRecordChanges {

uint64_t position() { return theLog().next.load(std::memory_order_acquire); }

std::optional<Since> since(uint64_t from) {
    Log& log = theLog();
    ns::LeafLock guard(log.lock);
    const uint64_t to = log.next.load(std::memory_order_relaxed);
    if (from > to || to - from > kKept) return std::nullopt;
    Since out;
    for (uint64_t at = from; at < to; ++at) {
        const CorvaneData* entry = log.entries[at % kKept];
        if (entry)
            out.changed.push_back(entry);
        else
            out.recordsStarted = true;
    }
    std::sort(out.changed.begin(), out.changed.end());
    out.changed.erase(std::unique(out.changed.begin(), out.changed.end()), out.changed.end());
    return out;
}

void noteChanged(const CorvaneData* record) { note(record); }
void noteEnded(const CorvaneData* record) { note(record); }
void noteStarted() { note(nullptr); }

}  // namespace CVTagRecordChanges
