#pragma once
// The host's evaluation of one criterion for one message in memory, as rules and the in-memory
// search ask it, on "MFMessageCriterion" (added when the class is made, so a plug-in replacement
// finds them):
//   -doesMessageSatisfyRuleEvaluationCriterion: (MessageRef) → bool            (up to 10.9)
//   -doesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody: (MessageRef, bool, bool*)
//   -doesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:successfullyEvaluated:
//        (MessageRef, bool, bool*, bool*)                                      (10.12 on)
//   -_evaluateMessage:, -_evaluateMessage:fetchBody:needsBody:,
//   -_evaluateMessage:fetchBody:needsBody:successfullyEvaluated:   the same forms
// Leaves: headers (0; qualifiers 0 contains, 1 begins, 2 ends, 3 is, 4 does not contain, ignoring
// case): "Subject" the message's subject, any other the header of that name in the message's header
// block ("Sender" the From header, "AnyRecipient" the To and Cc headers), flags (27: "MessageIsRead", "MessageWasRepliedTo", "MessageIsFlagged"; 3 set,
// 7 not set), message numbers (25: the message's messageID in the comma list), attachments (31:
// -numberOfAttachments when the message answers it), mailbox (24: the message's mailbox url);
// compounds walk their members through the same public method (qualifier 7 negates; an empty
// compound is not satisfied). A body criterion (1) asks for the body (needsBody) and is not
// satisfied; any other criterion is not satisfied.
#include "platform/runtime/Runtime.h"

namespace mail {

void addCriterionEvaluationMethods(objc::Class leaf);

}  // namespace mail
