#include "src/messagelist/CVTagSorting.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVTagDisplay.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

using mail::MessageRef;

namespace {

// The interned selector of the key's name is the key, so any object can carry the value.
const void* directionKey() {
    static const void* key = objc::sel_registerName(kCVInitialSortDirectionKey);
    return key;
}

// ---- Per-thread caches -------------------------------------------------------------------------

enum Kind { kProject, kKeywords, kPriority, kDueDate, kKinds };

// What a comparison reads, kept together in the table's slot so that finding a message's value
// touches one place in memory: its address, the round that last checked it, the first sixteen
// bytes of its folded text (most significant first), its number and its date received.
struct Slot {
    const objc::Object* key = nullptr;  // none: the slot is free
    uint64_t round = 0;
    uint64_t prefix[2] = {0, 0};
    double number = 0;
    double received = 0;  // the message's date received, for the tie-break
    uint32_t entry = 0;   // its entry in the cache's entries
};

// The rest of a message's value: what it was read from, and the texts.
struct Entry {
    std::weak_ptr<objc::Object> message;
    std::weak_ptr<CorvaneData> record;
    uint64_t stamp = 0;
    std::string text;
    std::string folded;  // the text case-folded, compared byte by byte
};

// Messages are found by address in an open-addressed table (a power of two of slots, at most half
// of them used): the address, alignment shifted out, spread by a Fibonacci multiplication.
struct Cache {
    std::vector<Slot> slots;
    std::vector<Entry> entries;
    size_t pruneAt = 1024;
    size_t slotOf(const objc::Object* p) const {
        const uint64_t spread = (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(spread >> 32) & (slots.size() - 1);
    }
    // The slot holding the message, or the free slot where it goes.
    size_t find(const objc::Object* p) const {
        size_t i = slotOf(p);
        while (slots[i].key && slots[i].key != p) i = (i + 1) & (slots.size() - 1);
        return i;
    }
};

struct ThreadCaches {
    Cache caches[kKinds];
    int64_t reads = 0;
    // The round of the sort running on this thread (0: every use checks its record), and the one
    // before it.
    uint64_t round = 0, previousRound = 0;
};

thread_local ThreadCaches tCaches;
std::atomic<uint64_t> gRounds{0};

// Sets the thread's round for the length of one comparison made by a sort's comparator.
class RoundScope {
public:
    explicit RoundScope(uint64_t round) : saved_(tCaches.round) {
        if (round != tCaches.round && round != 0) {
            if (round > tCaches.round) tCaches.previousRound = tCaches.round;
            tCaches.round = round;
        }
    }
    ~RoundScope() { tCaches.round = saved_; }
    RoundScope(const RoundScope&) = delete;
    RoundScope& operator=(const RoundScope&) = delete;

private:
    uint64_t saved_;
};

// Lays the kept slots out again in a table of the given size (their entries renumbered).
void rebuild(Cache& cache, std::vector<Slot> kept, size_t size) {
    std::vector<Entry> entries;
    entries.reserve(kept.size());
    cache.slots.assign(size, Slot{});
    for (Slot& slot : kept) {
        entries.push_back(std::move(cache.entries[slot.entry]));
        slot.entry = static_cast<uint32_t>(entries.size() - 1);
        cache.slots[cache.find(slot.key)] = slot;
    }
    cache.entries = std::move(entries);
}

// Drops the entries of released messages and of sorts before the last two.
void prune(Cache& cache) {
    const uint64_t keepFrom = tCaches.previousRound;
    std::vector<Slot> kept;
    kept.reserve(cache.entries.size());
    for (const Slot& slot : cache.slots) {
        if (!slot.key) continue;
        const bool stale = tCaches.round != 0 && slot.round < keepFrom;
        if (!cache.entries[slot.entry].message.expired() && !stale) kept.push_back(slot);
    }
    size_t size = 1024;
    while (size < kept.size() * 4) size *= 2;
    rebuild(cache, std::move(kept), size);
    cache.pruneAt = std::max<size_t>(1024, cache.entries.size() * 2);
}

// Makes room for `more` new messages, so that finding them moves no slot.
void reserve(Cache& cache, size_t more) {
    if (cache.entries.size() + more > cache.pruneAt) prune(cache);
    if (cache.slots.empty() || (cache.entries.size() + more) * 2 > cache.slots.size()) {
        // Growing moves the slots only; the entries keep their places.
        std::vector<Slot> old = std::move(cache.slots);
        const size_t size = std::max<size_t>(1024, old.size() * 2);
        cache.slots.assign(size, Slot{});
        for (const Slot& slot : old)
            if (slot.key) cache.slots[cache.find(slot.key)] = slot;
        cache.entries.reserve(size / 2);
    }
}

// Case-folded once per message, so each comparison is a plain byte comparison (UTF-8 bytes order
// as code points do).
std::string folded(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(out);
    return out;
}

uint64_t stampOf(const std::shared_ptr<CorvaneData>& record) { return record ? record->fileChangeCount() : 0; }

void setPrefix(const std::string& text, Slot& slot) {
    for (size_t half = 0; half < 2; ++half) {
        uint64_t prefix = 0;
        for (size_t i = half * 8; i < half * 8 + 8; ++i)
            prefix = (prefix << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
        slot.prefix[half] = prefix;
    }
}

void computeValue(Kind kind, const MessageRef& message, Slot& slot, Entry& entry) {
    const mail::MessageList one{message};
    slot.received = objc::respondsToSelector(message, "dateReceivedAsTimeIntervalSince1970")
                        ? objc::send<double>(message, "dateReceivedAsTimeIntervalSince1970")
                        : 0.0;
    switch (kind) {
        case kProject:
        case kKeywords:
            entry.text = CVJoinedSortText(
                kind == kProject ? CVDataLibrary::projectsForMessages(one) : CVDataLibrary::keywordsForMessages(one),
                kind == kProject);
            entry.folded = folded(entry.text);
            setPrefix(entry.folded, slot);
            break;
        case kPriority:
            slot.number = static_cast<double>(CVDataLibrary::highestPriorityForMessages(one).value_or(0));
            break;
        case kDueDate: {
            auto due = objc::respondsToSelector(message, "earliestDueDate")
                           ? objc::send<std::optional<ns::Date>>(message, "earliestDueDate")
                           : CVDataLibrary::earliestDueDateForMessages(one);
            // Without a due date a message counts as due at the start of 1970.
            slot.number = due ? due->toUnix() : 0.0;
            break;
        }
        default:
            break;
    }
}

// The message's slot in the kind's cache (valid until the cache next makes room).
const Slot& valueOf(Kind kind, const MessageRef& message) {
    Cache& cache = tCaches.caches[kind];
    reserve(cache, 1);
    Slot& slot = cache.slots[cache.find(message.get())];
    // Checked in this sort already: the sort holds its messages, so the entry is still theirs.
    if (slot.key && tCaches.round != 0 && slot.round == tCaches.round) return slot;
    std::shared_ptr<CorvaneData> record;
    bool haveRecord = false;
    if (slot.key && !cache.entries[slot.entry].message.expired()) {
        Entry& entry = cache.entries[slot.entry];
        // The record read from: while it lives and has not changed, the value holds. A record the
        // cache let go (replaced, reloaded) is gone, and a message that had none is asked again.
        if (auto held = entry.record.lock()) {
            if (stampOf(held) == entry.stamp) {
                slot.round = tCaches.round;
                return slot;
            }
        } else {
            record = CVDataLibrary::corvaneDataOfMessage(message);
            haveRecord = true;
            if (!record && entry.stamp == 0) {
                slot.round = tCaches.round;
                return slot;
            }
        }
    }
    if (!haveRecord) record = CVDataLibrary::corvaneDataOfMessage(message);
    if (!slot.key) {
        slot.key = message.get();
        slot.entry = static_cast<uint32_t>(cache.entries.size());
        cache.entries.emplace_back();
    }
    Entry& entry = cache.entries[slot.entry];
    entry.message = message;
    entry.record = record;
    // The stamp before the value: a change made meanwhile shows as a newer stamp next time.
    entry.stamp = stampOf(record);
    slot.round = tCaches.round;
    computeValue(kind, message, slot, entry);
    ++tCaches.reads;
    return slot;
}

// The values of two messages for one comparison; room is made first, so the second's lookup
// leaves the first's slot in place.
std::pair<const Slot*, const Slot*> valuesOf(Kind kind, const MessageRef& a, const MessageRef& b) {
    reserve(tCaches.caches[kind], 2);
    const Slot* first = &valueOf(kind, a);
    return {first, &valueOf(kind, b)};
}

// ---- Comparisons -------------------------------------------------------------------------------

std::optional<bool> storedDirection(const objc::Object* context) {
    return context ? objc::associatedValue<bool>(context, directionKey()) : std::nullopt;
}

bool ascendingOf(const objc::Object* context) {
    if (auto stored = storedDirection(context)) return *stored;
    // Before 10.11 the tie-break applies the list's direction.
    return CV_OSVersion() < 11;
}

int64_t sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Texts compare by their folded bytes; the prefixes settle most comparisons without reading the
// texts themselves. Equal prefixes with a text of at most sixteen bytes: that text is the start of
// the other, so the shorter one comes first.
int64_t compareSlots(Kind kind, const Slot& first, const Slot& second, bool ascending) {
    int64_t r = 0;
    if (kind == kProject || kind == kKeywords) {
        if (first.prefix[0] != second.prefix[0]) {
            r = first.prefix[0] < second.prefix[0] ? -1 : 1;
        } else if (first.prefix[1] != second.prefix[1]) {
            r = first.prefix[1] < second.prefix[1] ? -1 : 1;
        } else {
            const Cache& cache = tCaches.caches[kind];
            const std::string& a = cache.entries[first.entry].folded;
            const std::string& b = cache.entries[second.entry].folded;
            r = a.size() <= 16 || b.size() <= 16
                    ? (a.size() == b.size()  ? 0
                       : a.size() < b.size() ? -1
                                             : 1)
                    : sign(std::string_view(a).substr(16).compare(std::string_view(b).substr(16)));
        }
    } else if (first.number != second.number) {
        r = first.number < second.number ? -1 : 1;
    }
    return ascending ? r : -r;
}

int64_t compareTexts(Kind kind, const MessageRef& a, const MessageRef& b, bool ascending) {
    auto [first, second] = valuesOf(kind, a, b);
    return compareSlots(kind, *first, *second, ascending);
}

int64_t compareNumbers(Kind kind, const MessageRef& a, const MessageRef& b, bool ascending) {
    auto [firstSlot, secondSlot] = valuesOf(kind, a, b);
    const double first = firstSlot->number, second = secondSlot->number;
    if (first == second) return 0;
    return (first < second) == ascending ? -1 : 1;
}

int64_t byProject(const MessageRef& a, const MessageRef& b, bool ascending) {
    return compareTexts(kProject, a, b, ascending);
}
int64_t byKeywords(const MessageRef& a, const MessageRef& b, bool ascending) {
    return compareTexts(kKeywords, a, b, ascending);
}
int64_t byPriority(const MessageRef& a, const MessageRef& b, bool ascending) {
    return compareNumbers(kPriority, a, b, ascending);
}
int64_t byDueDate(const MessageRef& a, const MessageRef& b, bool ascending) {
    return compareNumbers(kDueDate, a, b, ascending);
}
int64_t byHasTags(const MessageRef& a, const MessageRef& b, bool) {
    auto tagged = [](const MessageRef& m) {
        return objc::respondsToSelector(m, "hasCorvaneData") && objc::send<bool>(m, "hasCorvaneData");
    };
    const bool first = tagged(a), second = tagged(b);
    return first == second ? 0 : first ? -1 : 1;
}

using Primary = int64_t (*)(const MessageRef&, const MessageRef&, bool);

struct Selection {
    CVTagComparison comparison;
    Primary primary;
};

// The table of tag sort orders, tested in this order.
const std::vector<std::pair<std::vector<std::string>, Selection>>& tagOrders() {
    static const std::vector<std::pair<std::vector<std::string>, Selection>> table{
        {{"25", "CorvaneProject"}, {&_compareMsgsByProject, &byProject}},
        {{"21", "CorvaneKeywords"}, {&_compareMsgsByKeywords, &byKeywords}},
        {{"22", "CorvaneTickleDate"}, {&_compareMsgsByDueDate, &byDueDate}},
        {{"23", "CorvaneImportance"}, {&_compareMsgsByPriority, &byPriority}},
        {{"24"}, {&_compareMsgsByHasCorvane, &byHasTags}}};
    return table;
}

std::optional<Kind> kindOf(Primary primary) {
    if (primary == &byProject) return kProject;
    if (primary == &byKeywords) return kKeywords;
    if (primary == &byPriority) return kPriority;
    if (primary == &byDueDate) return kDueDate;
    return std::nullopt;
}

Primary primaryOf(CVTagComparison comparison) {
    for (const auto& [names, selection] : tagOrders())
        if (selection.comparison == comparison) return selection.primary;
    return nullptr;
}

}  // namespace

void CVSetInitialSortDirection(objc::Object* context, bool ascending) {
    if (context) objc::objc_setAssociatedObject(context, directionKey(), ascending);
}

bool CVInitialSortDirection(const objc::Object* context) { return storedDirection(context).value_or(false); }

std::string CVJoinedSortText(const std::vector<std::string>& values, bool projects) {
    std::vector<std::string> distinct;
    std::map<std::string, int64_t> counts;
    for (const auto& v : values)
        if (counts[v]++ == 0) distinct.push_back(v);
    const int64_t option = CVDefaults::sharedDefaults().integerForKey("keywordSortOption");
    if (option != 0 && distinct.size() > 1) {
        CVCountedSortContext context;
        context.countedSet = counts;
        context.sortOptions = option;
        if (projects)
            context.preferredProjects = ProjectManager::sharedInstance().preferredProjects();
        else
            context.preferredKeywords = KeywordManager::sharedInstance().titlesOfPreferredKeywords();
        std::stable_sort(distinct.begin(), distinct.end(), [&](const std::string& a, const std::string& b) {
            return descendingCountedSort(a, b, context) < 0;
        });
    }
    std::string joined;
    for (const auto& v : distinct) joined += (joined.empty() ? "" : ",") + v;
    return joined;
}

int64_t _CVsecondarySort(const MessageRef& first, const MessageRef& second, int64_t r, objc::Object* context) {
    if (CV_OSVersion() < 11) {
        const bool ascending = context && objc::respondsToSelector(context, "isSortedAscending") &&
                               objc::send<bool>(context, "isSortedAscending");
        return ascending ? r : -r;
    }
    if (r != 0) return r;
    const double a = objc::send<double>(first, "dateReceivedAsTimeIntervalSince1970");
    const double b = objc::send<double>(second, "dateReceivedAsTimeIntervalSince1970");
    return b > a ? -1 : a > b ? 1 : 0;
}

int64_t _compareMsgsByProject(const MessageRef& first, const MessageRef& second, objc::Object* context) {
    return _CVsecondarySort(first, second, byProject(first, second, ascendingOf(context)), context);
}
int64_t _compareMsgsByKeywords(const MessageRef& first, const MessageRef& second, objc::Object* context) {
    return _CVsecondarySort(first, second, byKeywords(first, second, ascendingOf(context)), context);
}
int64_t _compareMsgsByPriority(const MessageRef& first, const MessageRef& second, objc::Object* context) {
    return _CVsecondarySort(first, second, byPriority(first, second, ascendingOf(context)), context);
}
int64_t _compareMsgsByDueDate(const MessageRef& first, const MessageRef& second, objc::Object* context) {
    return _CVsecondarySort(first, second, byDueDate(first, second, ascendingOf(context)), context);
}
int64_t _compareMsgsByHasCorvane(const MessageRef& first, const MessageRef& second, objc::Object* context) {
    return _CVsecondarySort(first, second, byHasTags(first, second, true), context);
}

CVTagComparison CVTagComparisonForSortOrder(const std::optional<std::string>& sortOrder) {
    if (!sortOrder) return nullptr;
    for (const auto& [names, selection] : tagOrders())
        if (std::find(names.begin(), names.end(), *sortOrder) != names.end()) return selection.comparison;
    return nullptr;
}

mail::MessageComparator CVTagComparatorForSort(CVTagComparison comparison, std::shared_ptr<objc::Object> context) {
    Primary primary = primaryOf(comparison);
    if (!primary) return nullptr;
    // The direction is read once: the context belongs to this comparator alone.
    const bool ascending = ascendingOf(context.get());
    const uint64_t round = ++gRounds;
    const std::optional<Kind> kind = kindOf(primary);
    if (kind && CV_OSVersion() >= 11) {
        // The cached entries give both the value and the date received of the tie-break.
        return [kind = *kind, ascending, round, context](const MessageRef& a, const MessageRef& b) -> int64_t {
            RoundScope scope(round);
            auto [first, second] = valuesOf(kind, a, b);
            if (int64_t r = compareSlots(kind, *first, *second, ascending)) return r;
            return second->received > first->received ? -1 : first->received > second->received ? 1 : 0;
        };
    }
    return [primary, ascending, round, context](const MessageRef& a, const MessageRef& b) -> int64_t {
        RoundScope scope(round);
        return _CVsecondarySort(a, b, primary(a, b, ascending), context.get());
    };
}

int64_t CVTagSortValueReads() { return tCaches.reads; }

size_t CVTagSortCacheSize() {
    size_t n = 0;
    for (const auto& c : tCaches.caches) n += c.entries.size();
    return n;
}
