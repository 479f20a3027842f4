/*
 * Keeps one content array and shows it through arranged_, a list of indexes into it, so filtering
 * and sorting never move the content itself. Setting a filter or sorts runs arrange again and
 * finds the selection anew by value. Inserts and removals instead patch the indexes in place, so a
 * new entry shows even when the filter would reject it. Selection positions point into arranged_,
 * which points into content_, so an edit renumbers both levels before the callbacks run and may
 * read them back.
 */
#include "platform/appkit/ArrayController.h"

#include <algorithm>
#include <charconv>

#include "platform/foundation/StringCompare.h"

namespace appkit {

std::optional<FilterPredicate> FilterPredicate::make(const std::string& format, const std::string& key) {
    for (const char* op : {"==", ">="}) {
        const std::string prefix = std::string("%K ") + op + " ";
        if (format.rfind(prefix, 0) != 0) continue;
        // What follows the operator and its single space must be the number alone: "%K >= 3"
        // leaves "3".
        const std::string number = format.substr(prefix.size());
        int64_t n = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
        // from_chars stops at the first character it cannot use, so the end check rejects
        // leftovers: "1.5" stops at the point and "1 " at the space, and both give nullopt.
        if (ec != std::errc() || end != number.data() + number.size() || key.empty()) return std::nullopt;
        return FilterPredicate{format, key, op, n};
    }
    return std::nullopt;
}

bool FilterPredicate::evaluate(const ns::Value& object) const {
    const ns::Value& v = object[key];
    if (!v.isNumber() && !v.isString()) return false;
    // Empty text fails here, so the result does not depend on what number it would convert to.
    if (v.isString() && v.asString().empty()) return false;
    const double value = v.doubleValue();
    return op == "==" ? value == static_cast<double>(number) : value >= static_cast<double>(number);
}

namespace {
int compareValues(const ns::Value& a, const ns::Value& b, bool caseInsensitive) {
    if (a.isString() && b.isString()) {
        if (caseInsensitive) return ns::compareCaseInsensitive(a.asString(), b.asString());
        return a.asString().compare(b.asString()) < 0 ? -1 : (a.asString() == b.asString() ? 0 : 1);
    }
    if (a.isNumber() && b.isNumber()) {
        const double x = a.doubleValue(), y = b.doubleValue();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Missing values sort first, as nil does.
    if (a.isNull() != b.isNull()) return a.isNull() ? -1 : 1;
    return 0;
}
}  // namespace

// The indexes start in content order and the sort is stable, so entries that tie on every
// descriptor keep that order.
std::vector<size_t> ArrayController::arrange() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < content_.size(); ++i)
        if (!filter_ || filter_->evaluate(content_[i])) out.push_back(i);
    if (!sorts_.empty())
        std::stable_sort(out.begin(), out.end(), [this](size_t x, size_t y) {
            // The first descriptor that tells the two apart decides, and later ones only break
            // ties. A full tie must answer false, because std::stable_sort needs a strict
            // ordering.
            for (const auto& s : sorts_) {
                int c = compareValues(content_[x][s.key], content_[y][s.key], s.caseInsensitive);
                if (c != 0) return s.ascending ? c < 0 : c > 0;
            }
            return false;
        });
    return out;
}

void ArrayController::setContent(ns::Array content) {
    content_ = std::move(content);
    arranged_ = arrange();
    selection_.clear();
    noteContentChange();
}

ns::Array ArrayController::arrangedObjects() const {
    ns::Array out;
    out.reserve(arranged_.size());
    for (size_t i : arranged_) out.push_back(content_[i]);
    return out;
}

void ArrayController::rearrangeObjects() {
    // The selected objects are copied out before arranged_ is replaced, since the old selection
    // positions mean nothing in the new order.
    ns::Array selected = selectedObjects();
    arranged_ = arrange();
    std::set<size_t> kept;
    // Objects are matched by equality, so when several entries equal a selected one, all of them
    // end up selected.
    for (size_t i = 0; i < arranged_.size(); ++i)
        if (std::find(selected.begin(), selected.end(), content_[arranged_[i]]) != selected.end()) kept.insert(i);
    selection_ = kept;
    noteContentChange();
}

void ArrayController::setFilterPredicate(std::optional<FilterPredicate> predicate) {
    filter_ = std::move(predicate);
    rearrangeObjects();
}

