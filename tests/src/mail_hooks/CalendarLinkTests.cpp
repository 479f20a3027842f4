// Linked to-dos and events of a message: lists through the record, deletes in the calendar store
// only where asked, and the back link only for stored messages.
#include "platform/foundation/NotificationCenter.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar/CVRemoteCalendarStore.h"
#include "tests/src/calendar/CalendarTestSupport.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace {

using hookstest::recordingMessage;
using hookstest::recordOf;

// The items made here carry the store type "EVENTKIT", the identifier under which the recording
// store is registered, so whatever the hooks ask of the calendar store can be read from
// store_->calls(). The registry is shared by the whole process and is therefore emptied on both
// sides of a test.
class CalendarLinkTest : public hookstest::HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        CVRemoteCalendarStore::resetRegistryForTesting();
        store_ = std::make_shared<caltest::RecordingStore>("EVENTKIT");
        CVRemoteCalendarStore::registerIdentifier("EVENTKIT", store_);
    }
    // The base class cleans up first, while the store is still registered.
    void TearDown() override {
        HooksTest::TearDown();
        CVRemoteCalendarStore::resetRegistryForTesting();
    }
    // Only the uid and the store type are given, so the item starts without a URL and a back link
    // set later can be told apart.
    static CVCalendarItemRef task(const std::string& uid) {
        return CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"uid", uid}, {"storeType", "EVENTKIT"}});
    }
    static CVCalendarItemRef event(const std::string& uid) {
        return CVCalendarEvent::eventWithCorvaneDictionaryRepresentation({{"uid", uid}, {"storeType", "EVENTKIT"}});
    }
    // A missing list reads as an empty one, so this cannot tell the two apart. An item without an
    // identifier shows up as "?" instead of dropping out of the comparison.
    static std::vector<std::string> uids(const std::optional<CVCalendarItemList>& items) {
        std::vector<std::string> out;
        for (const auto& item : items.value_or(CVCalendarItemList{})) out.push_back(item->identifier().value_or("?"));
        return out;
    }
    std::shared_ptr<caltest::RecordingStore> store_;
};

TEST_F(CalendarLinkTest, AddingLinksEveryCopyAndDictionariesFollowTheList) {
    auto message = recordingMessage();
    // A message that never had a to-do answers with no array, not with an empty one.
    EXPECT_EQ(objc::send<std::optional<ns::Array>>(message, "toDoDictionaries"), std::nullopt);
    auto t = task("T1");
    objc::send(message, "addICalToDo:", t);
    // Adding does not look for duplicates: the same object added twice gives a count of 2 and two
    // dictionaries.
    objc::send(message, "addICalToDo:", t);
    objc::send(message, "addICalEvent:", event("E1"));
    EXPECT_EQ(objc::send<int64_t>(message, "corvaneTaskCount"), 2);
    EXPECT_EQ(objc::send<int64_t>(message, "eventCount"), 1);
    auto dictionaries = objc::send<std::optional<ns::Array>>(message, "toDoDictionaries");
    ASSERT_TRUE(dictionaries);
    ASSERT_EQ(dictionaries->size(), 2u);
    EXPECT_EQ((*dictionaries)[0].asDictionary().at("uid"), ns::Value("T1"));
    EXPECT_EQ(std::dynamic_pointer_cast<CVCalendarItem>(t)->URL(), std::nullopt) << "no back link outside the library";
}

