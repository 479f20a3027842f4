#pragma once
// Scroll views: a clip view shows part of a document view and scrolls by moving its bounds origin;
// the scroll view frames the clip view with legacy scrollers (15 points) that are kept or hidden as
// set, and an optional border.
#include <memory>

#include "platform/appkit/View.h"

namespace appkit {

// Posted (object: the clip view) after a clip view scrolled.
inline constexpr const char* ViewBoundsDidChangeNotification = "NSViewBoundsDidChangeNotification";

class ClipView : public View {
public:
    static objc::Class cls();  // "NSClipView"
    static std::shared_ptr<ClipView> make(Rect frame = {});
    explicit ClipView(objc::Class cls);

    // Follows the document: a flipped document scrolls from its top.
    bool isFlipped() const override;
    std::shared_ptr<View> documentView() const { return subviews().empty() ? nullptr : subviews().front(); }
    void setDocumentView(const std::shared_ptr<View>& view);
    // The part of the document shown, in the document's coordinates.
    Rect documentVisibleRect() const;
    // Scrolls to the point (clamped to the document), in the document's coordinates.
    void scrollToPoint(Point p);
    // Scrolls as little as possible so the document rectangle is visible; false when already so.
    bool scrollRectToVisible(const Rect& documentRect);
    Point constrainScrollPoint(Point p) const;
    void drawRect(const Rect& dirty) override;
};

enum class BorderType { NoBorder, LineBorder, BezelBorder, GrooveBorder };

class ScrollView : public View {
public:
    static objc::Class cls();  // "NSScrollView"
    static std::shared_ptr<ScrollView> make(Rect frame = {});
    explicit ScrollView(objc::Class cls);

    static constexpr double kScrollerWidth = 15;

    std::shared_ptr<ClipView> contentView() const { return clip_; }
    std::shared_ptr<View> documentView() const { return clip_->documentView(); }
    // A table document brings its header, placed at once.
    void setDocumentView(const std::shared_ptr<View>& view);
    Size contentSize() const { return clip_->frame().size; }
    Rect documentVisibleRect() const { return clip_->documentVisibleRect(); }

    bool hasVerticalScroller() const { return hasVertical_; }
    void setHasVerticalScroller(bool on);
    bool hasHorizontalScroller() const { return hasHorizontal_; }
    void setHasHorizontalScroller(bool on);
    bool autohidesScrollers() const { return autohides_; }
    void setAutohidesScrollers(bool on);
    BorderType borderType() const { return border_; }
    void setBorderType(BorderType border);
    void tile();

    void resizeSubviewsWithOldSize(Size oldSize) override;
    void scrollWheel(const Event& event) override;
    void drawRect(const Rect& dirty) override;

protected:
    // Makes the clip view; a subclass's factory calls it as make() does.
    void installClip();

private:
    std::shared_ptr<ClipView> clip_;
    std::weak_ptr<View> header_;  // the header placed over a table document
    bool hasVertical_ = false, hasHorizontal_ = false, autohides_ = false;
    BorderType border_ = BorderType::NoBorder;
};

}  // namespace appkit
