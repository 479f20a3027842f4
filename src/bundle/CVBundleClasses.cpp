/*
 * Builds the plug-in's principal class at run time and drives start-up and shutdown from it.
 * Loading the provider class makes the principal class as a subclass of the host's bundle class
 * and, if the compatibility check passes, asks for its shared instance, whose init installs
 * observers and menus and starts the database. Two later events finish the work: the host's launch
 * notification starts the drop folder, and the completed account initialisation brings the router,
 * menus, welcome step and rebuild check. The instance and the database are shared under one
 * recursive lock. At termination, waiting changes are written before the database closes.
 */
#include "src/calendar/CorvaneICalExtra.h"
#include "src/bundle/CVBundleClasses.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/application/Application.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/launchservices/LaunchServices.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVApplicationHooks.h"
#include "src/bundle/CVBundleServices.h"
#include "src/bundle/CVDayRollover.h"
#include "src/bundle/CVDropFolder.h"
#include "src/bundle/CVMenuBarMenu.h"
#include "src/bundle/CVScriptingTerms.h"
#include "src/bundle/CVStartup.h"
#include "src/bundle/CVUpdateCheck.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/ui/CVDatabaseCommands.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/bridging/CVBundleUtilities.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLauncher.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

namespace {

std::string lowercased(std::string text) {
    // The cast to unsigned char matters for bytes above 127: tolower is undefined for negative
    // values other than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Without a bundle at the plug-in's path the answer is a null value.
ns::Value infoValue(const std::string& key) {
    auto bundle = ns::Bundle::bundleWithPath(CVPluginBundlePath());
    return bundle ? bundle->objectForInfoDictionaryKey(key) : ns::Value();
}

// The build number of a version such as "5.2b1234" (or "5.2Y1234"): the number after the one
// "b" (else the one "Y"); 0 when neither splits the text in two.
int64_t buildNumberOfVersion(const std::string& version) {
    // "5.2b1234" has its one "b" at index 3, so the digits from index 4 give 1234. "5.2b1b2" has
    // two, so "b" is passed over, "Y" is not found and the answer is 0. As "b" is tried first,
    // "5Y2b7" gives 7.
    for (const char separator : {'b', 'Y'}) {
        const auto at = version.find(separator);
        if (at == std::string::npos || version.find(separator, at + 1) != std::string::npos) continue;
        return std::strtoll(version.c_str() + at + 1, nullptr, 10);
    }
    return 0;
}

// Asked in two places: the provider's load method, before it requests the shared instance, and the
// class initialisation.
bool gateFailed() { return CVSwizzle::compatible() != CVCompatible; }

// The principal object and what start-up made for it.
std::recursive_mutex gInstanceLock;
// Set by sharedInstance before init is sent, and not replaced afterwards. The observers made in
// init hold a bare pointer to this object and rely on it staying alive.
std::shared_ptr<objc::Object> gInstance;
std::shared_ptr<CVDBController> gDatabase;
// Follows the host's menu tracking notifications, which arrive through the menuDidBeginTracking:
// and menuDidEndTracking: methods.
bool gMenuIsTracking = false;

objc::Object* sharedInstance() {
    // The lock is held while init runs, so another thread asking for the object waits until
    // start-up is through. It must be recursive: init takes it again on the same thread to store
    // the database, and nested requests come back here.
    std::lock_guard guard(gInstanceLock);
    if (!gInstance) {
        objc::Class cls = objc::objc_getClass(kCVPrincipalClassName);
        // Null until the provider's load method has made the class, so callers have to test the
        // result.
        if (!cls) return nullptr;
        gInstance = objc::class_createInstance(cls);
        // Kept before init runs, so that a request made during start-up finds the same object.
        objc::send<objc::Object*>(gInstance.get(), "init");
    }
    return gInstance.get();
}

// Compares for the exact class, so an instance of a subclass is refused as well.
bool isPrincipalObject(objc::Object* self) {
    objc::Class cls = objc::objc_getClass(kCVPrincipalClassName);
    return cls && objc::object_getClass(self) == cls;
}

// Class initialisation: only for "CorvaneBundle", once per process.
void initializePrincipalClass(objc::Class self) {
    // A failed check returns before the done flag is touched, so a later call tests it again.
    if (objc::class_getName(self) != std::string(kCVPrincipalClassName) || gateFailed()) return;
    static bool done = false;  // main thread; a nested request during the work finds it set
    if (done) return;
    done = true;
    std::string branch = CVgitBranch().value_or("");
    // Cuts the branch at its first underscore for the log line: "release_5" becomes "release".
    // Without an underscore find gives npos and substr keeps the whole text.
    branch = branch.substr(0, branch.find('_'));
    CVLogAlways("\n\t\tLoaded Corvane Bundle %s\n\t\tBuild: [%s:%s]",
                infoValue("CFBundleVersion").stringValue().c_str(), branch.c_str(), CVgitCommit().value_or("").c_str());
    // The folder call and the cache reset come before sharedInstance at the end, because that call
    // runs the whole start-up in init, the database included.
    CVquenbryPathCreateIfNeeded();
    CVDefaults::sharedDefaults().resetCache();
    objc::send<void>(self, "registerBundle");
    // A result other than 0 is a failure; it is logged and start-up goes on.
    if (launchservices::LSSetDefaultHandlerForURLScheme("message", "com.apple.mail") != 0)
        CVNSLog("Could not register URL Scheme for message");
    objc::send<void>(self, "loadAppleScriptDescriptions");
    sharedInstance();
}

void bundleWillTerminate() {
    std::shared_ptr<CVDBController> database;
    {
        // The pointer is copied under the lock and the lock released before the slow writes below.
        // The copy keeps the database alive for them, and it is null when start-up supplied none,
        // in which case the steps that need it are skipped.
        std::lock_guard guard(gInstanceLock);
        database = gDatabase;
    }
    // Tag changes still waiting in the save queues are written before the database closes, or a
    // change made just before quitting would be lost.
    CVThreadQueue::flushPendingSaves();
    // And the changes whose save could not be committed earlier, while the database may take them.
    if (database) CVDBCore::saveRetries(*database);
    // So is a keyword list write waiting for its timer; the host's quit waits for the write.
    KeywordManager::sharedInstance().writePendingListFile();
    // Comes after the three writing steps above, which may still need an open database.
    if (database) database->closeMainDatabase();
    // What the database would not take by now lives only in memory and ends here: each is logged,
    // and the lines reach the log file before the process ends.
    CVDBCore::logUnsavedChanges();
    // With a plug-in logger of another type the cast gives null and there is nothing to wait for.
    if (auto logger = std::dynamic_pointer_cast<CVLogger>(CVpluginLogger())) logger->waitUntilWritten();
}

// Start-up of the principal object, in its fixed order.
objc::Object* initPrincipalObject(objc::Object* self) {
    // An object of another class is logged and handed back unchanged, so a stray init cannot
    // repeat start-up.
    if (!isPrincipalObject(self)) {
        CVNSLog("Tried to init object " + std::string(objc::class_getName(objc::object_getClass(self))));
        return self;
    }
    objc::object_ivar<bool>(self, "_accountsHaveFinishedLoading") = false;
    CVLaunchCorvaneHelper();
    CorvaneICalExtra::sharedInstance();

    auto& center = ns::NotificationCenter::defaultCenter();
    // Registered ahead of the database start below, so a quit that follows finds the shutdown
    // steps in place.
    center.addObserver("NSApplicationWillTerminateNotification",
                       [](const ns::Notification&) { bundleWillTerminate(); });
    center.addObserver("NSMenuDidBeginTrackingNotification", [self](const ns::Notification&) {
        objc::send<void>(self, "menuDidBeginTracking:", ns::Value());
    });
    center.addObserver("NSMenuDidEndTrackingNotification",
                       [self](const ns::Notification&) { objc::send<void>(self, "menuDidEndTracking:", ns::Value()); });
    CVInstallMenus(self);
    // The observer is in place before the longer start-up work below. It forwards to a method that
    // acts on the first notification alone.
    center.addObserver(kCVMailDidFinishLaunching, [self](const ns::Notification&) {
        objc::send<void>(self, "mailDidFinishLoading:", ns::Value());
    });

    CVCheckForUpdatesInBackground(true);
    CVStartupOptions options;
    // mailAccountsDidFinishLoading makes up for this by calling CVOpenRebuildWindowIfNeeded.
    options.openRebuildWindow = false;  // the rebuild windows wait for the accounts
    const CVStartup started = CVStartUpPlugin(options);
    {
        // When init was sent by sharedInstance this thread already holds the lock, which works
        // because the mutex is recursive.
        std::lock_guard guard(gInstanceLock);
        gDatabase = started.database;
    }
    ProjectManager::sharedInstance();
    KeywordManager::sharedInstance();
    CVCheckForDayRollover();
    return self;
}

void mailDidFinishLoading(objc::Object* self) {
    // A call from another thread is passed to the main thread and ends here. The flag is thus
    // tested and set on one thread, so two notifications cannot both get past the test.
    if (!ns::Thread::isMainThread()) {
        ns::performOnMainThread([self] { mailDidFinishLoading(self); }, false);
        return;
    }
    // Logged ahead of the flag test, so a repeated notification shows in the log although it does
    // nothing more.
    CVLogBug(1359, "Mail did finish loading");
    if (objc::object_ivar<bool>(self, "_mailHasFinishLoading")) return;
    objc::object_ivar<bool>(self, "_mailHasFinishLoading") = true;
    CVStartDropFolder(CVDropFolderDefaultPaths());
}

void welcomeStep() {
    auto services = CVBundleServicesSlot().get();
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    const bool testWelcome = defaults.boolForKey("testCVWelcome");
    const int64_t seen = defaults.integerForKey("seenWelcomeVersion");
    // With 0 or 4 stored and no test setting the first-run window is asked for and 5 is stored, so
    // the next start takes the other branch.
    if (CVWelcomeStepShowsFirstRunWindow(testWelcome, seen)) {
        CVLogAlways("showing the first-run welcome");
        CVCallBundleService("showWelcomeWindow", services->showWelcomeWindow);
        // Must not be lower than the limit in CVWelcomeStepShowsFirstRunWindow, or the window
        // would return at each start. A test run stores nothing, so the recorded state stays as it
        // was.
        if (!testWelcome) defaults.setDefault(ns::Value(int64_t{5}), "seenWelcomeVersion");
    } else {
        CVCallBundleService("showOSUpgradeWelcome", services->showOSUpgradeWelcome);
    }
}

// Makes no check for a second call. The account hook below sends the message inside a call_once,
// which keeps these steps from running twice.
void mailAccountsDidFinishLoading(objc::Object* self) {
    if (!ns::Thread::isMainThread()) {
        ns::performOnMainThread([self] { mailAccountsDidFinishLoading(self); }, false);
        return;
    }
    auto services = CVBundleServicesSlot().get();
    // Set before the notification is posted, so an observer that asks accountsHaveFinishedLoading
    // is told true. The router call likewise precedes the post.
    objc::object_ivar<bool>(self, "_accountsHaveFinishedLoading") = true;
    CVLogBug(1359, "Mail accounts have finished loading");
    CVCallBundleService("installMessageRouter", services->installMessageRouter);
    ns::NotificationCenter::defaultCenter().post(kCorvaneAccountsDidFinishLoading);
    // The modifier keys are read at this moment, so a key has to be down now, not at launch, to
    // bring the debug menu into a release build.
    const bool debugMenu = CVShouldIncludeDebugMenu(CVgitBranch(), ns::Application::currentModifierFlags());
    // An unset buildMenus is passed on as an empty function. Wrapping it regardless would give a
    // callable that looks set and throws std::bad_function_call when it runs.
    CVCallBundleService("buildMenus", services->buildMenus ? std::function<void()>([services, debugMenu] {
                            services->buildMenus(debugMenu);
                        })
                                                           : std::function<void()>());
    // Queued instead of called, so the welcome step does not hold up the rebuild check and the
    // settings sync below.
    ns::DispatchQueue::main()->async([] { welcomeStep(); });
    if (CVDefaults::sharedDefaults().boolForKey("checkForUpdates")) CVCheckForUpdatesDaily();
    std::shared_ptr<CVDBController> database;
    {
        std::lock_guard guard(gInstanceLock);
        database = gDatabase;
    }
    // Called after the lock is released, with the database that start-up stored; the pointer may
    // be null.
    CVOpenRebuildWindowIfNeeded(database);
    CVCallBundleService("performInitialSettingsSync", services->performInitialSettingsSync);
}

// Set on the account class once its deferred initialisation has completed.
const void* accountsLoadedKey() { return objc::sel_registerName("quenbry.Corvane.mailAccountsDidFinishLoading"); }

// Reading every active account's mailboxes once, before anything counts or searches, makes the
// host load them all now rather than piecemeal on first use.
void readActiveAccountMailboxes() {
    objc::Class accounts = CVclassFromName("MailAccount");
    // A host without the class or the selector is left alone: the mailboxes then load whenever
    // they are first used.
    if (!accounts || !objc::respondsToSelector(accounts, "activeAccounts")) return;
    for (const auto& account : objc::send<std::vector<std::shared_ptr<objc::Object>>>(accounts, "activeAccounts"))
        if (account && objc::respondsToSelector(account.get(), "mailboxes"))
            objc::send<std::vector<std::shared_ptr<mail::MFMailbox>>>(account.get(), "mailboxes");
}

void registerMailAccountExtension() {
    objc::ClassBuilder("MFMailAccount_CV", CVSwizzle::cls())
        .classMethod("CVcompleteDeferredAccountInitialization",
                     [](objc::Class self) {
                         // After the exchange this name reaches the host's own implementation.
                         objc::send<void>(self, "CVcompleteDeferredAccountInitialization");
                         // The host's implementation above runs on each call; the flag limits just
                         // the plug-in's follow-up to the first one.
                         static std::once_flag once;
                         std::call_once(once, [self] {
                             readActiveAccountMailboxes();
                             // The mark is set after the mailboxes are read and before the
                             // principal object is told, so cvMailAccountInitializationIsComplete
                             // is already true for this class while that object does its work. The
                             // key works because registering the same selector name gives the same
                             // pointer again.
                             objc::objc_setAssociatedObject(self, accountsLoadedKey(), std::any(true));
                             if (objc::Object* principal = sharedInstance())
                                 objc::send<void>(principal, "mailAccountsDidFinishLoading");
                         });
                     })
        .classMethod(
            "cvMailAccountInitializationIsComplete",
            [](objc::Class self) { return objc::objc_getAssociatedObject(self, accountsLoadedKey()).has_value(); })
        .method("cvIsGmailAccount", [](objc::Object*) { return false; })
        .protocol("MFMailAccount_CV", {"+CVcompleteDeferredAccountInitialization"})
        .classMethod("load",
                     [](objc::Class self) {
                         CVSwizzle::swizzleMethodsUsingProtocolsToClass(self, CVclassFromName("MFMailAccount"));
                     })
        .registerClass();
}

// The methods are collected on a plain NSObject subclass because the real base class belongs to
// the host and is looked up at run time. The load method hands this provider over when it makes
// the principal class.
void registerPrincipalClassProvider() {
    objc::ClassBuilder provider("CorvaneBundle_CV", "NSObject");
    // Adds the menu operations to the same builder, so they belong to the object that
    // initPrincipalObject later passes to CVInstallMenus.
    CVAddMenuOperations(provider);
    provider.ivar<bool>("_accountsHaveFinishedLoading")
        .ivar<bool>("_mailHasFinishLoading")
        .classMethod("hasPreferencesPanel", [](objc::Class) { return false; })
        .classMethod("preferencesOwnerClassName", [](objc::Class) { return std::string("CorvanePreferencesModule"); })
        .classMethod("preferencesPanelName", [](objc::Class) { return std::string("Corvane"); })
        .classMethod("hasComposeAccessoryViewOwner", [](objc::Class) { return false; })
        .classMethod("initialize", [](objc::Class self) { initializePrincipalClass(self); })
        .classMethod("sharedInstance",
                     [](objc::Class self) -> objc::Object* {
                         // Calling this again is harmless, as its done flag turns later calls
                         // away. A request made during start-up passes straight through and gets
                         // the instance that was stored before init was sent.
                         initializePrincipalClass(self);
                         return sharedInstance();
                     })
        .classMethod("version", [](objc::Class) { return infoValue("CFBundleVersion").stringValue(); })
        .classMethod("buildNumber",
                     [](objc::Class) { return buildNumberOfVersion(infoValue("CFBundleVersion").stringValue()); })
        .classMethod("welcomeWindowBuildNumber",
                     [](objc::Class) { return infoValue("CVWelcomeWindowBuildNumber").integerValue(); })
        .classMethod("loadAppleScriptDescriptions",
                     [](objc::Class) { CVScriptingTerms::loadAppleScriptDescriptions(); })
        .classMethod("defaultForKey:",
                     [](objc::Class, std::string key) { return CVDefaults::sharedDefaults().defaultForKey(key); })
        .classMethod("_removeDefaultForKey:",
                     [](objc::Class, std::string key) {
                         // Removal is requested by passing a null value under the key.
                         CVDefaults::sharedDefaults().setDefaultsInDictionary(ns::Dictionary{{key, ns::Value()}});
                     })
        .classMethod(
            "setDefaultValue:forKey:",
            [](objc::Class, ns::Value value, std::string key) { CVDefaults::sharedDefaults().setDefault(value, key); })
        .method("init", [](objc::Object* self) { return initPrincipalObject(self); })
        .method("accountsHaveFinishedLoading",
                [](objc::Object* self) { return objc::object_ivar<bool>(self, "_accountsHaveFinishedLoading"); })
        .method("mailHasFinishedLoading",
                [](objc::Object* self) { return objc::object_ivar<bool>(self, "_mailHasFinishLoading"); })
        .method("mailDidFinishLoading:", [](objc::Object* self, ns::Value) { mailDidFinishLoading(self); })
        .method("mailAccountsDidFinishLoading", [](objc::Object* self) { mailAccountsDidFinishLoading(self); })
        .method("launchCorvaneHelper", [](objc::Object*) { CVLaunchCorvaneHelper(); })
        .method("checkForUpdatesInBackground:",
                [](objc::Object*, bool background) { CVCheckForUpdatesInBackground(background); })
        .method("checkForUpdates", [](objc::Object*) { CVCheckForUpdatesDaily(); })
        .method("checkForDayRollover", [](objc::Object*) { CVCheckForDayRollover(); })
        .method("menuIsTracking", [](objc::Object*) { return gMenuIsTracking; })
        .method("menuDidBeginTracking:", [](objc::Object*, ns::Value) { gMenuIsTracking = true; })
        .method("menuDidEndTracking:", [](objc::Object*, ns::Value) { gMenuIsTracking = false; })
        .method("observeNotification:", [](objc::Object*, ns::Value) {})
        .classMethod("load",
                     [](objc::Class self) {
                         // Comes first, so that the messages logged below already find the
                         // plug-in's logger registered.
                         CVLogger::registerAsPluginLogger();
                         // Tests only whether the variables exist: one set to "NO" or to an empty
                         // text also logs the line.
                         if (std::getenv("NSZombieEnabled") || std::getenv("NSAutoreleaseFreedObjectCheckEnabled"))
                             CVLogAlways("***NSZombieEnabled/NSAutoreleaseFreedObjectCheckEnabled enabled!");
                         objc::Class principal =
                             CVBundleUtilities::subclass(CVclassFromName("MVMailBundle"), kCVPrincipalClassName, self);
                         if (!principal) {
                             CVLogAlways("could not make the principal class %s", kCVPrincipalClassName);
                             return;
                         }
                         // After a failed compatibility check the class stays in place, but this
                         // method does not start it.
                         if (!gateFailed()) objc::send<objc::Object*>(principal, "sharedInstance");
                     })
        .registerClass();
}

}  // namespace

bool CVShouldIncludeDebugMenu(const std::optional<std::string>& buildBranch, uint64_t modifierFlags) {
    // A build without a branch name counts as a development build and shows the menu.
    if (!buildBranch) return true;
    const std::string branch = lowercased(*buildBranch);
    const std::string release = "release";
    // "master" and names ending in "release" in any case count, such as "5.2-Release"; "release_5"
    // does not, as the full name is used here. The size test comes first because for "dev" the
    // unsigned 3 - 7 would wrap to a huge position and compare would throw.
    const bool releaseBuild =
        branch == "master" || (branch.size() >= release.size() &&
                               branch.compare(branch.size() - release.size(), release.size(), release) == 0);
    if (!releaseBuild) return true;
    // In a release build this one modifier bit decides; other bits make no difference.
    if (modifierFlags & 0x80000) {
        CVNSLog("SHOWING Corvane Debug Menu");
        return true;
    }
    return false;
}

bool CVWelcomeStepShowsFirstRunWindow(bool testWelcome, int64_t seenWelcomeVersion) {
    // A stored 4 still shows the window and 5 does not. Raising the limit means raising the number
    // that welcomeStep stores as well.
    return testWelcome || seenWelcomeVersion < 5;
}

void CVRegisterBundleClasses() {
    static std::once_flag once;
    // The flag keeps a second call from registering the same class names again. The application
    // hooks follow the principal class's provider.
    std::call_once(once, [] {
        registerMailAccountExtension();
        registerPrincipalClassProvider();
        CVRegisterApplicationHookClasses();
        CVRegisterDatabaseCommandClass();
    });
}
