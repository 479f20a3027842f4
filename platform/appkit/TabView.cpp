#include "platform/appkit/TabView.h"

#include "platform/runtime/ClassBuilder.h"

namespace appkit {

namespace {
constexpr double kTabHeight = 24, kTabWidth = 110;
}

objc::Class TabView::cls() {
    static objc::Class cls = objc::ClassBuilder("NSTabView", View::cls())
                                 .instancesAre<TabView>()
                                 .method("_tabClicked:",
                                         [](TabView* self, objc::Object* sender) {
                                             if (auto* tab = dynamic_cast<Button*>(sender)) self->tabClicked(*tab);
                                         })
                                 .registerClass();
    return cls;
}

std::shared_ptr<TabView> TabView::make(Rect frame) {
    auto view = objc::createInstance<TabView>(cls());
    view->setFrame(frame);
    return view;
}

void TabView::addTabViewItem(const std::string& identifier, const std::string& label,
                             const std::shared_ptr<View>& view) {
    auto tab = Button::make(ButtonType::MomentaryPushIn, label, 0, this, "_tabClicked:");
    tab->setBezelStyle(BezelStyle::SmallSquare);
    tab->setFrame(
        makeRect(kTabWidth * static_cast<double>(items_.size()), frame().height() - kTabHeight, kTabWidth, kTabHeight));
    addSubview(tab);
    if (view) {
        view->setFrame(makeRect(0, 0, frame().width(), frame().height() - kTabHeight));
        addSubview(view);
    }
    items_.push_back({identifier, tab, view});
    show(selected_);
}

std::string TabView::identifierOfSelectedTabViewItem() const {
    return selected_ < items_.size() ? items_[selected_].identifier : std::string();
}

bool TabView::selectTabViewItemWithIdentifier(const std::string& identifier) {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].identifier == identifier) {
            show(i);
            return true;
        }
    return false;
}

std::shared_ptr<View> TabView::viewOfTabViewItem(const std::string& identifier) const {
    for (const auto& item : items_)
        if (item.identifier == identifier) return item.view;
    return nullptr;
}

void TabView::tabClicked(Button& tab) {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].tab.get() == &tab) show(i);
}

void TabView::show(size_t index) {
    selected_ = index;
    for (size_t i = 0; i < items_.size(); ++i) {
        items_[i].tab->setHighlighted(i == index);
        if (items_[i].view) items_[i].view->setHidden(i != index);
    }
}

}  // namespace appkit
