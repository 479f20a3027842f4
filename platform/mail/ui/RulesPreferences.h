#pragma once
// The host's rules editor, least form: the "Rules" pane of the preferences window with a table of
// the rules in use, and an edit sheet per rule holding its action rows. A plug-in extends it by
// replacing its methods, so every step that a plug-in may change goes through the runtime.
//
// State is kept in runtime instance variables, read and written by key (objc::object_ivar):
//   "_preferencesView", "view"   the pane's root view (the same view under both names)
//   "rulesTable"                 the table of rules (one row per rule, its name)
//   "_actionMenu"                the action pop-up's menu from which every row's pop-up is copied:
//                                300 Move Message, 100 Set Color, 800 Mark as Read, 900 Mark as
//                                Flagged, 1000 Delete Message, 1200 Stop evaluating rules
//   "_actionViews"               the rows, in order (std::vector<std::shared_ptr<appkit::View>>)
//   "_markAsReadActionView", "_markAsFlaggedActionView"   the single rows of 800 and 900
//   "_colorPopup"                the colour pop-up of row 100 (entries carry their colour as an
//                                ns::Color object reference)
//   "hasPendingChanges"          set by whoever changes the rules
//   "_rule"                      the rule the sheet edits; "_ruleSheet" the sheet;
//   "_actionsView"               the sheet's container of rows; "_errorText" the last refusal shown
//   "_criterionViews"            the sheet's criterion rows (CriterionView.h)
// A row is a view whose tag is its action tag, with the action pop-up (subview 10000), the remove
// button (4000) and the add button (5000); the move row has a mailbox field (subview 20).
//
// Methods (runtime, replaceable):
//   viewForPreferenceNamed: (string) → View      the pane's view (made once)
//   awakeFromNib                                 nothing of the host's own
//   _actionViewForTag: (int64) → View            the host's single row of one of its tags, or null
//   _addActionForTag:atIndex: (int64, int64)     adds the row of the tag at the index (-1 or past
//                                                the end appends): its pop-up gets a copy of the
//                                                action menu with the tag selected, the editor as
//                                                target of the pop-up and of buttons without one
//   _configureActionsForRule: (MFMessageRule)    empties the rows, then a move row (always first),
//                                                then the rows of the rule's host actions
//   _configureColorPopupForColorStyle: (int64)   fills the colour pop-up (Red … Gray, separator,
//                                                "Other…")
//   _validateActionMenuItem:currentTag: (MenuItem*, int64) → bool   the row's own tag and tags
//                                                without a row are enabled; a host tag with a row
//                                                is not
//   _actionPopupWillPopup: (Object* pop-up)      each entry enabled by the validation above
//   actionPopupChanged: (Object* pop-up)         swaps the pop-up's row for the chosen tag's row;
//                                                a tag without a row puts the old choice back
//   addAction: / removeAction: (Object* button)  a row after the button's row (the first tag the
//                                                validation enables) / the row goes (one stays)
//   okClicked: (Object*)                         writes the host actions into the rule, asks the
//                                                rule's isValid:options:, and when valid puts it
//                                                into the rules in use and writes the rules file;
//                                                otherwise shows the error, keeps the sheet open
//                                                and writes nothing
//   cancelClicked: (Object*)                     closes the sheet; nothing changes
//   editRuleWithId: (string) → bool              opens the sheet on a rule in use ("" = a new rule)
//   dealloc                                      sent when the last owner lets go (Dealloc.h)
// Main thread.
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Menu.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/ui/CriterionView.h"
#include "platform/mail/ui/Preferences.h"

namespace mail {

inline constexpr long kRuleActionPopupTag = 10000;
inline constexpr long kRuleRemoveButtonTag = 4000;
inline constexpr long kRuleAddButtonTag = 5000;
inline constexpr long kRuleMailboxFieldTag = 20;

class RulesPreferences : public PreferencesModule {
public:
    static objc::Class cls();  // "RulesPreferences", a subclass of NSPreferencesModule
    explicit RulesPreferences(objc::Class cls) : PreferencesModule(cls) {}

    // A new editor with its action menu, woken ("awakeFromNib"): of the class given, a kind of
    // "RulesPreferences" (a sibling plug-in's editor is one), else of "RulesPreferences" itself.
    static std::shared_ptr<RulesPreferences> make(objc::Class kind = nullptr);
    // The pane of the shared preferences window, added under "Rules" on first use.
    static std::shared_ptr<RulesPreferences> shared();

    std::vector<std::shared_ptr<appkit::View>>& actionViews();
    // The sheet's criterion rows ("_criterionViews"), one per criterion of the rule (one for a new
    // rule); OK writes their criteria as the rule's "Criteria".
    std::vector<std::shared_ptr<CriterionView>>& criterionViews();
    std::shared_ptr<appkit::Window> ruleSheet();
    std::shared_ptr<MFMessageRule> editedRule();
    const std::string& errorText();
    bool editRuleWithId(const std::string& ruleId) { return objc::send<bool>(this, "editRuleWithId:", ruleId); }
};

}  // namespace mail
