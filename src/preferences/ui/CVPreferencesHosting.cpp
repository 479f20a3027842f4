/*
 * Places the plug-in's preference pane in the host's preferences window and lets class-method
 * commands read the open pane and switch its tabs. Installing puts provider classes on the host's
 * preference classes. Their replacement methods call the host's own version first, then add a
 * module or a tab item to its result. Both routes end in a CVPreferencesController, which gCurrent
 * remembers without owning, and the commands work on that one. The module route hands out one
 * shared controller, while the tab route makes a fresh controller and view for each list of tab
 * items the host builds.
 */
#include "src/preferences/ui/CVPreferencesHosting.h"

#include <algorithm>
#include <mutex>

#include "platform/appkit/Nib.h"
#include "platform/foundation/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

// Held through the host-class part of installing and through all of uninstalling, so the
// installed() checks and the installs that follow them can't interleave with an uninstall.
std::mutex gPreferencesHostingLock;
CVProviderInstallation gMailPreferences;
CVProviderInstallation gNSPreferences;
// Weak, so remembering the pane doesn't keep it alive: once its owners let go, lock() gives null
// and the commands report that no pane is open.
std::weak_ptr<CVPreferencesController> gCurrent;
// Set after the first pass over the toolbar, even when the item was already there, and not reset
// by uninstalling, so the toolbar is examined once per process.
bool gHasBeenAddedToToolBar = false;

// Walks the superclass chain from the object's own class upwards, so subclasses match too. A null
// class gives false, which lets callers pass a failed class lookup straight in.
bool isKindOf(const std::shared_ptr<objc::Object>& object, objc::Class cls) {
    if (!object || !cls) return false;
    for (objc::Class c = object->isa(); c; c = objc::class_getSuperclass(c))
        if (c == cls) return true;
    return false;
}

// Before 10.13: the pane joins the host's shared preferences as a module with one toolbar item,
// and the rules pane gets its tag actions.
std::shared_ptr<mail::NSPreferences> addModuleTo(const std::shared_ptr<mail::NSPreferences>& preferences) {
    // Runs on every request for the shared preferences, so the steps below must bear repeating:
    // the module is looked for before it is added, and the toolbar step has its own flag. From
    // version 13 on the object passes through unchanged, because there the tab item carries the
    // pane.
    if (!preferences || CV_OSVersion() >= 13) return preferences;
    auto module = objc::send<mail::PreferencesModuleRef>(CorvanePreferencesModule::cls(), "sharedInstance");
    auto modules = objc::send<std::vector<mail::PreferencesModuleRef>>(preferences, "_preferenceModules");
    if (module && std::find(modules.begin(), modules.end(), module) == modules.end())
        objc::send<bool>(preferences, "addPreferenceNamed:owner:", std::string(kCVPreferencesPanelName), module);
    objc::Class rules = CVclassFromName("RulesPreferences");
    // The module list is read again because the call above may have added to it. A missing
    // RulesPreferences class matches no module, and a module without _setupCVInterface is skipped.
    for (const auto& m : objc::send<std::vector<mail::PreferencesModuleRef>>(preferences, "_preferenceModules"))
        if (isKindOf(m, rules) && objc::respondsToSelector(m, "_setupCVInterface")) objc::send(m, "_setupCVInterface");
    if (!gHasBeenAddedToToolBar) {
        auto items = objc::send<std::vector<std::string>>(preferences, "toolbarItemIdentifiers");
        // The item goes after the existing ones: with five identifiers the index is 5, one past
        // the last.
        if (std::find(items.begin(), items.end(), kCVPreferencesPanelName) == items.end())
            objc::send<bool>(preferences,
                             "insertToolbarItemWithItemIdentifier:atIndex:", std::string(kCVPreferencesPanelName),
                             static_cast<int64_t>(items.size()));
        gHasBeenAddedToToolBar = true;
    }
    return preferences;
}

objc::Class nsPreferencesProvider() {
    // A function-local static, so the runtime class is built and registered once, on first use,
    // and later calls return the same one.
    static objc::Class cls =
        objc::ClassBuilder("NSPreferences_CV", CVSwizzle::cls())
            .classMethod(
                "CVsharedPreferences",
                [](objc::Class self) {
                    // Not a recursion: once the provider is installed, the prefixed selector leads
                    // to the host's own +sharedPreferences, whose result then gets the module.
                    return addModuleTo(objc::send<std::shared_ptr<mail::NSPreferences>>(self, "CVsharedPreferences"));
                })
            .method("_CV_modules",
                    [](objc::Object* self) {
                        return objc::send<std::vector<mail::PreferencesModuleRef>>(self, "_preferenceModules");
                    })
            .method("_CV_titles",
                    [](objc::Object* self) { return objc::send<std::vector<std::string>>(self, "_preferenceTitles"); })
            .method("_CV_preferencesPanel",
                    [](objc::Object* self) {
                        return objc::send<std::shared_ptr<appkit::Window>>(self, "_preferencesPanel");
                    })
            .protocol("NSPreferences_CV", {"+CVsharedPreferences"})
            .registerClass();
    return cls;
}

