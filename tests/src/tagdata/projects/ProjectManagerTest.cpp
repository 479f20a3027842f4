// The project manager: where its list comes from, how edits replace it and reach the files, the
// colours it answers, the external task applications' lists and the project pop-up menu.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/appkit/Menu.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCWorkerThread.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CVSettingSyncPush.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/ProjectManager.h"
#include "tests/src/tagdata/ListFileTestSupport.h"

namespace {

using namespace listfiletest;

ns::Value project(const std::string& title, const char* color = nullptr) {
    ns::Dictionary d{{"title", title}};
    if (color) d["color"] = color;
    return ns::Value(d);
}

std::string external(const char* file) { return CVexternalProjectPathCreateIfNeeded() + "/" + file; }

class ProjectManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once per process. The clock is fixed before the manager starts, so whatever times
        // it notes come from the test clock.
        static const bool started = [] {
            ns::Thread::markMainThread();
            ns::Clock::setNowForTesting(ns::Date{5000});  // only ever moved forward from here
            TemporaryHome startup;
            const bool ready = pm().waitForInitialization();
            settle();
            return ready;
        }();
        ASSERT_TRUE(started);
    }
    void SetUp() override {
        home = std::make_unique<TemporaryHome>();
        CVServices::resetAllForTesting();
        // Stands in for the real push: it records the ids and completes at once with no error and
        // an empty answer. The completion may be empty, hence the check before the call.
        CVTagDataServicesSlot().install(
            {.settingSyncPusher = [this](const std::vector<std::string>& ids, CVSettingSyncCompletion done) {
                pushes.push_back(ids);
                if (done) done(std::nullopt, {});
            }});
        pm().setSuspendFileWrites(true);  // the set-up of a test writes nothing
        // Gives each test an empty list to start from, since the shared manager still holds the
        // list of the test before.
        pm().setAllProjects(ns::Array{});
        pm().setSuspendFileWrites(false);
        pm().evictColorCache();
        // Makes the next menu build read the external lists again; otherwise the one-minute limit
        // could carry names over from an earlier test.
        pm().externalProjectsDidChange();
        mail::MCWorkerThread::clearCompletedTaskNames();
        notices = 0;
        // Registered last, so that the change of list made by the set-up itself is not counted in
        // notices.
        observer = ns::ScopedObserver(ns::NotificationCenter::defaultCenter(),
                                      ns::NotificationCenter::defaultCenter().addObserver(
                                          kCVProjectListWasModified, [this](const ns::Notification& note) {
                                              ++notices;
                                              lastNoticeList = note.userInfo.at(kCVProjectArrayKey);
                                          }));
    }
    void TearDown() override {
        // The observer goes first because its block writes to this fixture, and the settling that
        // follows may run work that posts. The pusher also captures the fixture and is dropped
        // before the home.
        observer.reset();
        settle();
        CVServices::resetAllForTesting();
        home.reset();
    }
    static void settle() {
        ns::RunLoop::main().runUntilIdle();
        mail::MCWorkerThread::waitUntilIdle();
    }
    // Work queued for the old home ends before that home goes. The explicit reset matters too: a
    // plain assignment would construct the new home while the old one still existed.
    void freshHome() {
        settle();
        home.reset();
        home = std::make_unique<TemporaryHome>();
    }
    static ProjectManager& pm() { return ProjectManager::sharedInstance(); }

    std::unique_ptr<TemporaryHome> home;
    std::vector<std::vector<std::string>> pushes;
    int notices = 0;
    ns::Value lastNoticeList;
    ns::ScopedObserver observer;
};

