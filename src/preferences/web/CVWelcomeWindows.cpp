/*
 * Shows two welcome pages and answers the calls their scripts make. The first-run path registers
 * the page controller classes, fetches the shared window controller and loads its page; the page's
 * button then stores the settings and closes the window. The OS-upgrade path publishes one
 * controller on the application object, where other plug-ins in the process can find it, then asks
 * whichever controller is published to show the page. That controller decides from the host build
 * and a stored version, and records the version before loading.
 */
#include "src/preferences/web/CVWelcomeWindows.h"

#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVApplicationObject.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/PXCommonDefaults_CV.h"

namespace {

constexpr const char* kWelcomeStrings = "WelcomeStrings";
constexpr const char* kAccessor = "PXMojaveWelcomeController";

// Interned, so every plug-in of the maker reaches the same slot of the application object.
const void* controllerKey() { return objc::sel_registerName("pellmar.MojaveWelcomeController"); }

}  // namespace

// Must run before a page is loaded that names its controller class, since the class is looked up
// by these strings. Later calls do nothing.
void CVRegisterWelcomePageControllers() {
    static std::once_flag once;
    std::call_once(once, [] {
        CVRegisterPageControllerClass("CVWelcomePageController", CVPageControllerFamily::WebScript,
                                      [] { return std::make_shared<CVWelcomePageController>(); });
        CVRegisterPageControllerClass("CVMojaveWelcomePageController", CVPageControllerFamily::Web,
                                      [] { return std::make_shared<CVMojaveWelcomePageController>(); });
    });
}

// ---- first-run welcome ----

std::shared_ptr<CVWelcomeWindowController> CVWelcomeWindowController::sharedInstance() {
    // The older windows share one instance; start-up asks this class first, so it is a welcome window.
    return std::dynamic_pointer_cast<CVWelcomeWindowController>(
        CVWebScriptWindowController::sharedInstance<CVWelcomeWindowController>());
}

void CVWelcomePageController::initPage() {
    for (const char* id : {"welcomeTitle", "updaterText", "startButton"}) localizeElementID(id, kWelcomeStrings);
}

// The choice is read from the page, so this runs while the page is still loaded, and the window
// closes last. Both settings are stored even when no window controller is found.
void CVWelcomePageController::startUsing() {
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    defaults.setBool(true, "UPHasLaunchedBefore");
    defaults.setBool(attributeValueForName("checked", "updater"), "checkForUpdates");
    if (auto controller = std::dynamic_pointer_cast<CVWebWindowControllerCore>(windowController()))
        controller->closeWindow();
}

// An empty value means the call was handled; nullopt means it was not. The argument count is part
// of the match, so "startUsing" with an argument is not answered.
std::optional<ns::Value> CVWelcomePageController::scriptMethod(const std::string& name,
                                                               const std::vector<ns::Value>& args) {
    if (name == "startUsing" && args.empty()) {
        startUsing();
        return ns::Value();
    }
    return std::nullopt;
}

// Shows the window at each call: whether this is a first run is for the caller to decide.
void CVShowFirstRunWelcome() {
    CVRegisterWelcomePageControllers();
    if (auto controller = CVWelcomeWindowController::sharedInstance()) controller->showWelcomeWindow();
}

// ---- OS-upgrade welcome ----

bool CVMojaveWelcomeController::registerMojaveWelcomeController() {
    if (!ns::Thread::isMainThread()) {
        CVNSLog("Must be called on the main thread");
        return false;
    }
    CVRegisterWelcomePageControllers();
    objc::Object* app = CVApplicationObject();
    if (!app) return false;
    // Held from the look for a published controller until the new one is stored, so that two
    // callers taking this lock cannot both find the slot empty.
    std::lock_guard<std::recursive_mutex> lock(CVApplicationObjectLock());
    // The controller published first, by this plug-in or another of the maker's, stays.
    if (publishedController()) return false;
    // Declared as the interface pointer on purpose: std::any gives a value back only under its
    // exact type, and the accessor reads this one.
    std::shared_ptr<PXWelcomeController> controller = CVWebWindowController::create<CVMojaveWelcomeController>();
    if (!controller) return false;
    objc::Class cls = objc::object_getClass(app);
    // The accessor captures nothing and reads the slot at each call, so it is added once and still
    // serves after the slot is emptied or refilled.
    if (!objc::class_respondsToSelector(cls, objc::sel_registerName(kAccessor)))
        objc::addMethod(cls, kAccessor, [](objc::Object* self) -> std::shared_ptr<PXWelcomeController> {
            return objc::associatedValue<std::shared_ptr<PXWelcomeController>>(self, controllerKey()).value_or(nullptr);
        });
    objc::objc_setAssociatedObject(app, controllerKey(), std::any(controller));
    return true;
}

std::shared_ptr<PXWelcomeController> CVMojaveWelcomeController::publishedController() {
    objc::Object* app = CVApplicationObject();
    if (!app || !objc::class_respondsToSelector(objc::object_getClass(app), objc::sel_registerName(kAccessor)))
        return nullptr;
    return objc::send<std::shared_ptr<PXWelcomeController>>(app, kAccessor);
}

// The bridge is released first, while the slot still leads to the controller. A controller of
// another class is detached without that step.
void CVMojaveWelcomeController::unpublishForTesting() {
    if (auto controller = std::dynamic_pointer_cast<CVMojaveWelcomeController>(publishedController()))
        controller->releasePageBridge();
    if (objc::Object* app = CVApplicationObject()) objc::objc_setAssociatedObject(app, controllerKey(), std::any());
}

// For example, build 3445 with stored version 0 shows the page, build 3444 does not, and neither
// does a stored 3446. Test mode passes both conditions.
bool CVMojaveWelcomeController::shouldShow(bool testMode, int64_t hostBuild, int64_t storedVersion) {
    return (testMode || hostBuild >= kFirstBuild) && (testMode || storedVersion < kWelcomeVersion);
}

void CVMojaveWelcomeController::showWelcomeWindowWithOptions(unsigned options) {
    if (options & 1u) {
        decideAndShow(options);
        return;
    }
    // A decision not to show uses up the flag too. Forced calls go around it and leave it unspent.
    std::call_once(once_, [this, options] { decideAndShow(options); });
}

void CVMojaveWelcomeController::decideAndShow(unsigned options) {
    const bool testMode = ns::UserDefaults::argumentDomain()["PXTestMojaveWelcome"].boolValue() || (options & 1u);
    const int64_t stored = PXCommonDefaults_CV::classDefaultForKey("MojaveWelcomeVersion").integerValue();
    if (!shouldShow(testMode, CV_MailVersion(), stored)) return;
    // Handed over directly, so this page needs no class name from its script.
    auto page = std::make_shared<CVMojaveWelcomePageController>();
    // Written before the window shows: a page that fails to load is not offered again.
    if (!testMode) PXCommonDefaults_CV::classSetDefault(ns::Value(int64_t{kWelcomeVersion}), "MojaveWelcomeVersion");
    CVWebWindowController::showEmbeddedPage("WelcomeToMojave.html", page);
}

std::optional<ns::Value> CVMojaveWelcomePageController::scriptMethod(const std::string& name,
                                                                     const std::vector<ns::Value>& args) {
    if (name == "continue" && args.empty()) {
        if (auto w = window()) w->close();
        return ns::Value();
    }
    return std::nullopt;
}

void CVShowOSUpgradeWelcome() {
    CVMojaveWelcomeController::registerMojaveWelcomeController();
    if (auto controller = CVMojaveWelcomeController::publishedController()) controller->showWelcomeWindow();
}
