// A host answers on its control socket from early in its start: `status` says at once that it is
// starting and how far, other commands run once the start has ended (or are answered that it is
// still starting when their wait runs out), and a quit during the start ends it cleanly. The start
// is held before the plug-ins load (CORVANE_HOLD_START) while the test asks.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

class StartingHostTest : public ::testing::Test {
protected:
    static constexpr const char* kHeldStep = "step 2 of 4: loading the plug-ins";

    void SetUp() override {
        emlxgen::generate(mailhosttest::mailStoreOptions(mail_));
        mailhosttest::installBundle(mail_);
        ASSERT_TRUE(ns::writeFileAtomically(hold_, "\n"));
    }

    ns::TaskOptions options(const std::string& startWait = "") const {
        auto options = mailhosttest::hostTaskOptions(home_.path());
        (*options.env)["CORVANE_HOLD_START"] = hold_;
        if (!startWait.empty()) (*options.env)["CORVANE_START_WAIT_SECONDS"] = startWait;
        return options;
    }

    ns::Value ask(const std::string& command) const {
        const auto run = mailhosttest::runMailctl(options(), {command});
        const auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), 1u) << command << ": " << run.stdout << run.stderr;
        return replies.empty() ? ns::Value() : replies.front();
    }

    // Waits (with a deadline) until `status` says the start is held with `count` commands waiting.
    bool waitForHeldStart(int64_t count) const {
        for (int turn = 0; turn < 2400; ++turn) {
            const ns::Value status = ask("status");
            if (status["result"]["starting"].stringValue() == kHeldStep &&
                status["result"]["commands waiting"].integerValue() == count)
                return true;
            ::usleep(25 * 1000);
        }
        return false;
    }

    cvtest::TestHome home_{"cv-starting-"};
    std::string mail_ = home_.path() + "/Library/Mail";
    std::string hold_ = home_.file("hold-start");
};

// mailctl run beside the test: its output lines once it has ended.
class BackgroundMailctl {
public:
    BackgroundMailctl(const ns::TaskOptions& options, const std::string& command)
        : task_(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", {"--wait", "60", command}, options) {
        task_.onStdoutLine([this](const std::string& line) {
            std::lock_guard guard(lock_);
            output_ += line + "\n";
        });
        EXPECT_TRUE(task_.launch());
    }
    ~BackgroundMailctl() {
        if (task_.isRunning()) task_.terminate();
        task_.waitUntilExit();
    }
    std::vector<ns::Value> replies() {
        task_.waitUntilExit();
        std::lock_guard guard(lock_);
        return mailhosttest::parseReplies(output_);
    }

private:
    ns::Task task_;
    std::mutex lock_;
    std::string output_;
};

TEST_F(StartingHostTest, StatusAnswersDuringTheStartAndOtherCommandsRunOnceItHasEnded) {
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options());
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);

    ASSERT_TRUE(waitForHeldStart(0));
    const ns::Value starting = ask("status");
    EXPECT_TRUE(starting["ok"].boolValue()) << ns::toJSON(starting);
    EXPECT_EQ(starting["result"]["work"].asArray().at(0).stringValue(),
              "the host is starting (step 2 of 4: loading the plug-ins)")
        << ns::toJSON(starting);
    EXPECT_TRUE(ask("log")["ok"].boolValue());

    // Sent while the start is held: it waits, and runs once the plug-ins have loaded.
    BackgroundMailctl bundles(options(), "bundles");
    ASSERT_TRUE(waitForHeldStart(1));
    ns::removeItem(hold_);
    const auto replies = bundles.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    EXPECT_NE(ns::toJSON(replies[0]).find("Corvane"), std::string::npos) << ns::toJSON(replies[0]);

    const ns::Value started = ask("status");
    EXPECT_TRUE(started["ok"].boolValue()) << ns::toJSON(started);
    EXPECT_TRUE(started["result"]["starting"].isNull()) << ns::toJSON(started);
    EXPECT_TRUE(ask("quit")["ok"].boolValue());
    host.waitUntilExit();
    EXPECT_EQ(host.terminationStatus(), 0);
}

// A command whose wait for the start runs out is answered that the host is still starting; a quit
// during the start ends it, and a command that waited for the start is answered that it did not run.
TEST_F(StartingHostTest, AWaitThatRunsOutIsSaidAndAQuitEndsTheStart) {
    for (const bool boundRunsOut : {true, false}) {
        SCOPED_TRACE(boundRunsOut ? "a wait of one second" : "the quit while a command waits");
        ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options(boundRunsOut ? "1" : ""));
        ASSERT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        std::string waited;
        ASSERT_TRUE(waitForHeldStart(0));
        if (boundRunsOut) {
            const auto run = mailhosttest::runMailctl(options(), {"idle"});
            EXPECT_EQ(run.exitStatus, 1) << run.stdout << run.stderr;
            waited = run.stdout;
            EXPECT_NE(waited.find("the host is still starting (step 2 of 4: loading the plug-ins); try again"),
                      std::string::npos)
                << waited;
            EXPECT_TRUE(ask("quit")["ok"].boolValue());
        } else {
            BackgroundMailctl idle(options(), "idle");
            ASSERT_TRUE(waitForHeldStart(1));
            EXPECT_TRUE(ask("quit")["ok"].boolValue());
            const auto replies = idle.replies();
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0]["error"].stringValue(),
                      "the host quit before its start ended: the command did not run")
                << ns::toJSON(replies[0]);
        }
        host.waitUntilExit();
        EXPECT_EQ(host.terminationStatus(), 0);
        EXPECT_FALSE(ns::fileExists(mail_ + "/mailhost.sock"));
    }
}

}  // namespace
