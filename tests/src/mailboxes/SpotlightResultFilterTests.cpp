// The collectors' read step: of the row ids Spotlight reported, only rows that are not deleted, lie
// in an active mailbox and carry the message id Spotlight holds (or none) are kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryQueries.h"
#include "platform/mail/MFLibrarySearch.h"
#include "src/mailboxes/CVSpotlightResultFilter.h"
#include "tests/support/TestHome.h"

namespace {

TEST(SpotlightResultFilterTest, DeletedInactiveAndMismatchedRowsAreDroppedAndANullIdPasses) {
    cvtest::TestHome home{"cv-spotfilter-"};
    const std::string mailFolder = home.path() + "/Library/Mail/V5";
    ASSERT_TRUE(ns::createDirectory(mailFolder + "/MailData", true));
    struct Row {
        int64_t id, mailbox;
        uint64_t flags;
        const char* messageID;
    };
    const Row rows[] = {
        {1, 1, 0, "<kept@x>"}, {2, 1, 2, "<deleted@x>"}, {3, 2, 0, "<inactive@x>"}, {4, 1, 0, "<other@x>"},
        {5, 1, 0, ""},         {6, 1, 0, "<unasked@x>"},
    };
    std::vector<mail::EnvelopeMessage> messages;
    std::map<uint64_t, std::string> table;
    for (const auto& r : rows) {
        mail::EnvelopeMessage m;
        m.libraryID = r.id;
        m.mailbox = r.mailbox;
        m.flags = r.flags;
        m.messageID = r.messageID;
        messages.push_back(m);
        table[static_cast<uint64_t>(r.id)] = mail::envelopeMessageIDDigest(r.messageID).value_or("");
    }
    table[4] = "a different id";
    const std::string envelope = mailFolder + "/MailData/Envelope Index";
    ASSERT_TRUE(
        mail::createEnvelopeIndex(envelope, std::nullopt, {{1, "local:///A/INBOX"}, {2, "local:///A/Old"}}, messages));
    mail::LibrarySearch::registerClasses();
    mail::LibraryDatabase::setMailFolder(mailFolder);
    mail::LibraryQueries::setEnvelopeIndexPath(envelope);
    mail::LibraryDatabase::reset();

    EXPECT_EQ(CVSpotlightResultFilter::keptIds({5, 4, 3, 2, 1, 99}, table, {1}), CVIndexSet({1, 5}));
    // Every row of an active mailbox; none without ids or without active mailboxes.
    EXPECT_EQ(CVSpotlightResultFilter::keptIds({1, 2, 3, 4, 5, 6}, table, {1, 2}), CVIndexSet({1, 3, 5, 6}));
    // Ids close together are read as their stretch of rows: the rows between them are not kept.
    EXPECT_EQ(CVSpotlightResultFilter::keptIds({6, 4, 6}, table, {1, 2}), CVIndexSet({6}));
    EXPECT_EQ(CVSpotlightResultFilter::keptIds({6, 5, 4, 3, 2, 1}, table, {1}), CVIndexSet({1, 5, 6}));
    EXPECT_TRUE(CVSpotlightResultFilter::keptIds({}, table, {1}).empty());
    EXPECT_TRUE(CVSpotlightResultFilter::keptIds({1, 5}, table, {}).empty());

    mail::LibraryQueries::setEnvelopeIndexPath("");
    mail::LibraryDatabase::setMailFolder("");
    mail::LibraryDatabase::reset();
}

}  // namespace
