// A stored message's tags live in the tag cache and reach the tag database; its record follows the
// cache when the cache's record for its library id is replaced.
#include "platform/mail/MFLibraryMessages.h"
#include "src/bundle/CVStartup.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/CVServices.h"
#include "src/foundation/settings/CVDefaults.h"
#include "tests/src/calendar/CalendarWatcherSettle.h"
#include "tests/src/database/DatabaseTestSupport.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"
#include "tests/support/ThreadQueueDrain.h"

namespace {

// Runs the started plug-in against a real tag database in a temporary home, so a tag goes from the
// message to the cache and from there through the thread queues to a row in the file. Process-wide
// state is reset before start-up and again after shutdown, because defaults, services, cache and
// library messages would otherwise pass from one test to the next.
class LibraryMessageTest : public cvdbtest::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ns::Thread::markMainThread();
        EmulatedSystem::forget();
        CVDefaults::resetSharedDefaultsForTesting();
        CVServices::resetAllForTesting();
        CVDataLibrary::resetForTesting();
        mail::LibraryMessages::reset();
        controller_ = CVDBController::initWithDatabasePath(databaseFile());
        CVStartUpPlugin({controller_});
    }
    void TearDown() override {
        // Pending saves go first, since they can hand work to the database, and then the
        // database's own operations. The controller is closed only after the plug-in has shut down
        // and the run loop is idle, so nothing still running meets a closed database.
        cvtest::drainThreadQueues();
        CVDBCore::waitUntilAllOperationsAreFinished(*controller_);
        cvtest::settleCalendarWatcherOf(home_);
        CVShutDownPlugin();
        CVServices::resetAllForTesting();
        ns::RunLoop::main().runUntilIdle();
        controller_->closeMainDatabase();
        CVDataLibrary::resetForTesting();
        mail::LibraryMessages::reset();
        CVLogger::resetForTesting();
        TempHomeTest::TearDown();
        EmulatedSystem::forget();
    }
    void settle() {
        // Repeats the pair because a finished database operation may put new work on the thread
        // queues, which a single pass would leave undone.
        for (int i = 0; i < 3; ++i) {
            cvtest::drainThreadQueues();
            CVDBCore::waitUntilAllOperationsAreFinished(*controller_);
        }
    }
    // Reads the database file by its path instead of asking the controller, so the answer is what
    // was written and not what is cached. Call settle() first.
    std::vector<std::string> rows(const std::string& sql) { return cvdbtest::rawColumn(databaseFile(), sql); }
    std::shared_ptr<CVDBController> controller_;
};

TEST_F(LibraryMessageTest, AKeywordSetOnAStoredMessageEndsAsARowOfTheTagDatabase) {
    auto message = mail::LibraryMessages::addMessage({42, "<m42@example.org>", "Quarterly report", 0});
    objc::send(message, "setCorvaneKeywords:", std::vector<std::string>{"Finance"});
    // Compares pointers: the message must use the very object in the cache, not a copy with equal
    // tags.
    EXPECT_EQ(objc::send<CorvaneDataRef>(message, "corvaneData"), CVDataLibrary::residentTagDataForLibraryID(42))
        << "the message's record is the cache's";
    settle();
    EXPECT_EQ(databaseFile(), ns::appendPathComponent(home_, "Library/Mail/Quenbry/Corvane5Data.db"));
    EXPECT_EQ(rows("select keyword from keywords where libraryid = 42"), std::vector<std::string>{"Finance"});

    objc::send<ns::Value>(message, "handleClearAllTags:", ns::Value());
    settle();
    EXPECT_EQ(rows("select count(*) from keywords where libraryid = 42"), std::vector<std::string>{"0"});
}

TEST_F(LibraryMessageTest, ARecordTheCacheReplacedIsFetchedAgain) {
    auto message = mail::LibraryMessages::addMessage({43, "<m43@example.org>", "Plans", 0});
    // The message has to fetch its record before the replacement, or there would be no outdated
    // one to replace. Holding the old record also keeps its address in use, so the comparison of
    // pointers further down is meaningful.
    auto held = objc::send<CorvaneDataRef>(message, "corvaneData");
    auto replacement = std::make_shared<CorvaneData>(43, ns::Dictionary{{kCVProjectDataKey, ns::Value("Roadmap")}},
                                                     std::vector<std::string>{});
    CVDataLibrary::setTagData(replacement, 43);
    EXPECT_EQ(objc::send<CorvaneDataRef>(message, "corvaneData"), replacement);
    EXPECT_EQ(objc::send<std::optional<std::string>>(message, "corvaneProject"), "Roadmap");
    EXPECT_NE(replacement, held);

    auto other = mail::LibraryMessages::addMessage({44, "<m44@example.org>", "Plans (copy)", 0});
    objc::send(other, "copyCorvaneDataFromMessage:", mail::MessageRef(message));
    // The copy must give message 44 a record that the cache knows under 44. Sharing the record of
    // message 43 would tie the tags of the two messages together.
    EXPECT_EQ(objc::send<CorvaneDataRef>(other, "corvaneData"), CVDataLibrary::residentTagDataForLibraryID(44));
    EXPECT_EQ(objc::send<std::optional<std::string>>(other, "corvaneProject"), "Roadmap");
    objc::send<ns::Value>(message, "handleClearTickleDate:", ns::Value());
    EXPECT_EQ(objc::send<std::optional<ns::Date>>(message, "corvaneDueDate"), std::nullopt);
}

}  // namespace
