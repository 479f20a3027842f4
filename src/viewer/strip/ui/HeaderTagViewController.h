#pragma once
// The tag strip of one message header: a band below the header fields with the message's project
// and keywords, priority and follow-up date, linked events and to-dos and note (tag icon at the
// left), and a vertical colour bar along the header's left edge in the message's colour.
//
// The host hooks make one controller per header, hand it each message shown (or set the tag data
// and fill the rows themselves), ask tileForFrame at each layout and give it the header view with
// addViewsTo. The strip is in the container only while there are tags; the colour bar from the
// first addViewsTo until removeViews (a message without tags still gets its bar).
//
// tileForFrame(F), F the header's frame, in points; the strip is not flipped, so rows stack up
// from its bottom: note, calendar rows, then the keyword row (left half) beside the priority row.
//   W = F.width − inset − 50 (inset: before 10.9, the sender image's width + 10 when details are
//   hidden); note row (25, h, W − 25, (t + 2·padding) × 1.1); calendar row (25, h, W − 25, 18 per
//   sub-row); keyword/priority band the taller of the two; strip (25, F.height − 1 + d, W, h + 5),
//   d = 0 with details shown else 4; icon (0, h − 18, 27, 19); colour bar (0, 0, 16, F.height + h + 15).
// Equal frames answer the previous height without touching a view; new tag data empties that cache.
// Notes are laid out from their first 64 KB, so a hostile header cannot stall the viewer. Main thread.
#include <memory>
#include <optional>

#include "platform/appkit/Color.h"
#include "platform/appkit/TableView.h"
#include "platform/foundation/Value.h"
#include "src/viewer/strip/ui/HeaderCalendarItemsTagView.h"
#include "src/viewer/strip/ui/HeaderTagItemView.h"
#include "src/viewer/ui/CVColourBackgroundView.h"

// The strip's view: two grey lines along its top and bottom edges over the background view.
class HeaderTagView : public CVColourBackgroundView {
public:
    static objc::Class cls();  // "HeaderTagView", a subclass of CVColourBackgroundView
    static std::shared_ptr<HeaderTagView> make(appkit::Rect frame = {});
    explicit HeaderTagView(objc::Class cls) : CVColourBackgroundView(cls) {}
    static appkit::Color lineColour() { return appkit::Color::calibratedWhite(0.75); }
    void drawRect(const appkit::Rect& dirty) override;
};

// The rows' data of one message (a host message answering the tag methods).
struct CVStripRowData {
    ns::Dictionary keywords, priority, notes, calendar;
};

// The tag keys that never show in a strip: colour, composer option, due-date state, and an empty
// keyword list.
ns::Dictionary CVStripFilteredTagData(const ns::Dictionary& tags);
// A note as its row shows it: "📔 " and the note's first 64 KB (cut on a character boundary).
std::string CVStripNoteText(const std::string& note);
inline constexpr size_t kCVStripNoteLayoutLimit = 64 * 1024;

class HeaderTagViewController : public HeaderTagItemViewDelegate,
                                public std::enable_shared_from_this<HeaderTagViewController> {
public:
    // headerDisplay: the host's header display object of hosts before 10.9 (none later).
    static std::shared_ptr<HeaderTagViewController> make(const std::shared_ptr<objc::Object>& headerDisplay = nullptr);
    explicit HeaderTagViewController(const std::shared_ptr<objc::Object>& headerDisplay);
    // Takes the strip and the colour bar out of their container.
    ~HeaderTagViewController() override;
    HeaderTagViewController(const HeaderTagViewController&) = delete;
    HeaderTagViewController& operator=(const HeaderTagViewController&) = delete;

    std::shared_ptr<objc::Object> headerController() const { return headerController_.lock(); }
    const std::shared_ptr<HeaderTagView>& view() const { return view_; }
    const std::shared_ptr<HeaderKeywordsView>& keywordView() const { return keywordView_; }
    const std::shared_ptr<HeaderTagItemView>& priorityView() const { return priorityView_; }
    const std::shared_ptr<HeaderNotesTagItemView>& notesView() const { return notesView_; }
    const std::shared_ptr<HeaderCalendarItemsTagView>& calItemsView() const { return calItemsView_; }
    const std::shared_ptr<appkit::ImageView>& tagIconView() const { return tagIconView_; }
    // The colour bar: the host's "ColorBackgroundView" (answering setBackgroundColor: and
    // backgroundColor), or a CVColourBackgroundView where the host has none.
    const std::shared_ptr<appkit::View>& colorView() const { return colorView_; }
    std::optional<appkit::Color> colorViewColour() const;
    void setColorViewColour(const std::optional<appkit::Color>& colour);

    // None until the first setTagData.
    const std::optional<ns::Dictionary>& tagData() const { return tagData_; }
    // Keeps the filtered copy; an equal one leaves everything (the layout cache too) as it was.
    void setTagData(const ns::Dictionary& tags);
    std::shared_ptr<objc::Object> representedObject() const override { return representedObject_; }
    // Shows the message: tag data, colour bar, rows (the same message again does nothing).
    void setRepresentedObject(const std::shared_ptr<objc::Object>& message);

    double tileForFrame(const appkit::Rect& frame);
    void addViewsTo(const std::shared_ptr<appkit::View>& container);
    void removeViews();

    appkit::Rect lastTiledFrame() const { return lastTiledFrame_; }
    double lastTiledHeight() const { return lastTiledHeight_; }

    // The rows' data and the bar's colour of a message, as every strip fills them.
    static CVStripRowData rowDataForMessage(objc::Object* message);
    static std::optional<appkit::Color> colourForMessage(objc::Object* message);
    // Gives each row its data (and the keyword row the Gmail-label mode).
    void fillRows(const CVStripRowData& rows, bool gmailLabels);
    // Brings colour bar, tag data and rows up to the message's tags, refilling the rows only when the
    // tag data changed. Answers whether anything changed, and whether the rows were refilled.
    struct Refresh {
        bool changed = false;
        bool rowsRefilled = false;
    };
    Refresh refreshForMessage(const std::shared_ptr<objc::Object>& message);

private:
    bool detailsShown() const;
    double senderImageInset() const;

    std::weak_ptr<objc::Object> headerController_;
    std::shared_ptr<HeaderTagView> view_;
    std::shared_ptr<HeaderKeywordsView> keywordView_;
    std::shared_ptr<HeaderTagItemView> priorityView_;
    std::shared_ptr<HeaderNotesTagItemView> notesView_;
    std::shared_ptr<HeaderCalendarItemsTagView> calItemsView_;
    std::shared_ptr<appkit::ImageView> tagIconView_;
    std::shared_ptr<appkit::View> colorView_;
    std::optional<ns::Dictionary> tagData_;
    std::shared_ptr<objc::Object> representedObject_;
    appkit::Rect lastTiledFrame_{};
    double lastTiledHeight_ = 0;
};
