#include "src/mail_hooks/CVPendingFileUpdates.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MFLibraryMessages.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CorvaneData.h"

namespace {

std::mutex gPendingFileUpdatesLock;
std::optional<ns::ObserverToken> gObserver;

}  // namespace

std::size_t CVFinishPendingFileUpdates() {
    auto controller = CVDBController::sharedInstance();
    if (!controller) return 0;
    mail::MessageList messages;
    for (uint64_t id : CVDBCore::pendingFileUpdateIDs(*controller)) {
        auto message = mail::LibraryMessages::messageWithLibraryID(id);
        auto record = message ? CVDataLibrary::tagDataForMessage(message) : nullptr;
        if (!record) {
            CVDBCore::clearPendingFileUpdate(*controller, id);
            continue;
        }
        record->addInternalFlag(kCVInternalFlag_saveToFile);
        messages.push_back(message);
    }
    if (messages.empty()) return 0;
    CVLogAlways("finishing %zu message-file updates left pending", messages.size());
    // The same request a save makes once its records are in the database.
    const ns::Dictionary flags{{kCVTagsWereSavedToCVLibraryFlag, ns::Value(int64_t{1})}};
    if (CV_OSVersion() >= 12)
        mail::LibraryMessages::queueMessagesChanged(messages, flags, true);
    else
        mail::LibraryMessages::queueMessagesChangedLegacy(messages, flags);
    return messages.size();
}

void CVObservePendingFileUpdatesAtLaunch(bool observe) {
    std::lock_guard guard(gPendingFileUpdatesLock);
    auto& center = ns::NotificationCenter::defaultCenter();
    if (gObserver) center.removeObserver(*std::exchange(gObserver, std::nullopt));
    if (observe)
        gObserver = center.addObserver("MVMailApplicationDidFinishLaunchingNotification",
                                       [](const ns::Notification&) { CVFinishPendingFileUpdates(); });
}
