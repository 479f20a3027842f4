#pragma once
// Launch Services' table of default URL-scheme handlers is the desktop's own:
// $XDG_CONFIG_HOME/mimeapps.list (XDG_CONFIG_HOME defaults to ~/.config), whose
// "[Default Applications]" group names "<bundle id>.desktop" for "x-scheme-handler/<scheme>", so
// xdg-mime and other programs read what a program registered. Other groups and entries are kept.
//
// Application entries are freedesktop desktop entries: a program that can be started
// again by others (the host) writes $XDG_DATA_HOME/applications/<bundle id>.desktop (XDG_DATA_HOME
// defaults to ~/.local/share), whose Exec line is its command, each argument quoted as the
// desktop-entry format wants. Whoever starts the program again (the launcher script, the update helper)
// reads the command back from there instead of guessing where the program lives.
#include <optional>
#include <string>
#include <vector>

namespace launchservices {

// The status of a registration naming an application that has no entry.
constexpr int kLSApplicationNotFoundErr = -10814;

// Makes the application with the bundle identifier the default handler of the URL scheme (the
// scheme compared in lower case). 0 on success; kLSApplicationNotFoundErr, and the list unchanged,
// when no application entry of that identifier is found ($XDG_DATA_HOME, then each folder of
// $XDG_DATA_DIRS, default /usr/local/share:/usr/share, + "/applications/<id>.desktop"); -1 when
// the scheme is not a scheme name (a letter, then letters, digits, "+", "-", "."), the identifier
// holds other characters than letters, digits, ".", "-", "_", or the list cannot be read or written.
int LSSetDefaultHandlerForURLScheme(const std::string& scheme, const std::string& bundleIdentifier);
// The registered handler of the scheme, or nullopt.
std::optional<std::string> LSCopyDefaultHandlerForURLScheme(const std::string& scheme);
// Path of the handler table.
std::string handlerTablePath();

// $XDG_DATA_HOME/applications/<bundle identifier>.desktop.
std::string applicationEntryPath(const std::string& bundleIdentifier);
// Writes the application entry (atomically): Type Application, the name, and an Exec line that
// runs `command` (the program, then its arguments). False for an empty identifier or command, a
// program that is not an absolute path, or a failed write.
bool LSRegisterApplicationEntry(const std::string& bundleIdentifier, const std::string& name,
                                const std::vector<std::string>& command);
// The command of the entry's Exec line; nullopt when there is no entry or its Exec line is
// missing or malformed. Field codes (%f, %u, ...) are dropped, "%%" reads as "%".
std::optional<std::vector<std::string>> LSApplicationEntryCommand(const std::string& bundleIdentifier);
// An Exec value for the command, and the command of an Exec value (nullopt when malformed).
std::string desktopExecValue(const std::vector<std::string>& command);

// Login items: the session's autostart entries, $XDG_CONFIG_HOME/autostart/*.desktop
// (XDG_CONFIG_HOME defaults to ~/.config). An item the system made for a program of ours carries
// its bundle identifier under "X-Corvane-BundleIdentifier".
struct LSLoginItem {
    std::string entryPath;         // the .desktop file
    std::string name;              // "Name"
    std::string program;           // the first word of "Exec"; "" when it cannot be read
    std::string bundleIdentifier;  // "X-Corvane-BundleIdentifier"; "" for other programs' items
};
std::string loginItemsFolder();
// The items in file-name order (entries that are not application entries are skipped).
std::vector<LSLoginItem> LSLoginItems();
// Adds an item that runs `command` at login; its file is named after the bundle identifier (an
// existing file of that name gets a number). Empty on failure, else the new entry's path.
std::string LSAddLoginItem(const std::string& name, const std::string& bundleIdentifier,
                           const std::vector<std::string>& command);
bool LSRemoveLoginItem(const LSLoginItem& item);
std::optional<std::vector<std::string>> parseDesktopExecValue(const std::string& value);

}  // namespace launchservices
