// Tag writes to Exchange: the send step's road choice, the flag-change batches that carry the
// tags and what a batch's outcome does to the pending writes.
#include <mutex>
#include <utility>

#include "platform/mail/EWSFlagSync.h"
#include "platform/mail/EWSMailboxSync.h"
#include "platform/mail/EWSUpdateItem.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/foundation/Thread.h"
#include <map>
#include "tests/support/ThreadQueueDrain.h"
#include "platform/mail/ews/EWSSchema.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/remotesync/CVEWSTagProperty.h"
#include "src/remotesync/CVRemoteSync.h"
#include "src/mail_hooks/CVPendingTagFiles.h"
#include "src/tagdata/CVTagJSON.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include <condition_variable>
#include <filesystem>
#include <functional>
#include "tests/src/remotesync/RemoteSyncTestSupport.h"

namespace {

using mail::MessageList;
using namespace mail::ews;
using remotetest::Box;

// One item update as a fake server received it. Entries are kept in order of arrival, and `tags`
// without a value means the changes carried nothing of ours, as for a message with no pending
// write.
struct Served {
    std::string itemId;
    std::optional<ns::Dictionary> tags;  // what the item's changes would leave on it
};

// Puts a fake server behind the flag-change batches. The server can be held back, told to refuse,
// or given a hook to run in the middle of a batch, and it records what each update would leave on
// its item. The test and the server callback share this state, so `holdLock_` guards the gate and
// `servedLock_` the record; neither is taken while the other is held.
class EWSWriteTest : public remotetest::RemoteSyncTest {
protected:
    void SetUp() override {
        RemoteSyncTest::SetUp();
        // The action list is kept outside the fixture, so it is emptied here for `actions()` to
        // report this test's batches alone.
        mail::clearEWSFlagChangeActions();
        mail::setEWSUpdateServer([this](const std::vector<mail::EWSItemUpdate>& batch) {
            {
                // The inner scope gives up the gate's lock before the hook and the recording
                // start, so `setHold` does not have to wait for a batch that is being handled.
                std::unique_lock held(holdLock_);
                holdChanged_.wait(held, [this] { return !hold_; });
            }
            // The slot is emptied before the hook is called, so a second batch finds nothing to
            // run. `servedLock_` is not yet taken, which lets the hook call back into the fixture
            // without a deadlock.
            if (auto during = std::exchange(duringFirstBatch_, nullptr)) during();
            std::lock_guard guard(servedLock_);
            for (const auto& update : batch) {
                // The changes are replayed onto a blank item, which the production reader then
                // reads. The tests can so compare tags and need not know how the changes are laid
                // out.
                auto item = std::make_shared<EWSMessageType>();
                for (const auto& change : update.changes) {
                    auto* set = dynamic_cast<EWSSetItemFieldType*>(change.get());
                    // Changes of another kind, and those without an item, carry no tags and are
                    // passed over.
                    if (!set || !set->Item || set->Item.get() == nullptr) continue;
                    for (const auto& p : set->Item->ExtendedProperty) item->ExtendedProperty.push_back(p);
                    // A change that leaves the categories unset must not wipe those an earlier
                    // change of the same update set.
                    if (set->Item->Categories) item->Categories = set->Item->Categories;
                }
                served_.push_back({update.itemId, CVEWSReadItemTags(item.get())});
            }
            // One answer for the whole batch: a refusal concerns every item in it. The value is
            // atomic because a test may change it without holding a lock.
            return accept_.load();
        });
    }
    void TearDown() override {
        // The order matters: the server callback uses this fixture's members through `this`, so
        // running batches must end before it is removed, and it must be removed before the fixture
        // goes away.
        mail::waitForEWSFlagChangeSyncs();
        mail::setEWSUpdateServer(nullptr);
        RemoteSyncTest::TearDown();
    }
    // Lets the runs that the tag edits of the setup started end and forgets what they sent, then
    // gives the messages a pending write again.
    void queueAfterSettling(const MessageList& messages) {
        // The waits follow the way an edit travels: thread queues, controller, store runs, then
        // the batches and requests those runs started. Waiting in another order could miss work
        // that an earlier stage has yet to hand on.
        cvtest::drainThreadQueues();
        // A save of the setup's edits starts its run from the controller's queue: let it reach the
        // store before waiting for the store's runs.
        controller_->waitUntilIdle();
        CVWaitForRemoteStoreRuns();
        mail::waitForEWSFlagChangeSyncs();
        mail::waitForEWSUpdateItemRequests();
        // Cleared only after all the waits, or a late batch from the setup would be counted as the
        // test's own.
        mail::clearEWSFlagChangeActions();
        {
            std::lock_guard guard(servedLock_);
            served_.clear();
        }
        // A batch that succeeded during settling has taken this flag off the records, so it is set
        // again before the messages are queued.
        for (const auto& m : messages) recordOf(m)->addInternalFlag(kCVInternalFlag_saveToServer);
        controller_->queueMessagesForRemoteUpdate(messages);
    }
    // The server answers only once the store's run has ended: a batch that ended while the run
    // still looked at its queue would have the run send the rest again.
    void sendAndWait(const Box& box, const MessageList& messages) {
        // The gate is closed before the run starts, so even the first batch cannot be answered too
        // early.
        setHold(true);
        objc::send(box.store, "queueMessagesForRemoteTagUpdate:", messages);
        objc::send(box.store, "startRemoteTagUpdate");
        // Just the store's run is awaited while the gate is closed. Waiting for the flag-change
        // syncs here would hang, because they are blocked until the gate opens on the next line.
        CVWaitForRemoteStoreRuns();
        setHold(false);
        mail::waitForEWSFlagChangeSyncs();
    }
    void setHold(bool hold) {
        {
            // The value changes under the lock that the waiting server holds while testing it, so
            // the wake-up below cannot fall between its test and its sleep.
            std::lock_guard held(holdLock_);
            hold_ = hold;
        }
        holdChanged_.notify_all();
    }
    std::vector<Served> served() {
        // Hands out a copy, so a test can look through the entries without keeping the server from
        // adding more.
        std::lock_guard guard(servedLock_);
        return served_;
    }
    static std::vector<std::pair<size_t, int64_t>> actions() {  // (messages, mask) of each action
        std::vector<std::pair<size_t, int64_t>> list;
        for (const auto& action : mail::ewsFlagChangeActions()) {
            // The flags are expected to be 1 in every action, so the mask alone tells the groups
            // apart: 1 changes the read bit, 0 changes nothing and just gives the tags something
            // to travel with.
            EXPECT_EQ(objc::send<int64_t>(action, "flags"), 1);
            list.emplace_back(objc::send<MessageList>(action, "messages").size(), objc::send<int64_t>(action, "mask"));
        }
        return list;
    }

