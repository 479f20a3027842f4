#pragma once
// What the library search hooks use of the rules subsystem's criterion model: the reducers that
// cut a criterion tree down to what one evaluator handles, the set evaluator that turns a tree
// with tag leaves into library row ids, and the in-memory test of one message against a mailbox's
// criterion. The rules subsystem fills the table; tests install fakes.
//
// Empty members: without reducers no criterion counts as holding tag criteria, so every search
// reaches the host unchanged; without an evaluator a tag search matches nothing.
#include <memory>
#include <optional>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageCriterion.h"
#include "src/foundation/CVIndexSet.h"
#include "src/foundation/CVServices.h"

class CVCriterionReducersInterface {
public:
    virtual ~CVCriterionReducersInterface() = default;
    // Tag criteria anywhere in the tree (types 4000 to 4100, in compounds, in named smart mailboxes).
    virtual bool containsCorvaneCriteria(const mail::CriterionRef& criterion) = 0;
    // Search-field terms anywhere in the tree.
    virtual bool containsCorvaneSearchSuggestionCriteria(const mail::CriterionRef& criterion) = 0;
    // Each answers a reduced copy, or null when nothing is left.
    virtual mail::CriterionRef criterionByRemovingBodyCriterion(const mail::CriterionRef& criterion) = 0;
    virtual mail::CriterionRef criterionByRemovingNonCorvaneCriterionStopAtCompoundedAny(
        const mail::CriterionRef& criterion, bool stopAtCompoundedAny) = 0;
    virtual mail::CriterionRef criterionByRemovingAnyCompoundedCriterion(const mail::CriterionRef& criterion) = 0;
    virtual mail::CriterionRef criterionByRemovingCorvaneCriterion(const mail::CriterionRef& criterion) = 0;
    virtual mail::CriterionRef criterionByConvertingOrBodyCriteriaToNumberCriteria(
        const mail::CriterionRef& criterion) = 0;
    virtual mail::CriterionRef criterionByRemovingEmptyCompoundCriteria(const mail::CriterionRef& criterion) = 0;
};

class CVCriterionSetEvaluatorInterface {
public:
    virtual ~CVCriterionSetEvaluatorInterface() = default;
    // The library row ids the tree matches; nullopt when it cannot tell. When the context holds an
    // array under "criterionLog", the evaluator appends its log lines to it.
    virtual std::optional<CVIndexSet> messageIndexesForCriterionWithContext(const mail::CriterionRef& criterion,
                                                                            ns::Dictionary* context) = 0;
};

class CVCriterionMailboxTestInterface {
public:
    virtual ~CVCriterionMailboxTestInterface() = default;
    // Whether the one message belongs to a tag or smart mailbox of this criterion, decided in memory
    // (compounds, mailbox membership, special mailboxes); body criteria read the message's contents
    // only when evaluateBody is on.
    virtual bool evaluateMessageForCorvaneMailbox(const mail::CriterionRef& criterion, const mail::MessageRef& message,
                                                  bool evaluateBody) = 0;
};

struct CVCriterionServices {
    std::shared_ptr<CVCriterionReducersInterface> reducers{};
    std::shared_ptr<CVCriterionSetEvaluatorInterface> setEvaluator{};
    // Empty: no message is taken to belong to a mailbox by its criterion.
    std::shared_ptr<CVCriterionMailboxTestInterface> mailboxTest{};
};

CVServiceSlot<CVCriterionServices>& CVCriterionServicesSlot();
