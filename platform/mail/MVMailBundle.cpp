/*
 * Defines the base class for plug-in bundles and the one call that brings the host's classes into
 * the runtime. A class that receives registerBundle has its name appended to a process-wide list
 * under a lock, and registeredBundleClasses hands out a copy of that list. registerHostClasses
 * holds no state of its own and runs the registration steps of the other modules in turn.
 */
#include "platform/mail/MVMailBundle.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MessageColors.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MFMessageStoreCalls.h"
#include "platform/mail/MailImporters.h"
#include "platform/mail/MessageViewerPeriphery.h"
#include "platform/mail/PrintingHTMLGenerator.h"
#include "platform/mail/UserNotificationCenterController.h"

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageStore.h"

#include <mutex>

#include "platform/application/Application.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MessageFiles.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MCMessageSubjects.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MailAccount.h"
#include "platform/mail/MailApp.h"
#include "platform/mail/MailToolbar.h"
#include "platform/mail/MessageViewer.h"
#include "platform/mail/SingleMessageViewer.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {
std::mutex gMVMailBundleLock;
// Kept in the order of arrival; a class that registers twice is listed twice.
std::vector<std::string> gRegistered;
}  // namespace

objc::Class MVMailBundle::cls() {
    static objc::Class cls = objc::ClassBuilder("MVMailBundle", "NSObject")
                                 .instancesAre<MVMailBundle>()
                                 .classMethod("registerBundle",
                                              [](objc::Class self) {
                                                  std::lock_guard guard(gMVMailBundleLock);
                                                  // self is the class the message was sent to, so a
                                                  // subclass that inherits this method is recorded
                                                  // under its own name, not as MVMailBundle.
                                                  gRegistered.push_back(objc::class_getName(self));
                                              })
                                 .registerClass();
    return cls;
}

std::vector<std::string> MVMailBundle::registeredBundleClasses() {
    std::lock_guard guard(gMVMailBundleLock);
    return gRegistered;
}

// Steps overlap: registerMessageStoreCalls, for one, runs the colour and LibraryDatabase
// registrations again. A step added here must therefore bear being repeated.
void registerHostClasses() {
    ns::Application::cls();
    MVMailBundle::cls();
    MessageViewer::cls();
    SingleMessageViewer::cls();
    MFLibrary::cls();
    registerMailboxClasses();
    MFMailAccount::cls();
    MailAccount::cls();
    registerMessageSubjectMethods();
    registerMessageFileClasses();
    MailApp::cls();
    // MailApp::cls does not create this class, so it needs its own call to be found by name.
    MailApp::welcomeWindowControllerClass();
    Toolbar::cls();
    registerMessageAndStoreClasses();
    registerMessageDataMethods();
    registerReplyLookupMethods();
    registerConversationClasses();
    registerMessageColorMethods();
    LibraryDatabase::registerClasses();
    LibraryStore::registerClasses();
    // Adds methods to MFMessageStore instead of making a class; it fetches that class itself and
    // so does not depend on its place in this list.
    registerMessageStoreCalls();
    MailboxImporter::mailEmailImporterClass();
    registerPrintingClasses();
    registerUserNotificationClasses();
    registerViewerPeripheryMethods();
}

}  // namespace mail
