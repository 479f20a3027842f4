// The host library's end of the write path: a written message is a complete file at its row's
// place, and a message whose file cannot be written leaves neither a row nor a stray file. A move's
// removal of its originals does not wait for the file thread, and its journal entry goes only
// after their files. A move whose entry names only the messages written is finished by the next
// start after a kill, and the message not written stays.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryMessageWriter.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/LibraryNotices.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"
#include "tests/support/ThreadGuards.h"

namespace {

namespace fs = std::filesystem;

class HostLibraryWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Mail";
        ASSERT_TRUE(ns::createDirectory(mail_ + "/MailData", true));
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(mail::envelopeIndexPath(mail_ + "/MailData").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, mail::kEnvelopeIndexSchema, nullptr, nullptr, nullptr);
        sqlite3_exec(db, "INSERT INTO mailboxes (url) VALUES ('local:///Acct/INBOX'), ('local:///Acct/Broken')",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_TRUE(library_.open(mail_));
        library_.installLibraryStoreBackend();
    }
    void TearDown() override {
        library_.close();
        mail::LibraryMessages::reset();
    }
    std::string messagesFolder(const std::string& mailbox) const {
        return mail_ + "/Acct/" + mailbox + ".mbox/" + library_.libraryUUID() + "/Data/Messages";
    }
    static mail::MessageRef message(const std::string& subject) {
        auto m = mail::makeMessageOfClass("MCMemoryMessage");
        m->setMessageData("Message-ID: <" + subject + "@example.org>\nSubject: " + subject + "\n\nbody\n");
        return m;
    }

    cvtest::TestHome home_{"cv-hostwriter-"};
    std::string mail_;
    mailhost::HostLibrary library_;
};

TEST_F(HostLibraryWriterTest, AWrittenMessageIsAWholeFileAtItsRowsPlaceAndAFailedOneLeavesNothing) {
    // The broken mailbox's messages folder cannot be made: a file is in its place.
    ASSERT_TRUE(ns::createDirectory(fs::path(messagesFolder("Broken")).parent_path().string(), true));
    ASSERT_TRUE(ns::writeFileAtomically(messagesFolder("Broken"), "not a folder"));

    mail::MessagePairs pairs;
    auto inbox = library_.mailboxObject(*library_.mailboxNamed("INBOX"));
    EXPECT_EQ(mail::LibraryWriter::writeMessages({message("one")}, inbox, &pairs).size(), 1u);
    ASSERT_EQ(pairs.size(), 1u);
    auto added = std::dynamic_pointer_cast<mail::MFLibraryMessage>(pairs[0].first);
    ASSERT_TRUE(added);
    const uint64_t id = added->storedLibraryID();
    ASSERT_TRUE(library_.row(id));
    EXPECT_EQ(library_.row(id)->subject, "one");
    const std::string file = messagesFolder("INBOX") + "/" + std::to_string(id) + ".emlx";
    EXPECT_EQ(library_.messageFilePath(id), file);
    EXPECT_NE(ns::readFile(file).value_or("").find("Subject: one\n\nbody\n"), std::string::npos);
    EXPECT_EQ(added->storedMessageData(), "Message-ID: <one@example.org>\nSubject: one\n\nbody\n");

    ns::Error error;
    auto broken = library_.mailboxObject(*library_.mailboxNamed("Broken"));
    EXPECT_TRUE(mail::LibraryWriter::writeMessages({message("two")}, broken, nullptr, &error).empty());
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(library_.messageCount(), 1u);
    // Nothing was left in the folder written to, under any name.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(messagesFolder("INBOX"))) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(HostLibraryWriterTest, AMovesRemovalReturnsBeforeTheFileThreadAndItsJournalEntryEndsAfterTheFiles) {
    mail::MessagePairs pairs;
    const auto inbox = *library_.mailboxNamed("INBOX");
    mail::LibraryWriter::writeMessages({message("moved")}, library_.mailboxObject(inbox), &pairs);
    ASSERT_EQ(pairs.size(), 1u);
    auto original = std::dynamic_pointer_cast<mail::MFLibraryMessage>(pairs[0].first);
    ASSERT_TRUE(original);
    const uint64_t id = original->storedLibraryID();
    const std::string file = library_.messageFilePath(id);
    ASSERT_TRUE(ns::fileExists(file));
    const auto entry = library_.beginJournalledWork("move", {id}, inbox.url);
    ASSERT_TRUE(entry);

    // The file thread is busy (an update of another message under way).
    cvtest::Gate busy;
    mail::LibraryFiles::postOnFileThread([busy] { busy.wait(); });
    {
        mail::LibraryDatabase::QueuedFileRemovals queued;
        mail::LibraryDatabase::removeMessages({original}, true);
    }
    library_.endJournalledWorkOnFileThread(*entry, {id});
    const std::string index = mail::envelopeIndexPath(mail_ + "/MailData");
    const std::string rowSQL = "SELECT ROWID FROM messages WHERE ROWID = " + std::to_string(id);
    const std::string journalSQL = "SELECT ROWID FROM mailhost_journal";
    // The row is gone; the file and the journal entry wait for the thread: a kill now leaves a move
    // the next start finishes.
    EXPECT_TRUE(cvtest::sqliteRows(index, rowSQL, SQLITE_OPEN_READONLY).empty());
    EXPECT_TRUE(ns::fileExists(file));
    EXPECT_EQ(cvtest::sqliteRows(index, journalSQL, SQLITE_OPEN_READONLY).size(), 1u);

    busy.open();
    mail::LibraryFiles::waitForFileUpdates();
    EXPECT_FALSE(ns::fileExists(file));
    EXPECT_TRUE(cvtest::sqliteRows(index, journalSQL, SQLITE_OPEN_READONLY).empty());
    EXPECT_FALSE(mail::LibraryMessages::residentMessageWithLibraryID(id));
}

}  // namespace

