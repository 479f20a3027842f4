#include "src/messagelist/CVTagSorting.h"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <map>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/mman.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/foundation/Dispatch.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVTagDisplay.h"
#include "src/tagdata/CVTagRecordChanges.h"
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

// The rest of a message's value: what it was read from, and its folded text.
struct Entry {
    std::weak_ptr<objc::Object> message;
    std::weak_ptr<CorvaneData> record;
    const CorvaneData* recordAddress = nullptr;  // of `record` when read, to match the change log
    uint64_t stamp = 0;
    std::string folded;  // the text case-folded, compared byte by byte
};

struct KeptKeys;

// Messages are found by address in an open-addressed table (a power of two of slots, at most half
// of them used): the address, alignment shifted out, spread by a Fibonacci multiplication.
struct Cache {
    std::vector<Slot> slots;
    std::vector<Entry> entries;
    size_t pruneAt = 1024;
    // The keys of the list last sorted or re-sorted by this kind, in its order then.
    std::shared_ptr<KeptKeys> kept;
    // Emptied keys whose buffers the next list's keys take.
    std::shared_ptr<KeptKeys> spare;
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

// Drops the entries of released messages and of sorts before the last two; the next pruning waits
// until the cache has twice as many entries as it keeps and `more` will add.
void prune(Cache& cache, size_t more) {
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
    cache.pruneAt = std::max<size_t>(1024, (cache.entries.size() + more) * 2);
}

// Makes room for `more` new messages, so that finding them moves no slot and no entry.
void reserve(Cache& cache, size_t more) {
    if (cache.entries.size() + more > cache.pruneAt) prune(cache, more);
    if (cache.slots.empty() || (cache.entries.size() + more) * 2 > cache.slots.size()) {
        // Growing moves the slots only; the entries keep their places.
        std::vector<Slot> old = std::move(cache.slots);
        size_t size = std::max<size_t>(1024, old.size() * 2);
        while ((cache.entries.size() + more) * 2 > size) size *= 2;
        cache.slots.assign(size, Slot{});
        for (const Slot& slot : old)
            if (slot.key) cache.slots[cache.find(slot.key)] = slot;
        cache.entries.reserve(size / 2);
    }
}

// Case-folded once per message, so each comparison is a plain byte comparison (UTF-8 bytes order
// as code points do).
std::string folded(const std::string& text) {
    // ASCII folds to itself with A-Z lowered: no round trip through UTF-16 for the common case.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(text).foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(out);
    return out;
}

uint64_t stampOf(const std::shared_ptr<CorvaneData>& record) { return record ? record->fileChangeCount() : 0; }

// The text's first 8·N bytes as N numbers, most significant first, zero past its end.
template <size_t N>
void setPrefix(std::string_view text, uint64_t (&prefix)[N]) {
    for (size_t word = 0; word < N; ++word) {
        uint64_t value = 0;
        for (size_t i = word * 8; i < word * 8 + 8; ++i)
            value = (value << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
        prefix[word] = value;
    }
}

// What joining a message's projects or keywords depends on besides them: the setting
// "keywordSortOption" and, when it is not 0, the preferred keywords or projects. Read once for a
// whole list rather than per message.
struct JoinSettings {
    int64_t option = 0;
    CVCountedSortContext preferred;  // counts empty; filled per message
};

JoinSettings joinOption() {
    JoinSettings settings;
    settings.option = CVDefaults::sharedDefaults().integerForKey("keywordSortOption");
    settings.preferred.sortOptions = settings.option;
    return settings;
}

void addPreferred(JoinSettings& settings, bool projects) {
    if (settings.option == 0) return;
    if (projects)
        settings.preferred.preferredProjects = ProjectManager::sharedInstance().preferredProjects();
    else
        settings.preferred.preferredKeywords = KeywordManager::sharedInstance().titlesOfPreferredKeywords();
}

JoinSettings joinSettings(bool projects) {
    JoinSettings settings = joinOption();
    addPreferred(settings, projects);
    return settings;
}

std::string joinedText(const std::vector<std::string>& values, const JoinSettings& settings) {
    // Without the option the distinct values keep their first order: a message has few, so they
    // are told apart by looking back rather than through a counted set.
    if (settings.option == 0 && values.size() <= 16) {
        std::string joined;
        for (size_t i = 0; i < values.size(); ++i) {
            if (std::find(values.begin(), values.begin() + static_cast<ptrdiff_t>(i), values[i]) !=
                values.begin() + static_cast<ptrdiff_t>(i))
                continue;
            if (!joined.empty()) joined += ',';
            joined += values[i];
        }
        return joined;
    }
    std::vector<std::string> distinct;
    std::map<std::string, int64_t> counts;
    for (const auto& v : values)
        if (counts[v]++ == 0) distinct.push_back(v);
    if (settings.option != 0 && distinct.size() > 1) {
        CVCountedSortContext context = settings.preferred;
        context.countedSet = std::move(counts);
        std::stable_sort(distinct.begin(), distinct.end(), [&](const std::string& a, const std::string& b) {
            return descendingCountedSort(a, b, context) < 0;
        });
    }
    std::string joined;
    for (const auto& v : distinct) joined += (joined.empty() ? "" : ",") + v;
    return joined;
}

// The message's record as the tag database's answers for a list of messages read it: a deleted
// message counts as having none.
const CorvaneData* liveRecord(const MessageRef& message, const std::shared_ptr<CorvaneData>& record) {
    if (!message || !record || (message->messageFlags() & mail::kMessageFlagDeleted)) return nullptr;
    return record.get();
}

// Which of the methods a value reads the message's class has. Asked once per class when many
// rows are read: asking takes the runtime's lock, which the reading threads would all share.
struct ClassAnswers {
    objc::Class cls = nullptr;
    bool corvaneData = false;
    bool dateReceived = false;
    bool earliestDueDate = false;

    const ClassAnswers& of(const MessageRef& message) {
        const objc::Class c = message ? objc::object_getClass(message.get()) : nullptr;
        if (c != cls || !c) {
            cls = c;
            corvaneData = c && objc::class_respondsToSelector(c, objc::sel_registerName("corvaneData"));
            dateReceived =
                c && objc::class_respondsToSelector(c, objc::sel_registerName("dateReceivedAsTimeIntervalSince1970"));
            earliestDueDate = c && objc::class_respondsToSelector(c, objc::sel_registerName("earliestDueDate"));
        }
        return *this;
    }
};

// The message's record, as CVDataLibrary::corvaneDataOfMessage finds it.
std::shared_ptr<CorvaneData> recordOf(const MessageRef& message, const ClassAnswers& answers) {
    if (!message) return nullptr;
    if (answers.corvaneData) return objc::send<std::shared_ptr<CorvaneData>>(message, "corvaneData");
    return CVDataLibrary::tagDataForMessage(message, true);
}

// Reads the message's value from its record into the slot and the entry. Touches no cache, so
// the rows of a list can be read on several threads at once. Without settings (a comparison made
// one pair at a time) the join reads them itself; without answers the message is asked.
void computeValue(Kind kind, const MessageRef& message, const std::shared_ptr<CorvaneData>& record,
                  const JoinSettings* settings, Slot& slot, Entry& entry, const ClassAnswers* answers = nullptr) {
    ClassAnswers asked;
    if (!answers) answers = &asked.of(message);
    slot.received = answers->dateReceived ? objc::send<double>(message, "dateReceivedAsTimeIntervalSince1970") : 0.0;
    const CorvaneData* live = liveRecord(message, record);
    switch (kind) {
        case kProject:
        case kKeywords: {
            std::vector<std::string> values;
            if (live && kind == kProject) {
                if (auto project = live->project()) values.push_back(std::move(*project));
            } else if (live) {
                if (auto keywords = live->keywordsWithoutParse()) values = std::move(*keywords);
            }
            entry.folded =
                folded(settings ? joinedText(values, *settings) : CVJoinedSortText(values, kind == kProject));
            setPrefix(entry.folded, slot.prefix);
            break;
        }
        case kPriority: {
            const int64_t highest = live ? live->importance().integerValue() : 0;
            slot.number = highest >= 1 ? static_cast<double>(highest) : 0.0;
            break;
        }
        case kDueDate: {
            auto due = answers->earliestDueDate ? objc::send<std::optional<ns::Date>>(message, "earliestDueDate")
                                                : CVDataLibrary::earliestDueDateForMessages(mail::MessageList{message});
            // Without a due date a message counts as due at the start of 1970.
            slot.number = due ? due->toUnix() : 0.0;
            break;
        }
        default:
            break;
    }
}

// Fills a slot and its entry from the message's record: what it was read from, then the value.
void fillValue(Kind kind, const MessageRef& message, std::shared_ptr<CorvaneData> record, const JoinSettings* settings,
               uint64_t round, Slot& slot, Entry& entry) {
    entry.message = message;
    entry.recordAddress = record.get();
    // The stamp before the value: a change made meanwhile shows as a newer stamp next time.
    entry.stamp = stampOf(record);
    entry.record = record;
    slot.round = round;
    computeValue(kind, message, record, settings, slot, entry);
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
    fillValue(kind, message, std::move(record), nullptr, tCaches.round, slot, cache.entries[slot.entry]);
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

// Texts compare by their folded bytes; the prefixes (of any length) settle most comparisons
// without reading the texts themselves (`texts()` answers both whole texts). Equal prefixes with a
// text no longer than them: that text is the start of the other, so the shorter one comes first.
template <size_t N, typename Texts>
int64_t compareFolded(const uint64_t (&a)[N], const uint64_t (&b)[N], const Texts& texts) {
    for (size_t word = 0; word < N; ++word)
        if (a[word] != b[word]) return a[word] < b[word] ? -1 : 1;
    const auto [first, second] = texts();
    if (first.size() <= 8 * N || second.size() <= 8 * N)
        return first.size() == second.size() ? 0 : first.size() < second.size() ? -1 : 1;
    return sign(first.substr(8 * N).compare(second.substr(8 * N)));
}

int64_t compareValues(double first, double second) { return first == second ? 0 : first < second ? -1 : 1; }

// The tie-break of equal values: earlier received first.
int64_t byDateReceived(double first, double second) { return second > first ? -1 : first > second ? 1 : 0; }

int64_t compareSlots(Kind kind, const Slot& first, const Slot& second, bool ascending) {
    int64_t r = 0;
    if (kind == kProject || kind == kKeywords) {
        r = compareFolded(first.prefix, second.prefix, [&] {
            const Cache& cache = tCaches.caches[kind];
            return std::pair<std::string_view, std::string_view>(cache.entries[first.entry].folded,
                                                                 cache.entries[second.entry].folded);
        });
    } else {
        r = compareValues(first.number, second.number);
    }
    return ascending ? r : -r;
}

// ---- Keys of whole lists -------------------------------------------------------------------------

// A row's value read once: its slot's value, copied, with its folded text in the keys' buffer.
struct RowKey {
    uint64_t prefix[3];  // longer than a slot's: keyword texts often share their first sixteen bytes
    double number;
    double received;
    uint64_t offset;  // of the folded text in KeptKeys::texts
    uint32_t size;
    uint32_t row;
};

// Buffers of 512 KiB and more start on a 2 MiB boundary and ask for 2 MiB pages where the system
// gives them: a large list's keys are new memory on its first sort, and touching that memory one
// 4 KiB page at a time costs more than reading the rows. They still come from malloc, so freed
// ones are reused as any large block is.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kLargeBuffer = size_t{512} << 10;

size_t largeBufferSize(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

void* allocateLargeBuffer(size_t bytes) {
    const size_t size = largeBufferSize(bytes);
    void* buffer = std::aligned_alloc(kHugePage, size);
    if (!buffer) throw std::bad_alloc();
    madvise(buffer, size, MADV_HUGEPAGE);
    return buffer;
}

// Leaves the elements it makes default-initialised, so a vector of plain values sized by it touches
// none of its memory: each key of a list is written once, by whichever thread reads its row, and
// that write is the first touch of its page.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kLargeBuffer) return std::allocator<T>::allocate(n);
        return static_cast<T*>(allocateLargeBuffer(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n * sizeof(T) < kLargeBuffer)
            std::allocator<T>::deallocate(p, n);
        else
            std::free(p);
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using RowKeys = std::vector<RowKey, UninitialisedAllocator<RowKey>>;
// The folded texts of a list's keys, one after another.
using TextBuffer = std::vector<char, UninitialisedAllocator<char>>;

void append(TextBuffer& texts, std::string_view text) {
    const size_t at = texts.size();
    texts.resize(at + text.size());
    std::copy(text.begin(), text.end(), texts.begin() + static_cast<ptrdiff_t>(at));
}

// The keys of a list's rows, and what is needed to tell whether they still hold: the messages (a
// new message at the address of a released one does not match its weak reference), the record
// each value was read from, and the change log's position before they were read.
struct KeptKeys {
    // Every row's message, record and key is written before use.
    std::vector<const objc::Object*, UninitialisedAllocator<const objc::Object*>> messages;
    std::vector<std::weak_ptr<objc::Object>, UninitialisedAllocator<std::weak_ptr<objc::Object>>> owners;
    std::vector<const CorvaneData*, UninitialisedAllocator<const CorvaneData*>> records;
    RowKeys keys;
    TextBuffer texts;
    size_t liveTextBytes = 0;  // of the texts the keys use
    size_t deadTextBytes = 0;  // of texts replaced by a key read again
    uint64_t logPosition = 0;
    // The direction of this kind's order the rows stood in when last put in order (nothing: not
    // known to be in order), and the rows whose keys were read again since, ascending: every other
    // row still stands in that order.
    std::optional<bool> orderedAscending;
    std::vector<uint32_t> changedSince;
    // The keys were sorted where they stand and wait for their rows to be arranged in that order;
    // until then they are not the rows' keys.
    bool keysAhead = false;

    // Whether the rows are these keys' messages, each in its place; the rows whose keys may have
    // changed since (see mayHaveChanged) are noted, in one walk with the check.
    bool matchesNotingChanges(const mail::MessageList& rows, const CVTagRecordChanges::Since& since,
                              std::vector<uint32_t>& changed) const {
        if (rows.size() != messages.size()) return false;
        const auto& records = this->records;
        const auto same = [&](size_t i) {
            return rows[i].get() == messages[i] && !owners[i].owner_before(rows[i]) && !rows[i].owner_before(owners[i]);
        };
        // A few changed records (one tag change) are looked for directly; many by binary search.
        const auto first = since.changed.begin(), last = since.changed.end();
        const bool few = since.changed.size() <= 8;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!same(i)) return false;
            const CorvaneData* record = records[i];
            const bool mayHave =
                record ? (few ? std::find(first, last, record) != last : std::binary_search(first, last, record))
                       : since.recordsStarted;
            if (mayHave) changed.push_back(static_cast<uint32_t>(i));
        }
        return true;
    }
};

bool isText(Kind kind) { return kind == kProject || kind == kKeywords; }

// Row `row`'s key from its value; a text value's folded bytes go to the end of texts (with no
// texts, the caller places them and sets the offset).
void fillKey(Kind kind, const Slot& slot, const Entry& entry, uint32_t row, TextBuffer* texts, RowKey& key) {
    key = RowKey{};
    key.number = slot.number;
    key.received = slot.received;
    key.row = row;
    if (isText(kind)) {
        key.size = static_cast<uint32_t>(std::min<size_t>(entry.folded.size(), UINT32_MAX));
        setPrefix(std::string_view(entry.folded).substr(0, key.size), key.prefix);
        if (texts) {
            key.offset = texts->size();
            append(*texts, std::string_view(entry.folded).substr(0, key.size));
        }
    }
}

// Reads row i's value (through the cache) into its key.
void readKey(Kind kind, const MessageRef& message, uint32_t row, KeptKeys& kept) {
    Cache& cache = tCaches.caches[kind];
    const Slot& slot = valueOf(kind, message);
    const Entry& entry = cache.entries[slot.entry];
    RowKey& key = kept.keys[row];
    fillKey(kind, slot, entry, row, &kept.texts, key);
    kept.liveTextBytes += key.size;
    kept.records[row] = entry.recordAddress;
}

// Whether a kept key may have changed since: its record changed or ended, or, for a row that had
// no record, some record began.
bool mayHaveChanged(const CorvaneData* record, const CVTagRecordChanges::Since& since) {
    return record ? std::binary_search(since.changed.begin(), since.changed.end(), record) : since.recordsStarted;
}

// The kept rows of messages, found by address (open addressing; entries are row + 1).
class KeptRowIndex {
public:
    explicit KeptRowIndex(const KeptKeys& kept) : kept_(kept) {
        size_t size = 16;
        while (size < kept.messages.size() * 2) size *= 2;
        table_.assign(size, 0);
        for (uint32_t row = 0; row < kept.messages.size(); ++row) {
            size_t i = slotOf(kept.messages[row]);
            while (table_[i]) i = (i + 1) & (table_.size() - 1);
            table_[i] = row + 1;
        }
    }
    // The kept row of the message (the same message: a new one at a released one's address is
    // not it), or nothing.
    std::optional<uint32_t> find(const MessageRef& message) const {
        for (size_t i = slotOf(message.get()); table_[i]; i = (i + 1) & (table_.size() - 1)) {
            const uint32_t row = table_[i] - 1;
            if (kept_.messages[row] != message.get()) continue;
            const auto& owner = kept_.owners[row];
            if (owner.owner_before(message) || message.owner_before(owner)) return std::nullopt;
            return row;
        }
        return std::nullopt;
    }

private:
    size_t slotOf(const objc::Object* p) const {
        return static_cast<size_t>(((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull) >> 32) &
               (table_.size() - 1);
    }
    const KeptKeys& kept_;
    std::vector<uint32_t> table_;
};

// A large list's rows without a kept key are read straight into their keys, side by side on the
// cores: a list's first sort reads every row, and each read is a record's first parse and a joined,
// folded text. These reads leave the per-message cache alone (filling it for every row is much of a
// first sort's time): the kept keys are what later sorts of the list use, and a message compared
// one pair at a time later is read then. Each value is read just as a read through the cache would
// read it.
constexpr size_t kRowsPerChunk = 1024;
constexpr size_t kTextBytesPerRow = 32;
constexpr size_t kRowsReadTogether = 4096;

// Reads the rows of `toRead` (every row when null) into the keys; false, reading nothing, for too
// few rows. The keys' messages, owners and records are written with them.
bool readRowsTogether(Kind kind, const mail::MessageList& rows, const std::vector<uint32_t>* toRead, KeptKeys& kept) {
    const size_t count = toRead ? toRead->size() : rows.size();
    if (count < kRowsReadTogether) return false;
    const JoinSettings settings = isText(kind) ? joinSettings(kind == kProject) : JoinSettings{};
    const size_t chunks = (count + kRowsPerChunk - 1) / kRowsPerChunk;
    auto rowAt = [&](size_t k) { return toRead ? (*toRead)[k] : static_cast<uint32_t>(k); };
    // Each chunk writes its folded texts straight into a region of its own in the keys' buffer
    // (new memory, touched once, by the thread that reads the rows); a text that does not fit
    // waits in the chunk's overflow and goes to the end of the buffer afterwards. The regions'
    // unused ends stay unused.
    const size_t regionSize = isText(kind) ? kRowsPerChunk * kTextBytesPerRow : 0;
    const size_t base = kept.texts.size();
    kept.texts.resize(base + chunks * regionSize);
    struct Overflow {
        TextBuffer texts;
        std::vector<uint32_t> rows;
        size_t liveBytes = 0;
    };
    std::vector<Overflow> overflows(chunks);
    ns::dispatchApply(chunks, ns::DispatchQueue::global(), [&](size_t chunk) {
        const size_t regionStart = base + chunk * regionSize;
        char* const region = kept.texts.data() + regionStart;
        size_t used = 0;
        Overflow& overflow = overflows[chunk];
        const size_t end = std::min(count, (chunk + 1) * kRowsPerChunk);
        ClassAnswers answers;
        for (size_t k = chunk * kRowsPerChunk; k < end; ++k) {
            const uint32_t row = rowAt(k);
            const MessageRef& message = rows[row];
            const ClassAnswers& answered = answers.of(message);
            const std::shared_ptr<CorvaneData> record = recordOf(message, answered);
            Slot slot;
            Entry entry;
            computeValue(kind, message, record, &settings, slot, entry, &answered);
            RowKey& key = kept.keys[row];
            fillKey(kind, slot, entry, row, nullptr, key);
            if (key.size <= regionSize - used) {
                std::copy(entry.folded.data(), entry.folded.data() + key.size, region + used);
                key.offset = regionStart + used;
                used += key.size;
            } else {
                key.offset = overflow.texts.size();
                append(overflow.texts, std::string_view(entry.folded).substr(0, key.size));
                overflow.rows.push_back(row);
            }
            overflow.liveBytes += key.size;
            kept.messages[row] = message.get();
            kept.records[row] = record.get();
            kept.owners[row] = message;
        }
    });
    for (Overflow& overflow : overflows) {
        kept.liveTextBytes += overflow.liveBytes;
        if (overflow.rows.empty()) continue;
        const size_t at = kept.texts.size();
        append(kept.texts, std::string_view(overflow.texts.data(), overflow.texts.size()));
        for (const uint32_t row : overflow.rows) kept.keys[row].offset += at;
    }
    tCaches.reads += static_cast<int64_t>(count);
    return true;
}

// Gathers the texts the keys use, in row order, into a new buffer.
void compactTexts(KeptKeys& kept) {
    TextBuffer texts;
    texts.reserve(kept.liveTextBytes);
    for (RowKey& key : kept.keys) {
        const size_t at = texts.size();
        append(texts, std::string_view(kept.texts.data() + key.offset, key.size));
        key.offset = at;
    }
    kept.texts = std::move(texts);
    kept.liveTextBytes = kept.texts.size();
    kept.deadTextBytes = 0;
}

// The keys of the rows. Keys kept from the last list of this kind are used again where the change
// log shows nothing that could change them: in place when the rows are that list as it stands,
// found by message otherwise. Every other row is read (through the cache).
std::shared_ptr<KeptKeys> keysOf(Kind kind, const mail::MessageList& rows) {
    Cache& cache = tCaches.caches[kind];
    // Before anything is read: a change made meanwhile shows in the log next time.
    const uint64_t position = CVTagRecordChanges::position();
    std::shared_ptr<KeptKeys> old = cache.kept;
    std::optional<CVTagRecordChanges::Since> since;
    // Keys sorted ahead of rows the host then did not arrange do not belong to the rows.
    if (old && old->keysAhead) old = nullptr;
    if (old) since = CVTagRecordChanges::since(old->logPosition);
    if (!since) old = nullptr;
    std::vector<uint32_t> changedRows;
    if (old && old->matchesNotingChanges(rows, *since, changedRows)) {
        if (!changedRows.empty()) {
            const size_t before = old->changedSince.size();
            for (const uint32_t row : changedRows) {
                old->liveTextBytes -= old->keys[row].size;
                old->deadTextBytes += old->keys[row].size;
                readKey(kind, rows[row], row, *old);
                if (old->orderedAscending) old->changedSince.push_back(row);
            }
            // Rows read again by an earlier list that was not put in order are listed already.
            if (before != 0 && old->changedSince.size() != before) {
                std::inplace_merge(old->changedSince.begin(),
                                   old->changedSince.begin() + static_cast<ptrdiff_t>(before), old->changedSince.end());
                old->changedSince.erase(std::unique(old->changedSince.begin(), old->changedSince.end()),
                                        old->changedSince.end());
            }
        }
        // Texts of keys read again pile up in the buffer: past the live bytes, the live ones are
        // gathered again (keys taken over by another list copy only the live ones anyway).
        if (old->deadTextBytes > old->liveTextBytes + 65536) compactTexts(*old);
        old->logPosition = position;
        return old;
    }
    // The buffers of the keys replaced last time are used again: fresh memory costs more to touch.
    std::shared_ptr<KeptKeys> kept = cache.spare ? std::move(cache.spare) : std::make_shared<KeptKeys>();
    kept->orderedAscending.reset();
    kept->changedSince.clear();
    kept->keysAhead = false;
    const size_t n = rows.size();
    kept->messages.resize(n);
    kept->owners.resize(n);
    kept->records.resize(n);
    kept->keys.resize(n);
    // The kept row of each row whose key holds still, and the rows to read (all without old keys).
    std::vector<std::optional<uint32_t>> froms(old ? n : 0);
    std::vector<uint32_t> toRead;
    if (old) {
        const KeptRowIndex index(*old);
        for (uint32_t row = 0; row < n; ++row) {
            froms[row] = index.find(rows[row]);
            if (froms[row] && mayHaveChanged(old->records[*froms[row]], *since)) froms[row].reset();
            if (!froms[row]) toRead.push_back(row);
        }
    }
    // Room for the rows read side by side too, so that copying the kept texts after them does not
    // move the buffer.
    if (old && isText(kind))
        kept->texts.reserve(old->liveTextBytes + (toRead.size() + kRowsPerChunk) * kTextBytesPerRow);
    const bool readTogether = readRowsTogether(kind, rows, old ? &toRead : nullptr, *kept);
    // Held here and by the cache only: the old keys' references move over instead of being copied
    // (a message found twice is then read the second time).
    const bool oldAlone = old && old.use_count() == 2;
    std::vector<bool> moved(oldAlone ? old->owners.size() : 0);
    for (uint32_t row = 0; row < n; ++row) {
        const std::optional<uint32_t> from = froms.empty() ? std::nullopt : froms[row];
        if (!from && readTogether) continue;
        kept->messages[row] = rows[row].get();
        if (!from || (oldAlone && moved[*from])) {
            kept->owners[row] = rows[row];
            readKey(kind, rows[row], row, *kept);
            continue;
        }
        if (oldAlone) moved[*from] = true;
        kept->owners[row] = oldAlone ? std::move(old->owners[*from]) : old->owners[*from];
        RowKey& key = kept->keys[row];
        key = old->keys[*from];
        key.row = row;
        key.offset = kept->texts.size();
        append(kept->texts, std::string_view(old->texts.data() + old->keys[*from].offset, key.size));
        kept->liveTextBytes += key.size;
        kept->records[row] = old->records[*from];
    }
    kept->logPosition = position;
    cache.kept = kept;
    // Kept only for its buffers: no message, record or text of it stays.
    if (old && old.use_count() == 1) {
        old->messages.clear();
        old->owners.clear();
        old->records.clear();
        old->keys.clear();
        old->texts.clear();
        old->liveTextBytes = 0;
        old->deadTextBytes = 0;
        cache.spare = std::move(old);
    }
    return kept;
}

RowKeys& sortBuffer() {
    thread_local RowKeys buffer;
    return buffer;
}

// The keys in the order of the last sort on this thread, which then take the place of the list's
// keys when its rows are arranged in that order: copied in one pass rather than moved row by row.
RowKeys& orderedBuffer() {
    thread_local RowKeys buffer;
    return buffer;
}

// Compares rows by their keys. Equal values are ordered as the comparator's tie-break does, by
// date received, whatever the direction.
class PreparedTagOrder final : public mail::PreparedMessageOrder {
public:
    PreparedTagOrder(Kind kind, bool ascending, std::shared_ptr<KeptKeys> keys)
        : kind_(kind), ascending_(ascending), kept_(std::move(keys)) {}

    int64_t compareRows(uint32_t first, uint32_t second) const override {
        return compare(kept_->keys[first], kept_->keys[second]);
    }

    std::vector<uint32_t> stableOrder() const override {
        KeptKeys& kept = *kept_;
        const size_t n = kept.keys.size();
        // Rows of equal values keep their order, as in a stable sort. Told apart by their rows, no
        // two keys are equal, so sorting a large list in parts side by side and merging them gives
        // the same order.
        auto before = [this](const RowKey& a, const RowKey& b) {
            const int64_t r = compare(a, b);
            return r < 0 || (r == 0 && a.row < b.row);
        };
        const size_t parts = n >= kRowsReadTogether ? std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8) : 1;
        const size_t partSize = (n + parts - 1) / parts;
        // Held here and by the cache only, the keys are sorted where they stand, ahead of their
        // rows, which the host arranges next (a first sort touches no copy of them). Otherwise a
        // copy is sorted, in the thread's buffer kept from its last sort.
        const Cache& cache = tCaches.caches[kind_];
        const bool alone = kept_.use_count() <= (cache.kept == kept_ ? 2 : 1);
        RowKeys* sortedKeys = &kept.keys;
        if (!alone) {
            sortedKeys = &sortBuffer();
            if (sortedKeys->capacity() > 4 * n + 4096) RowKeys().swap(*sortedKeys);
            sortedKeys->resize(n);
        }
        RowKeys& sorted = *sortedKeys;
        auto sortPart = [&](size_t part) {
            const auto begin = static_cast<ptrdiff_t>(std::min(n, part * partSize));
            const auto end = static_cast<ptrdiff_t>(std::min(n, (part + 1) * partSize));
            if (!alone) std::copy(kept.keys.begin() + begin, kept.keys.begin() + end, sorted.begin() + begin);
            std::sort(sorted.begin() + begin, sorted.begin() + end, before);
        };
        std::vector<uint32_t> order;
        order.reserve(n);
        orderedHere_ = nullptr;
        if (parts == 1) {
            sortPart(0);
            for (const RowKey& key : sorted) order.push_back(key.row);
            kept.keysAhead = alone;
            return order;
        }
        RowKeys& ordered = orderedBuffer();
        if (ordered.capacity() > 4 * n + 4096) RowKeys().swap(ordered);
        // New memory (a thread's first large sort) is touched here by the threads sorting the
        // parts, each its own share of the pages, rather than by the merge alone.
        const bool fresh = ordered.capacity() < n;
        ordered.resize(n);
        ns::dispatchApply(parts, ns::DispatchQueue::global(), [&](size_t part) {
            if (fresh) {
                constexpr size_t kKeysPerPage = 4096 / sizeof(RowKey);
                for (size_t i = std::min(n, part * partSize); i < std::min(n, (part + 1) * partSize); i += kKeysPerPage)
                    ordered[i] = RowKey{};
            }
            sortPart(part);
        });
        // The parts' first keys not yet taken, the earliest on top.
        std::vector<std::pair<size_t, size_t>> heads;  // next, end
        for (size_t part = 0; part < parts; ++part)
            if (part * partSize < n) heads.emplace_back(part * partSize, std::min(n, (part + 1) * partSize));
        auto later = [&](const std::pair<size_t, size_t>& a, const std::pair<size_t, size_t>& b) {
            return before(sorted[b.first], sorted[a.first]);
        };
        std::make_heap(heads.begin(), heads.end(), later);
        while (!heads.empty()) {
            std::pop_heap(heads.begin(), heads.end(), later);
            auto& head = heads.back();
            ordered[order.size()] = sorted[head.first];
            order.push_back(sorted[head.first].row);
            if (++head.first < head.second)
                std::push_heap(heads.begin(), heads.end(), later);
            else
                heads.pop_back();
        }
        if (alone) {
            // The merged keys become the list's; its part-sorted ones the thread's buffer.
            std::swap(kept.keys, ordered);
            kept.keysAhead = true;
        } else {
            orderedHere_ = &ordered;
        }
        return order;
    }

    // The list's rows now stand in this order: the kept keys follow, for the next re-sort.
    void rowsArranged(const std::vector<uint32_t>& order) override {
        KeptKeys& old = *kept_;
        if (order.size() != old.keys.size()) return;
        Cache& cache = tCaches.caches[kind_];
        // Held here and by the cache only: its parts move instead of being copied.
        const bool alone = kept_.use_count() <= (cache.kept == kept_ ? 2 : 1);
        RowKeys* ordered = std::exchange(orderedHere_, nullptr);
        // The keys already stand in the order (stableOrder sorted them): only the rest moves.
        const bool keysAhead = old.keysAhead;
        if (alone && rearranges(order)) {
            if (keysAhead) {
                arrangeInPlace(old, order, false);
                for (size_t row = 0; row < old.keys.size(); ++row) old.keys[row].row = static_cast<uint32_t>(row);
                old.keysAhead = false;
            } else {
                arrangeInPlace(old, order, !takeOrderedKeys(old, order, ordered));
            }
            old.orderedAscending = ascending_;
            old.changedSince.clear();
            return;
        }
        auto arranged = std::make_shared<KeptKeys>();
        arranged->messages.reserve(order.size());
        arranged->owners.reserve(order.size());
        arranged->records.reserve(order.size());
        arranged->keys.reserve(order.size());
        for (uint32_t from : order) {
            arranged->messages.push_back(old.messages[from]);
            arranged->owners.push_back(alone ? std::move(old.owners[from]) : old.owners[from]);
            arranged->records.push_back(old.records[from]);
            arranged->keys.push_back(old.keys[keysAhead ? arranged->keys.size() : from]);
            arranged->keys.back().row = static_cast<uint32_t>(arranged->keys.size() - 1);
        }
        arranged->texts = alone ? std::move(old.texts) : old.texts;
        arranged->liveTextBytes = old.liveTextBytes;
        arranged->deadTextBytes = old.deadTextBytes;
        arranged->logPosition = old.logPosition;
        arranged->orderedAscending = ascending_;
        if (cache.kept == kept_) cache.kept = arranged;
        kept_ = std::move(arranged);
    }

    std::optional<std::vector<uint32_t>> changedRows() const override {
        if (kept_->keysAhead || kept_->orderedAscending != ascending_) return std::nullopt;
        return kept_->changedSince;
    }

    // Only the changed rows moved: the kept keys move with them, and between them the others shift
    // by as many places (their rows renumbered).
    void rowsMoved(const std::vector<std::pair<uint32_t, uint32_t>>& moves) override {
        Cache& cache = tCaches.caches[kind_];
        if (kept_.use_count() > (cache.kept == kept_ ? 2 : 1)) {
            // Someone else still compares by the rows as they stood: the moves go to a copy.
            auto copy = std::make_shared<KeptKeys>(*kept_);
            if (cache.kept == kept_) cache.kept = copy;
            kept_ = std::move(copy);
        }
        KeptKeys& kept = *kept_;
        if (!moves.empty()) {
            mail::moveRows(kept.messages, moves);
            mail::moveRows(kept.owners, moves);
            mail::moveRows(kept.records, moves);
            mail::moveRows(kept.keys, moves);
            size_t low = kept.keys.size(), high = 0;
            for (const auto& [from, to] : moves) {
                low = std::min<size_t>(low, std::min(from, to));
                high = std::max<size_t>(high, std::max(from, to) + 1);
            }
            for (size_t row = low; row < high; ++row) kept.keys[row].row = static_cast<uint32_t>(row);
        }
        kept.orderedAscending = ascending_;
        kept.changedSince.clear();
    }

private:
    // The first and past the last row that the order moves.
    static std::pair<size_t, size_t> movedRange(const std::vector<uint32_t>& order) {
        size_t low = 0, high = order.size();
        while (low < high && order[low] == low) ++low;
        while (high > low && order[high - 1] == high - 1) --high;
        return {low, high};
    }

    // Whether the order is a permutation of the rows.
    static bool rearranges(const std::vector<uint32_t>& order) {
        const auto [low, high] = movedRange(order);
        std::vector<bool> seen(high - low);
        for (size_t i = low; i < high; ++i) {
            if (order[i] < low || order[i] >= high || seen[order[i] - low]) return false;
            seen[order[i] - low] = true;
        }
        return true;
    }

    // When the thread's ordered keys are this list's keys in this order, they become the list's
    // keys (and the list's old keys the thread's buffer); false, changing nothing, otherwise.
    static bool takeOrderedKeys(KeptKeys& kept, const std::vector<uint32_t>& order, RowKeys* ordered) {
        if (ordered != &orderedBuffer() || ordered->size() != order.size()) return false;
        for (size_t i = 0; i < order.size(); ++i)
            if ((*ordered)[i].row != order[i]) return false;
        for (size_t i = 0; i < order.size(); ++i) (*ordered)[i].row = static_cast<uint32_t>(i);
        std::swap(kept.keys, *ordered);
        return true;
    }

    // Moves the rows (and, withKeys, their keys) into the order, a permutation of them, along its
    // cycles: each row moves once and no copy of the list is made (a first sort moves nearly every
    // row, and new memory costs more than the moves). Rows that stay in place are not touched.
    static void arrangeInPlace(KeptKeys& kept, const std::vector<uint32_t>& order, bool withKeys) {
        const auto [low, high] = movedRange(order);
        std::vector<bool> done(high - low);
        // Row j takes what stood at order[j]: the first of a cycle is held while the rest move up.
        for (size_t start = low; start < high; ++start) {
            if (done[start - low]) continue;
            const objc::Object* message = kept.messages[start];
            std::weak_ptr<objc::Object> owner = std::move(kept.owners[start]);
            const CorvaneData* record = kept.records[start];
            const RowKey key = withKeys ? kept.keys[start] : RowKey{};
            size_t j = start;
            for (size_t from = order[j]; from != start; j = from, from = order[j]) {
                kept.messages[j] = kept.messages[from];
                kept.owners[j] = std::move(kept.owners[from]);
                kept.records[j] = kept.records[from];
                if (withKeys) {
                    kept.keys[j] = kept.keys[from];
                    kept.keys[j].row = static_cast<uint32_t>(j);
                }
                done[j - low] = true;
            }
            kept.messages[j] = message;
            kept.owners[j] = std::move(owner);
            kept.records[j] = record;
            if (withKeys) {
                kept.keys[j] = key;
                kept.keys[j].row = static_cast<uint32_t>(j);
            }
            done[j - low] = true;
        }
    }

    int64_t compare(const RowKey& a, const RowKey& b) const {
        int64_t r = 0;
        if (isText(kind_)) {
            r = compareFolded(a.prefix, b.prefix, [&] {
                const std::string_view all(kept_->texts.data(), kept_->texts.size());
                return std::pair(all.substr(a.offset, a.size), all.substr(b.offset, b.size));
            });
        } else {
            r = compareValues(a.number, b.number);
        }
        if (r != 0) return ascending_ ? r : -r;
        return byDateReceived(a.received, b.received);
    }

    Kind kind_;
    bool ascending_;
    std::shared_ptr<KeptKeys> kept_;
    // The thread's ordered keys, when the last stableOrder left this list's keys there.
    mutable RowKeys* orderedHere_ = nullptr;
};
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
    // The preferred lists are read only where several values are to be ordered by them.
    JoinSettings settings = joinOption();
    if (values.size() > 1) addPreferred(settings, projects);
    return joinedText(values, settings);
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
        // The cached entries give both the value and the date received of the tie-break. A whole
        // list is read once into keys, which the host then sorts without asking again.
        return mail::PreparingMessageComparator{
            [kind = *kind, ascending, round, context](const MessageRef& a, const MessageRef& b) -> int64_t {
                RoundScope scope(round);
                auto [first, second] = valuesOf(kind, a, b);
                if (int64_t r = compareSlots(kind, *first, *second, ascending)) return r;
                return byDateReceived(first->received, second->received);
            },
            [kind = *kind, ascending,
             round](const mail::MessageList& rows) -> std::unique_ptr<mail::PreparedMessageOrder> {
                RoundScope scope(round);
                return std::make_unique<PreparedTagOrder>(kind, ascending, keysOf(kind, rows));
            }};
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
