#include "platform/appkit/TabView.h"

#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class TabView::cls() {
    static objc::Class cls = objc::ClassBuilder("NSTabView", View::cls()).instancesAre<TabView>().registerClass();
    return cls;
}

std::shared_ptr<TabView> TabView::make(Rect frame) {
    auto view = objc::createInstance<TabView>(cls());
    view->setFrame(frame);
    return view;
}

void TabView::addTabViewItem(TabViewItem item) {
    items_.push_back(std::move(item));
    if (!selected_) selectTabViewItemAtIndex(items_.size() - 1);
}

std::optional<size_t> TabView::indexOfTabViewItemWithIdentifier(const std::string& identifier) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].identifier == identifier) return i;
    return std::nullopt;
}

bool TabView::selectTabViewItemWithIdentifier(const std::string& identifier) {
    auto index = indexOfTabViewItemWithIdentifier(identifier);
    if (!index) return false;
    selectTabViewItemAtIndex(*index);
    return true;
}

void TabView::selectTabViewItemAtIndex(size_t index) {
    if (index >= items_.size()) return;
    if (selected_ && *selected_ < items_.size() && items_[*selected_].view)
        items_[*selected_].view->removeFromSuperview();
    selected_ = index;
    if (auto& view = items_[index].view) {
        view->setFrame(bounds());
        addSubview(view);
    }
    if (didSelectTabViewItem) didSelectTabViewItem(items_[index]);
}

const TabViewItem* TabView::selectedTabViewItem() const {
    return selected_ && *selected_ < items_.size() ? &items_[*selected_] : nullptr;
}

}  // namespace appkit
