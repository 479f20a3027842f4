#include "src/rules/CVCriterionCaches.h"

#include <algorithm>
#include <cstdio>

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MFCriterion.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"

namespace CVCriterionCaches {

namespace {

using mail::CriterionRef;

template <class V>
struct ThreadCache {
    std::map<std::string, V> entries;
    bool exists = false;
    double expiresAt = 0;     // ns::Clock seconds
    uint64_t generation = 0;  // which cache a scheduled clear belongs to
};

thread_local ThreadCache<CVIndexSet> tResults;
thread_local ThreadCache<CriterionRef> tExpanded;
thread_local std::optional<std::map<std::string, CVIndexSet>> tTickleGroups;
thread_local std::map<std::string, std::shared_ptr<const CVIndexSet>> tTickleGroupDerived;

bool logging(const char* key) { return CVDefaults::sharedDefaults().boolForKey(key); }

template <class V>
void drop(ThreadCache<V>& cache, const char* logKey, const char* name) {
    if (cache.exists && logging(logKey)) {
        CVNSLog(std::string("CLEARING cached ") + name);
        if constexpr (std::is_same_v<V, CVIndexSet>) {
            for (const auto& [key, ids] : cache.entries)
                if (key.size() >= 6 && key.compare(key.size() - 6, 6, "_count") == 0)
                    CVNSLog("\t\tspecialMailboxCache " + key + " : " + ids.cvStringList());
        }
    }
    cache.entries.clear();
    cache.exists = false;
    ++cache.generation;
}

// A cache past its life counts as gone (where no run loop turned to clear it).
template <class V>
void expireIfDue(ThreadCache<V>& cache) {
    if (cache.exists && ns::Clock::now().seconds >= cache.expiresAt) {
        cache.entries.clear();
        cache.exists = false;
        ++cache.generation;
    }
}

template <class V>
void store(ThreadCache<V>& cache, const std::string& key, V value, double clearAfter, void (*clear)()) {
    expireIfDue(cache);
    if (!cache.exists) {
        cache.exists = true;
        const double delay = std::max(clearAfter, 0.0);
        cache.expiresAt = ns::Clock::now().seconds + std::max(delay, 1.0);
        const uint64_t generation = cache.generation;
        auto clearThis = [clear, generation, &cache] {
            if (cache.exists && cache.generation == generation) clear();
        };
        if (delay <= 0)
            ns::RunLoop::current().performOnNextTurn(clearThis);
        else
            ns::RunLoop::current().addTimer(delay, false, clearThis);
    }
    cache.entries[key] = std::move(value);
}

}  // namespace

std::string cacheKey(const CriterionRef& c) {
    if (!c) return "";
    std::string identifier = c->criterionIdentifier();
    const ns::Dictionary form = mail::MFCriterion::dictionaryRepresentation(c);
    if (auto it = form.find("SpecialMailboxType"); it != form.end() && !it->second.isNull())
        identifier += "_" + it->second.stringValue();
    return identifier + " -- " + std::to_string(c->qualifier()) + " -- " + c->expression();
}

std::optional<CVIndexSet> cachedResults(const std::string& key) {
    expireIfDue(tResults);
    auto it = tResults.entries.find(key);
    if (it == tResults.entries.end()) return std::nullopt;
    if (logging("logMailBoxOpenTimes"))
        CVNSLog("Cache Hit: CorvaneCriterionResultsCache: " + key + " -  " + std::to_string(it->second.count()) +
                " items");
    return it->second;
}

void cacheResults(const std::string& key, CVIndexSet ids, double clearAfter) {
    store(tResults, key, std::move(ids), clearAfter, &clearResults);
}

void clearResults() { drop(tResults, "logMailBoxOpenTimes", kResultsCacheKey); }

bool hasResultsCache() {
    expireIfDue(tResults);
    return tResults.exists;
}

CriterionRef cachedExpanded(const std::string& key) {
    expireIfDue(tExpanded);
    auto it = tExpanded.entries.find(key);
    return it == tExpanded.entries.end() ? nullptr : it->second;
}

void cacheExpanded(const std::string& key, CriterionRef criterion, double clearAfter) {
    store(tExpanded, key, std::move(criterion), clearAfter, &clearExpanded);
}

void clearExpanded() { drop(tExpanded, "logConversationOpen", kExpandedCacheKey); }

bool hasExpandedCache() {
    expireIfDue(tExpanded);
    return tExpanded.exists;
}

void setTickleGroups(std::optional<std::map<std::string, CVIndexSet>> groups) {
    tTickleGroups = std::move(groups);
    tTickleGroupDerived.clear();
}

const CVIndexSet* tickleGroup(const std::string& name) {
    if (!tTickleGroups) return nullptr;
    auto it = tTickleGroups->find(name);
    return it == tTickleGroups->end() ? nullptr : &it->second;
}

std::shared_ptr<const CVIndexSet> tickleGroupDerivedSet(const std::string& name) {
    auto it = tTickleGroupDerived.find(name);
    return it == tTickleGroupDerived.end() ? nullptr : it->second;
}

void keepTickleGroupDerivedSet(const std::string& name, std::shared_ptr<const CVIndexSet> ids) {
    if (tTickleGroups) tTickleGroupDerived[name] = std::move(ids);
}

void addCacheMethods(objc::ClassBuilder& provider) {
    using C = mail::MFMessageCriterion;
    auto self = [](C* c) { return std::static_pointer_cast<C>(c->shared_from_this()); };
    provider.method("cacheKey", [self](C* c) { return cacheKey(self(c)); })
        .method("cvCachedResults",
                [self](C* c) -> std::shared_ptr<CVIndexSet> {
                    auto found = cachedResults(cacheKey(self(c)));
                    return found ? std::make_shared<CVIndexSet>(std::move(*found)) : nullptr;
                })
        .method("cvCacheResults:clearAfter:",
                [self](C* c, std::shared_ptr<CVIndexSet> ids, double seconds) {
                    if (ids) cacheResults(cacheKey(self(c)), *ids, seconds);
                })
        .method("clearCorvaneCriterionResultCache", [](C*) { clearResults(); })
        .method("cvCachedExpandedSpecialMailboxes", [self](C* c) { return cachedExpanded(cacheKey(self(c))); })
        .method("cvCacheExpandedSpecialMailboxes:clearAfter:",
                [self](C* c, CriterionRef expanded, double seconds) {
                    if (expanded) cacheExpanded(cacheKey(self(c)), std::move(expanded), seconds);
                })
        .method("clearCorvaneExpandedSpecialMailboxCriterionCache", [](C*) { clearExpanded(); });
}

}  // namespace CVCriterionCaches
