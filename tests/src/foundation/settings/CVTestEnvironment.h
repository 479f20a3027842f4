#pragma once
// A fresh world for each test of the settings store, logger and paths: a temporary HOME, a
// private copy of the plug-in bundle (so a test can change its Info.plist and resources), the
// host's argument list, a fixed clock and every once-per-process value forgotten.
#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/PXCommonDefaults_CV.h"

class CVTestEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        // The child process of a death test runs SetUp again but never TearDown: its home goes
        // inside the home of the test that started it (named by the variable it inherits), which
        // that test's TearDown removes.
        const char* parent = std::getenv(kParentHomeVariable);
        if (parent && *parent && ns::fileExists(parent)) {
            std::string pattern = std::string(parent) + "/child-home-XXXXXX";
            home_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
        } else {
            home_ = ns::makeTemporaryDirectory("cv-settings-test-");
        }
        ASSERT_FALSE(home_.empty());
        setenv(kParentHomeVariable, home_.c_str(), 1);
        setenv("HOME", home_.c_str(), 1);
        unsetenv("CORVANE_SYSTEM_ROOT");
        bundle_ = home_ + "/Corvane.mailbundle";
        ASSERT_TRUE(ns::copyItem(CORVANE_SOURCE_DIR "/resources/Corvane.mailbundle", bundle_));
        setenv("CORVANE_PLUGIN_BUNDLE", bundle_.c_str(), 1);
        ns::ProcessInfo::setArguments({"mailhost"});
        ns::Clock::setNowForTesting(ns::Date{800000000});
        forgetProcessState();
        ns::SystemLog::clearCaptured();
    }

    void TearDown() override {
        ns::RunLoop::main().runUntilIdle();
        CVLogger::resetForTesting();
        forgetProcessState();
        ns::Clock::setNowForTesting(std::nullopt);
        ns::ProcessInfo::setArguments({});
        unsetenv(kParentHomeVariable);
        ns::removeItem(home_);
    }

    static constexpr const char* kParentHomeVariable = "CORVANE_TEST_PARENT_HOME";

    static void forgetProcessState() {
        CVDefaults::resetSharedDefaultsForTesting();
        CVResetBuildInfoForTesting();
        CVResetRememberedPathsForTesting();
        PXCommonDefaults_CV::resetForTesting();
    }

    // The host's command line after the program name.
    void setArguments(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "mailhost");
        ns::ProcessInfo::setArguments(std::move(arguments));
    }

    // Changes a key of the plug-in bundle's Info.plist (a null value removes it).
    void setInfoValue(const std::string& key, const ns::Value& value) {
        std::string path = bundle_ + "/Contents/Info.plist";
        ns::Dictionary info = ns::readPropertyListFile(path).value_or(ns::Value(ns::Dictionary{})).asDictionary();
        if (value.isNull())
            info.erase(key);
        else
            info[key] = value;
        ASSERT_TRUE(ns::writePropertyListFile(path, ns::Value(info)));
        CVResetBuildInfoForTesting();
    }
    void setBranch(const std::string& branch) { setInfoValue("QUENBRYBuildBranch", branch); }

    void writeResource(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(ns::writeFileAtomically(bundle_ + "/Contents/Resources/" + name, bytes));
    }
    void writeInitialDefaults(const ns::Dictionary& values) {
        ASSERT_TRUE(
            ns::writePropertyListFile(bundle_ + "/Contents/Resources/InitialDefaults.plist", ns::Value(values)));
    }

    std::string preferencesPath(const std::string& name) const { return home_ + "/Library/Preferences/" + name; }
    std::string settingsPath() const { return preferencesPath("quenbry.Corvane.plist"); }

    void writePreferences(const std::string& name, const ns::Dictionary& values) {
        ASSERT_TRUE(ns::createDirectory(home_ + "/Library/Preferences", true));
        ASSERT_TRUE(ns::writePropertyListFile(preferencesPath(name), ns::Value(values)));
    }
    void writeSettings(const ns::Dictionary& values) { writePreferences("quenbry.Corvane.plist", values); }
    ns::Dictionary readSettings() const {
        auto v = ns::readPropertyListFile(settingsPath());
        return v ? v->asDictionary() : ns::Dictionary{};
    }

    // Installs an executable launcher script; `body` is shell text run with the script's arguments.
    std::string installLauncher(const std::string& body) {
        std::string folder = home_ + "/Library/Application Scripts/com.apple.mail/QuenbryScripts";
        EXPECT_TRUE(ns::createDirectory(folder, true));
        std::string path = folder + "/CorvaneHelperLauncher";
        EXPECT_TRUE(ns::writeFileAtomically(path, "#!/bin/sh\n" + body + "\n"));
        chmod(path.c_str(), 0755);
        return path;
    }

    // A launcher that writes each of its arguments on a line of `record` once it is done.
    std::string installRecordingLauncher(const std::string& record) {
        return installLauncher("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + ".tmp' && mv '" +
                               record + ".tmp' '" + record + "'");
    }

    // Runs the main run loop until `done` holds, for at most a generous bound.
    static bool runUntil(const std::function<bool()>& done) { return ns::RunLoop::main().runUntil(done, 20.0); }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            out.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }

    std::string home_;
    std::string bundle_;
};