    std::atomic<bool> accept_{true};
    // Set this after `queueAfterSettling`, or a batch left over from the setup uses it up.
    std::function<void()> duringFirstBatch_;  // runs once, while the first batch is at the server
    std::mutex holdLock_;
    std::condition_variable holdChanged_;
    // Guarded by `holdLock_`. It starts open, so batches sent during settling are answered at
    // once.
    bool hold_ = false;
    std::mutex servedLock_;
    std::vector<Served> served_;
};

TEST_F(EWSWriteTest, ReadAndUnreadMessagesGoAsTwoFlagChangesThatCarryTheTags) {
    auto box = exchangeBox("Inbox");
    auto read = message(box, 1, "AAA1");
    // Marks the message as read. The other one stays unread, which is what splits the send into
    // two actions.
    read->setMessageFlags(1);
    auto unread = message(box, 2, "AAA2");
    recordOf(unread)->setProject("P");
    queueAfterSettling({read, unread});
    sendAndWait(box, {read, unread});

    // One message in each action, the read group first with mask 1, then the unread group with
    // mask 0. Neither changes a message's read state: 1 under mask 1 repeats what is already set,
    // and mask 0 touches no bit.
    EXPECT_EQ(actions(), (std::vector<std::pair<size_t, int64_t>>{{1, 1}, {1, 0}}));
    auto got = served();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].itemId, "AAA2");
    ASSERT_TRUE(got[1].tags);
    EXPECT_EQ((*got[1].tags)["corvaneProject"], ns::Value("P"));
    // The test never sets Alpha; it is the keyword that the support code's messages start with,
    // and it has to travel along with the project.
    EXPECT_EQ((*got[1].tags)["corvaneKeyWords"], ns::Value(ns::Array{"Alpha"}));
    // The batch succeeded: the writes are done and the records no longer wait for the server.
    EXPECT_FALSE(ns::fileExists(updates() + "/1"));
    EXPECT_FALSE(ns::fileExists(updates() + "/2"));
    EXPECT_FALSE(recordOf(unread)->internalFlags() & kCVInternalFlag_saveToServer);
    // The queue in memory must be empty as well as the files gone, otherwise the next run would
    // send the same messages again.
    EXPECT_TRUE(objc::send<MessageList>(box.store, "remoteTagUpdateQueue").empty());
}

