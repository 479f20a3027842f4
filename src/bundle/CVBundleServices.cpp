/*
 * Keeps the process-wide service slot, which is never destroyed, and runs a given call or logs its
 * absence, remembering which names were logged.
 */
#include "src/bundle/CVBundleServices.h"

#include <mutex>
#include <set>

#include "src/foundation/settings/CVLogger.h"

CVServiceSlot<CVBundleServices>& CVBundleServicesSlot() {
    static auto* slot = new CVServiceSlot<CVBundleServices>("CVBundleServices");
    return *slot;
}

void CVCallBundleService(const char* name, const std::function<void()>& call) {
    if (call) {
        call();
        return;
    }
    static std::mutex lock;
    static std::set<std::string> logged;
    {
        std::lock_guard guard(lock);
        // A name already in the set was logged before.
        if (!logged.insert(name).second) return;
    }
    CVLogAlways("%s absent", name);
}
