// A re-appended message's new UID reaches the host library's rows and the host's queued actions.
#include <sqlite3.h>

#include <filesystem>

#include "platform/foundation/PropertyList.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"
#include "tests/support/SqliteRows.h"

namespace {

// Each test works on an index file under the test's own home folder. The code under test reaches
// it through the library's mail folder setting, the test through SQL on connections of its own, so
// the checks see what was really committed and not a cached value.
class LibraryUIDTest : public remotetest::RemoteSyncTest {
protected:
    void SetUp() override {
        RemoteSyncTest::SetUp();
        mailFolder_ = system_->home + "/Library/Mail/V5";
        ASSERT_TRUE(mail::createEnvelopeIndex(envelope(), std::string(remotetest::kUUID)));
        // Copy rows 7 and 8 share source UID 11 on purpose: an update that matched on the source
        // UID alone would change both, and the tests could tell.
        exec(
            "INSERT INTO imap_messages (message, uid) VALUES (1, 11), (2, 12);"
            "INSERT INTO imap_copy_action_messages (destination_message, source_message_uid) VALUES (7, 11), (8, 11)");
        mail::LibraryDatabase::setMailFolder(mailFolder_);
    }
    void TearDown() override {
        // The folder is set on the class and outlives the fixture, so it is reset before the base
        // class tears down.
        mail::LibraryDatabase::setMailFolder("");
        RemoteSyncTest::TearDown();
    }
    std::string envelope() const { return mail::envelopeIndexPath(mailFolder_ + "/MailData"); }
    // Opens and closes a connection for each call, so no lock of the test's is left when the code
    // under test writes. Several statements may be passed, separated by semicolons. A failed
    // ASSERT leaves only this helper, not the calling test.
    void exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(envelope().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // Values come back as text, which is why the expected rows hold "99" and not 99.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        return cvtest::sqliteRows(envelope(), sql, SQLITE_OPEN_READONLY);
    }
    bool updateUid(uint32_t uid, const mail::MessageRef& message) {
        return objc::send<bool>(objc::objc_getClass("MFIMAPLibraryInterface"), "cvUpdateUid:forMessage:", uid, message);
    }
    std::string mailFolder_;
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(LibraryUIDTest, TheNewUIDReachesTheMessagesRowAndItsDescendantsCopyRows) {
    struct Case {
        uint64_t descendant;
        Rows copies;
    };
    // Without a descendant (0) both copy rows keep 11. With descendant 7 only row 7 goes to 99,
    // while row 8 keeps 11 although its source UID is the same.
    for (const Case& c : {Case{0, {{"7", "11"}, {"8", "11"}}}, Case{7, {{"7", "99"}, {"8", "11"}}}}) {
        // Both cases run on one database, and the first leaves message 1 at 99, so the starting
        // UIDs are put back before each.
        exec(
            "UPDATE imap_messages SET uid = 11 WHERE message = 1; UPDATE imap_copy_action_messages SET "
            "source_message_uid = 11");
        auto box = imapBox("INBOX");
        auto message = this->message(box, 1, "11");
        objc::send(message, "set_cvDescendentLibraryId:", c.descendant);
        ASSERT_TRUE(updateUid(99, message));
        EXPECT_EQ(rows("SELECT message, uid FROM imap_messages ORDER BY message"), (Rows{{"1", "99"}, {"2", "12"}}));
        EXPECT_EQ(rows("SELECT destination_message, source_message_uid FROM imap_copy_action_messages ORDER BY 1"),
                  c.copies);
        // A successful update uses up the descendant id; in the second case it goes from 7 back to
        // 0.
        EXPECT_EQ(objc::send<uint64_t>(message, "_cvDescendentLibraryId"), 0u);
    }
}

// A batch's UIDs move in one block; a message whose step fails keeps its rows, the others move.
TEST_F(LibraryUIDTest, ABatchMovesInOneBlockAndAFailedMessageKeepsItsRows) {
    auto box = imapBox("INBOX");
    auto first = this->message(box, 1, "11");
    auto second = this->message(box, 2, "12");
    // Only the first message gets a descendant, so only its step has a copy row to change and
    // meets the trigger below.
    objc::send(first, "set_cvDescendentLibraryId:", uint64_t{7});
    // The trigger fires per matched row, here row 7 with source UID 11. ABORT undoes just the
    // refused statement and leaves an open transaction open, so a change already made to
    // imap_messages has to be undone separately.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON imap_copy_action_messages BEGIN SELECT RAISE(ABORT, 'no'); END");
    const auto written = objc::send<std::vector<bool>>(objc::objc_getClass("MFIMAPLibraryInterface"),
                                                       "cvUpdateUids:forMessages:", std::vector<uint32_t>{91, 92},
                                                       mail::MessageList{first, second});
    // The results stand in the order of the messages passed in.
    EXPECT_EQ(written, (std::vector<bool>{false, true}));
    EXPECT_EQ(rows("SELECT message, uid FROM imap_messages ORDER BY message"), (Rows{{"1", "11"}, {"2", "92"}}));
    // The failed message keeps its descendant id, so a later attempt can still find the copy row.
    EXPECT_EQ(objc::send<uint64_t>(first, "_cvDescendentLibraryId"), 7u);
}

TEST_F(LibraryUIDTest, AFailedStepIsLoggedAndUndoesBoth) {
    auto box = imapBox("INBOX");
    auto message = this->message(box, 1, "11");
    objc::send(message, "set_cvDescendentLibraryId:", uint64_t{7});
    // The copy rows' table refuses the write: the message's row keeps its UID too.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON imap_copy_action_messages BEGIN SELECT RAISE(ABORT, 'no'); END");
    // Captured lines are shared by the whole process; an earlier one must not satisfy the search
    // below.
    ns::SystemLog::clearCaptured();
    EXPECT_FALSE(updateUid(99, message));
    EXPECT_EQ(rows("SELECT uid FROM imap_messages WHERE message = 1"), (Rows{{"11"}}));
    EXPECT_EQ(objc::send<uint64_t>(message, "_cvDescendentLibraryId"), 7u);
    bool logged = false;
    for (const auto& line : ns::SystemLog::capturedLines())
        logged |= line.find("error updating imap_messages") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(LibraryUIDTest, QueuedCopyAndFlagChangeActionsMoveToTheNewUID) {
    auto box = imapBox("INBOX");
    auto destination = this->message(box, 7, "");
    // Both source UIDs lead to the same destination message, so the checks can show that only the
    // key 11 is replaced.
    auto copy = mail::makeCopyMessageAction({{11, destination}, {12, destination}});
    auto flags = mail::makeFlagChangeMessageAction({11, 13});
    auto untouched = mail::makeFlagChangeMessageAction({13});
    mail::addQueuedTask(box.account.get(), "networkPriority", mail::makeLocalActionTask({copy, flags, untouched}));
    // A task under another key is not the host's pending network work.
    auto elsewhere = mail::makeFlagChangeMessageAction({11});
    mail::addQueuedTask(box.account.get(), "other", mail::makeLocalActionTask({elsewhere}));

    auto manager = mail::taskManagerOfAccount(box.account.get());
    objc::send(manager, "cvUpdatePendingTasksFromUid:toUid:", uint32_t{11}, uint32_t{99});

    const auto destinations = objc::send<mail::DestinationsByUID>(copy, "destinationMessagesBySourceUIDs");
    // The old key must be gone, not just joined by a new one, and 99 must lead to the same message
    // object as before.
    EXPECT_EQ(destinations.count(11), 0u);
    EXPECT_EQ(destinations.at(99), destination);
    EXPECT_EQ(destinations.at(12), destination);
    // 11 becomes 99 and 13 stays, so {11, 13} ends as {13, 99}.
    EXPECT_EQ(objc::send<mail::UIDSet>(flags, "uids"), (mail::UIDSet{13, 99}));
    EXPECT_EQ(objc::send<mail::UIDSet>(untouched, "uids"), (mail::UIDSet{13}));
    EXPECT_EQ(objc::send<mail::UIDSet>(elsewhere, "uids"), (mail::UIDSet{11}));
}

TEST_F(LibraryUIDTest, AGmailAccountsMailboxIsNeverCompacted) {
    const std::string accounts = system_->home + "/Accounts.plist";
    auto entry = [](const char* name, const char* host) {
        return ns::Value(ns::Dictionary{{"kind", ns::Value("IMAP")},
                                        {"name", ns::Value(name)},
                                        {"folder", ns::Value(name)},
                                        {"host", ns::Value(host)}});
    };
    ASSERT_TRUE(ns::writePropertyListFile(
        accounts, ns::Value(ns::Array{entry("Gmail", "imap.gmail.com"), entry("Work", "imap.work.example")})));
    ASSERT_TRUE(mail::MFMailAccount::readAccounts(accounts));
    for (const auto& object : mail::MFMailAccount::mailAccounts()) {
        auto account = std::dynamic_pointer_cast<mail::MFMailAccount>(object);
        auto mailbox = mail::MFMailbox::make();
        mailbox->setMailboxName("INBOX");
        mailbox->setFullPath("/mail/" + account->info().name + "/INBOX");
        account->setMailboxes({mailbox});
    }
    // The list of compacted paths is shared too, and the comparison below is exact, so it has to
    // start empty.
    mail::clearCompactedMailboxPaths();
    objc::Class library = objc::objc_getClass("MFIMAPLibraryInterface");
    // The last path belongs to neither account and is still compacted: a mailbox is held back only
    // when it is found to be Gmail's.
    for (const char* path : {"/mail/Gmail/INBOX", "/mail/Work/INBOX", "/mail/Unknown/INBOX"})
        objc::send(library, "compactMailbox:", std::string(path));
    EXPECT_EQ(mail::compactedMailboxPaths(), (std::vector<std::string>{"/mail/Work/INBOX", "/mail/Unknown/INBOX"}));
    // The accounts are held by the class, so they are read again from a path this test never
    // wrote, to keep its two accounts from later tests.
    mail::MFMailAccount::readAccounts(system_->home + "/none.plist");
}

}  // namespace
