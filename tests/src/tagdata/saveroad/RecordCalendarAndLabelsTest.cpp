// A record's linked to-dos and events (replace, reconcile, extend), its earliest due date, and the
// merge of a Gmail message's server labels into its keywords.
#include <gtest/gtest.h>

#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CorvaneData+Calendar.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/KeywordManager.h"
#include "tests/src/tagdata/SaveRoadFakes.h"
#include "tests/src/tagdata/saveroad/CalendarFakes.h"

namespace {

// Counts the save requests the records make, instead of saving.
struct CountingSaveQueue : CVSaveQueueInterface {
    int requests = 0;
    void queueTagDataForSave(const std::shared_ptr<CorvaneData>&) override { ++requests; }
    void queueObjectsForChangeNotification(const std::vector<CVHostMessageRef>&) override {}
};

// Copies the pointers, not the items, so comparing two such lists tells whether they hold the same
// objects.
CVCalendarItemList list(std::initializer_list<std::shared_ptr<FakeItem>> items) { return {items.begin(), items.end()}; }

// Puts real records on top of a fake calendar and a queue that only counts, so a test sees each
// save request without anything being written. Services are reset on both sides of a test, so none
// inherits another's fakes.
class RecordItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        CVServices::resetAllForTesting();
        CVTagDataServicesSlot().install({.calendarModel = calendar, .saveQueue = saves});
    }
    void TearDown() override { CVServices::resetAllForTesting(); }
    std::shared_ptr<CorvaneData> record(bool resident) {
        auto r = std::make_shared<CorvaneData>(5, ns::Dictionary{}, std::nullopt);
        // Residence is settled before the test gives the record its items, because it decides
        // whether they get an owner and whether changed events are pushed.
        r->setResident(resident);
        return r;
    }

    testsupport::TemporaryHome home;
    std::shared_ptr<FakeCalendar> calendar = std::make_shared<FakeCalendar>();
    std::shared_ptr<CountingSaveQueue> saves = std::make_shared<CountingSaveQueue>();
};

TEST_F(RecordItemsTest, ReplacingTheToDoList) {
    auto r = record(true);
    auto a = FakeItem::task("a"), b = FakeItem::task("b");
    r->setTasks(list({a, b}));
    ASSERT_EQ(saves->requests, 1);
    EXPECT_TRUE(a->ownerSet && b->ownerSet) << "a resident record owns its items";

    // First the record's own list is handed back, then a newly built list holding the same
    // pointers. Both must count as unchanged, so the comparison has to look at the items and not
    // at the list object.
    r->setTasks(r->tasks());
    r->setTasks(list({a, b}));
    EXPECT_EQ(saves->requests, 1) << "the same items in the same order are no change";
    r->addTasks(list({a}));
    EXPECT_EQ(saves->requests, 1) << "adding an item the list holds is no change";

    // Removing the list must also detach its items: both were owned after the first call and must
    // have an empty delegate now.
    r->setTasks(CVCalendarItemList{});
    EXPECT_EQ(saves->requests, 2);
    EXPECT_FALSE(r->tasks().has_value()) << "an empty list removes the entry";
    EXPECT_FALSE(a->ownerSet || b->ownerSet);
}

