/*
 * Checks how classes are found by name, how the system and Mail versions are read, and how thread
 * flags and call stack entries behave. Class lookup works with the name itself, the MF and MC
 * prefixes and the mapping tables, and remembers hits as well as misses; several tests check when
 * a remembered answer has to end. Registered classes stay for the life of the process and the
 * shared abstractor is a single object, so the tests use class names of their own and reset the
 * shared mappings when done.
 */
#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/appkit/Application.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVKeptClass.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVVersions.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"

namespace {

// Returns a class registered earlier under the name instead of building it twice, so a test can
// run again in the same process.
objc::Class makeClass(const std::string& name) {
    if (objc::Class existing = objc::objc_getClass(name)) return existing;
    return objc::ClassBuilder(name, "NSObject").registerClass();
}

TEST(ClassLookup, PrefixesAndTheApplicationObjectCache) {
    EmulatedSystem system;
    objc::Class viewer = makeClass("TLViewer");
    objc::Class mfStore = makeClass("MFTLStore");
    objc::Class mcPart = makeClass("MCTLPart");
    objc::Class plain = makeClass("TLPlain");
    struct Case {
        const char* name;
        objc::Class expected;
    };
    // TLStore is found by putting MF in front, MFTLPlain by taking MF away. The two steps are not
    // combined: MFTLPart does not become TLPart and then MCTLPart.
    const Case cases[] = {
        {"TLViewer", viewer},  {"TLStore", mfStore},   {"TLPart", mcPart},
        {"MFTLPlain", plain},  {"MCTLPlain", plain},   {"MCTLStore", nullptr},  // MF is not MC
        {"MFTLPart", nullptr}, {"TLNothing", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(CVclassFromName(c.name), c.expected) << c.name;
    EXPECT_EQ(CVClassFromString("TLStore"), mfStore);

    // A found class is cached on the application object under "compatibilityClass.<name>".
    objc::SEL key = objc::sel_registerName("compatibilityClass.TLViewer");
    EXPECT_EQ(objc::associatedValue<objc::Class>(appkit::NSApp(), key), viewer);
    // A missing one is not, and is found once it exists, although its miss was remembered.
    EXPECT_EQ(CVclassFromName("TLLate"), nullptr);
    // Asked twice so that the second answer can come from the remembered miss, which must not end
    // up as an entry on the application object.
    EXPECT_EQ(CVclassFromName("TLLate"), nullptr);
    EXPECT_FALSE(objc::objc_getAssociatedObject(appkit::NSApp(), objc::sel_registerName("compatibilityClass.TLLate"))
                     .has_value());
    objc::Class late = makeClass("TLLate");
    EXPECT_EQ(CVclassFromName("TLLate"), late);
    // A name that only a prefix finds, registered after its miss.
    EXPECT_EQ(CVclassFromName("TLLatePrefixed"), nullptr);
    objc::Class latePrefixed = makeClass("MCTLLatePrefixed");
    EXPECT_EQ(CVclassFromName("TLLatePrefixed"), latePrefixed);

    // Long names: the cache key and the prefixed tries use the first 128 bytes.
    std::string longName(140, 'x');
    // Registered under all 140 characters and found by that full name, while the cache key below
    // keeps only the first 128 of them.
    objc::Class longClass = makeClass(longName);
    EXPECT_EQ(CVclassFromName(longName.c_str()), longClass);
    EXPECT_EQ(objc::associatedValue<objc::Class>(
                  appkit::NSApp(), objc::sel_registerName("compatibilityClass." + longName.substr(0, 128))),
              longClass);
    objc::Class prefixedLong = makeClass("MF" + std::string(128, 'y'));
    // The 135 characters are cut to 128 before MF goes in front, which gives exactly the name
    // registered above.
    EXPECT_EQ(CVclassFromName(std::string(135, 'y').c_str()), prefixedLong);
    EXPECT_EQ(CVclassFromName(nullptr), nullptr);
}

TEST(ClassLookup, MappingTablesFollowTheRelease) {
    EmulatedSystem system("10.13.6");
    std::string bundle = system.home + "/Corvane.mailbundle";
    ns::createDirectory(bundle + "/Contents/Resources", true);
    // Each dictionary is one row, mapping releases to the name a class has there.
    ns::writePropertyListFile(bundle + "/Contents/Resources/MailVersionClassMappings.plist",
                              ns::Array{ns::Dictionary{{"10.11", "TMOldTable"}, {"10.12", "TMNewTable"}},
                                        ns::Dictionary{{"10.12", "TMList"}, {"10.13", "TMList"}}});
    ns::writePropertyListFile(bundle + "/Contents/Resources/PluginClassMappings.plist",
                              ns::Array{ns::Dictionary{{"10.10", "TMGone"}}});
    // Has to be set before the abstractor is made, as its mappings are first checked without a
    // rebuild.
    setenv("CORVANE_PLUGIN_BUNDLE", bundle.c_str(), 1);
    ns::SystemLog::clearCaptured();

    CVMailAbstractor abstractor;
    // With -1 no test release is set, so the minor version comes from the emulated 10.13.6.
    EXPECT_EQ(abstractor.testVersionOS(), -1);
    EXPECT_EQ(abstractor.osMinorVersion(), 13);
    // On 10.13 a row without "10.13" uses its "10.12" name; names already right are left out; a row
    // with neither key is reported and skipped.
    EXPECT_EQ(abstractor.mappings(), (CVMailAbstractor::Mappings{{"TMOldTable", "TMNewTable"}}));
    auto lines = ns::SystemLog::capturedLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) {
        return l.find("Could not find a mapping for 10.13 or 10.12 in") != std::string::npos;
    }));

