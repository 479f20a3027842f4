// The rules editor's picture: a rule's edit sheet with a criterion row and tag action rows.
#include "apps/cv-ui-gallery/Gallery.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MessageRouterRules.h"
#include "platform/mail/ui/RulesPreferences.h"
#include "src/rules/ui/RulesPreferences_CV.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

bool rulesEditorPictures(const std::string& dir) {
    KeywordManager::sharedInstance().waitForInitialization();
    ProjectManager::sharedInstance().waitForInitialization();
    KeywordManager::sharedInstance().addPreferredKeywordsWithTitles({"Urgent", "Work"});
    ProjectManager::sharedInstance().addPreferredProject("Alpha");
    ns::RunLoop::main().runUntilIdle();
    CVInstallRulesEditor();
    const ns::Array before = mail::MessageRouterRules::rules();
    mail::MessageRouterRules::setRules(ns::Array{ns::Dictionary{
        {"RuleId", "gallery"},
        {"RuleName", "From the boss"},
        {"Criteria", ns::Array{ns::Dictionary{{"Header", "From"}, {"Qualifier", 0}, {"Expression", "boss"}}}},
        {"MarkFlagged", "YES"},
        {"CorvaneAddKeywords", ns::Array{"Urgent"}},
        {"CorvaneProject", "Alpha"},
        {"CorvanePriority", 4},
        {"CorvaneSetDueDate", 3},
        {"CorvaneComment", "Answer today"},
        {"CorvaneCommentLocation", "append"}}});
    auto editor = mail::RulesPreferences::make();
    bool ok = editor->editRuleWithId("gallery");
    if (ok) {
        auto sheet = editor->ruleSheet();
        sheet->makeKeyAndOrderFront();
        ns::RunLoop::main().runUntilIdle();
        ok = galleryWriteWindow(sheet, dir + "/rules-editor.png",
                                "A rule's edit sheet: a criterion row, the host's flag row and the tag action rows "
                                "(keyword, project, priority, due date on a weekday, appended note)");
        sheet->orderOut();
    }
    mail::MessageRouterRules::setRules(before);
    CVUninstallRulesEditor();
    return ok;
}
