// The database operation queue: one operation at a time, reads before waiting writes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/src/database/DatabaseTestSupport.h"
#include "tests/support/ThreadGuards.h"

namespace {

// Blocks running on the queue and the test body both reach order_, so each access takes mutex_.
// order() hands back a copy made under the lock, which lets a caller compare the list without
// holding the mutex.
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

// The read's higher priority is what the next test depends on: it lets a late read overtake writes
// that are still waiting.
TEST_F(DatabaseOperationQueueTest, OperationKinds) {
    auto read = CVDBReadOperation::readOperationWithBlock([] {});
    auto write = CVDBWriteOperation::writeOperationWithBlock([] {});
    EXPECT_EQ(read->queuePriority(), ns::QueuePriority::VeryHigh);
    EXPECT_EQ(write->queuePriority(), ns::QueuePriority::High);
    EXPECT_TRUE(write->forWriting());
}

TEST_F(DatabaseOperationQueueTest, ReadQueuedAfterWaitingWritesRunsBeforeThem) {
    // The block holds a copy of the gate, and opening the original must release that copy.
    cvtest::Gate gate;
    std::promise<void> started;
    ASSERT_TRUE(controller_->queueWrite([&started, gate, this] {
        started.set_value();
        gate.wait();
        record("write 0");
    }));
    // Without this wait the read could overtake write 0 as well, and the recorded order would
    // start with "read".
    started.get_future().wait();  // write 0 runs; the next three wait behind it
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(controller_->queueWrite([this, i] {
            // The inserted row is evidence: had a write run before the read, the read would have
            // seen its LibraryID.
            controller_->mainDatabase()->executeUpdate("INSERT INTO tagdata (LibraryID) VALUES (?)", {i});
            record("write " + std::to_string(i));
        }));
    }

    std::vector<std::string> seenByRead;
    // performReadAndWait blocks until the read has run, so it needs a thread of its own. The
    // second callable opens the gate, because the reader cannot finish while write 0 holds the
    // queue.
    cvtest::JoinedThread reader(
        [&] {
            controller_->performReadAndWait([&] {
                seenByRead = controller_->mainDatabase()->executeSingleColumnQuery("SELECT LibraryID FROM tagdata");
                record("read");
            });
        },
        [&gate] { gate.open(); });
    // The read is in the queue once the queue counts five operations (write 0 included).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The time limit turns a read that is lost into a failed assertion instead of an endless loop.
    while (controller_->dbOperationQueue()->operationCount() < 5 && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
    ASSERT_EQ(controller_->dbOperationQueue()->operationCount(), 5u) << "the read never reached the queue";
    gate.open();
    reader.join();
    // Joining the reader proves just that the read is done; writes 1 to 3 run after it and must
    // finish before the order is compared.
    controller_->dbOperationQueue()->waitUntilAllOperationsAreFinished();

    EXPECT_EQ(order(), (std::vector<std::string>{"write 0", "read", "write 1", "write 2", "write 3"}));
    EXPECT_TRUE(seenByRead.empty());
}

TEST_F(DatabaseOperationQueueTest, OneOperationAtATime) {
    // Each operation holds until a second one runs beside it, or for a moment when none does: a
    // queue that starts several at once has started the next one while the first is held. (Only
    // an overlap can be awaited; its absence cannot, hence the short hold.)
    struct Running {
        std::mutex mutex;
        std::condition_variable changed;
        // Number of blocks inside at this moment, guarded by mutex like overlaps, which counts
        // entries that found another block already inside.
        int now = 0;
        int overlaps = 0;
    };
    auto running = std::make_shared<Running>();
    for (int i = 0; i < 10; ++i) {
        auto work = [running] {
            std::unique_lock lock(running->mutex);
            // A lone block raises now from 0 to 1 and counts nothing. A second one entering during
            // the hold raises it to 2, counts one overlap and wakes the first.
            if (++running->now > 1) ++running->overlaps;
            running->changed.notify_all();
            // wait_for releases the mutex while it waits; a sleep under the lock would keep a
            // second block out and hide the overlap.
            running->changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return running->now > 1; });
            --running->now;
        };
        // Odd rounds queue writes and even rounds reads, so overlaps between the two kinds are
        // caught too.
        if (i % 2)
            ASSERT_TRUE(controller_->queueWrite(work));
        else
            ASSERT_TRUE(controller_->addOperation(CVDBReadOperation::readOperationWithBlock(work)));
    }
    controller_->dbOperationQueue()->waitUntilAllOperationsAreFinished();
    std::lock_guard lock(running->mutex);
    EXPECT_EQ(running->overlaps, 0);
}

TEST_F(DatabaseOperationQueueTest, ReadAskedForFromInsideAnOperationRunsInPlace) {
    std::promise<bool> done;
    ASSERT_TRUE(controller_->queueWrite([&] {
        bool ran = false;
        // If this read were queued and waited for, it would wait on the very write that is waiting
        // for it, and the test would hang.
        controller_->performReadAndWait([&] { ran = true; });
        done.set_value(ran);
    }));
    EXPECT_TRUE(done.get_future().get());
}

TEST_F(DatabaseOperationQueueTest, ReopeningStillRunsWritesQueuedOnTheReplacedQueue) {
    // The writes capture this pointer, so they keep using the database they were queued for after
    // the controller has been given another one.
    auto db = controller_->mainDatabase();
    cvtest::Gate gate;
    auto lastWrite = std::make_shared<std::promise<void>>();  // outlives the test if it fails early
    // Holding the first write keeps both inserts pending until the main database has been
    // replaced.
    ASSERT_TRUE(controller_->queueWrite([gate] { gate.wait(); }));
    ASSERT_TRUE(controller_->queueWrite([db] { db->executeUpdate("INSERT INTO tagdata (LibraryID) VALUES (1)"); }));
    ASSERT_TRUE(controller_->queueWrite([db, lastWrite] {
        db->executeUpdate("INSERT INTO tagdata (LibraryID) VALUES (2)");
        lastWrite->set_value();
    }));

    auto reopened = CVDatabase::databaseWithPath(databaseFile());
    ASSERT_TRUE(controller_->openDatabase(reopened));
    controller_->setMainDatabase(reopened);
    gate.open();
    // The promise follows the last insert itself, whichever queue the controller returns by now.
    ASSERT_EQ(lastWrite->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Both handles use the same file, so a count of 2 through the new one shows that neither
    // insert was lost.
    EXPECT_EQ(reopened->executeSingleColumnQuery("SELECT count(*) FROM tagdata"), std::vector<std::string>{"2"});
}

}  // namespace

// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, which must not be deleted here.
static ::testing::Environment* const loggerEnvironment =
    ::testing::AddGlobalTestEnvironment(new cvdbtest::LoggerEnvironment);
