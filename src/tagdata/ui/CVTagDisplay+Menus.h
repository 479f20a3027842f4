#pragma once
// The menu texts of the tag display helpers (src/tagdata/CVTagDisplay.h).
#include "platform/appkit/Menu.h"

// The shared italic text of "MULTIPLE_MENU_ITEM" (built once; the same object on every call).
const appkit::AttributedString& multipleAttributedString();
