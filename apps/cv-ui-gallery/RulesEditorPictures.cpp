// The rules editor's pictures: a rule's edit sheet with a criterion row and tag action rows, and
// tag criterion rows of a smart mailbox.
#include <tuple>

#include "apps/cv-ui-gallery/Gallery.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MessageRouterRules.h"
#include "platform/mail/ui/CriterionView.h"
#include "platform/mail/ui/RulesPreferences.h"
#include "src/rules/ui/RulesPreferences_CV.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

// Writes two pictures with the rules editor installed throughout: first the edit sheet of a sample
// rule, then three criterion rows in a plain window. The result is true only if the sheet opened
// and both pictures were written.
bool rulesEditorPictures(const std::string& dir) {
    KeywordManager::sharedInstance().waitForInitialization();
    ProjectManager::sharedInstance().waitForInitialization();
    // The keywords and the project that the sample rule names are added first, and the run loop
    // turns once before the editor is installed.
    KeywordManager::sharedInstance().addPreferredKeywordsWithTitles({"Urgent", "Work"});
    ProjectManager::sharedInstance().addPreferredProject("Alpha");
    ns::RunLoop::main().runUntilIdle();
    CVInstallRulesEditor();
    // Keeps the host's rules while the sample takes their place; they are put back whether or not
    // the sheet opened.
    const ns::Array before = mail::MessageRouterRules::rules();
    // The tag actions are stored in the same dictionary as the host's own keys. RuleId is what
    // editRuleWithId looks the rule up by.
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
    // If the editor can't open the rule, ok stays false and the criterion rows are still drawn.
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

    // Criterion rows of a smart mailbox: a keyword, a due-date group and a priority row.
    auto window = appkit::Window::make(appkit::makeRect(100, 100, 560, 110), "Smart Mailbox");
    auto content = appkit::View::make(appkit::makeRect(0, 0, 560, 110));
    // Flipped, so that a growing y moves down: the three rows start at 8, 40 and 72 within the
    // height of 110.
    content->setFlipped(true);
    // Type, qualifier and expression of each row. The expression is text in every case, even for
    // the priority "4".
    const std::tuple<int64_t, int64_t, const char*> criteria[] = {
        {4005, 3, "Urgent"}, {4002, 3, "PastDue"}, {4004, 3, "4"}};
    double y = 8;
    for (const auto& [type, qualifier, expression] : criteria) {
        auto row = mail::CriterionView::make(nullptr, true);
        auto c = mail::MFMessageCriterion::make();
        c->setCriterionType(type);
        // The identifier is derived from the type, so the two can't disagree. The criterion is
        // complete before the row is configured from it.
        c->setCriterionIdentifier(mail::MFMessageCriterion::stringForCriterionType(type));
        c->setQualifier(qualifier);
        c->setExpression(expression);
        row->configureForCriterion(c);
        row->setFrameOrigin({0, y});
        y += 32;
        content->addSubview(row);
    }
    window->setContentView(content);
    window->makeKeyAndOrderFront();
    ns::RunLoop::main().runUntilIdle();
    ok = galleryWriteWindow(window, dir + "/criterion-rows.png",
                            "Tag criterion rows of a smart mailbox: keyword, due date (past due, no text field) "
                            "and priority") &&
         ok;
    window->orderOut();
    // Uninstalled only now, because the criterion rows are drawn with the editor in place too.
    CVUninstallRulesEditor();
    return ok;
}
