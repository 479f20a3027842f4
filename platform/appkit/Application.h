#pragma once
// The application object is no drawing code: it lives in platform/application so that headless
// programs can reach it; interface code keeps its toolkit names.
#include "platform/application/Application.h"

namespace appkit {
using Application = ns::Application;
using ns::NSApp;
}  // namespace appkit