objc::Class mailPreferencesProvider() {
    static objc::Class cls =
        objc::ClassBuilder("MailPreferences_CV", CVSwizzle::cls())
            .classMethod("CVmakePreferenceTabViewItems",
                         [](objc::Class self) {
                             // As above, the prefixed selector reaches the host's own method here.
                             // Its items come first, so the pane's tab ends up last.
                             auto items =
                                 objc::send<std::vector<appkit::TabViewItem>>(self, "CVmakePreferenceTabViewItems");
                             auto controller = CVPreferencesViewController::make();
                             // The item carries the controller along with its view, since the view
                             // controller's appear and disappear methods are what track and save
                             // the pane.
                             items.push_back(appkit::TabViewItem{
                                 kCVPreferencesTabIdentifier, kCVPreferencesPanelName, controller->view(), controller,
                                 CVPluginBundlePath() + "/Contents/Resources/corvaneIcon.png"});
                             return items;
                         })
            .protocol("MailPreferences_CV_10_13_MIN", {"+CVmakePreferenceTabViewItems"})
            .registerClass();
    return cls;
}

}  // namespace

objc::Class CorvanePreferencesModule::cls() {
    static objc::Class cls = [] {
        // The builder below names its superclass as a string, so the base class is set up first
        // for that name to be found.
        mail::PreferencesModule::cls();
        using M = CorvanePreferencesModule;
        return objc::ClassBuilder("CorvanePreferencesModule", "NSPreferencesModule")
            .instancesAre<M>()
            .method("awakeFromNib", [](M*) {})
            .method("loadPreferencesView",
                    [](M* self) {
                        return objc::send<std::shared_ptr<appkit::View>>(
                            self, "viewForPreferenceNamed:", std::string(kCVPreferencesPanelName));
                    })
            .method("viewForPreferenceNamed:",
                    [](M* self, std::string) {
                        // The name is ignored because the module has a single view. A null view is
                        // logged and still returned, so the host gets null.
                        auto view = self->controller()->prefView();
                        if (!view) CVLogAlways("Unable to show preference view!");
                        return view;
                    })
            .method("willBeDisplayed", [](M* self) { self->controller()->willBeDisplayed(); })
            .method("initializeFromDefaults", [](M* self) { self->controller()->initializeFromDefaults(); })
            .method("saveChanges", [](M* self) { self->controller()->saveChanges(); })
            .method("minSize",
                    [](M*) {
                        // Minimum and maximum are the same 745 by 393, which fixes the size of the
                        // module's view.
                        return appkit::Size{kCVPreferencesModuleWidth, kCVPreferencesModuleHeight};
                    })
            .method("maxSize",
                    [](M*) {
                        return appkit::Size{kCVPreferencesModuleWidth, kCVPreferencesModuleHeight};
                    })
            .method("imageForPreferenceNamed:",
                    [](M*, std::string) { return CVPluginBundlePath() + "/Contents/Resources/corvaneIcon.png"; })
            .method("titleForIdentifier:", [](M*, std::string) { return std::string(kCVPreferencesPanelName); })
            .registerClass();
    }();
    return cls;
}

const std::shared_ptr<CVPreferencesController>& CorvanePreferencesModule::controller() {
    // Taken once, on the first request, and kept for the process.
    if (!controller_) {
        controller_ = CVPreferencesController::sharedInstance();
        // Set only together with the first fetch. Display, fill and save all go through this
        // method, so whichever the host sends first makes the shared pane current.
        gCurrent = controller_;
    }
    return controller_;
}

objc::Class CVPreferencesViewController::cls() {
    static objc::Class cls = objc::ClassBuilder("CVPreferencesViewController", appkit::ViewController::cls())
                                 .instancesAre<CVPreferencesViewController>()
                                 .method("viewWillDisappear",
                                         [](CVPreferencesViewController* self) {
                                             // Does nothing when the represented object is null or
                                             // of another class, since paneController() then gives
                                             // null.
                                             if (auto pane = self->paneController()) pane->saveChanges();
                                         })
                                 .method("viewWillAppear",
                                         [](CVPreferencesViewController* self) {
                                             // Several panes can exist, one for each make(), so
                                             // the one about to be shown becomes current again
                                             // even if another was made later.
                                             if (auto pane = self->paneController()) gCurrent = pane;
                                         })
                                 .registerClass();
    return cls;
}