// Each case arranges files in a home of its own, loads, and checks three things: the titles, a
// single notice, and the copy written back to the local file.
TEST_F(ProjectManagerTest, LoadTakesTheFirstCopyThatReadsAsAnArray) {
    struct Case {
        const char* name;
        std::function<void(TemporaryHome&)> arrange;
        std::vector<std::string> expected;
    };
    // A function rather than a string, so the path is asked for after freshHome has put the case's
    // own home in place.
    const auto local = [] { return *ProjectManager::localFilePath(); };
    const std::vector<Case> cases{
        {"nothing: the initial list", [](auto&) {}, {"Home", "Office", "Travel"}},
        {"the sync copy comes first whatever the sync setting",
         [&](auto&) {
             // Both copies exist here, so the result shows precedence and not merely that the sync
             // copy can be read.
             writePlist(*ProjectManager::syncFilePath(), ns::Array{project("Synced")});
             writePlist(local(), ns::Array{project("Local")});
         },
         {"Synced"}},
        {"then the local file", [&](auto&) { writePlist(local(), ns::Array{project("Local")}); }, {"Local"}},
        {"a local file that is no array: the backup",
         [&](auto&) {
             // The file is there and is a valid property list, but its root is a dictionary, so
             // the load moves on to the backup.
             writePlist(local(), project("x"));
             writePlist(local() + ".backup", ns::Array{project("Backup")});
         },
         {"Backup"}},
        {"no copy and no initial resource: none",
         [](auto& h) { ns::removeItem(h.resource("InitialProjects.plist")); },
         {}},
    };
    for (const auto& c : cases) {
        freshHome();
        c.arrange(*home);
        notices = 0;
        pm().readProjectsFromDisk();
        EXPECT_EQ(pm().preferredProjects(), c.expected) << c.name;
        EXPECT_EQ(notices, 1) << c.name << ": a load after the first is announced";
        // The write back happens on the worker, so the file can be compared only after settling.
        settle();
        const auto written = readPlist(ProjectManager::localFilePath());
        ASSERT_TRUE(written) << c.name << ": and written back";
        EXPECT_EQ(*written, ns::Value(pm().allProjects())) << c.name;
    }
    // Relies on the order of the table: the last case leaves the manager with no projects.
    EXPECT_FALSE(pm().hasProjectList());
}

TEST_F(ProjectManagerTest, EditsReplaceTheListAndReachTheFile) {
    // The two titles differ only in case, which lets the test show that marking and removing
    // compare titles exactly.
    pm().setAllProjects(ns::Array{project("Work", "0 0 255 100"), project("work")});
    settle();
    const ns::Array before = pm().allProjects();
    notices = 0;

    pm().addPreferredProject("Work");
    EXPECT_EQ(notices, 1);
    // Marking adds the "preferred" key and keeps the entry's other keys, here the colour.
    ns::Array expected{ns::Value(ns::Dictionary{{"title", "Work"}, {"color", "0 0 255 100"}, {"preferred", true}}),
                       project("work")};
    EXPECT_EQ(pm().allProjects(), expected) << "only the exact title is marked";
    EXPECT_EQ(lastNoticeList, ns::Value(expected));
    settle();
    EXPECT_EQ(*readPlist(ProjectManager::localFilePath()), ns::Value(expected)) << "marking reaches the file too";

    // No entry has this title, so one is appended at the end. It does not get the "preferred" key
    // that marking gave to "Work".
    pm().addPreferredProject("New");
    expected.push_back(project("New"));
    EXPECT_EQ(pm().allProjects(), expected) << "a new entry holds only its title";

    notices = 0;
    pm().removePreferredProject("WORK");
    EXPECT_EQ(notices, 0) << "no entry has exactly that title";
    pm().removePreferredProject("work");
    EXPECT_EQ(notices, 1);
    // "New" is listed although it carries no "preferred" key, so the answer is the titles of the
    // whole list in order.
    EXPECT_EQ(pm().preferredProjects(), (std::vector<std::string>{"Work", "New"}));
}

