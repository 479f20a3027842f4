/*
 * Decides whether one message in memory satisfies one criterion, and registers that test on the
 * criterion class under six selectors. Each registered method hands its arguments to one shared
 * evaluator, which switches on the criterion type and either tests the message directly or, for a
 * compound, sends the members the same selector it was called by. Dispatching again for each
 * member lets a replaced method see the members as well as the compound. No state is kept between
 * calls; the one result besides the answer is the caller's needsBody flag.
 */
#include "platform/mail/MFCriterionEvaluation.h"

#include <algorithm>

#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

using C = MFMessageCriterion;

// Works byte by byte; the unsigned char parameter keeps bytes of 0x80 and up from reaching tolower
// as negative values, which it does not accept.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
}

// The text a header criterion tests: the subject, or the named header of the message's header block
// ("Sender" is the From header; "AnyRecipient" every To and Cc); "" when the message has none.
std::string headerText(const std::string& identifier, const MessageRef& m) {
    if (identifier == "Subject") return m->subject();
    const std::string data = m->storedMessageData();
    size_t end = data.find("\n\n");
    // The earlier of the two blank-line forms ends the block. npos is the largest size_t, so a
    // CRLF match also wins when no "\n\n" was found.
    if (const size_t crlf = data.find("\r\n\r\n"); crlf != std::string::npos && crlf < end) end = crlf;
    // The extra character keeps the newline that closes the last header line: "A: b\n\nbody"
    // matches at 4 and passes on "A: b\n". Without a blank line the whole data counts as headers.
    auto headers = MCMessageHeaders::withHeaderData(data.substr(0, end == std::string::npos ? data.size() : end + 1));
    if (!headers) return "";
    if (identifier == "AnyRecipient") {
        std::string all;
        for (const char* key : {"To", "Cc"})
            for (const auto& value : headers->headersForKey(key)) all += (all.empty() ? "" : ", ") + value;
        return all;
    }
    return headers->firstHeaderForKey(identifier == "Sender" ? "From" : identifier);
}

bool header(C* c, const MessageRef& m) {
    if (!m || c->criterionIdentifier().empty()) return false;
    // Both sides are lowered, so every qualifier ignores case. A missing header arrives as "" and
    // so satisfies "does not contain" for any non-empty expression.
    const std::string text = lower(headerText(c->criterionIdentifier(), m)), e = lower(c->expression());
    switch (c->qualifier()) {
        case 0:
            return text.find(e) != std::string::npos;
        case 1:
            // compare clamps the length to the text, so a text shorter than the expression is
            // simply unequal.
            return text.compare(0, e.size(), e) == 0;
        case 2:
            // The size test must come first: the unsigned subtraction would wrap for a text
            // shorter than the expression.
            return text.size() >= e.size() && text.compare(text.size() - e.size(), e.size(), e) == 0;
        case 3:
            return text == e;
        case 4:
            return text.find(e) == std::string::npos;
        default:
            return false;
    }
}

bool flag(C* c, const MessageRef& m) {
    const std::string e = c->expression();
    uint64_t bit = 0;
    if (e == "MessageIsRead")
        bit = kEnvelopeFlagRead;
    else if (e == "MessageWasRepliedTo")
        bit = kEnvelopeFlagReplied;
    else if (e == "MessageIsFlagged")
        bit = kEnvelopeFlagFlagged;
    // An unknown flag name or a null message fails here, before the qualifier is read, so "not
    // set" does not turn it into a match.
    if (!bit || !m) return false;
    const bool set = (m->messageFlags() & bit) != 0;
    if (c->qualifier() == 3) return set;
    if (c->qualifier() == 7) return !set;
    return false;
}

bool numbers(C* c, const MessageRef& m) {
    const std::string id = m ? objc::send<std::string>(m, "messageID") : "";
    const std::string e = c->expression();
    // Compares whole entries: id "12" is found in "7,12" (start 2, end 4) but not in "112,123".
    // Spaces count as part of an entry. After the last entry start becomes size + 1, which ends
    // the loop.
    for (size_t start = 0; start <= e.size();) {
        size_t end = e.find(',', start);
        if (end == std::string::npos) end = e.size();
        if (end - start == id.size() && e.compare(start, id.size(), id) == 0 && !id.empty()) return true;
        start = end + 1;
    }
    return false;
}

