#pragma once
// A fresh world for each test of the message hooks: an emulated system (OS release), empty
// services tables with the save road, the hooks installed for that release, and a host message
// class that records the save requests and rule finalising it is sent.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/CVServices.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/mail_hooks/CVMailHooks.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/tagdata/CVSaveRoad.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"
#include "tests/support/ThreadQueueDrain.h"

namespace hookstest {

// What the recording messages were sent, in order: "save YES", "save NO", "finalize".
inline std::mutex gSentLock;
inline std::vector<std::string> gSent;

inline std::vector<std::string> sent() {
    std::lock_guard guard(gSentLock);
    return gSent;
}
inline void clearSent() {
    std::lock_guard guard(gSentLock);
    gSent.clear();
}

// A host message class below MCMessage that records its save requests and rule finalising, then
// behaves as the base message does (the finalising still runs the inherited write-back).
inline objc::Class recordingMessageClass() {
    static objc::Class cls =
        objc::ClassBuilder("CVTestRecordingMessage", mail::MCMessage::cls())
            .method("saveToStoreIncludingGmailStores:",
                    [](mail::MCMessage*, bool gmail) {
                        std::lock_guard guard(gSentLock);
                        gSent.push_back(gmail ? "save YES" : "save NO");
                    })
            .method("finalizeRuleActions",
                    [](mail::MCMessage* self) {
                        {
                            std::lock_guard guard(gSentLock);
                            gSent.push_back("finalize");
                        }
                        objc::sendSuper(objc::objc_getClass("CVTestRecordingMessage"), self, "finalizeRuleActions");
                    })
            .registerClass();
    return cls;
}

inline mail::MessageRef recordingMessage(const std::string& subject = "Re: Lunch") {
    auto message = objc::createInstance<mail::MCMessage>(recordingMessageClass());
    message->setSubject(subject);
    return message;
}

class HooksTest : public ::testing::Test {
protected:
    // The emulated OS release of the test; the hooks are installed for it.
    virtual std::string release() const { return "10.13.6"; }

    void SetUp() override {
        system_ = std::make_unique<EmulatedSystem>(release());
        ns::Thread::markMainThread();
        CVDefaults::resetSharedDefaultsForTesting();
        CVServices::resetAllForTesting();
        CVDataLibrary::resetForTesting();
        mail::LibraryMessages::reset();
        ns::SystemLog::clearCaptured();
        clearSent();
        recordingMessageClass();
        mail::registerMessageDataMethods();  // the host has them before any plug-in loads
        CVInstallSaveRoad();
        // Tag mailboxes are known by their addresses, which the mailbox extension answers.
        CVInstallMailboxExtension();
        CVInstallMailHooks();
    }
    void TearDown() override {
        cvtest::drainThreadQueues();
        CVUninstallMailHooks();
        CVUninstallMailboxExtension();
        CVUninstallSaveRoad();
        CVServices::resetAllForTesting();
        CVDataLibrary::resetForTesting();
        mail::LibraryMessages::reset();
        CVDefaults::resetSharedDefaultsForTesting();
        system_.reset();
    }
    // Installs the hooks again under another release.
    void reinstallFor(const std::string& release) {
        CVUninstallMailHooks();
        system_->setVersions(release, "3445.9.1");
        CVInstallMailHooks();
    }

    std::unique_ptr<EmulatedSystem> system_;
};

// The tag loads a search or a store queues for the messages it found run on the shared tag
// database's queue and read the settings, and so HOME, as they end. A fixture whose tests reach
// them lets them end in its tear-down, before the next test's set-up changes HOME.
inline void waitForSharedTagDatabase() {
    if (auto queue = CVDBController::sharedInstance()->dbOperationQueue()) queue->waitUntilAllOperationsAreFinished();
}

inline CorvaneDataRef recordOf(const mail::MessageRef& message) {
    return objc::send<CorvaneDataRef>(message, "corvaneData");
}

}  // namespace hookstest
