#pragma once
// Rewritings of criterion trees that mix tag criteria with the host's own, so that the host can
// answer its part: each returns a new tree (compounds are new objects, leaves that stay are shared
// with the input) or null when nothing is left; none changes its input or a smart mailbox's own
// criterion. A mailbox criterion (24) that names a smart mailbox is replaced, where an operation
// expands references, by the same rewriting of that mailbox's criterion, carrying the referencing
// criterion's qualifier (7: not in it); a reference already being followed on this thread stays as
// it is, so two smart mailboxes that name each other end.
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
// Body text under an any-of join becomes message numbers. Until Spotlight answers body criteria
// here, the tree comes back as a full copy, unchanged in form.
mail::CriterionRef criterionByConvertingOrBodyCriteriaToNumberCriteria(const mail::CriterionRef& c);

// A criterion of the tree carries a search-field term ("CVrawSearchTerm").
bool containsCorvaneSearchSuggestionCriteria(const mail::CriterionRef& c);

}  // namespace CVCriterionRewriting
