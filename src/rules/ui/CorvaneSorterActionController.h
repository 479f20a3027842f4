#pragma once
// CorvaneSorterActionController: the owner of the interface file "CorvaneRuleActions", which holds
// the rules editor's tag action rows and the menus of their entries. One per editor.
//
// Every row is a CVColourBackgroundView whose tag is its action tag, with the action pop-up
// (subview 10000), the remove button (4000), the add button (5000) and the row's own controls:
//   11000  the project (1408, 10600), the keyword (1900, 10550), the due-date mode (1650, 10700;
//          items 0 none, 1 on, 2 off, 3 a date, 4 a weekday)
//   11001  the priority (1500, 10650; items 1 very low … 5 urgent); the date picker (1650, 10700)
//   11002  the number of days (1600); the weekday (1650, 10700; items 0 Sunday … 6 Saturday)
//   11003  the note (1700, 10750)
//   11004  the base of 1600 (item 0 from now, 1 from the existing due date); the note's place in
//          1700 and 10750 (item 1 append, 2 prepend, 3 replace)
//   11100  the keyword qualifier of 1900 (item 1 add, 2 remove)
// The menus: markMenu (850, 950), actionMenu (1408 … 1950 and separators, in the editor's order)
// and beforeDeliveryMenu (10550 … 10750).
//
// addAction:, removeAction: and actionPopupChanged: forward their sender to sorterPreferenceInstance.
// Main thread.
#include <memory>
#include <string>

#include "platform/appkit/DatePicker.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "src/viewer/ui/CVColourBackgroundView.h"

inline constexpr const char* kCVRuleActionsInterfaceName = "CorvaneRuleActions";

class CorvaneSorterActionController : public objc::Object {
public:
    using Row = std::shared_ptr<CVColourBackgroundView>;

    static objc::Class cls();  // "CorvaneSorterActionController"
    explicit CorvaneSorterActionController(objc::Class cls) : Object(cls) {}

    // The single row of a tag of the table (850 … 10750, not 1900 and 10550), or null.
    Row singleViewForTag(int64_t tag) const;
    // The five inherit rows by their outlet names ("_CVInheritProjectView" …); null for another name.
    Row viewForOutlet(const std::string& name) const;

    // The view gets the tag; the target becomes the target of its pop-up 10000 and its buttons
    // 4000 and 5000 (from release 10.10 on with the add and remove template images, image only,
    // small, moved by x+1, y-1.5).
    static void setUpView(const std::shared_ptr<appkit::View>& view, objc::Object* target, int64_t tag);

    std::shared_ptr<appkit::View> actionViewForTag(int64_t) const { return nullptr; }
    std::shared_ptr<appkit::View> actionViewForIdentifier(const std::string&) const { return nullptr; }
    int64_t tagForActionViewIdentifier(const std::string&) const { return 0; }

    // Outlets.
    Row unreadActionView, unflagActionView, projectActionView, priorityActionView, adjustDueDateActionView,
        setDueDateActionView, commentActionView, clearAllActionView, setKeywordView, clearKeywordView,
        setKeywordBeforeDeliveryActionView, setProjectBeforeDeliveryActionView, setPriorityBeforeDeliveryActionView,
        setDueDateBeforeDeliveryActionView, setCommentBeforeDeliveryActionView, acceptFromHeaderView,
        rejectFromHeaderView;
    Row inheritProjectView, inheritImportanceView, inheritTickleDateView, inheritNoteView, inheritKeywordView;
    std::shared_ptr<appkit::TextField> dueDateField, commentField;
    std::shared_ptr<appkit::PopUpButton> priorityPopUp, projectPopUp, setCommentQualifier, setDueDateQualifier,
        adjustDueDateQualifier, keywordToSetPopUp, keywordQualifier;
    std::shared_ptr<appkit::DatePicker> dueDatePicker;
    std::shared_ptr<appkit::Menu> markMenu, actionMenu, beforeDeliveryMenu;
    std::weak_ptr<objc::Object> sorterPreferenceInstance;
};

// Registers (again) the interface file's builder; cls() does it once.
void CVRegisterRuleActionsInterface();
