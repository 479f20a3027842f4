#pragma once
// The host's preferences window from OS X 10.13 on, least form: one shared "MailPreferences"
// window controller whose window holds a tab view built from the class's tab list
// (+makePreferenceTabViewItems, dispatched through the runtime so a plug-in can append to it). The
// list is asked once, when the window is first shown. Switching tabs tells the old tab's view
// controller viewWillDisappear and the new one viewWillAppear; closing the window tells the shown
// tab's view controller viewWillDisappear. The host's own tab is "general". Main thread.
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/TabView.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/Runtime.h"

namespace mail {

class MailPreferences : public objc::Object, public appkit::WindowDelegate {
public:
    static objc::Class cls();  // "MailPreferences"
    static std::shared_ptr<MailPreferences> sharedPreferences();
    explicit MailPreferences(objc::Class cls) : objc::Object(cls) {}

    // The class's tab list, through the runtime.
    static std::vector<appkit::TabViewItem> makePreferenceTabViewItems();

    // Builds the window on first use and shows it on the selected tab.
    void showWindow();
    // False (nothing changes) for an identifier no tab has.
    bool selectTabWithIdentifier(const std::string& identifier);
    std::vector<std::string> tabIdentifiers() const;
    std::string selectedTabIdentifier() const;
    const std::shared_ptr<appkit::Window>& window() const { return window_; }
    const std::shared_ptr<appkit::TabView>& tabView() const { return tabView_; }

    void windowWillClose(appkit::Window& window) override;

    // Forgets the shared controller (its window closed), so the next use asks for the tabs again.
    static void resetForTesting();

private:
    std::shared_ptr<appkit::Window> window_;
    std::shared_ptr<appkit::TabView> tabView_;
};

// Registers the class (idempotent).
void registerMailPreferencesClass();

}  // namespace mail
