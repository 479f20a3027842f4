#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "tests/platform/foundation/threads/TestSupport.h"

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

TEST(DistributedNotificationCenter, PostsReachAnotherCentreThroughTheSpoolFolder) {
    cvtest::TempHome home;
    DistributedNotificationCenter poster;  // the default folder under this HOME
    DistributedNotificationCenter listener;
    ASSERT_EQ(poster.spoolFolder(), home.path() + "/Library/Caches/corvane-distributed-notifications");
    ASSERT_TRUE(poster.post("before", Value("app")));  // posted before anyone listened: not replayed

    std::vector<Notification> all, filtered;  // delivered on the main run loop
    bool deliveredOnMain = true;
    listener.addObserver("", [&](const Notification& n) {
        deliveredOnMain = deliveredOnMain && Thread::isMainThread();
        all.push_back(n);
    });
    listener.addObserver(
        "changed", [&](const Notification& n) { filtered.push_back(n); }, std::string("app"));

    ASSERT_TRUE(poster.post("changed", Value("other app"), {}));
    std::thread([&] { EXPECT_TRUE(poster.post("changed", Value("app"), {{"count", 3}, {"who", "me"}})); }).join();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return all.size() >= 2; }, cvtest::kBound));
    RunLoop::main().runUntilIdle();

    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(deliveredOnMain);
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].name, "changed");
    EXPECT_EQ(filtered[0].object, Value("app"));
    EXPECT_EQ(filtered[0].userInfo.at("count"), Value(3));
    EXPECT_EQ(filtered[0].userInfo.at("who"), Value("me"));
}

TEST(DistributedNotificationCenter, RefusesWhatCannotCrossProcesses) {
    cvtest::TempHome home;
    DistributedNotificationCenter center;
    EXPECT_FALSE(center.post("x", Value::object(std::make_shared<int>(1))));
    EXPECT_FALSE(center.post("x", Value(), {{"obj", Value::object(std::make_shared<int>(1))}}));
    EXPECT_TRUE(center.post("x", Value(), {{"n", 1}}));
    // Nothing half-written is left beside the posted file.
    for (auto& e : std::filesystem::directory_iterator(center.spoolFolder()))
        EXPECT_EQ(e.path().extension(), ".plist") << e.path();
}

}  // namespace
