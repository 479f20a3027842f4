#include "src/viewer/MessageViewer_CV.h"

#include <mutex>

#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"
#include "src/viewer/ComposeViewController_CV.h"

namespace {

std::mutex gLock;
CVProviderInstallation gInstallation;

}  // namespace

objc::Class MessageViewer_CVClass() {
    static objc::Class cls = [] {
        objc::ClassBuilder provider("MessageViewer_CV", CVSwizzle::cls());
        CVAddTagWindowMethods(provider);
        CVAddCommandMethods(provider);
        CVAddMenuMethods(provider);
        CVAddTargetMethods(provider);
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
    std::lock_guard guard(gLock);
    if (gInstallation.installed()) return;
    objc::Class host = CVclassFromName("MessageViewer");
    if (!host) return;
    CVRegisterTaggingWindowClasses();
    gInstallation.install(MessageViewer_CVClass(), host);
}

void CVUninstallViewerHooks() {
    {
        std::lock_guard guard(gLock);
        gInstallation.uninstall();
    }
    CVUninstallComposerHooks();
}
