// The staged rule-action details of a message: made on the first rule action's request, refreshed
// when the message's own tags changed since, and written back once when the thread's rule work ends.
#include <optional>

#include "platform/foundation/Date.h"
#include "platform/mail/MCMessage.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/MCMessage_CV.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/CVSaveRoad.h"

namespace {

using mail::MCMessage;

// Null stands for "nothing staged", so callers test the result instead of the slot.
RuleActionDetailsRef storedDetails(MCMessage* self) {
    return objc::associatedValue<RuleActionDetailsRef>(self, cvhooks::ruleActionDetailsKey()).value_or(nullptr);
}

void queueForFinalizing(MCMessage* self) {
    CVQueueMessageForFinalizingRuleAction(mail::messageRef(cvhooks::messageRefOf(self)));
}

// A missing stamp counts as older than a set one: none against 10:00 is true, 10:00 against none
// is false, and equal stamps are false.
bool earlier(const std::optional<ns::Date>& a, const std::optional<ns::Date>& b) {
    if (!b) return false;
    return !a || *a < *b;
}

// With create false this never makes details, yet it still refreshes existing ones. New details
// are queued once, when made, so repeated requests add no further queue entry here.
RuleActionDetailsRef detailsCreateIfNeeded(MCMessage* self, bool create) {
    if (auto details = storedDetails(self)) {
        // The message's tags changed after the details were made (a user or another path): the
        // staged record takes them over.
        auto staged = details->tagData();
        auto record = cvhooks::corvaneData(self);
        if (staged && record && earlier(staged->lastModifedTimeStamp(), record->lastModifedTimeStamp())) {
            staged->setTagsDataFromDictionary(record->dictionaryRepresentation());
            // Taking the stamp after the tags leaves both sides equal, so the next call sees
            // nothing newer and skips the copy.
            staged->setLastModifedTimeStamp(record->lastModifedTimeStamp());
        }
        return details;
    }
    if (!create) return nullptr;
    auto details = RuleActionDetails::initWithMessage(cvhooks::messageRefOf(self));
    objc::objc_setAssociatedObject(self, cvhooks::ruleActionDetailsKey(), details);
    queueForFinalizing(self);
    return details;
}

}  // namespace

void MCMessage_CVAddRuleActionMethods(objc::ClassBuilder& provider) {
    provider
        .method("ruleActionDetailsCreateIfNeeded:",
                [](MCMessage* self, bool create) { return detailsCreateIfNeeded(self, create); })
        .method("setRuleActionDetails:",
                [](MCMessage* self, RuleActionDetailsRef details) {
                    // Null drops the staged details and returns before the queueing step.
                    if (!details) {
                        objc::objc_setAssociatedObject(self, cvhooks::ruleActionDetailsKey(), std::any());
                        return;
                    }
                    objc::objc_setAssociatedObject(self, cvhooks::ruleActionDetailsKey(), details);
                    queueForFinalizing(self);
                })
        .method("copyTagDataFromRuleActionDetails:",
                [](MCMessage* self, RuleActionDetailsRef details) {
                    if (!details || !details->tagData()) return;
                    objc::send(self, "copyCorvaneData:", details->tagData());
                    // The record is fetched again because copyCorvaneData: stored a new copy.
                    // Giving the staged record that copy's stamp keeps this write from looking
                    // like an outside change on the next request.
                    if (auto record = cvhooks::corvaneData(self))
                        details->tagData()->setLastModifedTimeStamp(record->lastModifedTimeStamp());
                })
        .method("finalizeRuleActions", [](MCMessage* self) {
            // False keeps a message without details untouched. The request also refreshes first,
            // so tags changed on the message since staging win over the staged ones.
            if (auto details = objc::send<RuleActionDetailsRef>(self, "ruleActionDetailsCreateIfNeeded:", false))
                objc::send(self, "copyTagDataFromRuleActionDetails:", details);
        });
}
