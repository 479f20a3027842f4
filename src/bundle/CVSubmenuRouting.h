#pragma once
// The principal object is the delegate of the tag menu's submenus. While a menu is tracked, a
// submenu about to open is filled by whoever owns it, found by the tag of its item in the
// supermenu: 5001 keywords, 5002 remove-keyword (the front viewer, when it answers both
// removeKeywordMenuItemAction: and configureRemoveKeywordMenu:), 5004 project. Any other menu,
// or a question while no menu is tracked, changes nothing.
#include <cstdint>

namespace appkit {
class Menu;
}

inline constexpr int64_t kCVKeywordsSubmenuTag = 5001;
inline constexpr int64_t kCVRemoveKeywordSubmenuTag = 5002;
inline constexpr int64_t kCVProjectSubmenuTag = 5004;

void CVRouteMenuNeedsUpdate(appkit::Menu* menu, bool menuIsTracking);
