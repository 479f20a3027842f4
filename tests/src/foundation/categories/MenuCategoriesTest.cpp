/*
 * Looks up the tag of the menu item that holds a given submenu: 7 for the held menu, and 0 for
 * menus that no item holds.
 */
#include <gtest/gtest.h>

#include "platform/appkit/Menu.h"
#include "src/foundation/ui/CVMenuCategories.h"

TEST(MenuCategories, TagOfTheItemHoldingASubmenu) {
    auto top = appkit::Menu::make("Top");
    auto sub = appkit::Menu::make("Sub");
    auto loose = appkit::Menu::make("Loose");
    top->addItemWithTitle("First", "")->setTag(3);
    auto holder = top->addItemWithTitle("Second", "");
    holder->setTag(7);
    top->setSubmenu(sub, holder);

    EXPECT_EQ(tagOfItemWithSubMenu(*sub), 7);
    EXPECT_EQ(tagOfItemWithSubMenu(*top), 0);
    EXPECT_EQ(tagOfItemWithSubMenu(*loose), 0);
}
