/*
 * Hooks into the host mail application's notification controller: CVInstallNotificationHooks()
 * installs a provider class whose methods wrap the host's, and CVUninstallNotificationHooks()
 * takes them away again. Inside a hook, sending the same CV-prefixed selector reaches the host's
 * implementation. The launch mailbox identifier travels from the install step to the mailbox hook
 * as a value associated with the application object, and is dropped once it has been used. Clicks
 * and new-message checks are looked at here first and go on to the host when the plug-in has no
 * claim on them.
 */
#include "src/viewer/UserNotificationCenterController_CV.h"

#include <mutex>

#include "platform/application/Application.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MessageViewer.h"
#include "platform/mail/ui/Preferences.h"
#include "platform/notifications/UserNotifications.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// Serialises install and uninstall, which share gInstallation; the hooks themselves do not take
// it.
std::mutex gLock;
CVProviderInstallation gInstallation;
const char kMailboxAtLaunchKey = 0;  // "CVNotificationMailboxAtLaunch" on the application object

// An absent value reads as an empty string, for which restoredMailbox() answers null, so the
// host's own choice then goes through.
std::string mailboxAtLaunch() {
    return objc::associatedValue<std::string>(ns::NSApp(), &kMailboxAtLaunchKey).value_or("");
}

// Overwrites the association with an empty std::any, after which mailboxAtLaunch() falls back to
// the empty string.
void forgetMailboxAtLaunch() { objc::objc_setAssociatedObject(ns::NSApp(), &kMailboxAtLaunchKey, std::any()); }

// The General preferences set their notification pop-up up again, so it shows the restored mailbox.
void refreshGeneralPreferences() {
    // Both classes are looked up by name first, so nothing is sent to a preferences class the
    // running host does not have.
    if (!objc::objc_getClass("NSPreferences") || !objc::objc_getClass("GeneralPreferences")) return;
    auto shared = mail::NSPreferences::sharedPreferences();
    if (!shared) return;
    for (const auto& module : shared->preferenceModules())
        if (module && objc::class_isSubclassOf(objc::object_getClass(module.get()), mail::GeneralPreferences::cls()) &&
            objc::respondsToSelector(module.get(), "_setupUserNotificationPopup"))
            objc::send(module, "_setupUserNotificationPopup");
}

// The launch preference's smart mailbox, when it exists by now; the host's argument otherwise.
mail::MailboxRef restoredMailbox(const std::string& identifier) {
    if (identifier.empty()) return nullptr;
    return objc::send<mail::MailboxRef>(mail::MFMailbox::cls(), "smartMailboxWithIdentifier:", identifier);
}

// Sends the host one mailbox per call. Suppose an identifier is stored but its smart mailbox does
// not exist at the first call: the host's argument goes through and the identifier stays. A second
// call that finds the mailbox passes it in place of the argument and clears the identifier, so a
// third call passes its argument unchanged.
void setNotificationMailbox(objc::Object* self, const mail::MailboxRef& given, const std::string& identifier,
                            bool launchRestore) {
    mail::MailboxRef restored = restoredMailbox(identifier);
    if (!restored) {
        objc::send(self, "CV_setUserNotificationMailbox:", given);
        return;
    }
    objc::send(self, "CV_setUserNotificationMailbox:", restored);
    // Given back once: later calls pass through.
    if (launchRestore) forgetMailboxAtLaunch();
    // Goes through the main queue because the pop-up is user interface; when this runs on the main
    // thread, the refresh comes after the setter has returned.
    ns::DispatchQueue::main()->async([] { refreshGeneralPreferences(); });
}

// Addresses without a mailbox are dropped and the rest keep their order, so the one revealed is
// the first that resolved: for today and past with no today mailbox, that is past.
void selectTickleMailboxes(const std::vector<std::string>& addresses) {
    auto& manager = TickleDateManager::sharedInstance();
    mail::MailboxList mailboxes;
    for (const auto& address : addresses)
        if (auto mailbox = manager.tickleMailboxWithIdentifier(address)) mailboxes.push_back(mailbox);
    // The flag is set before anything is revealed, and also when no viewer or mailbox turns up
    // below.
    if (objc::Class storage = objc::objc_getClass("MailboxesOutlineViewStateStorage")) {
        if (objc::respondsToSelector(storage, "sharedInstance")) {
            auto shared = objc::send<ObjectRef>(storage, "sharedInstance");
            if (shared && objc::respondsToSelector(shared.get(), "setShouldShowTickleBox:"))
                objc::send(shared, "setShouldShowTickleBox:", true);
        }
    }
    objc::Class viewerClass = CVclassFromName("MessageViewer");
    if (!viewerClass || !objc::respondsToSelector(viewerClass, "frontmostMessageViewerWithOptions:")) return;
    auto viewer = objc::send<ObjectRef>(viewerClass, "frontmostMessageViewerWithOptions:", int64_t{0});
    if (!viewer || mailboxes.empty()) return;
    // Each step is tested on its own, so a viewer that lacks one selector still gets the others.
    if (objc::respondsToSelector(viewer.get(), "revealMailbox:"))
        objc::send(viewer, "revealMailbox:", mailboxes.front());
    if (objc::respondsToSelector(viewer.get(), "setSelectedMailboxes:scrollToVisible:"))
        objc::send(viewer, "setSelectedMailboxes:scrollToVisible:", mailboxes, true);
    if (objc::respondsToSelector(viewer.get(), "showAndMakeKey:")) objc::send(viewer, "showAndMakeKey:", true);
}