TEST_F(ProjectManagerTest, ColoursOfProjects) {
    // Colour text holds red, green and blue from 0 to 255 and then alpha from 0 to 100, so "0 0
    // 255 100" becomes (0, 0, 1, 1). White, text with too few numbers and empty text all answer no
    // colour.
    pm().setAllProjects(ns::Array{project("Blue", "0 0 255 100"), project("White", "255 255 255 100"),
                                  project("Short", "12 34"), project("Empty", ""), project("None")});
    struct Case {
        const char* title;
        std::optional<ns::Color> expected;
    };
    // "BLUE" finds nothing because this lookup compares the title exactly, unlike setColor, which
    // ignores case.
    for (const auto& c : std::vector<Case>{{"Blue", ns::Color::calibratedRGB(0, 0, 1, 1)},
                                           {"BLUE", std::nullopt},
                                           {"White", std::nullopt},
                                           {"Short", std::nullopt},
                                           {"Empty", std::nullopt},
                                           {"None", std::nullopt},
                                           {"Missing", std::nullopt},
                                           {"", std::nullopt}})
        EXPECT_EQ(pm().colorForProject(c.title), c.expected) << c.title;
    // Calls the free function, not the manager's method; it has no colour to give until the
    // installation below connects it to the manager.
    EXPECT_EQ(colorForProject("Blue"), std::nullopt) << "nothing installed yet";
    CVInstallSaveRoad();
    EXPECT_EQ(colorForProject("Blue"), ns::Color::calibratedRGB(0, 0, 1, 1))
        << "once installed, the colour functions ask the manager";
}

TEST_F(ProjectManagerTest, SettingAColourChangesEveryEntryOfTheTitleInAnyCase) {
    pm().setAllProjects(ns::Array{project("Work"), project("Home", "0 255 0 100"), project("WORK")});
    notices = 0;
    const auto red = ns::Color::calibratedRGB(1, 0, 0, 1);
    // The lower-case title matches both "Work" and "WORK". The two entries change in one
    // replacement of the list, hence a single notice.
    pm().setColor(red, "work");
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(pm().allProjects(), (ns::Array{project("Work", "255 0 0 100"), project("Home", "0 255 0 100"),
                                             project("WORK", "255 0 0 100")}));
    // No entry is titled exactly "work" and lookups respect case, so this answer can come only
    // from the colour cache.
    EXPECT_EQ(pm().colorForProject("work"), red) << "cached under the title as written";

    // Removing a colour is remembered by the cache alone: the lookup answers none while the entry
    // still says "0 255 0 100". Evicting the cache would let the entry's text answer again.
    pm().setColor(std::nullopt, "Home");
    EXPECT_EQ(pm().colorForProject("Home"), std::nullopt);
    EXPECT_EQ(pm().allProjects()[1]["color"], ns::Value("0 255 0 100")) << "the entry keeps its colour text";

    notices = 0;
    // Without a matching entry the list stays as it is and nothing is announced, yet the colour is
    // kept and answered for that title.
    pm().setColor(red, "Elsewhere");
    EXPECT_EQ(notices, 0);
    EXPECT_EQ(pm().colorForProject("Elsewhere"), red);
}

TEST_F(ProjectManagerTest, AWriteOfAnUnchangedListOnlyRefreshesTheBackup) {
    const ns::Array list{project("A")};
    const std::string local = *ProjectManager::localFilePath();
    // File and memory are given the same list, with writes suspended so that no queued save gets
    // in before the synchronous one.
    writePlist(local, list);
    pm().setSuspendFileWrites(true);
    pm().setAllProjects(list);
    pm().setSuspendFileWrites(false);
    pm().synchronouslyWriteProjectsToDisk();
    EXPECT_TRUE(ns::fileExists(local + ".backup"));
    EXPECT_FALSE(ns::fileExists(*ProjectManager::syncFilePath()));
    EXPECT_FALSE(ns::fileExists(*ProjectManager::syncBackupFilePath()));
    EXPECT_TRUE(pushes.empty());

    set("settingsSyncMethod", 2);
    pm().setSuspendFileWrites(true);
    // Now the list differs from the file and folder sync is on, so the write reaches all the
    // copies and asks for a push.
    pm().setAllProjects(ns::Array{project("A"), project("B")});
    pm().setSuspendFileWrites(false);
    pm().synchronouslyWriteProjectsToDisk();
    // The backup receives what the local file held before this write, the single entry "A", while
    // the other three files get both entries.
    EXPECT_EQ(*readPlist(local + ".backup"), ns::Value(list));
    for (const auto& path : {local, *ProjectManager::syncFilePath(), *ProjectManager::syncBackupFilePath()})
        EXPECT_EQ(readPlist(path)->asArray().size(), 2u) << path;
    // Exactly one push in the whole test, so the first write asked for none.
    EXPECT_EQ(pushes, (std::vector<std::vector<std::string>>{{"projects"}}));
}