void ArrayController::setSortDescriptors(std::vector<SortDescriptor> sorts) {
    sorts_ = std::move(sorts);
    rearrangeObjects();
}

void ArrayController::addObject(const ns::Value& object) { insertObject(object, arranged_.size()); }

void ArrayController::insertObject(const ns::Value& object, size_t arrangedIndex) {
    arrangedIndex = std::min(arrangedIndex, arranged_.size());
    // The object goes into the content just before the entry it precedes on screen, or at the very
    // end when it is appended. With arranged_ {2, 0} and index 1, the content index is 0; the old
    // indexes become {3, 1}, and the insert gives {3, 0, 1}.
    const size_t contentIndex = arrangedIndex < arranged_.size() ? arranged_[arrangedIndex] : content_.size();
    content_.insert(content_.begin() + static_cast<std::ptrdiff_t>(contentIndex), object);
    for (auto& i : arranged_)
        if (i >= contentIndex) ++i;
    arranged_.insert(arranged_.begin() + static_cast<std::ptrdiff_t>(arrangedIndex), contentIndex);
    std::set<size_t> moved;
    // Used when inserted objects are not selected: positions at or after the insertion move up by
    // one, so the same objects stay selected.
    for (size_t s : selection_) moved.insert(s >= arrangedIndex ? s + 1 : s);
    selection_ = selectsInsertedObjects() ? std::set<size_t>{arrangedIndex} : moved;
    noteContentChange();
    if (selectionDidChange) selectionDidChange();
}

void ArrayController::removeObjectAtArrangedObjectIndex(size_t index) { removeObjectsAtArrangedObjectIndexes({index}); }

void ArrayController::removeObjectsAtArrangedObjectIndexes(const std::set<size_t>& indexes) {
    std::vector<size_t> contentIndexes;
    for (size_t i : indexes)
        if (i < arranged_.size()) contentIndexes.push_back(arranged_[i]);
    // When no index is in range nothing changes, and neither callback runs.
    if (contentIndexes.empty()) return;
    // Sorted from highest to lowest, so each erase leaves the content indexes still to be erased
    // valid.
    std::sort(contentIndexes.rbegin(), contentIndexes.rend());
    for (size_t c : contentIndexes) content_.erase(content_.begin() + static_cast<std::ptrdiff_t>(c));
    std::vector<size_t> arranged;
    for (size_t a = 0; a < arranged_.size(); ++a) {
        if (indexes.count(a)) continue;
        size_t c = arranged_[a];
        // Each surviving index drops by the number of erased entries below it. Removing position 1
        // from {3, 0, 2} erases content entry 0 and leaves {2, 1}.
        size_t below = static_cast<size_t>(
            std::count_if(contentIndexes.begin(), contentIndexes.end(), [c](size_t r) { return r < c; }));
        arranged.push_back(c - below);
    }
    arranged_ = std::move(arranged);
    std::set<size_t> selection;
    for (size_t s : selection_) {
        if (indexes.count(s)) continue;
        // Here the count is over arranged positions, not content indexes. Out-of-range requests
        // are larger than any selected position, so they do not disturb it.
        size_t below =
            static_cast<size_t>(std::count_if(indexes.begin(), indexes.end(), [s](size_t r) { return r < s; }));
        selection.insert(s - below);
    }
    selection_ = selection;
    noteContentChange();
    if (selectionDidChange) selectionDidChange();
}

void ArrayController::replaceArrangedObject(size_t index, const ns::Value& object) {
    if (index >= arranged_.size()) return;
    // The entry keeps its position even if its new value would sort elsewhere or fail the filter;
    // that is settled at the next rearrangement.
    content_[arranged_[index]] = object;
    noteContentChange();
}

bool ArrayController::setSelectionIndexes(const std::set<size_t>& indexes) {
    std::set<size_t> kept;
    for (size_t i : indexes)
        if (i < arranged_.size()) kept.insert(i);
    selection_ = kept;
    if (selectionDidChange) selectionDidChange();
    // Asking for an empty selection counts as success.
    return indexes.empty() || !kept.empty();
}

ns::Array ArrayController::selectedObjects() const {
    ns::Array out;
    for (size_t i : selection_)
        if (i < arranged_.size()) out.push_back(content_[arranged_[i]]);
    return out;
}

void ArrayController::noteContentChange() {
    if (contentDidChange) contentDidChange();
}

}  // namespace appkit
