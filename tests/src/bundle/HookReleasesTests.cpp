// Every hook installs cleanly on every release the host-version gate admits: the method-replacement
// machinery writes no "SWIZZLE Error" line (a method it could not add, or a host method it could not
// find) on any of them. Each release runs in a process of its own, as a fresh host would load the
// bundle: the hooks are installed once per process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVBundleClasses.h"
#include "src/foundation/CVServices.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/mail_hooks/CVMailHooks.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/mailboxes/CVTagMailboxesStartup.h"
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"

namespace {

// Installs every hook as the bundle's load and start-up would; answers the number of log lines that
// speak of a replacement error (each is written to standard error), or 1 when the gate refused.
int installEveryHook(const std::string& release, const std::string& mailBuild) {
    EmulatedSystem system(release, mailBuild);
    ns::Thread::markMainThread();
    CVDefaults::resetSharedDefaultsForTesting();
    CVServices::resetAllForTesting();
    ns::SystemLog::clearCaptured();
    mail::registerHostClasses();
    mail::registerMessageDataMethods();
    // The bundle's load: the host-extension classes of the application and the accounts.
    CVRegisterBundleClasses();
    for (const char* provider : {"MFMailAccount_CV", "MailApp_CV", "NSToolbar_CV"})
        objc::send<void>(objc::objc_getClass(provider), "load");
    // Start-up's hooks, and the mailbox and criterion extensions made on first use.
    CVInstallSaveRoad();
    CVInstallMailHooks();
    CVInstallMailboxExtensions();
    CVInstallTagCriteriaAndMailboxes();
    int errors = 0;
    if (CVSwizzle::compatible() != CVCompatible) {
        std::fprintf(stderr, "the gate refused %s with Mail %s\n", release.c_str(), mailBuild.c_str());
        ++errors;
    }
    for (const auto& line : ns::SystemLog::capturedLines())
        if (line.find("SWIZZLE Error") != std::string::npos) {
            std::fprintf(stderr, "%s\n", line.c_str());
            ++errors;
        }
    std::fflush(stderr);
    return errors;
}

TEST(HookReleasesTest, EveryHookInstallsWithoutAReplacementErrorOnEveryAdmittedRelease) {
    // A process per release that starts the test binary afresh, not a copy of this one's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Release {
        const char* os;
        const char* mailBuild;
    };
    const std::vector<Release> releases{
        {"10.8.5", "3445.9.1"},  {"10.9.5", "3445.9.1"},  {"10.10.5", "3445.9.1"}, {"10.11.1", "3445.9.1"},
        {"10.11.6", "3445.9.1"}, {"10.12", "3445.9.1"},   {"10.12.4", "3445.9.1"}, {"10.12.6", "3445.9.1"},
        {"10.13", "3445.9.1"},   {"10.13.6", "3445.9.1"}, {"10.13.6", "3100"},     {"10.13.6", "9999"},
    };
    for (const auto& r : releases)
        EXPECT_EXIT(std::_Exit(installEveryHook(r.os, r.mailBuild) == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "")
            << "OS " << r.os << ", Mail " << r.mailBuild;
}

}  // namespace
