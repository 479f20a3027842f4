#pragma once
// A text view (class "NSTextView"): an attributed text with selected ranges (UTF-16), marked text
// of an input method, and layout queries, drawn with pango. It is flipped (lines run downwards).
// Keys become insertText and standard commands (Responder.h). A non-editable view still selects
// and copies; edits go through shouldChangeText/didChangeText.
//
// A window's field editor is a text view that edits one text field at a time: Return and Tab
// end the edit (the field takes the text and sends its action; Tab moves along the key-view loop),
// and giving up the focus ends it too.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/View.h"

namespace appkit {

class TextLayout;

class TextView : public View {
public:
    static objc::Class cls();  // "NSTextView"
    static std::shared_ptr<TextView> make(Rect frame = {});
    explicit TextView(objc::Class cls);
    ~TextView() override;

    bool isFlipped() const override { return true; }

    std::string string() const { return text_.string(); }
    void setString(const std::string& text);
    const AttributedString& textStorage() const { return text_; }
    void setAttributedString(const AttributedString& text);
    size_t length() const { return text_.length(); }

    const Font& font() const { return font_; }
    void setFont(const Font& font);
    const Color& textColor() const { return textColor_; }
    void setTextColor(const Color& color) { textColor_ = color; }
    const Color& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const Color& color) { backgroundColor_ = color; }
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool on) { drawsBackground_ = on; }
    bool isEditable() const { return editable_; }
    void setEditable(bool on) { editable_ = on; }
    bool isSelectable() const { return selectable_ || editable_; }
    void setSelectable(bool on) { selectable_ = on; }

    // ---- Size ------------------------------------------------------------------------------------
    Size minSize() const { return minSize_; }
    void setMinSize(Size s) { minSize_ = s; }
    Size maxSize() const { return maxSize_; }
    void setMaxSize(Size s) { maxSize_ = s; }
    bool isVerticallyResizable() const { return verticallyResizable_; }
    void setVerticallyResizable(bool on) { verticallyResizable_ = on; }
    bool isHorizontallyResizable() const { return horizontallyResizable_; }
    void setHorizontallyResizable(bool on) { horizontallyResizable_ = on; }
    // Lines wrap at the view's width (less the padding) when the container tracks it.
    bool widthTracksTextView() const { return widthTracksView_; }
    void setWidthTracksTextView(bool on) { widthTracksView_ = on; }
    static constexpr double kLinePadding = 5;
    // Grows (or shrinks) the height to the text's, within min and max size, when vertically resizable.
    void sizeToFit();
    void resizeSubviewsWithOldSize(Size oldSize) override;

    // ---- Selection ---------------------------------------------------------------------------------
    // Never empty: an insertion point is a range of length 0. Ranges are kept sorted, clamped to the
    // text and not overlapping.
    const std::vector<Range>& selectedRanges() const { return selected_; }
    void setSelectedRanges(std::vector<Range> ranges);
    Range selectedRange() const { return selected_.front(); }
    void setSelectedRange(Range range) { setSelectedRanges({range}); }
    void selectAll();
    // Marked text (an input method's composition), replaced by the next insertText.
    Range markedRange() const { return marked_; }
    bool hasMarkedText() const { return marked_.location != NotFound; }
    void setMarkedText(const std::string& text, Range selectedWithin);
    void unmarkText();

    // ---- Layout queries ------------------------------------------------------------------------------
    // In the view's (flipped) coordinates.
    Rect rectForCharacterRange(Range range) const;
    size_t characterIndexForPoint(Point pointInView) const;
    // The range's first line rectangle on the screen, as input methods ask.
    Rect firstRectForCharacterRange(Range range) const;
    Size textSize() const;
    // The rectangle the laid-out text takes, from the top left (as the layout manager's used rect).
    Rect usedRect() const { return Rect{{0, 0}, textSize()}; }
    // Scrolls the enclosing scroll view (if any) so that the range is visible.
    void scrollRangeToVisible(Range range);

    // ---- Editing -------------------------------------------------------------------------------------
    // Replaces the selection (or marked text) with the text; beeps when not editable.
    void insertText(const std::string& text) override;
    // Replaces a range, as an edit (asks shouldChangeText, then tells didChangeText).
    bool replaceCharactersInRange(Range range, const std::string& text);
    // The same with attributed text, kept as it is (attachments included).
    bool replaceCharactersInRange(Range range, const AttributedString& text);
    // Plain text with the view's typing attributes (its font and text colour).
    AttributedString typingAttributedString(const std::string& text) const { return styled(text); }
    bool handleCommand(const std::string& selector) override;
    void keyDown(const Event& event) override;
    void mouseDown(const Event& event) override;
    bool acceptsFirstResponder() const override { return isSelectable(); }
    bool resignFirstResponder() override;
    std::function<bool(Range, const std::string&)> shouldChangeText;
    std::function<void()> didChangeText;
    std::function<void()> didChangeSelection;

    // ---- Field editor ---------------------------------------------------------------------------------
    bool isFieldEditor() const { return fieldEditor_; }
    void setFieldEditor(bool on) { fieldEditor_ = on; }
    std::shared_ptr<View> fieldEditorClient() const { return client_.lock(); }
    void setFieldEditorClient(const std::shared_ptr<View>& client) { client_ = client; }

    void drawRect(const Rect& dirty) override;
    // Text is edited under the I-beam.
    void resetCursorRects() override { addCursorRect(bounds(), Cursor::IBeam); }

private:
    AttributedString styled(const std::string& text) const;
    const TextLayout& layout() const;
    void invalidateLayout();
    void moveSelection(long delta, bool extend);
    double containerWidth() const;

    AttributedString text_;
    Font font_ = Font::fontWithName("Helvetica", 12);
    Color textColor_ = Color::blackColor();
    Color backgroundColor_ = Color::whiteColor();
    bool drawsBackground_ = true;
    bool editable_ = true;
    bool selectable_ = true;
    Size minSize_;
    Size maxSize_{1e7, 1e7};
    bool verticallyResizable_ = true;
    bool horizontallyResizable_ = false;
    bool widthTracksView_ = true;
    std::vector<Range> selected_{Range{0, 0}};
    Range marked_{NotFound, 0};
    bool fieldEditor_ = false;
    std::weak_ptr<View> client_;
    mutable std::unique_ptr<TextLayout> layout_;
    mutable double layoutWidth_ = -2;
};

}  // namespace appkit