// The merge rule is checked on its own first and then through a real batch, where its three inputs
// come from the record, an earlier read of the item and a question to the server.
TEST_F(EWSWriteTest, AnUpdateKeepsCategoriesAddedOnTheServerAndDropsOnlyThoseTheUserRemoved) {
    using List = std::vector<std::string>;
    struct Case {
        // The result is the keywords followed by those server categories that were not in the last
        // read. For keywords {A, M}, last read {A, B} and server {A, B, S}: B was read before and
        // is no longer a keyword, so it counts as removed; S is new on the server, so it stays.
        // That gives {A, M, S}.
        List keywords, lastRead, serverNow, merged;
    };
    // The other rows are the edges: no keywords left keeps just the server's addition, an empty
    // last read removes nothing, and an empty server list still gets the keywords.
    for (const Case& c :
         {Case{{"A", "M"}, {"A", "B"}, {"A", "B", "S"}, {"A", "M", "S"}}, Case{{}, {"A"}, {"A", "S"}, {"S"}},
          Case{{"A"}, {}, {"X"}, {"A", "X"}}, Case{{"A"}, {"A", "B"}, {}, {"A"}}})
        EXPECT_EQ(CVEWSMergedCategories(c.keywords, c.lastRead, c.serverNow), c.merged) << c.merged.size();

    // Through a batch: the last read comes from reading the item, the server is asked once per batch.
    CVEWSForgetReadCategoriesForTesting();
    auto box = exchangeBox("Inbox");
    auto tagged = message(box, 7, "AAA7");
    auto unread = message(box, 8, "AAA8");
    recordOf(tagged)->setKeywords(std::vector<std::string>{"Alpha", "Mine"});
    auto item = std::make_shared<EWSMessageType>();
    item->ItemId = std::make_shared<EWSItemIdType>();
    item->ItemId->Id = "AAA7";
    item->Categories = std::vector<std::string>{"Alpha", "Beta"};
    // This call is more than a check: reading the item is what stores {Alpha, Beta} as the last
    // read of AAA7, which the merge needs later.
    ASSERT_TRUE(CVEWSReadItemTags(item.get()));
    std::mutex askedLock;
    std::vector<std::vector<std::string>> asked;
    // Installed before the messages are queued, so the batch under test asks this callback for the
    // server's categories. The callback notes the ids of each question under a lock, since it can
    // run on a thread other than the test's.
    CVRemoteSyncServicesSlot().install(
        CVRemoteSyncServices{.sleep = [](double) {},
                             .controller = controller_,
                             .serverCategories =
                                 [&](const mail::MailboxRef&, const std::vector<std::string>& ids) {
                                     std::lock_guard guard(askedLock);
                                     asked.push_back(ids);
                                     // For AAA7 the server still has Beta and has gained Server
                                     // since the read. For AAA8 it answers Other, which must not
                                     // show up in what is written.
                                     return std::map<std::string, std::vector<std::string>>{
                                         {"AAA7", {"Alpha", "Beta", "Server"}}, {"AAA8", {"Other"}}};
                                 }});
    queueAfterSettling({tagged, unread});
    sendAndWait(box, {tagged, unread});
    std::map<std::string, ns::Value> keywords;
    for (const auto& got : served())
        if (got.tags) keywords[got.itemId] = got.tags->at("corvaneKeyWords");
    // Beta was removed by the user, Server added on the server since the read; the never-read item
    // has no last read, so its keywords alone are written.
    EXPECT_EQ(keywords["AAA7"], ns::Value(ns::Array{"Alpha", "Mine", "Server"}));
    EXPECT_EQ(keywords["AAA8"], ns::Value(ns::Array{"Alpha"}));
    std::lock_guard guard(askedLock);
    // Two messages but one question: the ids of a batch are collected and asked for together, so
    // the second entry must not cause a round trip of its own.
    ASSERT_EQ(asked.size(), 1u) << "one read per batch";
    EXPECT_EQ(asked[0].size(), 2u);
    // The merged list becomes the new base for the next merge. If the user dropped Server later,
    // it would be found in the last read and taken as removed, and not be brought back as a fresh
    // server addition.
    EXPECT_EQ(CVEWSLastReadCategories("AAA7"), (List{"Alpha", "Mine", "Server"}))
        << "what was written is the last read";
}

// An answer ends a write only for the tags that were sent. If the record has changed in the
// meantime, the write must stay open and go out again with the new value.
TEST_F(EWSWriteTest, TagsChangedWhileTheBatchIsOutAreSentByAnotherRun) {
    auto box = exchangeBox("Inbox");
    auto m = message(box, 4, "AAA4");
    recordOf(m)->setProject("P");
    queueAfterSettling({m});
    // Runs while the batch with project P is at the server and before it is answered, so P is
    // already packed and Q can go out only in a second batch.
    duringFirstBatch_ = [&] { recordOf(m)->setProject("Q"); };
    sendAndWait(box, {m});
    // The second run starts from the first batch's answer.
    CVWaitForRemoteStoreRuns();
    mail::waitForEWSFlagChangeSyncs();

    auto got = served();
    // Exactly two: the first batch with P and one more with Q. A third would mean that the second
    // answer had failed to end the write.
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[0].tags && got[1].tags);
    EXPECT_EQ((*got[0].tags)["corvaneProject"], ns::Value("P"));
    EXPECT_EQ((*got[1].tags)["corvaneProject"], ns::Value("Q"));
    // The flag may go only now that the server has the latest value; clearing it on the first
    // answer would have lost Q.
    EXPECT_FALSE(recordOf(m)->internalFlags() & kCVInternalFlag_saveToServer);
    EXPECT_TRUE(objc::send<MessageList>(box.store, "remoteTagUpdateQueue").empty());
}

TEST_F(EWSWriteTest, AFailedBatchKeepsTheWriteInFlightWithoutCountingAnAttempt) {
    accept_ = false;
    auto box = exchangeBox("Inbox");
    auto m = message(box, 3, "AAA3");
    queueAfterSettling({m});
    sendAndWait(box, {m});
    // One entry: the refused batch is not sent again within the waits above.
    ASSERT_EQ(served().size(), 1u);
    ASSERT_TRUE(ns::fileExists(updates() + "/3"));
    // A batch refused as a whole says nothing about a single message, so no attempt is counted and
    // the key is missing from the file altogether. An item refused by its own code does count one.
    EXPECT_FALSE((*readRecord(updates() + "/3")).count("attempts"));
    // While the write waits a server value does not reach the message.
    recordOf(m)->set_internalFlags_(0);
    // The flags are zero by now, so the pending write alone must hold the server value back. It is
    // looked up through the message, which is why the third argument is passed.
    EXPECT_FALSE(CVEWSApplyServerTags(recordOf(m), {{"corvaneProject", "Server"}}, m.get()));
    EXPECT_NE(recordOf(m)->dictionaryRepresentation()["corvaneProject"], ns::Value("Server"));
}

