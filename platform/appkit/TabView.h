#pragma once
// A tab view (class "NSTabView"), headless: tab view items with an identifier, a label and a view;
// one item is selected and its view is the tab view's only subview, filling the content rectangle
// below the strip of tab labels along the top edge (the platform's top tabs). A click on a label
// selects its item. Selecting an item (by a person or the program) tells the delegate callback
// afterwards; an item's view controller hears viewWillDisappear when its item stops being selected
// and viewWillAppear when it becomes so. Main thread.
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
    // The item's view controller (a ViewController) and image path, when it has them.
    std::shared_ptr<objc::Object> viewController{};
    std::string image{};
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
    // Tells the selected item's view controller that its view goes (the window closes).
    void selectedViewWillDisappear();

    // The height of the strip of tab labels, and the rectangle below it that an item's view fills.
    static constexpr double kTabStripHeight = 30;
    Rect contentRect() const;
    void drawRect(const Rect& dirty) override;
    void mouseDown(const Event& event) override;

    // The delegate's tabView:didSelectTabViewItem:.
    std::function<void(const TabViewItem&)> didSelectTabViewItem;

private:
    // Each item's label box in the strip, in the tab view's coordinates.
    std::vector<Rect> labelBoxes() const;

    std::vector<TabViewItem> items_;
    std::optional<size_t> selected_;
};

}  // namespace appkit
