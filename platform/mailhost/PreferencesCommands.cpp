/*
 * Opens the host's preferences window on the plug-in's pane, turns to one of its tabs when asked,
 * and reports what is then shown. The command first records the window's state, then opens the
 * pane, then has the pane's class select the tab; a refusal at either step puts the recorded state
 * back. The host's minor version chooses between two kinds of window, and the helpers must branch
 * at the same number, 13. The pane itself is reached by class name through the runtime.
 */
#include "platform/mailhost/PreferencesCommands.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Window.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/ui/MailPreferences.h"
#include "platform/mail/ui/Preferences.h"
#include "platform/mailhost/NearNames.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

constexpr const char* kPaneClass = "CVPreferencesController";

// Looked up at each call, so the class may be registered after these commands are added.
objc::Class paneClass() { return objc::objc_getClass(kPaneClass); }

// Null when the class is not there or does not answer the state method; callers take that as a
// pane that is not open.
ns::Value paneState() {
    objc::Class cls = paneClass();
    if (!cls || !objc::respondsToSelector(cls, "cvPreferencesState")) return {};
    return objc::send<ns::Value>(cls, "cvPreferencesState");
}

// Opens the window on the plug-in's pane: its tab from 10.13. Answers "" or why not.
std::string openPane(ns::Array& panes, std::string& pane) {
    if (mail::hostOSMinorVersion() >= 13) {
        auto preferences = mail::MailPreferences::sharedPreferences();
        preferences->showWindow();
        // The window is shown before the pane is selected, so a failure below leaves it on screen
        // until the caller restores it. The identifiers are gathered for the answer.
        for (const auto& id : preferences->tabIdentifiers()) panes.emplace_back(id);
        if (!preferences->selectTabWithIdentifier("corvanepref")) return "the preferences window has no plug-in pane";
        pane = preferences->selectedTabIdentifier();
        return {};
    }
    // Asked through the runtime, as the host does, so a replacement of +sharedPreferences takes part.
    auto preferences =
        objc::send<std::shared_ptr<mail::NSPreferences>>(mail::NSPreferences::cls(), "sharedPreferences");
    if (!preferences) return "no preferences window";
    preferences->showPreferencesPanel();
    for (const auto& title : objc::send<std::vector<std::string>>(preferences, "_preferenceTitles"))
        panes.emplace_back(title);
    if (!preferences->selectModuleNamed("Corvane")) return "the preferences window has no plug-in pane";
    pane = preferences->selectedModuleName();
    return {};
}

// What the preferences window shows, so a refused command can leave it so: whether it is on
// screen, on which of the host's panes, and which window was key.
struct WindowBefore {
    std::shared_ptr<appkit::Window> window;
    bool visible = false;
    std::string pane;
    std::shared_ptr<appkit::Window> key;
};

// Must run before openPane, which shows the window and changes its pane. On an older host without
// a preferences object, window and pane stay empty and the state counts as not visible.
WindowBefore windowBefore() {
    WindowBefore before;
    before.key = appkit::keyWindow();
    if (mail::hostOSMinorVersion() >= 13) {
        auto preferences = mail::MailPreferences::sharedPreferences();
        before.window = preferences->window();
        before.pane = preferences->selectedTabIdentifier();
    } else if (auto preferences =
                   objc::send<std::shared_ptr<mail::NSPreferences>>(mail::NSPreferences::cls(), "sharedPreferences")) {
        before.window = preferences->window();
        before.pane = preferences->selectedModuleName();
    }
    // Worked out last, as it needs the window found by whichever branch ran.
    before.visible = before.window && before.window->isVisible();
    return before;
}

