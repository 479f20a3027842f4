#pragma once
// Rewritings of criterion trees that mix tag criteria with the host's own, so that the host can
// answer its part: each returns a new tree (compounds are new objects, leaves that stay are shared
// with the input) or null when nothing is left; none changes its input or a smart mailbox's own
// criterion. A mailbox criterion (24) that names a smart mailbox is replaced, where an operation
// expands references, by the same rewriting of that mailbox's criterion, carrying the referencing
// criterion's qualifier (7: not in it); a reference already being followed on this thread stays as
// it is, so two smart mailboxes that name each other end.
#include <set>
#include <string>

#include "platform/mail/MFMessageCriterion.h"

namespace CVCriterionRewriting {

// Tag and message-number leaves go.
mail::CriterionRef criterionByRemovingCorvaneCriterion(const mail::CriterionRef& c);
// Message content (1), account (7) and search-field text (34) leaves go; any-of compounds stay whole.
mail::CriterionRef criterionByRemovingNonCorvaneCriterionStopAtCompoundedAny(const mail::CriterionRef& c,
                                                                             bool stopAtCompoundedAny);
// Any-of compounds go (an any-of receiver gives null); all-of compounds are full copies.
mail::CriterionRef criterionByRemovingAnyCompoundedCriterion(const mail::CriterionRef& c);
// Message content and search-field text leaves go.
mail::CriterionRef criterionByRemovingBodyCriterion(const mail::CriterionRef& c);
// Compounds left without members go; references stay unexpanded.
mail::CriterionRef criterionByRemovingEmptyCompoundCriteria(const mail::CriterionRef& c);
// Message content (1) and search-field text (34) leaves become message-number leaves (25) of the
// ids Spotlight finds for them (ascending, no blanks; qualifier and other values kept), or go when it
// finds none. Compounds are full copies.
mail::CriterionRef criterionByConvertingBodyCriteriaToNumberCriteria(const mail::CriterionRef& c);
// The same for body text under an any-of join only: all-of compounds are full copies and descended
// into; the first any-of compound met is converted whole. Body text outside any any-of compound
// stays for the host's own Spotlight search.
mail::CriterionRef criterionByConvertingOrBodyCriteriaToNumberCriteria(const mail::CriterionRef& c);
// Special-mailbox leaves (32, 33) go; all-of compounds are full copies, any-of ones stay whole.
mail::CriterionRef criterionByRemovingIntersectedMailboxesCriterion(const mail::CriterionRef& c);
// A read leaf (27, "MessageIsRead") with qualifier 3 becomes one with qualifier 7; message-number
// leaves go. A reference to a smart mailbox that is not negated is replaced by that mailbox's
// criterion, inverted (qualifier 3) or without unread (otherwise); a negated one stays.
mail::CriterionRef criterionByInvertingReadCriterion(const mail::CriterionRef& c);
// A read leaf with qualifier 7 (unread) goes, and so do message-number leaves. A reference to a
// smart mailbox is replaced whatever its qualifier: without unread (3), inverted (otherwise).
mail::CriterionRef criterionByRemovingUnreadCriterion(const mail::CriterionRef& c);
// A leaf itself; a compound a new one (type, qualifier, expression, join kept) whose members are the
// normalised members ordered by criterion type (equal types keep their order). References stay.
mail::CriterionRef cvNormalizedCriterion(const mail::CriterionRef& c);

// Keyword (4005) and project (4003) members become Spotlight keyword leaves (34,
// "kMDItemKeywords =='<text>'cdw", quotes and backslashes escaped); other tag members go; compound
// members are converted the same way. A leaf receiver stays as it is. The first form works on a
// copy, the second in place.
mail::CriterionRef criterionByConvertingCorvaneCriteriaToMatadorCriteria(const mail::CriterionRef& c);
void convertCorvaneCriteriaToMatadorCriteria(const mail::CriterionRef& c);
// Search-field text (34) becomes keyword-project-or-notes criteria (4016, qualifier 0, the term,
// marked as from a search suggestion). Members are visited last to first; with anyJoin, tag members
// and the new leaves go into one any-of compound appended to the receiver (in reverse order). A
// type-34 receiver gets type 4016 and its term. The first form works on a copy, the second in place.
mail::CriterionRef criterionByReplacingMatadorCriterionWithKeywordProjectSearch(const mail::CriterionRef& c,
                                                                                bool anyJoin);
void replaceMatadorCriterionWithKeywordProjectSearch(const mail::CriterionRef& c, bool anyJoin);
// A tag-free criterion the host's Spotlight search can run instead: the body-converted or plain
// host part (merged or expanded), else a Spotlight leaf of message files with the special, junk and
// trash clauses of the receiver's members.
mail::CriterionRef expandedCriterionStrippingCorvane(const mail::CriterionRef& c);
// A message-number leaf (qualifier 3) of the tag leaf's ids, "0" for none.
mail::CriterionRef CVMessageIDCriterion(const mail::CriterionRef& c);
// In place: the message-number members of a compound and its nested compounds go.
void removeNumberCriterion(const mail::CriterionRef& c);
// In place: mailbox members that name no smart mailbox and members of types 28, 29, 32 and 33 go,
// descending into all-of members only.
void removeMailboxesCriterion(const mail::CriterionRef& c);
// The items of the comma lists of every message-number leaf of the tree.
std::set<std::string> messageNumbers(const mail::CriterionRef& c);
// The items of the comma lists of every count-identifier leaf (55, qualifier 10) of the tree.
std::set<std::string> countIdentifiers(const mail::CriterionRef& c);

// A criterion of the tree carries a search-field term ("CVrawSearchTerm").
bool containsCorvaneSearchSuggestionCriteria(const mail::CriterionRef& c);

}  // namespace CVCriterionRewriting
