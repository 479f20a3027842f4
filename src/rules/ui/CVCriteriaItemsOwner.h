#pragma once
// CVCriteriaItemsOwner: the owner of the interface file "CorvaneCriteriaItems", one per criterion
// row. It holds the tag criterion entries of the row's type menu (criterionMenu for rules,
// smbCriterionMenu for smart mailboxes), the templates of the keyword and project value menus
// (each with the entry tagged 605 for another value) and the tag views, one set for rules and one
// for smart mailboxes. Subviews of a tag view: 100 the type pop-up, 101 the qualifier (or the
// saved-to-server state), 102 the value pop-up or the due-date text, 103 the note text or the
// due-date companion. Main thread.
#include <memory>

#include "platform/appkit/Menu.h"
#include "platform/appkit/View.h"
#include "platform/runtime/Runtime.h"

inline constexpr const char* kCVCriteriaItemsInterfaceName = "CorvaneCriteriaItems";
inline constexpr int64_t kCVOtherValueEntryTag = 605;

class CVCriteriaItemsOwner : public objc::Object {
public:
    using ViewRef = std::shared_ptr<appkit::View>;
    static objc::Class cls();  // "CVCriteriaItemsOwner"
    explicit CVCriteriaItemsOwner(objc::Class cls) : Object(cls) {}

    void setIsForRule(bool forRule) { criterionIsForRule = forRule; }
    // The rule's view when the owner is for a rule, else the smart mailbox's.
    ViewRef keywordProjectCriterionView() const {
        return pick(ruleKeywordProjectCriterionView, SMB_keywordProjectCriterionView);
    }
    ViewRef commentCriterionView() const { return pick(ruleCommentCriterionView, SMB_commentCriterionView); }
    ViewRef priorityCriterionView() const { return pick(rulePriorityCriterionView, SMB_priorityCriterionView); }
    ViewRef duedateCriterionView() const { return pick(ruleDuedateCriterionView, SMB_duedateCriterionView); }
    ViewRef saveIMAPCriterionView() const { return pick(ruleSaveIMAPCriterionView, SMB_saveIMAPCriterionView); }
    ViewRef simpleCriterionView() const { return pick(ruleSimpleCriterionView, SMB_simpleCriterionView); }
    // The owner's view for a tag criterion type, or null.
    ViewRef viewForType(int64_t type) const;

    bool criterionIsForRule = false;
    std::shared_ptr<appkit::Menu> criterionMenu, smbCriterionMenu, keywordMenu, projectMenu;
    ViewRef SMB_keywordProjectCriterionView, SMB_commentCriterionView, SMB_priorityCriterionView,
        SMB_duedateCriterionView, SMB_saveIMAPCriterionView, SMB_simpleCriterionView;
    ViewRef ruleKeywordProjectCriterionView, ruleCommentCriterionView, rulePriorityCriterionView,
        ruleDuedateCriterionView, ruleSaveIMAPCriterionView, ruleSimpleCriterionView;

private:
    ViewRef pick(const ViewRef& rule, const ViewRef& smartMailbox) const {
        return criterionIsForRule ? rule : smartMailbox;
    }
};

// Registers (again) the interface file's builder; cls() does it once.
void CVRegisterCriteriaItemsInterface();
