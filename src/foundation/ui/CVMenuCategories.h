#pragma once
// A small menu helper used where submenus stand for numbered choices.
#include <cstdint>

namespace appkit {
class Menu;
}

// The tag of the item of the menu's supermenu whose submenu is this menu; 0 when the menu has no
// supermenu or no item of it holds the menu.
int64_t tagOfItemWithSubMenu(const appkit::Menu& menu);
