#pragma once
// A fresh home and an emulated system (OS release, Mail build) for one test, with the cached
// version state of the plug-in forgotten so that the code under test reads them afresh.
#include <cstdlib>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"

struct EmulatedSystem {
    std::string home;
    std::string root;

    explicit EmulatedSystem(const std::string& productVersion = "10.13.6", const std::string& mailBuild = "3445.9.1") {
        home = ns::makeTemporaryDirectory("cv-runtime-test-");
        root = home + "/system-root";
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
    }
};
