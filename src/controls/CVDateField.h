#pragma once
// A one-line field for a date typed in words or figures. It knows nothing about dates: it asks its
// delegate for the suggestions of the typed text, and reports a chosen date, or on Return the
// typed text, back to it. It edits through one field editor shared by every date field
// (_CVAutocompletingDateTextView); the pop-up is _CVDateCompletionWindowController.
//
// The typed text is transient: ending the edit (Tab, a click elsewhere) keeps no value and sends
// no action.
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/TextField.h"
#include "platform/foundation/Date.h"
#include "src/controls/DateSuggestion.h"

class CVDateField;
class _CVAutocompletingDateTextView;

class CVAutocompletingDateFieldDelegate {
public:
    virtual ~CVAutocompletingDateFieldDelegate() = default;
    // The suggestions of the stem, in the order they are listed.
    virtual std::vector<DateSuggestion> autocompletingDateField_completionsForSubstring(CVDateField& field,
                                                                                        const std::string& stem) = 0;
    virtual void autocompletingDateField_didCompleteDate(CVDateField& field, ns::Date date) = 0;
    // True when the delegate understood and used the whole typed text.
    virtual bool autocompletingDateField_didParseText(CVDateField& field, const std::string& text) = 0;
    // Declared for the follow-up item, which takes the object as its date; the field never sends it.
    virtual void completionEditor_didCompleteWithObject(appkit::TextView& editor, ns::Date object) = 0;
};

// The field's cell: it lends every date field the one shared field editor.
class CVDateFieldCell {
public:
    std::shared_ptr<_CVAutocompletingDateTextView> fieldEditorForView(appkit::View* view) const;
};

class CVDateField : public appkit::TextField {
public:
    static objc::Class cls();  // "CVDateField"
    static std::shared_ptr<CVDateField> make(appkit::Rect frame = {});
    explicit CVDateField(objc::Class cls);

    std::shared_ptr<CVAutocompletingDateFieldDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<CVAutocompletingDateFieldDelegate>& d) { delegate_ = d; }
    CVDateFieldCell& cell() { return cell_; }

    void awakeFromNib();
    bool textShouldBeginEditing() const { return true; }
    bool textShouldEndEditing() const { return true; }
    // False without a delegate.
    bool askDelegateToParseText(const std::string& text);

    std::shared_ptr<appkit::TextView> fieldEditorForEditing() override;
    void didLoadFieldEditor(appkit::TextView& editor) override;

private:
    CVDateFieldCell cell_;
    std::weak_ptr<CVAutocompletingDateFieldDelegate> delegate_;
    std::string valueBeforeEditing_;
};