TEST_F(CalendarLinkTest, DeletesTouchTheCalendarStoreOnlyWhereAsked) {
    struct Case {
        const char* name;
        std::function<void(const mail::MessageRef&, const CVCalendarItemRef&)> remove;
        std::vector<std::string> left;
        std::vector<std::string> storeCalls;
    };
    // Every case starts with T1 and T2 in that order. An unknown uid reaches no store even when
    // the store update is asked for, and deleting all works from the end of the list, so T2 goes
    // before T1.
    const std::vector<Case> cases{
        {"by uid, store kept",
         [](auto& m, auto&) { objc::send(m, "deleteCalTaskWithUID:updateCalendarStore:", std::string("T1"), false); },
         {"T2"},
         {}},
        {"by uid, store too",
         [](auto& m, auto&) { objc::send(m, "deleteCalTaskWithUID:updateCalendarStore:", std::string("T1"), true); },
         {"T2"},
         {"deleteTasks T1"}},
        {"unknown uid",
         [](auto& m, auto&) { objc::send(m, "deleteCalTaskWithUID:updateCalendarStore:", std::string("T9"), true); },
         {"T1", "T2"},
         {}},
        {"by item", [](auto& m, auto& item) { objc::send(m, "deleteICalToDo:", item); }, {"T2"}, {"deleteTasks T1"}},
        {"all",
         [](auto& m, auto&) { objc::send(m, "corvaneDeleteAllToDos"); },
         {},
         {"deleteTasks T2", "deleteTasks T1"}},
    };
    for (const auto& c : cases) {
        // Registering under the same identifier replaces the store of the case before, so each
        // case compares a call list that starts empty.
        store_ = std::make_shared<caltest::RecordingStore>("EVENTKIT");
        CVRemoteCalendarStore::registerIdentifier("EVENTKIT", store_);
        auto message = recordingMessage();
        // Kept in a variable because the delete by item is given the same object that is in the
        // message's list.
        auto first = task("T1");
        objc::send(message, "setToDos:", std::optional<CVCalendarItemList>({first, task("T2")}));
        c.remove(message, first);
        EXPECT_EQ(uids(objc::send<std::optional<CVCalendarItemList>>(message, "corvaneTasks")), c.left) << c.name;
        EXPECT_EQ(store_->calls(), c.storeCalls) << c.name;
    }
    // Deleting all to-dos must also work on a message that has no list.
    auto untagged = recordingMessage();
    objc::send(untagged, "corvaneDeleteAllToDos");
    EXPECT_EQ(objc::send<int64_t>(untagged, "corvaneTaskCount"), 0);
}

TEST_F(CalendarLinkTest, ARefreshPostsTheChangeNoticeOnlyForALinkedIdentifier) {
    auto message = mail::LibraryMessages::addMessage({7, "<m7@example.org>", "Subject", 0});
    objc::send(message, "setEvents:", std::optional<CVCalendarItemList>({event("E1")}));
    // Lets the work started by setEvents: finish before the observer is added, so that its notices
    // are not counted.
    cvtest::drainThreadQueues();
    int notices = 0;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(kCVTagsDidChangeForMessagesNotification,
                                                                     [&](const ns::Notification&) { ++notices; });
    objc::send(message, "updateCalEventWithUID:updateCalendarStore:", std::string("E9"), true);
    // Without this drain a notice still waiting in a queue would be missed, and the count of 0
    // would prove nothing.
    cvtest::drainThreadQueues();
    EXPECT_EQ(notices, 0);
    // The notice does not depend on the store update: false is passed here and one notice still
    // arrives.
    objc::send(message, "updateCalEventWithUID:updateCalendarStore:", std::string("E1"), false);
    cvtest::drainThreadQueues();
    EXPECT_EQ(notices, 1);
    // The observer holds a reference to the local counter, so it has to go before the test
    // returns.
    ns::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(CalendarLinkTest, AStoredMessageWithoutAURLLinksTheItemAndSaysWhy) {
    // Without a Message-ID the host has no URL for the message.
    auto message = mail::LibraryMessages::addMessage({8, "", "Subject", 0});
    objc::send(message, "addICalEvent:", event("E2"));
    // The missing URL costs the item its back link only; the event is still in the message's list.
    EXPECT_EQ(uids(objc::send<std::optional<CVCalendarItemList>>(message, "events")), std::vector<std::string>{"E2"});
    const auto lines = ns::SystemLog::capturedLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Could not set url for event: no messageURL found?") != std::string::npos;
    }));
}

}  // namespace
