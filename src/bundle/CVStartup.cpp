#include "src/rules/MFMessageRouter_CV.h"
#include "src/rules/MFMessageRule_CV.h"
#include "src/bundle/CVStartup.h"
#include "src/rules/ui/RulesPreferences_CV.h"

#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/mail/StoreReads.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVBundleServices.h"
#include "src/bundle/CVPreferencePaneInstall.h"
#include "src/calendar/CVCalendarModel.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "src/calendar/CorvaneICalExtra.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDBMaintenance.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/database/CVDatabaseServices.h"
#include "src/database/ui/CVRebuildController.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/ui/CVInstallInterfaceServices.h"
#include "src/mail_hooks/CVMailHooks.h"
#include "src/preferences/CVSettingSyncManager.h"
#include "src/preferences/web/CVWelcomeWindows.h"
#include "src/mailboxes/CVCountEngineHost.h"
#include "src/mailboxes/CVTagMailboxesStartup.h"
#include "src/mailboxes/MailboxesController_CV.h"
#include "src/mailboxes/ui/CVSidebarSections.h"
#include "src/mailboxes/ui/DockCountController_CV.h"
#include "src/mailboxes/ui/MailboxesControllerMenus_CV.h"
#include "src/bundle/CVSingleMessageViewer.h"
#include "src/remotesync/CVRemoteSync.h"
#include "src/remotesync/RemoteTagUpdateController.h"
#include "src/rules/suggestions/CVSearchSuggestions.h"
#include "src/messagelist/ui/CVListRows.h"
#include "src/messagelist/ui/TableViewManager_CV.h"
#include "src/tagdata/CVKeywordListFile.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/ui/CVInstallTagDataInterface.h"
#include "src/viewer/EmailViewController_CV.h"
#include "src/viewer/MessageViewController_CV.h"
#include "src/viewer/MessageViewingPaneController_CV.h"
#include "src/viewer/CVViewerPeriphery.h"
#include "src/viewer/MessageViewer_CV.h"

