// Tag writes to Exchange: the send step's road choice, the flag-change batches that carry the
// tags and what a batch's outcome does to the pending writes.
#include <mutex>

#include "platform/mail/EWSFlagSync.h"
#include "platform/mail/EWSMailboxSync.h"
#include "tests/support/ThreadQueueDrain.h"
#include "platform/mail/ews/EWSSchema.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/remotesync/CVEWSTagProperty.h"
#include "src/tagdata/CVTagJSON.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"

namespace {

using mail::MessageList;
using namespace mail::ews;
using remotetest::Box;

struct Served {
    std::string itemId;
    std::optional<ns::Dictionary> tags;  // what the item's changes would leave on it
};

class EWSWriteTest : public remotetest::RemoteSyncTest {
protected:
    void SetUp() override {
        RemoteSyncTest::SetUp();
        mail::clearEWSFlagChangeActions();
        mail::setEWSUpdateServer([this](const std::vector<mail::EWSItemUpdate>& batch) {
            std::lock_guard guard(servedLock_);
            for (const auto& update : batch) {
                auto item = std::make_shared<EWSMessageType>();
                for (const auto& change : update.changes) {
                    auto* set = dynamic_cast<EWSSetItemFieldType*>(change.get());
                    if (!set || !set->Item || set->Item.get() == nullptr) continue;
                    for (const auto& p : set->Item->ExtendedProperty) item->ExtendedProperty.push_back(p);
                    if (set->Item->Categories) item->Categories = set->Item->Categories;
                }
                served_.push_back({update.itemId, CVEWSReadItemTags(item.get())});
            }
            return accept_.load();
        });
    }
    void TearDown() override {
        mail::waitForEWSFlagChangeSyncs();
        mail::setEWSUpdateServer(nullptr);
        RemoteSyncTest::TearDown();
    }
    // Lets the runs that the tag edits of the setup started end and forgets what they sent, then
    // gives the messages a pending write again.
    void queueAfterSettling(const MessageList& messages) {
        cvtest::drainThreadQueues();
        CVWaitForRemoteStoreRuns();
        mail::waitForEWSFlagChangeSyncs();
        mail::clearEWSFlagChangeActions();
        {
            std::lock_guard guard(servedLock_);
            served_.clear();
        }
        for (const auto& m : messages) recordOf(m)->addInternalFlag(kCVInternalFlag_saveToServer);
        controller_->queueMessagesForRemoteUpdate(messages);
    }
    void sendAndWait(const Box& box, const MessageList& messages) {
        objc::send(box.store, "queueMessagesForRemoteTagUpdate:", messages);
        objc::send(box.store, "startRemoteTagUpdate");
        CVWaitForRemoteStoreRuns();
        mail::waitForEWSFlagChangeSyncs();
    }
    std::vector<Served> served() {
        std::lock_guard guard(servedLock_);
        return served_;
    }
    static std::vector<std::pair<size_t, int64_t>> actions() {  // (messages, mask) of each action
        std::vector<std::pair<size_t, int64_t>> list;
        for (const auto& action : mail::ewsFlagChangeActions()) {
            EXPECT_EQ(objc::send<int64_t>(action, "flags"), 1);
            list.emplace_back(objc::send<MessageList>(action, "messages").size(), objc::send<int64_t>(action, "mask"));
        }
        return list;
    }

    std::atomic<bool> accept_{true};
    std::mutex servedLock_;
    std::vector<Served> served_;
};

TEST_F(EWSWriteTest, ReadAndUnreadMessagesGoAsTwoFlagChangesThatCarryTheTags) {
    auto box = exchangeBox("Inbox");
    auto read = message(box, 1, "AAA1");
    read->setMessageFlags(1);
    auto unread = message(box, 2, "AAA2");
    recordOf(unread)->setProject("P");
    queueAfterSettling({read, unread});
    sendAndWait(box, {read, unread});

    EXPECT_EQ(actions(), (std::vector<std::pair<size_t, int64_t>>{{1, 1}, {1, 0}}));
    auto got = served();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].itemId, "AAA2");
    ASSERT_TRUE(got[1].tags);
    EXPECT_EQ((*got[1].tags)["corvaneProject"], ns::Value("P"));
    EXPECT_EQ((*got[1].tags)["corvaneKeyWords"], ns::Value(ns::Array{"Alpha"}));
    // The batch succeeded: the writes are done and the records no longer wait for the server.
    EXPECT_FALSE(ns::fileExists(updates() + "/1"));
    EXPECT_FALSE(ns::fileExists(updates() + "/2"));
    EXPECT_FALSE(recordOf(unread)->internalFlags() & kCVInternalFlag_saveToServer);
    EXPECT_TRUE(objc::send<MessageList>(box.store, "remoteTagUpdateQueue").empty());
}

TEST_F(EWSWriteTest, AFailedBatchKeepsTheWriteInFlightWithoutCountingAnAttempt) {
    accept_ = false;
    auto box = exchangeBox("Inbox");
    auto m = message(box, 3, "AAA3");
    queueAfterSettling({m});
    sendAndWait(box, {m});
    ASSERT_EQ(served().size(), 1u);
    ASSERT_TRUE(ns::fileExists(updates() + "/3"));
    EXPECT_FALSE((*readRecord(updates() + "/3")).count("attempts"));
    // While the write waits a server value does not reach the message.
    recordOf(m)->set_internalFlags_(0);
    EXPECT_FALSE(CVEWSApplyServerTags(recordOf(m), {{"corvaneProject", "Server"}}, m.get()));
    EXPECT_NE(recordOf(m)->dictionaryRepresentation()["corvaneProject"], ns::Value("Server"));
}