objc::Class providerClass() {
    // Registered on the first call and kept in a static, so installing again after an uninstall
    // uses the same class.
    static objc::Class cls =
        objc::ClassBuilder("UserNotificationCenterController_CV", CVSwizzle::cls())
            .method(
                "CVinit",
                [](objc::Object* self) -> ObjectRef {
                    // The host's init runs first and may answer null; the due-date run starts only
                    // for a controller that was really made.
                    ObjectRef made = objc::send<ObjectRef>(self, "CVinit");
                    if (made && CV_OSVersion() >= 9 && CVDefaults::sharedDefaults().boolForKey("notifyOfTickleItems"))
                        TickleDateManager::sharedInstance().notifyOfTodaysTickles();
                    return made;
                })
            .method("CV_setUserNotificationMailbox:",
                    [](objc::Object* self, mail::MailboxRef mailbox) {
                        // The stored identifier is read anew on each call, so this hook becomes a
                        // plain pass-through as soon as it is cleared.
                        setNotificationMailbox(self, mailbox, mailboxAtLaunch(), true);
                    })
            .method("_CV_setUserNotificationMailboxUUID:",
                    [](objc::Object* self, std::string identifier) {
                        // Unlike the hook above, an identifier without a mailbox leaves the host's
                        // current setting alone.
                        mail::MailboxRef restored = restoredMailbox(identifier);
                        if (!restored) return;
                        // This selector goes straight to the host's setter, past the mailbox hook,
                        // so the launch identifier is left untouched.
                        objc::send(self, "CV_setUserNotificationMailbox:", restored);
                        ns::DispatchQueue::main()->async([] { refreshGeneralPreferences(); });
                    })
            .method("CVuserNotificationCenter:didActivateNotification:",
                    [](objc::Object* self, ns::UserNotification notification) {
                        // A missing entry, a value that is not a string and an unknown string all
                        // end as an empty list, and so as a click for the host.
                        auto value = notification.userInfo.find("Tickle");
                        const auto addresses =
                            value == notification.userInfo.end() || !value->second.isString()
                                ? std::vector<std::string>{}
                                : CVTickleMailboxAddressesForNotificationValue(value->second.asString());
                        if (addresses.empty()) {
                            objc::send(self, "CVuserNotificationCenter:didActivateNotification:", notification);
                            return;
                        }
                        selectTickleMailboxes(addresses);
                        // The host is not told of this click, so the notification has to be
                        // removed here.
                        ns::UserNotificationCenter::defaultUserNotificationCenter().removeDeliveredNotification(
                            notification);
                    })
            .method("CV_shouldSendUserNotificationForMessage:inMailbox:",
                    [](objc::Object* self, mail::MessageRef message, mail::MailboxRef mailbox) {
                        // The flag belongs to the current thread, so a save on another thread does
                        // not silence this one. The early answer comes before the host is asked
                        // and before anything is logged.
                        const ns::Dictionary& thread = ns::Thread::current().threadDictionary();
                        auto flag = thread.find(kCVBackgroundSaveTagDataThreadKey);
                        if (flag != thread.end() && flag->second.boolValue()) return false;
                        const bool send = objc::send<bool>(
                            self, "CV_shouldSendUserNotificationForMessage:inMailbox:", message, mailbox);
                        if (CVDefaults::sharedDefaults().boolForKey("logUserNotifications")) {
                            const std::string described =
                                message ? objc::send<std::string>(message, "description") : std::string("(null)");
                            CVLog("logUserNotifications", "%s : %d", described.c_str(), send ? 1 : 0);
                        }
                        return send;
                    })
            .protocol(
                "UserNotificationCenterController_CV",
                {"-CVinit", "-CV_setUserNotificationMailbox:", "-CVuserNotificationCenter:didActivateNotification:"})
            .protocol("UserNotificationCenterController_CV_10_9_MIN",
                      {"-CV_shouldSendUserNotificationForMessage:inMailbox:"})
            .registerClass();
    return cls;
}

}  // namespace

// Matches the whole string, case included. The order of the result matters because
// selectTickleMailboxes() reveals the first mailbox: "TickleTodayAndPast" puts today ahead of
// past.
std::vector<std::string> CVTickleMailboxAddressesForNotificationValue(const std::string& value) {
    if (value == "TickleToday") return {"CVTickle://today"};
    if (value == "TickleTodayAndPast") return {"CVTickle://today", "CVTickle://past"};
    if (value == "TicklePast") return {"CVTickle://past"};
    return {};
}

void CVInstallNotificationHooks() {
    std::lock_guard guard(gLock);
    // A repeated call does nothing. If the host class is not found below, nothing has been
    // installed yet, so a later call can try again.
    if (gInstallation.installed()) return;
    objc::Class host = CVclassFromName("UserNotificationCenterController");
    if (!host) return;
    gInstallation.install(providerClass(), host);
    // The host's idle waits for the due-date runs a new controller starts.
    mail::setIdleWaiter("due-date notifications", [] { TickleDateManager::sharedInstance().waitUntilRunsFinished(); });
    // Only a non-empty string is stored; any other value leaves the mailbox hook a pass-through.
    const ns::Value launch = CVDefaults::sharedDefaults().mailDefaultForKey("MailUserNotificationMailbox");
    if (launch.isString() && !launch.asString().empty())
        objc::objc_setAssociatedObject(ns::NSApp(), &kMailboxAtLaunchKey, std::any(launch.asString()));
}

// Clearing the identifier as well keeps it from outliving this installation; the next install
// reads the preference again.
void CVUninstallNotificationHooks() {
    std::lock_guard guard(gLock);
    gInstallation.uninstall();
    forgetMailboxAtLaunch();
}
