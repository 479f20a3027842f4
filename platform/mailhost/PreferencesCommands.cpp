#include "platform/mailhost/PreferencesCommands.h"

#include <string>

#include "platform/mail/HostOS.h"
#include "platform/mail/ui/MailPreferences.h"
#include "platform/mail/ui/Preferences.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

constexpr const char* kPaneClass = "CVPreferencesController";

objc::Class paneClass() { return objc::objc_getClass(kPaneClass); }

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

}  // namespace

void addPreferencesCommands(CommandRegistry& commands) {
    commands.add("preferences", "preferences [<tab>] | preferences state", [](const CommandLine& command) {
        if (command.size() > 2) return CommandResult::failure("unexpected \"" + command.rest(2) + "\"");
        if (command.size() == 2 && command[1].kind == CommandToken::Kind::Word && command[1].text == "state") {
            ns::Value state = paneState();
            if (state.isNull()) return CommandResult::failure("the preference pane is not open");
            return CommandResult::success(state);
        }
        ns::Array panes;
        std::string pane;
        if (auto why = openPane(panes, pane); !why.empty()) return CommandResult::failure(why);
        if (command.size() == 2) {
            objc::Class cls = paneClass();
            if (!cls || !objc::respondsToSelector(cls, "cvSelectPreferencesTab:"))
                return CommandResult::failure("the preference pane is not open");
            const std::string why = objc::send<std::string>(cls, "cvSelectPreferencesTab:", command[1].text);
            if (!why.empty()) return CommandResult::failure(why);
        }
        ns::Value state = paneState();
        ns::Array toolbar;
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
