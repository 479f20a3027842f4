#include "src/bundle/CVBundleClasses.h"

#include <atomic>
#include <mutex>

#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVStartup.h"
#include "src/database/CVDBController.h"
#include "src/foundation/bridging/CVBundleUtilities.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

void registerMailAccountExtension() {
    objc::ClassBuilder("MFMailAccount_CV", CVSwizzle::cls())
        .classMethod("CVcompleteDeferredAccountInitialization",
                     [](objc::Class self) {
                         // After the exchange this name reaches the host's own implementation.
                         objc::send<void>(self, "CVcompleteDeferredAccountInitialization");
                         static std::once_flag once;
                         std::call_once(once, [] {
                             ns::NotificationCenter::defaultCenter().postOnMainThread(kCorvaneAccountsDidFinishLoading);
                         });
                     })
        .protocol("MFMailAccount_CV", {"+CVcompleteDeferredAccountInitialization"})
        .classMethod("load",
                     [](objc::Class self) {
                         CVSwizzle::swizzleMethodsUsingProtocolsToClass(self, CVclassFromName("MFMailAccount"));
                     })
        .registerClass();
}

void registerPrincipalClassProvider() {
    objc::ClassBuilder("CorvaneBundleProvider", "NSObject")
        .classMethod("initialize",
                     [](objc::Class self) {
                         static std::atomic<bool> started{false};
                         if (CVSwizzle::compatible() != CVCompatible || started.exchange(true)) return;
                         const CVStartup startup = CVStartUpPlugin();
                         // At the host's termination the database closes once its queued work is done.
                         std::weak_ptr<CVDBController> database = startup.database;
                         ns::NotificationCenter::defaultCenter().addObserver("NSApplicationWillTerminateNotification",
                                                                             [database](const ns::Notification&) {
                                                                                 if (auto open = database.lock())
                                                                                     open->closeMainDatabase();
                                                                             });
                         objc::send<void>(self, "registerBundle");
                     })
        .classMethod("load",
                     [](objc::Class self) {
                         if (!CVBundleUtilities::subclass(CVclassFromName("MVMailBundle"), kCVPrincipalClassName, self))
                             CVLogAlways("could not make the principal class %s", kCVPrincipalClassName);
                     })
        .registerClass();
}

}  // namespace

void CVRegisterBundleClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerMailAccountExtension();
        registerPrincipalClassProvider();
    });
}
