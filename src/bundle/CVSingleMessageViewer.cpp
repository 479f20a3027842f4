/*
 * Opens one stored message in a host viewer window and offers that to the rest of the plug-in
 * through the shared bundle services table. Install puts a handler into the table and keeps what
 * update returns; uninstall hands that back. The bundle services start-up step saves the same
 * table later and restores it first, so the two must stay nested.
 */
#include "src/bundle/CVSingleMessageViewer.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/Send.h"
#include "src/bundle/CVBundleServices.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

std::optional<CVBundleServices> gSingleMessageViewerBefore;

using Viewer = std::shared_ptr<objc::Object>;
using Mailboxes = std::vector<std::shared_ptr<objc::Object>>;

}  // namespace

bool CVShowSingleMessageViewer(const mail::LibraryMessageRef& message) {
    objc::Class viewerClass = CVclassFromName("SingleMessageViewer");
    // A null message ends here too, before anything is sent to the host.
    if (!viewerClass || !message) return false;
    const mail::MessageRef shown = message;
    Viewer viewer;
    switch (CV_OSVersion()) {
        // Release 8 alone takes a viewing state, passed as a null object.
        case 8:
            viewer = objc::send<Viewer>(viewerClass,
                                        "viewerForMessage:hiddenCopies:relatedMessages:showRelatedMessages:"
                                        "showAllHeaders:viewingState:expandedSelectedMailboxes:",
                                        shown, mail::MessageList{}, mail::MessageList{}, false, false,
                                        std::shared_ptr<objc::Object>(), Mailboxes{});
            break;
        case 9:
            viewer = objc::send<Viewer>(viewerClass,
                                        "viewerForMessage:hiddenCopies:relatedMessages:showRelatedMessages:"
                                        "showAllHeaders:expandedSelectedMailboxes:",
                                        shown, mail::MessageList{}, mail::MessageList{}, false, false, Mailboxes{});
            break;
        // Every release but 8 and 9 lands here, so 10 and 7 both use this shorter selector.
        default:
            viewer = objc::send<Viewer>(
                viewerClass, "viewerForMessage:hiddenCopies:showRelatedMessages:expandedSelectedMailboxes:", shown,
                mail::MessageList{}, false, Mailboxes{});
            break;
    }
    if (!viewer) return false;
    objc::send(viewer, "showAndMakeKey:", true);
    return true;
}

void CVInstallSingleMessageViewer() {
    gSingleMessageViewerBefore = CVBundleServicesSlot().update([](CVBundleServices& s) {
        s.showSingleMessageViewer = [](const mail::LibraryMessageRef& message) {
            // The service returns nothing, so a false result survives only as this log line.
            if (!CVShowSingleMessageViewer(message)) CVLogAlways("no single-message viewer for the message");
        };
    });
}

void CVUninstallSingleMessageViewer() {
    // The exchange empties the saved value, so a second call passes nullopt, not the old table
    // again.
    CVBundleServicesSlot().restore(std::exchange(gSingleMessageViewerBefore, std::nullopt));
}
