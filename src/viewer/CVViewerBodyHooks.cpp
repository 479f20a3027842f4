/*
 * Builds three provider classes that extend host viewer classes, and installs or removes them as a
 * set. A colour change passes through the host first, then climbs from the web view to the
 * controller that holds the shown message, and ends as queued work for that message's store. A
 * conversation may be logged on its way to the host's own setter. The entry points share one lock
 * and one installation record per provider, so a repeated install leaves a provider already in
 * place alone.
 */
#include "src/viewer/CVViewerBodyHooks.h"

#include <cstdint>
#include <mutex>

#include "platform/foundation/Color.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMonitoredInvocation.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

using O = objc::Object;
using ObjectRef = std::shared_ptr<objc::Object>;

// Held by both entry points for their whole run, so the installed check and the install that
// follows it cannot interleave with an uninstall.
std::mutex gLock;
CVProviderInstallation gColourPanel, gConversation, gTabs;

// Gives null for a null object as well as for one that does not answer the selector, so lookups
// can be chained without a test after each.
ObjectRef askObject(O* object, const char* selector) {
    return object && objc::respondsToSelector(object, selector) ? objc::send<ObjectRef>(object, selector) : nullptr;
}

// Each lookup feeds the next, so one missing link empties all that follow and the single test of
// the parent ends the call.
void colourShownMessage(O* view, O* sender) {
    auto emailView = askObject(view, "_mail_enclosingEmailView");
    auto controller = askObject(emailView.get(), "controller");
    auto parent = askObject(controller.get(), "parentController");
    if (!parent || !objc::respondsToSelector(parent.get(), "message")) return;
    auto message = objc::send<mail::MessageRef>(parent, "message");
    auto mailbox = message ? objc::send<mail::MailboxRef>(message, "mailbox") : nullptr;
    ObjectRef store = mailbox ? objc::send<mail::StoreRef>(mailbox, "store") : nullptr;
    if (!store || !sender || !objc::respondsToSelector(sender, "color")) return;
    // Read here and not in the queued work, because the sender's colour may have changed by the
    // time the worker runs.
    const auto color = objc::send<std::optional<ns::Color>>(sender, "color");
    std::string task = CVPluginLocalizedString("SETTING_COLOR_INVOCATION_NAME");
    // The work captures store, colour and message by value, since this function has returned by
    // the time the queue runs it.
    auto invocation = mail::MCMonitoredInvocation::invocationWithSelector(
        "setColor:highlightTextOnly:forMessages:",
        [store, color, message] {
            objc::send(store, "setColor:highlightTextOnly:forMessages:", color, false, mail::MessageList{message});
        },
        task, 7, false);
    mail::MCWorkerThread::addInvocationToQueue(invocation);
}

objc::Class colourPanelProvider() {
    // The function-local static registers the class once; later calls get the same class back.
    static objc::Class cls = objc::ClassBuilder("WebHTMLView_CV", CVSwizzle::cls())
                                 .method("CVchangeColor:",
                                         [](O* self, ObjectRef sender) {
                                             // Once installed, this selector leads to the host's
                                             // own changeColor:, so the send is no recursion.
                                             objc::send(self, "CVchangeColor:", sender);
                                             colourShownMessage(self, sender.get());
                                         })
                                 .protocol("WebHTMLView_CV_10_8_MAX", {"-CVchangeColor:"})
                                 .registerClass();
    return cls;
}

objc::Class conversationProvider() {
    static objc::Class cls =
        objc::ClassBuilder("ConversationViewController_CV", CVSwizzle::cls())
            .method("CVsetRepresentedObject:withFocusedMessage:",
                    [](O* self, ObjectRef conversation, mail::MessageRef focused) {
                        if (conversation && CVDefaults::sharedDefaults().boolForKey("logConversationOpen")) {
                            // A conversation that does not answer conversationID is still logged,
                            // with ID 0.
                            const int64_t id = objc::respondsToSelector(conversation.get(), "conversationID")
                                                   ? objc::send<int64_t>(conversation, "conversationID")
                                                   : 0;
                            CVLog(
                                "logConversationOpen",
                                "ConversationView setting RepresentedObject: <Conversation: %p> Conversation ID: %lld",
                                static_cast<void*>(conversation.get()), static_cast<long long>(id));
                        }
                        objc::send(self, "CVsetRepresentedObject:withFocusedMessage:", conversation, focused);
                    })
            .protocol("ConversationViewController_CV_10_9_MIN", {"-CVsetRepresentedObject:withFocusedMessage:"})
            .protocol("ConversationViewController_CV_10_11_MAX", {"-CVsetRepresentedObject:withFocusedMessage:"})
            .registerClass();
    return cls;
}

objc::Class tabsProvider() {
    static objc::Class cls = objc::ClassBuilder("MailTabViewController_CV", CVSwizzle::cls()).registerClass();
    return cls;
}

// A host class that cannot be found leaves the record uninstalled, so a later call tries again.
void install(CVProviderInstallation& installation, objc::Class provider, const char* hostName) {
    if (installation.installed()) return;
    if (objc::Class host = CVclassFromName(hostName)) installation.install(provider, host);
}

}  // namespace

void CVInstallBodyHooks() {
    std::lock_guard guard(gLock);
    install(gColourPanel, colourPanelProvider(), "WebHTMLView");
    install(gConversation, conversationProvider(), "ConversationViewController");
    install(gTabs, tabsProvider(), "MailTabViewController");
}

void CVUninstallBodyHooks() {
    std::lock_guard guard(gLock);
    // Taken down in the reverse of the install order.
    gTabs.uninstall();
    gConversation.uninstall();
    gColourPanel.uninstall();
}
