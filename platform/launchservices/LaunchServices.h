#pragma once
// Launch Services' table of default URL-scheme handlers. The table is a property list under the
// home, ~/Library/Preferences/com.apple.LaunchServices.plist, {"LSHandlers": {scheme: bundle id}},
// so that a test or another process can read what a program registered.
#include <optional>
#include <string>

namespace launchservices {

// Makes the application with the bundle identifier the default handler of the URL scheme (the
// scheme compared in lower case). 0 on success; -1 when the scheme or identifier is empty or the
// table cannot be written.
int LSSetDefaultHandlerForURLScheme(const std::string& scheme, const std::string& bundleIdentifier);
// The registered handler of the scheme, or nullopt.
std::optional<std::string> LSCopyDefaultHandlerForURLScheme(const std::string& scheme);
// Path of the handler table.
std::string handlerTablePath();

}  // namespace launchservices
