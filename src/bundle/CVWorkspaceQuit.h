#pragma once
// The NSWorkspace(Corvane) category: asking another application to quit by its bundle identifier.
// Nothing in the plug-in calls it; it is kept for tools and scripts that load the bundle.
#include <cstdint>
#include <string>

namespace NSWorkspaceCorvane {

// Sends the quit Apple event to the application with that bundle identifier without waiting for
// its reply (timeout 60 ticks). 0 when sent, else the status of the step that failed.
int32_t quitApplicationWithBundleID(const std::string& bundleID);

}  // namespace NSWorkspaceCorvane
