// The list header's menu, which shows or hides the list's columns, and the column switch itself.
#include <algorithm>

#include "platform/mail/HostOS.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/mail/ui/MessageListSortingMethods.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

// Identifiers are numbers held as text, so they are compared as strings. Matching columns are left
// out of the header menu.
bool isTagColumn(const std::string& identifier) {
    return identifier == "21" || identifier == "22" || identifier == "23" || identifier == "24" || identifier == "25";
}

// The host's own columns with a title, by title, then a separator; each item switches its column.
std::shared_ptr<appkit::Menu> makeHeaderMenu(TableViewManager* self) {
    auto menu = appkit::Menu::make("Columns");
    std::vector<MessageListColumnRef> columns;
    for (const auto& c : self->tableColumns)
        if (!c->title.empty() && !isTagColumn(c->identifier)) columns.push_back(c);
    // Titles compare by character value, so capitals sort before lower case: "Size" comes before
    // "date".
    std::sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a->title < b->title; });
    for (const auto& c : columns) {
        auto item = menu->addItemWithTitle(c->title, "toggleColumn:", "");
        // The tag carries the column number to toggleColumn:. The identifier must start with a
        // number, since std::stoll throws otherwise.
        item->setTag(std::stoll(c->identifier));
        item->setTarget(self);
    }
    menu->addItem(appkit::MenuItem::separatorItem());
    return menu;
}

}  // namespace

// A menu choice runs through toggleColumn:, which asks isColumnVisible: and sends the opposite to
// setColumn:toVisible:. That method updates the column manager, rearranges the columns and reloads
// the table.
objc::ClassBuilder& addTableViewManagerHeaderMethods(objc::ClassBuilder& builder) {
    using T = TableViewManager;
    return builder
        .method("defaultMenuForTableHeaderView:",
                [](T* self, std::shared_ptr<objc::Object>) {
                    requireHostOS("defaultMenuForTableHeaderView:", 12);
                    return objc::send<std::shared_ptr<appkit::Menu>>(self, "_headerMenu");
                })
        .method("_headerMenu",
                [](T* self) {
                    // Built on the first request and then reused, so columns or titles changed
                    // later don't appear in a menu that already exists.
                    if (!self->headerMenu) self->headerMenu = makeHeaderMenu(self);
                    return self->headerMenu;
                })
        .method("setColumn:toVisible:",
                [](T* self, int64_t column, bool visible) {
                    const std::string identifier = std::to_string(column);
                    // Counts places in tableColumns, so a match on the third column passes 2. A
                    // column number that matches nothing changes nothing.
                    int64_t position = 0;
                    for (const auto& c : self->tableColumns) {
                        if (c->identifier == identifier) {
                            // Without a column manager no visibility is stored, yet the columns
                            // are still arranged and the table reloaded.
                            if (self->columnManager)
                                self->columnManager->setColumnVisible(0, identifier, visible, position, c->width);
                            // Runs after the visibility is stored and before the reload, so the
                            // table reloads with the new arrangement.
                            self->arrangeColumns();
                            objc::send(self->table, "reloadData");
                            return;
                        }
                        ++position;
                    }
                })
        .method("toggleColumn:", [](T* self, objc::Object* sender) {
            auto* item = dynamic_cast<appkit::MenuItem*>(sender);
            // Senders other than menu items carry no column tag and are ignored.
            if (!item) return;
            objc::send(self, "setColumn:toVisible:", item->tag(),
                       !objc::send<bool>(self, "isColumnVisible:", item->tag()));
        });
}

}  // namespace mail