    abstractor.setTestVersionOS(11);
    abstractor.rebuildCurrentMappings();
    // For release 11 the same row is read the other way: its 10.11 name is current and TMNewTable
    // becomes the key. The TMList row has no 10.11 name and adds nothing.
    EXPECT_EQ(abstractor.mappings(), (CVMailAbstractor::Mappings{{"TMNewTable", "TMOldTable"}}));
}

TEST(ClassLookup, ShippedMappingsFindARenamedClass) {
    EmulatedSystem system("10.13.6");
    // Adjacent literals are joined at compile time, so CORVANE_SOURCE_DIR has to be a string
    // literal.
    setenv("CORVANE_PLUGIN_BUNDLE", CORVANE_SOURCE_DIR "/resources/Corvane.mailbundle", 1);
    CVMailAbstractor& shared = CVMailAbstractor::sharedInstance();
    shared.setTestVersionOS(13);
    // The shared instance may have read other tables in an earlier test, so it must read again
    // once the path and the release are set.
    shared.rebuildCurrentMappings();
    objc::Class renamed = makeClass("MessageListTableView");
    EXPECT_EQ(CVclassFromName("MailTableView"), renamed);
    EXPECT_EQ(CVClassFromString("MailTableView"), renamed);
    // Back to no test release, since later tests use the same shared object.
    shared.setTestVersionOS(-1);
    shared.rebuildCurrentMappings();
}

TEST(ClassLookup, AMissEndsWhenTheMappingsNameAClass) {
    EmulatedSystem system;
    CVMailAbstractor& shared = CVMailAbstractor::sharedInstance();
    // A copy, not a reference, as setMappings replaces the very mappings that are needed again at
    // the end.
    const CVMailAbstractor::Mappings before = shared.mappings();
    objc::Class renamed = makeClass("TLRenamedTable");
    // The miss has to come first: it is the remembered answer that the new mapping must overrule.
    EXPECT_EQ(CVclassFromName("TLFormerTable"), nullptr);
    auto mappings = before;
    mappings["TLFormerTable"] = "TLRenamedTable";
    shared.setMappings(mappings);
    EXPECT_EQ(CVclassFromName("TLFormerTable"), renamed);
    shared.setMappings(before);
}

// A kept answer must end where CVclassFromName's own would: a miss once a class is registered or
// the mappings name one.
TEST(ClassLookup, AKeptMissEndsWhenTheSharedOneWould) {
    EmulatedSystem system;
    CVKeptClass registered("TLKeptLate");
    EXPECT_EQ(registered.get(), nullptr);
    // Asks the same object again with nothing changed, so a kept miss can answer; registering the
    // class must then end it.
    EXPECT_EQ(registered.get(), nullptr);
    objc::Class late = makeClass("TLKeptLate");
    EXPECT_EQ(registered.get(), late);
    EXPECT_EQ(registered.get(), late);

    CVMailAbstractor& shared = CVMailAbstractor::sharedInstance();
    const CVMailAbstractor::Mappings before = shared.mappings();
    objc::Class renamed = makeClass("TLKeptRenamed");
    CVKeptClass mapped("TLKeptFormer");
    EXPECT_EQ(mapped.get(), nullptr);
    auto mappings = before;
    mappings["TLKeptFormer"] = "TLKeptRenamed";
    shared.setMappings(mappings);
    // No class is registered between the two calls, so only the change of mappings can have ended
    // this miss.
    EXPECT_EQ(mapped.get(), renamed);
    shared.setMappings(before);
}

// Four threads make 300 rounds each, mixing a hit reached through the MF prefix with a steady
// miss. Wrong answers go into an atomic counter, which is judged after the joins.
TEST(ClassLookup, SameAnswersFromManyThreads) {
    EmulatedSystem system;
    objc::Class target = makeClass("MFTLThreaded");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                if (CVclassFromName("TLThreaded") != target || CVClassFromString("TLThreaded") != target) ++wrong;
                if (CVclassFromName("TLThreadedMissing")) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
}

