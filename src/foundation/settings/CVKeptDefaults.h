#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/foundation/settings/CVDefaults.h"

// When a thread's kept settings were last read from the store. stale() says whether they must be
// dropped and read again: the store's generation moved, or a second passed (so the store gets to
// look at its file). It then notes the current generation and time.
struct CVKeptSettingsAge {
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point readAt{};

    bool stale() {
        // The generation is read before the store: a change racing with the read moves it again.
        const uint64_t now = CVDefaults::generation();
        const auto clock = std::chrono::steady_clock::now();
        if (now == generation && clock - readAt <= std::chrono::seconds(1)) return false;
        generation = now;
        readAt = clock;
        return true;
    }
};

// Calls `use` with the setting `key` as this thread last read it through `read`, and returns what
// `use` returns. Kept while the settings store's generation stays and for at most a second: hot
// paths ask per message or per saved record, and each read from the store takes several locks and
// reads the clock. A change made through the store moves its generation and is seen at once; the
// second bounds how long the store is not asked to look at its file.
//
// Each call site (each `read`/`use` pair) keeps its own values. A thread's exit handlers run while
// its thread-local objects are being destroyed, and they flush its saves, which ask for settings:
// once this thread's kept values are gone, the store is read on every call instead.
template <class T, class Read, class Use>
decltype(auto) CVWithKeptDefault(const char* key, Read&& read, Use&& use) {
    // Trivially destructible, so it can still be read while the thread's objects are destroyed.
    thread_local bool gone = false;
    if (gone) {
        const T value = read(key);
        return use(value);
    }
    struct Kept {
        explicit Kept(bool& goneFlag) : gone(goneFlag) {}
        ~Kept() { gone = true; }
        bool& gone;
        CVKeptSettingsAge age;
        std::vector<std::pair<std::string, T>> values;
    };
    thread_local Kept kept(gone);
    if (kept.age.stale()) kept.values.clear();
    for (const auto& [name, value] : kept.values)
        if (name == key) return use(value);
    return use(kept.values.emplace_back(key, read(key)).second);
}

// A boolean or text setting asked per message or per saved record, kept as CVWithKeptDefault keeps
// it (one kept list per thread for all the keys asked through these).
inline bool CVKeptBoolForKey(const char* key) {
    return CVWithKeptDefault<bool>(
        key, [](const char* name) { return CVDefaults::sharedDefaults().boolForKey(name); },
        [](bool on) { return on; });
}

inline std::string CVKeptStringForKey(const char* key) {
    return CVWithKeptDefault<std::string>(
        key, [](const char* name) { return CVDefaults::sharedDefaults().stringForKey(name); },
        [](const std::string& text) { return text; });
}
