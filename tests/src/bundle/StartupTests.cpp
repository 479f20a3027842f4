// Start-up fills every services table in order and shut-down empties them again.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "src/bundle/CVStartup.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/database/CVDatabaseServices.h"
#include "src/database/ui/CVRebuildController.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/CVFoundationServices.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVTagDataServices.h"
#include "tests/src/database/DatabaseTestSupport.h"

namespace {

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string> kEveryTable{"CVBundleServices",           "CVConsoleServices",   "CVDatabaseServices",
                                           "CVFoundationServices",       "CVInterfaceServices", "CVMessageFileServices",
                                           "CVTagDataInterfaceServices", "CVTagDataServices"};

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
        CVShutDownPlugin();
        CVServices::resetAllForTesting();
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

    const auto tagData = CVTagDataServicesSlot().get();
    EXPECT_TRUE(tagData->tagStore && tagData->tagStoreSaveRoad) << "the cache is the records' tag store";
    EXPECT_TRUE(tagData->saveQueue && tagData->keywordVocabulary) << "the save road";
    EXPECT_TRUE(tagData->keywordListStorage.readKeywordsFromDisk) << "the keyword list file";
    const auto foundation = CVFoundationServicesSlot().get();
    EXPECT_TRUE(foundation->backgroundSaveTagData && foundation->scanEmlxFiles && foundation->projectColor);
    const auto database = CVDatabaseServicesSlot().get();
    EXPECT_TRUE(database->loadTagsForMessages && database->scanTagsDataForLibraryIdStrings) << "the loads";
    EXPECT_TRUE(database->emlxPaths && database->hostLibraryIds) << "the host library hooks";

    CVShutDownPlugin();
    EXPECT_EQ(CVServices::installedTables(), std::vector<std::string>{});
}

TEST_F(StartupTest, ShutDownKeepsWhatWasInstalledBefore) {
    CVDatabaseServicesSlot().install({.calendarRescan = [] {}});
    CVStartUpPlugin({controller_});
    CVShutDownPlugin();
    EXPECT_EQ(CVServices::installedTables(), std::vector<std::string>{"CVDatabaseServices"});
    const auto database = CVDatabaseServicesSlot().get();
    EXPECT_TRUE(database->calendarRescan);
    EXPECT_FALSE(database->loadTagsForMessages);
}

TEST_F(StartupTest, ResetForTestingEmptiesEveryTable) {
    CVStartUpPlugin({controller_});
    CVServices::resetAllForTesting();
    EXPECT_EQ(CVServices::installedTables(), std::vector<std::string>{});
    EXPECT_FALSE(CVTagDataServicesSlot().get()->tagStore);
    EXPECT_FALSE(CVFoundationServicesSlot().get()->backgroundSaveTagData);
}

TEST_F(StartupTest, ADatabaseThatMustBeBuiltOrUpdatedOpensTheRebuildWindow) {
    struct Case {
        int32_t status;
        bool openRebuildWindow;
        const char* expected;  // which window ran; none: no controller
    };
    for (const auto& c : std::vector<Case>{{CVDBController::kStatusUsable, true, nullptr},
                                           {CVDBController::kStatusMustBuild, true, "build"},
                                           {CVDBController::kStatusMustUpdate, true, "update"},
                                           {CVDBController::kStatusMustBuild, false, nullptr}}) {
        controller_->setDatabaseStatus(c.status);
        std::vector<const appkit::Window*> shown;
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
            ASSERT_TRUE(started.rebuildController) << c.status;
            const auto& rebuild = *started.rebuildController;
            const auto* window = std::string(c.expected) == "build" ? rebuild.buildInitialWindow().get()
                                                                    : rebuild.updateDatabaseWindow().get();
            EXPECT_EQ(shown, std::vector<const appkit::Window*>{window}) << c.status;
        }
        CVShutDownPlugin();
        EXPECT_EQ(CVServices::installedTables(), std::vector<std::string>{}) << c.status;
    }
}

}  // namespace
