#pragma once
// The follow-up date row of the tagging window. A date comes from the autocompleting date field
// (a suggestion, or a typed offset such as "+3d", "-2w", "+1m"), from two quick-date buttons
// (tags 300 and 301, set by "defaultTickleDateButtons") or from a calendar in a small bubble beside
// the row; the clear button removes it, and with several messages cycles between each message's own
// date and no date for all.
#include <optional>

#include "platform/appkit/DatePicker.h"
#include "platform/foundation/Date.h"
#include "src/controls/CVDateField.h"
#include "src/controls/TagBubble.h"
#include "src/tagwindow/CVInterfaceItemController.h"

namespace appkit {
class TextField;
}

class CVTickleController : public CVInterfaceItemController, public CVAutocompletingDateFieldDelegate {
public:
    static objc::Class cls();  // "CVTickleController"
    explicit CVTickleController(objc::Class cls) : CVInterfaceItemController(cls) {}
    ~CVTickleController() override;

    std::string nibName() const override { return "TickleViews.nib"; }
    std::string tagDataKey() const override { return "corvaneDueDate"; }
    std::vector<std::string> tagDataKeys() const override { return {"corvaneDueDate", "corvaneDueDateState"}; }
    std::string identifier() const override { return "TickleDate"; }
    std::vector<std::string> observationKeyPaths() const override { return {"tickleDate"}; }

    const std::optional<ns::Date>& tickleDate() const { return tickleDate_; }
    void setTickleDate(std::optional<ns::Date> date);
    bool tickleDateIsMultiple() const { return tickleDateIsMultiple_; }
    ns::Value valueForKey(const std::string& key) const override;
    bool setValueForKey(const ns::Value& value, const std::string& key) override;

    void setTagData(const ns::Dictionary& tags) override;
    ns::Dictionary tagData() const override;
    void tagDataWasCleared() override;
    void configureWindowItem() override;
    void configurePaneItem() override {}
    void observeValueForKeyPath(const std::string& keyPath, const ns::KeyValueChange& change) override;
    void windowWillClose() override;
    void tileView(CVItemView& view) override;
    void awakeFromNib() override;

    void defaultButtonClicked(objc::Object* sender);
    void calendarDatePicked(objc::Object* sender);
    void clearTickleDate(objc::Object* sender);
    void showCalendar(objc::Object* sender);
    // The calendar bubble's frame and arrow side beside a button at S (screen coordinates), kept on
    // the first screen whose visible frame holds S's origin.
    static appkit::Rect calendarFrameForButton(appkit::Rect S, TagBubble& bubble);

    std::vector<DateSuggestion> autocompletingDateField_completionsForSubstring(CVDateField& field,
                                                                                const std::string& stem) override;
    void autocompletingDateField_didCompleteDate(CVDateField& field, ns::Date date) override;
    bool autocompletingDateField_didParseText(CVDateField& field, const std::string& text) override;
    void completionEditor_didCompleteWithObject(appkit::TextView& editor, ns::Date object) override;

    std::shared_ptr<appkit::DatePicker> textDatePicker;
    std::shared_ptr<appkit::TextField> noneMultiplePlaceHolder;
    std::shared_ptr<appkit::Button> deleteButton;
    std::shared_ptr<appkit::Button> wclearTickleDateButton;
    std::shared_ptr<appkit::Button> wpopupCalenderButton;
    std::shared_ptr<CVDateField> autoCompleteTextField;
    std::shared_ptr<TagBubble> calendarPopupWindow;
    std::shared_ptr<appkit::DatePicker> calendarDatePicker;

private:
    void closeCalendar();
    std::optional<ns::Date> tickleDate_;
    bool tickleDateIsMultiple_ = false;
};

// Calendar arithmetic of the follow-up item, in the local zone.
namespace CVTickleDates {
// "+3d", "+3 d", "-2w", "+1m" anywhere in the text (case-insensitive; the sign is required): the
// date moved from base (days, weeks, months clamped to the month's end), keeping its time of day;
// a count beyond 36525 either way counts as 36525.
std::optional<ns::Date> dateForTypedOffset(const std::string& text, ns::Date base);
// A quick-date entry {"Type", "Value"} counted from the start of now's day; nullopt for an
// unknown type.
ns::Date dateForQuickEntry(const ns::Dictionary& entry, ns::Date now);
// The title of a quick-date button for the entry.
std::string titleForQuickEntry(const ns::Dictionary& entry);
ns::Date addMonths(ns::Date date, int months);
}  // namespace CVTickleDates
