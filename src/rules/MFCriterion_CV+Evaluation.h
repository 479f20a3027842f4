#pragma once
// The set evaluation of criterion trees over the library (MFCriterion_CV+Evaluation.cpp): the
// library row ids that satisfy a tree. The context is shared by the evaluation of one tree
// ("cachedIndexResults", "evaluatedcriterion", "allLibraryIds"; when it holds an array under
// "criterionLog", one line per evaluated criterion is added and the lines go to the system log
// when the outermost evaluation ends). A criterion already under evaluation on the thread (smart
// mailboxes that name each other) answers the empty set and logs "Circular criteria expansion".
// Also on every criterion: -messageIndexesForCriterionWithContext:, -messageIndexesForCriterion.
#include "platform/foundation/Value.h"
#include "platform/mail/MFMessageCriterion.h"
#include "src/foundation/CVIndexSet.h"

namespace CVCriterionSetEvaluation {

CVIndexSet messageIndexesForCriterion(const mail::CriterionRef& criterion, ns::Dictionary* context = nullptr);

}  // namespace CVCriterionSetEvaluation
