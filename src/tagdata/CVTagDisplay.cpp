/*
 * Ranks keyword and project titles for display and turns a priority number into its localized
 * label. The comparator chooses a rule from the context's sortOptions, weighs counts or list
 * positions, and falls back to a case-insensitive comparison when those leave two titles tied. The
 * context is only read, so one context can serve a whole sort.
 */
#include "src/tagdata/CVTagDisplay.h"

#include <algorithm>
#include <limits>

#include "platform/foundation/StringCompare.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

int sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int caseInsensitive(const std::string& a, const std::string& b) { return sign(ns::compareCaseInsensitive(a, b)); }

int64_t countOf(const CVCountedSortContext& c, const std::string& title) {
    const auto it = c.countedSet.find(title);
    return it == c.countedSet.end() ? 0 : it->second;
}

// Position in the list; unlisted titles after every listed one.
int64_t positionIn(const std::vector<std::string>& list, const std::string& title) {
    // An unlisted title gets the largest int64_t, so two unlisted titles tie here and the caller's
    // text comparison decides.
    const auto it = std::find(list.begin(), list.end(), title);
    return it == list.end() ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(it - list.begin());
}

int byPreferredPosition(const std::string& a, const std::string& b, const std::vector<std::string>* list) {
    // Identical titles need no list search. Titles that differ only in case go on and may hold
    // different positions.
    if (a == b) return 0;
    if (list) {
        const int64_t pa = positionIn(*list, a), pb = positionIn(*list, b);
        if (pa != pb) return pa < pb ? -1 : 1;
    }
    return caseInsensitive(a, b);
}

}  // namespace

int descendingCountedSort(const std::string& a, const std::string& b, const CVCountedSortContext& c) {
    const std::vector<std::string>* keywords = c.preferredKeywords ? &*c.preferredKeywords : nullptr;
    switch (c.sortOptions) {
        case kCVSortByCount: {
            const int64_t ca = countOf(c, a), cb = countOf(c, b);
            if (ca != cb) return ca > cb ? -1 : 1;
            return caseInsensitive(a, b);
        }
        case kCVSortByCountThenPreferredOrder: {
            const int64_t ca = countOf(c, a), cb = countOf(c, b);
            if (ca != cb) return ca > cb ? -1 : 1;
            // Projects count only when preferredKeywords is absent. A present but empty keyword
            // list still wins and leaves both titles unlisted.
            const std::vector<std::string>* list =
                keywords ? keywords : (c.preferredProjects ? &*c.preferredProjects : nullptr);
            return byPreferredPosition(a, b, list);
        }
        case kCVSortByPreferredOrder:
            return byPreferredPosition(a, b, keywords);
        default:
            return caseInsensitive(a, b);
    }
}

std::string labelForPriority(const ns::Value& priority) {
    static const std::vector<std::string> keys{"PriorityVeryLow", "PriorityLow", "PriorityNormal", "PriorityHigh",
                                               "PriorityUrgent"};
    if (!priority.isNumber()) return "";
    const int64_t p = priority.integerValue();
    // The check keeps p - 1 inside the table: 1 reads index 0 and 5 reads index 4.
    if (p < 1 || p > 5) return "";
    return CVPluginLocalizedString(keys[static_cast<size_t>(p - 1)]);
}