namespace {

// What the steps share: the tag database they work with, and what the bundle table was before.
struct StartupState {
    std::shared_ptr<CVDBController> requestedDatabase;  // the caller's; none: the shared one
    std::shared_ptr<CVDBController> database;
    std::optional<CVBundleServices> bundleServicesBefore;
    std::optional<CVMessageListServices> messageListServicesBefore;
    std::optional<CVDatabaseServices> databaseServicesBefore;
};

struct StartupStep {
    const char* name;
    void (*install)(StartupState&);
    void (*uninstall)(StartupState&);  // none: nothing of the step's is left to take back
};

// The start-up, in the order the pieces depend on each other; shut-down runs it backwards.
const StartupStep kCVStartupSteps[] = {
    // The logger on the application object serves every plug-in of the maker in the process, so it
    // stays when this one shuts down.
    {"plug-in logger", [](StartupState&) { CVLogger::registerAsPluginLogger(); }, nullptr},
    // The host's classes are the host's; they exist for the life of the process.
    {"host classes", [](StartupState&) { mail::registerHostClasses(); }, nullptr},
    // Tag criteria and tag mailboxes, before any manager builds a mailbox (they mark it by selector).
    {"tag criteria and mailboxes", [](StartupState&) { CVInstallTagCriteriaAndMailboxes(); },
     [](StartupState&) { CVUninstallTagCriteriaAndMailboxes(); }},
    // The before-delivery values of outbox rules, on the host's rule class for the sibling
    // rule-actions plug-in and the rules editor.
    {"before-delivery rule values", [](StartupState&) { CVInstallBeforeDeliveryRuleValues(); },
     [](StartupState&) { CVUninstallBeforeDeliveryRuleValues(); }},
    // The search field's keyword, project and note suggestions; their criteria are tag criteria.
    {"search suggestions", [](StartupState&) { CVInstallSearchSuggestions(); },
     [](StartupState&) { CVUninstallSearchSuggestions(); }},
    // The host-version gate's alert and the log console.
    {"interface services", [](StartupState&) { CVInstallInterfaceServices(); },
     [](StartupState&) { CVUninstallInterfaceServices(); }},
    // Project list icons drawn when a colour is set.
    {"tag data interface", [](StartupState&) { CVInstallTagDataInterface(); },
     [](StartupState&) { CVUninstallTagDataInterface(); }},
    // The save queue, the keyword vocabulary, the thread queues' actions and project colours.
    {"save road", [](StartupState&) { CVInstallSaveRoad(); }, [](StartupState&) { CVUninstallSaveRoad(); }},
    // Before the first KeywordManager, so that its start-up load reads the file.
    {"keyword list file", [](StartupState&) { CVInstallKeywordListFile(); },
     [](StartupState&) { CVUninstallKeywordListFile(); }},
    // Records hold real linked to-dos and events.
    {"calendar model", [](StartupState&) { CVInstallCalendarModel(); },
     [](StartupState&) { CVUninstallCalendarModel(); }},
    // The system calendar store, made off the main thread and registered under "EVENTKIT".
    {"calendar store registration", [](StartupState&) { CVEventKitCalendarStore::scheduleRegistration(); },
     [](StartupState&) { CVEventKitCalendarStore::cancelRegistration(); }},
    // Before the accounts load, so that the extra hears that they have.
    {"calendar extra", [](StartupState&) { CorvaneICalExtra::sharedInstance()->observeAccountsLoading(); },
     [](StartupState&) { CorvaneICalExtra::sharedInstance()->stopObservingAccountsLoading(); }},
    // Opened here, when the loads are the first to need it. It is closed at the application's
    // termination, after the pending saves are written (bundleWillTerminate), not at shut-down.
    {"tag database",
     [](StartupState& state) {
         state.database = state.requestedDatabase ? state.requestedDatabase : CVDBController::sharedInstance();
     },
     nullptr},
    // The host's commands that answer from the tags learn of the database's failed reads, and of
    // the time its tags are being rebuilt or read for the first time, so that they say so rather than
    // answer with less; idle waits for that reading. Damage met while running takes the road a start
    // takes: the progress window while the tags are read again.
    {"tag database reads",
     [](StartupState& state) {
         std::weak_ptr<CVDBController> weak = state.database;
         mail::StoreReadCheck check;
         check.unavailable = [weak]() -> std::optional<std::string> {
             auto database = weak.lock();
             return database ? database->readsUnavailable() : std::nullopt;
         };
         check.failedReads = [weak]() -> std::pair<uint64_t, std::string> {
             auto database = weak.lock();
             if (!database) return {0, ""};
             const auto failures = database->readFailures();
             return {failures.count, failures.lastCause};
         };
         check.incomplete = [weak]() -> std::optional<std::string> {
             auto database = weak.lock();
             return database ? database->wholeReadsUnavailable() : std::nullopt;
         };
         check.partialReads = [weak]() -> std::pair<uint64_t, std::string> {
             auto database = weak.lock();
             if (!database) return {0, ""};
             const auto partial = database->partialReads();
             return {partial.count, partial.lastCause};
         };
         mail::setStoreReadCheck("tag database", std::move(check));
         mail::setIdleWaiter("tag reading", [weak] {
             if (auto database = weak.lock()) database->waitWhileReadingMessageFiles();
         });
         // While the message files are read, "status" names the reading and how far it is, and idle
         // names one that waits for the database to take its tags.
         mail::setWorkUnderWayReporter("tag reading", [weak] {
             auto database = weak.lock();
             std::optional<std::string> text = database ? database->wholeReadsUnavailable() : std::nullopt;
             return text ? std::vector<std::string>{*text} : std::vector<std::string>{};
         });
         mail::setUnfinishedWorkReporter("tag reading", [weak] {
             auto database = weak.lock();
             if (!database || database->readingProgress().waiting.empty()) return std::vector<std::string>{};
             return std::vector<std::string>{database->wholeReadsUnavailable().value_or("")};
         });
         state.databaseServicesBefore = CVDatabaseServicesSlot().update([weak](CVDatabaseServices& services) {
             services.rebuildFromMessageFiles = [weak] {
                 ns::performOnMainThread(
                     [weak] {
                         if (auto database = weak.lock()) CVOpenRebuildWindowIfNeeded(database);
                     },
                     false);
             };
             // A first reading shows its progress in the rebuild controller's progress window.
             auto shown = std::make_shared<std::shared_ptr<RebuildCorvaneController>>();
             services.firstReadingProgress = [weak, shown](std::size_t done, std::size_t total, bool ended) {
                 ns::performOnMainThread(
                     [weak, shown, done, total, ended] {
                         auto database = weak.lock();
                         if (!database) return;
                         if (!*shown) *shown = RebuildCorvaneController::newRebuildController(database);
                         (*shown)->showFirstReadingProgress(done, total, ended);
                         if (ended) shown->reset();
                     },
                     false);
             };
         });
     },
     [](StartupState& state) {
         CVDatabaseServicesSlot().restore(std::exchange(state.databaseServicesBefore, std::nullopt));
         mail::setIdleWaiter("tag reading", [] {});
         mail::setWorkUnderWayReporter("tag reading", {});
         mail::setUnfinishedWorkReporter("tag reading", {});
         mail::setStoreReadCheck("tag database", {});
     }},
    // The loads, and the cache as the records' tag store (CVDataLibrary::install).
    {"tag loading", [](StartupState& state) { CVInstallTagLoading(state.database); },
     [](StartupState&) { CVUninstallTagLoading(); }},
    // The database's load step: follow-up re-index, host classes, daily cleaning.
    {"database load step", [](StartupState& state) { CVDBMaintenance::install(state.database); },
     [](StartupState& state) { CVDBMaintenance::uninstall(state.database); }},
    // The host message and library hooks, and their members of the tables.
    {"mail hooks", [](StartupState&) { CVInstallMailHooks(); }, [](StartupState&) { CVUninstallMailHooks(); }},
    // The viewer's tagging window (its controller and close handlers).
    {"viewer hooks", [](StartupState&) { CVInstallViewerHooks(); }, [](StartupState&) { CVUninstallViewerHooks(); }},
    // The tag strip in the message view's header.
    {"header strip hooks", [](StartupState&) { CVInstallHeaderStripHooks(); },
     [](StartupState&) { CVUninstallHeaderStripHooks(); }},
    // Hosts 10.8 and earlier: the email view's strip and tag segment, the multiple-selection button.
    {"10.8 viewer hooks",
     [](StartupState&) {
         CVInstallEmailViewHooks();
         CVInstallMultiSelectionHooks();
     },
     [](StartupState&) {
         CVUninstallMultiSelectionHooks();
         CVUninstallEmailViewHooks();
     }},
    // Printing, notifications, the colour panel and the conversation log of the viewer.
    {"viewer periphery", [](StartupState&) { CVInstallViewerPeripheryHooks(); },
     [](StartupState&) { CVUninstallViewerPeripheryHooks(); }},
    // The count engine: its thread waits for the rules; its observers and its idle waiter.
    {"count engine", [](StartupState&) { CVInstallCountEngine(); }, [](StartupState&) { CVUninstallCountEngine(); }},
    // The plug-in's smart mailboxes file around the host's own list.
    {"mailboxes controller", [](StartupState&) { CVInstallMailboxesControllerExtension(); },
     [](StartupState&) { CVUninstallMailboxesControllerExtension(); }},
    // The sidebar's tag sections and the Dock badge on a tag mailbox (restored 2 s after load).
    {"sidebar and dock",
     [](StartupState&) {
         CVInstallSidebarSections();
         CVInstallMailboxesControllerMenus();
         CVInstallDockCountExtension();
     },
     [](StartupState&) {
         CVUninstallDockCountExtension();
         CVUninstallMailboxesControllerMenus();
         CVUninstallSidebarSections();
     }},
    // The pending server writes and the stores' update machinery, on the hooked host classes.
    {"remote sync", [](StartupState&) { CVInstallRemoteSync(); }, [](StartupState&) { CVUninstallRemoteSync(); }},
    // The message list's tag columns.
    // A new selection in the list sends the tags waiting for their server.
    {"message list hooks",
     [](StartupState& state) {
         CVInstallMessageListHooks();
         state.messageListServicesBefore = CVMessageListServicesSlot().update([](CVMessageListServices& services) {
             services.startRemoteUpdate = [] { RemoteTagUpdateController::current()->startRemoteUpdate(); };
         });
     },
     [](StartupState& state) {
         CVMessageListServicesSlot().restore(std::exchange(state.messageListServicesBefore, std::nullopt));
         CVUninstallMessageListHooks();
     }},
    // The list files' pushes run through the settings-sync manager.
    {"settings sync", [](StartupState&) { CVInstallSettingSync(); }, [](StartupState&) { CVUninstallSettingSync(); }},
    {"preference pane", [](StartupState&) { CVInstallPreferencePane(); },
     [](StartupState&) { CVUninstallPreferencePane(); }},
    // The tag actions of the host's rules editor.
    {"rules editor", [](StartupState&) { CVInstallRulesEditor(); }, [](StartupState&) { CVUninstallRulesEditor(); }},
    // Messages opened by library id or by a message link show in the host's single-message viewer.
    {"single-message viewer", [](StartupState&) { CVInstallSingleMessageViewer(); },
     [](StartupState&) { CVUninstallSingleMessageViewer(); }},
    // Dropped keywords go through the message's own setter, like any other tag edit; the welcome
    // pages show in the plug-in's HTML windows.
    {"bundle services",
     [](StartupState& state) {
         state.bundleServicesBefore = CVBundleServicesSlot().update([](CVBundleServices& services) {
             // The router's replacements wait for the host's accounts.
             services.installMessageRouter = CVInstallMessageRouter;
             services.showWelcomeWindow = CVShowFirstRunWelcome;
             services.showOSUpgradeWelcome = CVShowOSUpgradeWelcome;
             services.performInitialSettingsSync = CVSettingSyncManager::performInitialSynchronization;
             services.setMessageKeywords = [](const mail::LibraryMessageRef& message,
                                              const std::vector<std::string>& keywords) {
                 objc::send<void>(message, "setCorvaneKeywords:", keywords);
             };
             services.queueMessageForRemoteUpdate = [](const mail::LibraryMessageRef& message) {
                 RemoteTagUpdateController::current()->queueMessagesForRemoteUpdate({message});
             };
             services.startRemoteUpdate = [] { RemoteTagUpdateController::current()->startRemoteUpdate(); };
         });
     },
     [](StartupState& state) {
         CVBundleServicesSlot().restore(std::exchange(state.bundleServicesBefore, std::nullopt));
         CVUninstallMessageRouter();
     }},
};

// Start-up and shut-down run on the main thread; the lock keeps a shut-down from another thread
// (a quit signal's) from meeting a half-done start-up.
std::mutex gStartupLock;
std::optional<StartupState> gStarted;  // nullopt: not started, or shut down

}  // namespace

