/*
 * Keeps one process-wide list of service slots, each with callbacks to empty it and to tell
 * whether it is filled, and walks a copy of that list for both jobs.
 */
#include "src/foundation/CVServices.h"

namespace {

struct SlotEntry {
    std::string name;
    std::function<void()> reset;
    std::function<bool()> isInstalled;
};

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

std::vector<SlotEntry>& registry() {
    static auto* entries = new std::vector<SlotEntry>();
    return *entries;
}

// Copied so that the callbacks run without the registry lock: one that leads to the first use of
// another slot registers it, which takes this same mutex.
std::vector<SlotEntry> snapshot() {
    std::lock_guard lock(registryMutex());
    return registry();
}

}  // namespace

namespace CVServices {

void registerSlot(const char* name, std::function<void()> reset, std::function<bool()> isInstalled) {
    std::lock_guard lock(registryMutex());
    // Entries are never removed and the callbacks point at their slot, so a slot must outlive
    // every later walk.
    registry().push_back({name, std::move(reset), std::move(isInstalled)});
}

void resetAllForTesting() {
    for (const auto& entry : snapshot()) entry.reset();
}

std::vector<std::string> installedTables() {
    std::vector<std::string> names;
    for (const auto& entry : snapshot())
        if (entry.isInstalled()) names.push_back(entry.name);
    return names;
}

}  // namespace CVServices
