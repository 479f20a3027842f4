/*
 * Keeps observers as token-tagged entries behind a recursive lock and calls them with that lock
 * released, so a callback may add or remove observers or change a value again. A change copies the
 * matching entries first, then walks the copy and looks up each token in the live list just before
 * its call. Keys are compared as whole strings, so a dotted path matches only a change reported
 * under that same text.
 */
#include "platform/foundation/KeyValueObserving.h"

#include <algorithm>

namespace ns {

Value KeyValueObservable::valueForKey(const std::string&) const { return Value(); }

bool KeyValueObservable::setValueForKey(const Value&, const std::string&) { return false; }

uint64_t KeyValueObservable::addObserver(const std::string& keyPath, unsigned options, KeyValueObserver observer) {
    if (!observer) return 0;
    // Shared, so the function stays alive while it runs even if the observer removes its own
    // entry.
    auto shared = std::make_shared<KeyValueObserver>(std::move(observer));
    uint64_t token;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        token = nextToken_++;
        entries_.push_back({token, keyPath, options, shared});
    }
    if (options & KeyValueObservingOptionInitial) {
        KeyValueChange change;
        change.newValue = valueForKey(keyPath);
        change.initial = true;
        (*shared)(keyPath, change);
    }
    return token;
}

void KeyValueObservable::removeObserver(uint64_t token) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.token == token; }),
                   entries_.end());
}

size_t KeyValueObservable::observationCount() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return entries_.size();
}

void KeyValueObservable::didChangeValueForKey(const std::string& key, const Value& oldValue) {
    std::vector<Entry> matching;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (const auto& e : entries_)
            if (e.keyPath == key) matching.push_back(e);
    }
    if (matching.empty()) return;
    // Read once, so all observers of this round get the same new value even when an earlier one
    // changes the property.
    const Value newValue = valueForKey(key);
    for (const auto& e : matching) {
        {
            // An observer removed by an earlier one is not called.
            std::lock_guard<std::recursive_mutex> hold(lock_);
            if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.token == e.token; }))
                continue;
        }
        KeyValueChange change;
        if (e.options & KeyValueObservingOptionOld) change.oldValue = oldValue;
        if (e.options & KeyValueObservingOptionNew) change.newValue = newValue;
        (*e.observer)(key, change);
    }
}

}  // namespace ns
