#pragma once
// Sets of library ids (unsigned integers below the platform's "not found" value, ascending, each
// once) and their conversions to and from numbers and decimal texts: the comma lists that go into
// the IN lists of SQL statements and into criterion expressions, and batches of ids.
// One class serves the immutable and mutable forms of the platform's index sets.
//
// The ids are one ascending array: copying a set is one block, walking it is a scan, and the set
// operations merge in a single pass. Ids added in order go in at the end; a set made from ids in
// any order should be made at once (cvIndexSetWithIndexes), since each id added out of order moves
// the ids above it.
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

    // From a set of numbers / numbers in any order, repeats allowed / an array of texts (a text
    // without a leading number counts as 0).
    static CVIndexSet cvIndexSetWithNumberSet(const std::set<uint64_t>& numbers);
    static CVIndexSet cvIndexSetWithIndexes(std::vector<uint64_t> numbers);
    static CVIndexSet cvIndexSetWithStringArray(const std::vector<std::string>& texts);
    // From a comma list: any run of commas and blanks separates decimal numbers ("3, 1,,2").
    static CVIndexSet cvIndexSetWithStringList(const std::string& list);

    std::set<uint64_t> cvNumberSet() const { return {indexes_.begin(), indexes_.end()}; }
    const std::vector<uint64_t>& indexes() const { return indexes_; }  // ascending
    std::vector<std::string> cvStringArray() const;                    // ascending decimal texts
    std::set<std::string> cvStringSet() const;
    std::string cvStringList() const;  // "12,15,20"; "" for the empty set

    CVIndexSet cvSetByIntersectingIndexSet(const CVIndexSet& other) const;
    // Batches of n indexes in order (the last may be shorter; n = 0 gives batches of one).
    std::vector<CVIndexSet> cvIndexSetsWithBatchSize(size_t n) const;

    // Mutable form.
    void cvUnionIndexSet(const CVIndexSet& other);
    void cvIntersectIndexSet(const CVIndexSet& other);
    void removeIndexes(const CVIndexSet& other);  // every index of other
    void addIndex(uint64_t index);
    void removeIndex(uint64_t index);

    bool containsIndex(uint64_t index) const;
    size_t count() const { return indexes_.size(); }
    bool empty() const { return indexes_.empty(); }
    std::vector<uint64_t>::const_iterator begin() const { return indexes_.begin(); }
    std::vector<uint64_t>::const_iterator end() const { return indexes_.end(); }
    bool operator==(const CVIndexSet& other) const = default;

private:
    std::vector<uint64_t> indexes_;
};
