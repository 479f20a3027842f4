// Sidebar icons of projects: the bundle's tag image with its face filled in the project's colour.
#include <gtest/gtest.h>

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCWorkerThread.h"
#include "src/foundation/ui/CVImageCategories.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagdata/ui/CVInstallTagDataInterface.h"
#include "tests/src/tagdata/ListFileTestSupport.h"

namespace {

using appkit::Pixel;
using listfiletest::TemporaryHome;

// A null colour leaves the "color" key out altogether, which is a different entry from one whose
// colour text is empty.
ns::Value project(const std::string& title, const char* color = nullptr) {
    ns::Dictionary d{{"title", title}};
    if (color) d["color"] = color;
    return ns::Value(d);
}

class ProjectIconTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static runs the start once per process, however often the suite is set up, and keeps
        // its result for the assertion below.
        static const bool started = [] {
            ns::Thread::markMainThread();
            CVInstallTagDataInterface();
            TemporaryHome startup;
            const bool ready = pm().waitForInitialization();
            // Pending work has to finish here, because the start-up home is destroyed as soon as
            // the lambda returns.
            settle();
            return ready;
        }();
        ASSERT_TRUE(started);
    }
    void SetUp() override {
        home = std::make_unique<TemporaryHome>();
        pm().setSuspendFileWrites(true);  // nothing here is about the files
        pm().setAllProjects(ns::Array{project("Red", "255 0 0 100"), project("Plain")});
        // The manager is a shared instance that outlives each test, so a colour or icon kept for
        // "Red" by an earlier test would otherwise answer in this one.
        pm().evictColorCache();
        pm().evictListTagIconCache();
    }
    void TearDown() override {
        // Queued work finishes while writes are still suspended and the home still exists; only
        // then are both undone.
        settle();
        pm().setSuspendFileWrites(false);
        home.reset();
    }
    static void settle() {
        ns::RunLoop::main().runUntilIdle();
        mail::MCWorkerThread::waitUntilIdle();
    }
    static ProjectManager& pm() { return ProjectManager::sharedInstance(); }
    std::unique_ptr<TemporaryHome> home;
};

// Every pixel of the face (x 6..13, y 5..10 from the lower-left) has the colour.
void expectFace(const appkit::Image& icon, Pixel colour) {
    // Covers 8 columns by 6 rows, 48 pixels. ASSERT_EQ leaves this helper at the first wrong
    // pixel, while the calling test goes on.
    for (int x = 6; x < 14; ++x)
        for (int y = 5; y < 11; ++y) ASSERT_EQ(icon.pixelAt(x, y), colour) << x << "," << y;
}

TEST_F(ProjectIconTest, IconFaceTakesTheProjectColourOrWhite) {
    auto plain = CVbundleImageNamed("MailboxListTag");
    ASSERT_NE(plain, nullptr);
    auto red = pm().listTagIconForProject("Red");
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(red->size(), plain->size());
    expectFace(*red, {255, 0, 0, 255});
    // (5, 7) lies one column left of the face and (10, 12) two rows above its top row, 10.
    EXPECT_EQ(red->pixelAt(5, 7), plain->pixelAt(5, 7)) << "outside the face the tag is unchanged";
    EXPECT_EQ(red->pixelAt(10, 12), plain->pixelAt(10, 12));
    EXPECT_NE(plain->pixelAt(10, 7), (Pixel{255, 0, 0, 255})) << "the bundle image itself is not painted";
    EXPECT_EQ(pm().listTagIconForProject("Red"), red) << "cached per title";

    // An entry without colour text still gets a painted copy with an opaque white face, not the
    // bundle image.
    auto white = pm().listTagIconForProject("Plain");
    ASSERT_NE(white, nullptr);
    expectFace(*white, {255, 255, 255, 255});
    EXPECT_NE(white, plain);
}

TEST_F(ProjectIconTest, SettingAColourRedrawsTheIconAndNoColourGivesThePlainImage) {
    auto before = pm().listTagIconForProject("Red");
    pm().setColor(ns::Color::calibratedRGB(0, 0, 1), "Red");
    auto after = pm().listTagIconForProject("Red");
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    expectFace(*after, {0, 0, 255, 255});

    // Setting no colour differs from having none in the entry: here the result is the bundle image
    // object itself, with no white copy made.
    pm().setColor(std::nullopt, "Red");
    EXPECT_EQ(pm().listTagIconForProject("Red"), CVbundleImageNamed("MailboxListTag"));
}

}  // namespace
