// Start-up fills every services table in order and shut-down empties them again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/runtime/Runtime.h"
#include "src/bundle/CVStartup.h"
#include "src/calendar/CVRemoteCalendarStore.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/database/CVDatabaseServices.h"
#include "src/database/ui/CVRebuildController.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/CVFoundationServices.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVTagDataServices.h"
#include "tests/src/calendar/CalendarWatcherSettle.h"
#include "tests/src/database/DatabaseTestSupport.h"
#include "tests/support/ThreadQueueDrain.h"

namespace {

// Every implementation of every class and metaclass the runtime knows, by class and selector name.
using MethodTable = std::map<std::string, objc::IMP>;
// Keys are spelled -[Class selector] or +[Class selector], so an instance method and a class
// method of the same name stay apart. Class methods are found by listing the methods of the
// metaclass. Two such snapshots, taken before and after a start-up, are compared by
// changedMethods.
MethodTable everyMethod() {
    MethodTable table;
    for (objc::Class cls : objc::objc_copyClassList())
        for (objc::Class side : {cls, objc::object_getClass(cls)})
            for (objc::Method m : objc::class_copyMethodList(side))
                table[(side == cls ? "-[" : "+[") + objc::class_getName(cls) + " " +
                      objc::sel_getName(objc::method_getName(m)) + "]"] = objc::method_getImplementation(m);
    return table;
}

// The methods of `before` whose implementation is another now or that are gone, and the methods
// that were not there before.
std::vector<std::string> changedMethods(const MethodTable& before, const MethodTable& now) {
    // Each entry begins with the kind of change, so a caller can filter by prefix, as the
    // shut-down test does with "added: ".
    std::vector<std::string> changed;
    for (const auto& [name, imp] : before) {
        auto found = now.find(name);
        if (found == now.end()) {
            changed.push_back("gone: " + name);
        } else if (found->second != imp) {
            changed.push_back("exchanged: " + name);
        }
    }
    for (const auto& [name, imp] : now)
        if (!before.count(name)) changed.push_back("added: " + name);
    return changed;
}

// Works on its own copy, so the result can be compared with kEveryTable whatever the order in
// which the tables are listed.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Kept in alphabetical order because it is compared with a sorted list; a new services table has
// to be entered at its sorted place.
const std::vector<std::string> kEveryTable{
    "CVBundleServices",           "CVConsoleServices",     "CVCriterionServices",   "CVDatabaseServices",
    "CVFoundationServices",       "CVInterfaceServices",   "CVMailboxMenuServices", "CVMessageFileServices",
    "CVMessageListServices",      "CVPreferencesServices", "CVRulesEditorServices", "CVSmartMailboxServices",
    "CVTagDataInterfaceServices", "CVTagDataServices"};

// Gives each test a temporary home, fresh defaults, empty services tables and a controller for a
// database file in that home. The tests hand the controller to start-up, and the fixture closes
// its database at the end.
class StartupTest : public cvdbtest::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ns::Thread::markMainThread();
        CVDefaults::resetSharedDefaultsForTesting();
        CVServices::resetAllForTesting();
        controller_ = CVDBController::initWithDatabasePath(databaseFile());
    }
    void TearDown() override {
        // Background work is finished before the things it may use are taken down: queues and
        // calendar watcher first, then the plug-in and the tables. The database is closed only
        // once the main run loop is idle. Most tests have already shut the plug-in down, so
        // CVShutDownPlugin must bear being called again here.
        cvtest::drainThreadQueues();
        cvtest::settleCalendarWatcherOf(home_);
        CVShutDownPlugin();
        CVServices::resetAllForTesting();
        // The rebuild test's handler refers to a list local to that test, so it is dropped before
        // the run loop runs once more.
        appkit::setModalHandler(nullptr);
        ns::RunLoop::main().runUntilIdle();
        controller_->closeMainDatabase();
        CVDataLibrary::resetForTesting();
        CVLogger::resetForTesting();
        TempHomeTest::TearDown();
    }
    std::shared_ptr<CVDBController> controller_;
};

TEST_F(StartupTest, FillsEveryTableAndShutDownEmptiesThem) {
    const auto started = CVStartUpPlugin({controller_});
    EXPECT_EQ(started.database, controller_);
    EXPECT_EQ(sorted(CVServices::installedTables()), kEveryTable);

    // A table is listed as installed even if some of its members are empty, so the list of names
    // alone does not show that start-up filled them. Members from three of the tables are
    // therefore looked at one by one.
    const auto tagData = CVTagDataServicesSlot().get();
    EXPECT_TRUE(tagData->tagStore && tagData->tagStoreSaveRoad) << "the cache is the records' tag store";
    EXPECT_TRUE(tagData->saveQueue && tagData->keywordVocabulary) << "the save road";
    EXPECT_TRUE(tagData->keywordListStorage.readKeywordsFromDisk) << "the keyword list file";
    const auto foundation = CVFoundationServicesSlot().get();
    EXPECT_TRUE(foundation->backgroundSaveTagData && foundation->scanEmlxFiles && foundation->projectColor);
    const auto database = CVDatabaseServicesSlot().get();
    EXPECT_TRUE(database->loadTagsForMessages && database->scanTagsDataForLibraryIdStrings) << "the loads";
    EXPECT_TRUE(database->emlxPaths && database->hostLibraryIds) << "the host library hooks";

    // Called here although TearDown does so too, because the tables must be emptied by shut-down
    // itself and not by the reset that follows it there.
    CVShutDownPlugin();
    EXPECT_EQ(CVServices::installedTables(), std::vector<std::string>{});
}

