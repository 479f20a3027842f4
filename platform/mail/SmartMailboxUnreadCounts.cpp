#include "platform/mail/SmartMailboxUnreadCounts.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/HandedWork.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/SmartMailboxes.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace SmartMailboxUnreadCounts {

namespace {

const char kDisplayCountKey = 0;

std::mutex gSmartMailboxUnreadCountsLock;
std::condition_variable gCounted;
bool gStarted = false;
int gPendingCounts = 0;
std::vector<std::weak_ptr<MFMailbox>> gCountedBoxes;
size_t gCountedBoxesAfterSweep = 16;

struct Manager : objc::Object {
    explicit Manager(objc::Class cls) : Object(cls) {}
    std::mutex lock;
    MailboxList smartMailboxes;
};

int64_t countOf(MFMailbox* box) {
    std::lock_guard guard(box->mailboxLock());
    auto value = objc::objc_getAssociatedObject(box, &kDisplayCountKey);
    const auto* count = std::any_cast<int64_t>(&value);
    return count ? *count : -1;
}

void hostCount(const MailboxRef& box) {
    auto criterion = box ? box->criterion() : nullptr;
    int64_t unread = 0;
    if (criterion && !box->criteria().empty()) {
        for (const auto& m : objc::send<MessageList>(
                 MFLibrary::cls(), "messagesMatchingCriterion:options:searchType:", criterion, int64_t{0}, int64_t{2}))
            if (m && (m->messageFlags() & (1 | kMessageFlagDeleted)) == 0) ++unread;
        ns::DispatchQueue::main()->async([box, unread] { objc::send(box, "setDisplayCount:", unread); });
    }
}

void queueCount(const MailboxRef& box) {
    {
        std::lock_guard guard(gSmartMailboxUnreadCountsLock);
        if (!gStarted) return;
        ++gPendingCounts;
    }
    ns::DispatchQueue::global(ns::DispatchPriority::Background)->async([box] {
        hostCount(box);
        // The count is set on the main queue; waiters drain it after this.
        std::lock_guard guard(gSmartMailboxUnreadCountsLock);
        if (--gPendingCounts == 0) gCounted.notify_all();
    });
}

objc::Class managerClass() {
    static objc::Class cls =
        objc::ClassBuilder("MFSmartMailboxUnreadCountManager", "NSObject")
            .instancesAre<Manager>()
            .classMethod("sharedManager", [](objc::Class) { return sharedManager(); })
            .method("smartMailboxes",
                    [](Manager* self) {
                        std::lock_guard guard(self->lock);
                        return self->smartMailboxes;
                    })
            .method("setSmartMailboxes:",
                    [](Manager* self, MailboxList boxes) {
                        {
                            std::lock_guard guard(self->lock);
                            self->smartMailboxes = boxes;
                        }
                        // 10.9 to 10.11 count through the form that may use the total count.
                        const int os = hostOSMinorVersion();
                        for (const auto& box : boxes) {
                            if (!box) continue;
                            if (os >= 9 && os <= 11)
                                objc::send(self, "_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount:", box,
                                           false);
                            else
                                objc::send(self, "_updateSmartMailboxUnreadCountUsingSpotlight:", box);
                        }
                    })
            .method("_updateSmartMailboxUnreadCountUsingSpotlight:", [](Manager*, MailboxRef box) { queueCount(box); })
            .method("_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount:",
                    [](Manager*, MailboxRef box, bool) {
                        requireHostOS("_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount:", 9, 11);
                        queueCount(box);
                    })
            .registerClass();
    return cls;
}

}  // namespace

void registerClasses() {
    static const bool registered = [] {
        managerClass();
        objc::addMethod(MFMailbox::cls(), "displayCount", [](MFMailbox* self) { return countOf(self); });
        // A smart mailbox's unread count is the one its sidebar row shows (0 until it is counted);
        // a library mailbox's, its messages that are neither read nor deleted.
        objc::addMethod(MFMailbox::cls(), "unreadCount", [](MFMailbox* self) -> int64_t {
            if (objc::send<bool>(self, "isSmartMailbox")) return std::max<int64_t>(countOf(self), 0);
            int64_t unread = 0;
            for (uint64_t id : LibraryMessages::libraryIDsInMailbox(self->mailboxID()))
                if (auto m = LibraryMessages::messageWithLibraryID(id);
                    m && (m->messageFlags() & (1 | kMessageFlagDeleted)) == 0)
                    ++unread;
            return unread;
        });
        objc::addMethod(MFMailbox::cls(), "setDisplayCount:", [](MFMailbox* self, int64_t count) {
            const bool first = countOf(self) < 0;
            {
                std::lock_guard guard(self->mailboxLock());
                objc::objc_setAssociatedObject(self, &kDisplayCountKey, std::any(count));
            }
            if (!first) return;
            std::lock_guard guard(gSmartMailboxUnreadCountsLock);
            // Mailboxes gone are swept when the list has doubled since the last sweep, not at each
            // mailbox counted: a start counts thousands of tag mailboxes one after another.
            if (gCountedBoxes.size() >= 2 * gCountedBoxesAfterSweep) {
                std::erase_if(gCountedBoxes, [](const auto& weak) { return weak.expired(); });
                gCountedBoxesAfterSweep = std::max<size_t>(gCountedBoxes.size(), 16);
            }
            gCountedBoxes.push_back(std::static_pointer_cast<MFMailbox>(self->shared_from_this()));
        });
        return true;
    }();
    (void)registered;
}

std::shared_ptr<objc::Object> sharedManager() {
    static auto* manager = new std::shared_ptr<objc::Object>(objc::createInstance<Manager>(managerClass()));
    return *manager;
}

void start() {
    std::lock_guard guard(gSmartMailboxUnreadCountsLock);
    gStarted = true;
}

void controllerDidSetSmartMailboxes(const MailboxList& mailboxes) {
    objc::send(sharedManager(), "setSmartMailboxes:", mailboxes);
}

void waitUntilCounted() {
    std::unique_lock guard(gSmartMailboxUnreadCountsLock);
    ns::waitForWork(guard, gCounted, [] { return gPendingCounts == 0; });
}

MailboxList mailboxesWithDisplayCounts() {
    std::lock_guard guard(gSmartMailboxUnreadCountsLock);
    MailboxList out;
    for (const auto& weak : gCountedBoxes)
        if (auto box = weak.lock()) out.push_back(box);
    return out;
}

int64_t displayCount(const MailboxRef& mailbox) { return mailbox ? objc::send<int64_t>(mailbox, "displayCount") : -1; }

}  // namespace SmartMailboxUnreadCounts

}  // namespace mail
