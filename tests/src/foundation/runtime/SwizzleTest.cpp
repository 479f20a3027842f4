/*
 * Checks how CVSwizzle decides from protocol names which methods belong on the running release,
 * and what an installation does to the host class. Providers declare methods in protocols named
 * after their owner, with optional version info that is turned into a range of release numbers.
 * The provider's methods are then sorted into swizzles, adds and ignored ones, and the installer
 * exchanges or adds them on the host. Registered classes and exchanges last for the life of the
 * process, so the tests bring class names of their own, and failures are read from the captured
 * log.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/appkit/Menu.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/mail/MessageViewer.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"
#include "tests/support/CapturedLog.h"

namespace {

using Keys = std::vector<std::string>;

using cvtest::logged;

// Releases are compared as numbers with two digits for each component, so 10.12.6 is 101206 and
// 11.2.3 is 110203.
TEST(SwizzleValidity, EveryProtocolNameFormOnSeveralReleases) {
    struct Case {
        const char* name;
        const char* release;
        bool valid;
    };
    // The form _10_12 covers 101200 to 101299, which takes in 10.12.6 and leaves out 10.13 as
    // 101300. With _10_10_MIN the range starts at 101000, so 10.9.5 as 100905 falls short. A name
    // ending in _CV, with or without one more underscore, sets no bounds; the X in Foo_CVX makes
    // it no such name.
    const Case cases[] = {
        {"Foo_CV", "10.13.6", true},
        {"Foo_CV_", "11.2.3", true},
        {"Foo_CV", "11.2.3", true},
        {"Foo_CV_10_12", "10.12.0", true},
        {"Foo_CV_10_12", "10.12.6", true},
        {"Foo_CV_10_12", "10.13", false},
        {"Foo_CV_10_12", "10.11.6", false},
        {"Foo_CV_10_12_4", "10.12.4", true},
        {"Foo_CV_10_12_4", "10.12.5", false},
        {"Foo_CV_10_11_MAX", "10.11.6", true},
        {"Foo_CV_10_11_MAX", "10.8", true},
        {"Foo_CV_10_11_MAX", "10.12.0", false},
        {"Foo_CV_10_11_1_MAX", "10.11.1", true},
        {"Foo_CV_10_11_1_MAX", "10.11.2", false},
        {"Foo_CV_10_10_MIN", "10.13.6", true},
        {"Foo_CV_10_10_MIN", "10.9.5", false},
        {"Foo_CV_10_11_1_MIN", "10.11.1", true},
        {"Foo_CV_10_11_1_MIN", "10.11", false},
        {"Foo_CV_10_13", "10.13", true},  // two parts count as 10.13.0
        {"Foo_CV_10_13_0", "10.13", true},
        {"Foo_CV_10_10_MIN", "11.2.3", false},  // 110203 is past every _MIN bound
        {"Foo_CV_10_13_6", "11.2.3", false},    // ... and every exact form
        {"Foo_CV_10_11_MAX", "11.2.3", false},
        {"NoSuffix", "10.13.6", false},
        {"Foo_CVX", "10.13.6", false},
    };
    EmulatedSystem system;
    for (const auto& c : cases) {
        // Switches the release on one emulated system, so each verdict must follow the version
        // just set and not an earlier one.
        system.setVersions(c.release, "3445.9.1");
        EXPECT_EQ(CVSwizzle::protocolNameIsValid(c.name), c.valid) << c.name << " on " << c.release;
    }
}

TEST(SwizzleValidity, BoundsOfVersionInfos) {
    struct Case {
        const char* info;
        int64_t min, max;
    };
    // Two components leave the third open, from 00 to 99; three pin one release, so minimum and
    // maximum coincide. _MIN opens the upper end to 109999, and _MAX the lower end down to 100800.
    // A component that is no number counts as zero: 10_x_3 is read as 10, 0 and 3, or 100003.
    const Case cases[] = {
        {"10_12", 101200, 101299},         {"10_12_4", 101204, 101204},   {"10_10_MIN", 101000, 109999},
        {"10_11_1_MIN", 101101, 109999},   {"10_11_MAX", 100800, 101199}, {"10_11_1_MAX", 100800, 101101},
        {"10_11_MIN_MAX", 101100, 109999},  // anything after _MIN is ignored
        {"10_x_3", 100003, 100003},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CVSwizzle::minVersionFromInfo(c.info), c.min) << c.info;
        EXPECT_EQ(CVSwizzle::maxVersionFromInfo(c.info), c.max) << c.info;
    }
    // The version info is cut off and _CV stays, which leaves the name of the owning provider. A
    // name without _CV has no owner.
    EXPECT_EQ(CVSwizzle::classNameForProtocolName("MFLibrary_CV_10_11_1_MIN"), "MFLibrary_CV");
    EXPECT_EQ(CVSwizzle::classNameForProtocolName("MFLibrary"), std::nullopt);
}

// A provider whose one class method is declared by a valid and an invalid protocol on 10.12.
objc::Class libraryProvider() {
    // Static because several tests use this provider and its name can be registered only once.
    static objc::Class cls =
        objc::ClassBuilder("TLibrary_CV", CVSwizzle::cls())
            .classMethod("CV_removeMessages:cleanUpAfter:",
                         [](objc::Class self, int64_t count, bool clean) -> int64_t {
                             // Not a recursion once installed: the exchange puts the host's method
                             // behind the prefixed name, so this call reaches the host and adds
                             // 100 to its answer.
                             return 100 + objc::send<int64_t>(self, "CV_removeMessages:cleanUpAfter:", count, clean);
                         })
            .method("CVtitle", [](objc::Object*) -> std::string { return "t"; })
            .classMethod("load", [](objc::Class) {})
            .protocol("TLibrary_CV_10_11_MAX", {"+CV_removeMessages:cleanUpAfter:"})
            .protocol("TLibrary_CV_10_11_MIN", {"+CV_removeMessages:cleanUpAfter:", "-CVtitle"})
            .protocol("TLibrary_CV_10_9_MIN", {})
            .protocol("TLibrary_CV", {})
            .registerClass();
    return cls;
}

TEST(SwizzleDetails, AMethodOfAValidAndAnInvalidProtocolIsIgnored) {
    EmulatedSystem system("10.12.6");
    // 10.12.6 is 101206, past the 101199 that ends 10_11_MAX but inside 10_11_MIN. The removal
    // method is declared by both, and the protocol that does not hold wins; CVtitle is declared
    // only by the one that does.
    CVSwizzleDetails details = CVSwizzle::swizzleDetails(libraryProvider());
    EXPECT_EQ(details.swizzles, Keys{"-CVtitle"});
    EXPECT_EQ(details.ignored, Keys{"+CV_removeMessages:cleanUpAfter:"});
    EXPECT_TRUE(details.adds.empty());  // load is never classified
    EXPECT_EQ(details.OSVersion, "10_12_6");
    // The order is neither that of declaration nor alphabetical: the unversioned protocol comes
    // first, then 10.9 before 10.11.
    EXPECT_EQ(details.validProtocols, (Keys{"TLibrary_CV", "TLibrary_CV_10_9_MIN", "TLibrary_CV_10_11_MIN"}));
    EXPECT_EQ(details.invalidProtocols, Keys{"TLibrary_CV_10_11_MAX"});
    // This form carries a leading underscore that details.OSVersion lacks.
    EXPECT_EQ(CVSwizzle::osFullVersion(), "_10_12_6");

    ns::Value dictionary = details.dictionary();
    EXPECT_EQ(dictionary["ignored"], ns::Value(ns::Array{"+CV_removeMessages:cleanUpAfter:"}));
    EXPECT_EQ(dictionary["OSVersion"], ns::Value("10_12_6"));

    // 10.11.6 is 101106 and lies in both ranges, so no protocol is invalid and the removal method
    // moves from ignored to swizzles.
    system.setVersions("10.11.6", "3445.9.1");
    details = CVSwizzle::swizzleDetails(libraryProvider());
    EXPECT_EQ(details.swizzles, (Keys{"-CVtitle", "+CV_removeMessages:cleanUpAfter:"}));
    EXPECT_TRUE(details.ignored.empty());
    EXPECT_EQ(details.invalidProtocols, Keys{});
    // Three declarations of two methods give two entries, as an owner's methods are kept in a set.
    EXPECT_EQ(CVSwizzle::validSwizzlesByClass()["TLibrary_CV"].size(), 2u);
    EXPECT_EQ(CVSwizzle::allSwizzlesByClass()["TLibrary_CV"].size(), 2u);
}

// A host library class whose removal answers the count it was given.
objc::Class countingLibrary() {
    // Hands the count back unchanged, so whatever is added to it can only come from a replacement.
    static objc::Class cls =
        objc::ClassBuilder("TCountingLibrary", "NSObject")
            .classMethod("_removeMessages:cleanUpAfter:", [](objc::Class, int64_t count, bool) { return count; })
            .registerClass();
    return cls;
}

TEST(SwizzleInstall, ClassMethodExchangeOnTheHostLibrary) {
    EmulatedSystem system("10.11.6");
    auto remove = [] {
        // Spelling out int64_t matches the type the method takes; a plain 3 would be passed as an
        // int.
        return objc::send<int64_t>(countingLibrary(), "_removeMessages:cleanUpAfter:", int64_t{3}, true);
    };
    // The plain answer is taken before the exchange, as the base for the 103 below.
    EXPECT_EQ(remove(), 3);
    CVSwizzleDetails details = CVSwizzle::swizzleMethodsUsingProtocolsToClass(libraryProvider(), countingLibrary());
    // The library has no "title" to exchange, so only the class method is among those made.
    EXPECT_EQ(details.swizzles, Keys{"+CV_removeMessages:cleanUpAfter:"});
    EXPECT_EQ(remove(), 103);  // the replacement, which reached the host's own
}

// The provider for Mail's viewer: an exchange of a method the viewer only inherits, one of its own
// method, one whose host method is missing, an undeclared "CV" method and a plain addition.
// A menu item with the tag, as validateMenuItem: takes it.
std::shared_ptr<appkit::MenuItem> item(int64_t tag) {
    auto made = appkit::MenuItem::make("Item", "act:");
    made->setTag(tag);
    return made;
}

objc::Class viewerProvider() {
    static objc::Class cls =
        objc::ClassBuilder("MessageViewer_CV", CVSwizzle::cls())
            .method("CVvalidateMenuItem:",
                    [](objc::Object* self, objc::Object* item) {
                        // Tag -1 is accepted without asking the host, as the second operand is
                        // then skipped. Other tags go through the prefixed name to the original,
                        // whose answer is handed back.
                        return objc::send<int64_t>(item, "tag") == -1 ||
                               objc::send<bool>(self, "CVvalidateMenuItem:", item);
                    })
            .method("CVwindowTitle",
                    [](objc::Object* self) { return objc::send<std::string>(self, "CVwindowTitle") + " (tagged)"; })
            .method("CVnoSuchHostMethod", [](objc::Object*) {})
            .method("CVundeclared", [](objc::Object*) { return 1; })
            .method("tagCount", [](objc::Object*) { return int64_t{7}; })
            .protocol("MessageViewer_CV", {"-CVvalidateMenuItem:", "-CVnoSuchHostMethod"})
            .protocol("MessageViewer_CV_10_10_MIN", {"-CVwindowTitle"})
            .registerClass();
    return cls;
}

TEST(SwizzleInstall, ExchangesAndAdditionsOnARealHostClass) {
    EmulatedSystem system;
    // Has to run before the lookup, which can only find classes that are registered.
    mail::registerHostClasses();
    ns::SystemLog::clearCaptured();
    objc::Class viewerClass = CVclassFromName("MessageViewer");
    ASSERT_EQ(viewerClass, mail::MessageViewer::cls());

    CVSwizzleDetails details =
        CVSwizzle::swizzleMethodsUsingProtocolsToClass(viewerProvider(), viewerClass, true, false);
    // The exchange whose host method is missing is not among those made, and leaves no prefixed
    // method behind on the host.
    EXPECT_EQ(details.swizzles, (Keys{"-CVwindowTitle", "-CVvalidateMenuItem:"}));
    EXPECT_EQ(details.adds, (Keys{"-tagCount", "-CVundeclared"}));
    EXPECT_EQ(objc::class_getOwnMethod(viewerClass, objc::sel_registerName("CVnoSuchHostMethod")), nullptr);

    auto viewer = mail::MessageViewer::make();
    EXPECT_FALSE(objc::respondsToSelector(viewer, "CVnoSuchHostMethod"));
    // Inherited only: the viewer got its own method; the original is reached through the prefix.
    EXPECT_TRUE(viewer->validateMenuItem(item(-1).get()));
    EXPECT_TRUE(viewer->validateMenuItem(item(1).get()));
    // Tag 0 shows that the host still decides: the replacement passes it on and returns the
    // refusal.
    EXPECT_FALSE(viewer->validateMenuItem(item(0).get()));
    EXPECT_NE(objc::class_getOwnMethod(viewerClass, objc::sel_registerName("validateMenuItem:")), nullptr);
    // ... and the superclass is unchanged.
    auto controller = objc::createInstance<mail::MVWindowController>(mail::MVWindowController::cls());
    // The superclass refuses the -1 that the viewer accepts. Exchanging the inherited method in
    // place would have changed the answer here and for other subclasses too.
    EXPECT_FALSE(controller->validateMenuItem(item(-1).get()));
    EXPECT_TRUE(controller->validateMenuItem(item(1).get()));
    EXPECT_FALSE(objc::respondsToSelector(controller, "CVvalidateMenuItem:"));

    EXPECT_EQ(viewer->windowTitle(), "Inbox (tagged)");  // own method exchanged
    EXPECT_EQ(objc::send<int64_t>(viewer, "tagCount"), 7);
    EXPECT_EQ(objc::send<int>(viewer, "CVundeclared"), 1);  // added all the same

    EXPECT_TRUE(logged("WARNING: selector has CV prefix -[MessageViewer CVundeclared]"));
    EXPECT_TRUE(logged(
        "CV SWIZZLE Error - could not find required target method to swizzle -[MessageViewer noSuchHostMethod]"));
    EXPECT_TRUE(logged("Swizzled -[MessageViewer validateMenuItem:]"));
    EXPECT_TRUE(logged("Swizzle details for class:MessageViewer_CV"));

    // A second installation finds its prefixed methods present: reported and skipped, never fatal,
    // and the first installation's behaviour stays.
    ns::SystemLog::clearCaptured();
    // Exchanging the same pair again would swap the originals back in, so an installation that
    // finds the prefixed method present must leave it alone.
    EXPECT_TRUE(CVSwizzle::swizzleMethodsUsingProtocolsToClass(viewerProvider(), viewerClass).swizzles.empty());
    EXPECT_TRUE(
        logged("Threads_and_Utilities/Utilities: CV SWIZZLE Error - could not add method -[MessageViewer "
               "CVvalidateMenuItem:]"));
    // One suffix, not two and not none: the title method was neither wrapped again nor swapped
    // back.
    EXPECT_EQ(viewer->windowTitle(), "Inbox (tagged)");
    EXPECT_FALSE(viewer->validateMenuItem(item(0).get()));
}

TEST(SwizzleInstall, AMissingHostClassInstallsAndWritesNothing) {
    EmulatedSystem system;
    ns::SystemLog::clearCaptured();
    objc::Class provider = objc::ClassBuilder("TNoHost_CV", CVSwizzle::cls())
                               .method("CVfoo", [](objc::Object*) {})
                               .method("CVbar", [](objc::Object*) {})
                               .protocol("TNoHost_CV", {"-CVfoo"})
                               .registerClass();
    // No class has this name, so the lookup misses and the host passed in is null.
    CVSwizzleDetails details = CVSwizzle::swizzleMethodsUsingProtocolsToClass(provider, CVclassFromName("TNoSuchHost"));
    // The details still list the declared exchange, so with a null host they tell what would apply
    // on this release and not what was installed. CVbar is undeclared, yet it draws no warning
    // here, unlike CVundeclared on the viewer.
    EXPECT_EQ(details.swizzles, Keys{"-CVfoo"});
    EXPECT_TRUE(ns::SystemLog::capturedLines().empty());
}

TEST(SwizzleInstall, SingleAdditionsAndExchangesReportFailures) {
    EmulatedSystem system;
    objc::Class host = objc::ClassBuilder("TSingleHost", "NSObject")
                           .method("run", [](objc::Object*) { return 1; })
                           .classMethod("make", [](objc::Class) { return 2; })
                           .registerClass();
    objc::Class provider =
        objc::ClassBuilder("TSingleHost_CV", CVSwizzle::cls())
            .method("CVrun", [](objc::Object*) { return 10; })
            .classMethod("CVmake", [](objc::Class self) { return 20 + objc::send<int>(self, "CVmake"); })
            .registerClass();
    // Null is the answer both to a method the provider lacks and to a missing host; the third
    // call, with both present, returns something else.
    EXPECT_EQ(CVSwizzle::addInstanceMethodWithSelector(provider, "CVnone", host, "x"), nullptr);
    EXPECT_EQ(CVSwizzle::addInstanceMethodWithSelector(provider, "CVrun", nullptr, "x"), nullptr);
    EXPECT_NE(CVSwizzle::addInstanceMethodWithSelector(provider, "CVrun", host, "other"), nullptr);
    // The host does have the run method, so it is the provider's lack of CVmissing that makes this
    // fail.
    EXPECT_EQ(CVSwizzle::swizzleInstanceMethodWithSelector(provider, "CVmissing", host, "run"), nullptr);

    // Fetched before the exchange, since make leads to the replacement afterwards. Class methods
    // are looked up on the metaclass.
    objc::IMP original =
        objc::class_getMethodImplementation(objc::object_getClass(host), objc::sel_registerName("make"));
    // An exchange returns the implementation that the host's method had before, which lets a
    // caller keep hold of the original.
    EXPECT_EQ(CVSwizzle::swizzleClassMethodWithSelector(provider, "CVmake", host, "make"), original);
    // The replacement adds 20 to the 2 that the host's own method returns through CVmake.
    EXPECT_EQ(objc::send<int>(host, "make"), 22);
}

TEST(SwizzleInstall, AProviderRegisteredAfterAnEarlierInstallIsExchanged) {
    EmulatedSystem system;
    objc::Class host =
        objc::ClassBuilder("TLateHost", "NSObject").method("value", [](objc::Object*) { return 1; }).registerClass();
    // An install builds the tables; a bundle's provider made on first use comes after it.
    CVSwizzle::swizzleMethodsUsingProtocolsToClass(libraryProvider(), mail::MFLibrary::cls());
    // Registered only now, so the tables built by the call above cannot hold this provider or its
    // protocol, and the next installation has to take them in.
    objc::Class late = objc::ClassBuilder("TLateHost_CV", CVSwizzle::cls())
                           .method("CVvalue", [](objc::Object* self) { return 10 + objc::send<int>(self, "CVvalue"); })
                           .protocol("TLateHost_CV", {"-CVvalue"})
                           .registerClass();
    EXPECT_EQ(CVSwizzle::swizzleMethodsUsingProtocolsToClass(late, host).swizzles, Keys{"-CVvalue"});
    auto object = objc::createInstance<objc::Object>(host);
    // The replacement's 10 plus the original's 1.
    EXPECT_EQ(objc::send<int>(object, "value"), 11);

    // A later protocol of the same owner that does not hold on this system takes the method out of
    // the owner's valid ones, and is listed in its order.
    objc::ClassBuilder("TLateHostOlder", CVSwizzle::cls())
        .protocol("TLateHost_CV_10_8_MAX", {"-CVvalue"})
        .protocol("TLateHost_CV_10_9_MIN", {"-CVother"})
        .registerClass();
    // The owner is taken from the protocol's name and not from the class that adopts it, so the
    // protocols of TLateHostOlder count for TLateHost_CV.
    CVSwizzleDetails details = CVSwizzle::swizzleDetails(late);
    EXPECT_TRUE(details.swizzles.empty());
    // CVvalue is now declared by a protocol that holds and by one that does not, and the latter
    // wins, as with the library provider.
    EXPECT_EQ(details.ignored, Keys{"-CVvalue"});
    EXPECT_EQ(details.validProtocols, (Keys{"TLateHost_CV", "TLateHost_CV_10_9_MIN"}));
    EXPECT_EQ(details.invalidProtocols, Keys{"TLateHost_CV_10_8_MAX"});
    // CVother stays listed for the owner because its protocol holds, although the provider
    // implements no such method; the details, which go by the provider's methods, leave it out.
    EXPECT_EQ(CVSwizzle::validSwizzlesByClass()["TLateHost_CV"], std::set<std::string>{"-CVother"});
}

}  // namespace
