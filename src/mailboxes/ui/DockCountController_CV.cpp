/*
 * Writes the Dock badge's scope and mailbox to the plug-in's settings whenever the host's setter
 * runs, and sets them again shortly after installation. The replacement setter saves through
 * remember(); the delayed block of the install function fetches the host's stored mailbox string
 * and sends it to the controller, where restore() lets the plug-in's own settings override it.
 * Install and uninstall share one lock, and a generation number tells a delayed block whether it
 * still belongs to the current installation.
 */
#include "src/mailboxes/ui/DockCountController_CV.h"

#include <atomic>
#include <mutex>

#include "platform/foundation/Dispatch.h"
#include "platform/mail/DockCountController.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/ui/Preferences.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVDefaults.h"

namespace {

using Controller = objc::Object;

void remember(int64_t scope, const mail::MailboxRef& mailbox) {
    // One write of both; without a mailbox its key goes.
    CVDefaults::sharedDefaults().setDefaultsInDictionary(
        {{"MailDockBadge", ns::Value(scope)},
         {"MailDockBadgeMailbox", mailbox ? ns::Value(mailbox->URLString()) : ns::Value()}});
}

void setupGeneralPanes() {
    objc::Class preferences = CVclassFromName("NSPreferences");
    objc::Class general = CVclassFromName("GeneralPreferences");
    if (!preferences || !general) return;
    auto shared = objc::send<std::shared_ptr<mail::NSPreferences>>(preferences, "sharedPreferences");
    for (const auto& module : shared->preferenceModules())
        if (module && objc::class_isSubclassOf(objc::object_getClass(module.get()), general))
            objc::send(module, "_setupDockCountPopup");
}

// The identifier is taken by value because a stored string replaces it. With a stored mailbox and
// a stored scope of 2, the given string is ignored and 2 is used; without a stored mailbox, the
// given string goes with scope 4. An empty identifier or an unknown mailbox ends the restore
// before the controller is touched.
void restore(Controller* self, std::string identifier) {
    auto& defaults = CVDefaults::sharedDefaults();
    int64_t scope = 4;
    const ns::Value own = defaults.objectForKey("MailDockBadgeMailbox");
    if (own.isString()) {
        identifier = own.asString();
        scope = defaults.integerForKey("MailDockBadge");
    }
    objc::Class mailbox = CVclassFromName("MFMailbox");
    if (!mailbox || identifier.empty()) return;
    auto found = objc::send<mail::MailboxRef>(mailbox, "smartMailboxWithIdentifier:", identifier);
    if (!found) return;
    objc::send(self, "_setMailBadgeMailbox:", found);
    // This selector is the replaced one, so a successful restore also passes through remember()
    // and writes the choice back.
    objc::send(self, "setMailBadgeScope:mailbox:", scope, found);
    setupGeneralPanes();
}

objc::Class provider() {
    static objc::Class cls =
        objc::ClassBuilder("DockCountController_CV", CVSwizzle::cls())
            .method("CVsetMailBadgeScope:mailbox:",
                    [](Controller* self, int64_t scope, mail::MailboxRef mailbox) {
                        // Once the implementations are exchanged, this name leads to the host's
                        // own method, so the call does not recurse.
                        objc::send(self, "CVsetMailBadgeScope:mailbox:", scope, mailbox);
                        remember(scope, mailbox);
                    })
            .method("_CV_setMailBadgeMailboxUUID:",
                    [](Controller* self, std::string identifier) { restore(self, std::move(identifier)); })
            .protocol("DockCountController_CV", {"-CVsetMailBadgeScope:mailbox:"})
            .registerClass();
    return cls;
}

std::mutex gDockCountControllerInstallLock;
CVProviderInstallation gInstallation;
std::atomic<uint64_t> gGeneration{0};  // a restore scheduled before an uninstall does nothing

}  // namespace

void CVInstallDockCountExtension(objc::Class host) {
    std::lock_guard guard(gDockCountControllerInstallLock);
    if (gInstallation.installed()) return;
    objc::Class target = host ? host : CVclassFromName("DockCountController");
    if (!gInstallation.install(provider(), target)) return;
    const uint64_t generation = ++gGeneration;
    ns::DispatchQueue::main()->after(2.0, [target, generation] {
        // Generations keep a reinstall from restoring twice: install makes 1, uninstall 2, the
        // next install 3, and the block that captured 1 then stops.
        if (gGeneration != generation || !objc::respondsToSelector(target, "sharedInstance")) return;
        auto controller = objc::send<std::shared_ptr<mail::DockCountController>>(target, "sharedInstance");
        const ns::Value hostChoice = CVDefaults::sharedDefaults().mailDefaultForKey("MailDockBadgeMailbox");
        if (controller)
            objc::send(controller,
                       "_CV_setMailBadgeMailboxUUID:", hostChoice.isString() ? hostChoice.asString() : std::string());
    });
}

void CVUninstallDockCountExtension() {
    std::lock_guard guard(gDockCountControllerInstallLock);
    ++gGeneration;
    gInstallation.uninstall();
}
