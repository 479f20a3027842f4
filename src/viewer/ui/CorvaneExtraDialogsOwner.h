#pragma once
// CorvaneExtraDialogsOwner: the plug-in's small dialogs, all built by the interface file
// "OtherProjectDialog" (a registered builder) whose owner it is, loaded on the first dialog an
// owner runs. A caller makes an owner, runs a dialog and lets the owner go.
//
// Entry panels (application-modal; the rules and criterion editors open them):
//   runProjectModal → optional<string>   a project name, or none (Cancel); on OK with
//                                        "addToProjectList" on, the name becomes a preferred project
//   runKeywordModal → optional<string>   the same for a keyword and the preferred keywords
// The name is trimmed; an empty name, or one with control characters, is refused: OK beeps and the
// panel stays open, so nothing reaches a list.
// Sheets on a viewer's window (each returns once the person has closed it; YES for OK):
//   editNotesForViewer: → noteContent, tagOfSelectedNotePlacementOption
//   editDueDatesForViewer: → tagOfSelectedDueDateTabView, setDateOption, setDateValue,
//                            clearExistingDueDate, moveDateOption, moveDateValue
//   setLogLevelUsingViewer:  the log-bit check boxes; OK stores the level (setLogLevel,
//                            "corvaneDebugLogging") and "logSearches" (bit 4)
//   displayDebugMessage:forViewer:  the text as plain text in the debug window
//   runSheetforWindow:       the project panel as a sheet
// The keyword list (rows {"label", "state", "type": "message" | "preference"}): the table's data
// source, keywordTableViewSelected: flips the selected row, addKeywordAction: adds the field's text
// (to the setting "corvaneKeyWords" too while "addToKeywordList" is on), selectedKeywords.
//
// Window titles (what `click` and `type` name): "Other Project", "Other Keyword", "Keyword List",
// "Due Date", "Note", "Log Switches", "Debug"; buttons "OK" and "Cancel".
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/DatePicker.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TabView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Value.h"

class CorvaneExtraDialogsOwner : public objc::Object {
public:
    static objc::Class cls();  // "CorvaneExtraDialogsOwner"
    static std::shared_ptr<CorvaneExtraDialogsOwner> make();
    explicit CorvaneExtraDialogsOwner(objc::Class cls) : Object(cls) {}

    // ---- Entry panels ----
    std::optional<std::string> runProjectModal();
    std::optional<std::string> runKeywordModal();
    std::string projectLabel() const;
    std::string otherKeywordFromModal() const;
    bool shouldAppendToProjectList() const;
    bool shouldAppendToKeywordList() const;
    // A name as the panels take it: trimmed; none when empty or holding control characters.
    static std::optional<std::string> acceptableName(const std::string& text);

    // ---- Sheets ----
    bool runSheetforWindow(const std::shared_ptr<appkit::Window>& window);
    bool editNotesForViewer(objc::Object* viewer);
    std::string noteContent() const;
    int64_t tagOfSelectedNotePlacementOption() const;
    bool editDueDatesForViewer(objc::Object* viewer);
    // The due-date sheet as it opens: today in the picker, the picker and the switch enabled, the
    // Set tab in front.
    void resetDueDateSheet();
    int64_t tagOfSelectedDueDateTabView() const;
    int64_t setDateOption() const;
    ns::Date setDateValue() const;
    bool clearExistingDueDate() const;
    int64_t moveDateOption() const;
    int64_t moveDateValue() const;
    void setLogLevelUsingViewer(objc::Object* viewer);
    void displayDebugMessage(const std::string& text, objc::Object* viewer);
    void runDebugWindow();

    // ---- Keyword list ----
    long numberOfRowsInTableView() const { return static_cast<long>(keywordList.size()); }
    // The "label" column: the label in the 13-point system font, italic for a keyword of the
    // message; any other column: the row's entry under the column's identifier.
    ns::Value objectValueForTableColumn(const std::string& column, long row) const;
    appkit::AttributedString labelForRow(long row) const;
    void keywordTableViewSelected();
    void addKeywordAction();
    std::optional<std::vector<std::string>> selectedKeywords() const;
    int64_t tagOfSelectedEditKeywordAction() const;

    // Actions of the buttons.
    void okButton();
    void cancelButton();
    void okProjectButton();
    void okKeywordButton();
    void setDueDateOn();
    void setDueDateOff();
    void openQuenbryURL();

    // The interface file's windows, built on first use (for a look at them).
    void loadInterfaceIfNeeded();

    bool result() const { return result_; }
    std::vector<ns::Dictionary> keywordList;
    bool keywordListIsDirty = false;
    std::optional<std::string> debugString;

    // Outlets.
    std::shared_ptr<appkit::Window> otherProjectWindow, kwmodal_otherKeywordWindow, editKeywordWindow, setDueDateWindow,
        editNoteWindow, logPreferenceSheet, debugWindow;
    std::shared_ptr<appkit::TextField> otherProjectField, kwmodal_keywordField, selectKeyWordField, moveDateField,
        noteField;
    std::shared_ptr<appkit::Button> addToProjectListSwitch, kwmodal_addToKeywordList, addToKeywordListSwitch, setDateTo,
        setDateOff, clearExistingDueDateSwitch, moveDateDontAdjustButton, moveDateUseTodayButton;
    std::shared_ptr<appkit::TableView> keywordTableView;
    std::shared_ptr<appkit::PopUpButton> editKeywordActionPopup, notePlacementPopup;
    std::shared_ptr<appkit::TabView> dueDateTabView;
    std::shared_ptr<appkit::DatePicker> dueDatePicker;
    std::shared_ptr<appkit::TextView> debugTextView;

private:
    bool runModal(const std::shared_ptr<appkit::Window>& window);
    bool runSheet(const std::shared_ptr<appkit::Window>& sheet, objc::Object* viewer);

    bool result_ = false;
};

// The text attributes of debug texts and the log sheet: Menlo 11, lines after the first hung at
// 160 points, tab stops right at 160 and 180 and left at 200.
appkit::TextAttributes CVDebugTextAttributes();
// The product page the dialogs' link opens.
inline constexpr const char* kCVProductPageURL = "https://www.quenbry.com/corvane";
