#pragma once
// RulesPreferences_CV: the tag actions in the host's rules editor (host class "RulesPreferences").
// Its replacements add the tag entries to the action pop-up, answer the rows of the tag actions
// (from the controller's interface file), keep the rows in the editor's order, fill them from a
// rule, enable each entry only as often as its action may be chosen, add the tag colours to the
// colour pop-up, refresh keyword and project pop-ups when the lists change, and write the rows back
// into the rule while OK validates it (errors 1001 and 1002 for a keyword row without a keyword).
// An editor being freed (dealloc) first empties the process's alternate rows.
// For the sibling rule-actions plug-in's editors (kinds of the host editor) it adds
// -setUpCVBeforeDeliveryMenu: (the before-delivery entries appended to an action menu) and
// -_CV_configureBKOActionsForRule: (the before-delivery rows filled from an outbox rule's values
// through the rule's before-delivery accessors, without the host).
//
// The editor's own state is read by key (objc::object_ivar): "_preferencesView" (before 10.13) or
// "view", "rulesTable", "_actionViews", "_actionMenu", "_markAsReadActionView",
// "_markAsFlaggedActionView", "_colorPopup", "hasPendingChanges".
// While the host fills the editor from a rule the thread dictionary holds it under
// "ruleBeingConfigured"; while OK runs it holds the editor under "CV_MailSorterPreferences"; both
// keys go on every way out, exceptions included. Main thread.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/appkit/Menu.h"
#include "platform/appkit/View.h"
#include "platform/runtime/Runtime.h"

class CorvaneSorterActionController;

inline constexpr const char* kCVRuleBeingConfiguredKey = "ruleBeingConfigured";
inline constexpr const char* kCVRuleErrorDomain = "CorvaneErrors";
inline constexpr long kCVErrorNoKeywordToSet = 1001;
inline constexpr long kCVErrorNoKeywordToRemove = 1002;

namespace CVRulesEditor {

// The editor's order of action tags; a tag's order is its index, NSIntegerMax when absent.
int64_t orderOfActionViewTag(int64_t tag);
// The editor's controller, made (and its interface file loaded) on first use; null when the file
// could not be loaded (logged as an assertion failure).
std::shared_ptr<CorvaneSorterActionController> controllerOf(objc::Object* editor);
// The alternate entry after `baseTag` (tag baseTag+1, the Option key) and its row, a copy of
// `view`; answers the registered copy.
std::shared_ptr<appkit::View> setUpMenuAlt(objc::Object* editor, int64_t baseTag, const std::string& titleKey,
                                           const std::shared_ptr<appkit::View>& view,
                                           const std::shared_ptr<appkit::Menu>& menu);
// Empties the alternate rows of the process (the editor goes).
void forgetAlternates();

}  // namespace CVRulesEditor

// Installs the replacements on "RulesPreferences" and on the criterion rows ("CriterionView",
// CriterionView_CV.h) and fills the dialogs seam with the plug-in's dialogs (once); the uninstall
// puts the host's methods back.
void CVInstallRulesEditor();
void CVUninstallRulesEditor();