void restore(const WindowBefore& before) {
    if (!before.visible) {
        // Put out of sight, not closed: a close saves the pane's values, and nothing was changed.
        if (mail::hostOSMinorVersion() >= 13) {
            if (auto window = mail::MailPreferences::sharedPreferences()->window()) window->orderOut();
        } else if (auto preferences = mail::NSPreferences::sharedPreferences()) {
            if (auto window = preferences->window()) window->orderOut();
        }
    } else if (mail::hostOSMinorVersion() >= 13) {
        // The window was on screen before, so it stays there and returns to the pane recorded.
        mail::MailPreferences::sharedPreferences()->selectTabWithIdentifier(before.pane);
    } else if (auto preferences = mail::NSPreferences::sharedPreferences()) {
        preferences->selectModuleNamed(before.pane);
    }
    // Done last, because hiding the window or changing its pane may move the key status. A former
    // key window that has since gone from the screen is not brought back, and one that is still
    // key is left alone.
    if (before.key && before.key->isVisible() && appkit::keyWindow() != before.key) before.key->makeKeyAndOrderFront();
}

}  // namespace

void addPreferencesCommands(CommandRegistry& commands) {
    commands.add("preferences", "preferences [<tab>] | preferences state", [](const CommandLine& command) {
        if (command.size() > 2) return CommandResult::failure("unexpected \"" + command.rest(2) + "\"");
        // Just the bare word "state" asks for the settings, and this path opens nothing. Another
        // second token is taken as a tab name further down.
        if (command.size() == 2 && command[1].kind == CommandToken::Kind::Word && command[1].text == "state") {
            ns::Value state = paneState();
            if (state.isNull()) return CommandResult::failure("the preference pane is not open");
            return CommandResult::success(state);
        }
        ns::Array panes;
        std::string pane;
        // Taken after the "state" form has returned and before anything is shown; refuse refers to
        // it, so it must outlive the lambda.
        const WindowBefore before = windowBefore();
        // A refused command leaves the window as it found it.
        auto refuse = [&before](const std::string& why) {
            restore(before);
            return CommandResult::failure(why);
        };
        // openPane fills panes and pane as it goes; an empty string means success.
        if (auto why = openPane(panes, pane); !why.empty()) return refuse(why);
        if (command.size() == 2) {
            objc::Class cls = paneClass();
            if (!cls || !objc::respondsToSelector(cls, "cvSelectPreferencesTab:"))
                return refuse("the preference pane is not open");
            // The pane's class decides whether the tab exists and answers an empty string on
            // success, otherwise the reason, which opens the refusal.
            const std::string why = objc::send<std::string>(cls, "cvSelectPreferencesTab:", command[1].text);
            if (!why.empty()) {
                std::vector<std::string> tabs;
                // The tabs are read while the pane is still open, before refuse restores the
                // window. Anything but an array leaves the list empty.
                const ns::Value listed = paneState()["tabs"];
                if (listed.isArray())
                    for (const auto& tab : listed.asArray()) tabs.push_back(tab.stringValue());
                const auto near = nearNames(command[1].text, tabs, 3);
                // The hint depends on what is known: near names are offered as a question; with
                // none near, all the tabs are listed; with no tabs, the reason stands alone. With
                // tabs "General" and "Colors", typing "Colrs" suggests "Colors", one edit away.
                return refuse(why + (!near.empty()  ? "; did you mean " + quotedChoice(near) + "?"
                                     : tabs.empty() ? ""
                                                    : "; it has " + quotedChoice(tabs)));
            }
        }
        // Read again after the selection, so "tab" and "tabs" describe the pane as it now stands.
        ns::Value state = paneState();
        ns::Array toolbar;
        // From minor version 13 the list stays empty, and "toolbar" is still present in the
        // answer.
        if (mail::hostOSMinorVersion() < 13)
            for (const auto& id : objc::send<std::vector<std::string>>(mail::NSPreferences::sharedPreferences(),
                                                                       "toolbarItemIdentifiers"))
                toolbar.emplace_back(id);
        return CommandResult::success(ns::Value(ns::Dictionary{{"panes", ns::Value(panes)},
                                                               {"pane", ns::Value(pane)},
                                                               {"toolbar", ns::Value(toolbar)},
                                                               {"tabs", state["tabs"]},
                                                               {"tab", state["tab"]}}));
    });
}

}  // namespace mailhost
