/*
 * Finds the tag of the parent menu's item that opens a given menu, with 0 when there is none.
 */
#include "src/foundation/ui/CVMenuCategories.h"

#include "platform/appkit/Menu.h"

int64_t tagOfItemWithSubMenu(const appkit::Menu& menu) {
    auto super = menu.supermenu();
    if (!super) return 0;
    int64_t index = super->indexOfItemWithSubmenu(&menu);
    if (index < 0) return 0;
    auto item = super->itemAtIndex(static_cast<size_t>(index));
    return item ? item->tag() : 0;
}