TEST_F(EWSWriteTest, MessagesWithoutAServerItemCountAnAttemptAndAreNotSent) {
    auto box = exchangeBox("Inbox");
    // One message has a temporary id and the other none at all. Neither names an item on the
    // server, so there is nothing an update could be addressed to.
    auto temporary = message(box, 5, "temp-123");
    auto noItem = message(box, 6);
    queueAfterSettling({temporary, noItem});
    sendAndWait(box, {temporary, noItem});
    EXPECT_TRUE(mail::ewsFlagChangeActions().empty());
    // The writes stay on disk, each with its count at 1, so a message that cannot be sent still
    // uses up an attempt.
    for (const char* id : {"5", "6"}) EXPECT_EQ((*readRecord(updates() + "/" + id))["attempts"].asInteger(), 1) << id;
}

// Older builds: the gateway's UpdateItem requests, answered item by item.
class EWSRequestTest : public EWSWriteTest {
protected:
    // The base fixture's server stays installed next to this one, so a test can tell which road
    // was taken: requests arrive here, flag changes show up in the action list.
    void SetUp() override {
        EWSWriteTest::SetUp();
        mail::registerEWSUpdateItemClasses();
        mail::setEWSUpdateItemServer([this](const std::vector<mail::EWSItemUpdate>& items) {
            // As the flag server: answered only once the store's run has ended, or an item refused
            // while the run still looks at its queue is sent again in that run.
            {
                std::unique_lock held(holdLock_);
                holdChanged_.wait(held, [this] { return !hold_; });
            }
            std::vector<std::string> codes;
            // Also guards `codes_`, which tests fill in from their own thread.
            std::lock_guard guard(servedLock_);
            for (const auto& update : items) {
                auto item = std::make_shared<EWSMessageType>();
                for (const auto& change : update.changes)
                    if (auto* set = dynamic_cast<EWSSetItemFieldType*>(change.get()); set && set->Item) {
                        for (const auto& p : set->Item->ExtendedProperty) item->ExtendedProperty.push_back(p);
                        if (set->Item->Categories) item->Categories = set->Item->Categories;
                    }
                served_.push_back({update.itemId, CVEWSReadItemTags(item.get())});
                // One code is added for each update and in the same order, so the answers match
                // the items by position. The tags are recorded above even when the code is a
                // refusal.
                auto code = codes_.find(update.itemId);
                codes.push_back(code == codes_.end() ? "NoError" : code->second);
            }
            return codes;
        });
    }
    void TearDown() override {
        // Requests must end before their server is removed, and both before the base class tears
        // down the lock and the gate they use.
        mail::waitForEWSUpdateItemRequests();
        mail::setEWSUpdateItemServer(nullptr);
        EWSWriteTest::TearDown();
    }
    void sendAndWaitForRequests(const Box& box, const MessageList& messages) {
        sendAndWait(box, messages);
        // Requests are awaited last because `sendAndWait` opens the gate they are blocked on;
        // awaiting them any earlier would hang.
        mail::waitForEWSUpdateItemRequests();
    }
    // Fill this in after `queueAfterSettling`, so the setup's own requests are answered with
    // NoError.
    std::map<std::string, std::string> codes_;  // item id → the code the server answers (else NoError)
};

// Three messages go out together and meet three fates, which shows that each answer is applied to
// its own item and not to the request as a whole.
TEST_F(EWSRequestTest, OlderBuildsSendThroughTheGatewayAndEachItemsAnswerDecides) {
    // The system version picks the road. It is set before any message is made, so the setup's
    // edits take the request road as well.
    system_->setVersions("10.11.6", "3206");
    auto box = exchangeBox("Inbox");
    auto done = message(box, 40, "EEE0");
    auto gone = message(box, 41, "EEE1");
    auto refused = message(box, 42, "EEE2");
    queueAfterSettling({done, gone, refused});
    {
        std::lock_guard guard(servedLock_);
        codes_ = {{"EEE1", "ErrorItemNotFound"}, {"EEE2", "ErrorAccessDenied"}};
    }
    sendAndWaitForRequests(box, {done, gone, refused});

    // Nothing may take the flag-change road on this release, otherwise the tags would be sent
    // twice.
    EXPECT_TRUE(mail::ewsFlagChangeActions().empty());
    auto got = served();
    ASSERT_EQ(got.size(), 3u);
    for (const auto& s : got) {
        ASSERT_TRUE(s.tags) << s.itemId;
        EXPECT_EQ(s.tags->at("corvaneKeyWords"), ns::Value(ns::Array{"Alpha"})) << s.itemId;
    }
    // NoError ends the write; an item the server no longer has drops it; another code counts an attempt.
    EXPECT_FALSE(ns::fileExists(updates() + "/40"));
    EXPECT_FALSE(recordOf(done)->internalFlags() & kCVInternalFlag_saveToServer);
    EXPECT_FALSE(ns::fileExists(updates() + "/41"));
    ASSERT_TRUE(ns::fileExists(updates() + "/42"));
    // One refusal counts one attempt. The file stays, so the write can be tried again.
    EXPECT_EQ((*readRecord(updates() + "/42"))["attempts"].asInteger(), 1);
}

