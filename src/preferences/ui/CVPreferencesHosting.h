#pragma once
// The pane's place in the host's preferences window. Before OS X 10.13 the host's shared
// preferences object ("NSPreferences") keeps modules with one toolbar item each: NSPreferences_CV,
// replacing +sharedPreferences, adds the module "Corvane" (CorvanePreferencesModule) and its toolbar
// item once, and gives the rules pane its tag actions. From OS X 10.13 the host's window controller
// ("MailPreferences") builds a list of tab items: MailPreferences_CV appends the tab "corvanepref"
// (label "Corvane"), whose view controller (CVPreferencesViewController) owns its own pane
// controller, fills it once when made and saves it each time the tab's view goes away (another tab
// chosen, the window closed).
#include <memory>
#include <vector>

#include "platform/appkit/ViewController.h"
#include "platform/mail/ui/Preferences.h"
#include "src/preferences/ui/CVPreferencesController.h"

inline constexpr const char* kCVPreferencesTabIdentifier = "corvanepref";
inline constexpr const char* kCVPreferencesPanelName = "Corvane";
inline constexpr double kCVPreferencesModuleWidth = 745, kCVPreferencesModuleHeight = 393;

// Before 10.13: the module the host's shared preferences show for the pane. It uses the shared
// controller, taken on the first view request and kept; the host's fill and save reach it.
class CorvanePreferencesModule : public mail::PreferencesModule {
public:
    static objc::Class cls();  // "CorvanePreferencesModule", a subclass of NSPreferencesModule
    explicit CorvanePreferencesModule(objc::Class cls) : mail::PreferencesModule(cls) {}
    const std::shared_ptr<CVPreferencesController>& controller();

private:
    std::shared_ptr<CVPreferencesController> controller_;
};

class CVPreferencesViewController : public appkit::ViewController {
public:
    static objc::Class cls();  // "CVPreferencesViewController", a subclass of NSViewController
    // A new controller with its own pane, loaded and filled.
    static std::shared_ptr<CVPreferencesViewController> make();
    explicit CVPreferencesViewController(objc::Class cls) : appkit::ViewController(cls) {}

    std::shared_ptr<CVPreferencesController> paneController() const {
        return std::dynamic_pointer_cast<CVPreferencesController>(representedObject());
    }
    const std::vector<std::shared_ptr<objc::Object>>& myTopLevelObjects() const { return myTopLevelObjects_; }

private:
    std::vector<std::shared_ptr<objc::Object>> myTopLevelObjects_;
};

// The pane controller the host shows now (the newest one filled), or null.
std::shared_ptr<CVPreferencesController> CVCurrentPreferencesController();

// Installs MailPreferences_CV on the host class "MailPreferences" (only from 10.13) and registers
// the runtime class "CVPreferencesController"'s class methods for the host's commands:
//   +cvPreferencesState      → {"values", "tab", "tabs"} of the current pane, or null
//   +cvSelectPreferencesTab: (identifier) → "" or an error text
void CVInstallPreferencesHosting();
void CVUninstallPreferencesHosting();
