#pragma once
// The rows of the tag strips (the message header's and the composer's). Each row is a flipped view
// that receives its row data (a dictionary keyed by tagging-window item identifiers: "Project",
// "Keywords", "Priority", "TickleDate", "Notes", "Calendar"; each value an array of no element or
// one) and draws those values as the message list's lozenge text at 11 points, inset by its
// padding. Rows never change tags and do not act on clicks (a press passes on to the strip behind).
//   HeaderTagItemView        every non-empty kind on its own line (the priority and date row)
//   HeaderKeywordsView       project lozenges on the first line, keyword lozenges on the next
//                            (as Gmail labels when showGmailLabels is on)
//   HeaderNotesTagItemView   the note on a pale yellow ground, drawn even without a note
// Heights come from the controllers (CorvaneDataDisplay::heightOfTagData); only the calendar row
// (HeaderCalendarItemsTagView.h) answers tileForWidth with a height of its own. Main thread.
#include <memory>
#include <optional>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Value.h"

// What the strip controllers adopt; no row sends either call, so neither needs an answer.
class HeaderTagItemViewDelegate {
public:
    virtual ~HeaderTagItemViewDelegate() = default;
    virtual void viewWasClicked(objc::Object* /*row*/) {}
    // The object the strip shows (the header strip's message).
    virtual std::shared_ptr<objc::Object> representedObject() const { return nullptr; }
};

// The row text's font size, the one the strips measure their rows with.
inline constexpr double kCVStripFontSize = 11.0;

class HeaderTagItemView : public appkit::View {
public:
    static objc::Class cls();  // "HeaderTagItemView", a subclass of NSView
    static std::shared_ptr<HeaderTagItemView> make(appkit::Rect frame,
                                                   std::weak_ptr<HeaderTagItemViewDelegate> delegate);
    explicit HeaderTagItemView(objc::Class cls);

    const ns::Dictionary& tagData() const { return tagData_; }
    // Keeps the data and marks the row for redrawing; the frame stays.
    virtual void setTagData(const ns::Dictionary& data);
    // The base has no height of its own: 0.
    virtual double tileForWidth(double /*width*/) { return 0; }

    double padding() const { return padding_; }
    void setPadding(double padding) { padding_ = padding; }
    const std::optional<appkit::Color>& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<appkit::Color> color) { backgroundColor_ = std::move(color); }
    std::shared_ptr<HeaderTagItemViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<HeaderTagItemViewDelegate> delegate) { delegate_ = std::move(delegate); }

    void drawRect(const appkit::Rect& dirty) override;
    // A press is not the row's: it reaches the strip and the host view behind it.
    std::shared_ptr<appkit::View> hitTest(appkit::Point pointInSuperview) override;

protected:
    // The fill behind the text (the bounds grown by a point on every side), when a colour is set.
    void drawBackground(const std::optional<appkit::Color>& color);
    // The text inset by the padding.
    void drawText(const appkit::AttributedString& text);
    bool hasData() const;

private:
    ns::Dictionary tagData_;
    double padding_ = 0;
    std::optional<appkit::Color> backgroundColor_;
    std::weak_ptr<HeaderTagItemViewDelegate> delegate_;
};

class HeaderKeywordsView : public HeaderTagItemView {
public:
    static objc::Class cls();  // "HeaderKeywordsView"
    static std::shared_ptr<HeaderKeywordsView> make(appkit::Rect frame,
                                                    std::weak_ptr<HeaderTagItemViewDelegate> delegate);
    explicit HeaderKeywordsView(objc::Class cls) : HeaderTagItemView(cls) {}

    bool showGmailLabels() const { return showGmailLabels_; }
    void setShowGmailLabels(bool on) { showGmailLabels_ = on; }
    void drawRect(const appkit::Rect& dirty) override;

private:
    bool showGmailLabels_ = false;
};

class HeaderNotesTagItemView : public HeaderTagItemView {
public:
    static objc::Class cls();  // "HeaderNotesTagItemView"
    static std::shared_ptr<HeaderNotesTagItemView> make(appkit::Rect frame,
                                                        std::weak_ptr<HeaderTagItemViewDelegate> delegate);
    explicit HeaderNotesTagItemView(objc::Class cls) : HeaderTagItemView(cls) {}

    // The pale yellow of the note's ground.
    static appkit::Color noteGroundColor();
    void drawRect(const appkit::Rect& dirty) override;
    // The note row keeps the release of a press for itself (it only logs it).
    std::shared_ptr<appkit::View> hitTest(appkit::Point pointInSuperview) override;
    void mouseUp(const appkit::Event& event) override;
};

// The first element of the row data's array under the key; null when absent or empty.
ns::Value CVStripFirstValue(const ns::Dictionary& data, const char* key);