TEST_F(RecordItemsTest, ReconcilingToDosByIdentifier) {
    auto r = record(true);
    auto a = FakeItem::task("a", "S1", "A"), b = FakeItem::task("b", "S1", "B"), c = FakeItem::task("c", "S1", "C");
    r->setTasks(list({a, b, c}));
    // Filling the list made a request of its own; from zero, the counts below belong to
    // updateTasks alone.
    saves->requests = 0;

    // The incoming items are new objects with known identifiers. Their titles equal the old ones,
    // so the fake's update returns false and there is nothing to save.
    r->updateTasks(
        list({FakeItem::task("a", "S1", "A"), FakeItem::task("b", "S1", "B"), FakeItem::task("c", "S1", "C")}));
    EXPECT_EQ(saves->requests, 0) << "same identifiers and values";

    r->updateTasks(list({FakeItem::task("a", "S1", "A"), FakeItem::task("c", "S1", "C")}));
    EXPECT_EQ(saves->requests, 1);
    EXPECT_EQ(b->deletes, 1) << "the dropped to-do is deleted from its store";
    ASSERT_TRUE(r->tasks());
    // Items compare by pointer, so this fails if the incoming copies of "a" and "c" took the place
    // of the originals.
    EXPECT_EQ(*r->tasks(), list({a, c})) << "kept items stay the same objects";

    auto fresh = FakeItem::task("d");
    // One call covers three outcomes: "a" is matched and retitled, "c" is missing and gets
    // deleted, and "d" is unknown and joins as the very object passed in. It still makes a single
    // request, taking the count from 1 to 2.
    r->updateTasks(list({FakeItem::task("a", "S1", "A2"), fresh}));
    EXPECT_EQ(a->title, "A2");
    EXPECT_EQ(a->pushes, 1);
    EXPECT_EQ(fresh->pushes, 1) << "a new item of a resident record is pushed";
    EXPECT_EQ(c->deletes, 1);
    EXPECT_EQ(*r->tasks(), list({a, fresh}));
    EXPECT_EQ(saves->requests, 2);

    // Unlike setTasks with an empty list, which removes the entry, reconciling against nothing
    // keeps an empty list.
    r->updateTasks({});
    ASSERT_TRUE(r->tasks().has_value()) << "a list emptied by reconciling stays, empty";
    EXPECT_TRUE(r->tasks()->empty());
}

// Both items take the new title in place, whatever the residence; only the push differs between
// the kinds. Each of the two update calls makes its own save request.
TEST_F(RecordItemsTest, ChangedItemsOfARecordThatIsNotResident) {
    auto r = record(false);
    auto task = FakeItem::task("t", "S1", "old"), event = FakeItem::event("e", "S1", "old");
    r->setTasks(list({task}));
    r->setEvents(list({event}));
    EXPECT_FALSE(task->ownerSet);
    saves->requests = 0;
    r->updateEvents(list({FakeItem::event("e", "S1", "new")}));
    r->updateTasks(list({FakeItem::task("t", "S1", "new")}));
    EXPECT_EQ(event->title, "new");
    EXPECT_EQ(event->pushes, 0) << "an event of a record that is not resident is not pushed";
    EXPECT_EQ(task->pushes, 1) << "a to-do always is";
    EXPECT_EQ(saves->requests, 2);
}

// The candidates are the open to-do on day 8, the event on day 9 and the tickle date on day 10.
// The to-do due on day 1 is completed and must not win. The first flag takes to-dos into account
// and the second events, so switching them off in turn moves the answer from 8 to 9 to 10.
TEST_F(RecordItemsTest, EarliestDueDate) {
    const auto day = [](int d) { return ns::Date{d * 86400.0}; };
    auto r = record(true);
    r->setTickleDate(day(10));
    auto open = FakeItem::task("open"), done = FakeItem::task("done"), event = FakeItem::event("ev");
    open->due = day(8);
    done->due = day(1);
    done->completed = day(2);
    event->start = day(9);
    r->setTasks(list({open, done}));
    r->setEvents(list({event}));
    EXPECT_EQ(CVearliestDueDate(*r), day(8));
    EXPECT_EQ(CVearliestDueDate(*r, false, true), day(9));
    EXPECT_EQ(CVearliestDueDate(*r, false, false), day(10));

    // The clock is shared by the whole process, so its time is kept here and put back at the end.
    // The checks in between are non-fatal, so a failure still reaches that last line.
    const ns::Date before = ns::Clock::now();
    ns::Clock::setNowForTesting(day(20));
    auto past = FakeItem::event("past");
    past->start = day(19);
    // This record has neither to-dos nor a tickle date, so once its only event is left out no date
    // remains.
    auto events = std::make_shared<CorvaneData>(6, ns::Dictionary{}, std::nullopt);
    events->setEvents(list({past}));
    EXPECT_EQ(CVearliestDueDate(*events, false, true), day(19));
    CVDefaults::sharedDefaults().setVolatileDefault(true, "excludePastEventsFromDueDateQueries");
    EXPECT_EQ(CVearliestDueDate(*events, false, true), std::nullopt) << "an event that already started is left out";
    ns::Clock::setNowForTesting(before);
}

