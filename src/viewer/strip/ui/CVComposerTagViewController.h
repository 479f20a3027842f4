#pragma once
// The composer's tag strip: across the compose window between the header fields and the body, the
// tags the draft will carry (the same rows as the header strip) with the colour swatch and the
// switch that sends the tags inside the outgoing message. Without tags it shrinks to one line: the
// tag icon and "CLICK_TO_ADD_TAGS_LABEL". A click anywhere on the strip sends corvaneTogglePanel:
// (sender: the strip view) to the document editor, the composer hook that owns the controller and
// keeps every change on the compose back end; the controller writes no tags itself.
//
// tileForWidth(W), points, y up from the strip's bottom; avail = W − 24:
//   with tags: switch (48, 3, avail − 50, 16) sized to fit; divider (48, 21, 150, 1); note row
//   (50, y, avail − 50, (t + 2·padding) × 1.1 + 15); calendar row (50, y, avail − 50, 18 per
//   sub-row); keyword row (50, y, (avail − 50) / 2, band) beside the priority row at the right;
//   5 points above the band the top; swatch (avail + 2, top − 21, 16, 16); icon (25, top − 23).
//   without tags (none, or only "corvaneComposerOptions"): 25 high, icon (25, 2), the label.
// On hosts 10.10 on, each tiling leaves exactly one tracking area of the controller over the strip
// (entering pushes the arrow cursor, leaving pops it). An unchanged width without new data answers
// the last height and moves nothing. Main thread.
#include <memory>
#include <optional>

#include "platform/appkit/Button.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/Responder.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TrackingArea.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "src/controls/ColorButton.h"
#include "src/viewer/strip/ui/CVComposerStripViews.h"
#include "src/viewer/strip/ui/HeaderCalendarItemsTagView.h"
#include "src/viewer/strip/ui/HeaderTagItemView.h"

class CVComposerTagViewController : public appkit::Responder, public HeaderTagItemViewDelegate {
public:
    static objc::Class cls();  // "CVComposerTagViewController", a subclass of NSResponder
    // Builds every view once; the editor (not retained) receives the strip's actions.
    static std::shared_ptr<CVComposerTagViewController> make(objc::Object* documentEditor);
    explicit CVComposerTagViewController(objc::Class cls) : appkit::Responder(cls) {}
    // Stops observing, takes the strip out of its superview.
    ~CVComposerTagViewController() override;

    objc::Object* documentEditor() const { return documentEditor_.lock().get(); }
    const std::shared_ptr<CVComposerTagsView>& view() const { return view_; }
    const ns::Dictionary& tagDictionary() const { return tagData_; }
    // Takes new tags (none counts as empty); equal tags, once the due-date state and an empty
    // keyword list are dropped, change nothing.
    void setTagDictionary(const std::optional<ns::Dictionary>& tags);
    double tileForWidth(double width);
    // Hosts before 10.11: puts the strip into the container and follows its size.
    void addToView(const std::shared_ptr<appkit::View>& container);
    void viewDidResize();
    void removeViews();
    // The strip's action: the document editor's corvaneTogglePanel: with the strip as sender.
    void stripClicked();
    void mouseEntered(const appkit::Event& event) override;
    void mouseExited(const appkit::Event& event) override;

    const std::shared_ptr<HeaderKeywordsView>& keywordView() const { return keywordView_; }
    const std::shared_ptr<HeaderTagItemView>& priorityView() const { return priorityView_; }
    const std::shared_ptr<HeaderNotesTagItemView>& notesView() const { return notesView_; }
    const std::shared_ptr<HeaderCalendarItemsTagView>& calItemsView() const { return calItemsView_; }
    const std::shared_ptr<ColorButton>& colorView() const { return colorView_; }
    const std::shared_ptr<appkit::ImageView>& tagIconView() const { return tagIconView_; }
    const std::shared_ptr<appkit::TextField>& clickToTagLabel() const { return clickToTagLabel_; }
    const std::shared_ptr<appkit::Button>& includeTagsInSentMessageSwitch() const { return switch_; }
    const std::shared_ptr<CVColourBackgroundView>& optionsDividerView() const { return divider_; }
    const std::shared_ptr<appkit::LayoutConstraint>& heightConstraint() const { return heightConstraint_; }
    const std::shared_ptr<appkit::TrackingArea>& trackingArea() const { return trackingArea_; }
    bool needRetiling() const { return needRetiling_; }
    void setNeedRetiling(bool on) { needRetiling_ = on; }
    double lastTiledWidth() const { return lastTiledWidth_; }
    double lastTiledHeight() const { return lastTiledHeight_; }

private:
    void build();

    std::weak_ptr<objc::Object> documentEditor_;
    std::shared_ptr<CVComposerTagsView> view_;
    ns::Dictionary tagData_;
    bool hasTagData_ = false;
    std::shared_ptr<HeaderKeywordsView> keywordView_;
    std::shared_ptr<HeaderTagItemView> priorityView_;
    std::shared_ptr<HeaderNotesTagItemView> notesView_;
    std::shared_ptr<HeaderCalendarItemsTagView> calItemsView_;
    std::shared_ptr<ColorButton> colorView_;
    std::shared_ptr<appkit::ImageView> tagIconView_;
    std::shared_ptr<appkit::TextField> clickToTagLabel_;
    std::shared_ptr<appkit::Button> switch_;
    std::shared_ptr<CVColourBackgroundView> divider_;
    std::shared_ptr<appkit::LayoutConstraint> heightConstraint_;
    std::shared_ptr<appkit::TrackingArea> trackingArea_;
    ns::ScopedObserver containerObserver_;
    bool needRetiling_ = false;
    double lastTiledWidth_ = 0;
    double lastTiledHeight_ = 0;
};
