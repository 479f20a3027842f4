#pragma once
// A tab view (class "NSTabView"), headless: tab view items with an identifier, a label and a view;
// one item is selected and its view is the tab view's only subview. Selecting an item (by a person or
// the program) tells the delegate callback afterwards. Main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/View.h"

namespace appkit {

struct TabViewItem {
    std::string identifier;
    std::string label;
    std::shared_ptr<View> view;
};

class TabView : public View {
public:
    static objc::Class cls();  // "NSTabView", a subclass of NSView
    static std::shared_ptr<TabView> make(Rect frame = {});
    explicit TabView(objc::Class cls) : View(cls) {}

    // Adds an item; the first item added is selected.
    void addTabViewItem(TabViewItem item);
    const std::vector<TabViewItem>& tabViewItems() const { return items_; }
    std::optional<size_t> indexOfTabViewItemWithIdentifier(const std::string& identifier) const;
    // False (nothing changes) when no item has the identifier.
    bool selectTabViewItemWithIdentifier(const std::string& identifier);
    void selectTabViewItemAtIndex(size_t index);
    const TabViewItem* selectedTabViewItem() const;

    // The delegate's tabView:didSelectTabViewItem:.
    std::function<void(const TabViewItem&)> didSelectTabViewItem;

private:
    std::vector<TabViewItem> items_;
    std::optional<size_t> selected_;
};

}  // namespace appkit
