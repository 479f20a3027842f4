#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Thread.h"
#include "platform/softwareupdate/Package.h"
#include "src/updater/UpdaterFinisher.h"
#include "tests/support/TestHome.h"
#include "tests/support/Xattr.h"

namespace fs = std::filesystem;

namespace {

class UpdaterFinisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        installed_ = bundle("Library/Mail/Bundles/Corvane.mailbundle", "100");
        bundle("download/unpacked/Corvane.mailbundle", "101");
        fs::create_directories(home_.file("helper"));
        helper_ = home_.file("helper/CorvaneUpdater");
        std::ofstream(helper_) << "#!/bin/sh\n";
        // One line for each run, so that the tear-down can tell that every run has ended.
        std::ofstream(home_.file("helper/postflight.sh")) << "echo ran >> '" << home_.file("postflight-ran") << "'\n";
    }
    void TearDown() override {
        ns::Clock::setNowForTesting(std::nullopt);
        // Each finished install started postflight.sh on its own: it writes into the home, which
        // goes after this, so it must have run by then.
        EXPECT_TRUE(await([this] { return postflightRuns() >= installsFinished_; })) << "postflight.sh ran";
    }
    int postflightRuns() const {
        std::ifstream in(home_.file("postflight-ran"));
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
    std::string bundle(const std::string& relative, const std::string& build) {
        fs::create_directories(home_.file(relative + "/Contents"));
        std::ofstream(home_.file(relative + "/Contents/Info.plist"))
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
               "<string>quenbry.Corvane</string><key>CFBundleVersion</key><string>"
            << build << "</string></dict></plist>";
        return home_.file(relative);
    }
    std::string installedBuild() const {
        std::ifstream in(installed_ + "/Contents/Info.plist");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find(">101<") != std::string::npos ? "101" : text.find(">100<") != std::string::npos ? "100" : "";
    }
    UpdaterFinisherOptions options(int parentProcessId, std::optional<int> helperParent = std::nullopt) {
        UpdaterFinisherOptions o;
        o.hostPath = installed_;
        o.executablePath = "/Applications/Mail.app";
        o.parentProcessId = parentProcessId;
        o.folderPath = home_.file("download");
        o.helperExecutablePath = helper_;
        o.helperParentProcessId = helperParent;
        o.beforeRelaunch = [this] { opened_.push_back("(before relaunch)"); };
        o.openApplication = [this](const std::string& path) {
            opened_.push_back(path);
            return true;
        };
        o.finished = [this](int status) {
            status_ = status;
            if (status == 0) ++installsFinished_;
        };
        return o;
    }
    bool await(const std::function<bool()>& done) { return ns::RunLoop::main().runUntil(done, 30); }
    // Installed at once: the new version in place, the download gone, the host started again.
    void expectInstalledAtOnce(const UpdaterFinisher& finisher) {
        EXPECT_EQ(finisher.state(), UpdaterFinisher::State::Finished);
        EXPECT_EQ(status_, 0);
        EXPECT_EQ(installedBuild(), "101");
        EXPECT_FALSE(fs::exists(home_.file("download"))) << "the download (and any package's expansion) is deleted";
        EXPECT_EQ(opened_, relaunched());
    }
    // The log is written out before the host comes back (its own check begins the log anew).
    static std::vector<std::string> relaunched() { return {"(before relaunch)", "/Applications/Mail.app"}; }

    cvtest::TestHome home_{"cv-finisher-"};
    std::string installed_;
    std::string helper_;
    std::vector<std::string> opened_;
    std::optional<int> status_;
    int installsFinished_ = 0;
};

TEST_F(UpdaterFinisherTest, UnderTheLaunchDaemonItInstallsAtOnce) {
    const bool xattrs = !cvtest::userXattrsUnsupportedIn(home_.path());
    if (xattrs) ::setxattr(helper_.c_str(), "user.com.apple.quarantine", "0081", 4, 0);
    expectInstalledAtOnce(*UpdaterFinisher::start(options(-1, 1)));
    if (xattrs) {
        EXPECT_LT(::getxattr(helper_.c_str(), "user.com.apple.quarantine", nullptr, 0), 0);
        EXPECT_EQ(errno, ENODATA);
    }
    EXPECT_TRUE(await([this] { return fs::exists(home_.file("postflight-ran")); })) << "postflight.sh ran";
}

