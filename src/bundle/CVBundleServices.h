#pragma once
// Seams of the start-up to subsystems built above or beside it. An empty member is logged once
// ("<member> absent") and skipped: start-up goes on without faking that subsystem's effect.
#include <functional>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"

#include "src/foundation/CVServices.h"

namespace appkit {
class Menu;
}
namespace objc {
class Object;
}

struct CVBundleServices {
    // Installs the message-router replacements (once per process).
    std::function<void()> installMessageRouter{};
    // Loads the tag menu with its context-menu controller and builds the menu-bar menu; the
    // argument says whether the debug menu is included.
    std::function<void(bool includeDebugMenu)> buildMenus{};
    // Shows the first-run welcome window.
    std::function<void()> showWelcomeWindow{};
    // Shows the OS-upgrade welcome window when its controller finds it due.
    std::function<void()> showOSUpgradeWelcome{};
    // Settings synchronisation's initial pull.
    std::function<void()> performInitialSettingsSync{};
    // Replaces the message's keywords in its tag record and has its store save the tags.
    std::function<void(const mail::LibraryMessageRef&, const std::vector<std::string>&)> setMessageKeywords{};
    // Writes a pending server write of the message's tags.
    std::function<void(const mail::LibraryMessageRef&)> queueMessageForRemoteUpdate{};
    // Sends the pending server writes.
    std::function<void()> startRemoteUpdate{};
    // Searches the front viewer (made and shown when none) for a keyword, or a project.
    std::function<void(bool project, const std::string& text)> searchInFrontViewer{};
    // Shows the credits window (a new controller each time, kept until it closes).
    std::function<void()> showCredits{};
    // Selects the plug-in's pane in the host's preferences window.
    std::function<void()> showPreferencesPane{};
    // Opens the message in a single-message viewer.
    std::function<void(const mail::LibraryMessageRef&)> showSingleMessageViewer{};
};

CVServiceSlot<CVBundleServices>& CVBundleServicesSlot();

// Calls the member, or logs once per process that it is absent.
void CVCallBundleService(const char* name, const std::function<void()>& call);
