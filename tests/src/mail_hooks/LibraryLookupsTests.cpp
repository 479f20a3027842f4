// Library look-ups, removals and message-file paths on a real "Envelope Index": the host's block
// executor, mailbox folders and message files below a generated mail folder.
#include <sqlite3.h>

#include <algorithm>

#include "platform/foundation/FileManager.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDatabaseServices.h"
#include "src/mail_hooks/MFLibrary_CV.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/SqliteRows.h"

namespace {

using namespace hookstest;

// The index is created with this identifier, and messagesFolder() uses it again as a folder level.
// The two must agree, or the look-ups would search a folder in which writeFile() put nothing.
constexpr const char* kUUID = "11111111-2222-3333-4444-555555555555";

// Builds a library of five messages that covers the ways a file look-up can end. Messages 1 and 7
// have a full file, 3 has only a partial one, 2 sits in the local mailbox without a file, and 4 is
// in the mailbox whose URL leads to no folder. The tests ask about these ids, so a change to the
// rows or files in SetUp() changes the expected values throughout, including those of the removal
// tests built on this fixture.
class LibraryLookupsTest : public HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        mailFolder_ = system_->home + "/Library/Mail/V5";
        // Mailbox 1 is local; mailbox 2 names no folder (a server account the host cannot place).
        ASSERT_TRUE(mail::createEnvelopeIndex(envelope(), std::string(kUUID),
                                              {{1, mail::localMailboxURL("Local", "INBOX")}, {2, "imap://u@h/INBOX"}},
                                              {row(1, 1), row(2, 1), row(3, 1), row(4, 2), row(7, 1)}));
        writeFile(1, ".emlx");
        writeFile(3, ".partial.emlx");
        writeFile(7, ".emlx");
        mail::LibraryDatabase::setMailFolder(mailFolder_);
        mail::LibraryDatabase::reset();
    }
    void TearDown() override {
        mail::LibraryDatabase::setMailFolder("");
        HooksTest::TearDown();
    }

    // Sets just the fields the look-ups need. The header is derived from the row id, so row(3, 1)
    // carries "<3@x>".
    static mail::EnvelopeMessage row(int64_t id, int64_t mailbox) {
        mail::EnvelopeMessage message;
        message.libraryID = id;
        message.mailbox = mailbox;
        message.messageID = "<" + std::to_string(id) + "@x>";
        return message;
    }
    std::string envelope() const { return mailFolder_ + "/MailData/Envelope Index"; }
    std::string messagesFolder() const { return mailFolder_ + "/Local/INBOX.mbox/" + kUUID + "/Data/Messages"; }
    // A failed assertion here ends this helper alone, not the SetUp() that called it. The test
    // then runs on with the failure recorded and the file absent.
    void writeFile(uint64_t id, const std::string& suffix) {
        ASSERT_TRUE(ns::createDirectory(messagesFolder(), true));
        ASSERT_TRUE(
            ns::writeFileAtomically(messagesFolder() + "/" + std::to_string(id) + suffix, "10\nSubject: x\n\n"));
    }
    std::string path(uint64_t id, const std::string& suffix) const {
        return messagesFolder() + "/" + std::to_string(id) + suffix;
    }

    std::string mailFolder_;
};

TEST_F(LibraryLookupsTest, ReadersGetARealReadOnlyConnection) {
    // Starts as true so that the test also fails if the block is never run. A false value can come
    // only from a DELETE that SQLite refused.
    bool wrote = true;
    mail::LibraryDatabase::executeBlock(
        [&](mail::MFLibraryConnection& c) {
            wrote = sqlite3_exec(c.db(), "DELETE FROM messages", nullptr, nullptr, nullptr) == SQLITE_OK;
            return false;
        },
        false, false, false);
    EXPECT_FALSE(wrote);
    // Read after the attempted DELETE, so the complete set of ids also shows that no row was lost.
    EXPECT_EQ(CVLibraryLookups::envelopeLibraryIdStrings(), (std::set<std::string>{"1", "2", "3", "4", "7"}));
    // The database services read the same library.
    EXPECT_EQ(CVDatabaseServicesSlot().get()->hostLibraryIds().size(), 5u);
}

