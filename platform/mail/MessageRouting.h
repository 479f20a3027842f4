#pragma once
// The host's rules at work: a rule object made from a stored rule, and the router applying the rules
// in use to messages.
//
// "MFMessageRule" (instance methods):
//   +ruleWithDictionaryRepresentation: (ns::Dictionary) → std::shared_ptr<MFMessageRule>
//   dictionaryRepresentation → ns::Dictionary; uniqueId, name → string; isActive → bool (default on)
//   _otherInfo → ns::Dictionary   the entries whose keys the host does not know itself (a plug-in's);
//   _setOtherInfo: (ns::Dictionary) replaces them, the host's own entries stay
//   flagsToApply → int64_t        bit 1 "MarkRead", bit 16 "MarkFlagged"
//   shouldTransferMessage → bool, destinationMailbox → MailboxRef (this host's rules move nothing)
//   doesMessageSatisfyCriteria: (MessageRef) → bool   the rule's "Criteria", all or any as
//        "AllCriteriaMustBeSatisfied" says, evaluated in memory
//   performActionsOnMessages:sourceStores:destinationStores:transferredOrDeleted:rejectedMessages:
//        messagesToBeDeleted: (MessageList, ns::Array, ns::Array, bool*, MessageList*, MessageList*)
//        the host's own actions ("MarkRead"/"MarkFlagged" as the message's read/flagged flags)
// "MFMessageRouter":
//   +routeMessages: (MessageList)  every active rule in use, in order, on the messages it matches that
//        no earlier rule stopped ("StopEvaluatingRules")
#include "platform/runtime/Runtime.h"

namespace mail {

namespace MessageRouting {

void addRuleMethods(objc::Class rule);      // MFMessageRule::cls() calls it
void addRouterMethods(objc::Class router);  // MFMessageRouter::cls() calls it

}  // namespace MessageRouting

}  // namespace mail
