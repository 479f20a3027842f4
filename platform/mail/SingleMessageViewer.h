#pragma once
// The host's single-message viewer: a window of one stored message. Its class methods make one, in
// the form of the emulated release (each checks it, as MessageViewer's release-bound methods do):
//   10.8:        +viewerForMessage:hiddenCopies:relatedMessages:showRelatedMessages:showAllHeaders:
//                 viewingState:expandedSelectedMailboxes:
//   10.9:        +viewerForMessage:hiddenCopies:relatedMessages:showRelatedMessages:showAllHeaders:
//                 expandedSelectedMailboxes:
//   10.10 on:    +viewerForMessage:hiddenCopies:showRelatedMessages:expandedSelectedMailboxes:
// -showAndMakeKey: shows it; the host keeps every shown viewer, which tests and mailctl read.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MessageViewer.h"

namespace mail {

class SingleMessageViewer : public MVWindowController {
public:
    static objc::Class cls();
    explicit SingleMessageViewer(objc::Class cls) : MVWindowController(cls) {}
    MessageRef message;
    bool shown = false;

    // The library ids of the shown viewers' messages, oldest first (0 for a message not stored).
    static std::vector<uint64_t> shownLibraryIDs();
    static void resetShownForTesting();
};

}  // namespace mail
