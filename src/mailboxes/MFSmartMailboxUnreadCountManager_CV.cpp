#include "src/mailboxes/MFSmartMailboxUnreadCountManager_CV.h"

#include <mutex>
#include <optional>
#include <set>

#include "platform/foundation/Contracts.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/mailboxes/CVCountEngineHost.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/rules/MFMessageRouter_CV.h"

namespace {

using Manager = objc::Object;
using mail::MailboxList;
using mail::MailboxRef;

// The deferred unread counts (main thread only): present from the first deferral until the rules
// are read.
std::optional<MailboxList> gDeferred;
std::optional<ns::ObserverToken> gRulesObserver;
std::weak_ptr<objc::Object> gDeferringManager;

bool rulesHaveBeenRead() {
    objc::Class router = CVclassFromName("MessageRouter");
    if (!router) router = CVclassFromName("MFMessageRouter");
    return router && objc::respondsToSelector(router, "cvRulesHaveBeenRead") &&
           objc::send<bool>(router, "cvRulesHaveBeenRead");
}

void rulesHaveFinishedLoading(const std::shared_ptr<objc::Object>& manager) {
    NS_ASSERT_MAIN_THREAD("the deferred unread counts");
    MailboxList deferred = gDeferred.value_or(MailboxList{});
    gDeferred.reset();
    if (gRulesObserver)
        ns::NotificationCenter::defaultCenter().removeObserver(*std::exchange(gRulesObserver, std::nullopt));
    if (deferred.empty() || !manager) return;
    ns::DispatchQueue::global(ns::DispatchPriority::Background)->async([manager, deferred] {
        for (const auto& box : deferred) objc::send(manager, "_updateSmartMailboxUnreadCountUsingSpotlight:", box);
    });
}

void defer(const std::shared_ptr<objc::Object>& manager, const MailboxRef& box) {
    ns::DispatchQueue::main()->async([manager, box] {
        if (!gDeferred) {
            gDeferred = MailboxList{};
            gDeferringManager = manager;
            gRulesObserver = ns::NotificationCenter::defaultCenter().addObserver(
                kCorvaneRulesDidFinishLoading, [](const ns::Notification&) {
                    if (auto manager = gDeferringManager.lock())
                        objc::send(manager, "cvRulesHaveFinishedLoading:", ns::Notification{});
                });
        }
        gDeferred->push_back(box);
    });
}

void collect(const MailboxRef& box, MailboxList& out) {
    if (!box || !objc::respondsToSelector(box, "children")) return;
    for (const auto& child : objc::send<MailboxList>(box, "children")) {
        if (!child) continue;
        out.push_back(child);
        collect(child, out);
    }
}

objc::Class mfSmartMailboxUnreadCountManagerProvider() {
    static objc::Class cls =
        objc::ClassBuilder("MFSmartMailboxUnreadCountManager_CV", CVSwizzle::cls())
            .method("CVsetSmartMailboxes:",
                    [](Manager* self, MailboxList boxes) {
                        MailboxList forHost;
                        std::vector<std::string> forEngine;
                        std::set<std::string> seen;
                        for (const auto& top : boxes) {
                            if (!top) continue;
                            MailboxList walk{top};
                            collect(top, walk);
                            for (const auto& box : walk) {
                                if (MFMailbox_CV::hasCorvaneCriteria(box)) {
                                    const auto id = objc::send<std::string>(box, "cvPersistentIdentifier");
                                    if (seen.insert(id).second) forEngine.push_back(id);
                                } else {
                                    forHost.push_back(box);
                                }
                            }
                        }
                        if (auto manager = CVSharedCountManager()) manager->setMonitoredMailboxes(forEngine);
                        objc::send(self, "CVsetSmartMailboxes:", forHost);
                    })
            .method("CV_updateSmartMailboxUnreadCountUsingSpotlight:",
                    [](Manager* self, MailboxRef box) {
                        auto manager = self->shared_from_this();
                        if (!ns::Thread::isMainThread() && !rulesHaveBeenRead()) {
                            defer(manager, box);
                            return;
                        }
                        // A mailbox that tests tags is the count engine's.
                        if (MFMailbox_CV::hasCorvaneCriteria(box)) return;
                        auto core = objc::send<std::optional<mail::CriterionList>>(box, "_coreCorvaneCriteria");
                        if (core && !core->empty()) return;
                        objc::send(self, "CV_updateSmartMailboxUnreadCountUsingSpotlight:", box);
                    })
            .method("CV_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount:",
                    [](Manager* self, MailboxRef box, bool useTotalCount) {
                        if (!ns::Thread::isMainThread() && !rulesHaveBeenRead()) {
                            // Asked again a second later, through this replacement, until the rules are read.
                            auto manager = self->shared_from_this();
                            ns::DispatchQueue::global(ns::DispatchPriority::Background)
                                ->after(1.0, [manager, box, useTotalCount] {
                                    objc::send(manager,
                                               "_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount:", box,
                                               useTotalCount);
                                });
                            return;
                        }
                        if (MFMailbox_CV::hasCorvaneCriteria(box)) return;
                        auto core = objc::send<std::optional<mail::CriterionList>>(box, "_coreCorvaneCriteria");
                        if (core && !core->empty()) return;
                        objc::send(self, "CV_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount:", box,
                                   useTotalCount);
                    })
            .method("cvRulesHaveFinishedLoading:",
                    [](Manager* self, ns::Notification) { rulesHaveFinishedLoading(self->shared_from_this()); })
            .method("collectChildrenOfMailbox:",
                    [](Manager*, MailboxRef box) {
                        return MFSmartMailboxUnreadCountManager_CV::collectChildrenOfMailbox(box);
                    })
            .protocol("MFSmartMailboxUnreadCountManager_CV", {"-CVsetSmartMailboxes:"})
            .protocol("MFSmartMailboxUnreadCountManager_CV_10_12_MIN",
                      {"-CV_updateSmartMailboxUnreadCountUsingSpotlight:"})
            .protocol("MFSmartMailboxUnreadCountManager_CV_10_9_MIN",
                      {"-CV_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount:"})
            .protocol("MFSmartMailboxUnreadCountManager_CV_10_11_MAX",
                      {"-CV_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount:"})
            .registerClass();
    return cls;
}

std::mutex gMFSmartMailboxUnreadCountManagerInstallLock;
CVProviderInstallation gMFSmartMailboxUnreadCountManagerInstallation;

}  // namespace

MailboxList MFSmartMailboxUnreadCountManager_CV::collectChildrenOfMailbox(const MailboxRef& mailbox) {
    MailboxList out;
    collect(mailbox, out);
    return out;
}

void CVInstallSmartMailboxUnreadCountExtension(objc::Class host) {
    std::lock_guard guard(gMFSmartMailboxUnreadCountManagerInstallLock);
    if (gMFSmartMailboxUnreadCountManagerInstallation.installed()) return;
    gMFSmartMailboxUnreadCountManagerInstallation.install(
        mfSmartMailboxUnreadCountManagerProvider(), host ? host : CVclassFromName("MFSmartMailboxUnreadCountManager"));
}

void CVUninstallSmartMailboxUnreadCountExtension() {
    std::lock_guard guard(gMFSmartMailboxUnreadCountManagerInstallLock);
    gMFSmartMailboxUnreadCountManagerInstallation.uninstall();
}
