#pragma once
// The one field editor of every date field. Typing at the end of the text starts completion in
// the shared pop-up (which then writes the best suggestion, or the typed text, into the field);
// typing inside the text is plain. Tab and Shift-Tab move the focus without parsing; Return hands
// the whole text to the field's delegate.
//
// Terms: the completion range runs from 0 to the end of the text (to the start of marked text while
// an input method composes); the stem is its text.
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/TextView.h"
#include "src/controls/CVDateField.h"
#include "src/controls/DateSuggestion.h"

class _CVAutocompletingDateTextView : public appkit::TextView {
public:
    static objc::Class cls();  // "_CVAutocompletingDateTextView"
    // Made on first use with its field-editor flag set; never freed.
    static std::shared_ptr<_CVAutocompletingDateTextView> shared();
    explicit _CVAutocompletingDateTextView(objc::Class cls);

    std::shared_ptr<CVDateField> field() const;
    // Empty without a field or a delegate.
    std::vector<DateSuggestion> getCompletionsForStem(const std::string& stem) const;
    appkit::Range completionRange() const;
    std::string completionStem() const;

    // Puts a suggestion over [index, end of selection): with a date it is reported to the delegate,
    // without one it gets a trailing space and the user types on.
    void chooseCompletion(const DateSuggestion& suggestion, size_t index);
    void insertText_replacementRange_andBeginCompletion(const std::string& text, appkit::Range range, bool begin);
    void insertText_replacementRange(const std::string& text, appkit::Range range);
    void insertText(const std::string& text) override;
    bool handleCommand(const std::string& selector) override;

private:
    void plainInsert(const std::string& text, appkit::Range range);
};
