#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "tests/platform/foundation/threads/TestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/PrivateSessionBus.h"

using namespace ns;

namespace {

TEST(NotificationCenter, DeliversSynchronouslyOnThePostingThreadByNameAndSender) {
    NotificationCenter center;
    auto owner = std::make_shared<int>(1);
    auto other = std::make_shared<int>(2);
    std::vector<std::string> got;  // the posts below return before the next one starts
    center.addObserver("A", [&](const Notification& n) { got.push_back("A:" + n.userInfo.at("k").asString()); });
    center.addObserver("", [&](const Notification& n) { got.push_back("all:" + n.name); });
    center.addObserver(
        "A", [&](const Notification&) { got.push_back("A from owner"); }, owner.get());

    struct Case {
        std::string name;
        Value object;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"A", Value(), {"A:v", "all:A"}},
        {"A", Value::object(owner), {"A:v", "all:A", "A from owner"}},
        {"A", Value::object(other), {"A:v", "all:A"}},
        {"B", Value::object(owner), {"all:B"}},
    };
    for (const auto& c : cases) {
        got.clear();
        std::thread::id deliveredOn;
        auto probe = center.addObserver(c.name, [&](const Notification&) { deliveredOn = std::this_thread::get_id(); });
        std::thread::id poster;
        std::thread([&] {
            poster = std::this_thread::get_id();
            center.post(c.name, c.object, {{"k", "v"}});
        }).join();
        center.removeObserver(probe);
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(deliveredOn, poster);
    }
}

TEST(NotificationCenter, RemovedObserversAreNotCalledEvenMidPost) {
    NotificationCenter center;
    int first = 0, second = 0, scoped = 0;
    ObserverToken secondToken;
    center.addObserver("N", [&](const Notification&) {
        ++first;
        center.removeObserver(secondToken);  // removed while this post is under way
    });
    secondToken = center.addObserver("N", [&](const Notification&) { ++second; });
    {
        ScopedObserver guard(center, center.addObserver("N", [&](const Notification&) { ++scoped; }));
        center.post("N");
    }
    center.post("N");
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(scoped, 1);
}

TEST(NotificationCenter, PostOnMainThreadWaitsForTheMainRunLoop) {
    NotificationCenter center;
    bool onMain = false;
    center.addObserver("M", [&](const Notification&) { onMain = Thread::isMainThread(); });
    std::thread([&] { center.postOnMainThread("M"); }).join();
    EXPECT_FALSE(onMain);
    RunLoop::main().runUntilIdle();
    EXPECT_TRUE(onMain);
}

// Each test program runs on a private session bus (tests/support/TestMain.h).

TEST(DistributedNotificationCenter, PostsReachObserversByNameAndObjectOnTheMainRunLoop) {
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    DistributedNotificationCenter poster;
    DistributedNotificationCenter listener;
    ASSERT_TRUE(poster.post("changed", Value("app")));  // posted before anyone listened: not delivered

    std::vector<Notification> all, filtered, odd;  // delivered on the main run loop
    bool deliveredOnMain = true;
    listener.addObserver("", [&](const Notification& n) {
        deliveredOnMain = deliveredOnMain && Thread::isMainThread();
        all.push_back(n);
    });
    listener.addObserver(
        "changed", [&](const Notification& n) { filtered.push_back(n); }, std::string("app"));
    // Names that would end or extend a match rule if taken as they stand.
    const std::string oddName = "it's',arg1='x";
    listener.addObserver(oddName, [&](const Notification& n) { odd.push_back(n); });
    const auto removed = listener.addObserver("changed", [&](const Notification&) { ADD_FAILURE() << "removed"; });
    listener.removeObserver(removed);

    ASSERT_TRUE(poster.post("changed", Value("other app"), {}));
    std::thread([&] { EXPECT_TRUE(poster.post("changed", Value("app"), {{"count", 3}, {"who", "me"}})); }).join();
    ASSERT_TRUE(poster.post(oddName));
    ASSERT_TRUE(poster.post("it's"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return all.size() >= 4; }, cvtest::kBound));
    RunLoop::main().runUntilIdle();

    ASSERT_EQ(all.size(), 4u);
    EXPECT_TRUE(deliveredOnMain);
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].object, Value("app"));
    EXPECT_EQ(filtered[0].userInfo.at("count"), Value(3));
    EXPECT_EQ(filtered[0].userInfo.at("who"), Value("me"));
    EXPECT_TRUE(all[0].object == Value("other app") && all[0].userInfo.empty());
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].name, oddName);
    EXPECT_TRUE(odd[0].object.isNull());
}

// Threads of this process that read the bus for a distributed centre.
int busReaders() {
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name == "cv-notice-bus";
    }
    return count;
}