TEST_F(EWSRequestTest, OnTenEightNothingIsSentAndOnTenTwelvePrivateFlagsReachTheHostEmpty) {
    system_->setVersions("10.8.5", "3206");
    auto box = exchangeBox("Inbox");
    auto m = message(box, 43, "EEE3");
    queueAfterSettling({m});
    sendAndWaitForRequests(box, {m});
    EXPECT_TRUE(served().empty());
    // The write is kept although this release has no road for it; dropping it would lose the tags.
    EXPECT_TRUE(ns::fileExists(updates() + "/43"));

    const ns::Dictionary privateFlag{{"MessageCorvaneDataUpdated", ns::Value("YES")}};
    system_->setVersions("10.11.6", "3206");
    // Goes straight to the store method and not through the queue. The gate is open at this point,
    // so waiting for the requests is enough.
    objc::send(box.store, "async_setFlagsFromDictionary:forMessages:", privateFlag, MessageList{m});
    mail::waitForEWSUpdateItemRequests();
    ASSERT_EQ(served().size(), 1u);  // through the gateway, with the tags
    EXPECT_TRUE(served()[0].tags);
    system_->setVersions("10.12.6", "3206");
    objc::send(box.store, "async_setFlagsFromDictionary:forMessages:", privateFlag, MessageList{m});
    mail::waitForEWSUpdateItemRequests();
    // Still the one request from 10.11: on 10.12 the private flag must not start another.
    EXPECT_EQ(served().size(), 1u);
    const auto calls = mail::storeCalls(box.store.get());
    ASSERT_FALSE(calls.empty());
    // The host's own method is still called for the message, but with an empty dictionary, so it
    // never sees a key it does not know.
    EXPECT_EQ(calls.back(), "async_setFlagsFromDictionary:{} forMessages:1");
}

// The request is made, archived, changed as text, restored and run. The change in the middle is
// the proof: the record still says Sent, so a Kept at the server can only have come from the
// archive.
TEST_F(EWSRequestTest, AnArchivedRequestKeepsTheTagsItWasMadeWith) {
    system_->setVersions("10.11.6", "3206");
    auto box = exchangeBox("Inbox");
    auto m = message(box, 44, "EEE4");
    recordOf(m)->setProject("Sent");
    queueAfterSettling({m});
    auto& thread = ns::Thread::current().threadDictionary();
    // The request takes its tags from this thread entry while it is initialised, so the entry must
    // be there before the call. The record in it is a copy, separate from the message's own.
    thread["CorvaneEWSupdateData"] = ns::Dictionary{
        {"EEE4", CVEWSMapEntry(std::make_shared<CorvaneData>(recordOf(m)->dictionaryRepresentation()), 44, m)}};
    auto request = objc::send<std::shared_ptr<objc::Object>>(
        objc::class_createInstance(CVclassFromName("MFEWSUpdateItemRequestOperation")),
        "_ewsUpdateItemRequestOperationCommonInitWithEWSItemIds:messageType:flags:errorHandler:",
        std::vector<std::string>{"EEE4"}, int64_t{0}, ns::Dictionary{}, std::shared_ptr<objc::Object>());
    // Removed at once, so what follows depends on the request having kept the map itself.
    thread.erase("CorvaneEWSupdateData");
    ns::Dictionary archive = mail::archiveEWSUpdateItemRequest(request);
    ASSERT_TRUE(archive.count("CorvaneDataMapping"));
    // What goes out is the archived text, not the record as it is now.
    std::string text = archive["CorvaneDataMapping"].stringValue();
    ASSERT_NE(text.find("Sent"), std::string::npos) << text;
    text.replace(text.find("Sent"), 4, "Kept");
    archive["CorvaneDataMapping"] = ns::Value(text);

    auto again = mail::unarchiveEWSUpdateItemRequest(archive);
    ASSERT_TRUE(again);
    const auto map = objc::send<ns::Dictionary>(again, "tagDataByMessageMap");
    ASSERT_TRUE(map.count("EEE4"));
    // The library id must survive the archive, as it is the only way back from the restored
    // request to the local message.
    EXPECT_EQ(map.at("EEE4")["LibraryID"].integerValue(), 44);
    // The cast brings both sides to the same pointer type; the comparison then asks for the same
    // message object, not an equal one.
    EXPECT_EQ(CVEWSMessageOfMapEntry(map.at("EEE4")), std::static_pointer_cast<mail::MCMessage>(m));
    mail::runEWSUpdateItemRequest(again);
    mail::waitForEWSUpdateItemRequests();
    auto got = served();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].tags);
    EXPECT_EQ((*got[0].tags)["corvaneProject"], ns::Value("Kept"));
    // The library message was found again by its library id: its write is done.
    EXPECT_FALSE(ns::fileExists(updates() + "/44"));
}

TEST_F(EWSWriteTest, AFlagChangeOfTheUserCarriesAPendingWriteToo) {
    auto box = exchangeBox("Inbox");
    auto pending = message(box, 8, "AAA8");
    auto plain = message(box, 9, "AAA9");
    // Only one of the two messages has a pending write. No remote update is started here, so
    // whatever is sent comes from the user's flag change below.
    queueAfterSettling({pending});
    (void)objc::send<std::shared_ptr<objc::Object>>(
        CVclassFromName("MFEWSLibraryInterface"),
        "createFlagChangeActionForMessages:mailbox:flags:mask:", MessageList{pending, plain},
        std::string("ews://work/Inbox"), int64_t{1}, int64_t{1});
    // The gate is not needed, as no store run is looking at its queue meanwhile.
    mail::waitForEWSFlagChangeSyncs();
    auto got = served();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].tags);
    EXPECT_FALSE(got[1].tags);  // no pending write: the host's own change only
    // The success of the user's own batch ends the pending write too, so the next run has nothing
    // left to send for it.
    EXPECT_FALSE(ns::fileExists(updates() + "/8"));
}

}  // namespace

