#include "src/foundation/CVIndexSet.h"

#include <cctype>

#include "platform/foundation/Value.h"

CVIndexSet::CVIndexSet(std::initializer_list<uint64_t> indexes) {
    for (uint64_t i : indexes) addIndex(i);
}

void CVIndexSet::addIndex(uint64_t index) {
    // Ids mostly come in order (a library query's rows, a written list): one past the last goes in
    // at the end without a search; any other finds its place as before.
    if (index < NotFound) indexes_.insert(indexes_.end(), index);
}

CVIndexSet CVIndexSet::cvIndexSetWithNumberSet(const std::set<uint64_t>& numbers) {
    CVIndexSet set;
    // In order: each goes in at the end without a search.
    for (auto it = numbers.begin(); it != numbers.end() && *it < NotFound; ++it)
        set.indexes_.insert(set.indexes_.end(), *it);
    return set;
}

CVIndexSet CVIndexSet::cvIndexSetWithNumberSet(std::set<uint64_t>&& numbers) {
    CVIndexSet set;
    numbers.erase(numbers.lower_bound(NotFound), numbers.end());
    set.indexes_ = std::move(numbers);
    return set;
}

CVIndexSet CVIndexSet::cvIndexSetWithStringArray(const std::vector<std::string>& texts) {
    CVIndexSet set;
    for (const auto& text : texts) {
        int64_t value = ns::Value(text).integerValue();
        if (value >= 0) set.addIndex(static_cast<uint64_t>(value));
    }
    return set;
}

CVIndexSet CVIndexSet::cvIndexSetWithStringList(const std::string& list) {
    // Separators are commas and blanks; an item that is not a decimal number (a letter, a minus
    // sign) is skipped up to the next separator, so nothing but written ids is ever read.
    CVIndexSet set;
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
            if (value > (NotFound - digit) / 10)
                overflow = true;
            else
                value = value * 10 + digit;
            ++at;
        }
        bool number = at > start && (at >= list.size() || isSeparator(list[at]));
        if (number && !overflow) set.addIndex(value);
        while (at < list.size() && !isSeparator(list[at])) ++at;
    }
    return set;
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
    std::vector<CVIndexSet> batches(1);
    for (uint64_t i : indexes_) {
        batches.back().indexes_.insert(i);
        if (batches.back().count() >= n) batches.emplace_back();
    }
    while (!batches.empty() && batches.back().empty()) batches.pop_back();
    return batches;
}

void CVIndexSet::cvUnionIndexSet(const CVIndexSet& other) { indexes_.insert(other.begin(), other.end()); }

void CVIndexSet::cvIntersectIndexSet(const CVIndexSet& other) {
    // Two sets of like size are walked side by side; a small one looks each id up in a large one.
    const size_t n = indexes_.size(), m = other.indexes_.size();
    if (n < m / 16) {
        for (auto it = indexes_.begin(); it != indexes_.end();)
            it = other.containsIndex(*it) ? std::next(it) : indexes_.erase(it);
        return;
    }
    auto theirs = other.indexes_.begin();
    for (auto it = indexes_.begin(); it != indexes_.end();) {
        while (theirs != other.indexes_.end() && *theirs < *it) ++theirs;
        it = theirs != other.indexes_.end() && *theirs == *it ? std::next(it) : indexes_.erase(it);
    }
}
