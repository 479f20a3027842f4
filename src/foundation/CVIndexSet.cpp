/*
 * Keeps ids in one sorted vector without repeats and converts it to and from numbers and texts.
 * The readers of texts and lists only collect numbers, and leave the order, the repeats and the
 * upper limit to cvIndexSetWithIndexes. Lookups, unions and filtering all rely on the ascending
 * order, so code that writes indexes_ directly must put in ascending, distinct ids below NotFound.
 */
#include "src/foundation/CVIndexSet.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "platform/foundation/Value.h"

CVIndexSet::CVIndexSet(std::initializer_list<uint64_t> indexes)
    : CVIndexSet(cvIndexSetWithIndexes(std::vector<uint64_t>(indexes))) {}

void CVIndexSet::addIndex(uint64_t index) {
    if (index >= NotFound) return;
    // Ids mostly come in order (a library query's rows, a written list): one past the last goes in
    // at the end without a search.
    if (indexes_.empty() || index > indexes_.back()) {
        indexes_.push_back(index);
        return;
    }
    // The index is at most the last id here, so lower_bound finds an element and *at can be read
    // without a check for the end.
    auto at = std::lower_bound(indexes_.begin(), indexes_.end(), index);
    if (*at != index) indexes_.insert(at, index);
}

void CVIndexSet::removeIndex(uint64_t index) {
    auto at = std::lower_bound(indexes_.begin(), indexes_.end(), index);
    if (at != indexes_.end() && *at == index) indexes_.erase(at);
}

bool CVIndexSet::containsIndex(uint64_t index) const {
    return std::binary_search(indexes_.begin(), indexes_.end(), index);
}

CVIndexSet CVIndexSet::cvIndexSetWithNumberSet(const std::set<uint64_t>& numbers) {
    CVIndexSet set;
    // A std::set is already ascending and distinct, so cutting it off at the first number not
    // below NotFound is enough.
    set.indexes_.assign(numbers.begin(), numbers.lower_bound(NotFound));
    return set;
}

CVIndexSet CVIndexSet::cvIndexSetWithIndexes(std::vector<uint64_t> numbers) {
    std::erase_if(numbers, [](uint64_t i) { return i >= NotFound; });
    // unique drops only neighbouring repeats, so the order must come first: 5, 3, 5 becomes 3, 5,
    // 5 and then 3, 5. The check spares input that is already in order the sort.
    if (!std::is_sorted(numbers.begin(), numbers.end())) std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    CVIndexSet set;
    set.indexes_ = std::move(numbers);
    return set;
}

CVIndexSet CVIndexSet::cvIndexSetWithStringArray(const std::vector<std::string>& texts) {
    std::vector<uint64_t> numbers;
    numbers.reserve(texts.size());
    for (const auto& text : texts) {
        int64_t value = ns::Value(text).integerValue();
        // Negative values are dropped before the cast, which would turn them into huge unsigned
        // numbers.
        if (value >= 0) numbers.push_back(static_cast<uint64_t>(value));
    }
    return cvIndexSetWithIndexes(std::move(numbers));
}

CVIndexSet CVIndexSet::cvIndexSetWithStringList(const std::string& list) {
    // Separators are commas and blanks; an item that is not a decimal number (a letter, a minus
    // sign) is skipped up to the next separator, so nothing but written ids is ever read.
    std::vector<uint64_t> numbers;
    size_t at = 0;
    auto isSeparator = [](char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)); };
    while (at < list.size()) {
        while (at < list.size() && isSeparator(list[at])) ++at;
        if (at >= list.size()) break;
        size_t start = at;
        uint64_t value = 0;
        bool overflow = false;
        while (at < list.size() && std::isdigit(static_cast<unsigned char>(list[at]))) {
            uint64_t digit = static_cast<uint64_t>(list[at] - '0');
            // Tests whether value * 10 + digit would pass NotFound without computing it, since the
            // product could wrap. NotFound ends in 807: after the digits up to 80, a 7 is still
            // taken and gives NotFound itself, which cvIndexSetWithIndexes drops, while an 8 sets
            // overflow. The remaining digits are still read, so the item is skipped whole.
            if (value > (NotFound - digit) / 10)
                overflow = true;
            else
                value = value * 10 + digit;
            ++at;
        }
        // An item counts only when its digits reach a separator or the end of the list: "12a,7"
        // gives just 7, and "-5" gives nothing because no digit was read at its start.
        bool number = at > start && (at >= list.size() || isSeparator(list[at]));
        if (number && !overflow) numbers.push_back(value);
        while (at < list.size() && !isSeparator(list[at])) ++at;
    }
    return cvIndexSetWithIndexes(std::move(numbers));
}