namespace {

TEST_F(HostLibraryWriterTest, MessagesAddedInOneTurnGoOutInOneNoticeAndAChangedSubjectInAnother) {
    mailhost::flushLibraryNotices();  // what earlier writes left pending
    std::vector<std::pair<std::string, size_t>> notices;
    auto& center = ns::NotificationCenter::defaultCenter();
    std::vector<ns::ObserverToken> tokens;
    for (const char* name : {"LibraryMessagesAddedNotification", "LibraryMessagesUpdatedNotification"})
        tokens.push_back(center.addObserver(name, [&](const ns::Notification& note) {
            auto it = note.userInfo.find("messages");
            notices.emplace_back(note.name, it == note.userInfo.end() ? 0 : it->second.asArray().size());
        }));
    auto inbox = library_.mailboxObject(*library_.mailboxNamed("INBOX"));
    mail::MessagePairs pairs;
    mail::LibraryWriter::writeMessages({message("a"), message("b"), message("c")}, inbox, &pairs);
    ASSERT_EQ(pairs.size(), 3u);
    // Posted on the next turn, all three together.
    EXPECT_TRUE(notices.empty());
    ns::RunLoop::main().runUntilIdle();
    const auto id = std::dynamic_pointer_cast<mail::MFLibraryMessage>(pairs[0].first)->storedLibraryID();
    ASSERT_TRUE(library_.setSubject(id, "renamed"));
    ns::RunLoop::main().runUntilIdle();
    for (const auto& token : tokens) center.removeObserver(token);
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, size_t>>{{"LibraryMessagesAddedNotification", 3},
                                                                    {"LibraryMessagesUpdatedNotification", 1}}));
}

}  // namespace