TEST_F(EWSWriteTest, MessagesWithoutAServerItemCountAnAttemptAndAreNotSent) {
    auto box = exchangeBox("Inbox");
    auto temporary = message(box, 5, "temp-123");
    auto noItem = message(box, 6);
    queueAfterSettling({temporary, noItem});
    sendAndWait(box, {temporary, noItem});
    EXPECT_TRUE(mail::ewsFlagChangeActions().empty());
    for (const char* id : {"5", "6"}) EXPECT_EQ((*readRecord(updates() + "/" + id))["attempts"].asInteger(), 1) << id;
}

TEST_F(EWSWriteTest, BuildsBelow3207LeaveTheWritesQueued) {
    system_->setVersions("10.11.6", "3206");
    auto box = exchangeBox("Inbox");
    auto m = message(box, 7, "AAA7");
    queueAfterSettling({m});
    sendAndWait(box, {m});
    EXPECT_TRUE(mail::ewsFlagChangeActions().empty());
    EXPECT_TRUE(ns::fileExists(updates() + "/7"));
}

TEST_F(EWSWriteTest, AFlagChangeOfTheUserCarriesAPendingWriteToo) {
    auto box = exchangeBox("Inbox");
    auto pending = message(box, 8, "AAA8");
    auto plain = message(box, 9, "AAA9");
    queueAfterSettling({pending});
    (void)objc::send<std::shared_ptr<objc::Object>>(
        CVclassFromName("MFEWSLibraryInterface"),
        "createFlagChangeActionForMessages:mailbox:flags:mask:", MessageList{pending, plain},
        std::string("ews://work/Inbox"), int64_t{1}, int64_t{1});
    mail::waitForEWSFlagChangeSyncs();
    auto got = served();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].tags);
    EXPECT_FALSE(got[1].tags);  // no pending write: the host's own change only
    EXPECT_FALSE(ns::fileExists(updates() + "/8"));
}

}  // namespace

namespace {

std::shared_ptr<EWSMessageType> serverItem(const std::string& id, const std::string& json,
                                           std::optional<std::vector<std::string>> categories) {
    auto item = std::make_shared<EWSMessageType>();
    item->ItemId = std::make_shared<EWSItemIdType>();
    item->ItemId->Id = id;
    if (!json.empty()) {
        auto property = std::make_shared<EWSExtendedPropertyType>();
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
    for (const auto& m : {synced, silent, elsewhere}) recordOf(m)->set_internalFlags_(0);
    queueAfterSettling({waiting});
    recordOf(waiting)->set_internalFlags_(0);

    const std::string json = R"({"corvaneProject":"Server","corvaneKeyWords":["Ignored"]})";
    mail::syncEWSMailboxMetadata(
        box.mailbox, {serverItem("BBB1", json, std::vector<std::string>{"Red"}), serverItem("BBB2", json, std::nullopt),
                      serverItem("BBB3", "", std::nullopt)});

    auto tags = recordOf(synced)->dictionaryRepresentation();
    EXPECT_EQ(tags["corvaneProject"], ns::Value("Server"));
    EXPECT_EQ(tags["corvaneKeyWords"], ns::Value(ns::Array{"Red"}));
    EXPECT_FALSE(recordOf(synced)->internalFlags() & kCVInternalFlag_saveToServer);  // not sent back
    for (const auto& kept : {waiting, silent, elsewhere})
        EXPECT_EQ(recordOf(kept)->dictionaryRepresentation()["corvaneKeyWords"], ns::Value(ns::Array{"Alpha"}));
}

TEST_F(EWSReadTest, MetadataFetchesAskForTheTagFieldsOfMessagesOnce) {
    const auto fields = [](objc::Class itemClass) {
        return objc::send<std::vector<std::shared_ptr<objc::Object>>>(
            CVclassFromName("MFEWSFetchMessageMetadataOperation"), "_propertiesForItemClass:", itemClass);
    };
    const auto paths = fields(EWSMessageType::cls());
    ASSERT_EQ(paths.size(), 3u);  // the host's own field, then ours
    EXPECT_EQ(CVEWSPropertiesForItemClass(paths, EWSMessageType::cls()), paths);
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
    for (const auto& c : {Case{3, false, false}, Case{3, true, true}, Case{0, false, true}}) {
        auto m = message(box, 20 + c.disposition + (c.include ? 1 : 0), "");
        recordOf(m)->setFlag(kCVMsgFlag_includeDataInOutgoingMessage, c.include);
        auto item = std::dynamic_pointer_cast<EWSMessageType>(mail::prepareEWSCreateItem(m, c.disposition));
        ASSERT_TRUE(item);
        auto tags = CVEWSReadItemTags(item.get());
        EXPECT_EQ(tags.has_value(), c.tagged) << c.disposition << c.include;
        const auto categories = c.tagged ? std::optional<std::vector<std::string>>({"Alpha"}) : std::nullopt;
        EXPECT_EQ(item->Categories, categories);
        EXPECT_FALSE(CVThread::corvaneThreadFlag("delivering"));
    }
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
    EXPECT_FALSE(record->internalFlags() & kCVInternalFlag_saveToServer);
}

}  // namespace
