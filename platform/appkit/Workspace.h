#pragma once
// The running-applications registry lives in platform/application; interface code keeps its
// toolkit names.
#include "platform/application/Workspace.h"

namespace appkit {
using RunningApplication = ns::RunningApplication;
using Workspace = ns::Workspace;
}  // namespace appkit
