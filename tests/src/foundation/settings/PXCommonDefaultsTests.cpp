/*
 * Checks how several copies of a shared-defaults class settle on one object, and how that object
 * treats the settings file the plug-ins have in common. The copies are played by class
 * descriptions with a name and a version; a request for such a class returns the registered
 * object, or replaces it when the version is higher. The other tests compare the object's answers
 * with the file itself and move the test clock to age its cache.
 */
#include "src/foundation/settings/PXCommonDefaults_CV.h"
#include "tests/src/foundation/settings/CVTestEnvironment.h"
#include "tests/support/CapturedLog.h"

namespace {

using cvtest::logged;

class PXCommonDefaultsTest : public CVTestEnvironment {
protected:
    // Reads the file directly, past the object's cache; a missing or unreadable file gives an
    // empty dictionary.
    ns::Dictionary sharedFile() {
        auto v = ns::readPropertyListFile(preferencesPath("pellmar.pluginSuite.plist"));
        return v ? v->asDictionary() : ns::Dictionary{};
    }
};

// Copies of the class as other plug-ins of the maker carry them.
TEST_F(PXCommonDefaultsTest, HighestVersionServesEveryPlugin) {
    PXCommonDefaultsClass older{"PXCommonDefaults_OLD", 20170101.0};
    PXCommonDefaultsClass equal{"PXCommonDefaults_EQ", PXCommonDefaults_CV::version()};
    PXCommonDefaultsClass newer{"PXCommonDefaults_NEW", 20190101.5};

    auto first = PXCommonDefaults_CV::sharedDefaults();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->objectClass().name, "PXCommonDefaults_CV");
    EXPECT_TRUE(logged("CommonDefaults_PX registered as PXCommonDefaults_CV Version 20180103.1"));

    EXPECT_EQ(PXCommonDefaults_CV::sharedDefaults(older), first);
    // A tie goes to the object already registered.
    EXPECT_EQ(PXCommonDefaults_CV::sharedDefaults(equal), first);
    EXPECT_TRUE(logged("CommonDefaults_PX mapped  PXCommonDefaults_EQ to PXCommonDefaults_CV Version 20180103.1"));

    // 20190101.5 is higher than the registered 20180103.1, so a new object takes over.
    auto taken = PXCommonDefaults_CV::sharedDefaults(newer);
    EXPECT_NE(taken, first);
    EXPECT_EQ(taken->objectClass().name, "PXCommonDefaults_NEW");
    EXPECT_TRUE(logged("CommonDefaults_PX remapped  PXCommonDefaults_CV to PXCommonDefaults_NEW Version 20190101.5"));
    // From now on this plug-in's class operations reach the newer object too.
    EXPECT_EQ(PXCommonDefaults_CV::sharedDefaults(), taken);

    PXCommonDefaults_CV::classSetDefault(3, "MojaveWelcomeVersion");
    EXPECT_EQ(taken->defaultForKey("MojaveWelcomeVersion"), ns::Value(3));
    EXPECT_EQ(sharedFile()["MojaveWelcomeVersion"], ns::Value(3));
    // The fixture's TearDown resets just the plug-in's own class, so these three are reset here.
    PXCommonDefaults_CV::resetForTesting(older);
    PXCommonDefaults_CV::resetForTesting(equal);
    PXCommonDefaults_CV::resetForTesting(newer);
}

TEST_F(PXCommonDefaultsTest, ReadsAreCachedWritesRefreshAtOnce) {
    writePreferences("pellmar.pluginSuite.plist", {{"seen", 1}});
    auto shared = PXCommonDefaults_CV::sharedDefaults();
    EXPECT_EQ(shared->defaultForKey("seen"), ns::Value(1));
    writePreferences("pellmar.pluginSuite.plist", {{"seen", 2}});
    // Four seconds after the first read the cached 1 still stands; two more make six, and the file
    // is read again.
    ns::Clock::advanceForTesting(4);
    EXPECT_EQ(shared->defaultForKey("seen"), ns::Value(1));
    ns::Clock::advanceForTesting(2);
    EXPECT_EQ(shared->defaultForKey("seen"), ns::Value(2));

    shared->setDefault("x", "other");
    EXPECT_EQ(shared->defaultForKey("other"), ns::Value("x"));
    // The null removes "seen", while "other" stays because a write keeps the remaining keys.
    shared->setDefault(ns::Value(), "seen");
    EXPECT_EQ(sharedFile(), (ns::Dictionary{{"other", "x"}}));
}

TEST_F(PXCommonDefaultsTest, BadInputLeavesTheFileAlone) {
    auto shared = PXCommonDefaults_CV::sharedDefaults();
    // A corrupt file is replaced by one holding just the next write.
    ASSERT_TRUE(ns::createDirectory(home_ + "/Library/Preferences", true));
    ASSERT_TRUE(ns::writeFileAtomically(preferencesPath("pellmar.pluginSuite.plist"), "garbage"));
    // A file that can't be parsed reads as one without values.
    EXPECT_TRUE(shared->defaultForKey("anything").isNull());
    shared->setDefault(true, "flag");
    EXPECT_EQ(sharedFile(), (ns::Dictionary{{"flag", true}}));

    // No key, or a value without a property-list form: nothing is written.
    shared->setDefault(1, "");
    // An empty key counts as no key.
    EXPECT_TRUE(logged("Invalid parameter not satisfying: key!=nil"));
    // A wrapped C++ pointer has no property-list form. The value is refused, and the last check
    // shows that it isn't kept in memory either.
    shared->setDefault(ns::Value::object(std::make_shared<int>(1)), "object");
    EXPECT_EQ(sharedFile(), (ns::Dictionary{{"flag", true}}));
    EXPECT_TRUE(shared->defaultForKey("object").isNull());
}

}  // namespace
