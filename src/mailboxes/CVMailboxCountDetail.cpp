#include "src/mailboxes/CVMailboxCountDetail.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mailboxes/CorvaneMailboxCountManager.h"

namespace {

std::mutex& residentLock() {
    static std::mutex lock;
    return lock;
}

// The resident details by library row id. Row ids mostly run densely from 1, so they sit in pages
// of slots made as ids arrive: a look-up is two array reads, where a hash table costs a division
// and a chase through its nodes for each of the many ids a recount asks for. Ids outside the
// pages' range go to a map.
class ResidentTable {
public:
    // The slot's detail, or null.
    const CVMessageCountDetailRef* find(int64_t libraryID) const {
        if (!paged(libraryID)) {
            auto found = others_.find(libraryID);
            return found == others_.end() ? nullptr : &found->second;
        }
        const auto page = static_cast<size_t>(libraryID) >> kPageBits;
        if (page >= pages_.size() || !pages_[page]) {
            return nullptr;
        }
        const CVMessageCountDetailRef& slot = (*pages_[page])[static_cast<size_t>(libraryID) & kPageMask];
        return slot ? &slot : nullptr;
    }
    // The resident detail, made with this count identifier when there is none.
    const CVMessageCountDetailRef& findOrMake(int64_t libraryID, const std::string& countIdentifier) {
        CVMessageCountDetailRef& slot = slotFor(libraryID);
        if (!slot) {
            slot = std::make_shared<const CVMessageCountDetail>(libraryID, countIdentifier);
            ++count_;
        }
        return slot;
    }
    size_t size() const { return count_; }

private:
    static constexpr unsigned kPageBits = 10;
    static constexpr size_t kPageMask = (size_t{1} << kPageBits) - 1;
    // The page list holds a pointer per 1,024 ids up to the highest: at most 2 MB, whatever id a
    // library holds.
    static constexpr int64_t kPagedLimit = int64_t{1} << 28;
    using Page = std::array<CVMessageCountDetailRef, size_t{1} << kPageBits>;

    static bool paged(int64_t libraryID) { return libraryID >= 0 && libraryID < kPagedLimit; }
    CVMessageCountDetailRef& slotFor(int64_t libraryID) {
        if (!paged(libraryID)) {
            return others_[libraryID];
        }
        const auto page = static_cast<size_t>(libraryID) >> kPageBits;
        if (page >= pages_.size()) {
            pages_.resize(page + 1);
        }
        if (!pages_[page]) {
            pages_[page] = std::make_unique<Page>();
        }
        return (*pages_[page])[static_cast<size_t>(libraryID) & kPageMask];
    }

    std::vector<std::unique_ptr<Page>> pages_;
    std::unordered_map<int64_t, CVMessageCountDetailRef> others_;
    size_t count_ = 0;
};

// Never destroyed: counted sets point at its details without owning them, and a set may still be
// dropped while the process exits.
ResidentTable& residentTable() {
    static auto* table = new ResidentTable;
    return *table;
}

// How many distinct count identifiers a set holds: an open-addressing table, at least twice the
// set's size, of positions in the set (plus one; 0 is a free slot), probed by the details' stored
// hashes. Four bytes a slot, as the table is made and cleared for every shown count, and a preferred
// parent's holds the union of all its children.
size_t distinctCountIdentifiers(const CVCountedMessages& counted) {
    if (counted.size() >= std::numeric_limits<uint32_t>::max()) {
        std::unordered_set<std::string_view> identifiers;
        for (const auto& [id, detail] : counted) {
            identifiers.insert(detail->countIdentifier());
        }
        return identifiers.size();
    }
    size_t capacity = 16;
    while (capacity < counted.size() * 2) {
        capacity *= 2;
    }
    const size_t mask = capacity - 1;
    std::vector<uint32_t> slots(capacity, 0);
    const auto detailAt = [&](uint32_t slot) { return (counted.begin() + (slot - 1))->second.get(); };
    size_t distinct = 0;
    uint32_t position = 0;
    for (const auto& [id, detail] : counted) {
        ++position;
        const size_t hash = detail->countIdentifierHash();
        size_t at = hash & mask;
        while (slots[at] && (detailAt(slots[at])->countIdentifierHash() != hash ||
                             detailAt(slots[at])->countIdentifier() != detail->countIdentifier())) {
            at = (at + 1) & mask;
        }
        if (!slots[at]) {
            slots[at] = position;
            ++distinct;
        }
    }
    return distinct;
}

}  // namespace

