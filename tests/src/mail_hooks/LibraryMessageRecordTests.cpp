// What a library message adds to the tag interface: its kind of store and account, the server UIDs
// the re-append keeps, the undo snapshot, rule finalising, the trace and colour checks on fetching
// its record, and its data with the tag headers in place.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/foundation/Color.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/MessageColors.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/CVThreadMarkers.h"
#include "src/rules/RuleActionDetails.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"
#include "tests/src/tagdata/SaveRoadFakes.h"

namespace {

using hookstest::HooksTest;
using hookstest::recordOf;
using Strings = std::vector<std::string>;
using UIDs = std::optional<std::vector<uint64_t>>;

// Supplies messages with a library id and, where a test needs it, a store, mailbox and account
// behind them. The tests send the tag interface's selectors to such a message and then look at its
// record through recordOf(), which fetches the record again on each call and so shows whether it
// was replaced.
class LibraryRecordTest : public HooksTest {
protected:
    mail::LibraryMessageRef stored(uint64_t id, const std::string& subject = "Quarterly report") {
        return mail::LibraryMessages::addMessage({id, "<m" + std::to_string(id) + "@example.org>", subject, 0});
    }
    // Puts the message in a store of the class, on a mailbox of an account of the class.
    void placeIn(const mail::MessageRef& message, const char* storeClass, const char* accountClass = nullptr,
                 Strings capabilities = {}) {
        auto mailbox = mail::MFMailbox::make();
        // Without an account class the mailbox stays without an account, and the capabilities are
        // ignored. With one, the capabilities are set before the account is attached, so the
        // mailbox gets a complete account.
        if (accountClass) {
            auto account = objc::createInstance<mail::MFMailAccount>(mail::hostClass(accountClass));
            mail::setIMAPCapabilities(account.get(), capabilities);
            mail::setMailboxAccount(mailbox, account);
            accounts_.push_back(account);
        }
        auto store = mail::MFMessageStore::make(mail::hostClass(storeClass), mailbox);
        mail::setDataSource(message, store);
        stores_.push_back(store);
        mailboxes_.push_back(mailbox);
    }
    // These three lists hold what placeIn() made until the fixture is destroyed, so the store,
    // mailbox and account do not depend on the message's own links to stay alive.
    std::vector<mail::StoreRef> stores_;
    std::vector<mail::MailboxRef> mailboxes_;
    std::vector<mail::AccountRef> accounts_;
};

TEST_F(LibraryRecordTest, TheKindOfStoreAndAccountNamesTheMessageInItsDescription) {
    struct Case {
        const char* store;
        const char* account;
        Strings capabilities;
        const char* kind;
        // These flags are checked apart from the kind, since they need not agree with it. The
        // MFEWSStore row is described as EWS yet still answers true for Gmail, because its IMAP
        // account has the X-GM-EXT-1 capability. The last row has that capability on a plain
        // MFMailAccount, where it does not count.
        bool imap, ews, gmail;
    };
    const Case cases[] = {
        {nullptr, nullptr, {}, "LOCAL", false, false, false},
        {"MFLibraryStore", nullptr, {}, "LOCAL", false, false, false},
        {"MFLibraryIMAPStore", "MFIMAPAccount", {"IMAP4rev1"}, "IMAP", true, false, false},
        {"MFLibraryIMAPStore", "MFIMAPAccount", {"IMAP4rev1", "X-GM-EXT-1"}, "GMAIL", true, false, true},
        {"MFEWSStore", "MFIMAPAccount", {"X-GM-EXT-1"}, "EWS", false, true, true},
        {"MFLibraryIMAPStore", "MFMailAccount", {"X-GM-EXT-1"}, "IMAP", true, false, false},
    };
    uint64_t id = 100;
    for (const auto& c : cases) {
        auto message = stored(++id);
        if (c.store) placeIn(message, c.store, c.account, c.capabilities);
        char address[32];
        // The description contains the object's address, so the expected text has to be built for
        // each message. A 64-bit address needs at most 19 characters with its prefix and
        // terminator, well within the 32 given.
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(message.get()));
        EXPECT_EQ(
            objc::send<std::string>(message, "description"),
            std::string("<MFLibraryMessage (") + c.kind + ") : " + address + "  | libID: " + std::to_string(id) + ">");
        EXPECT_EQ(objc::send<bool>(message, "isIMAPMessage"), c.imap) << c.kind;
        EXPECT_EQ(objc::send<bool>(message, "isEWSMessage"), c.ews) << c.kind;
        EXPECT_EQ(objc::send<bool>(message, "isGMailIMAPmessage"), c.gmail) << c.kind;
    }
}

