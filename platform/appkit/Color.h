#pragma once
// The colour value lives with the other values in platform/foundation; interface code keeps its
// toolkit names.
#include "platform/foundation/Color.h"

namespace appkit {
using Color = ns::Color;
using ColorSpace = ns::ColorSpace;
}  // namespace appkit
