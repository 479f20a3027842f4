#pragma once
// The content view of the tagging bubble: stacks the window item views from the top down in view
// order, all as wide as the widest, sizes the window around them keeping its top edge (and its
// bottom edge on the visible screen area), and draws a thin line above the clear-all item.
#include <memory>
#include <vector>

#include "src/controls/CVTaggingWindowInterface.h"
#include "src/viewer/ui/CVColourBackgroundView.h"

class CVItemView;

class CVPopWindowContentView : public CVColourBackgroundView, public CVTilingView {
public:
    static objc::Class cls();  // "CVPopWindowContentView"
    static std::shared_ptr<CVPopWindowContentView> make(appkit::Rect frame = {});
    explicit CVPopWindowContentView(objc::Class cls);

    bool isFlipped() const override { return true; }
    // The item views in view order. Views with one view order keep their subview order.
    std::vector<std::shared_ptr<CVItemView>> orderedSideBarViews() const;
    void tile() override;
    // Passes the flag on to the window's delegate (the bubble controller).
    void setNeedsTiling(bool on) override;
    // The stack's natural size with 10-point margins above and below.
    appkit::Size tiledSize() const;
    void drawRect(const appkit::Rect& dirty) override;
};