// The order matters: the pane is created first because it is the nib's owner, the nib is loaded
// before prefView() is asked for the view, and the values are filled in last, when the controls
// exist. Without a nib the steps still run, and a null view merely skips the preferred size.
std::shared_ptr<CVPreferencesViewController> CVPreferencesViewController::make() {
    auto self = objc::createInstance<CVPreferencesViewController>(cls());
    auto pane = CVPreferencesController::make();
    self->setRepresentedObject(pane);
    // The nib's top-level objects go into the view controller's own vector, so they are held as
    // long as it is.
    if (auto nib = appkit::Nib::nibNamed(kCVPreferencesPanelNibName))
        nib->instantiateWithOwner(*pane, &self->myTopLevelObjects_);
    auto view = pane->prefView();
    self->setView(view);
    if (view) self->setPreferredContentSize(view->frame().size);
    pane->initializeFromDefaults();
    gCurrent = pane;
    return self;
}

std::shared_ptr<CVPreferencesController> CVCurrentPreferencesController() { return gCurrent.lock(); }

void CVInstallPreferencesHosting() {
    (void)CVPreferencesViewController::cls();
    // Returns a null value when no pane is alive. A pane without a tab view still answers with its
    // values, an empty "tab" and an empty "tabs" array.
    objc::addClassMethod(CVPreferencesController::cls(), "cvPreferencesState", [](objc::Class) {
        auto pane = CVCurrentPreferencesController();
        if (!pane) return ns::Value();
        ns::Array tabs;
        std::string selected;
        if (pane->tabView) {
            for (const auto& item : pane->tabView->tabViewItems()) tabs.emplace_back(item.identifier);
            if (auto* item = pane->tabView->selectedTabViewItem()) selected = item->identifier;
        }
        return ns::Value(ns::Dictionary{
            {"values", ns::Value(pane->values())}, {"tab", ns::Value(selected)}, {"tabs", ns::Value(tabs)}});
    });
    // The result is an error text, so the empty string means the tab was selected.
    objc::addClassMethod(CVPreferencesController::cls(), "cvSelectPreferencesTab:", [](objc::Class, std::string tab) {
        auto pane = CVCurrentPreferencesController();
        if (!pane || !pane->tabView) return std::string("the preference pane is not open");
        if (!pane->tabView->selectTabViewItemWithIdentifier(tab))
            return "no tab \"" + tab + "\" in the preference pane";
        return std::string();
    });
    (void)CorvanePreferencesModule::cls();
    std::lock_guard guard(gPreferencesHostingLock);
    // A provider already in place is left alone, so installing twice is harmless. If the host
    // class isn't found, nothing is recorded and a later call tries again.
    if (!gMailPreferences.installed())
        if (objc::Class host = CVclassFromName("MailPreferences"))
            gMailPreferences.install(mailPreferencesProvider(), host);
    if (!gNSPreferences.installed())
        if (objc::Class host = CVclassFromName("NSPreferences")) {
            // The framework makes the host's own preferences class.
            if (objc::Class mailPreferences = CVclassFromName("MailPreferences"))
                if (objc::respondsToSelector(host, "setDefaultPreferencesClass:"))
                    objc::send(host, "setDefaultPreferencesClass:", mailPreferences);
            // Comes after the default class is set and before the request queued below, so that
            // request already runs through the replacement.
            gNSPreferences.install(nsPreferencesProvider(), host);
            // Soon after loading, as the host's first request would.
            ns::RunLoop::main().performOnNextTurn([host] {
                // Checked again because the providers may have been uninstalled between queuing
                // and this turn of the loop. The result is dropped: the call matters for what the
                // replaced method does on the way.
                if (gNSPreferences.installed())
                    (void)objc::send<std::shared_ptr<mail::NSPreferences>>(host, "sharedPreferences");
            });
        }
}

// Takes the two providers off the host classes. The command methods, the registered runtime
// classes and any module or toolbar item already added stay.
void CVUninstallPreferencesHosting() {
    std::lock_guard guard(gPreferencesHostingLock);
    gMailPreferences.uninstall();
    gNSPreferences.uninstall();
}