std::string CVMessageCountDetail::description() const {
    return "<CVMessageCountDetail> LibraryID: " + std::to_string(libraryID_) + " CountIdentifier: " + countIdentifier_;
}

CVMessageCountDetailRef CVMessageCountDetail::countDetailWithLibraryID(int64_t libraryID,
                                                                       const std::string& countIdentifier) {
    std::lock_guard lock(residentLock());
    return residentTable().findOrMake(libraryID, countIdentifier);
}

CVMessageCountDetailRef CVMessageCountDetail::residentCountDetailWithLibraryID(int64_t libraryID) {
    std::lock_guard lock(residentLock());
    const CVMessageCountDetailRef* found = residentTable().find(libraryID);
    return found ? *found : nullptr;
}

size_t CVMessageCountDetail::residentCount() {
    std::lock_guard lock(residentLock());
    return residentTable().size();
}

CVCountedMessages CVCountedMessages::unionOf(const std::vector<std::shared_ptr<const CVCountedMessages>>& sets) {
    // A merge of the sets' ascending runs: the heap's top is the lowest id, of the earliest set.
    struct Cursor {
        const_iterator at;
        const_iterator end;
        size_t order;
    };
    std::vector<Cursor> heap;
    size_t total = 0;
    for (size_t order = 0; order < sets.size(); ++order) {
        if (sets[order] && !sets[order]->empty()) {
            heap.push_back({sets[order]->begin(), sets[order]->end(), order});
            total += sets[order]->size();
        }
    }
    const auto later = [](const Cursor& a, const Cursor& b) {
        return a.at->first != b.at->first ? a.at->first > b.at->first : a.order > b.order;
    };
    std::make_heap(heap.begin(), heap.end(), later);
    CVCountedMessages out;
    out.reserve(total);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Cursor& next = heap.back();
        if (out.entries_.empty() || out.entries_.back().first != next.at->first) {
            out.entries_.push_back(*next.at);
        }
        if (++next.at == next.end) {
            heap.pop_back();
        } else {
            std::push_heap(heap.begin(), heap.end(), later);
        }
    }
    return out;
}

CVCountedMessages::const_iterator CVCountedMessages::find(int64_t libraryID) const {
    auto found = std::lower_bound(entries_.begin(), entries_.end(), libraryID,
                                  [](const value_type& entry, int64_t id) { return entry.first < id; });
    return found != entries_.end() && found->first == libraryID ? found : entries_.end();
}

CVCountIdentifierTable::CVCountIdentifierTable(std::initializer_list<value_type> entries) {
    entries_.reserve(entries.size());
    for (const value_type& entry : entries) {
        emplace(entry.first, entry.second);
    }
}

CVCountIdentifierTable::CVCountIdentifierTable(const std::map<uint64_t, std::string>& identifiers)
    : entries_(identifiers.begin(), identifiers.end()) {}

CVCountIdentifierTable CVCountIdentifierTable::fromSortedRows(std::vector<value_type> rows) {
    CVCountIdentifierTable table;
    table.entries_ = std::move(rows);
    return table;
}

std::vector<CVCountIdentifierTable::value_type>::iterator CVCountIdentifierTable::lowerBound(uint64_t libraryID) {
    if (entries_.empty() || entries_.back().first < libraryID) {
        return entries_.end();
    }
    return std::lower_bound(entries_.begin(), entries_.end(), libraryID,
                            [](const value_type& entry, uint64_t id) { return entry.first < id; });
}

std::string& CVCountIdentifierTable::operator[](uint64_t libraryID) {
    auto at = lowerBound(libraryID);
    if (at == entries_.end() || at->first != libraryID) {
        at = entries_.emplace(at, libraryID, std::string());
    }
    return at->second;
}

std::pair<CVCountIdentifierTable::const_iterator, bool> CVCountIdentifierTable::emplace(uint64_t libraryID,
                                                                                        std::string countIdentifier) {
    auto at = lowerBound(libraryID);
    if (at != entries_.end() && at->first == libraryID) {
        return {at, false};
    }
    return {entries_.emplace(at, libraryID, std::move(countIdentifier)), true};
}

