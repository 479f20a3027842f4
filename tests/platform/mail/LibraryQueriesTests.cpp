// The host's criteria and its searches over the library database and Spotlight.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/foundation/FileManager.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryQueries.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/spotlight/CSSearchableItem.h"
#include "tests/support/TestHome.h"

namespace {

using mail::CriterionRef;
using mail::MFCriterion;

CriterionRef leaf(int64_t type, const std::string& expression, int64_t qualifier = 0) {
    return MFCriterion::makeLike(nullptr, type, qualifier, expression);
}
CriterionRef compound(bool all, mail::CriterionList members) {
    auto c = leaf(mail::kCriterionTypeCompound, "");
    c->setAllCriteriaMustBeSatisfied(all);
    c->setCriteria(members);
    return c;
}

std::vector<uint64_t> idsOf(const mail::MessageList& messages) {
    std::vector<uint64_t> ids;
    for (const auto& m : messages) ids.push_back(objc::send<uint64_t>(m, "libraryID"));
    return ids;
}

TEST(HostCriterion, FormsAndSpotlightQueries) {
    auto tree = compound(
        true, {leaf(34, "kMDItemSubject == 'a'"), leaf(28, ""), leaf(25, "3,7", 3), leaf(34, "kMDItemAuthors == 'b'")});
    EXPECT_TRUE(MFCriterion::containsSpotlightCriterion(tree));
    EXPECT_FALSE(MFCriterion::containsSpotlightCriterion(leaf(25, "1", 3)));
    EXPECT_EQ(MFCriterion::spotlightQueryString(tree),
              "(kMDItemSubject == 'a' && (kMDItemIsJunk != 1) && kMDItemAuthors == 'b')");
    EXPECT_EQ(MFCriterion::spotlightQueryString(compound(false, {leaf(25, "1", 3)})), "()");
    EXPECT_EQ(MFCriterion::spotlightQueryString(leaf(25, "1", 3)), std::nullopt);

    auto dict = MFCriterion::dictionaryRepresentation(tree);
    EXPECT_EQ(dict["CriterionType"].integerValue(), 26);
    EXPECT_TRUE(dict["AllCriteriaMustBeSatisfied"].boolValue());
    ASSERT_EQ(dict["Criteria"].asArray().size(), 4u);
    EXPECT_EQ(dict["Criteria"].asArray()[2].asDictionary().at("Expression").stringValue(), "3,7");
    EXPECT_EQ(MFCriterion::debugDescription(leaf(25, "say \"hi\"", 3)),
              "<MFMessageCriterion type=25 qualifier=3 expression=\"say \\\"hi\\\"\">");

    // The two Spotlight members merge into one, in place of the first; the original is untouched.
    auto merged = MFCriterion::criterionByMergingSpotlightCriteria(tree);
    ASSERT_EQ(merged->criteria().size(), 3u);
    EXPECT_EQ(merged->criteria()[0]->expression(), "(kMDItemSubject == 'a') && (kMDItemAuthors == 'b')");
    EXPECT_EQ(tree->criteria().size(), 4u);
    auto lone = MFCriterion::criterionByMergingSpotlightCriteria(compound(false, {leaf(34, "x"), leaf(34, "y")}));
    EXPECT_EQ(lone->criterionType(), 34);
    EXPECT_EQ(lone->expression(), "(x) || (y)");
}

class LibraryQueriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ns::makeTemporaryDirectory("cv-queries-");
        path_ = dir_ + "/Envelope Index";
        std::vector<mail::EnvelopeMessage> rows;
        for (int64_t id = 1; id <= 8; ++id) {
            mail::EnvelopeMessage m;
            m.libraryID = id;
            m.mailbox = id <= 5 ? 1 : 2;
            m.dateReceived = 1000 + id;
            m.flags = id == 4 ? mail::kEnvelopeFlagJunk : 0;
            rows.push_back(m);
            mail::LibraryMessages::addMessage({static_cast<uint64_t>(id), "", "", 0});
        }
        ASSERT_TRUE(
            mail::createEnvelopeIndex(path_, std::nullopt, {{1, "local:///A/INBOX"}, {2, "local:///A/it's"}}, rows));
        mail::LibraryQueries::setEnvelopeIndexPath(path_);
        mail::LibrarySearch::setMatcher(nullptr);
    }
    void TearDown() override {
        mail::LibraryQueries::setEnvelopeIndexPath("");
        mail::LibraryMessages::reset();
        std::filesystem::remove_all(dir_);
    }
    std::vector<uint64_t> search(const CriterionRef& c) {
        return idsOf(mail::LibrarySearch::messagesMatchingCriterion(c, 0, 0));
    }
    std::string dir_, path_;
};

