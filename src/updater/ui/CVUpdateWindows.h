#pragma once
// The update helper's two windows: the alert that offers a new version with its release notes
// (drawn by the web view) and the status window shown while the new version is put in place.
#include <memory>
#include <string>

namespace appkit {
class Window;
}

struct CVUpdateAlertContent {
    std::string productName = "Corvane";
    std::string newVersion;        // the feed's version text of the offered build
    std::string installedVersion;  // the installed bundle's version text
    std::string releaseNotes;      // HTML; a "<!--{w,h}-->" comment sizes the window (800 by 600 without)
};

// The alert, centred at its size, with the buttons "Install Update" (the default button), "Remind
// Me Later" and "Skip This Version" (tags 1, 0 and 2).
std::shared_ptr<appkit::Window> CVMakeUpdateAlertWindow(const CVUpdateAlertContent& content);

// Shows the alert as a modal session until one of its buttons is pressed, then closes it. A session
// that ends without a button (nobody there to answer) is "Remind Me Later": nothing is installed
// without a yes. Main thread.
enum class CVUpdateAlertChoice { Install, RemindLater, Skip };
CVUpdateAlertChoice CVRunUpdateAlert(const CVUpdateAlertContent& content);

// The status window for the host application: "Installing update..." above an indeterminate
// progress bar and a "Cancel Update" button.
std::shared_ptr<appkit::Window> CVMakeUpdateStatusWindow(const std::string& productName);
