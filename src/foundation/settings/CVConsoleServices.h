#pragma once
// What the logger needs from the interface layer: its console window. The logger sits below the
// interface code, so src/foundation/ui fills this table (CVInstallConsoleWindow); without it, as in
// the rebuild tool, showing the console does nothing.
#include <functional>

#include "src/foundation/CVServices.h"

class CVLogger;

struct CVConsoleServices {
    // Shows the logger's console window (main thread), making it on first use.
    std::function<void(CVLogger&)> showConsoleWindow{};
};

CVServiceSlot<CVConsoleServices>& CVConsoleServicesSlot();