TEST_F(LibraryQueriesTest, CriterionSqlRunsOnTheLibraryAndKeepsTextsOutOfTheStatement) {
    EXPECT_EQ(search(leaf(25, "7, 3,x,-2,99999999999999999999999,", 3)), (std::vector<uint64_t>{7, 3}));
    EXPECT_EQ(search(leaf(25, "0", 3)), std::vector<uint64_t>{});
    EXPECT_EQ(search(leaf(24, "local:///A/INBOX")), (std::vector<uint64_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(search(leaf(24, "local:///A/it's")), (std::vector<uint64_t>{8, 7, 6}));
    EXPECT_EQ(search(compound(true, {leaf(24, "local:///A/INBOX"), leaf(28, "")})),
              (std::vector<uint64_t>{5, 3, 2, 1}));
    EXPECT_EQ(search(compound(false, {leaf(25, "2", 3), leaf(25, "6", 3)})), (std::vector<uint64_t>{6, 2}));
    // A mailbox text that tries to widen the statement only names a mailbox that does not exist.
    EXPECT_EQ(search(leaf(24, "x') OR 1=1 --")), std::vector<uint64_t>{});
    EXPECT_EQ(search(leaf(25, "1) OR (1=1", 3)), std::vector<uint64_t>{});
    // An unknown leaf matches nothing; a text that does not run is no result.
    EXPECT_EQ(search(leaf(4001, "work")), std::vector<uint64_t>{});
    EXPECT_EQ(mail::LibraryQueries::rowIDsForQuery("SELECT nonsense FROM"), std::nullopt);
}

// A thread keeps its library connections from one block or search to the next; they follow the
// file at the path, and nothing a block leaves open reaches the next one.
TEST_F(LibraryQueriesTest, KeptConnectionsFollowTheLibraryFileAndEndWhatABlockLeftOpen) {
    const std::string folder = dir_ + "/Mail";
    const std::string envelope = mail::envelopeIndexPath(folder + "/MailData");
    auto makeLibrary = [&](int64_t count) {
        std::vector<mail::EnvelopeMessage> rows;
        for (int64_t id = 1; id <= count; ++id) {
            mail::EnvelopeMessage m;
            m.libraryID = id;
            m.mailbox = 1;
            rows.push_back(m);
        }
        ASSERT_TRUE(mail::createEnvelopeIndex(envelope, std::nullopt, {{1, "local:///A/INBOX"}}, rows));
    };
    auto count = [](sqlite3* db) {
        int64_t n = -1;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            n = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return n;
    };
    auto blockCount = [&](bool writer) {
        int64_t n = -1;
        mail::LibraryDatabase::executeBlock(
            [&](mail::MFLibraryConnection& c) {
                n = count(c.db());
                return false;
            },
            writer, false, false);
        return n;
    };
    auto searchCount = [] { return mail::LibraryQueries::rowIDsForQuery("SELECT ROWID FROM messages")->size(); };
    makeLibrary(3);
    mail::LibraryDatabase::setMailFolder(folder);
    mail::LibraryQueries::setEnvelopeIndexPath(envelope);
    EXPECT_EQ(blockCount(false), 3);
    EXPECT_EQ(blockCount(true), 3);
    EXPECT_EQ(searchCount(), 3u);

    // Replaced at the same path: the next block and search read the new file.
    makeLibrary(5);
    EXPECT_EQ(blockCount(false), 5);
    EXPECT_EQ(blockCount(true), 5);
    EXPECT_EQ(searchCount(), 5u);

    // A transaction and a statement a block leaves open end with it: the removal is undone, and
    // the next writer is not held.
    mail::LibraryDatabase::executeBlock(
        [](mail::MFLibraryConnection& c) {
            sqlite3_exec(c.db(), "BEGIN; DELETE FROM messages WHERE ROWID = 1", nullptr, nullptr, nullptr);
            sqlite3_stmt* left = nullptr;
            sqlite3_prepare_v2(c.db(), "SELECT ROWID FROM messages", -1, &left, nullptr);
            sqlite3_step(left);
            return false;
        },
        true, false, false);
    EXPECT_EQ(blockCount(true), 5);
    EXPECT_EQ(searchCount(), 5u);

    // A block inside a block of the same kind, while the outer one is reading.
    int64_t outer = -1, inner = -1;
    mail::LibraryDatabase::executeBlock(
        [&](mail::MFLibraryConnection& c) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(c.db(), "SELECT ROWID FROM messages ORDER BY ROWID", -1, &statement, nullptr);
            sqlite3_step(statement);
            inner = blockCount(false);
            outer = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
            return false;
        },
        false, false, false);
    EXPECT_EQ(inner, 5);
    EXPECT_EQ(outer, 1);
    mail::LibraryDatabase::setMailFolder("");
}

TEST_F(LibraryQueriesTest, SendingHandsSqlOrSpotlightResultsToTheConsumer) {
    static std::vector<std::vector<uint64_t>> received;
    static int finished = 0;
    static objc::Class consumerClass = objc::ClassBuilder("CVTestQueriesConsumer", "NSObject")
                                           .method("newMessagesAvailable:secondaryMessages:options:",
                                                   [](objc::Object*, mail::MessageList messages, mail::MessageList,
                                                      int64_t) { received.push_back(idsOf(messages)); })
                                           .method("finishedSendingMessages", [](objc::Object*) { ++finished; })
                                           .registerClass();
    received.clear();
    finished = 0;
    auto consumer = objc::class_createInstance(consumerClass);

    mail::LibraryQueries::sendMessagesMatchingCriterion(leaf(25, "2,8", 3), consumer, 0, 0, "label", false);
    // A Spotlight criterion is answered from the message files: the library rows named by the
    // matching files' names (a file of no library row is left out).
    cvtest::TestHome home{"cv-queries-home-"};
    const std::string folder = home.path() + "/Library/Mail/V5/A/INBOX.mbox/Messages";
    ASSERT_TRUE(ns::createDirectory(folder, true));
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"5.emlx", "apples"}, {"1.emlx", "Apple pie"}, {"404.emlx", "apple"}, {"2.emlx", "pears"}}) {
        const std::string mime = "Subject: s\r\n\r\n" + body;
        std::ofstream(folder + "/" + name) << mime.size() << "\n" << mime;
    }
    mail::LibraryQueries::sendMessagesMatchingCriterion(leaf(34, "(** = \"apple*\"cdw)"), consumer, 0, 0, "label",
                                                        false);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], (std::vector<uint64_t>{8, 2}));
    std::sort(received[1].begin(), received[1].end());
    EXPECT_EQ(received[1], (std::vector<uint64_t>{1, 5}));
    EXPECT_EQ(finished, 2);
}