// Runs the label functions on the installed save road and the shared KeywordManager. "Quiet" gets
// another source than the other two labels, and the cases expect it never to be added from the
// server's list.
class RecordLabelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        CVServices::resetAllForTesting();
        CVInstallSaveRoad();
        ASSERT_TRUE(km.waitForInitialization());
        km.setKeywords({label("Travel", 20), label("Inbox", 20), label("Quiet", 24)});
    }
    void TearDown() override {
        // The manager outlives the test, so its list is emptied first. The main loop then runs
        // until idle while the services are still installed, so nothing left waiting meets an
        // emptied slot.
        km.setKeywords({});
        ns::RunLoop::main().runUntilIdle();
        CVServices::resetAllForTesting();
    }
    static CorvaneKeywordPtr label(const std::string& title, int32_t source) {
        auto k = CorvaneKeyword::keywordWithDictionaryRepresentation(
            ns::Value(ns::Dictionary{{"title", title}, {"source", int64_t{source}}}));
        return k;
    }
    std::shared_ptr<CorvaneData> gmailRecord(std::vector<std::string> keywords) {
        // Library id 0 with Gmail id 77: the label functions have a Gmail record to work on, while
        // its changes stay out of the save queue for want of a library id.
        auto r = std::make_shared<CorvaneData>(0, 77, std::nullopt, ns::Dictionary{}, std::nullopt);
        r->setKeywords(keywords);
        return r;
    }

    testsupport::TemporaryHome home;
    KeywordManager& km = KeywordManager::sharedInstance();
};

TEST_F(RecordLabelsTest, ServerLabelsReplaceTheKnownLabels) {
    struct Case {
        const char* name;
        std::vector<std::string> keywords, labels, expected;
    };
    // In the first case "Work" is no known label and stays, "Travel" is known but absent from the
    // server's list and goes, the backslashed entry is dropped, and "Receipts" joins at the end
    // although the vocabulary does not hold it.
    const std::vector<Case> cases = {
        {"known label gone, system label dropped", {"Work", "Travel", "\\\\Inbox"}, {"Receipts"}, {"Work", "Receipts"}},
        {"muted label never joins", {"Work"}, {"Quiet", "Travel"}, {"Work", "Travel"}},
        {"muted keyword stays", {"Quiet"}, {}, {"Quiet"}},
        {"no repeats", {"Travel"}, {"Travel", "Travel"}, {"Travel"}},
    };
    for (const auto& c : cases) {
        auto r = gmailRecord(c.keywords);
        CVsetGmailLabels(*r, c.labels);
        EXPECT_EQ(r->keywords().value_or(std::vector<std::string>{}), c.expected) << c.name;
    }
}

TEST_F(RecordLabelsTest, LabelsOfARecordAndAddingLabels) {
    auto r = gmailRecord({"Work", "inbox"});
    EXPECT_EQ(r->gmailLabels(), std::vector<std::string>{"inbox"}) << "compared upper-cased, in the record's spelling";
    // "INBOX" matches the "inbox" already there, so only "Brand New" is appended and the old
    // spelling survives.
    CVaddGmailLabels(*r, {"INBOX", "Brand New"});
    EXPECT_EQ(r->keywords(), (std::vector<std::string>{"Work", "inbox", "Brand New"}));
    ASSERT_NE(km.keywordForTitle("Brand New"), nullptr) << "the vocabulary learnt the new label";
    EXPECT_EQ(km.keywordForTitle("Brand New")->source(), 20);
}

TEST(LabelUpdateDetail, HoldsWhatItIsGiven) {
    CVLabelUpdateDetail detail;
    auto r = std::make_shared<CorvaneData>();
    detail.setLabels({"A"});
    detail.setUid(9);
    detail.setGmailId(10);
    detail.setRepresentedObject(r);
    EXPECT_EQ(detail.labels(), std::vector<std::string>{"A"});
    EXPECT_EQ(detail.uid(), 9u);
    EXPECT_EQ(detail.gmailId(), 10u);
    EXPECT_EQ(detail.representedObject(), r);
}

}  // namespace
