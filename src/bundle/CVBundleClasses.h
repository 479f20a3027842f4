#pragma once
// The classes the plug-in bundle's image brings into the host process, registered with the runtime
// when the image loads (the bundle's own constructor calls CVRegisterBundleClasses); the host then
// runs their +load methods in registration order:
//
//   MFMailAccount_CV   host extension of "MFMailAccount": its +load installs the replacement of
//                      +completeDeferredAccountInitialization, which is the first installation
//                      and so runs the host-version gate. After the host's own step, once per
//                      process, the principal object hears that the accounts have loaded.
//   CorvaneBundle_CV   the provider of the principal class. Its +load registers the plug-in
//                      logger, makes "CorvaneBundle" (a runtime subclass of the host's
//                      "MVMailBundle" carrying the provider's ivars and methods) and asks it for
//                      its shared instance, whose class initialisation logs the build, makes the
//                      support folder, registers with the host and makes the host the "message"
//                      URL handler, then starts the principal object (helper, observers, update
//                      check, database, vocabularies, day roll-over). After a failed gate nothing
//                      starts.
//   MailApp_CV, NSToolbar_CV   the application hooks (CVApplicationHooks.h).
//
// The principal object then reacts to "MVMailApplicationDidFinishLaunchingNotification"
// (mailDidFinishLoading:), to the accounts-loaded step (mailAccountsDidFinishLoading: router,
// "corvaneAccountsDidFinishLoading", menus, welcome, daily update checks, rebuild windows,
// settings sync) and to "NSApplicationWillTerminateNotification" (the database closes after its
// queue drains). Every step runs on the main thread.
#include <cstdint>
#include <optional>
#include <string>

inline constexpr const char* kCVPrincipalClassName = "CorvaneBundle";
inline constexpr const char* kCVMailDidFinishLaunching = "MVMailApplicationDidFinishLaunchingNotification";

// Registers the classes above (once per process).
void CVRegisterBundleClasses();

// Whether the accounts-loaded step includes the debug menu: a build branch that, lower-cased,
// equals "master" or ends with "release" leaves it out unless Option (0x80000) is held.
bool CVShouldIncludeDebugMenu(const std::optional<std::string>& buildBranch, uint64_t modifierFlags);
// Whether the welcome step shows the first-run window (and stores "seenWelcomeVersion" 5).
bool CVWelcomeStepShowsFirstRunWindow(bool testWelcome, int64_t seenWelcomeVersion);
