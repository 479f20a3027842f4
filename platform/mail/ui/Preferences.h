#pragma once
// The host's preferences window, least form: one shared "NSPreferences" object that holds
// preference modules (panes) by name, in the order they were added, and a window that shows the
// view of one module at a time. Later panes are added with addPreferenceNamed; never copy this.
//
//   NSPreferences        +sharedPreferences (made on first use, with the host's own "General"
//                        pane); -addPreferenceNamed:owner: (name, module) adds a pane, a name
//                        already present is refused (false); -_preferenceModules → the modules
//                        in order; -moduleNamed: → the module or null; -showPreferencesPanel
//                        shows the window on the selected pane (the first until one is chosen);
//                        -selectModuleNamed: switches the window to a pane (false for an unknown
//                        name); -saveChanges sends -saveChanges to every module (the window's OK)
//   NSPreferencesModule  a pane: -preferencesView (made once by -loadPreferencesView, which a
//                        module class overrides), -willBeDisplayed before the window shows it,
//                        -saveChanges; its name is the one it was added under
//   GeneralPreferences   the host's "General" pane: the Dock count pop-up (tag kDockCountPopupTag)
//                        with "Inbox Only" (scope 1), "All Mailboxes" (2) and, after a separator,
//                        one entry per smart mailbox of the mailboxes controller (scope 4, the
//                        mailbox's URLString as represented object), plus the badge's own mailbox
//                        when the list lacks it. -_setupDockCountPopup rebuilds the entries and
//                        selects the Dock badge controller's choice; choosing an entry calls
//                        -setMailBadgeScope:mailbox: on the Dock badge controller.
// Runtime classes, so replacements reach every caller. Main thread.
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

class PreferencesModule : public objc::Object {
public:
    static objc::Class cls();  // "NSPreferencesModule"
    explicit PreferencesModule(objc::Class cls) : Object(cls) {}

    const std::string& preferencesName() const { return name_; }
    // The pane's view, made on first use.
    std::shared_ptr<appkit::View> preferencesView() {
        return objc::send<std::shared_ptr<appkit::View>>(this, "preferencesView");
    }

private:
    friend struct PreferencesAccess;
    std::string name_;
    std::shared_ptr<appkit::View> view_;
};
using PreferencesModuleRef = std::shared_ptr<PreferencesModule>;

class NSPreferences : public objc::Object {
public:
    static objc::Class cls();  // "NSPreferences"
    static std::shared_ptr<NSPreferences> sharedPreferences();
    explicit NSPreferences(objc::Class cls) : Object(cls) {}

    bool addPreferenceNamed(const std::string& name, const PreferencesModuleRef& module) {
        return objc::send<bool>(this, "addPreferenceNamed:owner:", name, module);
    }
    std::vector<PreferencesModuleRef> preferenceModules() {
        return objc::send<std::vector<PreferencesModuleRef>>(this, "_preferenceModules");
    }
    PreferencesModuleRef moduleNamed(const std::string& name) {
        return objc::send<PreferencesModuleRef>(this, "moduleNamed:", name);
    }
    void showPreferencesPanel() { objc::send(this, "showPreferencesPanel"); }
    bool selectModuleNamed(const std::string& name) { return objc::send<bool>(this, "selectModuleNamed:", name); }
    void saveChanges() { objc::send(this, "saveChanges"); }
    // The name of the pane the window shows ("" before the window was shown).
    std::string selectedModuleName() const;
    std::shared_ptr<appkit::Window> window() const { return window_; }

    // Drops the shared object (its window closed), so the next use starts afresh with "General".
    static void resetForTesting();

private:
    friend struct PreferencesAccess;
    std::vector<PreferencesModuleRef> modules_;
    std::string selected_;
    std::shared_ptr<appkit::Window> window_;
};

inline constexpr long kDockCountPopupTag = 101;

class GeneralPreferences : public PreferencesModule {
public:
    static objc::Class cls();  // "GeneralPreferences", a subclass of NSPreferencesModule
    explicit GeneralPreferences(objc::Class cls) : PreferencesModule(cls) {}

    // The Dock count pop-up of the pane's view (made with the view).
    std::shared_ptr<appkit::PopUpButton> dockCountPopup();
};

// Registers the three classes (idempotent).
void registerPreferencesClasses();

}  // namespace mail
