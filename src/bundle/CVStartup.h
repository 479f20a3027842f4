#pragma once
// The plug-in's start-up and shut-down: every services table filled in one place, in the order the
// pieces depend on each other, and emptied again in reverse order.
//
//   1. the plug-in logger, registered on the application object (main thread);
//   2. the host's classes, so that class look-ups find them;
//   3. the save road (tag data: save queue, keyword vocabulary; foundation: thread-queue actions,
//      project colours);
//   4. the keyword list file, before the first KeywordManager, so its start-up load reads the file;
//   5. the tag database opened, then the loads and the cache as the records' tag store
//      (CVInstallTagLoading, which includes CVDataLibrary::install);
//   6. the database's load step (CVDBMaintenance::install);
//   7. with database status 1 (must build) or 3 (must update), the rebuild controller's window.
#include <cstdint>
#include <memory>

class CVDBController;
class RebuildCorvaneController;

struct CVStartupOptions {
    // The tag database to work with; none: the shared one (CVDBController::sharedInstance).
    std::shared_ptr<CVDBController> database;
    // Whether a database that must be built or updated opens the rebuild controller's window.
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
// Undoes CVStartUpPlugin's installs in reverse order; the services tables are as they were before.
void CVShutDownPlugin();