namespace {

// Compaction removes only the messages marked deleted, rows and files, and tells observers of all of
// them in one notice; a mailbox with nothing deleted posts nothing.
TEST_F(HostLibraryWriterTest, CompactionRemovesTheDeletedMessagesAndPostsThemInOneNotice) {
    auto inbox = library_.mailboxNamed("INBOX");
    mail::MessagePairs pairs;
    mail::LibraryWriter::writeMessages({message("keep"), message("gone1"), message("gone2")},
                                       library_.mailboxObject(*inbox), &pairs);
    ASSERT_EQ(pairs.size(), 3u);
    ns::RunLoop::main().runUntilIdle();
    std::vector<uint64_t> ids;
    for (const auto& pair : pairs)
        ids.push_back(std::dynamic_pointer_cast<mail::MFLibraryMessage>(pair.first)->storedLibraryID());
    for (size_t i : {1, 2})
        ASSERT_TRUE(library_.setFlags(ids[i], library_.row(ids[i])->flags | mailhost::kFlagDeleted));
    const std::string goneFile = library_.messageFilePath(ids[1]);
    std::vector<std::vector<uint64_t>> notices;
    auto& center = ns::NotificationCenter::defaultCenter();
    auto token = center.addObserver("LibraryMessagesCompactedNotification", [&](const ns::Notification& note) {
        std::vector<uint64_t> got;
        for (const auto& m : note.userInfo.at("messages").asArray())
            got.push_back(objc::send<uint64_t>(m.asObject<mail::MCMessage>(), "libraryID"));
        notices.push_back(got);
    });
    EXPECT_EQ(library_.compactMailbox(inbox->rowID), (std::vector<uint64_t>{ids[1], ids[2]}));
    EXPECT_TRUE(library_.compactMailbox(inbox->rowID).empty());
    center.removeObserver(token);
    EXPECT_EQ(notices, (std::vector<std::vector<uint64_t>>{{ids[1], ids[2]}}));
    EXPECT_TRUE(library_.row(ids[0]));
    EXPECT_FALSE(library_.row(ids[1]));
    EXPECT_FALSE(mail::LibraryMessages::messageWithLibraryID(ids[2]));
    mail::LibraryFiles::waitForFileUpdates();
    EXPECT_FALSE(ns::fileExists(goneFile));
}

// A move of two messages of which only one was written: its entry is narrowed to that one before
// the original goes, and a kill before the entry ends leaves the copy and the other message.
TEST_F(HostLibraryWriterTest, AMoveNarrowedToTheMessageWrittenIsFinishedAfterAKill) {
    const auto inbox = *library_.mailboxNamed("INBOX");
    mail::MessagePairs originals;
    mail::LibraryWriter::writeMessages({message("moved"), message("left")}, library_.mailboxObject(inbox), &originals);
    ASSERT_EQ(originals.size(), 2u);
    auto moved = std::dynamic_pointer_cast<mail::MFLibraryMessage>(originals[0].first);
    auto left = std::dynamic_pointer_cast<mail::MFLibraryMessage>(originals[1].first);
    ASSERT_TRUE(moved && left);
    const auto entry =
        library_.beginJournalledWork("move", {moved->storedLibraryID(), left->storedLibraryID()}, inbox.url);
    ASSERT_TRUE(entry);
    mail::MessagePairs copies;
    mail::LibraryWriter::writeMessages({moved}, library_.mailboxObject(inbox), &copies);
    ASSERT_EQ(copies.size(), 1u);
    auto copy = std::dynamic_pointer_cast<mail::MFLibraryMessage>(copies[0].first);
    ASSERT_TRUE(copy);
    const uint64_t copyID = copy->storedLibraryID();

    ASSERT_TRUE(library_.narrowJournalledWork(*entry, {moved->storedLibraryID()}, {copyID}));
    mail::LibraryDatabase::removeMessages({moved}, true);
    // Killed here, before the entry ends; the next start.
    ASSERT_TRUE(library_.open(mail_));
    library_.installLibraryStoreBackend();
    library_.finishInterruptedWork();

    EXPECT_TRUE(library_.row(copyID));
    EXPECT_TRUE(ns::fileExists(library_.messageFilePath(copyID)));
    EXPECT_TRUE(library_.row(left->storedLibraryID()));
    EXPECT_FALSE(library_.row(moved->storedLibraryID()));
    EXPECT_TRUE(cvtest::sqliteRows(mail::envelopeIndexPath(mail_ + "/MailData"), "SELECT ROWID FROM mailhost_journal",
                                   SQLITE_OPEN_READONLY)
                    .empty());
}

}  // namespace