TEST_F(LibraryLookupsTest, PathsMapGivesFilesEmptyPathsAndNoEntryForUnknownIds) {
    // Id 99 has no row in the index, so it must be absent from the map, while 2 and 4 have rows
    // and must appear with an empty path. Comparing whole maps tells the two outcomes apart, which
    // looking up single keys could miss.
    const auto map = CVLibraryLookups::emlxPathsMap({"1", "2", "3", "4", "99"});
    const std::map<uint64_t, std::string> expected{
        {1, path(1, ".emlx")},          // the full file
        {2, ""},                        // its file is missing
        {3, path(3, ".partial.emlx")},  // only the partial file
        {4, ""},                        // its mailbox has no folder
    };
    EXPECT_EQ(map, expected);
    EXPECT_EQ(CVLibraryLookups::emlxPathForMessageWithLibraryID(3), path(3, ".partial.emlx"));
    // Id 0 gives no value at all, which differs from the empty path of a known message without a
    // file.
    EXPECT_EQ(CVLibraryLookups::emlxPathForMessageWithLibraryID(0), std::nullopt);
    EXPECT_EQ(CVLibraryLookups::emlxPathsMap({}), (std::map<uint64_t, std::string>{}));
}

TEST_F(LibraryLookupsTest, IdListsReachSqlAsNumbersOnly) {
    // Three of the four strings must be dropped whole: one starts with a digit but goes on with
    // other text, one has a sign, and the last is 2^64, one more than a uint64_t can hold. Cutting
    // "1) OR 1=1" down to 1 would add message 1 to the map, and wrapping the last one round would
    // put a 0 in the list.
    const auto map = CVLibraryLookups::emlxPathsMap({"1) OR 1=1", "7", "-3", "18446744073709551616"});
    EXPECT_EQ(map, (std::map<uint64_t, std::string>{{7, path(7, ".emlx")}}));
    const auto statements = mail::LibraryDatabase::statementsRun();
    ASSERT_FALSE(statements.empty());
    // The exact text is compared because the result alone would not show a rejected id that
    // reached the statement and happened to match no row.
    EXPECT_EQ(statements.front(), "SELECT rowid,mailbox FROM messages where rowid in (7)");
    for (const auto& sql : statements) EXPECT_EQ(sql.find("OR"), std::string::npos) << sql;

    // With no number left, no statement runs.
    mail::LibraryDatabase::reset();
    // The reset() before this emptied the record of statements, so an empty record afterwards
    // means that this call ran none. A list with nothing in it must not be sent as "in ()".
    EXPECT_TRUE(CVLibraryLookups::emlxPathsMap({"1) OR 1=1", "x"}).empty());
    EXPECT_TRUE(mail::LibraryDatabase::statementsRun().empty());
}

TEST_F(LibraryLookupsTest, AMailboxWithoutAFolderIsLoggedOnceThenSkipped) {
    ns::SystemLog::clearCaptured();
    CVLibraryLookups::emlxPathsMap({"4"});
    EXPECT_TRUE(cvtest::logged(" could not find account path for mailbox ID: 2 URL: imap://u@h/INBOX"));
    // Drops the lines of the first look-up, so that the check below sees what the second one logs.
    // Message 4 must still get its empty path the second time, although its mailbox is now
    // skipped.
    ns::SystemLog::clearCaptured();
    EXPECT_EQ(CVLibraryLookups::emlxPathsMap({"4"}), (std::map<uint64_t, std::string>{{4, ""}}));
    EXPECT_FALSE(cvtest::logged("could not find"));
}

TEST_F(LibraryLookupsTest, UrlForMailboxZeroAsksNoHostFrom1012) {
    objc::Class library = MFLibrary_CVHostClass();
    ASSERT_NE(library, nullptr);
    mail::LibraryDatabase::reset();
    // Mailbox 0 is answered with an empty string before the database is asked. The look-up of
    // mailbox 2 further down shows that the same method still reaches the library for a real id.
    EXPECT_EQ(objc::send<std::string>(library, "urlForMailboxID:", int64_t{0}), "");
    EXPECT_TRUE(mail::LibraryDatabase::statementsRun().empty());
    EXPECT_EQ(objc::send<std::string>(library, "urlForMailboxID:", int64_t{2}), "imap://u@h/INBOX");
}

TEST_F(LibraryLookupsTest, MessageIdLookupsBracketTheIdAndSetStores) {
    mail::LibraryMessages::addMessage({1, "<1@x>", "one", 0});
    objc::Class library = MFLibrary_CVHostClass();
    using Found = std::vector<mail::LibraryMessageRef>;
    // The stored header is "<1@x>". The bare form is found because brackets are put round it, and
    // the bracketed form on the next line must not get a second pair.
    EXPECT_EQ(objc::send<Found>(library, "messagesWithMessageIDHeader:", std::string("1@x")).size(), 1u);
    EXPECT_EQ(objc::send<Found>(library, "messagesWithMessageIDHeader:", std::string("<1@x>")).size(), 1u);
    // One entry for each of the two look-ups that found the message. This is read before the "//"
    // search, so it counts the first two alone.
    EXPECT_EQ(mail::LibraryDatabase::storesSetForMessages().size(), 2u);
    // A search string beginning with "//" goes to the host unchanged (and finds no header here).
    EXPECT_TRUE(objc::send<Found>(library, "messagesWithMessageIDHeader:", std::string("//1@x")).empty());
}

