#pragma once
// The base of the calendar item's editors, one per linked to-do or event: it owns the views of one
// editor row (the display view, the editing view and the panel view that anchors the pop-up
// editing window), switches the row between showing and editing, fills the calendar pop-up from the
// calendar store at every opening, holds the item's alarm editor, threads the editor's controls
// into the tagging window's Tab order and tells its delegate (the calendar item) what changed.
//
// Both kinds also share their two bubbles (the date-picker bubble beside a calendar button and the
// pop-up editing window under the panel view) and the layout of the editing view around the alarm
// views; that is written once here for both.
//
// Interface files follow two tag conventions: 100 marks the edit toggle (once in the display view,
// once in the editing view) and 1, 2, 3, ... number the editing view's controls in Tab order.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/DatePicker.h"
#include "platform/appkit/Nib.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/KeyValueObserving.h"
#include "platform/foundation/NotificationCenter.h"
#include "src/calendar/CVCalendarItem.h"
#include "src/controls/TagBubble.h"

class CVCalItemInterfaceController;
class CVCalAlarmViewController;

// What an editor tells the calendar item.
class CVCalItemInterfaceControllerDelegate {
public:
    virtual ~CVCalItemInterfaceControllerDelegate() = default;
    virtual void icalItemControllerDidBeginEditing(CVCalItemInterfaceController& editor) = 0;
    virtual void icalItemControllerDidEndEditing(CVCalItemInterfaceController& editor) = 0;
    virtual void icalItemControllerDidChange(CVCalItemInterfaceController& editor) = 0;
    // Besides the protocol: the user deleted the item, the row changed height, the data changed.
    virtual void deleteTask(CVCalItemInterfaceController& editor) = 0;
    virtual void deleteEvent(CVCalItemInterfaceController& editor) = 0;
    virtual void retile() = 0;
    virtual void tellDelegateDataWasChanged() = 0;
};

// The interface file of an editor class, read once per process and kept ("loadedNib").
inline constexpr const char* kCVLoadedNibKey = "loadedNib";

// "<ClassName: 0x…>" of an object, for the debug lines of the editors ("(null)" for none).
std::string CVCalDescription(const objc::Object* object);

class CVCalItemInterfaceController : public objc::Object, public ns::KeyValueObservable {
public:
    static objc::Class cls();  // "CVCalItemInterfaceController", with the editors' actions
    explicit CVCalItemInterfaceController(objc::Class cls);
    ~CVCalItemInterfaceController() override;

    // Stores the delegate (weakly) and starts in show mode; loads nothing.
    void initWithDelegate(const std::shared_ptr<CVCalItemInterfaceControllerDelegate>& delegate);
    // Reads the class's interface file at its first use and instantiates it with this editor as owner.
    bool _loadNib();
    virtual std::string nibName() const { return {}; }
    // The class's kept interface file, null before its first use.
    static std::shared_ptr<appkit::Nib> loadedNib(const std::string& className);
    virtual void awakeFromNib();

    // ---- What the kinds provide --------------------------------------------------------------------
    virtual CVCalendarItemPtr representedObject() const { return nullptr; }
    virtual void setRepresentedObject(const CVCalendarItemPtr&) {}
    virtual CVCalendarItemPtr currentItem() const { return nullptr; }
    // The item the calendar item writes into its tag data.
    virtual CVCalendarItemPtr item() const { return nullptr; }
    virtual bool isEvent() const { return false; }
    virtual std::vector<std::shared_ptr<appkit::MenuItem>> menuItemsForGroupedCalendars() const { return {}; }
    virtual void changesWillBeSaved() {}
    virtual void updateRemoteStoreIfNecessary() {}
    // Closes the editor's own bubbles, saving nothing.
    virtual void windowWillClose();
    // Lays out the editing view around the alarm views.
    virtual void tileView();
    // Re-lays out after a size change: in the pop-up editing window when it is open, else through
    // the delegate's table.
    virtual void retile();

    // ---- Showing and editing --------------------------------------------------------------------------
    std::shared_ptr<appkit::View> visibleView() const;
    void editItem(objc::Object* sender);
    // Switches into edit mode as the calendar item does for a new item (both toggles on).
    void beginEditing();
    void calendarPopupWillPopup();
    void setCalendarMenuItemAction(objc::Object* sender);
    std::shared_ptr<appkit::View> recalculateKeyViewLoop();
    std::shared_ptr<appkit::View> firstKeyView() const { return initialKeyView; }
    void alarmViewDidChange(CVCalAlarmViewController& alarm);
    void tearDownAlarmControllers();
    // The display view's one-line text: the item's title, two blanks and its date text.
    virtual std::string headerString() const { return {}; }
    // Shows the item's calendar (swatch and title, else "NO_CALENDAR_TITLE") on the pop-up.
    void showCalendarTitle();

    // ---- Bubbles -------------------------------------------------------------------------------------
    // Places the date-picker bubble beside the button, lets `setUp` fill its pickers, shows it as a
    // child window of the button's window and closes it on the first event elsewhere.
    void showDatePickerBubble(appkit::View& sender, const std::function<void()>& setUp);
    // Moves the editing view into the pop-up editing window under the panel view and shows it; every
    // automatic close saves.
    void openPopupEditingWindow();
    bool popupEditingWindowIsVisible() const;
    void closeDatePickerBubble();
    // Closes the pop-up editing window without saving.
    void closePopupEditingWindow();

    std::shared_ptr<CVCalItemInterfaceControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<CVCalItemInterfaceControllerDelegate>& d) { delegate_ = d; }
    bool isBeingEdited() const { return isBeingEdited_; }
    void setIsBeingEdited(bool on) { isBeingEdited_ = on; }
    int64_t selectedCalendarIndex() const { return selectedCalendarIndex_; }

    // ---- Outlets (set by the interface files) ----------------------------------------------------------
    std::shared_ptr<appkit::View> view;  // the display view
    std::shared_ptr<appkit::View> editingView, panelView, alarmSubviewArea;
    std::shared_ptr<appkit::View> initialKeyView, lastKeyViewBeforeAlarm;
    std::shared_ptr<appkit::PopUpButton> calendarPopupButton;
    std::shared_ptr<appkit::DatePicker> startDateTextPicker, endDateTextPicker;
    std::shared_ptr<appkit::TextField> headerField, titleField;
    std::shared_ptr<TagBubble> calendarPopupWindow, editingPanel;
    std::shared_ptr<appkit::DatePicker> calendarDatePicker;
    std::vector<std::shared_ptr<CVCalAlarmViewController>> alarmControllers;

protected:
    // The display view's header follows the item.
    void refreshHeader();
    std::shared_ptr<CVCalItemInterfaceController> self() {
        return std::static_pointer_cast<CVCalItemInterfaceController>(shared_from_this());
    }
    // The title field's text into the working copy.
    virtual void takeTitleFromField() {}
    // The editing view's own buttons sending one of these actions show a press as pushed in only.
    void highlightOnPushIn(std::initializer_list<const char*> actions);

private:
    void setToggles(bool on);

    std::weak_ptr<CVCalItemInterfaceControllerDelegate> delegate_;
    bool isBeingEdited_ = false;
    int64_t selectedCalendarIndex_ = -1;
    std::vector<std::shared_ptr<objc::Object>> topLevelObjects_;
    ns::ObserverToken popUpObserver_;
    std::weak_ptr<appkit::Window> datePickerParent_, popupParent_;
};

// A localised text of "CorvaneStrings", the key itself when the table lacks it.
std::string CVCalEditorString(const std::string& key);
