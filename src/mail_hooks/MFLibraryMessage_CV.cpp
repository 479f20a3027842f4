#include "src/mail_hooks/MFLibraryMessage_CV.h"

#include <cmath>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVKeptDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CVTagForms.h"

namespace {

using mail::MCMessage;
using mail::MFLibraryMessage;

// Stands for "no colour" when the record's colour is compared with the host's.
const ns::Color& mfLibraryMessageNoColourWhite() {
    static const ns::Color white = ns::Color::calibratedRGB(1.0, 1.0, 1.0, 1.0);
    return white;
}

// Messages whose subject starts with the volatile setting "subjectTracePrefix" are traced.
void markTraced(MFLibraryMessage* self, const CorvaneDataRef& record) {
    const std::string prefix = CVKeptStringForKey("subjectTracePrefix");
    if (!prefix.empty() && self->subject().starts_with(prefix)) record->addInternalFlag(kCVInternalFlag_trace);
}

// The host's colour follows the record's; the change is queued, never made on the calling thread.
void reconcileColour(MFLibraryMessage* self, const CorvaneDataRef& record) {
    if (!CVKeptBoolForKey("reconcileColorWithTagData")) return;
    const auto colour = record->color();
    if (!colour || !objc::respondsToSelector(self, "color")) return;
    const auto hostColour = objc::send<std::optional<ns::Color>>(self, "color");
    if (hostColour ? CVSameMessageColor(*hostColour, *colour)
                   : CVSameMessageColor(*colour, mfLibraryMessageNoColourWhite()))
        return;
    CVQueueMessageForColorChange(mail::messageRef(cvhooks::messageRefOf(self)));
}

CorvaneDataRef libraryCorvaneData(MFLibraryMessage* self) {
    // A placeholder held since the message was first asked for goes back to the cache too, which
    // reads the message's file for it. (A message not stored yet, id 0, has no file of its own: it
    // keeps what it holds, a copy of another message's record among them.)
    if (auto held = cvhooks::storedRecord(self);
        held && held->isResident() &&
        (!(held->internalFlags() & kCVInternalFlag_rereadFromFile) || self->libraryID() == 0))
        return held;
    // The cache is asked outside the message's lock: it may load from the database or read the file.
    auto record = CVDataLibrary::tagDataForMessage(cvhooks::messageRefOf(self));
    if (!record) return record;
    markTraced(self, record);
    cvhooks::storeRecord(self, record);
    reconcileColour(self, record);
    return record;
}

// The message's store, for the save requests. The host message stand-in has no store yet; a
// message that answers "dataSource" is asked for it.
std::shared_ptr<objc::Object> storeOf(MCMessage* self) {
    if (!objc::respondsToSelector(self, "dataSource")) return nullptr;
    return objc::send<std::shared_ptr<objc::Object>>(self, "dataSource");
}

void askStore(MCMessage* self, const char* selector) {
    auto store = storeOf(self);
    if (store && objc::respondsToSelector(store, selector)) objc::send(store, selector, cvhooks::messageRefOf(self));
}

void observeBeforeChange(const CorvaneDataRef& record) {
    if (record && !record->observeChanges()) {
        CVLogAlways("cvData was not observingChanges???");
        record->setObserveChanges(true);
    }
}

void clearAllTags(MCMessage* self) {
    auto record = cvhooks::corvaneData(self);
    observeBeforeChange(record);
    if (record) record->clearAllTags();
}

// The copy becomes the cache's record for this message's library id and the message's record.
// It keeps this message's tag id and Message-ID where the source has none (staged rule records
// never do, and a copy drops the Message-ID): they name the message, not its tags, and a record
// without them would save its row without them.
CorvaneDataRef adoptCopy(MFLibraryMessage* self, const CorvaneData& source) {
    auto copy = source.copy();
    if (auto current = cvhooks::storedRecord(self)) {
        if (copy->corvaneID().value_or("").empty() && !current->corvaneID().value_or("").empty())
            copy->setCorvaneID(current->corvaneID());
        if (copy->messageIDHeader().value_or("").empty() && !current->messageIDHeader().value_or("").empty())
            copy->setMessageIDHeader(current->messageIDHeader());
    }
    const bool gmail = objc::send<bool>(self, "isGMailIMAPmessage");
    if (copy->gmailMsgID() != 0) {
        if (gmail)
            CVDataLibrary::setTagData(*copy, copy->gmailMsgID());
        else
            copy->set_gmailID_(0);
    }
    CVDataLibrary::setTagData(copy, self->libraryID());
    cvhooks::storeRecord(self, copy);
    return copy;
}

objc::Class mfLibraryMessageBuildProvider() {
    objc::ClassBuilder provider("MFLibraryMessage_CV", CVSwizzle::cls());
    MFLibraryMessage_CVAddSpotlightMethods(provider);
    MFLibraryMessage_CVAddServerMethods(provider);
    MFLibraryMessage_CVAddUndoAndRuleMethods(provider);
    MFLibraryMessage_CVAddMessageDataMethods(provider);
    return provider.method("corvaneData", [](MFLibraryMessage* self) { return libraryCorvaneData(self); })
        .method("_uncacheCorvaneData", [](MFLibraryMessage* self) { cvhooks::storeRecord(self, nullptr); })
        .method("copyCorvaneData:",
                [](MFLibraryMessage* self, CorvaneDataRef record) {
                    if (!record) return;
                    auto current = cvhooks::corvaneData(self);
                    // Same values: the usual case when finalising writes back a rule's record again.
                    if (current && (current->holdsSameValuesAs(*record) ||
                                    CVSamePropertyListForm(current->formValues(), record->formValues())))
                        return;
                    std::lock_guard guard(cvhooks::messageLock(self));
                    adoptCopy(self, *record);
                })
        .method("copyCorvaneDataFromMessage:",
                [](MFLibraryMessage* self, mail::MessageRef source) {
                    if (!source || source.get() == self) return;
                    auto sourceRecord = cvhooks::corvaneData(source.get());
                    if (!sourceRecord) return;
                    CorvaneDataRef copy;
                    {
                        std::lock_guard guard(cvhooks::messageLock(self));
                        copy = adoptCopy(self, *sourceRecord);
                        copy->setInCorvaneDatabase(false);
                    }
                    // Rule-action details travel with the tags; finalising them saves later.
                    auto details = objc::send<RuleActionDetailsRef>(source, "ruleActionDetailsCreateIfNeeded:", false);
                    if (details)
                        objc::send(self, "setRuleActionDetails:", details);
                    else
                        copy->queueSaveToDatabase(true, true, false);
                })
        .method("setCorvaneDataFromDictionary:",
                [](MFLibraryMessage* self, ns::Dictionary tags) {
                    auto record = cvhooks::corvaneData(self);
                    observeBeforeChange(record);
                    const auto shown = [&record] { return record ? record->description() : std::string("(null)"); };
                    CVLogBug(1321, "before msg: %p, cvdata %s", static_cast<void*>(self), shown().c_str());
                    if (record) record->setTagsDataFromDictionary(tags);
                    CVLogBug(1321, "after msg: %p, cvdata %s", static_cast<void*>(self), shown().c_str());
                })
        .method("clearAllTags", [](MFLibraryMessage* self) { clearAllTags(self); })
        .method("handleClearAllTags:",
                [](MFLibraryMessage* self, ns::Value) {
                    objc::send(self, "clearAllTags");
                    return ns::Value();
                })
        .method("handleClearTickleDate:",
                [](MFLibraryMessage* self, ns::Value) {
                    if (auto record = cvhooks::corvaneData(self)) record->setTickleDate(std::optional<ns::Date>());
                    return ns::Value();
                })
        .method("saveToStore",
                [](MFLibraryMessage* self) { objc::send(self, "saveToStoreIncludingGmailStores:", true); })
        .method("saveToStoreImmediately",
                [](MFLibraryMessage* self) { askStore(self, "immediatelySaveTagsForMessage:"); })
        .method("saveToStoreIncludingGmailStores:",
                [](MFLibraryMessage* self, bool includingGmail) {
                    if (!includingGmail && objc::send<bool>(self, "isGMailIMAPmessage")) return;
                    askStore(self, "saveTagsForMessage:");
                })
        .method("canSaveCorvaneOnServer",
                [](MFLibraryMessage* self) {
                    auto store = storeOf(self);
                    return store && objc::respondsToSelector(store, "canSaveCorvaneOnServer") &&
                           objc::send<bool>(store, "canSaveCorvaneOnServer");
                })
        .registerClass();
}

}  // namespace

objc::Class MFLibraryMessage_CVClass() {
    static objc::Class provider = mfLibraryMessageBuildProvider();
    return provider;
}