TEST_F(LibraryRecordTest, TheCurrentServerUIDFallsBackToTheHostsAndAReappendRecordsItInTheHostsMessage) {
    auto message = stored(7);
    message->setRemoteID("1234");
    EXPECT_EQ(objc::send<uint64_t>(message, "currentRemoteUid"), 1234u) << "no UID: the remote id's number";
    // From here the stored UID, 55, takes precedence over the remote id "1234", which served as
    // the number while there was no UID.
    message->setStoredUID(55);
    EXPECT_EQ(objc::send<uint64_t>(message, "currentRemoteUid"), 55u);

    std::vector<mail::MCMessage*> committed;
    // The handler refers to a local vector, so it is taken out again below before that vector goes
    // out of scope.
    mail::MCMessage::setCommitHandler([&](mail::MCMessage* m) { committed.push_back(m); });
    CVDefaults::sharedDefaults().setBool(true, "logIMAPupdating");
    ns::SystemLog::clearCaptured();
    // Both setters are given 901. The first must update the remote id, the stored UID and the
    // commit list. The second finds the value already current and must add neither a log line nor
    // a commit.
    objc::send(message, "_CVsetRemoteID:", uint64_t{901});
    objc::send(message, "setCurrentRemoteUid:", uint64_t{901});  // the same: no second line
    mail::MCMessage::setCommitHandler(nullptr);
    EXPECT_EQ(objc::send<uint64_t>(message, "currentRemoteUid"), 901u);
    EXPECT_EQ(message->remoteID(), "901");
    EXPECT_EQ(message->storedUID(), 901u);
    EXPECT_EQ(committed, std::vector<mail::MCMessage*>{message.get()});
    const auto lines = ns::SystemLog::capturedLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                // The old value in the line is 0, not 55: a number that came from
                                // the host's fallback is not reported as a UID recorded earlier.
                                return l.find("setting current remoteUID: 901 was 0 ") != std::string::npos;
                            }),
              1);

    EXPECT_EQ(objc::send<UIDs>(message, "pendingRemoteUidDeletions"), std::nullopt);
    // Adds 40, 12 and 40 and gets back 12 and 40, so a repeated UID is kept once and the list
    // comes out in ascending order. Before the first addition and after clearing, the answer is no
    // value, not an empty list.
    for (uint64_t uid : {40, 12, 40}) objc::send(message, "addUidToPendingRemoteDeletions:", uid);
    EXPECT_EQ(objc::send<UIDs>(message, "pendingRemoteUidDeletions"), (std::vector<uint64_t>{12, 40}));
    objc::send(message, "clearPendingRemoteUidDeletions");
    EXPECT_EQ(objc::send<UIDs>(message, "pendingRemoteUidDeletions"), std::nullopt);
}

TEST_F(LibraryRecordTest, TheUndoSnapshotKeepsOlderValuesAndLaysTheCurrentOnesOverThem) {
    auto message = stored(8);
    auto record = recordOf(message);
    // The older undo dictionary has one key that the message's current data lacks and one that it
    // also has. The first must survive in the snapshot, and the second must change from "Old" to
    // "New".
    record->pushUndoDictionary({{"oldOnly", ns::Value("kept")}, {kCVProjectDataKey, ns::Value("Old")}});
    objc::send(message, "setCorvaneProject:", std::optional<std::string>("New"));
    auto snapshot = objc::send<ns::Dictionary>(message, "recordUndoData");
    EXPECT_EQ(snapshot["oldOnly"], ns::Value("kept"));
    EXPECT_EQ(snapshot[kCVProjectDataKey], ns::Value("New"));
    // Reading the undo data also takes it away: the first call returns the snapshot and the second
    // finds nothing. The order of these two lines therefore matters, and an extra read before them
    // would break both.
    EXPECT_EQ(objc::send<std::optional<ns::Dictionary>>(message, "corvaneUndoData"), snapshot);
    EXPECT_EQ(objc::send<std::optional<ns::Dictionary>>(message, "corvaneUndoData"), std::nullopt);
}

