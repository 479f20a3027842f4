// A reply finds the message it answers in the host library and inherits its tags; an Exchange reply
// whose prior message is gone falls back to the pending-tag file named by its In-Reply-To id, which
// no hostile id can steer outside the pending-tag folder.
#include <filesystem>
#include <fstream>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFMessageStore.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/mail_hooks/CVPendingTagFiles.h"
#include "src/tagdata/CVTagKeys.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace {

using mail::MessageRef;

bool logged(const std::string& text) {
    for (const auto& line : ns::SystemLog::capturedLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The fixture builds one account with four mailboxes. Inbox and Sent are assigned to their roles
// in the account, All Mail is marked as such, and the plain folder has no role, so a test can
// place a candidate where a context prefers it or where none does.
class ReplyTest : public hookstest::HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        mail::registerMessageDataMethods();  // the host has them before any plug-in loads
        CVResetRememberedPathsForTesting();  // the support folder lies in this test's home
        account_ = mail::makeAccount();
        inbox_ = mailbox("INBOX");
        sent_ = mailbox("Sent");
        folder_ = mailbox("Projects");
        allMail_ = mailbox("[Gmail]/All Mail");
        mail::setAllMailMailbox(allMail_, true);
        mail::setAccountMailboxes(account_, {inbox_}, {sent_});
    }
    void TearDown() override {
        HooksTest::TearDown();
        CVResetRememberedPathsForTesting();
    }
    // The mailbox is tied to the account but gets no role from its name. SetUp assigns the roles
    // separately.
    mail::MailboxRef mailbox(const std::string& name) {
        auto box = mail::MFMailbox::make();
        box->setMailboxName(name);
        mail::setMailboxAccount(box, account_);
        return box;
    }
    // A stored candidate with the Message-ID header `id` (its file may say otherwise: `fileID`).
    MessageRef candidate(uint64_t libraryID, const std::string& id, double received, const mail::MailboxRef& box,
                         std::string fileID = "") {
        // The library gets `id`, while the message's own text gets `fileID` when one is given. The
        // two can thus disagree, as when a library lookup returns a message whose real header
        // differs.
        auto m = mail::LibraryMessages::addMessage({libraryID, id, "Lunch", 0});
        m->setMessageData("Message-ID: " + (fileID.empty() ? id : fileID) + "\nSubject: Lunch\n\nbody\n");
        mail::setDateReceived(m, ns::Date{received});
        mail::LibrarySearch::setMailbox(m, box);
        return m;
    }
    // Without a class name the reply is a plain message, and with one it is of that host class. An
    // empty id leaves out the whole In-Reply-To line, which is different from a header with an
    // empty value.
    static MessageRef reply(const std::string& inReplyTo, const char* cls = nullptr) {
        auto m = cls ? mail::makeMessageOfClass(cls) : mail::MCMessage::make();
        m->setMessageData((inReplyTo.empty() ? "" : "In-Reply-To: " + inReplyTo + "\n") +
                          "Message-ID: <reply@example.org>\nSubject: Re: Lunch\n\nyes\n");
        return m;
    }
    // The context chooses the preferred mailbox: the tests use 0 for the inbox and 1 for Sent.
    static MessageRef best(const MessageRef& m, int32_t context) {
        return objc::send<MessageRef>(m, "cvBestPriorMessageForContext:", context);
    }
    static ns::Dictionary inherited(const MessageRef& m, int32_t context = 0) {
        return objc::send<ns::Dictionary>(m, "ancestorMessageTagDictionaryForContext:", context);
    }
    std::string deliveries() const { return *CVquenbryPathCreateIfNeeded() + "/Corvane/EWSdeliveries"; }
    static void writeTags(const std::string& path, const std::string& keyword) {
        // Missing parent folders are created too, so a test can plant files below or beside the
        // pending-tag folder.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(ns::writePropertyListFile(
            path, ns::Value(ns::Dictionary{{kCVKeywordDataKey, ns::Value(ns::Array{ns::Value(keyword)})}})));
    }

    mail::AccountRef account_;
    mail::MailboxRef inbox_, sent_, folder_, allMail_;
};

