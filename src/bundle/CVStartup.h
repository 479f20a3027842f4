#pragma once
// The plug-in's start-up and shut-down. What runs, in which order, is written once: the table of
// install/uninstall pairs, `kCVStartupSteps` in CVStartup.cpp. CVStartUpPlugin runs the installs
// from the first step to the last; CVShutDownPlugin runs the uninstalls from the last to the first,
// so every services table, host method and registration is as it was before start-up.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CVDBController;
class RebuildCorvaneController;

struct CVStartupOptions {
    // The tag database to work with; none: the shared one (CVDBController::sharedInstance).
    std::shared_ptr<CVDBController> database;
    // Whether a database that must be built or updated opens the rebuild controller's window now
    // (the principal object waits for the accounts and asks CVOpenRebuildWindowIfNeeded itself).
    bool openRebuildWindow = true;
};

struct CVStartup {
    std::shared_ptr<CVDBController> database;
    int32_t databaseStatus = 0;
    // The controller whose window was opened; none when the database was usable (or not asked).
    std::shared_ptr<RebuildCorvaneController> rebuildController;
};

// Runs on the main thread, once per load of the plug-in.
CVStartup CVStartUpPlugin(const CVStartupOptions& options = {});
// Undoes CVStartUpPlugin's steps in reverse order. Does nothing when start-up has not run.
void CVShutDownPlugin();

// The names of the start-up steps in the order they run (for the notes and tests).
std::vector<std::string> CVStartupStepNames();

// The one place that decides about the rebuild window: a database whose damaged file was set aside
// has its tags read again from the message files at once, with the progress window; otherwise
// status 1 (must build) runs the first-build window, status 3 (must update) logs "Database Needs
// Updating" and runs the update window; any other status, or no database, opens nothing. Answers
// the controller whose window ran.
std::shared_ptr<RebuildCorvaneController> CVOpenRebuildWindowIfNeeded(const std::shared_ptr<CVDBController>& database);