TEST_F(LibraryRecordTest, FinalisingRuleActionsWritesTheStagedTagsMarksTheServerSaveAndDropsTheDetails) {
    auto message = stored(9);
    // Passing true creates the details if there are none. The check after finalising passes false,
    // which only looks, so its null answer shows that the details were dropped and not just made
    // anew.
    auto details = objc::send<RuleActionDetailsRef>(message, "ruleActionDetailsCreateIfNeeded:", true);
    details->tagData()->addKeywords({"Ruled"});
    details->saveTags(true, true);
    objc::send(message, "finalizeRuleActions");
    EXPECT_EQ(objc::send<Strings>(message, "corvaneKeywords"), Strings{"Ruled"});
    EXPECT_TRUE(recordOf(message)->internalFlags() & kCVInternalFlag_saveToServer);
    EXPECT_EQ(objc::send<RuleActionDetailsRef>(message, "ruleActionDetailsCreateIfNeeded:", false), nullptr);

    // Moved to another mailbox: the server update is the move's, not the rules'.
    auto moved = stored(10);
    details = objc::send<RuleActionDetailsRef>(moved, "ruleActionDetailsCreateIfNeeded:", true);
    details->tagData()->addKeywords({"Moved"});
    details->saveTags(true, true);
    // The destination is the one difference from the first message. The staged keyword must still
    // be written to the record, but the flag that requests a server save must stay unset.
    details->setDestinationMailbox(mail::MFMailbox::make());
    objc::send(moved, "finalizeRuleActions");
    EXPECT_EQ(objc::send<Strings>(moved, "corvaneKeywords"), Strings{"Moved"});
    EXPECT_FALSE(recordOf(moved)->internalFlags() & kCVInternalFlag_saveToServer);
}

TEST_F(LibraryRecordTest, StagedTagsWrittenBackKeepTheMessagesTagIDAndMessageID) {
    // A staged record has neither; the record that replaces the message's must not drop them, or
    // the save writes the row without them.
    auto message = stored(23);
    auto record = recordOf(message);
    record->setCorvaneID(std::string("0123tagid"));
    record->setMessageIDHeader(std::string("m23@example.org"));
    auto details = objc::send<RuleActionDetailsRef>(message, "ruleActionDetailsCreateIfNeeded:", true);
    details->tagData()->addKeywords({"Ruled"});
    details->saveTags(true, false);
    objc::send(message, "finalizeRuleActions");
    auto written = recordOf(message);
    // Makes sure the record really was replaced. If the old object were still in place, the two id
    // checks below would pass without showing that anything had been carried over.
    ASSERT_NE(written, record);
    EXPECT_EQ(objc::send<Strings>(message, "corvaneKeywords"), Strings{"Ruled"});
    EXPECT_EQ(written->corvaneID(), std::optional<std::string>("0123tagid"));
    EXPECT_EQ(written->messageIDHeader(), std::optional<std::string>("m23@example.org"));
    // A record that brings a tag id of its own keeps it.
    auto other = std::make_shared<CorvaneData>(0, 0, std::string("4567other"), ns::Dictionary{}, std::nullopt);
    objc::send(message, "copyCorvaneData:", other);
    EXPECT_EQ(recordOf(message)->corvaneID(), std::optional<std::string>("4567other"));
}

