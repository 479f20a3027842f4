#pragma once
// The view that fills a bubble window and draws its shape: an almost white translucent panel with
// rounded corners, a white rim and, on the side the window names, an arrow whose tip points at the
// bubble's anchor. It asks its window (a TagBubble) for the arrow side and location each time.
#include <memory>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/View.h"

class CVBubbleTheme : public appkit::View {
public:
    static constexpr double kArrowDepth = 10;
    static constexpr double kArrowHalfWidth = 10;
    static constexpr double kPanelRadius = 5;
    static constexpr double kRimInset = 1;
    static constexpr double kRimRadius = 3;
    static constexpr double kRimWidth = 2;

    static objc::Class cls();  // "CVBubbleTheme", a subclass of NSView
    static std::shared_ptr<CVBubbleTheme> make(appkit::Rect frame);
    explicit CVBubbleTheme(objc::Class cls) : appkit::View(cls) {}

    void drawRect(const appkit::Rect& dirty) override;
    // The outline of R with corner radius r and the arrow of the window's side at the location.
    appkit::BezierPath pathForRect(const appkit::Rect& rect, double radius, double arrowLocation) const;
    // The same for an explicit side (0 none, 1 left, 2 top, 3 right, 4 bottom).
    static appkit::BezierPath pathForRect(const appkit::Rect& rect, double radius, double arrowLocation, int side);
};