TEST_F(ProjectManagerTest, ADragReorderWritesOnceWhenItEnds) {
    // Until projectsDidReorder, each new list is still announced but its save is held back.
    pm().projectsWillReorder();
    pm().setAllProjects(ns::Array{project("B"), project("A")});
    pm().setAllProjects(ns::Array{project("A"), project("B")});
    EXPECT_EQ(notices, 2);
    settle();
    // Settling first makes this conclusive: a save that had been queued would have completed by
    // now and be named here.
    EXPECT_TRUE(mail::MCWorkerThread::completedTaskNames().empty());
    pm().projectsDidReorder();
    settle();
    // Two lists were set, but one save runs, and it holds the last order, A then B.
    EXPECT_EQ(mail::MCWorkerThread::completedTaskNames(), std::vector<std::string>{"Saving projects…"});
    EXPECT_EQ(pm().preferredProjects(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(*readPlist(ProjectManager::localFilePath()), ns::Value(pm().allProjects()));
}

// One line per item: separators "---"; otherwise the title, "#tag" when not 0, ">action" when
// there is one, " (off)" when disabled.
std::vector<std::string> describe(const appkit::Menu& menu) {
    std::vector<std::string> lines;
    for (const auto& item : menu.itemArray()) {
        // A separator yields "---" alone; its other properties are left out of the comparison.
        if (item->isSeparatorItem()) {
            lines.push_back("---");
            continue;
        }
        std::string line = item->title();
        // Negative tags count as well: the item "None" with tag -1 reads "None#-1".
        if (item->tag() != 0) line += "#" + std::to_string(item->tag());
        if (!item->action().empty()) line += ">" + item->action();
        if (!item->isEnabled()) line += " (off)";
        lines.push_back(line);
    }
    return lines;
}

TEST_F(ProjectManagerTest, ProjectMenuItemSequences) {
    set("showOmniFocusProjects", true);
    set("showHitListProjects", true);
    // The empty name checks that the menu skips it while the cache behind the menu keeps it.
    writePlist(external(kCVOmniFocusProjectsFileName), ns::Array{"Plan", "", "Ship"});
    writePlist(external(kCVThingsProjectsFileName), ns::Array{"Things project"});  // setting off
    // This list's setting is on but it has no names, so not even its heading may appear.
    writePlist(external(kCVHitListProjectsFileName), ns::Array{});
    struct Case {
        const char* name;
        ns::Array projects;
        bool external, other;
        std::string current;
        std::vector<std::string> expected;
    };
    // The project titled "-" is shown as a separator, so these three entries read "Work", "---",
    // "Home".
    const ns::Array three{project("Work"), project("-"), project("Home")};
    const std::vector<Case> cases{
        {"an unknown current project comes first",
         three,
         false,
         true,
         "Elsewhere",
         {"Elsewhere", "---", "None#-1", "Other...#2>setOtherProject:", "---", "Work", "---", "Home"}},
        {"a known current project adds nothing",
         three,
         false,
         false,
         "Work",
         {"None#-1", "---", "Work", "---", "Home"}},
        {"no projects: no separator", {}, false, true, "", {"None#-1", "Other...#2>setOtherProject:"}},
        {"external sections: empty names skipped, a list that is off or empty adds nothing",
         ns::Array{project("Work")},
         true,
         false,
         "",
         {"None#-1", "---", "Work", "---", "OmniFocus Projects>dead: (off)", "Plan", "Ship"}},
    };
    for (const auto& c : cases) {
        pm().setAllProjects(c.projects);
        const auto menu = pm().projectMenuIncludingExternalProjects(c.external, c.other, c.current);
        EXPECT_EQ(describe(*menu), c.expected) << c.name;
        EXPECT_EQ(menu->title(), "");
    }
    // Left by the last case: the project titles followed by the external names as read, including
    // the empty one. Positions here therefore do not match positions in the menu, which also has
    // "None", separators and a heading.
    EXPECT_EQ(pm().projectCacheForMenu(), (std::vector<std::string>{"Work", "Plan", "", "Ship"}));
}

TEST_F(ProjectManagerTest, ProjectItemsShowASwatchBeforeTheTitle) {
    pm().setAllProjects(ns::Array{project("Work", "255 0 0 100"), project("Home")});
    const auto menu = pm().projectMenuIncludingExternalProjects(false, false, "");
    struct Case {
        const char* title;
        ns::Color swatch;
    };
    // "Home" has no colour but still gets a swatch, in opaque white.
    for (const auto& c : std::vector<Case>{{"Work", ns::Color::calibratedRGB(1, 0, 0, 1)},
                                           {"Home", ns::Color::deviceWhite(1.0, 1.0)}}) {
        const auto item = menu->itemWithTitle(c.title);
        ASSERT_TRUE(item && item->attributedTitle()) << c.title;
        const auto& text = *item->attributedTitle();
        // The first run is the single attachment character that carries the swatch, the second is
        // the title. Both need the same paragraph style, while the menu font is checked on the
        // title only.
        ASSERT_EQ(text.runs().size(), 2u);
        EXPECT_EQ(text.runs()[0].swatchAttachment, c.swatch) << c.title;
        EXPECT_EQ(text.string(), std::string(appkit::AttributedString::kAttachmentCharacter) + c.title);
        EXPECT_EQ(text.runs()[1].attributes.font, appkit::Font::menuFontOfSize(10));
        for (const auto& run : text.runs())
            EXPECT_EQ(run.attributes.paragraphStyle,
                      (appkit::ParagraphStyle{appkit::TextAlignment::Left, appkit::LineBreakMode::TruncatingTail}));
        // Tag 0 sets projects apart from "None" with -1 and "Other..." with 2.
        EXPECT_EQ(item->tag(), 0);
    }
}

TEST_F(ProjectManagerTest, MenuBuildsRereadExternalListsAtMostOnceAMinute) {
    set("showOmniFocusProjects", true);
    // Leaves only the external names: "None" drops out by its tag, the section heading because it
    // is disabled, and the set-up left no projects in the list.
    const auto names = [] {
        const auto menu = pm().projectMenuIncludingExternalProjects(true, false, "");
        std::vector<std::string> out;
        for (const auto& item : menu->itemArray())
            if (!item->isSeparatorItem() && item->tag() == 0 && item->isEnabled()) out.push_back(item->title());
        return out;
    };
    const auto write = [](const char* name) { writePlist(external(kCVOmniFocusProjectsFileName), ns::Array{name}); };
    write("First");
    EXPECT_EQ(names(), std::vector<std::string>{"First"});
    write("Second");
    EXPECT_EQ(names(), std::vector<std::string>{"First"}) << "within a minute the lists are not reread";
    // Lifts the limit at once, without any time having passed.
    pm().externalProjectsDidChange();
    EXPECT_EQ(names(), std::vector<std::string>{"Second"});
    write("Third");
    // One second beyond the minute. The test clock is moved instead of waiting, and the change
    // alone makes the next build read "Third".
    ns::Clock::advanceForTesting(61);
    EXPECT_EQ(names(), std::vector<std::string>{"Third"});

    set("showOmniFocusProjects", false);
    // The file still holds "Third", so the empty answer comes from the setting and not from
    // missing data.
    EXPECT_TRUE(ProjectManager::rereadOmniFocusProjects().empty()) << "a list whose setting is off is empty";
    set("showThingsProjects", true);
    // The number 7 is dropped and the strings around it keep their order.
    writePlist(external(kCVThingsProjectsFileName), ns::Array{"T1", 7, "T2"});
    EXPECT_EQ(ProjectManager::rereadThingsProjects(), (std::vector<std::string>{"T1", "T2"}));
}

}  // namespace