// Brackets and the trailing carriage return are both removed, so the id can be compared with
// others as it is. The last message has no data whatsoever: it also answers nullopt, but logs that
// the header could not be read.
TEST_F(ReplyTest, TheInReplyToIdLosesItsBracketsAndAMessageWithoutOneHasNone) {
    EXPECT_EQ(objc::send<std::optional<std::string>>(reply("<p1@example.org>\r"), "inReplyToIDHeader"),
              "p1@example.org");
    EXPECT_EQ(objc::send<std::optional<std::string>>(reply(""), "inReplyToIDHeader"), std::nullopt);
    auto empty = mail::MCMessage::make();
    EXPECT_EQ(objc::send<std::optional<std::string>>(empty, "inReplyToIDHeader"), std::nullopt);
    EXPECT_TRUE(logged("Could not get In-Reply-To header for Message: "));
}

// The two candidates that must drop out are older than both valid ones. With the oldest first,
// either would head the list if the header comparison or the deleted check were missing.
TEST_F(ReplyTest, CandidatesAreTheUndeletedExactMatchesOldestFirst) {
    auto newer = candidate(2, "<p1@example.org>", 200, folder_);
    auto older = candidate(1, "<p1@example.org>", 100, inbox_);
    candidate(3, "<p1@example.org>", 50, inbox_, "<p1@example.org.other>");  // the library matched loosely
    auto gone = candidate(4, "<p1@example.org>", 10, inbox_);
    gone->setMessageFlags(mail::kMessageFlagDeleted);
    auto found = objc::send<std::optional<mail::MessageList>>(reply("<p1@example.org>"), "_CVallPriorMessages");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (mail::MessageList{older, newer}));
    // No match gives nullopt and not an empty list.
    EXPECT_EQ(objc::send<std::optional<mail::MessageList>>(reply("<none@example.org>"), "_CVallPriorMessages"),
              std::nullopt);
}

// For context 0 the inbox copy wins although the folder's copy is newer (100 against 200). For
// context 1 nothing lies in the preferred mailbox, so the newest candidate is taken.
TEST_F(ReplyTest, ThePreferredMailboxOfTheContextWinsElseTheNewestCandidate) {
    auto older = candidate(1, "<p1@example.org>", 100, inbox_);
    auto newer = candidate(2, "<p1@example.org>", 200, folder_);
    auto answer = reply("<p1@example.org>");
    EXPECT_EQ(best(answer, 0), older);
    EXPECT_EQ(best(answer, 1), older) << "cached whatever the later context";
    // A fresh reply is needed here because the first one keeps its answer whatever context comes
    // later.
    EXPECT_EQ(best(reply("<p1@example.org>"), 1), newer) << "nothing lies in Sent";

    // The message lies in All Mail, yet its Inbox label makes it count as an inbox message. It
    // therefore beats the candidate in the plain folder, which arrived later (300 against 100).
    auto labelled = candidate(3, "<p2@example.org>", 100, allMail_);
    mail::setGmailLabels(labelled, {"\\Inbox"});
    candidate(4, "<p2@example.org>", 300, folder_);
    EXPECT_EQ(best(reply("<p2@example.org>"), 0), labelled) << "an All Mail message with the Inbox label";
    EXPECT_EQ(objc::send<MessageRef>(reply("<p2@example.org>"), "originatingMessage"), labelled);
}

// The inherited tags are worked out at the first request and then kept with the reply. Neither the
// prior message's new keyword nor another context changes them.
TEST_F(ReplyTest, TheInheritedTagsAreThePriorMessagesAndStayCached) {
    auto prior = candidate(1, "<p1@example.org>", 100, inbox_);
    objc::send(prior, "setCorvaneKeywords:", std::vector<std::string>{"Finance"});
    auto answer = reply("<p1@example.org>");
    auto tags = inherited(answer);
    ASSERT_TRUE(tags.count(kCVKeywordDataKey));
    EXPECT_EQ(tags[kCVKeywordDataKey], ns::Value(ns::Array{ns::Value("Finance")}));
    objc::send(prior, "setCorvaneKeywords:", std::vector<std::string>{"Changed"});
    EXPECT_EQ(inherited(answer, 1), tags) << "computed once per message";

    // Without an In-Reply-To id there is nothing to search by, so the answer is empty and a
    // message stored afterwards does not change it.
    auto lone = reply("");
    EXPECT_TRUE(inherited(lone).empty());
    candidate(5, "<late@example.org>", 1, inbox_);
    EXPECT_TRUE(inherited(lone).empty());
}