CVCountIdentifierTable::const_iterator CVCountIdentifierTable::find(uint64_t libraryID) const {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), libraryID,
                               [](const value_type& entry, uint64_t id) { return entry.first < id; });
    return at != entries_.end() && at->first == libraryID ? at : entries_.end();
}

namespace {

// A store's ids are laid out a slot per id while their span is at most this many times their
// number (plus a little for small stores); sparser ids are laid out as rows.
constexpr uint64_t kDenseSpanFactor = 4;
constexpr uint64_t kDenseSpanSlack = 1024;

// The first row at or after `from` whose id is not below `id`: steps that double from `from`, then
// a binary search in the last step. The ids a detail asks for ascend, so each search starts where
// the last ended and a sparse match skips most rows.
std::vector<CVCountPass::Row>::const_iterator seek(std::vector<CVCountPass::Row>::const_iterator from,
                                                   std::vector<CVCountPass::Row>::const_iterator end, uint64_t id) {
    size_t step = 1;
    auto low = from;
    while (low != end && low->id < id) {
        const auto left = static_cast<size_t>(end - low);
        auto high = low + static_cast<std::ptrdiff_t>(std::min(step, left));
        if (high == end || high->id >= id) {
            return std::lower_bound(low, high, id,
                                    [](const CVCountPass::Row& row, uint64_t value) { return row.id < value; });
        }
        low = high;
        step *= 2;
    }
    return low;
}

}  // namespace

CVCountPass::Layout CVCountPass::layOut(const std::vector<uint64_t>& ids) const {
    Layout layout;
    if (ids.empty()) {
        return layout;
    }
    const auto& unreadTable = context_.unreadIdentifiers;
    const auto& readTable = context_.readIdentifiers;
    const uint64_t span = ids.back() - ids.front() + 1;
    if (span / kDenseSpanFactor <= ids.size() + kDenseSpanSlack) {
        // A slot per id: mark the store's ids, then give the marked ones their identifier, unread
        // first, as an id in both tables counts as unread.
        layout.dense = true;
        layout.first = ids.front();
        const auto slots = static_cast<size_t>(span);
        std::vector<uint8_t> inStore(slots, 0);
        for (uint64_t id : ids) {
            inStore[static_cast<size_t>(id - layout.first)] = 1;
        }
        layout.identifiers.assign(slots, nullptr);
        layout.unread.assign(slots, 0);
        const auto below = [](const CVCountIdentifierTable::value_type& entry, uint64_t id) {
            return entry.first < id;
        };
        for (auto entry = std::lower_bound(unreadTable.begin(), unreadTable.end(), layout.first, below);
             entry != unreadTable.end() && entry->first - layout.first < span; ++entry) {
            const auto slot = static_cast<size_t>(entry->first - layout.first);
            if (inStore[slot]) {
                layout.identifiers[slot] = &entry->second;
                layout.unread[slot] = 1;
            }
        }
        for (auto entry = std::lower_bound(readTable.begin(), readTable.end(), layout.first, below);
             entry != readTable.end() && entry->first - layout.first < span; ++entry) {
            const auto slot = static_cast<size_t>(entry->first - layout.first);
            if (inStore[slot] && !layout.identifiers[slot]) {
                layout.identifiers[slot] = &entry->second;
            }
        }
        return layout;
    }
    // The store's ids and both tables ascend: one walk along all three. An id in both tables
    // counts as unread.
    layout.rows.reserve(std::min(ids.size(), unreadTable.size() + readTable.size()));
    auto unread = unreadTable.begin();
    auto read = readTable.begin();
    for (uint64_t id : ids) {
        while (unread != unreadTable.end() && unread->first < id) ++unread;
        while (read != readTable.end() && read->first < id) ++read;
        if (unread == unreadTable.end() && read == readTable.end()) {
            break;
        }
        if (unread != unreadTable.end() && unread->first == id) {
            layout.rows.push_back({id, &unread->second, true});
        } else if (read != readTable.end() && read->first == id) {
            layout.rows.push_back({id, &read->second, false});
        }
    }
    return layout;
}