TEST(DistributedNotificationCenter, TheBusReaderEndsWithTheLastObserverAndReturnsWithTheNext) {
    // The reader of the centre the test before ended was joined, but its task may still be in /proc
    // for a moment; no other centre of this program is alive, so none is left once it has gone.
    ASSERT_TRUE(RunLoop::main().runUntil([] { return busReaders() == 0; }, cvtest::kBound));
    DistributedNotificationCenter poster;
    DistributedNotificationCenter listener;
    const int before = busReaders();
    const auto a = listener.addObserver("a", [](const Notification&) {});
    const auto b = listener.addObserver("b", [](const Notification&) {});
    EXPECT_EQ(busReaders(), before + 1);
    listener.removeObserver(a);
    EXPECT_EQ(busReaders(), before + 1);
    listener.removeObserver(b);
    // Joined, so its task leaves /proc as soon as the kernel has reaped it.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return busReaders() == before; }, cvtest::kBound));

    std::vector<std::string> got;
    const auto c = listener.addObserver("c", [&](const Notification& n) { got.push_back(n.name); });
    ASSERT_TRUE(poster.post("c"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !got.empty(); }, cvtest::kBound));
    EXPECT_EQ(got, std::vector<std::string>{"c"});
    listener.removeObserver(c);
}

TEST(DistributedNotificationCenter, RefusesWhatCannotCrossProcesses) {
    DistributedNotificationCenter center;
    EXPECT_FALSE(center.post("x", Value::object(std::make_shared<int>(1))));
    EXPECT_FALSE(center.post("x", Value(), {{"obj", Value::object(std::make_shared<int>(1))}}));
    EXPECT_FALSE(center.post(std::string("x\0y", 3)));
    EXPECT_FALSE(center.post("\xff"));
    EXPECT_TRUE(center.post("x", Value(), {{"n", 1}}));
}

TEST(DistributedNotificationCenter, WithoutABusPostsAnswerFalseWithOneLogLine) {
    cvtest::TempHome home;
    DistributedNotificationCenter center;
    const std::string bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    const auto linesAboutIt = [&] {
        int n = 0;
        for (const auto& line : SystemLog::capturedLines())
            if (line.find("no session bus at unix:path=" + home.path()) != std::string::npos) ++n;
        return n;
    };
    // An observer from before the bus went away is read again once a post reconnects.
    bool delivered = false;
    center.addObserver("c", [&](const Notification&) { delivered = true; });
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home.path() + "/no-bus").c_str(), 1);
    EXPECT_FALSE(center.post("a"));
    EXPECT_FALSE(center.post("b"));
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    EXPECT_EQ(linesAboutIt(), 1);

    // The bus in force again: observed and posted as usual.
    bool deliveredToNew = false;
    EXPECT_TRUE(center.post("c"));
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return delivered; }, cvtest::kBound));
    center.addObserver("d", [&](const Notification&) { deliveredToNew = true; });
    EXPECT_TRUE(center.post("d"));
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return deliveredToNew; }, cvtest::kBound));
}

// A process of the given user sends one notification named `name` the way every centre does and
// stays on the bus until told to go, so that its user can still be asked for.
class SignalSender {
public:
    SignalSender(uid_t user, const std::string& name) {
        int sent[2], go[2];
        if (pipe(sent) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(sent[0]);
            close(go[1]);
            char status = 'S';
            sd_bus* bus = nullptr;
            if (user != geteuid() && (setgid(user) != 0 || setuid(user) != 0))
                status = 'U';
            else if (sd_bus_open_user(&bus) < 0 ||
                     sd_bus_emit_signal(bus, "/ns/DistributedNotificationCenter", "ns.DistributedNotificationCenter",
                                        "Notification", "sbsay", name.c_str(), 0, "", 0u) < 0 ||
                     sd_bus_flush(bus) < 0)
                status = 'F';
            (void)!write(sent[1], &status, 1);
            char c;
            (void)!read(go[0], &c, 1);
            _exit(0);
        }
        close(sent[1]);
        close(go[0]);
        go_ = go[1];
        if (read(sent[0], &status_, 1) != 1) status_ = 'F';
        close(sent[0]);
    }
    ~SignalSender() {
        if (go_ >= 0) close(go_);  // the sender reads its end of the pipe and leaves
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    char status() const { return status_; }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    char status_ = 'F';
};

TEST(DistributedNotificationCenter, SignalsOfAnotherUserAreDroppedAndLogged) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    cvtest::PrivateSessionBus bus({.admitOtherUsers = true});
    ASSERT_TRUE(bus.running());
    DistributedNotificationCenter listener;
    std::vector<std::string> got;
    listener.addObserver("", [&](const Notification& n) { got.push_back(n.name); });

    const uid_t nobody = 65534;
    SignalSender stranger(nobody, "from nobody");
    if (stranger.status() == 'U') GTEST_SKIP() << "cannot become user " << nobody;
    ASSERT_EQ(stranger.status(), 'S');
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return cvtest::logged("dropped \"from nobody\" from :") && cvtest::logged(" of user 65534"); },
        cvtest::kBound));

    SignalSender same(geteuid(), "from root");
    ASSERT_EQ(same.status(), 'S');
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !got.empty(); }, cvtest::kBound));
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(got, std::vector<std::string>{"from root"});
}