TEST_F(LibraryLookupsTest, AddedNoticesWaitOneRunLoopTurnBefore1010) {
    for (const std::string release : {"10.9.5", "10.13.6"}) {
        SCOPED_TRACE(release);
        reinstallFor(release);
        mail::resetHostOSVersionForTesting();
        // Starts the record of notices from nothing in each round. Without it the notice of the
        // 10.9.5 round would still be there when the 10.13.6 round counts its own.
        mail::LibraryDatabase::reset();
        objc::send(MFLibrary_CVHostClass(), "queueMessagesAddedNotification:", mail::MessageList{});
        // On 10.9.5 the notice is still waiting at this point, hence 0, while on 10.13.6 it has
        // gone out already. After the run loop has been idle both rounds must show exactly one, so
        // the delayed notice is neither lost nor sent twice.
        EXPECT_EQ(mail::LibraryDatabase::messagesAddedNotices().size(), release == "10.9.5" ? 0u : 1u);
        ns::RunLoop::main().runUntilIdle();
        EXPECT_EQ(mail::LibraryDatabase::messagesAddedNotices().size(), 1u);
    }
    mail::resetHostOSVersionForTesting();
}

class LibraryRemovalTest : public LibraryLookupsTest {
protected:
    void SetUp() override {
        LibraryLookupsTest::SetUp();
        controller_ = CVDBController::initWithDatabasePath(system_->home + "/tags.db");
    }
    // The cache with its controller, and a watch on what the removal's tag clean-up hands on; put
    // in after the hooks, whose reinstallation restores both tables.
    void watchDequeue() {
        CVDataLibrary::install(controller_);
        CVDatabaseServicesSlot().update([this](CVDatabaseServices& services) {
            // Assigns the list instead of adding to it, so dequeued_ holds what the latest call
            // handed over. The lambda keeps a plain pointer to the fixture and must not be called
            // once the fixture is gone.
            services.remoteDequeue = [this](const mail::MessageList& messages) { dequeued_ = messages; };
        });
    }
    void TearDown() override {
        // The controller is closed while the mail folder and the emulated home still stand, since
        // its database file lies below that home. The null check covers a set-up that produced no
        // controller.
        if (controller_) controller_->closeMainDatabase();
        LibraryLookupsTest::TearDown();
        mail::resetHostOSVersionForTesting();
    }
    std::shared_ptr<CVDBController> controller_;
    mail::MessageList dequeued_;
};

TEST_F(LibraryRemovalTest, RemovalDeletesRowsAndFilesAndTheTagDataOfEachMessageOnce) {
    for (const std::string release : {"10.11.6", "10.13.6"}) {
        SCOPED_TRACE(release);
        reinstallFor(release);
        mail::resetHostOSVersionForTesting();
        watchDequeue();
        const uint64_t base = release == "10.11.6" ? 1 : 3;
        // 10.11: messages 1 and 2 (1 twice); 10.13: messages 3 and 7 (7 twice).
        auto a = mail::LibraryMessages::addMessage({base, "", "", 0});
        auto b = mail::LibraryMessages::addMessage({base == 1 ? 2u : 7u, "", "", 0});
        dequeued_.clear();
        // The list names message a twice, three entries for two messages, so the clean-up must
        // hand on 2 and not 3. In the first round b is message 2, which has no file, so removal
        // also has to cope with a file that is not there.
        mail::LibraryDatabase::removeMessages({a, b, a}, true);
        EXPECT_EQ(dequeued_.size(), 2u);
        EXPECT_FALSE(mail::LibraryMessages::residentMessageWithLibraryID(base));
    }
    // The rounds remove 1 and 2, then 3 and 7, which leaves message 4 of the five rows. The index
    // is shared by both rounds, so the second starts from what the first left.
    EXPECT_EQ(CVLibraryLookups::envelopeLibraryIdStrings(), (std::set<std::string>{"4"}));
    EXPECT_FALSE(ns::fileExists(path(1, ".emlx")));
    EXPECT_FALSE(ns::fileExists(path(3, ".partial.emlx")));
    EXPECT_FALSE(ns::fileExists(path(7, ".emlx")));
}

}  // namespace
