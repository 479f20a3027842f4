// The undo snapshot the viewer's tag commands take, and the finalising of rule actions once the
// rules of a thread have run on a library message.
#include <optional>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/MFLibraryMessage_CV.h"
#include "src/rules/RuleActionDetails.h"

namespace {

using mail::MFLibraryMessage;

// The snapshot is the older entry with the current values laid over it, so an undo restores what
// the first of a run of changes replaced and keeps what it never touched.
ns::Dictionary recordUndoData(MFLibraryMessage* self) {
    auto record = cvhooks::corvaneData(self);
    if (!record) return {};
    auto older = record->popUndoDictionary();
    auto current = objc::send<ns::Dictionary>(self, "corvaneDictionaryLoadIfNotAvailable:", true);
    if (!older) {
        record->pushUndoDictionary(current);
        return current;
    }
    ns::Dictionary snapshot = std::move(*older);
    for (auto& [key, value] : current) snapshot.insert_or_assign(key, std::move(value));
    record->pushUndoDictionary(snapshot);
    return snapshot;
}

// Asks the remote-update controller, when the process has one, to write the pending server update.
void queueForRemoteUpdate(MFLibraryMessage* self) {
    objc::Class controllerClass = objc::objc_getClass("RemoteTagUpdateController");
    // The class may be there without a shared controller (remote sync not started): nothing to ask.
    if (!controllerClass || !objc::respondsToSelector(controllerClass, "sharedInstance")) return;
    auto controller = objc::send<std::shared_ptr<objc::Object>>(controllerClass, "sharedInstance");
    if (controller && objc::respondsToSelector(controller, "queueMessagesForRemoteUpdate:"))
        objc::send(controller, "queueMessagesForRemoteUpdate:", mail::MessageList{cvhooks::messageRefOf(self)});
}

// A copy of tags onto this message that handed it staged details left its save to the finalising
// (copyCorvaneDataFromMessage:). Such a copy is queued only when it changes the record's library
// id; one that keeps it (an imported file whose own record already answered the new id) keeps its
// pending marks unqueued, and the synchronous save, which writes queued records only, would pass
// it over for good: neither the tag row nor the message file would ever be written.
// A file mark without a database mark is no such case: a save took the database mark and put the
// message on the pending file updates, which clear the file mark once the file is written (the
// routing's own save does so just before the finalising). Queueing it again would only repeat
// that save, one transaction per message.
void queuePendingMarks(const CorvaneDataRef& record) {
    if (!record || record->queuedForSave()) return;
    if (!record->shouldSaveToDestination(kCVSaveDestinationDatabase)) return;
    record->queueSaveToDatabase(true, record->shouldSaveToDestination(kCVSaveDestinationFile), false);
}

void finalizeRuleActions(MFLibraryMessage* self) {
    CVLog(kLogRuleActions, "finalizing RuleActions for Message: %s", self->messageID().c_str());
    CVLogBug(1321, "finalizing RuleActions for Message: %s", self->messageID().c_str());
    auto details = objc::send<RuleActionDetailsRef>(self, "ruleActionDetailsCreateIfNeeded:", false);
    if (details && details->tagsWereModified()) {
        // The rules changed the staged record only: it becomes the message's record before the
        // save, or their changes would be lost.
        objc::send(self, "copyTagDataFromRuleActionDetails:", details);
        auto record = cvhooks::corvaneData(self);
        if (record) {
            queuePendingMarks(record);
            if (!details->destinationMailbox() && details->needsServerUpdate()) {
                record->addInternalFlag(kCVInternalFlag_saveToServer);
                queueForRemoteUpdate(self);
            }
            record->_saveChanges();
        }
    } else if (details) {
        // Nothing to write back, but the save the copy left to this point is still owed.
        queuePendingMarks(cvhooks::corvaneData(self));
    }
    objc::send(self, "setRuleActionDetails:", RuleActionDetailsRef());
}

}  // namespace

void MFLibraryMessage_CVAddUndoAndRuleMethods(objc::ClassBuilder& provider) {
    provider
        .method("corvaneDictionaryLoadIfNotAvailable:",
                [](MFLibraryMessage* self, bool) { return objc::send<ns::Dictionary>(self, "corvaneDictionary"); })
        .method("recordUndoData", [](MFLibraryMessage* self) { return recordUndoData(self); })
        .method("corvaneUndoData",
                [](MFLibraryMessage* self) {
                    auto record = cvhooks::corvaneData(self);
                    return record ? record->popUndoDictionary() : std::nullopt;
                })
        .method("finalizeRuleActions", [](MFLibraryMessage* self) { finalizeRuleActions(self); });
}
