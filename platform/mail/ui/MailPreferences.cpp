/*
 * Builds the preferences window on demand around one kept controller and asks the class for its
 * tabs by message, so the implementation installed at that moment decides the list. The first
 * showWindow creates window and tab view together and fills the tabs before showing. Until then
 * the tab queries answer empty and selecting a tab answers false. Later shows reuse both objects,
 * and a show after a close repeats the appearance call that the close balanced with a
 * disappearance call.
 */
#include "platform/mail/ui/MailPreferences.h"

#include "platform/appkit/TextField.h"
#include "platform/appkit/ViewController.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

// Answers a reference to the slot itself, so sharedPreferences can fill it and resetForTesting can
// empty it.
std::shared_ptr<MailPreferences>& shared() {
    static std::shared_ptr<MailPreferences> kept;
    return kept;
}

// The host's own "General" tab.
appkit::TabViewItem generalTab() {
    auto view = appkit::View::make(appkit::makeRect(0, 0, 600, 300));
    auto label = appkit::TextField::labelWithString("General");
    label->setFrame(appkit::makeRect(20, 20, 200, 20));
    view->addSubview(label);
    return appkit::TabViewItem{"general", "General", view, nullptr, ""};
}

}  // namespace

objc::Class MailPreferences::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MailPreferences", "NSObject")
            .instancesAre<MailPreferences>()
            .classMethod("makePreferenceTabViewItems",
                         [](objc::Class) { return std::vector<appkit::TabViewItem>{generalTab()}; })
            .registerClass();
    return cls;
}

void registerMailPreferencesClass() { (void)MailPreferences::cls(); }

std::shared_ptr<MailPreferences> MailPreferences::sharedPreferences() {
    auto& kept = shared();
    if (!kept) kept = objc::createInstance<MailPreferences>(cls());
    return kept;
}

std::vector<appkit::TabViewItem> MailPreferences::makePreferenceTabViewItems() {
    return objc::send<std::vector<appkit::TabViewItem>>(cls(), "makePreferenceTabViewItems");
}

void MailPreferences::showWindow() {
    // window_ and tabView_ are set together here, which is why the other branch may use tabView_
    // without a check. That branch skips a window still visible, since its tab has had no
    // disappearance call to undo.
    if (!window_) {
        window_ = appkit::Window::make(appkit::makeRect(120, 120, 760, 440), "Preferences");
        tabView_ = appkit::TabView::make(appkit::makeRect(0, 0, 760, 440));
        tabView_->setIdentifier("preferenceTabs");
        window_->contentView()->addSubview(tabView_);
        for (auto& item : makePreferenceTabViewItems()) tabView_->addTabViewItem(std::move(item));
        // shared_from_this gives the runtime base type; the cast back is needed to reach the
        // WindowDelegate side.
        window_->setDelegate(std::static_pointer_cast<MailPreferences>(shared_from_this()));
    } else if (auto* item = tabView_->selectedTabViewItem(); item && !window_->isVisible()) {
        // Shown again: the tab's view comes back.
        if (auto controller = std::dynamic_pointer_cast<appkit::ViewController>(item->viewController))
            controller->viewWillAppear();
    }
    window_->makeKeyAndOrderFront();
}

bool MailPreferences::selectTabWithIdentifier(const std::string& identifier) {
    return tabView_ && tabView_->selectTabViewItemWithIdentifier(identifier);
}

std::vector<std::string> MailPreferences::tabIdentifiers() const {
    std::vector<std::string> out;
    if (tabView_)
        for (const auto& item : tabView_->tabViewItems()) out.push_back(item.identifier);
    return out;
}

std::string MailPreferences::selectedTabIdentifier() const {
    auto* item = tabView_ ? tabView_->selectedTabViewItem() : nullptr;
    return item ? item->identifier : std::string();
}

void MailPreferences::windowWillClose(appkit::Window&) {
    if (tabView_) tabView_->selectedViewWillDisappear();
}

void MailPreferences::resetForTesting() {
    // The window is ordered out before the controller is dropped, because afterwards the slot no
    // longer leads to it.
    if (auto& kept = shared(); kept && kept->window_) kept->window_->orderOut();
    shared().reset();
}

}  // namespace mail
