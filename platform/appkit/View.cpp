#include "platform/appkit/View.h"

#include <algorithm>

#include "platform/appkit/Window.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class View::cls() {
    static objc::Class cls = objc::ClassBuilder("NSView", "NSObject").instancesAre<View>().registerClass();
    return cls;
}

std::shared_ptr<View> View::make(Rect frame) {
    auto view = objc::createInstance<View>(cls());
    view->setFrame(frame);
    return view;
}

View::View(objc::Class cls) : Object(cls) {}

void View::addSubview(const std::shared_ptr<View>& view) {
    if (!view || view.get() == this) return;
    view->removeFromSuperview();
    view->superview_ = std::static_pointer_cast<View>(shared_from_this());
    subviews_.push_back(view);
    view->setWindow(window_);
}

void View::removeFromSuperview() {
    auto parent = superview_.lock();
    if (!parent) return;
    auto& list = parent->subviews_;
    list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& v) { return v.get() == this; }), list.end());
    superview_.reset();
    setWindow({});
}

std::shared_ptr<View> View::viewWithTag(long tag) {
    if (tag_ == tag) return std::static_pointer_cast<View>(shared_from_this());
    for (const auto& sub : subviews_)
        if (auto found = sub->viewWithTag(tag)) return found;
    return nullptr;
}

std::shared_ptr<Window> View::window() const { return window_.lock(); }

void View::setWindow(const std::weak_ptr<Window>& window) {
    window_ = window;
    for (const auto& sub : subviews_) sub->setWindow(window);
}

}  // namespace appkit
