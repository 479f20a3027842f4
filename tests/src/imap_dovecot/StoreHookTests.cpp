// The library IMAP store's hooks on the host's own operations, on a Dovecot server: which append
// writes a copy, the library add's map, and the In-Reply-To fetch.
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPMailboxWorkers.h"
#include "platform/mail/imap/IMAPStoreOperations.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "src/rules/RuleActionDetails.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/imap-peers/DovecotPeer.h"

namespace {

// Runs the store's operations by selector against a live Dovecot server and checks which host
// operation was recorded. The set-up builds one account from a property list, one INBOX mailbox
// and its store; the store is made for the finished mailbox and then bound to its row ID.
class StoreHookTest : public remotetest::RemoteSyncTest {
protected:
    // The derived fixture below overrides this to run the same set-up as an older host release.
    std::string release() const override { return "10.11.6"; }
    void SetUp() override {
        RemoteSyncTest::SetUp();
        mail::registerIMAPTaskClasses();
        if (!peer_.started()) CV_PEER_MISSING(peer_.whyNot());
        const std::string accounts = system_->home + "/Accounts.plist";
        ns::Dictionary entry = peer_.accountEntry(system_->home + "/work-password");
        ASSERT_TRUE(ns::writePropertyListFile(accounts, ns::Value(ns::Array{ns::Value(entry)})));
        ASSERT_TRUE(mail::MFMailAccount::readAccounts(accounts));
        account_ = std::static_pointer_cast<mail::MFMailAccount>(mail::MFMailAccount::mailAccounts().at(0));
        mail::setTaskManagerConnected(account_.get(), true);
        box_.account = account_;
        box_.mailbox = mail::MFMailbox::make();
        box_.mailbox->setMailboxName("INBOX");
        box_.mailbox->setURLString("imap://work/INBOX");
        box_.rowID = ++nextRow_;
        box_.mailbox->setMailboxID(box_.rowID);
        mail::setMailboxAccount(box_.mailbox, account_);
        box_.store = mail::LibraryStore::make(box_.mailbox, "MFLibraryIMAPStore");
        mail::MailboxBinding binding;
        binding.messageClass = mail::hostClass("MFLibraryIMAPMessage");
        binding.mailbox = box_.mailbox;
        binding.store = box_.store;
        // The binding holds the mailbox, its store and its message class under the row ID, so it
        // must follow both the ID and the making of the store.
        mail::LibraryMessages::bindMailbox(box_.rowID, binding);
        mail::clearStoreOperationRecords();
        mail::clearActivityMonitorRecords();
    }
    void TearDown() override {
        // Workers finish before the account list is replaced, so no task is still running on an
        // account that is going away.
        mail::waitForMailboxWorkers();
        // Set-up can end before account_ is assigned, hence the test. The account list is static
        // and outlives the fixture, so it is read again from a path the fixture does not write.
        if (account_) mail::MFMailAccount::readAccounts(system_->home + "/none.plist");
        RemoteSyncTest::TearDown();
    }

    // A message of another mailbox on its way into INBOX; `pending`: its tags wait for the server.
    mail::LibraryMessageRef incoming(uint64_t id, bool pending) {
        auto message = this->message(box_, id, std::to_string(id));
        message->setMessageData("Subject: m" + std::to_string(id) + "\r\n\r\nbody\r\n");
        // Queuing and then waiting leaves an update file named after the message's library ID. The
        // other branch clears the flag instead, so nothing of this message waits.
        if (pending) {
            controller_->queueMessagesForRemoteUpdate({message});
            controller_->waitUntilIdle();
        } else {
            recordOf(message)->removeInternalFlag(kCVInternalFlag_saveToServer);
        }
        return message;
    }

    // Returns the name of the first operation recorded during the append, or an empty string if
    // none was. Clearing the records first keeps earlier appends out of the answer. The source
    // store is passed as null.
    std::string appendOf(const mail::MessageList& messages) {
        mail::clearStoreOperationRecords();
        auto context = mail::IMAPAppendContext::make(messages);
        ns::Error error;
        EXPECT_TRUE(objc::send<bool>(box_.store, "_doAppend:fromStore:error:", context, std::shared_ptr<objc::Object>(),
                                     &error))
            << error.message;
        const auto records = mail::storeOperationRecords();
        return records.empty() ? "" : records.front().operation;
    }

