#pragma once
// A fresh home and an emulated system (OS release) for the mailbox tests, the main thread marked,
// the services tables emptied and the shared mailbox maps forgotten.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MVMailBundle.h"
#include "src/foundation/CVServices.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagdata/mailboxes/CVVocabularyMailboxes.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"

namespace mailboxtest {

// One home for the whole binary, in force when the shared vocabularies are first made: their
// distributed-notification spool stays there, and the folder goes when the binary ends.
class ProcessHome : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = ns::makeTemporaryDirectory("cv-mailbox-process-");
        setenv("HOME", home_.c_str(), 1);
        KeywordManager::sharedInstance().waitForInitialization();
        ProjectManager::sharedInstance().waitForInitialization();
    }
    void TearDown() override {
        ns::RunLoop::main().runUntilIdle();
        ns::removeItem(home_);
    }

private:
    std::string home_;
};

class MailboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        home = ns::makeTemporaryDirectory("cv-mailbox-test-");
        root = home + "/system-root";
        setenv("HOME", home.c_str(), 1);
        setenv("CORVANE_SYSTEM_ROOT", root.c_str(), 1);
        unsetenv("CORVANE_PLUGIN_BUNDLE");
        ns::createDirectory(root + "/System/Library/CoreServices", true);
        ns::createDirectory(root + "/Applications/Mail.app/Contents", true);
        ns::writePropertyListFile(root + "/Applications/Mail.app/Contents/Info.plist",
                                  ns::Dictionary{{"CFBundleVersion", "3445.9.1"}});
        emulateOS("10.13.6");
        CVServices::resetAllForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
        mail::registerHostClasses();
        // The tag type and address that the managers set by selector.
        CVInstallMailboxExtension();
        KeywordMailboxes::shared().setKeywordMailboxes(std::nullopt);
        ProjectMailboxes::shared().setProjectMailboxes(std::nullopt);
        TickleDateManager::sharedInstance().resetForTesting();
    }
    void TearDown() override {
        ns::RunLoop::main().runUntilIdle();
        CVServices::resetAllForTesting();
        unsetenv("CORVANE_SYSTEM_ROOT");
        ns::removeItem(home);
        forget();
    }

    void emulateOS(const std::string& productVersion) {
        ns::writePropertyListFile(root + "/System/Library/CoreServices/SystemVersion.plist",
                                  ns::Dictionary{{"ProductVersion", productVersion}});
        forget();
    }
    static void forget() {
        CVResetVersionsForTesting();
        CVSwizzle::resetForTesting();
        CVResetClassLookupForTesting();
    }
    static void set(const char* key, const ns::Value& value) {
        CVDefaults::sharedDefaults().setVolatileDefault(value, key);
    }

    std::string home, root;
};

}  // namespace mailboxtest
