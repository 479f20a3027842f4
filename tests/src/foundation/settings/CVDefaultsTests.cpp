/*
 * Runs the settings store against real property-list files in a temporary home and checks both
 * what it answers and what it leaves on disk. Tests prepare launch arguments, the plug-in bundle
 * and the files first and then call the store, because creating it already migrates old keys and
 * writes initial values. Table-driven tests forget the process state between cases, so each case
 * gets a new store. Where another process matters, tests rewrite the file behind the store's back,
 * fork a child, or install a launcher script. Time is a test clock moved by hand, so cache ages
 * are exact.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/appkit/Workspace.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Task.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVKeptDefaults.h"
#include "src/foundation/settings/CVLauncher.h"
#include "src/foundation/settings/CVSettingsFileLock.h"
#include "src/foundation/settings/CVTimeOfDay.h"
#include "tests/src/foundation/settings/CVTestEnvironment.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ThreadGuards.h"

namespace {

// Adds to the environment a record of change notices and the clean-up of two process-wide
// registrations, the notification observer and the running helper application.
class CVDefaultsTest : public CVTestEnvironment {
protected:
    // Fetches the shared instance on each call instead of keeping a reference, because
    // forgetProcessState() resets it in the middle of several tests. The first call after a reset
    // creates the store, so a bare store() in a test is there for what creation does.
    CVDefaults& store() { return CVDefaults::sharedDefaults(); }

    // Notifications "CorvanePreferencesDidChange" of the process, in order.
    void recordChanges() {
        // The block captures this fixture, so the observer must be gone before the fixture is;
        // TearDown removes it.
        token_ = ns::NotificationCenter::defaultCenter().addObserver(
            kCorvanePreferencesDidChange, [this](const ns::Notification& n) { changes_.push_back(n.userInfo); });
    }
    // The observer goes first because the base TearDown runs the main loop until idle, and work
    // still queued there could post into changes_. The helper's registration belongs to the
    // process and would otherwise make the helper look active to a later test.
    void TearDown() override {
        if (token_) ns::NotificationCenter::defaultCenter().removeObserver(token_);
        appkit::Workspace::unregisterRunningApplication(kCVHelperBundleIdentifier);
        CVTestEnvironment::TearDown();
    }

    // Stays empty in tests that don't call recordChanges(), hence the check in TearDown.
    ns::ObserverToken token_;
    // One dictionary for each notice, mapping the changed keys to their new values; a removed key
    // maps to null.
    std::vector<ns::Dictionary> changes_;
};

// Each layer hides the ones below it: launch argument, memory-only value (and the shared plug-in
// settings file), the settings file, the initial values.
TEST_F(CVDefaultsTest, ReadsThroughTheLayersInOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> launch;
        std::optional<int> sharedFile;
        std::optional<int> file;
        ns::Value expected;
    };
    const Case cases[] = {
        {"initial value only", std::nullopt, std::nullopt, std::nullopt, 30},
        {"file over initial", std::nullopt, std::nullopt, 45, 45},
        {"shared plug-in file over own file", std::nullopt, 50, 45, 50},
        {"launch argument over file", "75", std::nullopt, 45, "75"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old instance goes before the files do, so the store() below is created from this
        // case's files alone.
        forgetProcessState();
        ns::removeItem(home_ + "/Library/Preferences");
        writeInitialDefaults({{"countInterval", 30}});
        // The store drops the -CV prefix, so -CVcountInterval 75 becomes the key countInterval.
        setArguments(c.launch ? std::vector<std::string>{"-CVcountInterval", *c.launch} : std::vector<std::string>{});
        if (c.file) writeSettings({{"countInterval", *c.file}});
        if (c.sharedFile) writePreferences("pellmar.pluginSuite.plist", {{"countInterval", *c.sharedFile}});
        EXPECT_EQ(store().objectForKey("countInterval"), c.expected);
        // The kind is pinned too: the launch argument must come back as the text "75", while the
        // files and the initial values give numbers.
        EXPECT_EQ(store().objectForKey("countInterval").kind(), c.expected.kind());
    }

    // A memory-only value hides the stored one until it is removed.
    forgetProcessState();
    // The last table case left 75 on the command line, and that layer would hide the memory-only
    // 90.
    setArguments({});
    ns::removeItem(preferencesPath("pellmar.pluginSuite.plist"));
    writeSettings({{"countInterval", 45}});
    store().setVolatileDefault(90, "countInterval");
    EXPECT_EQ(store().integerForKey("countInterval"), 90);
    // A null value deletes the memory-only entry, which lets the 45 in the file show through
    // again.
    store().setVolatileDefault(ns::Value(), "countInterval");
    EXPECT_EQ(store().integerForKey("countInterval"), 45);
}

TEST_F(CVDefaultsTest, BooleansReadLikeThePlatform) {
    struct Case {
        const char* text;
        bool expected;
    };
    // A leading space and a number other than 1 still read as true, as " 12" shows; empty text is
    // false.
    const Case cases[] = {{"YES", true}, {"1", true},  {"yes", true}, {"true", true}, {" 12", true},
                          {"NO", false}, {"0", false}, {"", false},   {"no", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        forgetProcessState();
        setArguments({"-CVlogSQLUpdates", c.text});
        EXPECT_EQ(store().boolForKey("logSQLUpdates"), c.expected);
    }
    forgetProcessState();
    setArguments({});
    // Stored numbers and booleans both read as booleans. For integers the leading digits count, so
    // "12abc" gives 12, and a missing key gives 0.
    writeSettings({{"flagAsNumber", 1}, {"flagAsBool", true}, {"count", "12abc"}});
    EXPECT_TRUE(store().boolForKey("flagAsNumber"));
    EXPECT_TRUE(store().boolForKey("flagAsBool"));
    EXPECT_FALSE(store().boolForKey("missing"));
    EXPECT_EQ(store().integerForKey("count"), 12);
    EXPECT_EQ(store().integerForKey("missing"), 0);
}

// The shipped initial alarm times are texts; older settings files hold minutes after midnight.
TEST_F(CVDefaultsTest, AlarmTimesReadAsTimesOfDay) {
    // The fallback 12:00 differs from both expected results, 8:00 from the bundle's initial values
    // and 9:00 from the file, so using it by mistake would fail the test.
    for (const char* key : {"defaultAlarmTime", "notificationAlarmTime"}) {
        SCOPED_TRACE(key);
        forgetProcessState();
        ns::removeItem(home_ + "/Library/Preferences");
        CVTimeOfDay initial = CVTimeOfDayForKey(key, "12:00");
        EXPECT_EQ(initial.hour, 8);
        EXPECT_EQ(initial.minute, 0);

        forgetProcessState();
        // 540 minutes are 540 / 60 = 9 hours with 0 minutes left over.
        writeSettings({{key, 540}});
        CVTimeOfDay stored = CVTimeOfDayForKey(key, "12:00");
        EXPECT_EQ(stored.hour, 9);
        EXPECT_EQ(stored.minute, 0);
    }
}

TEST_F(CVDefaultsTest, LaunchArgumentLayer) {
    // The number 1202 has to be found between the # and the underscore. It selects its row of the
    // table below, while row 99 must stay unused.
    setBranch("bugs/#1202_list-sort");
    writeResource("bugLogKeys.json", R"({"1202": ["logSearches"], "99": ["logDataReads"]})");
    setArguments({"-CVlogSQLUpdates", "YES", "-AppleLanguages", "en", "-CVdangling"});
    // The file says false for both keys, so the YES values seen below cannot come from it.
    writeSettings({{"logSQLUpdates", false}, {"logSearches", false}});

    ns::Dictionary layer = store().launchArguments();
    EXPECT_EQ(layer["logSQLUpdates"], ns::Value("YES"));  // verbatim text, whatever the file says
    EXPECT_TRUE(store().boolForKey("logSQLUpdates"));
    EXPECT_EQ(layer["AppleLanguages"], ns::Value("en"));  // other arguments under their own names
    EXPECT_EQ(layer.count("dangling"), 0u);               // no value after the last flag
    EXPECT_EQ(layer["logSearches"], ns::Value("YES"));    // this build's bug lists it
    EXPECT_EQ(layer.count("logDataReads"), 0u);
    EXPECT_EQ(store().logKeysForCurrentBranch(), std::vector<std::string>{"logSearches"});
}

TEST_F(CVDefaultsTest, BrokenBranchLogKeyTableAddsNothing) {
    // The branch carries a bug number so that the table is consulted. Its text is not valid JSON,
    // which must end in an empty list and a log entry.
    setBranch("bugs/1202_x");
    writeResource("bugLogKeys.json", "{not json");
    EXPECT_TRUE(store().logKeysForCurrentBranch().empty());
    const bool logged = cvtest::logged("jsonReadError");
    EXPECT_TRUE(logged);
}

TEST_F(CVDefaultsTest, FirstLaunchWritesEveryInitialValueAndTheIdentifier) {
    writeInitialDefaults(
        {{"countInterval", 30}, {"colorPriorities", ns::Array{ns::Dictionary{{"Key", "PROJECT"}, {"Enabled", true}}}}});
    // Creating the store is the whole action here: with no settings file present, it writes one
    // from the initial values and adds an identifier.
    store();
    ns::Dictionary written = readSettings();
    EXPECT_EQ(written["countInterval"], ns::Value(30));
    EXPECT_EQ(written["colorPriorities"].count(), 1u);
    std::string uuid = written["corvaneComputerUUID"].stringValue();
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(uuid.size(), 36u);
    auto identifierFile = ns::readPropertyListFile(home_ + "/Library/Mail/Quenbry/CorvaneUUID");
    ASSERT_TRUE(identifierFile);
    // Comparing the whole file also shows that it holds nothing besides the identifier.
    EXPECT_EQ(*identifierFile, ns::Value(ns::Dictionary{{"corvaneComputerUUID", uuid}}));

    // Losing the settings file does not change this computer's identifier.
    ASSERT_TRUE(ns::removeItem(settingsPath()));
    // The living store could answer from memory. A new one has to recover the identifier from the
    // separate file, and it writes it back to the settings, as the last check shows.
    forgetProcessState();
    EXPECT_EQ(store().stringForKey("corvaneComputerUUID"), uuid);
    EXPECT_EQ(readSettings()["corvaneComputerUUID"], ns::Value(uuid));
}

TEST_F(CVDefaultsTest, MigrationsAtCreation) {
    auto entry = [](const char* key) { return ns::Value(ns::Dictionary{{"Key", key}, {"Enabled", true}}); };
    // The order differs from the converted lists expected below, so a conversion can't be mistaken
    // for the initial list.
    const ns::Array initialList{entry("TICKLE_DATE"), entry("IMPORTANCE"), entry("MESSAGE_COLOR"), entry("PROJECT")};
    struct Case {
        const char* name;
        ns::Dictionary stored;
        ns::Dictionary expected;  // entries the file must hold afterwards
        std::vector<std::string> gone;
    };
    // Old names map to new keys as Project to PROJECT, DueDate to TICKLE_DATE, Priority to
    // IMPORTANCE and Message Color to MESSAGE_COLOR, and the position in the old list carries
    // over. Two names out of four count as too short. The event setting changes its sense with its
    // name, so exclude true becomes include 0 and exclude "NO" becomes include 1.
    const Case cases[] = {
        {"named list, too short: the initial list replaces it",
         {{"corvaneColorPriority", ns::Array{"Project", "DueDate"}}},
         {{"colorPriorities", initialList}},
         {"corvaneColorPriority"}},
        {"named list, complete: converted in its order",
         {{"corvaneColorPriority", ns::Array{"Project", "DueDate", "Priority", "Message Color"}}},
         {{"colorPriorities",
           ns::Array{entry("PROJECT"), entry("TICKLE_DATE"), entry("IMPORTANCE"), entry("MESSAGE_COLOR")}}},
         {"corvaneColorPriority"}},
        {"keyed list wins over the named one",
         {{"corvaneColorPriority", ns::Array{"Project", "DueDate", "Priority", "Message Color"}},
          {"colorPriority", ns::Array{"MESSAGE_COLOR", "PROJECT", "IMPORTANCE", "TICKLE_DATE"}}},
         {{"colorPriorities",
           ns::Array{entry("MESSAGE_COLOR"), entry("PROJECT"), entry("IMPORTANCE"), entry("TICKLE_DATE")}}},
         {"corvaneColorPriority", "colorPriority"}},
        {"missing list: the initial one", {}, {{"colorPriorities", initialList}}, {}},
        {"exclude events YES",
         {{"excludeEventsFromDueDateQueries", true}},
         {{"includeEventsInDueDateQueries", 0}},
         {"excludeEventsFromDueDateQueries"}},
        {"exclude events NO",
         {{"excludeEventsFromDueDateQueries", "NO"}},
         {{"includeEventsInDueDateQueries", 1}},
         {"excludeEventsFromDueDateQueries"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forgetProcessState();
        // The initial include value is 1, so the 0 expected for exclude YES must come from the
        // conversion.
        writeInitialDefaults({{"colorPriorities", initialList}, {"includeEventsInDueDateQueries", 1}});
        // The old file has to be in place before the store is created, because the migrations run
        // at that moment.
        writeSettings(c.stored);
        store();
        ns::Dictionary file = readSettings();
        for (const auto& [key, value] : c.expected) {
            EXPECT_EQ(file[key], value) << key;
            // The running store must agree with the file, so a migration that changed the disk
            // alone would fail here.
            EXPECT_EQ(store().objectForKey(key), value) << key;
        }
        for (const std::string& key : c.gone) EXPECT_EQ(file.count(key), 0u) << key;
    }
}

TEST_F(CVDefaultsTest, WritePostsTheChangeAndWritesTheFile) {
    writeSettings({{"persistWindow", false}, {"keep", "me"}});
    // Created before the recording starts, so that nothing posted during creation enters the
    // count.
    store();
    recordChanges();

    store().setBool(true, "persistWindow");
    // No run loop is needed: a write on the main thread posts its notice before it returns.
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0], (ns::Dictionary{{"persistWindow", true}}));
    EXPECT_EQ(readSettings()["persistWindow"], ns::Value(true));
    EXPECT_EQ(readSettings()["keep"], ns::Value("me"));

    // The same value again: the file is written, nothing is announced.
    store().setBool(true, "persistWindow");
    EXPECT_EQ(changes_.size(), 1u);

    // A change that another process made since our last read survives our write.
    ns::Dictionary outside = readSettings();
    // The test clock stands still, so a copy cached by the store would still count as fresh. The
    // key survives because a write takes the file again before it merges its own change.
    outside["fromHelper"] = "kept";
    writeSettings(outside);
    store().setObject("x", "other");
    EXPECT_EQ(readSettings()["fromHelper"], ns::Value("kept"));
    // Drops the notice posted for "other", so that the quiet removal below can be checked against
    // an empty list.
    changes_.clear();

    // Removal through a null value: quiet. Through the null marker of a dictionary: announced.
    store().setObject(ns::Value(), "other");
    EXPECT_EQ(readSettings().count("other"), 0u);
    EXPECT_TRUE(changes_.empty());
    // Both changes travel in one notice, and the null in it tells observers that the key was
    // removed.
    store().setDefaultsInDictionary({{"keep", ns::Value()}, {"countInterval", 5}});
    EXPECT_EQ(readSettings().count("keep"), 0u);
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0], (ns::Dictionary{{"keep", ns::Value()}, {"countInterval", 5}}));
}

// Another process rewrites the file whole under the settings lock; a write of ours that comes
// meanwhile waits for it and keeps its key, instead of replacing the file with what it read before.
TEST_F(CVDefaultsTest, AWriteWaitsForTheSettingsLockOfAnotherWriter) {
    // Creates the store and its file before the fork, so the child inherits a ready store and the
    // file already has a key to preserve.
    store().setObject("1", "first");
    const std::string path = *CVDefaults::settingsFilePath();
    cvtest::Gate release;
    std::atomic<bool> held{false};
    // The lock needs a holder while this thread forks and watches, hence the extra thread, which
    // keeps it until the gate opens.
    std::thread holder([&] {
        CVSettingsFileLock lock(path);  // as the update helper would hold it
        held = true;
        release.wait();
    });
    while (!held) std::this_thread::yield();
    // Taken while the lock is held, so it has "first" but not the child's key. Writing it back
    // replaces the whole file, and the child's key would be lost if the child had written before
    // that.
    ns::Dictionary theirs = readSettings();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, 0 when it reads its own key back. It leaves by
    // _exit, which skips the fixture's TearDown and so keeps the home that the parent is still
    // using.
    if (child == 0) {
        store().setObject("2", "child");
        ::_exit(readSettings()["child"] == ns::Value("2") ? 0 : 1);
    }
    // The child's write waits on the lock: /proc/locks shows a blocked lock ("->") of its process.
    auto childWaits = [child] {
        const auto locks = ns::readFile("/proc/locks");
        // The space after the process number ends the match there, so that 12 does not match 123.
        return locks && locks->find("-> FLOCK  ADVISORY  WRITE " + std::to_string(child) + " ") != std::string::npos;
    };
    // The result is dropped because the next line asks again and reports. The bound keeps a child
    // that never blocks from hanging the test.
    ns::RunLoop::main().runUntil(childWaits, 60);
    EXPECT_TRUE(childWaits());
    // The child is waiting by now, so this rewrite falls between its attempt to write and its turn
    // at the lock.
    theirs["parent"] = "3";
    writeSettings(theirs);
    // Opened after the rewrite, so that the child reads the new file, and before the join, since
    // the holder can't end while the gate is shut.
    release.open();
    holder.join();
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED comes first because the exit status has a meaning just for a normal exit, not for
    // a child ended by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const ns::Dictionary stored = readSettings();
    // One key comes from before the fork, one from the rewrite under the lock and one from the
    // child. Finding all three shows that neither writer undid the other's work.
    EXPECT_EQ(stored.at("first"), ns::Value("1"));
    EXPECT_EQ(stored.at("parent"), ns::Value("3"));
    EXPECT_EQ(stored.at("child"), ns::Value("2"));
}

TEST_F(CVDefaultsTest, ChangesAreLoggedWhenTheFileAsksForIt) {
    // The switch is itself an ordinary key in the file, and the text "YES" is enough to turn it
    // on.
    writeSettings({{"logPreferenceChanges", "YES"}});
    store().setObject("yyyy", "dateFormat");
    const bool logged = cvtest::logged("[logPreferenceChanges] default changed dateFormat \"yyyy\"");
    EXPECT_TRUE(logged);
}

TEST_F(CVDefaultsTest, HostSettingsAreReadApart) {
    writePreferences("com.apple.mail.plist", {{"NSFontSize", 13}});
    // The same key has different values in the two files, so a mix-up between them would show.
    writeSettings({{"NSFontSize", 99}});
    EXPECT_EQ(store().mailDefaultForKey("NSFontSize"), ns::Value(13));
    EXPECT_EQ(store().objectForKey("NSFontSize"), ns::Value(99));
}

TEST_F(CVDefaultsTest, WritesFromOtherThreadsRunOnTheMainThread) {
    store();
    recordChanges();
    std::atomic<bool> sawOldValue{false};
    auto worker = ns::Thread::detach("writer", [&] {
        CVDefaults::sharedDefaults().setObject("late", "threadKey");
        // The write is still queued, as the main thread is blocked in join() below; the worker
        // therefore reads null for its own key.
        sawOldValue = CVDefaults::sharedDefaults().objectForKey("threadKey").isNull();
    });
    worker->join();
    EXPECT_TRUE(sawOldValue);
    EXPECT_TRUE(changes_.empty());
    // Running the main loop lets the queued write happen, and its notice arrives with it.
    ASSERT_TRUE(runUntil([&] { return !changes_.empty(); }));
    EXPECT_EQ(readSettings()["threadKey"], ns::Value("late"));
}

TEST_F(CVDefaultsTest, WritingUnderAMemoryOnlyValueChangesOnlyTheFile) {
    store().setVolatileDefault("memory", "traceGmailIDs");
    store().setObject("disk", "traceGmailIDs");
    EXPECT_EQ(readSettings()["traceGmailIDs"], ns::Value("disk"));
    EXPECT_EQ(store().objectForKey("traceGmailIDs"), ns::Value("memory"));
    // The memory-only layer is passed over here and the file's value is given. A key without a
    // value is left out rather than mapped to null.
    EXPECT_EQ(store().defaultsForKeys({"traceGmailIDs", "absent"}), (ns::Dictionary{{"traceGmailIDs", "disk"}}));
}

// Readers on hot paths keep values until the generation moves: it must move whenever the file may
// be taken again, not only once it has been.
TEST_F(CVDefaultsTest, FileCacheIsFreshForFiveSeconds) {
    writeSettings({{"dateFormat", "old"}});
    // This read fills the cache and starts its five seconds.
    EXPECT_EQ(store().stringForKey("dateFormat"), "old");
    writeSettings({{"dateFormat", "new"}});  // another process writes
    // At 4.9 seconds the cache still counts, so the old text and an unchanged generation are right
    // although the file is newer.
    ns::Clock::advanceForTesting(4.9);
    const uint64_t fresh = CVDefaults::generation();
    EXPECT_EQ(store().stringForKey("dateFormat"), "old");
    EXPECT_EQ(CVDefaults::generation(), fresh);
    store().resetCache();
    // The generation has moved at the reset itself, before the next read, so that readers holding
    // a value ask again.
    EXPECT_NE(CVDefaults::generation(), fresh);
    EXPECT_EQ(store().stringForKey("dateFormat"), "new");
    writeSettings({{"dateFormat", "newer"}});
    // The age counts from the read after the reset, so it takes another 5.1 seconds to make the
    // cache stale.
    ns::Clock::advanceForTesting(5.1);
    // Taken before the read, which must move the generation as it takes the file again.
    const uint64_t stale = CVDefaults::generation();
    EXPECT_EQ(store().stringForKey("dateFormat"), "newer");
    EXPECT_NE(CVDefaults::generation(), stale);
}

// The settings asked per message keep their values per thread, per key, and follow every change
// made through the store at once: a write, a memory-only value, its removal.
TEST_F(CVDefaultsTest, KeptSettingsFollowTheStoreAtOnce) {
    // These first reads leave false and the empty text as kept values, so the later checks show
    // that kept values are replaced.
    EXPECT_FALSE(CVKeptBoolForKey("strictFinderTagIndexing"));
    EXPECT_EQ(CVKeptStringForKey("subjectTracePrefix"), "");
    store().setBool(true, "strictFinderTagIndexing");
    store().setObject("Trace:", "subjectTracePrefix");
    EXPECT_TRUE(CVKeptBoolForKey("strictFinderTagIndexing"));
    EXPECT_EQ(CVKeptStringForKey("subjectTracePrefix"), "Trace:");
    EXPECT_FALSE(CVKeptBoolForKey("skipSpotlightImport"));  // another key, kept apart
    store().setVolatileDefault(ns::Value(false), "strictFinderTagIndexing");
    store().setVolatileDefault(ns::Value("Memory:"), "subjectTracePrefix");
    EXPECT_FALSE(CVKeptBoolForKey("strictFinderTagIndexing"));
    EXPECT_EQ(CVKeptStringForKey("subjectTracePrefix"), "Memory:");
    // Removing the memory-only values must bring back the stored ones, although neither the file
    // nor the clock has changed in between.
    store().setVolatileDefault(ns::Value(), "strictFinderTagIndexing");
    store().setVolatileDefault(ns::Value(), "subjectTracePrefix");
    EXPECT_TRUE(CVKeptBoolForKey("strictFinderTagIndexing"));
    EXPECT_EQ(CVKeptStringForKey("subjectTracePrefix"), "Trace:");
}

TEST_F(CVDefaultsTest, RelayKeysStartTheHelperOrNotifyIt) {
    std::string record = home_ + "/launcher-args";
    installRecordingLauncher(record);
    // Of these three, the two log switches are passed on to the helper; countInterval must be left
    // out.
    setArguments({"-CVlogSQLUpdates", "YES", "-CVcountInterval", "3", "-CVLogFinderTags", "1"});
    store();

    // Not a relay key: neither start nor notice.
    store().setObject("x", "dateFormat");
    // A relay key while the helper does not run: the helper is started with the log switches.
    store().setObject("/sync", "syncFolderPath");
    // The launcher runs in its own process and moves the finished record into place, so the file
    // is complete once it exists.
    ASSERT_TRUE(runUntil([&] { return ns::fileExists(record); }));
    EXPECT_EQ(lines(*ns::readFile(record)),
              (std::vector<std::string>{"relaunch", "-LogFinderTags", "1", "-logSQLUpdates", "YES"}));
    // Cleared so that a second start of the helper would show as a new record.
    ASSERT_TRUE(ns::removeItem(record));

    // While the helper runs: a distributed notice instead.
    ASSERT_TRUE(appkit::Workspace::registerRunningApplication(kCVHelperBundleIdentifier));
    EXPECT_TRUE(store().isHelperAppActive());
    // A separate center object plays the helper's receiving end of the distributed notice.
    ns::DistributedNotificationCenter helperSide;
    std::atomic<int> notices{0};
    helperSide.addObserver(kCorvanePreferencesDidChange, [&](const ns::Notification&) { ++notices; });
    // Differs from the "/sync" stored before, so that the write counts as a change.
    store().setObject("/elsewhere", "syncFolderPath");
    ASSERT_TRUE(runUntil([&] { return notices > 0; }));
    EXPECT_FALSE(ns::fileExists(record));
}

TEST_F(CVDefaultsTest, SettingValuesNeverReachAShell) {
    std::string record = home_ + "/launcher-args";
    installRecordingLauncher(record);
    std::string marker = home_ + "/pwned";
    // The value holds a command separator, quotes and a command substitution; a shell that
    // interpreted it would create the marker file.
    setArguments({"-CVlogSQLUpdates", "YES; touch '" + marker + "' $(touch '" + marker + "')"});
    auto task = CVLaunchCorvaneHelper();
    ASSERT_TRUE(task);
    task->waitUntilExit();
    ASSERT_TRUE(runUntil([&] { return ns::fileExists(record); }));
    // The record has "relaunch", the switch name and then its value, so index 2 is the text as the
    // script received it.
    EXPECT_EQ(lines(*ns::readFile(record))[2], "YES; touch '" + marker + "' $(touch '" + marker + "')");
    EXPECT_FALSE(ns::fileExists(marker));
}

TEST_F(CVDefaultsTest, LaunchingWithoutTheScriptIsReported) {
    // The temporary home starts without a launcher script, so the call must give null and log the
    // reason.
    EXPECT_EQ(CVLaunchCorvaneHelper(), nullptr);
    const bool logged = cvtest::logged("Couldn't Launch CorvaneHelper");
    EXPECT_TRUE(logged);
}

TEST_F(CVDefaultsTest, LogKeysAreStoredInLowerCase) {
    // The key is stored as "logsqlupdates", with the prefix added. Lookups compare exactly, so a
    // caller has to pass the lower-case form.
    store().addLogKey("SQLUpdates");
    EXPECT_TRUE(store().shouldLogForKey("logsqlupdates"));
    EXPECT_FALSE(store().shouldLogForKey("logSQLUpdates"));
    store().removeLogKey("sqlupdates");
    EXPECT_FALSE(store().shouldLogForKey("logsqlupdates"));
}

TEST_F(CVDefaultsTest, FetchConsoleLogReadsOnlyThisRunsAnswer) {
    // No launcher: nothing.
    EXPECT_FALSE(store().fetchConsoleLog());

    // The script writes its answer into the file named by its third argument.
    installLauncher("[ \"$1\" = consoleLog ] && printf 'console text' > \"$3\"");
    EXPECT_EQ(store().fetchConsoleLog(), std::optional<std::string>("console text"));

    // A failing script gives nothing, even when an earlier answer lies in the temporary folder.
    ASSERT_TRUE(ns::writeFileAtomically(ns::temporaryDirectory() + "/MailConsole.log", "stale"));
    // The script exits with 3 and writes nothing, so the planted "stale" must not be taken for its
    // answer.
    installLauncher("exit 3");
    EXPECT_FALSE(store().fetchConsoleLog());
    ns::removeItem(ns::temporaryDirectory() + "/MailConsole.log");
}

TEST_F(CVDefaultsTest, KeyObserverSeesWillAndDidForChangedKeysOnly) {
    // Key "a" already holds 1, so the dictionary below changes just "b", and the unchanged key
    // must cause neither call.
    writeSettings({{"a", 1}});
    std::vector<std::string> seen;
    // The flag is false in the call before the change and true in the one after it.
    store().setKeyObserver([&](const std::string& key, bool did) { seen.push_back((did ? "did " : "will ") + key); });
    store().setDefaultsInDictionary({{"a", 1}, {"b", 2}});
    EXPECT_EQ(seen, (std::vector<std::string>{"will b", "did b"}));
}

}  // namespace
