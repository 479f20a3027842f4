#pragma once
// The lozenge cells: text-attachment cells that draw one tag inside a line of attributed text — a
// keyword (plain, Gmail label or Finder tag), a project (a dot in its colour and its name), or a
// priority or follow-up date (a label with a colour swatch). Each cell fits its width to the room
// left on its line and, when the items after it will not fit, shows how many are left ("+2").
// In the host's classic message list (not its rich layout) the cells shrink their fonts and clamp
// their height to the table's rows.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Geometry.h"
#include "platform/appkit/FittedAttachmentCell.h"
#include "platform/foundation/Value.h"

class CVTagTextAttachmentCell : public appkit::FittedAttachmentCell {
public:
    // The cell text attributes of one font size: the host's list font (or the system font of the
    // size) in black and in white, and the bold system font one point smaller for count texts.
    struct Attributes {
        appkit::TextAttributes normal;
        appkit::TextAttributes highlightNormal;
        appkit::TextAttributes identifierBold;
    };
    // Cached per size; rebuilt when forced or when the host's "MessageListFont" changed. Any thread.
    static Attributes attributesForFontSize(double size, bool recache = false);

    virtual std::string label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }
    virtual std::optional<appkit::Color> color() const { return color_; }
    void setColor(std::optional<appkit::Color> color) { color_ = std::move(color); }
    int64_t count() const { return count_; }
    void setCount(int64_t count) { count_ = count; }
    int64_t countItemsInString() const { return countItemsInString_; }
    void setCountItemsInString(int64_t n) { countItemsInString_ = n; }
    int64_t index() const { return index_; }
    void setIndex(int64_t index) { index_ = index; }
    const ns::Value& value() const { return value_; }
    void setValue(ns::Value value) { value_ = std::move(value); }
    double fontSize() const { return fontSize_; }
    void setFontSize(double size) { fontSize_ = size; }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool on) { highlighted_ = on; }

    // The nominal size given at creation.
    appkit::Size cellSize() const override { return size_; }
    void setCellSize(appkit::Size size) { size_ = size; }
    // The label, its count ("×3") and the overflow marker, as a listing shows the lozenge.
    std::string accessibilityText() const override;
    // Two points below the default.
    appkit::Point cellBaselineOffset() const override { return {0, -2}; }

    // Whether drawing into the view is drawing into the host's classic list: the document view of
    // its enclosing scroll view is a "MailTableView" and the host's "RichMessageList" is off.
    static bool isInClassicList(appkit::View* view);
    // The frame a draw uses: in the classic list its height is clamped to the table's row height;
    // the keyword looks keep their top edge (their origin moves by the height removed).
    appkit::Rect frameForDrawing(const appkit::Rect& frame, appkit::View* view) const;
    // The count box text: "2"…"9", "+" from 10 on; empty for a count of 1.
    static std::string countText(int64_t count);

protected:
    virtual bool keepsTopEdgeWhenClamped() const { return false; }
    // The label laid out with the given attributes: its text and its height.
    static double labelHeight(const std::string& label, const appkit::TextAttributes& attributes);

private:
    std::string label_;
    std::optional<appkit::Color> color_;
    int64_t count_ = 1;
    int64_t countItemsInString_ = 1;
    int64_t index_ = 0;
    ns::Value value_;
    double fontSize_ = 0;
    bool highlighted_ = false;
    appkit::Size size_{};
};

// Cells of strings that may overflow: the number of items after this one when it is the last that
// fits on its line, else −1 (rewritten at every layout pass).
class CVOverflowingTagCell : public CVTagTextAttachmentCell {
public:
    int64_t remainingItemCount() const { return remainingItemCount_; }
    void setRemainingItemCount(int64_t n) { remainingItemCount_ = n; }
    // "+" and the remaining count in decimal; empty while no marker is shown.
    std::string markerText() const { return remainingItemCount_ >= 0 ? "+" + std::to_string(remainingItemCount_) : ""; }
    // Whether the cell shows the marker alone, itself counted in it: the room left beside the
    // marker would show no letter of its label, only an ellipsis.
    bool showsMarkerOnly() const { return markerOnly_; }

protected:
    // The overflow step of the frame rule: takes the rest of the line when the items after this one
    // will not fit beside it.
    appkit::Rect fitWithOverflow(const appkit::Rect& lineFragment, appkit::Point glyphPosition);
    // Draws the marker alone at the frame's left, when the cell shows nothing else.
    bool drawMarkerOnly(const appkit::Rect& frame, const appkit::TextAttributes& attributes);

private:
    int64_t remainingItemCount_ = -1;
    bool markerOnly_ = false;
};

class CVKeywordTextAttachmentCell : public CVOverflowingTagCell {
public:
    appkit::Rect cellFrameForTextContainer(const appkit::Rect& lineFragment, appkit::Point glyphPosition,
                                           size_t characterIndex) override;
    void drawWithFrame(const appkit::Rect& frame, appkit::View* controlView) override;

protected:
    bool keepsTopEdgeWhenClamped() const override { return true; }
    // The label's attributes and font for this look.
    virtual appkit::TextAttributes labelAttributes(bool inClassicList) const;
};

class CVGmailLabelTextAttachmentCell : public CVKeywordTextAttachmentCell {
public:
    void drawWithFrame(const appkit::Rect& frame, appkit::View* controlView) override;

protected:
    appkit::TextAttributes labelAttributes(bool inClassicList) const override;
};

class CVFinderTagTextAttachmentCell : public CVKeywordTextAttachmentCell {
public:
    void drawWithFrame(const appkit::Rect& frame, appkit::View* controlView) override;

protected:
    appkit::TextAttributes labelAttributes(bool inClassicList) const override;
};

class CVProjectTextAttachmentCell : public CVOverflowingTagCell {
public:
    // The project manager's colour for the label, whatever was set.
    std::optional<appkit::Color> color() const override;
    appkit::Rect cellFrameForTextContainer(const appkit::Rect& lineFragment, appkit::Point glyphPosition,
                                           size_t characterIndex) override;
    void drawWithFrame(const appkit::Rect& frame, appkit::View* controlView) override;
};

class CVColoredTextAttachmentCell : public CVTagTextAttachmentCell {
public:
    appkit::Rect cellFrameForTextContainer(const appkit::Rect& lineFragment, appkit::Point glyphPosition,
                                           size_t characterIndex) override;
    void drawWithFrame(const appkit::Rect& frame, appkit::View* controlView) override;
};

// The priority's localised label and colour.
class CVPriorityTextAttachmentCell : public CVColoredTextAttachmentCell {
public:
    std::string label() const override;
    std::optional<appkit::Color> color() const override;
};

// The date's relative text (a string value shows as itself) and the due-date colour.
class CVTickleTextAttachmentCell : public CVColoredTextAttachmentCell {
public:
    std::string label() const override;
    std::optional<appkit::Color> color() const override;
};