std::vector<std::string> CVStartupStepNames() {
    std::vector<std::string> names;
    for (const auto& step : kCVStartupSteps) names.emplace_back(step.name);
    return names;
}

std::shared_ptr<RebuildCorvaneController> CVOpenRebuildWindowIfNeeded(const std::shared_ptr<CVDBController>& database) {
    if (database && database->rebuildingFromMessageFiles()) {
        // A damaged file was set aside: its tags are all in the message files, so they are read
        // again at once, with no question to ask.
        auto controller = RebuildCorvaneController::newRebuildController(database);
        controller->rebuildFromMessageFiles();
        return controller;
    }
    const int32_t status = database ? database->databaseStatus() : CVDBController::kStatusUsable;
    if (status != CVDBController::kStatusMustBuild && status != CVDBController::kStatusMustUpdate) return nullptr;
    auto controller = RebuildCorvaneController::newRebuildController(database);
    if (status == CVDBController::kStatusMustBuild) {
        controller->runBuildInitialWindow();
    } else {
        ns::SystemLog::log("com.apple.mail", "NSLog", "Database Needs Updating");
        controller->runUpdateWindow();
    }
    return controller;
}

CVStartup CVStartUpPlugin(const CVStartupOptions& options) {
    CVStartup started;
    {
        std::lock_guard guard(gStartupLock);
        StartupState state;
        state.requestedDatabase = options.database;
        for (const auto& step : kCVStartupSteps) step.install(state);
        started.database = state.database;
        gStarted = std::move(state);
    }
    started.databaseStatus =
        started.database ? started.database->databaseStatus() : int32_t{CVDBController::kStatusMustBuild};
    if (options.openRebuildWindow) started.rebuildController = CVOpenRebuildWindowIfNeeded(started.database);
    return started;
}

void CVShutDownPlugin() {
    std::lock_guard guard(gStartupLock);
    if (!gStarted) return;
    StartupState state = std::move(*gStarted);
    gStarted.reset();
    for (auto step = std::rbegin(kCVStartupSteps); step != std::rend(kCVStartupSteps); ++step)
        if (step->uninstall) step->uninstall(state);
}
