/*
 * Builds one provider class for the host's viewer window out of method groups defined in other
 * files, and puts it on or takes it off the host class. Its own method hands the selection to the
 * debug window. The classes that the viewer's commands open are registered before the provider
 * goes on.
 */
#include "src/viewer/MessageViewer_CV.h"

#include <mutex>

#include "platform/appkit/Window.h"
#include "platform/runtime/Send.h"
#include "src/calendar_editors/ui/CVICalController.h"
#include "src/diagnostics/CVDebugWindowController.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"
#include "src/viewer/CVViewerDebug.h"
#include "src/viewer/CVViewerSuggestions.h"
#include "src/viewer/CVViewerWindowHooks.h"
#include "src/viewer/ComposeViewController_CV.h"
#include "src/viewer/DocumentEditorComposer_CV.h"

namespace {

// Guards gInstallation only; the composer hooks are installed and removed outside it.
std::mutex gLock;
CVProviderInstallation gInstallation;

// The debug window follows the selection of the viewer a person works in; the controller lists
// nothing while its window is closed.
void showInternalsForSelectedMessages(objc::Object* viewer) {
    // A viewer that lacks either selector is left alone.
    if (!objc::respondsToSelector(viewer, "window") || !objc::respondsToSelector(viewer, "selectedMessages")) return;
    auto window = objc::send<std::shared_ptr<appkit::Window>>(viewer, "window");
    // A selection change in a viewer in the background must not replace the list of the main one.
    if (!window || !window->isMainWindow()) return;
    CVDebugWindowController::sharedInstance()->showInternalsForMessages(
        objc::send<mail::MessageList>(viewer, "selectedMessages"));
}

}  // namespace

objc::Class MessageViewer_CVClass() {
    // The lambda runs once, so each group adds its methods to the builder a single time, before
    // the class is registered.
    static objc::Class cls = [] {
        objc::ClassBuilder provider("MessageViewer_CV", CVSwizzle::cls());
        CVAddTagWindowMethods(provider);
        CVAddCommandMethods(provider);
        CVAddMenuMethods(provider);
        CVAddTargetMethods(provider);
        CVAddSuggestionMethods(provider);
        CVAddDebugMethods(provider);
        CVAddWindowHookMethods(provider);
        provider.method("cvDebugShowInternalForSelectedMessages",
                        [](objc::Object* self) { showInternalsForSelectedMessages(self); });
        provider.protocol("MessageViewer_CV",
                          {"-CV_setupUIAndOrderFront:andMakeKey:", "-CVvalidateMenuItem:",
                           "-CVtransferMessages:toMailbox:deleteOriginals:allowUndo:isDeleteOperation:"
                           "isArchiveOperation:"});
        return provider.registerClass();
    }();
    return cls;
}

// The composer's hooks go with the viewer's: both hosts open the tagging window.
void CVInstallViewerHooks() {
    CVInstallComposerHooks();
    CVInstallDocumentEditorComposerHooks();
    std::lock_guard guard(gLock);
    if (gInstallation.installed()) return;
    objc::Class host = CVclassFromName("MessageViewer");
    // Without the host class nothing is marked as installed, so a later call can try again; the
    // composer hooks are in place by then.
    if (!host) return;
    // Both registrations precede the install, because the viewer's new methods can be called as
    // soon as it is done.
    CVRegisterTaggingWindowClasses();
    CVRegisterCalendarEditorClasses();
    gInstallation.install(MessageViewer_CVClass(), host);
}

void CVUninstallViewerHooks() {
    {
        // The inner block releases the lock before the composer hooks are removed.
        std::lock_guard guard(gLock);
        gInstallation.uninstall();
    }
    CVUninstallComposerHooks();
    CVUninstallDocumentEditorComposerHooks();
}
