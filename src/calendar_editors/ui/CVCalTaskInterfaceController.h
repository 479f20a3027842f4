#pragma once
// The to-do editor: edits a copy of one linked to-do (title, completion, due date, calendar,
// reminder) and hands back the very to-do it was given while nothing changed. The due date is held
// apart from the copy (the presented date and whether there is one) until the editor saves.
#include <optional>

#include "src/calendar/CVCalendarTask.h"
#include "src/calendar_editors/ui/CVCalItemInterfaceController.h"

class CVCalTaskInterfaceController : public CVCalItemInterfaceController {
public:
    static objc::Class cls();  // "CVCalTaskInterfaceController"
    explicit CVCalTaskInterfaceController(objc::Class cls) : CVCalItemInterfaceController(cls) {}
    ~CVCalTaskInterfaceController() override;

    static std::shared_ptr<CVCalTaskInterfaceController> initWithDelegate(
        const std::shared_ptr<CVCalItemInterfaceControllerDelegate>& delegate, const CVCalendarTaskRef& task);

    std::string nibName() const override { return "CVCalTaskViews"; }
    void awakeFromNib() override;

    CVCalendarTaskRef currentTask() const { return currentTask_; }
    const CVCalendarTaskRef& originalTask() const { return originalTask_; }
    CVCalendarItemPtr representedObject() const override { return currentTask_; }
    void setRepresentedObject(const CVCalendarItemPtr& item) override;
    CVCalendarItemPtr currentItem() const override { return currentTask_; }
    CVCalendarItemPtr item() const override;
    std::vector<std::shared_ptr<appkit::MenuItem>> menuItemsForGroupedCalendars() const override;
    void changesWillBeSaved() override;
    void updateRemoteStoreIfNecessary() override;
    std::string headerString() const override;

    std::optional<ns::Date> presentedDueDate() const { return presentedDueDate_; }
    bool hasDueDate() const { return hasDueDate_; }
    bool isCompleted() const;
    void setIsCompleted(bool on);
    static std::string viewTaskLabel();

    ns::Value valueForKey(const std::string& key) const override;

    // ---- Actions ----
    void showCalendar(objc::Object* sender);
    void pickerDateSelected(objc::Object* sender);
    void viewTaskExternally(objc::Object* sender);
    void deleteTask(objc::Object* sender);
    void editTaskInPopupWindow(objc::Object* sender);
    void completedCheckboxClicked(objc::Object* sender);

    std::shared_ptr<appkit::Button> completedCheckbox;
    std::shared_ptr<appkit::DatePicker> dueDateTextPicker;

protected:
    void takeTitleFromField() override;

private:
    void showPresentedDueDate();
    CVCalendarTaskRef currentTask_;
    CVCalendarTaskRef originalTask_;
    std::optional<ns::Date> presentedDueDate_;
    bool hasDueDate_ = false;
};