    cvtest::DovecotPeer peer_;
    std::shared_ptr<mail::MFMailAccount> account_;
    remotetest::Box box_;
};

TEST_F(StoreHookTest, PendingOrRuleStagedTagsMakeTheAppendAWholeOne) {
    EXPECT_EQ(appendOf({incoming(1, false)}), "_doAppend") << "nothing waits: the host's own append";

    auto pending = incoming(2, true);
    // Without this file the message would count as settled and the next expectation would test the
    // wrong case.
    ASSERT_TRUE(ns::fileExists(updates() + "/2"));
    EXPECT_EQ(appendOf({pending}), "_appendToServer");
    controller_->waitUntilIdle();
    EXPECT_TRUE(ns::fileExists(updates() + "/2")) << "the copy goes whole; the original's own change stays queued";

    // A rule filed the message here with staged tags: they are in the record before the copy goes.
    auto filed = incoming(3, false);
    // The staged keywords live in the rule details, not in the record, until the append. The
    // destination is the mailbox of the store that appends.
    auto details = objc::send<RuleActionDetailsRef>(filed, "ruleActionDetailsCreateIfNeeded:", true);
    details->tagData()->setKeywords(std::optional<std::vector<std::string>>(std::vector<std::string>{"Filed"}));
    details->setDestinationMailbox(box_.mailbox);
    EXPECT_EQ(appendOf({filed}), "_appendToServer");
    // Message 3 was made with nothing waiting and no keywords set, so Filed can have come just
    // from the staged tags.
    EXPECT_EQ(recordOf(filed)->keywords(), std::optional<std::vector<std::string>>(std::vector<std::string>{"Filed"}));
}

TEST_F(StoreHookTest, TheLibraryAddAlwaysGetsAMap) {
    // Even an empty message list and a default-constructed map must reach the host's add with a
    // map present.
    objc::send<mail::MessageList>(box_.store,
                                  "addMessages:withMailbox:fetchBodies:oldMessagesByNewMessage:", mail::MessageList{},
                                  box_.mailbox, false, mail::OldMessagesByNew());
    const auto records = mail::storeOperationRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].hadOldByNewMap);
}

TEST_F(StoreHookTest, InReplyToComesFromTheServerWithoutBrackets) {
    auto writer = mail::IMAPConnection::make();
    ASSERT_TRUE(writer->connectAndLogin(
        {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}));
    // Two spaces follow the colon and the value stands in angle brackets; the expected result has
    // neither.
    auto uid = writer->append("INBOX", "Subject: re\r\nIn-Reply-To:  <parent@example.org>\r\n\r\nbody\r\n", {}, 0);
    writer->logout();
    ASSERT_TRUE(uid && *uid != 0);
    auto reply = message(box_, 9, std::to_string(*uid));
    // The appended message has the mailbox's highest UID, so a UID 100 above it belongs to no
    // message, and the fetch must give no value instead of another message's header.
    auto other = message(box_, 10, std::to_string(*uid + 100));
    EXPECT_EQ(
        objc::send<std::optional<std::string>>(box_.store, "fetchInReplyToHeaderForMessage:", mail::MessageRef(reply)),
        std::optional<std::string>("parent@example.org"));
    EXPECT_EQ(
        objc::send<std::optional<std::string>>(box_.store, "fetchInReplyToHeaderForMessage:", mail::MessageRef(other)),
        std::nullopt);
}

class StoreHookTest1010 : public StoreHookTest {
protected:
    std::string release() const override { return "10.10.5"; }
};

TEST_F(StoreHookTest1010, InReplyToIsNotAskedBefore1011) {
    auto reply = message(box_, 9, "1");
    EXPECT_EQ(
        objc::send<std::optional<std::string>>(box_.store, "fetchInReplyToHeaderForMessage:", mail::MessageRef(reply)),
        std::nullopt);
    // A missing value alone would not prove this, since asking for a UID without a message gives
    // the same result. The empty task list shows that the server was not asked.
    EXPECT_TRUE(mail::mailboxTaskRecords().empty()) << "no task, no traffic";
}

}  // namespace
