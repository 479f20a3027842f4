#pragma once
// A view that paints one background colour under its subviews: the base of the tagging window's
// item views and of its content view. It keeps a tag of its own (item views answer theirs from
// their owner) and a flipped flag.
#include <memory>
#include <optional>

#include "platform/appkit/Color.h"
#include "platform/appkit/View.h"

class CVColourBackgroundView : public appkit::View {
public:
    static objc::Class cls();  // "CVColourBackgroundView", a subclass of NSView
    static std::shared_ptr<CVColourBackgroundView> make(appkit::Rect frame = {});
    explicit CVColourBackgroundView(objc::Class cls) : appkit::View(cls) {}

    // None: nothing is painted.
    const std::optional<appkit::Color>& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<appkit::Color> color) {
        backgroundColor_ = std::move(color);
        setNeedsDisplay();
    }
    void drawRect(const appkit::Rect& dirty) override;

private:
    std::optional<appkit::Color> backgroundColor_;
};
