#pragma once
// An array controller, least form (class "NSArrayController"): content objects (property-list
// values, or object references for objects of our own), the arranged objects (content filtered by a
// predicate and ordered by sort descriptors), a selection of arranged indexes and the edits a table
// makes through it. Filters and sorts apply when set and at rearrangeObjects(); inserts and removals
// change the arranged objects in place, as a person sees them in the table.
//
// Filter predicates take the two forms the interface files use: "%K == <number>" and
// "%K >= <number>", with the key given apart; an entry whose value is missing or not a number fails.
// Main thread.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace appkit {

struct FilterPredicate {
    // nullopt when the format is not one of the two forms.
    static std::optional<FilterPredicate> make(const std::string& format, const std::string& key);
    bool evaluate(const ns::Value& object) const;
    std::string format;  // as given ("%K == 1")
    std::string key;
    std::string op;  // "==" or ">="
    int64_t number = 0;
};

struct SortDescriptor {
    std::string key;
    bool ascending = true;
    bool caseInsensitive = false;  // compare texts with the platform's case-insensitive compare
};

class ArrayController {
public:
    ArrayController() = default;
    virtual ~ArrayController() = default;
    ArrayController(const ArrayController&) = delete;
    ArrayController& operator=(const ArrayController&) = delete;

    // ---- Content and arranged objects ----
    const ns::Array& content() const { return content_; }
    // Replaces the content and arranges it anew; the selection is emptied.
    void setContent(ns::Array content);
    ns::Array arrangedObjects() const;
    size_t arrangedCount() const { return arranged_.size(); }
    const ns::Value& arrangedObjectAt(size_t index) const { return content_.at(arranged_.at(index)); }
    // Filters and sorts the content again (the selection is kept by object where it can be).
    void rearrangeObjects();

    const std::optional<FilterPredicate>& filterPredicate() const { return filter_; }
    void setFilterPredicate(std::optional<FilterPredicate> predicate);
    const std::vector<SortDescriptor>& sortDescriptors() const { return sorts_; }
    void setSortDescriptors(std::vector<SortDescriptor> sorts);

    // ---- Edits (arranged indexes) ----
    // Appends to the content and to the arranged objects; selected when selectsInsertedObjects.
    void addObject(const ns::Value& object);
    // Inserts before the arranged object at the index (at the end for the count).
    void insertObject(const ns::Value& object, size_t arrangedIndex);
    void removeObjectAtArrangedObjectIndex(size_t index);
    void removeObjectsAtArrangedObjectIndexes(const std::set<size_t>& indexes);
    // Replaces the arranged object at the index in place (the content entry behind it).
    void replaceArrangedObject(size_t index, const ns::Value& object);
    virtual bool selectsInsertedObjects() const { return true; }

    // ---- Selection ----
    const std::set<size_t>& selectionIndexes() const { return selection_; }
    // Indexes past the arranged objects are dropped; false when nothing is left of a non-empty set.
    bool setSelectionIndexes(const std::set<size_t>& indexes);
    ns::Array selectedObjects() const;

    // Called after every change of the content or the arranged objects, and after selection changes.
    std::function<void()> contentDidChange;
    std::function<void()> selectionDidChange;

protected:
    void noteContentChange();

private:
    std::vector<size_t> arrange() const;
    ns::Array content_;
    std::vector<size_t> arranged_;  // indexes into content_
    std::set<size_t> selection_;
    std::optional<FilterPredicate> filter_;
    std::vector<SortDescriptor> sorts_;
};

}  // namespace appkit