// No prior message is stored here, so the tags can come only from the file. Its name is the part
// of the id before the "@", here "uuid-1".
TEST_F(ReplyTest, AnExchangeReplyReadsThePendingTagFileOfItsUuid) {
    writeTags(deliveries() + "/uuid-1", "Sent via Exchange");
    auto tags = inherited(reply("<uuid-1@exchange.example>", "MFEWSMessage"));
    EXPECT_EQ(tags[kCVKeywordDataKey], ns::Value(ns::Array{ns::Value("Sent via Exchange")}));

    // An id without an "@" is logged, but the whole of it, without its brackets, still serves as
    // the file name.
    writeTags(deliveries() + "/bare-id", "No host part");
    EXPECT_EQ(inherited(reply("<bare-id>", "MFEWSMessage"))[kCVKeywordDataKey],
              ns::Value(ns::Array{ns::Value("No host part")}))
        << "the closing bracket is trimmed too";
    EXPECT_TRUE(logged("Could not find uuid portion of message-id"));
    // The file for this id still exists, so the empty result comes from the message's class.
    EXPECT_TRUE(inherited(reply("<uuid-1@exchange.example>", "MFPOPMessage")).empty()) << "only Exchange replies";
}

// A readable tag file is planted where several of these ids would lead if they were used as paths.
// An empty result therefore means that the id was refused and not just that no file was there.
TEST_F(ReplyTest, HostileInReplyToIdsReadNothingOutsideThePendingTagFolder) {
    const std::string support = *CVquenbryPathCreateIfNeeded();
    writeTags(support + "/Corvane/x", "outside");                   // "<../x@y>" would reach it
    writeTags(deliveries() + "/a/b", "below");                      // "<a/b@c>"
    writeTags(support + "/Corvane/EWSdeliveries.plist", "beside");  // unrelated
    writeTags(system_->home + "/elsewhere", "linked");
    // "link" is a perfectly ordinary file name, so the check of the id lets it through. Only the
    // refusal to read a symbolic link keeps the outside file's tags away.
    std::filesystem::create_symlink(system_->home + "/elsewhere", deliveries() + "/link");
    for (const char* id : {"<../x@y>", "<a/b@c>", "<..>", "<.@y>", "<@y>", "<link@y>"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(inherited(reply(id, "MFEWSMessage")).empty());
    }
    EXPECT_EQ(CVPendingTagFilePathForMessageID(std::string(300, 'a') + "@y"), std::nullopt);
    EXPECT_EQ(CVPendingTagFilePathForMessageID(std::string("a\0b@y", 5)), std::nullopt);
    EXPECT_EQ(CVPendingTagFilePathForMessageID(" <plain-id@y>\r\n"), deliveries() + "/plain-id");
    EXPECT_TRUE(std::filesystem::exists(support + "/Corvane/x")) << "nothing is deleted";
}

// The answer is 0 for the message itself, 1 for a message in a mailbox of type 3 and 2 for any
// other tested here. The type is set after the message was placed in the mailbox, so it must be
// read when the question is asked.
TEST_F(ReplyTest, RelatedTypeTellsTheMessageItselfAMailboxOfTypeThreeAndOthers) {
    auto self = reply("");
    auto inSent = candidate(1, "<p1@example.org>", 1, sent_);
    sent_->setMailboxType(3);
    auto elsewhere = candidate(2, "<p2@example.org>", 1, folder_);
    EXPECT_EQ(objc::send<int64_t>(self, "relatedTypeForMessage:", self), 0);
    EXPECT_EQ(objc::send<int64_t>(self, "relatedTypeForMessage:", inSent), 1);
    EXPECT_EQ(objc::send<int64_t>(self, "relatedTypeForMessage:", elsewhere), 2);
}

}  // namespace
