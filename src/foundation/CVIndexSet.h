#pragma once
// Sets of library ids (unsigned integers below the platform's "not found" value, ascending, each
// once) and their conversions to and from numbers and decimal texts: the comma lists that go into
// the IN lists of SQL statements and into criterion expressions, and batches of ids.
// One class serves the immutable and mutable forms of the platform's index sets.
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

class CVIndexSet {
public:
    // The platform's "not found": no index reaches it.
    static constexpr uint64_t NotFound = INT64_MAX;

    CVIndexSet() = default;
    CVIndexSet(std::initializer_list<uint64_t> indexes);

    // From a set of numbers / an array of texts (a text without a leading number counts as 0).
    static CVIndexSet cvIndexSetWithNumberSet(const std::set<uint64_t>& numbers);
    static CVIndexSet cvIndexSetWithNumberSet(std::set<uint64_t>&& numbers);  // takes the set over
    static CVIndexSet cvIndexSetWithStringArray(const std::vector<std::string>& texts);
    // From a comma list: any run of commas and blanks separates decimal numbers ("3, 1,,2").
    static CVIndexSet cvIndexSetWithStringList(const std::string& list);

    std::set<uint64_t> cvNumberSet() const { return indexes_; }
    std::vector<std::string> cvStringArray() const;  // ascending decimal texts
    std::set<std::string> cvStringSet() const;
    std::string cvStringList() const;  // "12,15,20"; "" for the empty set

    CVIndexSet cvSetByIntersectingIndexSet(const CVIndexSet& other) const;
    // Batches of n indexes in order (the last may be shorter; n = 0 gives batches of one).
    std::vector<CVIndexSet> cvIndexSetsWithBatchSize(size_t n) const;

    // Mutable form.
    void cvUnionIndexSet(const CVIndexSet& other);
    void cvIntersectIndexSet(const CVIndexSet& other);
    void addIndex(uint64_t index);
    void removeIndex(uint64_t index) { indexes_.erase(index); }

    bool containsIndex(uint64_t index) const { return indexes_.count(index) != 0; }
    size_t count() const { return indexes_.size(); }
    bool empty() const { return indexes_.empty(); }
    std::set<uint64_t>::const_iterator begin() const { return indexes_.begin(); }
    std::set<uint64_t>::const_iterator end() const { return indexes_.end(); }
    bool operator==(const CVIndexSet& other) const = default;

private:
    std::set<uint64_t> indexes_;
};
