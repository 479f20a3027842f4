#pragma once
// The host's criterion row ("CriterionView"), least form: one row of a rule's or a smart mailbox's
// criteria. A type pop-up chooses the criterion type and a view beside it (the current view) edits
// the qualifier and the value. The row's own type pop-up is tagged 100; the host's own view has the qualifier pop-up (subview 101; items
// tagged 0 contains, 1 begins with, 2 ends with, 3 is equal to, 4 does not contain) and the text
// (subview 102). Its own entries are header criteria (type 0): From, Subject and Any Recipient,
// under the menu tags 101, 102 and 103; and the flag states (type 27, "Flag", nothing to edit):
// Message is Unread (111, qualifier 7 "MessageIsRead"), is Read (112, 3), is Flagged (113, 3
// "MessageIsFlagged"), is Not Flagged (114, 7), was Replied To (115, 3 "MessageWasRepliedTo"), was
// Not Replied To (116, 7). Every other entry's tag is a criterion type. A row configured for a
// criterion no entry shows as it is gets an entry of its own (tag 199, first, titled with the
// criterion) and answers that criterion unchanged while the entry is chosen.
//
// State by key (objc::object_ivar): "_currentView", "_hostView", "_emptyView" (the view of an entry
// with nothing to edit), "_keptCriterion", "_criterionPopUp", "_criterionMenu", "_owner"
// (std::weak_ptr to the editor), "_isSmartMailboxCriterion", "_criterionType" (the row's type: the
// entry last chosen in a type pop-up, its own or one a plug-in's view brings, or configured).
// Methods (runtime, replaceable):
//   _menuUsingInfo:length: (std::vector<int32_t>, int64) → Menu   the type menu from the entry
//        codes (the first is 601 in a rule's row, 652 in a smart mailbox's)
//   awakeFromNib                 builds the type menu, the pop-up and the host's view
//   criterionType → int64        the row's type (a header entry's tag for a header criterion)
//   _configureViewForQualifierTag:criterion: (int64, CriterionRef)   a header entry shows the host's
//                                view, a flag or kept entry an empty one; any other type leaves the
//                                current view
//   configureForCriterion: (CriterionRef)   selects the entry (or makes the kept one), swaps the
//                                view and fills it
//   criterion → CriterionRef     the criterion the row shows (other types: the type only)
//   criterionPopupChanged: / qualifierPopupChanged: / _criterionPopupWillPopup: (Object*)
//   dealloc                      sent when the last owner lets go (platform/runtime/Dealloc.h)
// Main thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/appkit/View.h"
#include "platform/mail/MFMessageCriterion.h"

namespace mail {

inline constexpr int32_t kRuleCriterionEntryCode = 601;
inline constexpr int32_t kSmartMailboxCriterionEntryCode = 652;

class CriterionView : public appkit::View {
public:
    static objc::Class cls();  // "CriterionView", a subclass of NSView
    explicit CriterionView(objc::Class cls) : appkit::View(cls) {}

    // A woken row of the editor; a smart-mailbox row when smartMailbox.
    static std::shared_ptr<CriterionView> make(objc::Object* owner, bool smartMailbox);

    CriterionRef criterion() { return objc::send<CriterionRef>(this, "criterion"); }
    void configureForCriterion(const CriterionRef& c) { objc::send(this, "configureForCriterion:", c); }
};

}  // namespace mail
