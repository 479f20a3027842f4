#pragma once
// One message held in memory against criteria (MFMessageCriterion_CV+MessageEvaluation.cpp), from
// the message's tag record and settings alone. On the leaf criterion class under the same names:
// the comparisons (-_corvaneEvaluateKeywordCriterion: … -_CVEvaluateOrgininatingProjectCriterion:),
// -_CVdoesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:successfullyEvaluated:,
// -_CV_evaluateMessage:fetchBody:needsBody:successfullyEvaluated:,
// -evaluateMessageForCorvaneMailbox:evaluateBodyCriterion: and -evaluateMessageForCorvaneMailbox:,
// and the replacements of the host's rule and in-memory evaluation for each OS version.
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageCriterion.h"

// The host's attachment criterion.
inline constexpr int64_t kCriterionTypeAttachments = 31;

namespace CVMessageEvaluation {

using Criterion = mail::MFMessageCriterion;

// The comparisons of one tag type for one message.
bool keyword(Criterion* c, const mail::MessageRef& m);
bool project(Criterion* c, const mail::MessageRef& m);
bool note(Criterion* c, const mail::MessageRef& m);
bool priority(Criterion* c, const mail::MessageRef& m);
bool dueDate(Criterion* c, const mail::MessageRef& m);
bool hasTags(const mail::MessageRef& m);
bool hasTask(Criterion* c, const mail::MessageRef& m);
bool taskCompleted(Criterion* c, const mail::MessageRef& m);
bool taskCount(Criterion* c, const mail::MessageRef& m);
bool eventCount(Criterion* c, const mail::MessageRef& m);
bool originatingKeyword(Criterion* c, const mail::MessageRef& m);
bool originatingProject(Criterion* c, const mail::MessageRef& m);
// The keyword, project or note comparison with this criterion's qualifier and expression.
bool tagMatch(Criterion* c, const mail::MessageRef& m);

// Rule evaluation of one criterion: tag types by their comparison, others by the calendar extra or
// the host.
bool ruleEvaluation(Criterion* c, const mail::MessageRef& m, bool fetchBody, bool* needsBody,
                    bool* successfullyEvaluated);
// The same, walking a compound's members through the host's public rule evaluation (from 10.12).
bool ruleCompound(Criterion* c, const mail::MessageRef& m, bool fetchBody, bool* needsBody,
                  bool* successfullyEvaluated);
// The host's in-memory evaluation of one criterion: message numbers, attachments and tag types
// here, the rest by the host.
bool evaluateInMemory(Criterion* c, const mail::MessageRef& m, bool fetchBody, bool* needsBody,
                      bool* successfullyEvaluated);
// Whether the message belongs to a mailbox of this criterion tree; body criteria read message
// contents only when `body` is on. A criterion already under test on the thread answers NO and
// logs "Circular criteria expansion".
bool mailboxTest(Criterion* c, const mail::MessageRef& m, bool body);

}  // namespace CVMessageEvaluation
