#include "src/bundle/CVStartup.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/mail/MVMailBundle.h"
#include "src/calendar/CVCalendarModel.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "src/calendar/CorvaneICalExtra.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDBMaintenance.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/database/ui/CVRebuildController.h"
#include "src/foundation/bridging/CVInterfaceServices.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/ui/CVInstallInterfaceServices.h"
#include "src/mail_hooks/CVMailHooks.h"
#include "src/bundle/CVBundleServices.h"
#include "platform/runtime/Send.h"
#include "src/tagdata/CVTagDataInterface.h"
#include "src/tagdata/ui/CVInstallTagDataInterface.h"
#include "src/foundation/settings/CVConsoleServices.h"
#include "src/tagdata/CVKeywordListFile.h"
#include "src/tagdata/CVSaveRoad.h"

namespace {

std::mutex gStartupLock;
std::optional<CVBundleServices> gBundleServicesBefore;  // the table before start-up filled its members
bool gBundleServicesUpdated = false;
std::shared_ptr<CVDBController> gDatabase;  // what shut-down undoes the load step on

}  // namespace

CVStartup CVStartUpPlugin(const CVStartupOptions& options) {
    CVLogger::registerAsPluginLogger();
    mail::registerHostClasses();
    CVInstallInterfaceServices();
    CVInstallTagDataInterface();
    CVInstallSaveRoad();
    CVInstallKeywordListFile();
    CVInstallCalendarModel();
    CVEventKitCalendarStore::scheduleRegistration();
    // Before the accounts load, so the extra hears that they have.
    CorvaneICalExtra::sharedInstance();

    CVStartup started;
    started.database = options.database ? options.database : CVDBController::sharedInstance();
    started.databaseStatus = started.database ? started.database->databaseStatus() : CVDBController::kStatusMustBuild;
    CVInstallTagLoading(started.database);
    CVDBMaintenance::install(started.database);
    CVInstallMailHooks();
    // Dropped keywords go through the message's own setter, like any other tag edit.
    gBundleServicesBefore = CVBundleServicesSlot().update([](CVBundleServices& services) {
        services.setMessageKeywords = [](const mail::LibraryMessageRef& message,
                                         const std::vector<std::string>& keywords) {
            objc::send<void>(message, "setCorvaneKeywords:", keywords);
        };
    });
    gBundleServicesUpdated = true;
    {
        std::lock_guard guard(gStartupLock);
        gDatabase = started.database;
    }

    const bool mustBuild = started.databaseStatus == CVDBController::kStatusMustBuild;
    const bool mustUpdate = started.databaseStatus == CVDBController::kStatusMustUpdate;
    if (options.openRebuildWindow && (mustBuild || mustUpdate)) {
        started.rebuildController = RebuildCorvaneController::newRebuildController(started.database);
        if (mustBuild) {
            started.rebuildController->runBuildInitialWindow();
        } else {
            started.rebuildController->runUpdateWindow();
        }
    }
    return started;
}

void CVShutDownPlugin() {
    std::shared_ptr<CVDBController> database;
    {
        std::lock_guard guard(gStartupLock);
        database = std::move(gDatabase);
    }
    if (std::exchange(gBundleServicesUpdated, false))
        CVBundleServicesSlot().restore(std::exchange(gBundleServicesBefore, std::nullopt));
    CVUninstallMailHooks();
    CVDBMaintenance::uninstall(database);
    CVUninstallTagLoading();
    CVUninstallCalendarModel();
    CVUninstallKeywordListFile();
    CVUninstallSaveRoad();
    CVTagDataInterfaceSlot().uninstall();
    CVInterfaceServicesSlot().uninstall();
    CVConsoleServicesSlot().uninstall();
}
