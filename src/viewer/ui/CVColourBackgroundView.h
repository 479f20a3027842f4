#pragma once
// A view that paints its background under its subviews: a plain colour, or a two-colour gradient
// from the top edge to the bottom one, an optional image over it, and a border of its own width on
// any of its four sides in one border colour. The base of the tagging window's item and content
// views, of the tag strips' backgrounds and of the composer strip's divider line. It keeps a tag
// of its own (item views answer theirs from their owner) and a flipped flag.
//
// Setting a property marks the view for redrawing. Drawing order: fill (the gradient over the whole
// bounds when both of its colours are set, else the plain colour over the dirty rectangle), image
// at the origin, then the borders top, right, bottom, left, each only when its width is above 0.
// The border rectangles are the same in a flipped view (its "top" border then lies along the
// bottom edge of the picture). Main thread.
#include <memory>
#include <optional>

#include "platform/appkit/Color.h"
#include "platform/appkit/View.h"

namespace appkit {
class Image;
}

class CVColourBackgroundView : public appkit::View {
public:
    static objc::Class cls();  // "CVColourBackgroundView", a subclass of NSView
    static std::shared_ptr<CVColourBackgroundView> make(appkit::Rect frame = {});
    explicit CVColourBackgroundView(objc::Class cls) : appkit::View(cls) {}

    // None: nothing is painted.
    const std::optional<appkit::Color>& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<appkit::Color> color) { set(backgroundColor_, std::move(color)); }
    const std::optional<appkit::Color>& startingColor() const { return startingColor_; }
    void setStartingColor(std::optional<appkit::Color> color) { set(startingColor_, std::move(color)); }
    const std::optional<appkit::Color>& endingColor() const { return endingColor_; }
    void setEndingColor(std::optional<appkit::Color> color) { set(endingColor_, std::move(color)); }
    const std::shared_ptr<appkit::Image>& backgroundImage() const { return backgroundImage_; }
    void setBackgroundImage(std::shared_ptr<appkit::Image> image) { set(backgroundImage_, std::move(image)); }
    // Without a border colour the borders are not drawn.
    const std::optional<appkit::Color>& borderColor() const { return borderColor_; }
    void setBorderColor(std::optional<appkit::Color> color) { set(borderColor_, std::move(color)); }
    double topBorder() const { return topBorder_; }
    void setTopBorder(double width) { set(topBorder_, width); }
    double rightBorder() const { return rightBorder_; }
    void setRightBorder(double width) { set(rightBorder_, width); }
    double bottomBorder() const { return bottomBorder_; }
    void setBottomBorder(double width) { set(bottomBorder_, width); }
    double leftBorder() const { return leftBorder_; }
    void setLeftBorder(double width) { set(leftBorder_, width); }

    void drawRect(const appkit::Rect& dirty) override;

private:
    template <typename T, typename V>
    void set(T& field, V&& value) {
        field = std::forward<V>(value);
        setNeedsDisplay();
    }

    std::optional<appkit::Color> backgroundColor_;
    std::optional<appkit::Color> startingColor_;
    std::optional<appkit::Color> endingColor_;
    std::shared_ptr<appkit::Image> backgroundImage_;
    std::optional<appkit::Color> borderColor_;
    double topBorder_ = 0;
    double rightBorder_ = 0;
    double bottomBorder_ = 0;
    double leftBorder_ = 0;
};