// A message the library lets go of takes its searchable item along: a rebuild gives every message
// a new id, and each old item kept would stay in the index for good.
TEST(LibraryMessagesTest, AMessageLeavingTheLibraryTakesItsSearchableItemAlong) {
    spotlight::SearchableIndex::resetForTesting();
    spotlight::SearchableItems items;
    for (uint64_t id : {7, 8}) {
        mail::LibraryMessages::addMessage({id, "", "", 0});
        items.push_back(std::make_shared<spotlight::CSSearchableItem>(
            std::to_string(id), std::make_shared<spotlight::CSSearchableItemAttributeSet>()));
    }
    spotlight::SearchableIndex::indexSearchableItems(items);
    mail::LibraryMessages::removeMessage(7);
    EXPECT_EQ(spotlight::SearchableIndex::indexedItem("7"), nullptr);
    EXPECT_NE(spotlight::SearchableIndex::indexedItem("8"), nullptr);
    EXPECT_EQ(spotlight::SearchableIndex::indexedItems().size(), 1u);
    mail::LibraryMessages::reset();
    spotlight::SearchableIndex::resetForTesting();
}

// Message objects no one holds any more are let go of (their memory stays with the library's entry
// for them until then): one asked for again is made again from its row, one still held stays the
// object its holder has; many messages made one after the other do not pile up.
TEST(LibraryMessagesTest, AMessageLetGoOfIsMadeAgainFromItsRowAndAHeldOneStaysItself) {
    mail::LibraryMessages::reset();
    auto held = mail::LibraryMessages::addMessage({1, "<one@example.com>", "One", 0});
    mail::LibraryMessages::addMessage({2, "<two@example.com>", "Two", 0});
    mail::LibraryMessages::forgetReleasedMessages();
    EXPECT_EQ(mail::LibraryMessages::residentEntryCount(), 1u);
    EXPECT_EQ(mail::LibraryMessages::messageWithLibraryID(1), held);
    auto again = mail::LibraryMessages::messageWithLibraryID(2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->libraryID(), 2u);
    EXPECT_EQ(again->subject(), "Two");
    EXPECT_EQ(again->messageIDHeader(), "<two@example.com>");
    EXPECT_EQ(mail::LibraryMessages::residentMessageWithLibraryID(2), again);
    again.reset();
    for (uint64_t id = 100; id < 20100; ++id) mail::LibraryMessages::addMessage({id, "", "", 0});
    EXPECT_LT(mail::LibraryMessages::residentEntryCount(), 10000u);
    EXPECT_EQ(mail::LibraryMessages::messageWithLibraryID(1), held);
    mail::LibraryMessages::reset();
}

