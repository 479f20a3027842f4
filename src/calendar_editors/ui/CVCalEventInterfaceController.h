#pragma once
// The event editor: edits a copy of one linked event (title, start, end, all-day, calendar, alarm)
// and hands back the very event it was given while nothing changed. Every date edit goes straight
// into the copy; an end that a new start passes is moved to the start.
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar_editors/ui/CVCalItemInterfaceController.h"

class CVCalEventInterfaceController : public CVCalItemInterfaceController {
public:
    static objc::Class cls();  // "CVCalEventInterfaceController"
    explicit CVCalEventInterfaceController(objc::Class cls) : CVCalItemInterfaceController(cls) {}
    ~CVCalEventInterfaceController() override;

    static std::shared_ptr<CVCalEventInterfaceController> initWithDelegate(
        const std::shared_ptr<CVCalItemInterfaceControllerDelegate>& delegate, const CVCalendarEventRef& event);

    std::string nibName() const override { return "CVCalEventViews"; }
    void awakeFromNib() override;

    CVCalendarEventRef currentEvent() const { return currentEvent_; }
    const CVCalendarEventRef& originalEvent() const { return originalEvent_; }
    CVCalendarItemPtr representedObject() const override { return currentEvent_; }
    void setRepresentedObject(const CVCalendarItemPtr& item) override;
    CVCalendarItemPtr currentItem() const override { return currentEvent_; }
    CVCalendarItemPtr item() const override;
    bool isEvent() const override { return true; }
    std::vector<std::shared_ptr<appkit::MenuItem>> menuItemsForGroupedCalendars() const override;
    void changesWillBeSaved() override;
    void updateRemoteStoreIfNecessary() override;
    std::string headerString() const override;

    // Sets the working copy's date by key ("startDate", "endDate"), as the pickers do; a new start
    // runs the start observation.
    void setEventDate(const std::string& key, ns::Date date);
    void setAllDay(bool on);
    static std::string viewEventLabel();

    ns::Value valueForKey(const std::string& key) const override;

    // ---- Actions ----
    void showStartCalendar(objc::Object* sender);
    void showEndCalendar(objc::Object* sender);
    void startPickerDateSelected(objc::Object* sender);
    void endPickerDateSelected(objc::Object* sender);
    void viewEventExternally(objc::Object* sender);
    void deleteEvent(objc::Object* sender);
    void editEventInPopupWindow(objc::Object* sender);
    void allDayClicked(objc::Object* sender);
    void textPickerChanged(objc::Object* sender);

    std::shared_ptr<appkit::DatePicker> calendarTimePicker;
    std::shared_ptr<appkit::TextField> calendarWindowLabel;
    std::shared_ptr<appkit::Button> allDayCheckbox;

protected:
    void takeTitleFromField() override;

private:
    void observeOwnKeys();
    void startDateDidChange();
    void showDates();
    void allDayDidChange();
    void pickerSelected(objc::Object* sender, const std::string& key);
    void showPicker(objc::Object* sender, const std::string& key, long labelTag, const std::string& action);
    CVCalendarEventRef currentEvent_;
    CVCalendarEventRef originalEvent_;
    std::vector<uint64_t> ownObservations_;
};