TEST_F(StartupTest, ShutDownLeavesNoHostMethodExchangedAndNoCalendarStoreRegistered) {
    // The host's classes exist before the plug-in loads; a few host methods are made on first use,
    // so the first round checks the methods there were, the second every method.
    mail::registerHostClasses();
    const MethodTable hostBefore = everyMethod();
    CVStartUpPlugin({controller_});
    CVShutDownPlugin();
    std::vector<std::string> changed;
    // rfind from position 0 matches only at the start of the text. Methods added in the first
    // round may stay, but one that is gone or still exchanged is a failure.
    for (const auto& change : changedMethods(hostBefore, everyMethod()))
        if (change.rfind("added: ", 0) != 0) changed.push_back(change);
    EXPECT_EQ(changed, std::vector<std::string>{}) << "after the first round";
    const MethodTable before = everyMethod();

    CVStartUpPlugin({controller_});
    // Without this check, finding no difference after shut-down would prove nothing, since
    // start-up might not have exchanged anything.
    EXPECT_FALSE(changedMethods(before, everyMethod()).empty()) << "start-up exchanges host methods";
    // The store registers from the main queue through a background queue.
    ASSERT_TRUE(ns::RunLoop::main().runUntil(
        [] { return CVRemoteCalendarStore::storeForIdentifier("EVENTKIT") != nullptr; }, 120));

    // By now the calendar store is known to be registered, so its absence below must be the work
    // of shut-down.
    CVShutDownPlugin();
    EXPECT_EQ(changedMethods(before, everyMethod()), std::vector<std::string>{});
    EXPECT_EQ(CVServices::installedTables(), std::vector<std::string>{});
    EXPECT_FALSE(CVRemoteCalendarStore::storeForIdentifier("EVENTKIT"));
}

TEST_F(StartupTest, ShutDownKeepsWhatWasInstalledBefore) {
    CVDatabaseServices before;
    before.calendarRescan = [] {};
    // Installs a table with a single service ahead of the plug-in. Shut-down has to put this table
    // back and not just empty the slot: calendarRescan is there again, while loadTagsForMessages,
    // which start-up filled, is gone.
    CVDatabaseServicesSlot().install(before);
    CVStartUpPlugin({controller_});
    CVShutDownPlugin();
    EXPECT_EQ(CVServices::installedTables(), std::vector<std::string>{"CVDatabaseServices"});
    const auto database = CVDatabaseServicesSlot().get();
    EXPECT_TRUE(database->calendarRescan);
    EXPECT_FALSE(database->loadTagsForMessages);
}

TEST_F(StartupTest, ResetForTestingEmptiesEveryTable) {
    CVStartUpPlugin({controller_});
    // Resets without a shut-down before it, so the reset alone must drop the services. The
    // shut-down in TearDown then meets tables that are already empty.
    CVServices::resetAllForTesting();
    EXPECT_EQ(CVServices::installedTables(), std::vector<std::string>{});
    // The slot still hands out a table after the reset, one whose members are empty, so it can be
    // read without a null check.
    EXPECT_FALSE(CVTagDataServicesSlot().get()->tagStore);
    EXPECT_FALSE(CVFoundationServicesSlot().get()->backgroundSaveTagData);
}

TEST_F(StartupTest, ADatabaseThatMustBeBuiltOrUpdatedOpensTheRebuildWindow) {
    struct Case {
        int32_t status;
        bool openRebuildWindow;
        const char* expected;  // which window ran; none: no controller
    };
    // The window opens only if the status calls for it and the caller allows it. The last row has
    // the must-build status with the option off, and expects neither a controller nor a window.
    for (const auto& c : std::vector<Case>{{CVDBController::kStatusUsable, true, nullptr},
                                           {CVDBController::kStatusMustBuild, true, "build"},
                                           {CVDBController::kStatusMustUpdate, true, "update"},
                                           {CVDBController::kStatusMustBuild, false, nullptr}}) {
        // Set ahead of start-up, which acts on the status and reports it back in its result.
        controller_->setDatabaseStatus(c.status);
        std::vector<const appkit::Window*> shown;
        // Takes the place of the user: it notes which window was run and ends the modal session at
        // once, so that start-up can return.
        appkit::setModalHandler([&](appkit::Window& window) {
            shown.push_back(&window);
            appkit::abortModal();
        });
        const auto started = CVStartUpPlugin({controller_, c.openRebuildWindow});
        EXPECT_EQ(started.databaseStatus, c.status);
        if (!c.expected) {
            EXPECT_FALSE(started.rebuildController) << c.status;
            EXPECT_TRUE(shown.empty()) << c.status;
        } else {
            // Stops on a missing controller, which the next line dereferences.
            ASSERT_TRUE(started.rebuildController) << c.status;
            const auto& rebuild = *started.rebuildController;
            const auto* window = std::string(c.expected) == "build" ? rebuild.buildInitialWindow().get()
                                                                    : rebuild.updateDatabaseWindow().get();
            // The list must hold exactly the window that fits the status, compared by address, so
            // the wrong window or a second one fails.
            EXPECT_EQ(shown, std::vector<const appkit::Window*>{window}) << c.status;
        }
        // Ends the round, so that the next status meets a fresh start-up with empty tables.
        CVShutDownPlugin();
        EXPECT_EQ(CVServices::installedTables(), std::vector<std::string>{}) << c.status;
    }
}

}  // namespace