namespace {

// Builds an item as the server would return it. An empty `json` leaves the property out
// completely, which is how a test gets an item that says nothing about tags.
std::shared_ptr<EWSMessageType> serverItem(const std::string& id, const std::string& json,
                                           std::optional<std::vector<std::string>> categories) {
    auto item = std::make_shared<EWSMessageType>();
    item->ItemId = std::make_shared<EWSItemIdType>();
    item->ItemId->Id = id;
    if (!json.empty()) {
        auto property = std::make_shared<EWSExtendedPropertyType>();
        // The path comes from the production code, so the reader is sure to accept the property as
        // ours.
        property->ExtendedFieldURI = std::static_pointer_cast<EWSPathToExtendedFieldType>(CVEWSNewTagPropertyPath());
        property->Item = json;
        item->ExtendedProperty.push_back(property);
    }
    item->Categories = std::move(categories);
    return item;
}

using EWSReadTest = EWSWriteTest;

TEST_F(EWSReadTest, AMetadataSyncAppliesServerTagsExceptWhereALocalWriteWaits) {
    auto box = exchangeBox("Inbox");
    auto other = exchangeBox("Archive");
    auto synced = message(box, 11, "BBB1");
    auto waiting = message(box, 12, "BBB2");
    auto silent = message(box, 13, "BBB3");
    auto elsewhere = message(other, 14, "BBB1");  // the same id in another mailbox
    // Clears the flags that making the messages may have set; otherwise the sync would take these
    // records for ones with an unsaved edit and skip them.
    for (const auto& m : {synced, silent, elsewhere}) recordOf(m)->set_internalFlags_(0);
    queueAfterSettling({waiting});
    // Zeroed after queueing, so the pending write alone marks this message as waiting, not a flag
    // on its record.
    recordOf(waiting)->set_internalFlags_(0);

    // The keyword in the JSON must not win. BBB1 comes with the category Red, so its keywords
    // become Red, while the project is taken from the JSON.
    const std::string json = R"({"corvaneProject":"Server","corvaneKeyWords":["Ignored"]})";
    mail::syncEWSMailboxMetadata(
        box.mailbox, {serverItem("BBB1", json, std::vector<std::string>{"Red"}), serverItem("BBB2", json, std::nullopt),
                      serverItem("BBB3", "", std::nullopt)});

    auto tags = recordOf(synced)->dictionaryRepresentation();
    EXPECT_EQ(tags["corvaneProject"], ns::Value("Server"));
    EXPECT_EQ(tags["corvaneKeyWords"], ns::Value(ns::Array{"Red"}));
    EXPECT_FALSE(recordOf(synced)->internalFlags() & kCVInternalFlag_saveToServer);  // not sent back
    // Three records stay as they were for three different reasons: one has a write waiting, one
    // got an item without any tag data, and one shares its item id but lies in a mailbox that was
    // not synced.
    for (const auto& kept : {waiting, silent, elsewhere})
        EXPECT_EQ(recordOf(kept)->dictionaryRepresentation()["corvaneKeyWords"], ns::Value(ns::Array{"Alpha"}));
}

TEST_F(EWSReadTest, ALibraryUpdateAppliesAChangedItemsTagsExceptWhereALocalWriteWaits) {
    auto box = exchangeBox("Inbox");
    auto changed = message(box, 15, "DDD1");
    auto waiting = message(box, 16, "DDD2");
    recordOf(changed)->set_internalFlags_(0);
    queueAfterSettling({waiting});
    recordOf(waiting)->set_internalFlags_(0);
    const std::string json = R"({"corvaneProject":"Library"})";
    // The call returns false for both messages, so its result does not tell whether the tags were
    // applied; the records have to be looked at.
    for (const auto& m : {changed, waiting})
        EXPECT_FALSE(mail::updateEWSLibraryMessage(m, serverItem(m->remoteID(), json, std::nullopt)));
    EXPECT_EQ(recordOf(changed)->dictionaryRepresentation()["corvaneProject"], ns::Value("Library"));
    EXPECT_FALSE(recordOf(changed)->internalFlags() & kCVInternalFlag_saveToServer);
    EXPECT_NE(recordOf(waiting)->dictionaryRepresentation()["corvaneProject"], ns::Value("Library"));
    // The update asks for the tag fields of messages, once.
    const auto paths = mail::ewsLibraryUpdateProperties(EWSMessageType::cls());
    // The host's own path, the tag property and the categories. Extending the list a second time
    // must leave it as it is.
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_EQ(CVEWSPropertiesForItemClass(paths, EWSMessageType::cls()), paths);
}

TEST_F(EWSReadTest, MetadataFetchesAskForTheTagFieldsOfMessagesOnce) {
    const auto fields = [](objc::Class itemClass) {
        // The message goes to the class itself, so no operation has to be created to learn what it
        // would fetch.
        return objc::send<std::vector<std::shared_ptr<objc::Object>>>(
            CVclassFromName("MFEWSFetchMessageMetadataOperation"), "_propertiesForItemClass:", itemClass);
    };
    const auto paths = fields(EWSMessageType::cls());
    ASSERT_EQ(paths.size(), 3u);  // the host's own field, then ours
    EXPECT_EQ(CVEWSPropertiesForItemClass(paths, EWSMessageType::cls()), paths);
    // For a class that is not a message, the tag paths must not be added, and the host asks for
    // nothing here either.
    EXPECT_TRUE(fields(EWSItemIdType::cls()).empty());
}

}  // namespace

