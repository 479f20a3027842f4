#pragma once
// Headless views: a rectangle in its superview, a tag, a hidden flag and an ordered list of
// subviews, inside at most one window. No drawing: views exist so that controllers can find their
// controls, and tests can read and press them.
//
// Views are shared runtime objects (class "NSView" and subclasses), made with make() or
// objc::createInstance; a view owns its subviews, a subview refers back to its superview weakly.
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.h"

namespace appkit {

class Window;

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    Point origin;
    Size size;
    bool operator==(const Rect&) const = default;
};
inline Rect makeRect(double x, double y, double width, double height) { return {{x, y}, {width, height}}; }

class View : public objc::Object {
public:
    static objc::Class cls();  // "NSView"
    static std::shared_ptr<View> make(Rect frame = {});

    explicit View(objc::Class cls);

    const Rect& frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }
    long tag() const { return tag_; }
    void setTag(long tag) { tag_ = tag; }
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }

    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    // Appends the view (taking it from its previous superview first).
    void addSubview(const std::shared_ptr<View>& view);
    void removeFromSuperview();
    std::shared_ptr<View> superview() const { return superview_.lock(); }
    // This view or the first of its descendants (depth first, in subview order) with the tag.
    std::shared_ptr<View> viewWithTag(long tag);

    // The window whose content holds this view (none when it is in no window).
    std::shared_ptr<Window> window() const;

    // Called once by the loader after a window definition was built (see Window::awakeFromNib).
    virtual void awakeFromNib() {}

private:
    friend class Window;
    void setWindow(const std::weak_ptr<Window>& window);

    Rect frame_;
    long tag_ = 0;
    bool hidden_ = false;
    std::vector<std::shared_ptr<View>> subviews_;
    std::weak_ptr<View> superview_;
    std::weak_ptr<Window> window_;
};

// A view of a type under a view, depth first: the first one, or every one.
template <class T>
std::shared_ptr<T> firstSubviewOfType(const std::shared_ptr<View>& root) {
    if (!root) return nullptr;
    for (const auto& sub : root->subviews()) {
        if (auto match = std::dynamic_pointer_cast<T>(sub)) return match;
        if (auto deeper = firstSubviewOfType<T>(sub)) return deeper;
    }
    return nullptr;
}

}  // namespace appkit