std::optional<CVCountPass::Row> CVCountPass::lookUp(const CVIndexSet& storeIds, uint64_t id) const {
    if (!storeIds.containsIndex(id)) {
        return std::nullopt;
    }
    if (auto unread = context_.unreadIdentifiers.find(id); unread != context_.unreadIdentifiers.end()) {
        return Row{id, &unread->second, true};
    }
    if (auto read = context_.readIdentifiers.find(id); read != context_.readIdentifiers.end()) {
        return Row{id, &read->second, false};
    }
    return std::nullopt;
}

void CVCountPass::collect(const std::shared_ptr<const CVIndexSet>& storeIds, const CVIndexSet& matched, bool countsRead,
                          const std::function<std::shared_ptr<const std::vector<uint64_t>>()>& array,
                          std::vector<Row>& found) {
    if (!storeIds) {
        return;
    }
    auto store = std::find_if(stores_.begin(), stores_.end(), [&](const Store& s) { return s.ids == storeIds; });
    if (store == stores_.end()) {
        stores_.push_back({storeIds});
        store = std::prev(stores_.end());
    }
    if (!store->layout) {
        // Looking an id up in the store's tree and the tables costs about as much as laying out
        // twenty ids (measured on 100,000 rows): look up until a sixty-fourth of the store's ids have
        // been asked about.
        store->asked += matched.count();
        if (store->asked * 64 < storeIds->count()) {
            for (uint64_t id : matched) {
                if (auto row = lookUp(*storeIds, id); row && (row->unread || countsRead)) {
                    found.push_back(*row);
                }
            }
            return;
        }
        const auto ids = array ? array() : nullptr;
        store->layout = layOut(ids ? *ids : storeIds->indexes());
    }
    const Layout& layout = *store->layout;
    if (layout.dense) {
        const uint64_t span = layout.identifiers.size();
        for (auto id = matched.begin(); id != matched.end(); ++id) {
            if (*id < layout.first) {
                continue;
            }
            const uint64_t slot = *id - layout.first;
            if (slot >= span) {
                break;
            }
            const std::string* identifier = layout.identifiers[static_cast<size_t>(slot)];
            if (identifier && (countsRead || layout.unread[static_cast<size_t>(slot)])) {
                found.push_back({*id, identifier, layout.unread[static_cast<size_t>(slot)] != 0});
            }
        }
        return;
    }
    auto row = layout.rows.begin();
    for (uint64_t id : matched) {
        row = seek(row, layout.rows.end(), id);
        if (row == layout.rows.end()) {
            break;
        }
        if (row->id == id && (row->unread || countsRead)) {
            found.push_back(*row);
        }
    }
}

CVMailboxCountDetail::CVMailboxCountDetail(std::string persistentIdentifier, CVCountEnvironment& environment,
                                           CorvaneMailboxCountManager* manager)
    : persistentIdentifier_(std::move(persistentIdentifier)), environment_(environment), manager_(manager) {}

std::shared_ptr<CVMailboxCountDetail> CVMailboxCountDetail::countDetailForMailbox(
    const std::string& persistentIdentifier, CVCountEnvironment& environment, CorvaneMailboxCountManager* manager) {
    if (environment.isTagMailbox(persistentIdentifier)) {
        return std::make_shared<CVMailboxCountDetail>(persistentIdentifier, environment, manager);
    }
    return std::make_shared<CVSmartMailboxCountDetail>(persistentIdentifier, environment, manager);
}

std::optional<CVCountedMessages> CVMailboxCountDetail::messageCountDetails() const {
    const auto snapshot = messageCountSnapshot();
    return snapshot ? std::optional<CVCountedMessages>(*snapshot) : std::nullopt;
}

std::shared_ptr<const CVCountedMessages> CVMailboxCountDetail::messageCountSnapshot() const {
    std::lock_guard lock(mutex_);
    return messageCountDetails_;
}

bool CVCountPass::showDuplicates(CVCountEnvironment& environment) {
    if (!showDuplicates_) showDuplicates_ = environment.showDuplicates();
    return *showDuplicates_;
}

