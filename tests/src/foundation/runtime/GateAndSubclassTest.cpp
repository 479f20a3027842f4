/*
 * Checks that the version verdict decides what a method installation does, and that
 * CVBundleUtilities can build and alter classes at run time. The gate tests set up an emulated
 * system, a plug-in bundle and the environment variable that names it, then install a provider on
 * a new host class; that installation is what sets off the alert, the move of the bundle and the
 * request to quit. Shown alerts and termination requests are recorded outside the tests, so they
 * are cleared before an installation is judged. The bundle tests read reasons for failure back
 * from the captured system log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>

#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVBundleUtilities.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/ui/CVInstallInterfaceServices.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"
#include "tests/support/CapturedLog.h"

namespace {

using cvtest::logged;

TEST(HostVersionGate, BuildsOutsideTheRangeDisableThePlugInAndQuit) {
    struct Case {
        const char* build;
        int verdict;
        const char* reason;
    };
    const Case cases[] = {
        {"3099.1", CVMailTooOld, "You need to update your preview of High Sierra"},
        {"3100", CVCompatible, nullptr},
        {"9999.9", CVCompatible, nullptr},
        {"10000", CVMailTooNew, "You need to download a more recent beta of Corvane."},
    };
    CVInstallInterfaceServices();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        EmulatedSystem system("10.13.6", c.build);
        std::string bundles = system.home + "/Library/Mail/Bundles";
        std::string bundle = bundles + "/Corvane.mailbundle";
        ns::createDirectory(bundle + "/Contents", true);
        // The names (Disabled) and (Disabled 1) are occupied beforehand, one by a folder and one
        // by a plain file, so the move has to count on to (Disabled 2), the name expected below.
        ns::createDirectory(bundles + " (Disabled)", true);
        ns::writeFileAtomically(bundles + " (Disabled 1)", "a file counts as taken too");
        setenv("CORVANE_PLUGIN_BUNDLE", bundle.c_str(), 1);
        appkit::Alert::clearShownAlerts();
        appkit::NSApp()->resetTerminationRequestsForTesting();

        // Registered classes outlive the round, so the build goes into the name, as in
        // TGateHost3099.1; a repeated name could not be registered again.
        objc::Class host =
            objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), std::string("TGateHost") + c.build);
        objc::objc_registerClassPair(host);
        // A static local is initialised in the first round only, so later rounds reuse one
        // provider instead of registering TGate_CV again.
        static objc::Class provider = objc::ClassBuilder("TGate_CV", CVSwizzle::cls())
                                          .method("gateAddition", [](objc::Object*) {})
                                          .registerClass();
        CVSwizzleDetails details = CVSwizzle::swizzleMethodsUsingProtocolsToClass(provider, host);

        EXPECT_EQ(CVSwizzle::compatible(), c.verdict);
        // Looks at the host's own methods, as the gate must stop the addition itself and not just
        // leave it out of the details.
        bool installed = objc::class_getOwnMethod(host, objc::sel_registerName("gateAddition")) != nullptr;
        if (c.verdict == CVCompatible) {
            EXPECT_TRUE(installed);
            EXPECT_FALSE(details.empty());
            EXPECT_TRUE(ns::fileExists(bundle));
            EXPECT_TRUE(appkit::Alert::shownAlerts().empty());
            EXPECT_FALSE(appkit::NSApp()->terminationRequested());
            continue;
        }
        EXPECT_FALSE(installed);
        EXPECT_TRUE(details.empty());
        // The details of a refused installation turn into a dictionary with no keys at all, not
        // one with empty lists.
        EXPECT_EQ(details.dictionary(), ns::Value(ns::Dictionary{}));
        std::string disabled = bundles + " (Disabled 2)";
        EXPECT_FALSE(ns::fileExists(bundle));
        EXPECT_TRUE(ns::fileExists(disabled + "/Corvane.mailbundle/Contents"));
        EXPECT_EQ(appkit::NSApp()->terminationRequestCount(), 1);

        auto alerts = appkit::Alert::shownAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        // The message carries the integer value of the build, so 3099.1 is reported as version
        // 3099.
        EXPECT_EQ(alerts[0].messageText(), "This version of Corvane is not compatible with Mail version " +
                                               std::to_string(ns::Value(c.build).integerValue()));
        EXPECT_EQ(alerts[0].buttonTitles(), std::vector<std::string>{"Bummer"});
        EXPECT_EQ(alerts[0].informativeText(),
                  std::string(c.reason) + "\nMoving Corvane to folder\n\t" + disabled + "\nand quitting Mail.");

        // The gate ran once: later installations do nothing and show nothing.
        CVSwizzle::swizzleMethodsUsingProtocolsToClass(provider, host);
        EXPECT_EQ(appkit::Alert::shownAlerts().size(), 1u);
        EXPECT_EQ(appkit::NSApp()->terminationRequestCount(), 1);
    }
}

TEST(HostVersionGate, TheVerdictIsReadyWhileTheAlertWaits) {
    EmulatedSystem system("10.13.6", "3099");
    std::string bundle = system.home + "/Library/Mail/Bundles/Corvane.mailbundle";
    ns::createDirectory(bundle + "/Contents", true);
    setenv("CORVANE_PLUGIN_BUNDLE", bundle.c_str(), 1);
    appkit::Alert::clearShownAlerts();
    appkit::NSApp()->resetTerminationRequestsForTesting();
    static objc::Class provider = objc::ClassBuilder("TGateWait_CV", CVSwizzle::cls())
                                      .method("gateWaitAddition", [](objc::Object*) {})
                                      .registerClass();
    objc::Class host = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "TGateWaitHost");
    objc::objc_registerClassPair(host);

    // While the alert is up, another thread asks for the verdict and this thread installs again:
    // both answer at once (a lock held across the alert would keep them waiting for the user).
    std::optional<int> verdictElsewhere;
    bool nestedEmpty = false;
    // The handler runs inside the outer installation, at the point where a user would be looking
    // at the alert. That makes the inner installation a re-entrant call on the same thread, where
    // a non-recursive lock still held could not be taken again.
    appkit::Alert::setModalHandler([&](const appkit::Alert&) {
        auto elsewhere = std::async(std::launch::async, [] { return CVSwizzle::compatible(); });
        // The answer is fetched only when it came in time; otherwise the optional stays empty, and
        // an empty optional equals no verdict in the check below.
        if (elsewhere.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
            verdictElsewhere = elsewhere.get();
        nestedEmpty = CVSwizzle::swizzleMethodsUsingProtocolsToClass(provider, host).empty();
        return appkit::Alert::FirstButtonReturn;
    });
    EXPECT_TRUE(CVSwizzle::swizzleMethodsUsingProtocolsToClass(provider, host).empty());
    // The handler captures locals by reference, so it must be gone before they leave scope; a
    // later alert would otherwise run it on dead variables.
    appkit::Alert::setModalHandler(nullptr);

    EXPECT_EQ(verdictElsewhere, CVMailTooOld);
    EXPECT_TRUE(nestedEmpty);
    EXPECT_EQ(appkit::Alert::shownAlerts().size(), 1u);  // the nested installation showed none
    EXPECT_EQ(appkit::NSApp()->terminationRequestCount(), 1);
    EXPECT_FALSE(ns::fileExists(bundle));
}

// A provider for a runtime subclass of Mail's bundle class: ivars it uses, one that must not be
// copied, and class methods among which load and loadSwizzle stay behind.
objc::Class bundleProvider() {
    // Registered on the first call and handed out again on later ones, as the test below asks for
    // the provider several times.
    static objc::Class cls =
        objc::ClassBuilder("TPrincipalProvider", "NSObject")
            .ivar<int64_t>("launchCount")
            .ivar<std::string>("DONOTCOPY_scratch")
            .ivar<std::string>("name")
            .method("bumpLaunchCount",
                    [](objc::Object* self) { return ++objc::object_ivar<int64_t>(self, "launchCount"); })
            .method("name", [](objc::Object* self) { return objc::object_ivar<std::string>(self, "name"); })
            .classMethod("load", [](objc::Class) {})
            .classMethod("loadSwizzle", [](objc::Class) {})
            .classMethod("sharedName", [](objc::Class) -> std::string { return "shared"; })
            .registerClass();
    return cls;
}

TEST(BundleUtilities, RuntimeSubclassCarriesTheProvidersIvarsAndMethods) {
    EmulatedSystem system;
    mail::registerHostClasses();
    objc::Class base = CVclassFromName("MVMailBundle");
    ASSERT_TRUE(base);
    objc::Class principal = CVBundleUtilities::subclass(base, "TCorvaneBundle", bundleProvider());
    ASSERT_TRUE(principal);
    EXPECT_EQ(objc::objc_getClass("TCorvaneBundle"), principal);
    EXPECT_EQ(objc::class_getSuperclass(principal), base);

    std::vector<std::string> ivars;
    for (objc::Ivar ivar : objc::class_copyIvarList(principal)) ivars.push_back(objc::ivar_getName(ivar));
    // The list is compared in order: DONOTCOPY_scratch, declared between the two, is dropped and
    // the others keep their sequence.
    EXPECT_EQ(ivars, (std::vector<std::string>{"launchCount", "name"}));

    auto instance = objc::createInstance<mail::MVMailBundle>(principal);  // still the host's C++ type
    ASSERT_TRUE(instance);
    // The method body finds launchCount by name on an instance of a class other than the provider,
    // which needs the ivar to have been copied along. It starts from zero, so the two calls give 1
    // and 2.
    EXPECT_EQ(objc::send<int64_t>(instance, "bumpLaunchCount"), 1);
    EXPECT_EQ(objc::send<int64_t>(instance, "bumpLaunchCount"), 2);
    EXPECT_EQ(objc::send<std::string>(instance, "name"), "");

    // Class methods live on the metaclass, so that is where the copied ones are looked for.
    objc::Class meta = objc::object_getClass(principal);
    EXPECT_TRUE(objc::class_getOwnMethod(meta, objc::sel_registerName("sharedName")));
    EXPECT_FALSE(objc::class_getOwnMethod(meta, objc::sel_registerName("load")));
    EXPECT_FALSE(objc::class_getOwnMethod(meta, objc::sel_registerName("loadSwizzle")));
    objc::send(principal, "registerBundle");  // the host's class method, inherited
    // The last entry is the latest registration, so bundle classes registered earlier do not
    // disturb the check.
    EXPECT_EQ(mail::MVMailBundle::registeredBundleClasses().back(), "TCorvaneBundle");

    // The name is taken now; a missing base is an assertion, logged and survived.
    EXPECT_EQ(CVBundleUtilities::subclass(base, "TCorvaneBundle", bundleProvider()), nullptr);
    ns::SystemLog::clearCaptured();
    EXPECT_EQ(CVBundleUtilities::subclass(nullptr, "TOrphan", bundleProvider()), nullptr);
    EXPECT_TRUE(logged("No baseClass specified!"));

    // Adding answers false both for a method the provider lacks and for a missing target class.
    EXPECT_FALSE(CVBundleUtilities::addInstanceMethodName("nothing", bundleProvider(), principal));
    EXPECT_FALSE(CVBundleUtilities::addInstanceMethodName("name", bundleProvider(), nullptr));
}

TEST(BundleUtilities, ExchangeByNamesFetchesTheMethodFromTheProvider) {
    EmulatedSystem system;
    objc::Class cls =
        objc::ClassBuilder("TNamed", "NSObject").method("value", [](objc::Object*) { return 1; }).registerClass();
    // The class is not kept in a variable: the exchange below is given only TNamed and has to find
    // CVvalue through the runtime.
    objc::ClassBuilder("TNamed_CV", "NSObject")
        .method("CVvalue", [](objc::Object* self) { return 10 + objc::send<int>(self, "CVvalue"); })
        .registerClass();
    ns::SystemLog::clearCaptured();
    // Each refusal names the half that was not found, first the host's method, then the
    // replacement. Both leave the host's value method alone, so the exchange further down starts
    // from the original.
    EXPECT_EQ(CVBundleUtilities::swizzleInstanceMethod("missing", cls, "CVvalue"), nullptr);
    EXPECT_TRUE(logged("CV SWIZZLE Error - Can't find existing method for -[TNamed missing]"));
    EXPECT_EQ(CVBundleUtilities::swizzleInstanceMethod("value", cls, "CVnone"), nullptr);
    EXPECT_TRUE(logged("CV SWIZZLE Error - Can't find target method for -[TNamed CVnone]"));

    EXPECT_TRUE(CVBundleUtilities::swizzleInstanceMethod("value", cls, "CVvalue"));
    // The replacement adds 10 to what CVvalue answers, and CVvalue now leads to the original
    // returning 1, hence 11.
    EXPECT_EQ(objc::send<int>(objc::class_createInstance(cls), "value"), 11);
}

}  // namespace