// The recorded index keeps the items indexed last: an item indexed again counts as new, so the one
// indexed longest ago goes first.
TEST(SearchableIndexTest, KeepsTheItemsIndexedLast) {
    spotlight::SearchableIndex::resetForTesting();
    const auto item = [](size_t n) {
        return std::make_shared<spotlight::CSSearchableItem>(
            std::to_string(n), std::make_shared<spotlight::CSSearchableItemAttributeSet>());
    };
    spotlight::SearchableItems items;
    for (size_t n = 0; n < spotlight::SearchableIndex::kKeptItems; ++n) items.push_back(item(n));
    spotlight::SearchableIndex::indexSearchableItems(items);
    spotlight::SearchableIndex::indexSearchableItems({item(0)});
    spotlight::SearchableIndex::indexSearchableItems({item(spotlight::SearchableIndex::kKeptItems)});
    EXPECT_EQ(spotlight::SearchableIndex::indexedItems().size(), spotlight::SearchableIndex::kKeptItems);
    EXPECT_NE(spotlight::SearchableIndex::indexedItem("0"), nullptr);
    EXPECT_EQ(spotlight::SearchableIndex::indexedItem("1"), nullptr);
    EXPECT_NE(spotlight::SearchableIndex::indexedItem(std::to_string(spotlight::SearchableIndex::kKeptItems)), nullptr);
    spotlight::SearchableIndex::deleteSearchableItems({"0"});
    EXPECT_EQ(spotlight::SearchableIndex::indexedItem("0"), nullptr);
    EXPECT_EQ(spotlight::SearchableIndex::indexedItems().size(), spotlight::SearchableIndex::kKeptItems - 1);
    spotlight::SearchableIndex::resetForTesting();
}

}  // namespace