std::vector<std::string> CVIndexSet::cvStringArray() const {
    std::vector<std::string> texts;
    texts.reserve(indexes_.size());
    for (uint64_t i : indexes_) texts.push_back(std::to_string(i));
    return texts;
}

std::set<std::string> CVIndexSet::cvStringSet() const {
    std::set<std::string> texts;
    for (uint64_t i : indexes_) texts.insert(std::to_string(i));
    return texts;
}

std::string CVIndexSet::cvStringList() const {
    std::string list;
    for (uint64_t i : indexes_) {
        // The text of an id is never empty, so an empty list means that this is the first id and
        // needs no comma.
        if (!list.empty()) list += ',';
        list += std::to_string(i);
    }
    return list;
}

CVIndexSet CVIndexSet::cvSetByIntersectingIndexSet(const CVIndexSet& other) const {
    CVIndexSet result = *this;
    result.cvIntersectIndexSet(other);
    return result;
}

std::vector<CVIndexSet> CVIndexSet::cvIndexSetsWithBatchSize(size_t n) const {
    // A step of 0 would never move the loop on.
    const size_t size = std::max<size_t>(n, 1);
    std::vector<CVIndexSet> batches;
    for (size_t at = 0; at < indexes_.size(); at += size) {
        batches.emplace_back();
        // A slice of the ascending ids is itself ascending and distinct, so it goes in without
        // sorting. Five ids in batches of two give 2, 2 and 1; the min stops the last slice at the
        // end.
        batches.back().indexes_.assign(
            indexes_.begin() + static_cast<std::ptrdiff_t>(at),
            indexes_.begin() + static_cast<std::ptrdiff_t>(std::min(at + size, indexes_.size())));
    }
    return batches;
}

void CVIndexSet::cvUnionIndexSet(const CVIndexSet& other) {
    if (other.empty()) return;
    // When every new id lies above the present ones, as with {1, 2} and {5, 9}, appending keeps
    // the order and no merge is needed. front() can be read because an empty other has already
    // returned.
    if (indexes_.empty() || other.indexes_.front() > indexes_.back()) {
        indexes_.insert(indexes_.end(), other.indexes_.begin(), other.indexes_.end());
        return;
    }
    std::vector<uint64_t> merged;
    merged.reserve(indexes_.size() + other.indexes_.size());
    // An id found in both sets is written once.
    std::set_union(indexes_.begin(), indexes_.end(), other.indexes_.begin(), other.indexes_.end(),
                   std::back_inserter(merged));
    indexes_ = std::move(merged);
}

namespace {

// Keeps (or, with keep false, drops) the ids of mine that are in theirs, in place. A few ids against
// many look each one up from where the last was found; sets of like size are walked side by side.
void filter(std::vector<uint64_t>& mine, const std::vector<uint64_t>& theirs, bool keep) {
    // Kept ids are written over the front of the same vector. out never gets ahead of the id being
    // read, so no unread id is lost.
    auto out = mine.begin();
    // With 1000 ids in theirs the limit is 62: 10 ids of mine are looked up one by one, while 100
    // are walked side by side with theirs.
    if (mine.size() < theirs.size() / 16) {
        auto from = theirs.begin();
        for (uint64_t id : mine) {
            // mine ascends too, so no later id can lie before the place found last.
            from = std::lower_bound(from, theirs.end(), id);
            if ((from != theirs.end() && *from == id) == keep) *out++ = id;
        }
    } else {
        auto them = theirs.begin();
        for (uint64_t id : mine) {
            while (them != theirs.end() && *them < id) ++them;
            if ((them != theirs.end() && *them == id) == keep) *out++ = id;
        }
    }
    // Cuts off what is left behind the kept ids.
    mine.erase(out, mine.end());
}

}  // namespace

// An empty other finds no match and so empties this set.
void CVIndexSet::cvIntersectIndexSet(const CVIndexSet& other) { filter(indexes_, other.indexes_, true); }

void CVIndexSet::removeIndexes(const CVIndexSet& other) {
    if (!other.empty()) filter(indexes_, other.indexes_, false);
}
