#pragma once
// What the rules and criterion editors ask of the plug-in's dialogs: the entry panels for another
// project and another keyword. Filled by CVInstallRulesEditor with the dialogs' owner; an empty
// member answers "cancelled", so the editors change nothing.
#include <functional>
#include <optional>
#include <string>

#include "src/foundation/CVServices.h"

struct CVRulesEditorServices {
    // The name entered, or none when the person cancelled.
    std::function<std::optional<std::string>()> runProjectModal{};
    std::function<std::optional<std::string>()> runKeywordModal{};
};

CVServiceSlot<CVRulesEditorServices>& CVRulesEditorServicesSlot();

// Through the slot; none when the slot is empty. Dialog text is trimmed, and an empty answer is
// none.
std::optional<std::string> CVRunProjectDialog();
std::optional<std::string> CVRunKeywordDialog();
