// The calendar extra: the two shapes of a message's linked items, the criteria it recognises and
// the load of linked records once the accounts are in.
#include <condition_variable>
#include <mutex>

#include "CalendarTestSupport.h"
#include "platform/foundation/NotificationCenter.h"
#include "src/calendar/CorvaneICalExtra.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

// Fixture for the extra, which takes the query for linked message ids as a function, so tests can
// put their own in place of the database.
class ICalExtraTest : public caltest::CalendarTest {
protected:
    // Answers nothing linked, and is never asked here.
    static CorvaneICalExtra::LinkedMessageIDs noLinks() {
        return [] { return LanyxIndexSet{}; };
    }
};

// Has no uid on purpose: the titles are enough to tell the items apart.
ns::Dictionary itemDictionary(const std::string& title) { return {{"title", title}, {"storeType", "EVENTKIT"}}; }

std::vector<std::string> titles(const ns::Value& items) {
    std::vector<std::string> out;
    for (const auto& v : items.asArray()) {
        auto item = std::dynamic_pointer_cast<CVCalendarItem>(CVCalendarItemFromValue(v));
        // An entry that does not convert to an item shows as "?", so it fails the comparison
        // instead of being skipped.
        out.push_back(item ? item->title().value_or("") : "?");
    }
    return out;
}

TEST_F(ICalExtraTest, MetadataWithoutLinkedItemsComesBackAsTheSameDictionary) {
    CorvaneICalExtra extra(noLinks());
    auto metadata = std::make_shared<const ns::Dictionary>(ns::Dictionary{{kCVProjectDataKey, "Home"}});
    // Compares the pointers: without linked items the dictionary is passed through, not copied.
    EXPECT_EQ(extra.parseCacheDictionary(metadata, nullptr), metadata);
}

// The top-level list moves under the calendar key and its dictionaries become item objects. An
// empty list is converted too: its sub key is present and holds an empty list.
TEST_F(ICalExtraTest, ListsBecomeItemObjectsUnderTheCalendarKey) {
    CorvaneICalExtra extra(noLinks());
    struct Case {
        const char* listKey;
        const char* subKey;
        ns::Array items;
        std::vector<std::string> titles;
    } cases[] = {
        {kCVTasksDataKey, kCVICalToDosSubKey, {itemDictionary("Call"), itemDictionary("Pay")}, {"Call", "Pay"}},
        {kCVEventsDataKey, kCVICalEventsSubKey, {itemDictionary("Lunch")}, {"Lunch"}},
        {kCVTasksDataKey, kCVICalToDosSubKey, {}, {}},
    };
    for (const auto& c : cases) {
        auto metadata = std::make_shared<const ns::Dictionary>(ns::Dictionary{{c.listKey, c.items}});
        auto parsed = extra.parseCacheDictionary(metadata, nullptr);
        // A new dictionary is expected because the input is const and shared. The check comes
        // first, since at() below would throw if nothing had been converted.
        ASSERT_NE(parsed, metadata) << c.listKey;
        EXPECT_FALSE(parsed->count(c.listKey));
        const ns::Dictionary& ical = parsed->at(kCVICalDataKey).asDictionary();
        ASSERT_TRUE(ical.count(c.subKey)) << c.listKey;
        EXPECT_EQ(titles(ical.at(c.subKey)), c.titles);
    }
}

TEST_F(ICalExtraTest, ItemObjectsGoBackToListsAndTheCalendarKeyGoes) {
    CorvaneICalExtra extra(noLinks());
    auto parsed = extra.parseCacheDictionary(
        std::make_shared<const ns::Dictionary>(ns::Dictionary{{kCVEventsDataKey, ns::Array{itemDictionary("Lunch")}}}),
        nullptr);
    // prepareHeadersDictionary() edits its argument in place, so it gets a mutable copy of the
    // parsed dictionary.
    ns::Dictionary headers = *parsed;
    extra.prepareHeadersDictionary(headers, nullptr);
    EXPECT_FALSE(headers.count(kCVICalDataKey));
    // Only events were there, so no empty to-do list may appear in the headers.
    EXPECT_FALSE(headers.count(kCVTasksDataKey));
    ASSERT_EQ(headers[kCVEventsDataKey].asArray().size(), 1u);
    EXPECT_EQ(headers[kCVEventsDataKey].asArray()[0]["title"].asString(), "Lunch");

    // A calendar dictionary without any items still has to go, and leaves no list keys behind.
    ns::Dictionary empty{{kCVICalDataKey, ns::Dictionary{}}};
    extra.prepareHeadersDictionary(empty, nullptr);
    EXPECT_TRUE(empty.empty());
}

TEST_F(ICalExtraTest, RecognisesItsCriteriaAndEvaluatesNone) {
    CorvaneICalExtra extra(noLinks());
    EXPECT_TRUE(extra.isValidCriterionIdentifier("Corvane iCal ToDo Link"));
    EXPECT_TRUE(extra.isValidCriterionIdentifier("Corvane Event Count"));
    EXPECT_FALSE(extra.isValidCriterionIdentifier("Corvane Project"));
    // -1 is the answer for a criterion the extra does not evaluate itself.
    EXPECT_EQ(extra.evaluateCriterion(mail::MFMessageCriterion::make(), nullptr), -1);
}

TEST_F(ICalExtraTest, TheAccountsLoadingAsksTheDatabaseOnceAndLoadsNothingWhenNoneIsLinked) {
    std::mutex m;
    std::condition_variable asked;
    int asks = 0;
    // The query may run on another thread, so the count is guarded by the mutex. What the lambda
    // captures is declared before the extra and therefore outlives it.
    CorvaneICalExtra extra([&] {
        std::lock_guard g(m);
        ++asks;
        asked.notify_all();
        return LanyxIndexSet{};
    });
    ns::NotificationCenter::defaultCenter().post("corvaneAccountsDidFinishLoading");
    std::unique_lock lock(m);
    // The predicate covers a query that ran before the wait began, as its notification would be
    // missed. The lock is declared after the extra, so it is released before the extra is
    // destroyed.
    asked.wait(lock, [&] { return asks > 0; });
    EXPECT_EQ(asks, 1);
}

TEST_F(ICalExtraTest, TheSharedInstanceIsOne) {
    EXPECT_EQ(CorvaneICalExtra::sharedInstance(), CorvaneICalExtra::sharedInstance());
}

}  // namespace
