#pragma once
// A small evictable cache (the toolkit's memory cache): thread-safe, keys compared with ==, and,
// with a count limit, the entry stored longest ago is dropped when a new key would exceed it.
// Lookups walk the entries, so it suits the small caches it is used for. 0 means no limit.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace ns {

template <class Key, class Object>
class Cache {
public:
    explicit Cache(size_t countLimit = 0) : countLimit_(countLimit) {}

    size_t countLimit() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLimit_;
    }
    void setCountLimit(size_t limit) {
        std::lock_guard<std::mutex> lock(mutex_);
        countLimit_ = limit;
        trim();
    }

    std::optional<Object> objectForKey(const Key& key) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : entries_)
            if (entry.first == key) return entry.second;
        return std::nullopt;
    }

    // Replacing the object of a present key keeps the key's place in the eviction order.
    void setObject(Object object, const Key& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : entries_) {
            if (entry.first == key) {
                entry.second = std::move(object);
                return;
            }
        }
        entries_.emplace_back(key, std::move(object));
        trim();
    }

    void removeObjectForKey(const Key& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.remove_if([&](const auto& entry) { return entry.first == key; });
    }
    void removeAllObjects() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    void trim() {
        while (countLimit_ > 0 && entries_.size() > countLimit_) entries_.pop_front();
    }
    mutable std::mutex mutex_;
    size_t countLimit_;
    std::list<std::pair<Key, Object>> entries_;
};

}  // namespace ns