void CVMailboxCountDetail::setMessageCountDetails(std::optional<CVCountedMessages> details, CVCountPass* pass) {
    int64_t count = 0;
    bool duplicates = false;
    // Asked before the lock, as it may read a file.
    const bool showDuplicates = details && (pass ? pass->showDuplicates(environment_) : environment_.showDuplicates());
    {
        std::lock_guard lock(mutex_);
        messageCountDetails_ = details ? std::make_shared<const CVCountedMessages>(std::move(*details)) : nullptr;
        if (messageCountDetails_) {
            duplicates = showDuplicates;
            if (duplicates) {
                count = static_cast<int64_t>(messageCountDetails_->size());
            } else {
                count = static_cast<int64_t>(distinctCountIdentifiers(*messageCountDetails_));
            }
        }
    }
    shownCount_.store(count);
    if (logSettings()->logs(persistentIdentifier_)) {
        CVLogAlways(duplicates ? "UpdatingCounts (showDuplicates) for %s to %lld" : "UpdatingCounts for %s to %lld",
                    persistentIdentifier_.c_str(), static_cast<long long>(count));
    }
    environment_.setDisplayCount(persistentIdentifier_, count);
}

std::shared_ptr<const CVCountLogSettings> CVCountLogSettings::read() {
    auto settings = std::make_shared<CVCountLogSettings>();
    auto& defaults = CVDefaults::sharedDefaults();
    settings->countTimes = defaults.boolForKey("logMailBoxCountTimes");
    const ns::Value listed = defaults.defaultForKey("mailboxesForCountLog");
    if (listed.isArray()) {
        for (const ns::Value& identifier : listed.asArray()) {
            if (identifier.isString()) settings->mailboxes.insert(identifier.stringValue());
        }
    }
    return settings;
}

std::shared_ptr<const CVCountLogSettings> CVMailboxCountDetail::logSettings() const {
    return manager_ ? manager_->countLogSettings() : CVCountLogSettings::read();
}

std::optional<CVIndexSet> CVMailboxCountDetail::validIndexes() const {
    return manager_ ? manager_->validIndexesForCountStoreIdentifier(countStoreIdentifier()) : std::nullopt;
}

void CVMailboxCountDetail::recountWithContext(const CVCountContext* context) {
    static const CVCountContext empty;
    CVCountPass pass(context ? *context : empty);
    recountInPass(pass);
}

void CVMailboxCountDetail::recountInPass(CVCountPass& pass) {
    if (!needsRecount_.exchange(false)) {
        return;
    }
    const auto settings = logSettings();
    const bool listed = settings->logs(persistentIdentifier_);
    bool logging = listed;
    const auto started = std::chrono::steady_clock::now();
    std::string name;
    if (!environment_.mailboxExists(persistentIdentifier_)) {
        setMessageCountDetails(CVCountedMessages{}, &pass);
    } else {
        name = environment_.displayName(persistentIdentifier_);
        logging = logging || name.starts_with("Debug:");
        ns::Dictionary evaluationContext;
        if (logging || settings->countTimes) {
            evaluationContext["criterionLog"] = ns::Value(
                ns::Array{ns::Value(CVStringWithFormat("Evaluating Count Criterion for mailbox: %s\n", name.c_str()))});
        }
        countInto(pass, evaluationContext);
    }
    if (!logging && !settings->countTimes) {
        return;
    }
    if (name.empty()) name = environment_.displayName(persistentIdentifier_);
    const auto counted = messageCountSnapshot();
    const size_t number = counted ? counted->size() : 0;
    const auto seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
    CVLogAlways(
        "_collectMemberMessageInformation Collecting counts for Mailbox %s with %zu Messages took %0.4f seconds",
        name.c_str(), number, static_cast<double>(seconds));
    if (listed) {
        std::vector<CVMessageCountDetailRef> sorted;
        if (counted) {
            for (const auto& entry : *counted) sorted.push_back(entry.second);
        }
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a->countIdentifier() < b->countIdentifier(); });
        ns::Array descriptions;
        for (const auto& detail : sorted) descriptions.emplace_back(detail->description());
        CVLogAlways("[MailboxCountLog] Count collected for Mailbox: %s\n\tIncluded Messages(%zu):%s",
                    persistentIdentifier_.c_str(), number, ns::Value(descriptions).description().c_str());
    }
}

