/*
 * Runs the version gate with the interface services taken out, on a build that is too new.
 * Installing a provider on a host class sets the gate off; the test then reads the verdict, the
 * captured log, the emulated files and the termination count to see that a log line replaced the
 * alert and the rest went ahead.
 */
#include <gtest/gtest.h>

#include "platform/appkit/Alert.h"
#include "platform/application/Application.h"
#include "platform/foundation/FileManager.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVInterfaceServices.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"
#include "tests/support/CapturedLog.h"

namespace {

// A headless program (the rebuild tool) has no interface: the gate logs its alert instead of
// showing it, and still disables the plug-in and asks to quit.
TEST(HostVersionGate, WithoutAnInterfaceTheAlertIsLoggedAndThePlugInStillDisabled) {
    // Must come before the installation, as services installed earlier in the same process would
    // let the gate show its alert.
    CVInterfaceServicesSlot().uninstall();
    EmulatedSystem system("10.13.6", "10000");
    const std::string bundles = system.home + "/Library/Mail/Bundles";
    const std::string bundle = bundles + "/Corvane.mailbundle";
    ns::createDirectory(bundle + "/Contents", true);
    setenv("CORVANE_PLUGIN_BUNDLE", bundle.c_str(), 1);
    appkit::Alert::clearShownAlerts();
    ns::NSApp()->resetTerminationRequestsForTesting();

    objc::Class host = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "THeadlessGateHost");
    objc::objc_registerClassPair(host);
    objc::Class provider = objc::ClassBuilder("THeadlessGate_CV", CVSwizzle::cls())
                               .method("gateAddition", [](objc::Object*) {})
                               .registerClass();
    CVSwizzle::swizzleMethodsUsingProtocolsToClass(provider, host);

    EXPECT_EQ(CVSwizzle::compatible(), CVMailTooNew);
    EXPECT_TRUE(appkit::Alert::shownAlerts().empty());
    EXPECT_TRUE(cvtest::logged("Alert not shown (no interface): This version of Corvane is not compatible"));
    EXPECT_FALSE(ns::fileExists(bundle));
    // No disabled folder exists beforehand, so the first name is free and carries no number.
    EXPECT_TRUE(ns::fileExists(bundles + " (Disabled)/Corvane.mailbundle/Contents"));
    EXPECT_EQ(ns::NSApp()->terminationRequestCount(), 1);
}

}  // namespace