TEST(Versions, ReadFromTheEmulatedSystem) {
    struct Case {
        const char* product;
        const char* build;
        int64_t os;
        double full;
        int64_t mail;
    };
    // The system version is the second component, so 11.2.3 gives 2 and not 11. The full version
    // joins the second and third components and passes through single precision, hence
    // double(12.6f). A build that is no number, such as x, counts as 0.
    const Case cases[] = {
        {"10.12.6", "3445.9.1", 12, double(12.6f), 3445}, {"10.13", "3259.4", 13, 13.0, 3259},
        {"10.11.1", "3100", 11, double(11.1f), 3100},     {"10.11", "x", 11, 11.0, 0},
        {"11.2.3", "10000.1", 2, double(2.3f), 10000},    {"10.8.5", "1", 8, double(8.5f), 1},
    };
    for (const auto& c : cases) {
        EmulatedSystem system(c.product, c.build);
        EXPECT_EQ(CV_OSVersion(), c.os) << c.product;
        EXPECT_EQ(CV_OSFullVersion(), c.full) << c.product;
        EXPECT_EQ(CV_MailVersion(), c.mail) << c.build;
    }
    EmulatedSystem system("10.11.1");
    // The float 11.1 widens to about 11.10000038, so a test for more than 11.1 already holds on
    // 10.11.1 itself.
    EXPECT_GT(CV_OSFullVersion(), 11.1);  // the single-precision value lies above the double
    system.setVersions("10.11.0", "3000");
    EXPECT_FALSE(CV_OSFullVersion() > 11.1);
}

TEST(Versions, ComputedOnceUntilReset) {
    EmulatedSystem system("10.12.6", "3445");
    EXPECT_EQ(CV_OSVersion(), 12);
    ns::writePropertyListFile(system.root + "/System/Library/CoreServices/SystemVersion.plist",
                              ns::Dictionary{{"ProductVersion", "10.9"}});
    // The file now says 10.9, yet the first answer stands until the reset, after which 9 is read.
    EXPECT_EQ(CV_OSVersion(), 12);
    CVResetVersionsForTesting();
    EXPECT_EQ(CV_OSVersion(), 9);
}

TEST(ThreadFlags, BelongToTheirThread) {
    const std::string flag = "CVSavingDraft";
    EXPECT_FALSE(CVThread::corvaneThreadFlag(flag));
    CVThread::setCorvaneThreadFlag(flag, false);  // clearing an unset flag makes no set
    EXPECT_EQ(ns::Thread::current().threadDictionary().count(CVThread::kThreadFlagsKey), 0u);

    CVThread::setCorvaneThreadFlag(flag, true);
    CVThread::setCorvaneThreadFlag(flag, true);
    CVThread::setCorvaneThreadFlag("TOCIMPORTING", true);
    EXPECT_TRUE(CVThread::corvaneThreadFlag(flag));

    // Starts as true so that only the thread's own write can turn it false. The join comes before
    // the check, so a plain bool is enough.
    bool seenElsewhere = true;
    std::thread([&] {
        seenElsewhere = CVThread::corvaneThreadFlag(flag);
        CVThread::setCorvaneThreadFlag("fetchGMailData", true);
    }).join();
    EXPECT_FALSE(seenElsewhere);
    EXPECT_FALSE(CVThread::corvaneThreadFlag("fetchGMailData"));

    CVThread::setCorvaneThreadFlag(flag, false);  // not counted: one clear undoes two sets
    EXPECT_FALSE(CVThread::corvaneThreadFlag(flag));
    EXPECT_TRUE(CVThread::corvaneThreadFlag("TOCIMPORTING"));
    // This thread may go on to run other tests, so the flag must not outlive this one.
    CVThread::setCorvaneThreadFlag("TOCIMPORTING", false);
}

TEST(CallStack, EntriesFromTheCallerOutwards) {
    // The first entry stands for the collecting function itself and is dropped, so a single entry
    // leaves nothing.
    EXPECT_TRUE(CVCallStackEntries({"libx.so(self+0x1) [0x10]"}, 128).empty());
    auto entries = CVCallStackEntries({"self(+0x1) [0x10]", "/usr/lib/libfoo.so(_Z3barv+0x2a) [0x7f01]",
                                       "./prog(+0x1234) [0x5600]", "./prog [0x5601]"},
                                      128);
    // A symbol is demangled and keeps its offset; without one the address stands in, followed by
    // the offset if there is one. Paths shrink to their last part.
    EXPECT_EQ(entries, (std::vector<std::string>{"libfoo.so bar()+0x2a", "prog 0x5600 +0x1234", "prog 0x5601"}));
    // The limit counts what is left after the drop, so 1 still yields an entry.
    EXPECT_EQ(CVCallStackEntries({"a", "b", "c"}, 1).size(), 1u);

    auto all = CVThread::abbreviatedCallStackSymbols();
    auto two = CVThread::callStackSymbolsForFrameCount(2);
    EXPECT_GT(all.size(), 2u);
    ASSERT_EQ(two.size(), 2u);
    // Entry 0 lies within this test, at a different call for each list, so the comparison starts
    // one frame further out.
    EXPECT_EQ(two[1], all[1]);  // the same caller of this test
}

}  // namespace
