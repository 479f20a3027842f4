#pragma once
// Key-value observing, least form: an object that owns observable properties derives from
// KeyValueObservable, answers valueForKey/setValueForKey for them and calls didChangeValueForKey
// from its setters. Observers get the key path with the old and new values; an observer registered
// with KeyValueObservingOptionInitial is called once at registration with the current value as
// new value (and no old value). An object may observe itself. Observers run synchronously on the
// changing thread, in registration order; one removed during a change is not called afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace ns {

inline constexpr unsigned KeyValueObservingOptionNew = 0x01;
inline constexpr unsigned KeyValueObservingOptionOld = 0x02;
inline constexpr unsigned KeyValueObservingOptionInitial = 0x04;

struct KeyValueChange {
    Value oldValue{};  // null when not asked for or for the initial call
    Value newValue{};
    bool initial = false;
};

using KeyValueObserver = std::function<void(const std::string& keyPath, const KeyValueChange& change)>;

class KeyValueObservable {
public:
    KeyValueObservable() = default;
    KeyValueObservable(const KeyValueObservable&) = delete;
    KeyValueObservable& operator=(const KeyValueObservable&) = delete;
    virtual ~KeyValueObservable() = default;

    // The property's value; null for a key the object does not have.
    virtual Value valueForKey(const std::string& key) const;
    // Sets the property (its setter reports the change); false for a key the object does not have.
    virtual bool setValueForKey(const Value& value, const std::string& key);

    // A token for removeObserver; 0 never names an observer.
    uint64_t addObserver(const std::string& keyPath, unsigned options, KeyValueObserver observer);
    void removeObserver(uint64_t token);
    size_t observationCount() const;

protected:
    // Tells the key's observers; the new value is read with valueForKey.
    void didChangeValueForKey(const std::string& key, const Value& oldValue);

private:
    struct Entry {
        uint64_t token = 0;
        std::string keyPath;
        unsigned options = 0;
        std::shared_ptr<KeyValueObserver> observer;
    };
    mutable std::recursive_mutex lock_;
    std::vector<Entry> entries_;
    uint64_t nextToken_ = 1;
};

}  // namespace ns