TEST_F(LibraryRecordTest, TagsCarriedOntoTheirOwnIdWithStagedDetailsAreSavedByTheFinalising) {
    // An imported file answers its new library message's own record, so the carry does not change
    // the id, and the header merge of the import staged details on the file's message.
    auto store = std::make_shared<testsupport::FakeTagStore>();
    auto previous = CVTagDataServicesSlot().update([&](CVTagDataServices& s) { s.tagStore = store; });
    for (const bool modified : {true, false}) {
        const uint64_t id = modified ? 21 : 22;
        auto added = stored(id);
        auto file = hookstest::recordingMessage();
        // The record already has the library id of the message it is copied to, so the copy has no
        // change of id that could trigger a save. The two flags added next mark what is still to
        // be written.
        auto carried = std::make_shared<CorvaneData>(id, ns::Dictionary{{kCVKeywordDataKey, ns::Array{"Imported"}}},
                                                     std::vector<std::string>{});
        carried->addInternalFlag(kCVInternalFlag_saveToDatabase | kCVInternalFlag_saveToFile);
        cvhooks::storeRecord(file.get(), carried);
        objc::send<RuleActionDetailsRef>(file, "ruleActionDetailsCreateIfNeeded:", true)->saveTags(modified, false);
        objc::send(added, "copyCorvaneDataFromMessage:", file);
        auto record = recordOf(added);
        // Carrying the record over must not queue it by itself. Otherwise the checks after
        // finalising could not tell which of the two steps asked for the save.
        ASSERT_FALSE(record->queuedForSave()) << modified;
        store->savedBatches.clear();

        objc::send(added, "finalizeRuleActions");
        EXPECT_EQ(objc::send<Strings>(added, "corvaneKeywords"), Strings{"Imported"}) << modified;
        EXPECT_TRUE(record->internalFlags() & kCVInternalFlag_saveToFile) << modified;
        // With modified true, message 21 must be written in one batch during the call, and its
        // database flag cleared while the file flag stays. With modified false, message 22 must
        // see no direct write and must be waiting in the queue instead.
        if (modified) {  // written at once, the file update still to come
            EXPECT_EQ(store->savedBatches, std::vector<std::vector<uint64_t>>{{id}});
            EXPECT_FALSE(record->internalFlags() & kCVInternalFlag_saveToDatabase);
        } else {  // left to the thread's save queue
            EXPECT_TRUE(store->savedBatches.empty());
            EXPECT_TRUE(record->queuedForSave());
        }
    }
    CVTagDataServicesSlot().restore(previous);
}

TEST_F(LibraryRecordTest, TheFinalisingDoesNotSaveAgainWhatTheRoutingsOwnSaveTook) {
    // As after routing a batch: the rules' write-back queued the message's new record, the
    // thread's save wrote its row (its file update now pending), and then the finalising runs.
    auto store = std::make_shared<testsupport::FakeTagStore>();
    // The same fake takes both roles, so a direct save and one made by the thread's queue end up
    // in one list. A second write is then noticed whichever way it goes.
    auto previous = CVTagDataServicesSlot().update([&](CVTagDataServices& s) {
        s.tagStore = store;
        s.tagStoreSaveRoad = store;
    });
    auto message = stored(24);
    auto details = objc::send<RuleActionDetailsRef>(message, "ruleActionDetailsCreateIfNeeded:", true);
    details->tagData()->addKeywords({"Ruled"});
    details->saveTags(true, true);
    objc::send(message, "copyTagDataFromRuleActionDetails:", details);
    auto record = recordOf(message);
    ASSERT_TRUE(record->queuedForSave());
    // Requests the thread's save and then waits for it, so the row is written before the
    // finalising starts. The assertions that follow fix this starting state: one batch with
    // message 24 and a file update still pending.
    CVThreadQueue::saveChangesImmediately();
    CVThreadQueue::flushPendingSaves();
    ASSERT_EQ(store->batches(), std::vector<std::vector<uint64_t>>{{24}});
    ASSERT_TRUE(record->internalFlags() & kCVInternalFlag_saveToFile);
    store->savedBatches.clear();
    // Remembered so that a new change raised on the file would show as a higher count, even if the
    // flags looked the same afterwards.
    const uint64_t fileChanges = record->fileChangeCount();

    objc::send(message, "finalizeRuleActions");
    // Flushes once more, because a save that the finalising had merely queued would not yet be in
    // the store's list and the test would miss it.
    CVThreadQueue::flushPendingSaves();
    EXPECT_TRUE(store->batches().empty()) << "the row was written already";
    EXPECT_FALSE(record->queuedForSave());
    // The file write already requested stays valid: no new change was raised on the file.
    EXPECT_EQ(record->fileChangeCount(), fileChanges);
    // The record must be the same object as before. The server flag still has to be set on it and
    // the details dropped, although there is nothing left to save.
    EXPECT_EQ(recordOf(message), record);
    EXPECT_TRUE(record->internalFlags() & kCVInternalFlag_saveToServer);
    EXPECT_EQ(objc::send<RuleActionDetailsRef>(message, "ruleActionDetailsCreateIfNeeded:", false), nullptr);
    CVTagDataServicesSlot().restore(previous);
}

