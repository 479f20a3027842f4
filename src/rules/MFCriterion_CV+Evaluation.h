#pragma once
// The set evaluation of criterion trees over the library (MFCriterion_CV+Evaluation.cpp): the
// library row ids that satisfy a tree. The context is shared by the evaluation of one tree
// ("cachedIndexResults", "evaluatedcriterion", "allLibraryIds"; when it holds an array under
// "criterionLog", one line per evaluated criterion is added and the lines go to the system log
// when the outermost evaluation ends). A criterion already under evaluation on the thread (smart
// mailboxes that name each other) answers the empty set and logs "Circular criteria expansion".
// On every criterion: -messageIndexesForCriterionWithContext:, -messageIndexesForCriterion,
// -cvMessageNumberSQLQuery, -messageIndexesForLibraryQuery:, -_CVmessageIndexes,
// -_messageIndexesForSpotlightCriterion, -criterionByConvertingToNumberCriterion and
// -invertedCriterionWithContext: (MFCriterion_CV+Inversion.cpp).
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/mail/MFMessageCriterion.h"
#include "src/foundation/CVIndexSet.h"

namespace CVCriterionSetEvaluation {

CVIndexSet messageIndexesForCriterion(const mail::CriterionRef& criterion, ns::Dictionary* context = nullptr);
// The set of a keyword or project mailbox from its own criteria and all-must-match flag, as the
// compound of them evaluates (see tagMailboxSet in the .cpp), without making that compound; nullopt
// when they are of another shape or the context holds a log.
std::optional<CVIndexSet> tagMailboxIndexes(const mail::CriterionList& criteria, bool all,
                                            ns::Dictionary* context = nullptr);

// The host's count query for the criterion (its ROWID column), nullopt when the host gives none.
std::optional<std::string> messageNumberSQLQuery(const mail::CriterionRef& criterion);
// The "ROWID" column of the query's rows, run in the host library's block as a reader; nullopt for
// no rows, a text that does not prepare or no such column (the callers then ask the host's search).
std::optional<CVIndexSet> messageIndexesForLibraryQuery(const std::string& sql, const std::string& uniqueId);
// The count query's ids, else the host's library search.
CVIndexSet hostMessageIndexes(const mail::CriterionRef& criterion);
// The ids a Spotlight query over the message files of the active accounts finds for the tree
// (empty for a tree without a Spotlight query).
CVIndexSet messageIndexesForSpotlightCriterion(const mail::CriterionRef& criterion);
// The library ids of the message files of the active accounts that a Spotlight query text finds
// (the text is joined to the accounts' scope); a text that does not read finds none (logged).
CVIndexSet messageIndexesForSpotlightQuery(const std::string& queryText);
// "(kMDItemContentType == 'com.apple.mail.emlx') && (_kMDQueryScope == '<folder>/*' || …)".
std::string spotlightScopeText();
// Quotes and backslashes escaped for a quoted text of a Spotlight query.
std::string escapedForSpotlight(const std::string& text);
// A message-number criterion (25, qualifier 3) of the tree's ids.
mail::CriterionRef criterionByConvertingToNumberCriterion(const mail::CriterionRef& criterion);

// Whether the criterion leaves out the messages of some mailboxes ("omit junk", "omit trash", not in
// a special mailbox), and the ids it leaves out: those its inverse selects, without making that
// inverse (null for any other criterion). Trash and junk ids are one set shared on the thread while
// held, so the members of thousands of mailboxes counted in a row cost one reading.
bool omitsMailboxes(const mail::CriterionRef& criterion);
std::shared_ptr<const CVIndexSet> omittedMailboxIds(const mail::CriterionRef& criterion, ns::Dictionary* context);

// A criterion that selects exactly the messages the given one does not (the criterion itself for a
// negated compound), or null when it has none.
mail::CriterionRef invertedCriterion(const mail::CriterionRef& criterion, ns::Dictionary* context);

}  // namespace CVCriterionSetEvaluation