TEST_F(UpdaterFinisherTest, ADownloadHoldingOnlyThePackageIsInstalledFromIt) {
    fs::remove_all(home_.file("download"));
    fs::create_directories(home_.file("download/unpacked"));
    ASSERT_TRUE(softwareupdate::createPackage(bundle("stage/Corvane.mailbundle", "101"),
                                              home_.file("download/unpacked/Corvane.pkg")));
    expectInstalledAtOnce(*UpdaterFinisher::start(options(-1, 1)));
}

TEST_F(UpdaterFinisherTest, ItWaitsForTheHostToGo) {
    // The host already gone (-1): the first watchdog tick goes on.
    auto gone = UpdaterFinisher::start(options(-1, 4242));
    EXPECT_EQ(gone->state(), UpdaterFinisher::State::Waiting);
    EXPECT_TRUE(await([&] { return gone->state() == UpdaterFinisher::State::Finished; }));
    EXPECT_EQ(installedBuild(), "101");

    // A host that is still running: nothing is installed until it has ended, whether the helper's
    // parent is another program or process 1 (the launcher starts it detached and ends at once).
    for (const int helperParent : {4242, 1}) {
        SCOPED_TRACE(helperParent);
        bundle("download/unpacked/Corvane.mailbundle", "101");
        ns::Task host("/bin/sleep", {"60"});
        ASSERT_TRUE(host.launch());
        opened_.clear();
        status_.reset();
        auto waiting = UpdaterFinisher::start(options(host.processIdentifier(), helperParent));
        // Three watchdog ticks, each made due by moving the clock on, find the host still there.
        for (int tick = 0; tick < 3; ++tick) {
            ns::Clock::advanceForTesting(1);
            ns::RunLoop::main().runUntilIdle();
        }
        EXPECT_EQ(waiting->state(), UpdaterFinisher::State::Waiting);
        EXPECT_TRUE(fs::exists(home_.file("download")));
        EXPECT_TRUE(opened_.empty()) << "no second host beside the running one";
        host.terminate();
        host.waitUntilExit();
        EXPECT_TRUE(await([&] { return waiting->state() == UpdaterFinisher::State::Finished; }));
        EXPECT_EQ(status_, 0);
        EXPECT_EQ(opened_, relaunched());
    }

    // A host that has ended but is not yet reaped by its parent has gone all the same.
    bundle("download/unpacked/Corvane.mailbundle", "101");
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
    auto zombie = UpdaterFinisher::start(options(ended, 4242));
    EXPECT_TRUE(await([&] { return zombie->state() == UpdaterFinisher::State::Finished; }));
    ::waitpid(ended, nullptr, 0);
}

TEST_F(UpdaterFinisherTest, WithoutRelaunchNothingStartsAndAFailureKeepsTheOldVersion) {
    auto o = options(-1, 1);
    o.shouldRelaunch = false;
    UpdaterFinisher::start(o);
    EXPECT_EQ(status_, 0);
    EXPECT_TRUE(opened_.empty());
    EXPECT_FALSE(fs::exists(home_.file("download")));

    // A download without the bundle: status 1, the installed version untouched, the host back.
    status_.reset();
    fs::create_directories(home_.file("download/empty"));
    auto failed = UpdaterFinisher::start(options(-1, 1));
    EXPECT_EQ(failed->state(), UpdaterFinisher::State::Failed);
    EXPECT_EQ(status_, 1);
    EXPECT_EQ(installedBuild(), "101");
    EXPECT_EQ(opened_, relaunched());
    EXPECT_FALSE(fs::exists(home_.file("download")));
}

}  // namespace
