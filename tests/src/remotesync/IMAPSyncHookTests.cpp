// The plug-in's points in the host's mailbox sync: what a sync's fetch commands ask for, and the
// plug-in's own re-appended and removed copies kept out of the sync.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPSync.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/remotesync/CVIMAPSyncHooks.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

class IMAPSyncHookTest : public remotetest::RemoteSyncTest {
protected:
    void TearDown() override {
        CVThread::setCorvaneThreadFlag(kCVFetchCorvaneHeadersThreadFlag, false);
        CVThread::setCorvaneThreadFlag(kCVFetchGmailDataThreadFlag, false);
        RemoteSyncTest::TearDown();
    }
    static std::vector<std::string> commandsOf(const ObjectRef& command) {
        std::vector<std::string> texts;
        for (const auto& item : objc::send<mail::FetchDataItems>(command, "dataItems"))
            texts.push_back(objc::send<std::string>(item, "commandString"));
        return texts;
    }
};

TEST_F(IMAPSyncHookTest, ASyncsFetchCommandAsksForTheTagHeaderAndOnGmailForTheGmailItemsEachOnce) {
    struct Case {
        bool gmail;
        std::vector<std::string> commands;
    };
    const std::string body = "BODY.PEEK[HEADER.FIELDS (From To Subject Date Message-ID x-corvane)]";
    const Case cases[] = {
        {false, {"UID", "FLAGS", "RFC822.SIZE", "INTERNALDATE", body}},
        {true, {"UID", "X-GM-MSGID", "X-GM-LABELS", "FLAGS", "RFC822.SIZE", "INTERNALDATE", body}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gmail ? "Gmail" : "plain");
        CVThread::setCorvaneThreadFlag(kCVFetchCorvaneHeadersThreadFlag, true);
        CVThread::setCorvaneThreadFlag(kCVFetchGmailDataThreadFlag, c.gmail);
        auto command = objc::class_createInstance(objc::objc_getClass("IMAPFetchCommand"));
        objc::send(command, "addMessageSkeletonDataItems");
        objc::send(command, "addMessageUidsAndFlagsDataItems");  // nothing twice
        EXPECT_EQ(commandsOf(command), c.commands);
        EXPECT_EQ(objc::send<bool>(command, "hasCorvaneGmailDataItems"), c.gmail);
        EXPECT_EQ(mail::fetchItemsOfCommand(command).gmail, c.gmail);
    }
    // A header fetch that names the tag header already gets no second one; outside a sync, none.
    auto named = objc::class_createInstance(objc::objc_getClass("IMAPFetchBodyDataItem"));
    objc::send<bool>(named, "initWithHeaderFieldNames:", std::vector<std::string>{"Subject", "X-Corvane"});
    EXPECT_EQ(objc::send<std::vector<std::string>>(named, "fieldNames"),
              (std::vector<std::string>{"Subject", "X-Corvane"}));
    CVThread::setCorvaneThreadFlag(kCVFetchCorvaneHeadersThreadFlag, false);
    auto outside = objc::class_createInstance(objc::objc_getClass("IMAPFetchBodyDataItem"));
    objc::send<bool>(outside, "initWithHeaderFieldNames:", std::vector<std::string>{"Subject"});
    EXPECT_EQ(objc::send<std::vector<std::string>>(outside, "fieldNames"), std::vector<std::string>{"Subject"});
}

// The host takes an answer of its UID, flags and labels sync only when it carries every item the
// command holds: the Gmail id item the plug-in added is taken out before the host looks, and so is
// the labels item for an answer without labels.
TEST_F(IMAPSyncHookTest, TheUidSyncsAnswersAreNotCheckedForItemsTheHostDidNotAskFor) {
    struct Case {
        std::optional<std::vector<std::string>> labels;
        std::vector<std::string> commands;  // the command's items afterwards
    };
    const Case cases[] = {
        {std::vector<std::string>{"Work"}, {"UID", "X-GM-LABELS", "FLAGS"}},
        {std::nullopt, {"UID", "FLAGS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.labels ? "with labels" : "without labels");
        CVThread::setCorvaneThreadFlag(kCVFetchGmailDataThreadFlag, true);
        auto command = objc::class_createInstance(objc::objc_getClass("IMAPFetchCommand"));
        objc::send(command, "addMessageUidsAndFlagsDataItems");
        CVThread::setCorvaneThreadFlag(kCVFetchGmailDataThreadFlag, false);
        ASSERT_EQ(commandsOf(command), (std::vector<std::string>{"UID", "X-GM-MSGID", "X-GM-LABELS", "FLAGS"}));
        auto result = objc::createInstance<mail::IMAPFetchResult>(mail::IMAPFetchResult::cls());
        result->uid = 7;
        result->hasFlags = true;
        result->parsedGmailLabels = c.labels;
        auto response = mail::IMAPResponse::make("IMAPFetchResponse");
        response->fetchResult = result;
        auto operation = objc::class_createInstance(objc::objc_getClass("IMAPSyncUIDsFlagsAndLabelsOperation"));
        objc::send(operation, "handleResponse:forCommand:", ObjectRef(response), command);
        EXPECT_EQ(commandsOf(command), c.commands);
        EXPECT_EQ(objc::send<mail::FetchResults>(operation, "fetchResponses"), mail::FetchResults{result});
        EXPECT_EQ(objc::send<int64_t>(operation, "unansweredResponses"), 0);
    }
}

TEST_F(IMAPSyncHookTest, OwnCopiesStayOutOfTheSyncOnlyWhenAllOfThemAreThere) {
    struct Case {
        std::vector<uint32_t> own;   // appended by the plug-in (and old copies it removed)
        mail::UIDSet pending;        // what the sync would fetch as new (and delete)
        mail::UIDSet left;           // what it fetches (and deletes)
        std::vector<uint32_t> kept;  // what the store still holds
    };
    const Case cases[] = {
        {{5, 6}, {4, 5, 6}, {4}, {}},
        {{7, 8}, {7, 9}, {7, 9}, {7, 8}},
        {{}, {1, 2}, {1, 2}, {}},
    };
    for (const Case& c : cases) {
        auto box = imapBox("INBOX");
        for (uint32_t uid : c.own) {
            objc::send(box.store, "cvAddAppendedUid:", uid);
            objc::send(box.store, "cvAddObsoletedUid:", uid);
        }
        auto task = mail::makeMailboxSyncTask(box.account, "INBOX", box.store, nullptr);
        objc::send(task, "_setUidsNeedingSkeletons:", c.pending);
        objc::send(task, "_setUidsToDelete:", c.pending);
        int64_t priority = 0;
        auto operation = objc::send<ObjectRef>(
            task, "_nextNetworkPriorityAndOperation:reservedNetworkPriority:", &priority, int64_t{0});
        EXPECT_EQ(objc::send<mail::UIDSet>(task, "_uidsNeedingSkeletons"), c.left);
        EXPECT_EQ(objc::send<mail::UIDSet>(task, "_uidsToDelete"), c.left);
        EXPECT_EQ(objc::send<std::vector<uint32_t>>(box.store, "cvAppendedUids"), c.kept);
        EXPECT_EQ(objc::send<std::vector<uint32_t>>(box.store, "cvObsoletedUids"), c.kept);
        ASSERT_TRUE(operation);
        EXPECT_EQ(objc::send<mail::UIDSet>(operation, "uids"), c.left);
    }
}

}  // namespace
