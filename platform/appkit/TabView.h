#pragma once
// A tab view, headless (class "NSTabView"): a row of tab buttons over the views of its items, of
// which the selected item's view shows. A click on a tab selects its item; selecting by identifier
// does the same without a click. Items are identified by text ("1", "2", …).
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"

namespace appkit {

class TabView : public View {
public:
    static objc::Class cls();  // "NSTabView"
    static std::shared_ptr<TabView> make(Rect frame = {});
    explicit TabView(objc::Class cls) : View(cls) {}

    // Adds an item whose view fills the area below the tabs; the first item added starts selected.
    void addTabViewItem(const std::string& identifier, const std::string& label, const std::shared_ptr<View>& view);
    size_t numberOfTabViewItems() const { return items_.size(); }
    // "" without items.
    std::string identifierOfSelectedTabViewItem() const;
    // False (selection unchanged) when no item has the identifier.
    bool selectTabViewItemWithIdentifier(const std::string& identifier);
    std::shared_ptr<View> viewOfTabViewItem(const std::string& identifier) const;

    void tabClicked(Button& tab);

private:
    struct Item {
        std::string identifier;
        std::shared_ptr<Button> tab;
        std::shared_ptr<View> view;
    };
    void show(size_t index);
    std::vector<Item> items_;
    size_t selected_ = 0;
};

}  // namespace appkit