// One criterion; `member` asks a compound's members through the public method of the road.
template <class Member>
bool evaluate(C* c, const MessageRef& m, bool fetchBody, bool* needsBody, Member&& member) {
    switch (c->criterionType()) {
        case kCriterionTypeHeader:
            return header(c, m);
        case kCriterionTypeFlag:
            return flag(c, m);
        case kCriterionTypeMessageNumber:
            return numbers(c, m);
        case 31:
            return m && objc::respondsToSelector(m, "numberOfAttachments") &&
                   objc::send<int64_t>(m, "numberOfAttachments") != 0;
        case kCriterionTypeIsInMailbox: {
            auto box = m ? LibrarySearch::mailbox(m) : nullptr;
            const bool in = box && box->URLString() == c->expression();
            // Without a message or a mailbox, in is false, so qualifier 7 is satisfied.
            return c->qualifier() == 7 ? !in : in;
        }
        case kCriterionTypeBody:
            // The flag is only ever raised, never cleared, so the caller sets it to false
            // beforehand; members of a compound share it.
            if (!fetchBody && needsBody) *needsBody = true;
            return false;
        case kCriterionTypeCompound: {
            const bool all = c->allCriteriaMustBeSatisfied();
            bool result = false, any = false;
            for (const auto& m2 : c->criteria()) {
                if (!m2) continue;
                any = true;
                const bool passed = member(m2);
                result = passed;
                // Stops at the first member that settles the answer: a failure when all must pass,
                // a pass when one is enough. With all required, true, false, true ends at the
                // second member with false. Members after that are not asked and cannot raise
                // needsBody.
                if (all != passed) break;
            }
            if (!any) result = false;
            // The negation comes last, so a compound with no non-null members counts as false
            // first and is satisfied under qualifier 7.
            return c->qualifier() == 7 ? !result : result;
        }
        default:
            return false;
    }
}

}  // namespace

void addCriterionEvaluationMethods(objc::Class leaf) {
    using objc::addMethod;
    // Being constexpr, the names can be used inside the lambdas below, which capture nothing.
    constexpr const char* kRule4 =
        "doesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:successfullyEvaluated:";
    constexpr const char* kEval4 = "_evaluateMessage:fetchBody:needsBody:successfullyEvaluated:";
    addMethod(leaf, kRule4, [](C* self, MessageRef m, bool fetch, bool* needs, bool* evaluated) {
        return evaluate(self, m, fetch, needs,
                        [&](const CriterionRef& c) { return objc::send<bool>(c, kRule4, m, fetch, needs, evaluated); });
    });
    addMethod(leaf, "doesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:",
              [](C* self, MessageRef m, bool fetch, bool* needs) {
                  return evaluate(self, m, fetch, needs, [&](const CriterionRef& c) {
                      return objc::send<bool>(c, "doesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:", m,
                                              fetch, needs);
                  });
              });
    addMethod(leaf, "doesMessageSatisfyRuleEvaluationCriterion:", [](C* self, MessageRef m) {
        // This short form has nowhere to report that a body is needed, hence the null pointer the
        // evaluator checks for.
        return evaluate(self, m, false, nullptr, [&](const CriterionRef& c) {
            return objc::send<bool>(c, "doesMessageSatisfyRuleEvaluationCriterion:", m);
        });
    });
    addMethod(leaf, kEval4, [](C* self, MessageRef m, bool fetch, bool* needs, bool* evaluated) {
        return evaluate(self, m, fetch, needs,
                        [&](const CriterionRef& c) { return objc::send<bool>(c, kEval4, m, fetch, needs, evaluated); });
    });
    addMethod(leaf, "_evaluateMessage:fetchBody:needsBody:", [](C* self, MessageRef m, bool fetch, bool* needs) {
        return evaluate(self, m, fetch, needs, [&](const CriterionRef& c) {
            return objc::send<bool>(c, "_evaluateMessage:fetchBody:needsBody:", m, fetch, needs);
        });
    });
    addMethod(leaf, "_evaluateMessage:", [](C* self, MessageRef m) {
        return evaluate(self, m, false, nullptr,
                        [&](const CriterionRef& c) { return objc::send<bool>(c, "_evaluateMessage:", m); });
    });
}

}  // namespace mail
