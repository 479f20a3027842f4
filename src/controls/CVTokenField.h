#pragma once
// A one-line field whose value is an ordered list of short strings, the tokens, each drawn as a
// lozenge. It edits through one field editor shared by every token field (_CVTokenTextView), asks
// its optional delegate for completions, colours, styles and per-token menus, and tells it when the
// user changed the list.
//
// The list is held as a shared immutable array: setting the array object the field already holds
// changes nothing, an equal array in another object rebuilds the displayed value.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/CharacterSet.h"

class CVTokenField;
class _CVTokenTextView;

using CVTokenArray = std::shared_ptr<const std::vector<std::string>>;
CVTokenArray CVMakeTokenArray(std::vector<std::string> tokens);

namespace appkit {
class TextLayout;
}

// A row of tokens as a text wraps at a width: its characters, its top and height (top down).
struct CVTokenRow {
    appkit::Range range;
    double top = 0, height = 0;
};
std::vector<CVTokenRow> CVTokenRowsOf(const appkit::AttributedString& text, const appkit::TextLayout& layout);

// Every method is optional: an answer of nullopt stands for a delegate that does not implement it
// (no completions, every token accepted, no token menu, default colour, style 0).
class CVTokenFieldDelegate {
public:
    virtual ~CVTokenFieldDelegate() = default;
    virtual std::optional<std::vector<std::string>> tokenField_completionsForSubstring(CVTokenField&,
                                                                                       const std::string&) {
        return std::nullopt;
    }
    virtual void tokenField_didChangeTokens(CVTokenField&, const CVTokenArray&) {}
    virtual void tokenField_willChangeTokens(CVTokenField&, const CVTokenArray&) {}
    virtual std::optional<bool> tokenField_shouldAddToken_atIndex(CVTokenField&, const std::string&, size_t) {
        return std::nullopt;
    }
    // An implemented answer may be a null menu: then no menu shows.
    virtual std::optional<std::shared_ptr<appkit::Menu>> tokenField_menuForToken_atIndex(CVTokenField&,
                                                                                         const std::string&, size_t) {
        return std::nullopt;
    }
    virtual std::optional<appkit::Color> tokenField_colorForToken(CVTokenField&, const std::string&) {
        return std::nullopt;
    }
    virtual std::optional<uint64_t> tokenField_styleForToken(CVTokenField&, const std::string&) { return std::nullopt; }
    // Informal: told after the field took or gave up the focus.
    virtual void controlDidBecomeFirstResponder(CVTokenField&) {}
    virtual void controlDidResignFirstResponder(CVTokenField&) {}
};

// The field's cell: it lends every token field the one shared field editor.
class CVTokenFieldCell {
public:
    std::shared_ptr<_CVTokenTextView> fieldEditorForView(appkit::View* view) const;
    // The standard set-up, then the 11-point system font.
    void setUpFieldEditorAttributes(_CVTokenTextView& editor) const;
    // Loads the field's tokens and puts the caret after the last one, whatever was asked.
    void selectWithFrame(CVTokenField& field, _CVTokenTextView& editor) const;
    const ns::CharacterSet& tokenizingCharacterSet() const { return tokenizingCharacterSet_; }
    void setTokenizingCharacterSet(ns::CharacterSet set) { tokenizingCharacterSet_ = std::move(set); }

private:
    ns::CharacterSet tokenizingCharacterSet_;
};

class CVTokenField : public appkit::TextField {
public:
    static objc::Class cls();  // "CVTokenField"
    static std::shared_ptr<CVTokenField> make(appkit::Rect frame = {});
    explicit CVTokenField(objc::Class cls);

    CVTokenArray tokenArray() const { return tokenArray_; }
    void setTokenArray(CVTokenArray tokens);
    CVTokenArray objectValue() const { return tokenArray(); }
    void setObjectValue(CVTokenArray tokens) { setTokenArray(std::move(tokens)); }
    const ns::CharacterSet& tokenizingCharacterSet() const { return tokenizingCharacterSet_; }
    void setTokenizingCharacterSet(ns::CharacterSet set) { tokenizingCharacterSet_ = std::move(set); }
    CVTokenFieldCell& cell() { return cell_; }
    std::shared_ptr<CVTokenFieldDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<CVTokenFieldDelegate>& d) { delegate_ = d; }
    // The displayed value: one token per list entry, no colour, style 0.
    const appkit::AttributedString& attributedStringValue() const { return displayValue_; }

    bool textShouldBeginEditing() const { return true; }
    bool textShouldEndEditing() const { return true; }

    // Called by the field editor while it edits this field.
    bool shouldAddToken_atTokenIndex(const std::string& token, size_t index);
    void textView_didChangeTokens(_CVTokenTextView& editor, CVTokenArray tokens);
    std::shared_ptr<appkit::Menu> textView_menuForToken_atIndex(_CVTokenTextView& editor, const std::string& token,
                                                                size_t index);
    // Stores the list and rebuilds the displayed value without touching the editor.
    void _setTokenArray(CVTokenArray tokens);

    std::shared_ptr<appkit::TextView> fieldEditorForEditing() override;
    void didLoadFieldEditor(appkit::TextView& editor) override;
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    std::shared_ptr<appkit::Menu> menuForEvent(const appkit::Event& event) override;
    void drawRect(const appkit::Rect& dirty) override;
    // Puts the editor on the row of its caret before it draws.
    void viewWillDraw() override;
    // Whether the shared editor is editing this field now.
    bool isBeingEdited() const;
    // What the field shows: its tokens wrap into rows and it shows one whole row (the caret's while
    // it is edited, else the first), never a row cut by its border; "+n" at its right end counts the
    // tokens on the rows not shown ("…" for typed text only). The mark, empty when all shows.
    std::string hiddenMark() const;
    // The tokens of the row shown.
    std::vector<std::string> shownTokens() const;

private:
    struct Shown {
        appkit::AttributedString text;  // the value, or the editor's text while edited
        std::vector<CVTokenRow> rows;
        size_t row = 0;
        appkit::Rect box;  // the rows' box in the field: the editor's frame
    };
    // The rows as they are laid out now (in the editor's width, less the mark's room when there is
    // more than one row).
    Shown shown() const;
    // The rectangle the value is drawn in when the field is not being edited.
    appkit::Rect valueRect() const;
    CVTokenArray tokenArray_ = CVMakeTokenArray({});
    ns::CharacterSet tokenizingCharacterSet_;
    CVTokenFieldCell cell_;
    std::weak_ptr<CVTokenFieldDelegate> delegate_;
    appkit::AttributedString displayValue_;
};

// Tokens inside attributed strings: the number of token characters inside the range (the token
// index of position i is the count over (0, i)), and the title of the token at an index.
size_t countOfCVTokensInRange(const appkit::AttributedString& text, appkit::Range range);
std::optional<std::string> tokenStringAtIndex(const appkit::AttributedString& text, size_t index);
