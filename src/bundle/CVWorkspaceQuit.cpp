/*
 * Passes a quit request for one application to the workspace layer and returns its status
 * unchanged.
 */
#include "src/bundle/CVWorkspaceQuit.h"

#include "platform/application/Workspace.h"

namespace NSWorkspaceCorvane {

int32_t quitApplicationWithBundleID(const std::string& bundleID) {
    constexpr int kTimeoutTicks = 60;
    return ns::Workspace::sendQuitAppleEvent(bundleID, kTimeoutTicks);
}

}  // namespace NSWorkspaceCorvane
