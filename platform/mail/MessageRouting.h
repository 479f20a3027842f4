#pragma once
// The host's rules at work: a rule object made from a stored rule, and the router applying the rules
// in use to messages.
//
// "MFMessageRule" (instance methods):
//   +ruleWithDictionaryRepresentation: (ns::Dictionary) → std::shared_ptr<MFMessageRule>
//   dictionaryRepresentation → ns::Dictionary; uniqueId, name → string; isActive → bool (default on)
//   initWithRule: (std::shared_ptr<MFMessageRule>) → self, with the other rule's stored form
//   isValid:options: (std::optional<ns::Error>*, int64_t) → bool   the rule has criteria and each
//        reads as one; otherwise false with the reason in the slot (when given)
//   handleDidChange                the rule's observers told of a change (this host has none)
//   _otherInfo → ns::Dictionary   the entries whose keys the host does not know itself (a plug-in's);
//   _setOtherInfo: (ns::Dictionary) replaces them, the host's own entries stay
//   flagsToApply → int64_t        bit 1 "MarkRead", bit 16 "MarkFlagged"
//   shouldTransferMessage → bool   the rule moves ("Mailbox": a mailbox url or name) or deletes
//        ("Deletes") what it matches; destinationMailbox → MailboxRef, a mailbox object naming the
//        move's mailbox (its url string), null for none
//   doesMessageSatisfyCriteria: (MessageRef) → bool   the rule's "Criteria", all or any as
//        "AllCriteriaMustBeSatisfied" says, evaluated in memory
//   doesMessageSatisfyCriteria:fetchBody:needsBody:successfullyEvaluated: (MessageRef, bool, bool*,
//        bool*) → bool   the same through the criteria's rule evaluation with those flags (from
//        10.12; the router asks this form there)
//   criteria → CriterionList, setCriteria: (CriterionList) stored as their dictionary forms;
//   allCriteriaMustBeSatisfied → bool
// "MFMessageRuleCriterion": the criterion class of rules, an "MFMessageCriterion" subclass.
//   the host's own actions ("MarkRead"/"MarkFlagged" as the message's read/flagged flags; a move,
//   copy ("CopyToMailbox") or deletion is noted in the routing under way, below), by release:
//     performActionsOnMessages:destinationStores:rejectedMessages:messagesToBeDeleted:
//        (MessageList, ns::Array, MessageList*, MessageList*)                                   10.8
//     performActionsOnMessages:sourceStores:destinationStores:rejectedMessages:messagesToBeDeleted:
//        (MessageList, ns::Array, ns::Array, MessageList*, MessageList*)                        10.9
//     performActionsOnMessages:sourceStores:destinationStores:transferredOrDeleted:rejectedMessages:
//        messagesToBeDeleted: (MessageList, ns::Array, ns::Array, bool*, MessageList*, MessageList*)
//                                                                                          from 10.10
// "MFMessageRouter":
//   the rules that want a message (MessageRef, std::vector<std::shared_ptr<MFMessageRule>>* into,
//   bool colour rules only[, bool fetch body, bool* needs body]): the active rules in use whose
//   criteria it satisfies, in order, up to one that stops the walk ("StopEvaluatingRules"), moves
//   or deletes; by release:
//     +putRulesThatWantsToHandleMessage:intoArray:colorRulesOnly:                        up to 10.9
//     +_putRulesThatWantsToHandleMessage:intoArray:colorRulesOnly:fetchingBody:needsBody:     10.10
//     +_putRulesThatWantToHandleMessage:intoArray:colorRulesOnly:fetchingBody:needsBody:   from 10.11
//   routing (instance methods) → RoutingOutcome: each message's rules through the release's form
//   above, then each rule's actions on the messages that it wants, in the rules' order, through the
//   release's form of them; answers the moves, copies and deletions the rules asked for, which the
//   caller carries out once the routing (and what a plug-in does after it) has ended:
//     -routeMessages:fromStores: (MessageList, ns::Array)                                up to 10.9
//     -routeMessages:fromStores:fetchingBodies:messagesNeedingBodies: (MessageList, ns::Array, bool,
//        MessageList*)                                                                   from 10.10
//   +routeMessages: (MessageList) → RoutingOutcome   a router made for the call, through the
//        release's instance form
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"

namespace mail {

struct RoutedTransfer {
    MessageRef message;
    std::string mailbox;  // the rule's "Mailbox" or "CopyToMailbox": a mailbox url or name
    bool copy = false;
};

struct RoutingOutcome {
    std::vector<RoutedTransfer> transfers;  // in the order the rules asked
    MessageList deletions;
};

namespace MessageRouting {

void addRuleMethods(objc::Class rule);      // MFMessageRule::cls() calls it
void addRouterMethods(objc::Class router);  // MFMessageRouter::cls() calls it

}  // namespace MessageRouting

}  // namespace mail
