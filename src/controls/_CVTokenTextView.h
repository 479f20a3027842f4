#pragma once
// The one field editor of every token field: tokens as attachment characters mixed with typed
// text that is not yet a token. It turns typed text into tokens (a tokenizing character, Return,
// Left arrow after a token, the end of editing), drives the completion pop-up while the user
// types, deletes whole tokens, copies and pastes tokens and reports every change of the token list
// to the field it edits (its delegate, the field editor's client).
//
// Terms: the caret is the selection's start; the run at the caret is the longest stretch without
// attachments around it; the completion range runs from the end of the last token before the caret
// to the caret (to the marked text's start while an input method composes); the stem is its text.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/TextView.h"
#include "src/controls/CVTokenField.h"

inline constexpr const char* CVKeywordTokensPasteboardType = "quenbry.keywordTokens";

class _CVTokenTextView : public appkit::TextView {
public:
    static objc::Class cls();  // "_CVTokenTextView"
    // Made on first use with its field-editor flag set; never freed.
    static std::shared_ptr<_CVTokenTextView> shared();
    explicit _CVTokenTextView(objc::Class cls);

    std::shared_ptr<CVTokenField> field() const;

    std::vector<std::string> tokenArray() const;
    // Replaces the whole text with tokens; typed text goes, nobody is told.
    void setTokenArray(const std::vector<std::string>& tokens);
    // One token character with the delegate's colour and style.
    appkit::AttributedString tokenForString(const std::string& title) const;
    std::vector<std::string> getCompletionsForStem(const std::string& stem) const;

    appkit::Range rangeForCompletion() const;
    appkit::Range completionRange() const;
    std::string completionStem() const;
    size_t countOfTokensInRange(appkit::Range range) const;

    // Typed text.
    void insertText(const std::string& text) override;
    // Styled text, with the range its input-replacement attribute names (empty: none).
    void insertAttributedText(const appkit::AttributedString& text, appkit::Range replacementRange = {});
    void insertText_replacementRange(const std::string& text, appkit::Range range);
    void insertText_replacementRange_andBeginCompletion(const std::string& text, appkit::Range range, bool begin);
    void insertTokenForText_replacementRange(const std::string& title, appkit::Range range);
    void abandonCompletion();
    void tokenizeRemainingText();

    bool handleCommand(const std::string& selector) override;
    bool resignFirstResponder() override;
    void copy();
    void cut();
    void paste();
    void pasteTokens();
    std::shared_ptr<appkit::Menu> menuForEvent(const appkit::Event& event) override;
    // Draws the rows of tokens that lie wholly in its visible bounds, each on its own: a field that
    // shows one row scrolls by whole rows and never shows one cut in half.
    void drawRect(const appkit::Rect& dirty) override;

    const appkit::TextAttributes& nibAttributes() const { return nibAttributes_; }
    void setNibAttributes(appkit::TextAttributes a) { nibAttributes_ = std::move(a); }

private:
    void reportTokens();
    void tokenizingCharacterTyped();
    void tokenPaste(const std::vector<std::string>& titles);
    void standardInsert(const std::string& text, appkit::Range range);
    bool inTokenizingSet(const std::string& text) const;
    void deleteBackward();
    void moveLeft();
    void insertNewline();
    bool isTokenAt(size_t index) const;

    appkit::TextAttributes nibAttributes_;
};
