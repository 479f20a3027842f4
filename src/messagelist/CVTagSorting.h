#pragma once
// Ordering messages by their tags: the five comparison functions (project, keywords, priority,
// due date, "has tags"), the tie-break every one of them ends with, and the sort order strings that
// select them.
//
// A comparison takes the two messages and a context object. Its direction is the boolean
// associated with the context under "pellmar.initialSortDirection" (absent: descending); before
// 10.11 the direction is the context's own isSortedAscending, applied by the tie-break instead.
//
// Each comparison caches the value it reads of a message (joined projects or keywords, highest
// priority, earliest due date) per thread. A cached value holds only while the tag record it was
// read from lives and has not changed since (its change count): a tag change, or a record the tag
// cache let go, makes the next comparison read the message again. Entries refer to messages and records weakly, so no message is
// kept alive; entries of messages gone, or not compared in the last two sorts, are dropped as the
// cache grows, so it stays about the size of the lists being sorted.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MessageSorting.h"

namespace objc {
class Object;
}

using CVTagComparison = int64_t (*)(const mail::MessageRef& first, const mail::MessageRef& second,
                                    objc::Object* context);

int64_t _compareMsgsByProject(const mail::MessageRef& first, const mail::MessageRef& second, objc::Object* context);
int64_t _compareMsgsByKeywords(const mail::MessageRef& first, const mail::MessageRef& second, objc::Object* context);
int64_t _compareMsgsByPriority(const mail::MessageRef& first, const mail::MessageRef& second, objc::Object* context);
int64_t _compareMsgsByDueDate(const mail::MessageRef& first, const mail::MessageRef& second, objc::Object* context);
int64_t _compareMsgsByHasCorvane(const mail::MessageRef& first, const mail::MessageRef& second, objc::Object* context);
// Before 10.11: r negated when the context is not sorted ascending. From 10.11: a tie (0) is broken
// by date received, earlier first, whatever the direction.
int64_t _CVsecondarySort(const mail::MessageRef& first, const mail::MessageRef& second, int64_t r,
                         objc::Object* context);

// The comparison a sort order string selects ("25"/"CorvaneProject", "21"/"CorvaneKeywords",
// "22"/"CorvaneTickleDate", "23"/"CorvaneImportance", "24"); null for any other string.
CVTagComparison CVTagComparisonForSortOrder(const std::optional<std::string>& sortOrder);
inline bool CVIsTagSortOrder(const std::optional<std::string>& sortOrder) {
    return CVTagComparisonForSortOrder(sortOrder) != nullptr;
}

// The key of the direction on a comparison's context. Where a context carries none the comparison
// is descending from 10.11 on; before, it compares ascending and the tie-break turns it round for
// a descending list, so the list's direction holds on every release.
inline constexpr const char* kCVInitialSortDirectionKey = "pellmar.initialSortDirection";
// Sets and reads that direction.
void CVSetInitialSortDirection(objc::Object* context, bool ascending);
bool CVInitialSortDirection(const objc::Object* context);

// A comparator for one sort: the comparison with its direction read once from the context. Every
// such comparator starts a new round of the caches: values are checked against their records once
// per round, then used as they are. From 10.11 the comparators of projects, keywords, priority and
// due date are mail::PreparingMessageComparator: for a whole list they read each row's value once
// into a key, and the host sorts and re-sorts by the keys. The keys of the last list are kept per
// thread; the tag records' change log tells which of them to read again.
mail::MessageComparator CVTagComparatorForSort(CVTagComparison comparison, std::shared_ptr<objc::Object> context);

// The text a message sorts by for projects or keywords: the values joined by "," in the order of
// first appearance, or with "keywordSortOption" non-zero, in the order of descendingCountedSort.
std::string CVJoinedSortText(const std::vector<std::string>& values, bool projects);

// How often this thread's caches read a message's tags (tests and benchmarks count).
int64_t CVTagSortValueReads();
// The number of messages this thread's caches hold.
size_t CVTagSortCacheSize();