namespace {

using EWSNewItemTest = EWSWriteTest;

TEST_F(EWSNewItemTest, SentItemsCarryTagsOnlyWithTheIncludeOptionAndNeverTheHostsCategories) {
    auto box = exchangeBox("Drafts");
    struct Case {
        int64_t disposition;  // 3: send and save a copy
        bool include;
        bool tagged;
    };
    // The include option matters only when the message is sent: disposition 3 needs it to carry
    // tags, while disposition 0 just saves, so the tags go along even with the option off.
    for (const auto& c : {Case{3, false, false}, Case{3, true, true}, Case{0, false, true}}) {
        // Gives the ids 23, 24 and 20, so the passes do not share a message or its record.
        auto m = message(box, 20 + c.disposition + (c.include ? 1 : 0), "");
        recordOf(m)->setFlag(kCVMsgFlag_includeDataInOutgoingMessage, c.include);
        auto item = std::dynamic_pointer_cast<EWSMessageType>(mail::prepareEWSCreateItem(m, c.disposition));
        ASSERT_TRUE(item);
        auto tags = CVEWSReadItemTags(item.get());
        EXPECT_EQ(tags.has_value(), c.tagged) << c.disposition << c.include;
        // Without tags the list must be missing altogether, not merely empty. Whatever the host
        // put there has to go, or keywords would leave with a message whose tags are to stay
        // private.
        const auto categories = c.tagged ? std::optional<std::vector<std::string>>({"Alpha"}) : std::nullopt;
        EXPECT_EQ(item->Categories, categories);
        // The mark is set on the thread, not on the message. Left behind, it would affect the next
        // item made on this thread.
        EXPECT_FALSE(CVThread::corvaneThreadFlag("delivering"));
    }
}

TEST_F(EWSNewItemTest, ADeliveredMessageHandsItsTagsToItsSentCopyOnce) {
    auto box = exchangeBox("Drafts");
    auto& center = ns::NotificationCenter::defaultCenter();
    const std::string folder = *CVPendingTagFilesFolder();
    struct Case {
        const char* messageID;
        int64_t disposition;
        const char* file;  // "" when nothing is handed off
    };
    // The file is named after the message id without its angle brackets. In the second case the
    // leading dot becomes %2E and each slash %2F, which keeps the name a single visible entry
    // inside the folder; the other dots stay. The third message is only saved, so it hands nothing
    // off.
    for (const auto& c : {Case{"<sent-1@example.com>", 3, "sent-1@example.com"},
                          Case{"<../../x@y>", 3, "%2E.%2F..%2Fx@y"}, Case{"<saved-2@example.com>", 0, ""}}) {
        SCOPED_TRACE(c.messageID);
        auto m = message(box, 30 + static_cast<uint64_t>(c.disposition), "");
        m->setMessageIDHeader(c.messageID);
        // Must come before the notification: preparing the item is what starts the wait for this
        // message's delivery.
        ASSERT_TRUE(mail::prepareEWSCreateItem(m, c.disposition));
        center.post("MessageWasDelivered", ns::Value::object(std::static_pointer_cast<objc::Object>(m)));
        if (!*c.file) {
            // Even the folder must be missing, which holds only because the passes before removed
            // it at their end.
            EXPECT_FALSE(ns::fileExists(folder)) << "nothing written";
            continue;
        }
        const std::string path = folder + "/" + c.file;
        auto written = ns::readPropertyListFile(path);
        ASSERT_TRUE(written && written->isDictionary());
        EXPECT_EQ((*written)[kCVKeywordDataKey], ns::Value(ns::Array{"Alpha"}));
        // The writer observed that one delivery only.
        ASSERT_TRUE(ns::removeItem(path));
        center.post("MessageWasDelivered", ns::Value::object(std::static_pointer_cast<objc::Object>(m)));
        EXPECT_FALSE(ns::fileExists(path));
        std::filesystem::remove_all(folder);
    }
}

// A sync of the Sent mailbox gives its new copies the tags their sent messages handed off, and each
// keeps its In-Reply-To; a sync of another mailbox leaves the files alone.
TEST_F(EWSNewItemTest, ASyncOfTheSentMailboxGivesItsNewCopiesTheHandedOffTags) {
    auto sent = exchangeBox("Sent Items");
    // The mailbox is made the account's Sent mailbox by this setting; its title plays no part in
    // the test.
    mail::setAccountSpecialMailbox(sent.account, mail::kMailboxTypeSent, sent.mailbox);
    auto inbox = exchangeBox("Inbox");
    const std::string folder = *CVPendingTagFilesFolder();
    // No delivery takes place here, so the test creates the folder and the file that one would
    // have left.
    ASSERT_TRUE(ns::createDirectory(folder, true));
    const std::string file = folder + "/handed@example.com";
    // Beta differs from the Alpha that new messages start with, so the keywords show whether the
    // file was applied.
    ASSERT_TRUE(ns::writePropertyListFile(file, ns::Value(ns::Dictionary{{kCVKeywordDataKey, ns::Array{"Beta"}}})));
    // Both copies carry the same message id, which matches the file's name. Only the mailbox can
    // therefore explain why one gets the tags and the other does not.
    auto fresh = [&](const remotetest::Box& box, uint64_t id) {
        auto made = message(box, id, "SSS" + std::to_string(id));
        made->setMessageData(
            "Message-ID: <handed@example.com>\r\nIn-Reply-To: <orig@example.com>\r\nSubject: x\r\n\r\nHi\r\n");
        return made;
    };

    auto elsewhere = fresh(inbox, 81);
    // The other mailbox goes first: applying the tags uses up the file, so in the reverse order
    // this check would prove nothing.
    EXPECT_TRUE(mail::updateEWSStoreWithNewMessages(inbox.store, {elsewhere}));
    EXPECT_TRUE(ns::fileExists(file));
    EXPECT_EQ(recordOf(elsewhere)->keywords(), std::optional<std::vector<std::string>>({"Alpha"}));

    auto copy = fresh(sent, 82);
    EXPECT_TRUE(mail::updateEWSStoreWithNewMessages(sent.store, {copy}));
    // Removed once applied, so a later copy with the same message id does not get these tags
    // again.
    EXPECT_FALSE(ns::fileExists(file));
    EXPECT_EQ(recordOf(copy)->keywords(), std::optional<std::vector<std::string>>({"Beta"}));
    // The value is kept without its angle brackets.
    EXPECT_EQ(objc::send<std::optional<std::string>>(copy, "cvInReplyToHeader"),
              std::optional<std::string>("orig@example.com"));
    // The thread's mark has to be cleared when the update ends, or it would still be set for the
    // next update on this thread.
    EXPECT_FALSE(CVThread::corvaneThreadFlag("HasAppliedPendingTagsToDeliveredEWSMessages"));
    std::filesystem::remove_all(folder);
}

}  // namespace