TEST_F(LibraryRecordTest, FetchingTheRecordMarksTracedSubjectsAndQueuesOnlyRealColourMismatches) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value("[trace]"), "subjectTracePrefix");
    // The marker counts only at the start of the subject. The next line has the same text at the
    // end and must leave the flag unset.
    EXPECT_TRUE(recordOf(stored(11, "[trace] report"))->internalFlags() & kCVInternalFlag_trace);
    EXPECT_FALSE(recordOf(stored(12, "report [trace]"))->internalFlags() & kCVInternalFlag_trace);

    auto queued = [] {
        // The queue may not exist before something is put in it, so a missing queue counts as 0.
        auto queue = CVThreadQueue::existingQueue(kCVColorChangeQueueName);
        return queue ? queue->count() : size_t{0};
    };
    CVDefaults::sharedDefaults().setBool(true, "reconcileColorWithTagData");
    struct Case {
        std::optional<ns::Color> record, host;
        size_t queued;
    };
    // A mismatch is queued when the record has a real colour and the host shows none, as with red.
    // The reverse, a host colour with none in the record, queues nothing.
    const Case cases[] = {
        {ns::Color::calibratedRGB(1, 1, 1, 1), std::nullopt, 0},  // white stands for no colour
        {ns::Color::calibratedRGB(1, 0, 0, 1), std::nullopt, 1},
        {std::nullopt, ns::Color::calibratedRGB(0, 0, 1, 1), 0},
    };
    uint64_t id = 20;
    for (const auto& c : cases) {
        auto message = stored(++id);
        mail::setMessageColor(message, c.host);
        recordOf(message)->setColor(c.record);
        // The check runs when the record is fetched, and setting the colour above already fetched
        // it once. Dropping the cached record makes the next recordOf() fetch it again, now with
        // the case's colour. The count is taken between the two, so that only this second fetch is
        // measured.
        objc::send(message, "_uncacheCorvaneData");
        const size_t before = queued();
        recordOf(message);
        EXPECT_EQ(queued() - before, c.queued) << id;
    }
}

// At each release the host's own data getter hands out a tagged message with its current tag
// header family (once, in the header block, over a stale one) and the host's body; an untagged
// message, and any message while the library writes files, get the host's bytes unchanged.
class LibraryDataTest : public LibraryRecordTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Hands the suite's parameter to the fixture in place of its usual release. GoogleTest sets
    // the parameter before it constructs the fixture, so it is already available during SetUp().
    std::string release() const override { return GetParam(); }
};

TEST_P(LibraryDataTest, ATaggedMessagesDataCarriesItsTagHeadersUnlessTheLibraryIsWritingFiles) {
    const std::string host =
        "Subject: Quarterly report\nFrom: a@example.org\nTo: b@example.org\n"
        "X-Corvane: {\"corvaneKeyWords\":[\"Stale\"]}\nX-Corvane-Version: 4\n\nThe body.\n";
    // Counts occurrences of a piece of text. The searches below include the colon and space, so
    // "X-Corvane: " does not also match the "X-Corvane-Version: " line.
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    auto tagged = stored(31);
    tagged->setMessageData(host);
    objc::send(tagged, "setCorvaneKeywords:", Strings{"Finance"});
    const std::string withTags = mail::messageDataOf(tagged);
    const size_t headerEnd = withTags.find("\n\n");
    EXPECT_EQ(count(withTags, "X-Corvane: "), 1u) << withTags;
    EXPECT_EQ(count(withTags, "X-Corvane-Version: "), 1u) << withTags;
    // Being found before the first blank line places the header in the header block. A missing
    // header fails as well, because npos is larger than any position.
    EXPECT_LT(withTags.find("X-Corvane: {\"corvaneKeyWords\":[\"Finance\"]}"), headerEnd) << withTags;
    EXPECT_EQ(withTags.find("Stale"), std::string::npos);
    EXPECT_EQ(withTags.substr(headerEnd), "\n\nThe body.\n");
    {
        // The flag lasts for this block. The same request after it must give the tagged data
        // again, byte for byte, which shows that handing out the host's bytes left nothing behind.
        CVScopedThreadFlag writing("pellmar.cv.writingMessages");
        EXPECT_EQ(mail::messageDataOf(tagged), host);
    }
    EXPECT_EQ(mail::messageDataOf(tagged), withTags);

    auto untagged = stored(32);
    untagged->setMessageData(host);
    // Without tags of its own the message keeps even the stale header, since the data is passed
    // through and not cleaned up.
    EXPECT_EQ(mail::messageDataOf(untagged), host);
}

INSTANTIATE_TEST_SUITE_P(Releases, LibraryDataTest, ::testing::Values("10.11.6", "10.12.6", "10.13.6"));

}  // namespace
