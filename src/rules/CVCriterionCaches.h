#pragma once
// The short-lived per-thread caches that the criterion evaluations share, keyed by a criterion's
// cache key ("<identifier>[_<SpecialMailboxType>] -- <qualifier> -- <expression>"):
//   results   ("CorvaneCriterionResultsCache")  cache key → library row ids
//   expanded  ("CorvaneExpandedSpecialMailboxCriterionCache")  cache key → the expanded criterion
//             of a special-mailbox criterion
//   follow-up groups ("CorvaneTickleGroupDictionary")  "PastDue", "Today", "Upcoming", "Future" →
//             library row ids, set by the count engine around a recount and only read here
//
// The first store into an empty cache of a thread decides its life: the whole cache is dropped
// after that store's delay, at a turn of the thread's run loop (a delay of 0: the next turn).
// Later stores neither lengthen nor shorten it. On a thread whose run loop does not turn (the
// count queue), a cache older than its delay (at least one second for a delay of 0) counts as
// gone, so no answer outlives it there either. Nothing is shared between threads.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/mail/MFMessageCriterion.h"
#include "src/foundation/CVIndexSet.h"

namespace objc {
class ClassBuilder;
}

namespace CVCriterionCaches {

inline constexpr const char* kResultsCacheKey = "CorvaneCriterionResultsCache";
inline constexpr const char* kExpandedCacheKey = "CorvaneExpandedSpecialMailboxCriterionCache";
inline constexpr const char* kTickleGroupKey = "CorvaneTickleGroupDictionary";

std::string cacheKey(const mail::CriterionRef& criterion);

std::optional<CVIndexSet> cachedResults(const std::string& key);
void cacheResults(const std::string& key, CVIndexSet ids, double clearAfter);
void clearResults();
bool hasResultsCache();

mail::CriterionRef cachedExpanded(const std::string& key);
void cacheExpanded(const std::string& key, mail::CriterionRef criterion, double clearAfter);
void clearExpanded();
bool hasExpandedCache();

// This thread's follow-up groups; nullopt clears them, and so does a new set of groups. A group
// answered stays valid until then.
void setTickleGroups(std::optional<std::map<std::string, CVIndexSet>> groups);
const CVIndexSet* tickleGroup(const std::string& name);
// Sets the tag criteria read from the tag database (the follow-up filters, the answer of one
// statement), kept by name beside this thread's groups while they are held (one full recount reads
// each once) and dropped with them; null when none is kept. Storing one while no groups are held
// does nothing.
std::shared_ptr<const CVIndexSet> tickleGroupDerivedSet(const std::string& name);
void keepTickleGroupDerivedSet(const std::string& name, std::shared_ptr<const CVIndexSet> ids);

// Adds the cache methods to the general criterion provider: cacheKey, cvCachedResults,
// cvCacheResults:clearAfter:, clearCorvaneCriterionResultCache, cvCachedExpandedSpecialMailboxes,
// cvCacheExpandedSpecialMailboxes:clearAfter:, clearCorvaneExpandedSpecialMailboxCriterionCache.
void addCacheMethods(objc::ClassBuilder& provider);

}  // namespace CVCriterionCaches