namespace {

TEST_F(EWSReadTest, AMessageMadeFromAnItemTakesItsTags) {
    auto made = objc::send<mail::MessageRef>(
        CVclassFromName("MFEWSMessage"), "newMessageWithEWSItemType:",
        std::static_pointer_cast<objc::Object>(serverItem("CCC1", R"({"corvanePriority":4})", std::nullopt)));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->remoteID(), "CCC1");
    auto record = recordOf(made);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dictionaryRepresentation()["corvanePriority"], ns::Value(4));
    // Tags that came from the server must not mark the record for sending, or every fetched
    // message would be written straight back.
    EXPECT_FALSE(record->internalFlags() & kCVInternalFlag_saveToServer);
}

}  // namespace

namespace {

// Adds messages with a real header block. What a message answers about In-Reply-To depends on the
// release and on whether a value has been kept, so the tests ask the same message several times in
// a fixed order.
class EWSInReplyToTest : public EWSWriteTest {
protected:
    // An Exchange message whose header block names the message it answers (or none).
    mail::LibraryMessageRef answering(uint64_t id, bool answers = true) {
        auto made = message(exchangeBox("Inbox"), id, "AAA" + std::to_string(id));
        made->setMessageData(std::string("From: a@example.org\r\n") +
                             (answers ? "In-Reply-To: <orig@example.org>\r\n" : "") + "Subject: x\r\n\r\nHi\r\n");
        return made;
    }
};

using Answer = std::optional<std::string>;

// Apart from 10.11 only a kept value is answered; a sync's ask with fetching reads the header block
// at hand and keeps its value.
TEST_F(EWSInReplyToTest, AnExchangeMessageAnswersItsInReplyToOnlyOnceKeptOutsideTenEleven) {
    auto message = answering(61);
    // The header is in the data, yet there is no answer, because no value has been kept so far.
    // Asking without fetching must not change that.
    EXPECT_EQ(objc::send<Answer>(message, "inReplyToIDHeader"), std::nullopt);
    EXPECT_EQ(objc::send<Answer>(message, "inReplyToIDHeaderFetchIfNotAvailable:", false), std::nullopt);
    // This ask reads the header block and keeps what it finds, so the checks that follow depend on
    // it coming first.
    EXPECT_EQ(objc::send<Answer>(message, "inReplyToIDHeaderFetchIfNotAvailable:", true), Answer("orig@example.org"));
    EXPECT_EQ(objc::send<Answer>(message, "cvInReplyToHeader"), Answer("orig@example.org"));
    // Takes the header away from the data. The same answer afterwards can only be the kept value,
    // not a second read.
    message->setMessageData("Subject: none\r\n\r\n");
    EXPECT_EQ(objc::send<Answer>(message, "inReplyToIDHeader"), Answer("orig@example.org"));
    // A value set directly replaces the one kept from the headers.
    objc::send(message, "setCvInReplyToHeader:", Answer("other@example.org"));
    EXPECT_EQ(objc::send<Answer>(message, "inReplyToIDHeader"), Answer("other@example.org"));
}

class EWSElevenTest : public EWSInReplyToTest {
protected:
    std::string release() const override { return "10.11.6"; }
};

TEST_F(EWSElevenTest, OnTenElevenTheInReplyToIsReadFromTheHeadersAtHand) {
    // No ask with fetching is needed on this release: the plain question reads the header block
    // itself.
    EXPECT_EQ(objc::send<Answer>(answering(62), "inReplyToIDHeader"), Answer("orig@example.org"));
    // A message that answers nothing gives no value, which is different from an empty string.
    EXPECT_EQ(objc::send<Answer>(answering(63, false), "inReplyToIDHeader"), std::nullopt);
}

}  // namespace
