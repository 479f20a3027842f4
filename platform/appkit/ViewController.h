#pragma once
// A view controller (class "NSViewController"), least form: its view, a represented object, the
// size its view would like, and the appear/disappear notices, sent through the runtime
// ("viewWillAppear", "viewWillDisappear") so a subclass registered with the runtime answers them.
#include <memory>

#include "platform/appkit/Geometry.h"
#include "platform/appkit/View.h"
#include "platform/runtime/Runtime.h"

namespace appkit {

class ViewController : public objc::Object {
public:
    static objc::Class cls();  // "NSViewController"
    explicit ViewController(objc::Class cls) : objc::Object(cls) {}

    const std::shared_ptr<View>& view() const { return view_; }
    void setView(std::shared_ptr<View> view) { view_ = std::move(view); }
    const std::shared_ptr<objc::Object>& representedObject() const { return representedObject_; }
    void setRepresentedObject(std::shared_ptr<objc::Object> object) { representedObject_ = std::move(object); }
    Size preferredContentSize() const { return preferredContentSize_; }
    void setPreferredContentSize(Size size) { preferredContentSize_ = size; }

    // Sent by whoever shows the view (a tab view, a window controller).
    void viewWillAppear();
    void viewWillDisappear();

private:
    std::shared_ptr<View> view_;
    std::shared_ptr<objc::Object> representedObject_;
    Size preferredContentSize_{};
};

}  // namespace appkit
