#pragma once
// A fresh home and an emulated system (OS release, Mail build) for one test, with the cached
// version state and the paths the plug-in remembers forgotten so that the code under test reads
// them afresh. A path remembered from an earlier test's home would lead a later write there, and
// make that home again after it was removed; the HOME before comes back when the system goes.
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVPaths.h"

struct EmulatedSystem {
    std::string home;
    std::string root;

    explicit EmulatedSystem(const std::string& productVersion = "10.13.6", const std::string& mailBuild = "3445.9.1") {
        home = ns::makeTemporaryDirectory("cv-runtime-test-");
        root = home + "/system-root";
        if (const char* before = getenv("HOME")) homeBefore_ = before;
        setenv("HOME", home.c_str(), 1);
        setenv("CORVANE_SYSTEM_ROOT", root.c_str(), 1);
        unsetenv("CORVANE_PLUGIN_BUNDLE");
        ns::createDirectory(root + "/System/Library/CoreServices", true);
        ns::createDirectory(root + "/Applications/Mail.app/Contents", true);
        setVersions(productVersion, mailBuild);
    }
    ~EmulatedSystem() {
        unsetenv("CORVANE_SYSTEM_ROOT");
        unsetenv("CORVANE_PLUGIN_BUNDLE");
        if (homeBefore_)
            setenv("HOME", homeBefore_->c_str(), 1);
        else
            unsetenv("HOME");
        ns::removeItem(home);
        forget();
    }

    void setVersions(const std::string& productVersion, const std::string& mailBuild) {
        ns::writePropertyListFile(root + "/System/Library/CoreServices/SystemVersion.plist",
                                  ns::Dictionary{{"ProductVersion", productVersion}});
        ns::writePropertyListFile(root + "/Applications/Mail.app/Contents/Info.plist",
                                  ns::Dictionary{{"CFBundleVersion", mailBuild}});
        forget();
    }

    static void forget() {
        CVResetVersionsForTesting();
        CVSwizzle::resetForTesting();
        CVResetClassLookupForTesting();
        CVResetRememberedPathsForTesting();
    }

private:
    std::optional<std::string> homeBefore_;
};
