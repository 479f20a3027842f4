#pragma once
// What the preference-pane tests share: a fresh home and settings, the pane's interface loaded and
// filled, and helpers to read the settings file as another process would.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Window.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/foundation/RunLoop.h"
#include "src/foundation/CVServices.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLauncher.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/preferences/ui/CVPreferencesController.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"
#include "tests/support/ThreadQueueDrain.h"
#include "tests/support/TestHome.h"

namespace prefstest {

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        appkit::resetApplicationStateForTesting();
        home = std::make_unique<cvtest::TestHome>();
        CVResetRememberedPathsForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
        CVRegisterTaggingWindowClasses();
        CVRegisterPreferencePanelNib();
        ASSERT_TRUE(KeywordManager::sharedInstance().waitForInitialization());
        ASSERT_TRUE(ProjectManager::sharedInstance().waitForInitialization());
        window = appkit::Window::make(appkit::makeRect(0, 0, 760, 420), "Preferences");
        controller = CVPreferencesController::make();
        ASSERT_TRUE(controller->prefView());
        window->contentView()->addSubview(controller->preferencesView);
        window->makeKeyAndOrderFront();
    }
    void TearDown() override {
        controller.reset();
        mail::MCWorkerThread::waitUntilIdle();
        appkit::resetApplicationStateForTesting();
        ns::RunLoop::main().runUntilIdle();
        // What the main thread's last turns handed to the worker or a queue (list and sync-folder
        // writes) lands in this home too.
        cvtest::drainThreadQueues();
        CVDefaults::resetSharedDefaultsForTesting();
        // The helper's launcher runs a settings change started (a relaunch) write into the home:
        // they end before it goes, or they would make it again.
        CVWaitForDetachedTasks();
        home.reset();
    }
    // The settings file as the helper application reads it.
    ns::Dictionary storedSettings() const {
        auto file = ns::readPropertyListFile(*CVDefaults::settingsFilePath());
        return file ? file->asDictionary() : ns::Dictionary{};
    }
    ns::Value stored(const std::string& key) const {
        auto all = storedSettings();
        return all.count(key) ? all.at(key) : ns::Value();
    }
    // Another process changes the settings file behind the store's back.
    void writeBehindTheStore(const std::string& key, const ns::Value& value) {
        auto all = storedSettings();
        all[key] = value;
        ASSERT_TRUE(ns::writePropertyListFile(*CVDefaults::settingsFilePath(), ns::Value(all)));
        CVDefaults::sharedDefaults().resetCache();
    }

    std::unique_ptr<cvtest::TestHome> home;
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<CVPreferencesController> controller;
};

}  // namespace prefstest
