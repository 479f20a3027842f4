#pragma once
// What the foundation layer needs of the subsystems built on it. The tag data model fills every
// member (CVInstallSaveRoad); with none installed the thread queues' actions do nothing and
// projects have no colour.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Value.h"
#include "src/foundation/CVServices.h"

using CVQueuedObjects = std::vector<ns::Value>;

struct CVFoundationServices {
    // ---- Where the thread queues' actions send their batches (CVThreadQueue) ----
    // The background save of a batch of tag records (reconciling Gmail duplicates, the database).
    std::function<void(const CVQueuedObjects& records)> backgroundSaveTagData{};
    // The change notice for the host messages of these tag records (called on the main thread).
    std::function<void(const CVQueuedObjects& records)> notifyTagsDidChangeForRecords{};
    // The change notice for these host messages.
    std::function<void(const CVQueuedObjects& messages)> notifyTagsDidChangeForMessages{};
    // One message's finalizeRuleActions.
    std::function<void(const ns::Value& message)> finalizeRuleActions{};
    // The message-file scan of these library ids (the resident records that need a re-read).
    std::function<void(const std::vector<std::string>& libraryIDs)> scanEmlxFiles{};
    // _updateCalendarItems: the items grouped by store and pushed.
    std::function<void(const CVQueuedObjects& items)> updateCalendarItems{};
    // _changeColorNow: the messages recoloured per store and colour.
    std::function<void(const CVQueuedObjects& messages)> changeColor{};

    // ---- Colours (colorForProject) ----
    // The project's colour as the project manager gives it.
    std::function<std::optional<ns::Color>(const std::string& project)> projectColor{};
};

CVServiceSlot<CVFoundationServices>& CVFoundationServicesSlot();
