#include "platform/mail/SingleMessageViewer.h"

#include <mutex>

#include "platform/mail/HostOS.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

std::mutex gShownLock;
std::vector<std::shared_ptr<SingleMessageViewer>>& shownViewers() {
    static std::vector<std::shared_ptr<SingleMessageViewer>> viewers;
    return viewers;
}

std::shared_ptr<objc::Object> viewerFor(const MessageRef& message) {
    auto viewer = objc::createInstance<SingleMessageViewer>(SingleMessageViewer::cls());
    viewer->message = message;
    return viewer;
}

using Mailboxes = std::vector<std::shared_ptr<objc::Object>>;

}  // namespace

objc::Class SingleMessageViewer::cls() {
    static objc::Class cls =
        objc::ClassBuilder("SingleMessageViewer", MVWindowController::cls())
            .instancesAre<SingleMessageViewer>()
            .classMethod(
                "viewerForMessage:hiddenCopies:relatedMessages:showRelatedMessages:showAllHeaders:"
                "viewingState:expandedSelectedMailboxes:",
                [](objc::Class, MessageRef message, MessageList, MessageList, bool, bool, std::shared_ptr<objc::Object>,
                   Mailboxes) {
                    requireHostOS(
                        "viewerForMessage:hiddenCopies:relatedMessages:showRelatedMessages:"
                        "showAllHeaders:viewingState:expandedSelectedMailboxes:",
                        8, 8);
                    return viewerFor(message);
                })
            .classMethod(
                "viewerForMessage:hiddenCopies:relatedMessages:showRelatedMessages:showAllHeaders:"
                "expandedSelectedMailboxes:",
                [](objc::Class, MessageRef message, MessageList, MessageList, bool, bool, Mailboxes) {
                    requireHostOS(
                        "viewerForMessage:hiddenCopies:relatedMessages:showRelatedMessages:"
                        "showAllHeaders:expandedSelectedMailboxes:",
                        9, 9);
                    return viewerFor(message);
                })
            .classMethod("viewerForMessage:hiddenCopies:showRelatedMessages:expandedSelectedMailboxes:",
                         [](objc::Class, MessageRef message, MessageList, bool, Mailboxes) {
                             requireHostOS(
                                 "viewerForMessage:hiddenCopies:showRelatedMessages:"
                                 "expandedSelectedMailboxes:",
                                 10);
                             return viewerFor(message);
                         })
            .method("message", [](SingleMessageViewer* self) { return self->message; })
            .method(
                "showAndMakeKey:",
                [](SingleMessageViewer* self, bool) {
                    std::lock_guard guard(gShownLock);
                    if (self->shown) return;
                    self->shown = true;
                    shownViewers().push_back(std::static_pointer_cast<SingleMessageViewer>(self->shared_from_this()));
                })
            .registerClass();
    return cls;
}

std::vector<uint64_t> SingleMessageViewer::shownLibraryIDs() {
    std::lock_guard guard(gShownLock);
    std::vector<uint64_t> ids;
    for (const auto& viewer : shownViewers()) {
        auto stored = std::dynamic_pointer_cast<MFLibraryMessage>(viewer->message);
        ids.push_back(stored ? stored->storedLibraryID() : 0);
    }
    return ids;
}

void SingleMessageViewer::resetShownForTesting() {
    std::lock_guard guard(gShownLock);
    shownViewers().clear();
}

}  // namespace mail