// A process of the given user that joins the bus and tells its unique name; told to, it posts one
// notification the way every centre does and leaves the bus at once, as `gdbus emit` does.
class ShortLivedPoster {
public:
    explicit ShortLivedPoster(uid_t user) {
        int joined[2], go[2];
        if (pipe(joined) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(joined[0]);
            close(go[1]);
            sd_bus* bus = nullptr;
            const char* unique = nullptr;
            std::string said = "F";
            if (user != geteuid() && (setgid(user) != 0 || setuid(user) != 0))
                said = "U";
            else if (sd_bus_open_user(&bus) >= 0 && sd_bus_get_unique_name(bus, &unique) >= 0)
                said = std::string("S") + unique;
            (void)!write(joined[1], said.data(), said.size());
            close(joined[1]);
            char name[256];
            const ssize_t n = read(go[0], name, sizeof name - 1);
            if (n <= 0 || !bus) _exit(1);
            name[n] = '\0';
            const bool sent =
                sd_bus_emit_signal(bus, "/ns/DistributedNotificationCenter", "ns.DistributedNotificationCenter",
                                   "Notification", "sbsay", name, 0, "", 0u) >= 0 &&
                sd_bus_flush(bus) >= 0;
            _exit(sent ? 0 : 1);
        }
        close(joined[1]);
        close(go[0]);
        go_ = go[1];
        char buffer[256];
        const ssize_t n = read(joined[0], buffer, sizeof buffer);
        close(joined[0]);
        if (n > 0) said_.assign(buffer, static_cast<size_t>(n));
    }
    ~ShortLivedPoster() {
        if (go_ >= 0) close(go_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // 'S' on the bus, 'U' when the user could not be taken on, 'F' when it could not join.
    char status() const { return said_.empty() ? 'F' : said_[0]; }
    std::string uniqueName() const { return status() == 'S' ? said_.substr(1) : ""; }
    // Posts and waits until the poster has left; whether it posted.
    bool postAndLeave(const std::string& name) {
        (void)!write(go_, name.data(), name.size());
        close(go_);
        go_ = -1;
        int status = 0;
        const bool ended = waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    std::string said_;
};

// Sees, as a monitor of the bus, which connections the bus is asked the user of.
class UserQuestionsOnTheBus {
public:
    UserQuestionsOnTheBus() {
        const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!address || sd_bus_new(&bus_) < 0) return;
        if (sd_bus_set_address(bus_, address) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_set_monitor(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            return;
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
        if (r >= 0)
            r = sd_bus_message_append(call, "asu", 1,
                                      "type='method_call',interface='org.freedesktop.DBus',"
                                      "member='GetConnectionUnixUser'",
                                      0u);
        if (r >= 0) r = sd_bus_call(bus_, call, 0, nullptr, nullptr);
        sd_bus_message_unref(call);
        monitoring_ = r >= 0;
    }
    ~UserQuestionsOnTheBus() { sd_bus_flush_close_unref(bus_); }
    bool monitoring() const { return monitoring_; }
    // Whether the bus is asked about the connection within the bound.
    bool asked(const std::string& connection) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(cvtest::kBound);
        while (std::chrono::steady_clock::now() < deadline) {
            sd_bus_message* message = nullptr;
            const int r = sd_bus_process(bus_, &message);
            if (r < 0) return false;
            if (message) {
                const char* about = nullptr;
                const bool match = sd_bus_message_read(message, "s", &about) >= 0 && about && connection == about;
                sd_bus_message_unref(message);
                if (match) return true;
            }
            if (r == 0) sd_bus_wait(bus_, 100'000);
        }
        return false;
    }

private:
    sd_bus* bus_ = nullptr;
    bool monitoring_ = false;
};

// A poster gone before its notification is read is known from when it joined the bus: the bus is
// asked its user then, while it is still there. One of another user is still refused.
TEST(DistributedNotificationCenter, APosterGoneBeforeItsNotificationIsReadIsKnownFromWhenItJoined) {
    const bool asRoot = geteuid() == 0;
    cvtest::PrivateSessionBus bus({.admitOtherUsers = asRoot});
    ASSERT_TRUE(bus.running());
    DistributedNotificationCenter listener;
    std::vector<std::string> got;
    listener.addObserver("", [&](const Notification& n) { got.push_back(n.name); });
    UserQuestionsOnTheBus questions;
    ASSERT_TRUE(questions.monitoring());

    std::vector<std::pair<uid_t, std::string>> posters = {{geteuid(), "from this user"}};
    if (asRoot) posters.insert(posters.begin(), {65534, "from nobody"});
    for (const auto& [user, name] : posters) {
        SCOPED_TRACE(name);
        ShortLivedPoster poster(user);
        if (poster.status() == 'U') continue;  // that user cannot be taken on here
        ASSERT_EQ(poster.status(), 'S');
        ASSERT_TRUE(questions.asked(poster.uniqueName())) << "the listener asked nothing when the poster joined";
        ASSERT_TRUE(poster.postAndLeave(name));
    }
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !got.empty(); }, cvtest::kBound));
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(got, std::vector<std::string>{"from this user"});
    if (asRoot) {
        EXPECT_TRUE(cvtest::logged(" of user 65534")) << "refused for its user, not for a user gone unknown";
    }
}

}  // namespace