void CVMailboxCountDetail::countInto(CVCountPass& pass, ns::Dictionary& evaluationContext) {
    const auto storeIds = manager_ ? manager_->validIndexSnapshot(countStoreIdentifier()) : nullptr;
    // Only the store's ids count: a store with none (not collected yet, as at a start) counts
    // nothing whatever the criterion matches, so it is not evaluated, unless the evaluation is logged.
    const bool nothingToCount = (!storeIds || storeIds->empty()) && evaluationContext.empty();
    const CVIndexSet matched =
        nothingToCount ? CVIndexSet{}
                       : environment_.evaluateMailbox(persistentIdentifier_, &evaluationContext).value_or(CVIndexSet{});
    // Only the unread rows count for a smart mailbox; a tag mailbox counts read ones too.
    const bool countsRead = isTagMailboxDetail();
    std::vector<CVCountPass::Row> found;
    found.reserve(matched.count());
    pass.collect(
        storeIds, matched, countsRead, [&] { return manager_->validIndexArray(countStoreIdentifier()); }, found);
    // One turn of the resident table's lock for the whole set; the ids come in ascending order.
    CVCountedMessages counted;
    counted.reserve(found.size());
    {
        std::lock_guard lock(residentLock());
        auto& table = residentTable();
        for (const CVCountPass::Row& hit : found) {
            const auto libraryID = static_cast<int64_t>(hit.id);
            counted.appendResident(libraryID, table.findOrMake(libraryID, *hit.countIdentifier));
        }
    }
    setMessageCountDetails(std::move(counted), &pass);
}

bool CVMailboxCountDetail::belongs(const CVChangedMessage& message) {
    return message.hasTags && !message.deleted && environment_.mailboxAcceptsMessage(persistentIdentifier_, message);
}

bool CVSmartMailboxCountDetail::belongs(const CVChangedMessage& message) {
    return message.unread && !message.deleted && environment_.mailboxAcceptsMessage(persistentIdentifier_, message);
}

void CVMailboxCountDetail::updateCountsForMessages(const std::vector<CVChangedMessage>& messages) {
    if (needsRecount()) {
        return;
    }
    if (messages.size() >= kCVQuickCheckLimit) {
        setNeedsRecount(true);
        return;
    }
    if (!environment_.mailboxExists(persistentIdentifier_)) {
        return;
    }
    static const CVCountedMessages none;
    const auto held = messageCountSnapshot();
    const CVCountedMessages& snapshot = held ? *held : none;
    const bool logging = logSettings()->logs(persistentIdentifier_);
    if (logging) {
        std::string ids;
        for (const CVChangedMessage& message : messages) {
            ids += (ids.empty() ? "" : ",") + environment_.messageID(message);
        }
        CVLogAlways("[MailboxCountLog] updatingCounts for %s with %zu Messages: (%s)", persistentIdentifier_.c_str(),
                    messages.size(), ids.c_str());
    }
    for (const CVChangedMessage& message : messages) {
        // A tag mailbox only knows messages it counted before; a smart mailbox enters every one it
        // is asked about, as its membership turns on the unread flag too.
        CVMessageCountDetailRef detail =
            isTagMailboxDetail()
                ? CVMessageCountDetail::residentCountDetailWithLibraryID(message.libraryID)
                : CVMessageCountDetail::countDetailWithLibraryID(message.libraryID, message.countIdentifier);
        bool counted = false;
        if (detail) {
            auto found = snapshot.find(detail->libraryID());
            counted = found != snapshot.end() && *found->second == *detail;
        }
        if (const bool member = belongs(message); member != counted) {
            if (logging) {
                CVLogAlways(member ? "[MailboxCountLog] adding msg: %s" : "[MailboxCountLog] removing msg: %s",
                            environment_.messageDescription(message).c_str());
            }
            setNeedsRecount(true);
            return;
        }
    }
}

std::string CVSmartMailboxCountDetail::countStoreIdentifier() const {
    if (!environment_.containsSpotlightOnlyCriterion(persistentIdentifier_)) {
        return kCVMainCountStoreIdentifier;
    }
    std::string query = environment_.spotlightQuery(persistentIdentifier_);
    std::transform(query.begin(), query.end(), query.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::string(kCVCountStorePrefix) + CVmd5(query);
}
