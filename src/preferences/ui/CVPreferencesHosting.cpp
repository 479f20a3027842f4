#include "src/preferences/ui/CVPreferencesHosting.h"

#include <mutex>

#include "platform/appkit/Nib.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

std::mutex gLock;
CVProviderInstallation gMailPreferences;
std::weak_ptr<CVPreferencesController> gCurrent;

objc::Class mailPreferencesProvider() {
    static objc::Class cls =
        objc::ClassBuilder("MailPreferences_CV", CVSwizzle::cls())
            .classMethod("CVmakePreferenceTabViewItems",
                         [](objc::Class self) {
                             auto items =
                                 objc::send<std::vector<appkit::TabViewItem>>(self, "CVmakePreferenceTabViewItems");
                             auto controller = CVPreferencesViewController::make();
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

objc::Class CVPreferencesViewController::cls() {
    static objc::Class cls = objc::ClassBuilder("CVPreferencesViewController", appkit::ViewController::cls())
                                 .instancesAre<CVPreferencesViewController>()
                                 .method("viewWillDisappear",
                                         [](CVPreferencesViewController* self) {
                                             if (auto pane = self->paneController()) pane->saveChanges();
                                         })
                                 .method("viewWillAppear",
                                         [](CVPreferencesViewController* self) {
                                             if (auto pane = self->paneController()) gCurrent = pane;
                                         })
                                 .registerClass();
    return cls;
}

std::shared_ptr<CVPreferencesViewController> CVPreferencesViewController::make() {
    auto self = objc::createInstance<CVPreferencesViewController>(cls());
    auto pane = CVPreferencesController::make();
    self->setRepresentedObject(pane);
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
    objc::addClassMethod(CVPreferencesController::cls(), "cvSelectPreferencesTab:", [](objc::Class, std::string tab) {
        auto pane = CVCurrentPreferencesController();
        if (!pane || !pane->tabView) return std::string("the preference pane is not open");
        if (!pane->tabView->selectTabViewItemWithIdentifier(tab))
            return "no tab \"" + tab + "\" in the preference pane";
        return std::string();
    });
    std::lock_guard guard(gLock);
    if (gMailPreferences.installed()) return;
    if (objc::Class host = CVclassFromName("MailPreferences"))
        gMailPreferences.install(mailPreferencesProvider(), host);
}

void CVUninstallPreferencesHosting() {
    std::lock_guard guard(gLock);
    gMailPreferences.uninstall();
}
