#pragma once
// Tree tests and log descriptions of criteria (MFCriterion_CV+Descriptions.cpp), also answered by
// every criterion under the same names: -CVcontainsJunkMailboxCriterion (replacing the host's
// -containsJunkMailboxCriterion from 10.9: a mailbox criterion asks the smart mailbox it names),
// -rawSearchTerm / -setRawSearchTerm: (the search-field term, "CVrawSearchTerm"),
// -numberOfSearchTerms, -containsCorvaneSearchSuggestionCriteria, -_Corvane_containsBodyCriteria,
// -_containsMixedNumberAndBodyCriteriaWithAnyCondition, -hasCompoundedCriteriaWithAnyJoin,
// -shortDescription, -formattedDescription, -_formattedDescriptionForDepth:prefix:.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/mail/MFMessageCriterion.h"

namespace CVCriterionDescriptions {

std::string rawSearchTerm(const mail::CriterionRef& c);
// On a compound: every member at any depth; on a search-field criterion with an expression: its
// term; anything else is left alone.
void setRawSearchTerm(const mail::CriterionRef& c, const std::string& term);
size_t numberOfSearchTerms(const mail::CriterionRef& c);
bool containsBodyCriteria(const mail::CriterionRef& c);
bool containsMixedNumberAndBodyCriteriaWithAnyCondition(const mail::CriterionRef& c);
bool hasCompoundedCriteriaWithAnyJoin(const mail::CriterionRef& c);
bool containsJunkMailboxCriterion(const mail::CriterionRef& c);
std::string shortDescription(const mail::CriterionRef& c);
// The leaf class's one-line form, used by the rule-evaluation log: the same without leading tabs.
std::string leafShortDescription(const mail::CriterionRef& c);
std::string formattedDescription(const mail::CriterionRef& c);
std::string formattedDescriptionForDepth(const mail::CriterionRef& c, int64_t depth, const std::string& prefix);

}  // namespace CVCriterionDescriptions
