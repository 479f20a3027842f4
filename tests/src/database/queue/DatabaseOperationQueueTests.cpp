// The database operation queue: one operation at a time, reads before waiting writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "tests/src/database/DatabaseTestSupport.h"

namespace {

class DatabaseOperationQueueTest : public cvdbtest::OpenControllerTest {
protected:
    void record(const std::string& what) {
        std::lock_guard lock(mutex_);
        order_.push_back(what);
    }
    std::vector<std::string> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }

    std::mutex mutex_;
    std::vector<std::string> order_;
};

TEST_F(DatabaseOperationQueueTest, OperationKinds) {
    auto read = CVDBReadOperation::readOperationWithBlock([] {});
    auto write = CVDBWriteOperation::writeOperationWithBlock([] {});
    EXPECT_EQ(read->queuePriority(), ns::QueuePriority::VeryHigh);
    EXPECT_EQ(write->queuePriority(), ns::QueuePriority::High);
    EXPECT_TRUE(write->forWriting());
}

TEST_F(DatabaseOperationQueueTest, ReadQueuedAfterWaitingWritesRunsBeforeThem) {
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    std::promise<void> started;
    ASSERT_TRUE(controller_->queueWrite([&, released] {
        started.set_value();
        released.wait();
        record("write 0");
    }));
    started.get_future().wait();  // write 0 runs; the next three wait behind it
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(controller_->queueWrite([this, i] {
            controller_->mainDatabase()->executeUpdate("INSERT INTO tagdata (LibraryID) VALUES (?)", {i});
            record("write " + std::to_string(i));
        }));
    }

    std::vector<std::string> seenByRead;
    std::thread reader([&] {
        controller_->performReadAndWait([&] {
            seenByRead = controller_->mainDatabase()->executeSingleColumnQuery("SELECT LibraryID FROM tagdata");
            record("read");
        });
    });
    // The read is in the queue once the queue counts five operations (write 0 included).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (controller_->dbOperationQueue()->operationCount() < 5 && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
    ASSERT_EQ(controller_->dbOperationQueue()->operationCount(), 5u) << "the read never reached the queue";
    gate.set_value();
    reader.join();
    controller_->dbOperationQueue()->waitUntilAllOperationsAreFinished();

    EXPECT_EQ(order(), (std::vector<std::string>{"write 0", "read", "write 1", "write 2", "write 3"}));
    EXPECT_TRUE(seenByRead.empty());
}

TEST_F(DatabaseOperationQueueTest, OneOperationAtATime) {
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    for (int i = 0; i < 20; ++i) {
        auto work = [&] {
            if (++running > 1) ++overlaps;
            std::this_thread::yield();
            --running;
        };
        if (i % 2)
            ASSERT_TRUE(controller_->queueWrite(work));
        else
            ASSERT_TRUE(controller_->addOperation(CVDBReadOperation::readOperationWithBlock(work)));
    }
    controller_->dbOperationQueue()->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(overlaps, 0);
}

TEST_F(DatabaseOperationQueueTest, ReadAskedForFromInsideAnOperationRunsInPlace) {
    std::promise<bool> done;
    ASSERT_TRUE(controller_->queueWrite([&] {
        bool ran = false;
        controller_->performReadAndWait([&] { ran = true; });
        done.set_value(ran);
    }));
    EXPECT_TRUE(done.get_future().get());
}

TEST_F(DatabaseOperationQueueTest, ReopeningStillRunsWritesQueuedOnTheReplacedQueue) {
    auto db = controller_->mainDatabase();
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    std::promise<void> lastWrite;
    ASSERT_TRUE(controller_->queueWrite([released] { released.wait(); }));
    ASSERT_TRUE(controller_->queueWrite([db] { db->executeUpdate("INSERT INTO tagdata (LibraryID) VALUES (1)"); }));
    ASSERT_TRUE(controller_->queueWrite([db, &lastWrite] {
        db->executeUpdate("INSERT INTO tagdata (LibraryID) VALUES (2)");
        lastWrite.set_value();
    }));

    auto reopened = CVDatabase::databaseWithPath(databaseFile());
    ASSERT_TRUE(controller_->openDatabase(reopened));
    controller_->setMainDatabase(reopened);
    gate.set_value();
    ASSERT_EQ(lastWrite.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(reopened->executeSingleColumnQuery("SELECT count(*) FROM tagdata"), std::vector<std::string>{"2"});
}

}  // namespace

static ::testing::Environment* const loggerEnvironment =
    ::testing::AddGlobalTestEnvironment(new cvdbtest::LoggerEnvironment);
