#pragma once
// The first-run welcome (the older HTML window with "Welcome.html") and the OS-upgrade welcome (the
// newer HTML window with "WelcomeToMojave.html", shown once per user through the maker's shared
// settings, by whichever of the maker's plug-ins registered its controller first).
#include <memory>
#include <mutex>
#include <string>

#include "src/preferences/web/CVWebWindowController.h"

class CVWelcomeWindowController : public CVWebScriptWindowController {
public:
    static std::shared_ptr<CVWelcomeWindowController> sharedInstance();
    std::string nibName() const override { return "WelcomeWindow"; }
    void showWelcomeWindow() { showEmbeddedPage("Welcome.html"); }

protected:
    friend class CVWebScriptWindowController;
    CVWelcomeWindowController() = default;
};

class CVWelcomePageController : public CVWebScriptPageController {
public:
    void initPage() override;
    // Stores the update choice of the "updater" box and closes the window.
    void startUsing();

protected:
    std::optional<ns::Value> scriptMethod(const std::string& name, const std::vector<ns::Value>& args) override;
};

// What the application object's PXMojaveWelcomeController accessor answers: the controller every
// plug-in of the maker in the process asks to show the page.
class PXWelcomeController {
public:
    virtual ~PXWelcomeController() = default;
    virtual void showWelcomeWindow() = 0;
};

class CVMojaveWelcomeController : public CVWebWindowController, public PXWelcomeController {
public:
    // The lowest host build that gets the page, and the version stored once it has shown.
    static constexpr int64_t kFirstBuild = 3445;
    static constexpr int64_t kWelcomeVersion = 3446;

    // Creates and publishes the controller on the application object unless one is published
    // already. Main thread only: from another thread it logs "Must be called on the main thread"
    // and does nothing. True when this call published one.
    static bool registerMojaveWelcomeController();
    // The controller published on the application object, or null.
    static std::shared_ptr<PXWelcomeController> publishedController();

    void showWelcomeWindow() override { showWelcomeWindowWithOptions(0); }
    // Bit 0 forces the decision at every call (and test mode); without it the decision runs once
    // per process.
    void showWelcomeWindowWithOptions(unsigned options);
    // The page cannot replace the welcome page's controller.
    void setPageControllerClassName(const std::string&) override {}

    // Whether the page shows, from test mode, the host build and the stored version.
    static bool shouldShow(bool testMode, int64_t hostBuild, int64_t storedVersion);

    // Tests: detach the published controller.
    static void unpublishForTesting();

protected:
    friend class CVWebWindowController;
    CVMojaveWelcomeController() = default;

private:
    void decideAndShow(unsigned options);
    std::once_flag once_;
};

class CVMojaveWelcomePageController : public CVWebPageController {
protected:
    std::optional<ns::Value> scriptMethod(const std::string& name, const std::vector<ns::Value>& args) override;
};

// Registers the page-controller classes the welcome pages name (once).
void CVRegisterWelcomePageControllers();
// What start-up shows: the first-run welcome; the OS-upgrade welcome when its controller finds it due.
void CVShowFirstRunWelcome();
void CVShowOSUpgradeWelcome();
