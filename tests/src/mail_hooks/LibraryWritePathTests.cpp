// The library write path on both host entry points (the bulk writer from 10.12, the insert method
// before): tags follow each message to its new library id, imports read their tag header, drafts
// get it, the tag colour reaches the host colour, and Exchange moves start their store's server
// update once.
#include <sqlite3.h>

#include <atomic>

#include "platform/foundation/Color.h"
#include "platform/foundation/FileManager.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFLibraryMessageWriter.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/MessageColors.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/mail_hooks/CVLibraryWritePath.h"
#include "src/mail_hooks/CVThreadMarkers.h"
#include "src/mail_hooks/MFLibrary_CV+AwaitedReplies.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"
#include "tests/src/mail_hooks/TagCriteriaMatcher.h"

namespace {

using hookstest::recordOf;
using mail::MessageRef;
using Keywords = std::vector<std::string>;

// An Exchange store that records what the write path asks of its server-update queue.
struct ExchangeCalls {
    // This counts messages, not calls, because the recorded method adds the length of the list it
    // is handed: one call with two messages gives 2.
    std::atomic<int> queued{0};
    std::atomic<int> started{0};
};
// The methods of the store class write here from outside any fixture, so the counters outlive a
// test. SetUp sets both to zero, and a count read in a test belongs to that test alone.
ExchangeCalls gExchange;

// The class is built and registered on the first call and kept in a static, since the same name
// must not be registered again for each release the tests run under. It sits below the host's
// Exchange store, so messages held by it count as Exchange messages. The empty saveTagsForMessage:
// keeps the inherited save from running.
objc::Class exchangeStoreClass() {
    static objc::Class cls =
        objc::ClassBuilder("CVTestExchangeStore", mail::hostClass("MFEWSStore"))
            .method("queueMessagesForRemoteTagUpdate:",
                    [](mail::MFMessageStore*, mail::MessageList m) { gExchange.queued += m.size(); })
            .method("startRemoteTagUpdate", [](mail::MFMessageStore*) { ++gExchange.started; })
            .method("saveTagsForMessage:", [](mail::MFMessageStore*, MessageRef) {})
            .registerClass();
    return cls;
}

// Each test runs once for every release in the list at the end. The fixture stands in for the
// host's disk write with a backend in memory, so what a test reads afterwards is what the hooks
// did around that backend.
class WritePathTest : public hookstest::HooksTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The base SetUp asks for this release before it installs the hooks, so the hooks match the
    // entry point the test is about to use.
    std::string release() const override { return GetParam(); }
    // The strings are compared character by character. "10.11.2" is lower at its fifth character,
    // and "10.12.6" is greater because it continues past an equal "10.12". This order holds for
    // releases with a two-digit second number, as in the list below.
    bool writerPath() const { return std::string(GetParam()) >= "10.12"; }

    // The base set-up must come first: it clears the library and the tag data and installs the
    // hooks on which the rest builds.
    void SetUp() override {
        HooksTest::SetUp();
        mail::registerMessageDataMethods();
        mail::registerMessageColorMethods();
        gExchange.queued = 0;
        gExchange.started = 0;
        from_ = mailbox(1, "INBOX");
        to_ = mailbox(2, "Archive");
        // New messages are held in memory; each lands in the store of its mailbox, if any.
        mail::LibraryWriter::setBackend(
            {[this](const std::string& bytes, const MessageRef&, const mail::MailboxRef& box, ns::Error* error) {
                // The flag is sampled here because the backend runs in the middle of the write.
                // Once the write has returned the flag is off again, and a test could no longer
                // tell whether it had been on.
                writingFlagSeen_ = CVThread::corvaneThreadFlag(kCVWritingMessagesFlag);
                // A failure returns before the message is added and before an id is taken, so the
                // library stays as it was.
                if (failWrites_) {
                    *error = ns::Error{"test", 1, "disk full"};
                    return mail::LibraryMessageRef();
                }
                // The headers run up to and including the empty line, hence the two extra
                // characters. Messages written through this backend must therefore contain an
                // empty line, even if their body is short.
                const size_t end = bytes.find("\n\n");
                auto headers = mail::MCMessageHeaders::withHeaderData(bytes.substr(0, end + 2));
                // The new message takes the next id and the mailbox it is written to, so the first
                // write of a test lands under 500 and the second under 501.
                auto added =
                    mail::LibraryMessages::addMessage({nextID_++, headers->firstHeaderForKey("Message-ID"),
                                                       headers->firstHeaderForKey("Subject"), 0, box->mailboxID(), ""});
                added->setMessageData(bytes);
                // The backend reads the member at the time of the write, so a test may set the
                // store after SetUp. While it is null the new message gets no store here.
                if (store_) mail::setDataSource(added, store_);
                return added;
            }});
    }
    void TearDown() override {
        // The backend holds a pointer to this fixture and has to go before the fixture does.
        mail::LibraryWriter::setBackend({});
        HooksTest::TearDown();
    }

    static mail::MailboxRef mailbox(int64_t id, const std::string& name) {
        auto box = mail::MFMailbox::make();
        box->setMailboxID(id);
        box->setMailboxName(name);
        return box;
    }
    mail::LibraryMessageRef stored(uint64_t id, Keywords keywords = {}) {
        auto m = mail::LibraryMessages::addMessage({id, "<m" + std::to_string(id) + "@example.org>", "Report", 0, 1});
        m->setMessageData("Message-ID: <m" + std::to_string(id) + "@example.org>\nSubject: Report\n\nbody\n");
        // from_ has the id 1 that the record above was given, so both descriptions of the mailbox
        // agree.
        mail::LibrarySearch::setMailbox(m, from_);
        if (!keywords.empty()) objc::send(m, "setCorvaneKeywords:", keywords);
        return m;
    }
    // Goes through the writer's general entry, which the hooks cover on both paths. Each pair
    // holds the new message first and the one it was made from second. After a failed write the
    // list is empty.
    mail::MessagePairs write(const mail::MessageList& messages, ns::Error* error = nullptr) {
        mail::MessagePairs pairs;
        mail::LibraryWriter::writeMessages(messages, to_, &pairs, error);
        return pairs;
    }
    static Keywords keywords(const MessageRef& m) { return objc::send<Keywords>(m, "corvaneKeywords"); }
    // The message must be a library message: for another kind the cast gives null, which is then
    // dereferenced.
    static uint64_t idOf(const MessageRef& m) {
        return std::dynamic_pointer_cast<mail::MFLibraryMessage>(m)->storedLibraryID();
    }

    mail::MailboxRef from_, to_;
    mail::StoreRef store_;
    // New ids start far above those the tests give their old messages, which stay below 50, so an
    // old and a new message cannot share tag data by accident.
    uint64_t nextID_ = 500;
    bool failWrites_ = false;
    bool writingFlagSeen_ = false;
};

TEST_P(WritePathTest, AMovedMessageKeepsItsTagsUnderItsNewIdAndTheOldOneNamesItsDescendant) {
    auto old = stored(10, {"Work", "Q3"});
    const auto pairs = write({old});
    ASSERT_EQ(pairs.size(), 1u);
    const MessageRef added = pairs[0].first;
    EXPECT_EQ(pairs[0].second, old);
    EXPECT_EQ(idOf(added), 500u);
    EXPECT_EQ(keywords(added), (Keywords{"Work", "Q3"}));
    // The tags are looked up by id as well as through the message, which shows that they are filed
    // under 500 and not just held by the new object.
    auto cached = CVDataLibrary::residentTagDataForLibraryID(500);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->keywords().value_or(Keywords{}), (Keywords{"Work", "Q3"}));
    // Only the bulk writer names the new id on the old message; its data hook sees the write.
    EXPECT_EQ(objc::send<uint64_t>(old, "_cvDescendentLibraryId"), writerPath() ? 500u : 0u);
    EXPECT_EQ(writingFlagSeen_, writerPath());
    // A flag left on would make later work on this thread look like part of a write.
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVWritingMessagesFlag));
}

TEST_P(WritePathTest, AFailedWriteReportsItsErrorAndCarriesNothingWhileTheFlagGoesOff) {
    failWrites_ = true;
    ns::Error error;
    EXPECT_TRUE(write({stored(11, {"Work"})}, &error).empty());
    EXPECT_EQ(error.message, "disk full");
    // The flag has to go off on the failing path too, not just after a completed write.
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVWritingMessagesFlag));
    EXPECT_FALSE(mail::LibraryMessages::messageWithLibraryID(500));
}

TEST_P(WritePathTest, AnImportTakesItsTagsFromTheTagHeaderOnlyAndAMessageWithoutItGetsNone) {
    // Both messages start with the keyword "Stale". If it turned up on a new copy, the import
    // would have carried the old tags over instead of reading the header.
    auto message = [](const std::string& headers) {
        auto m = mail::makeMessageOfClass("MCMemoryMessage");
        m->setMessageData(headers + "Subject: In\n\nbody\n");
        objc::send(m, "setCorvaneKeywords:", Keywords{"Stale"});  // what it had before: replaced
        return m;
    };
    auto headed = message("X-Corvane: {\"corvaneProject\":\"P\"}\n");
    auto bare = message("");
    mail::MessagePairs pairs;
    {
        // The flag belongs to the thread and lasts to the end of this block, so the write further
        // down runs without it.
        CVScopedThreadFlag importing(kCVImportingFlag);
        pairs = write({headed, bare});
    }
    ASSERT_EQ(pairs.size(), 2u);
    // The header names a project and no keywords, so the copy gets "P" and an empty keyword list:
    // the header replaces the earlier tags as a whole and is not merged with them.
    EXPECT_EQ(objc::send<std::optional<std::string>>(pairs[0].first, "corvaneProject"), "P");
    EXPECT_EQ(keywords(pairs[0].first), Keywords{});
    // The copy has no tag data at all, although its source had a keyword.
    EXPECT_FALSE(objc::send<bool>(pairs[1].first, "hasCorvaneData"));
    // Without the flag a message's own tags travel and its header is not read.
    auto later = write({stored(12, {"Kept"})});
    EXPECT_EQ(keywords(later.at(0).first), Keywords{"Kept"});
}

TEST_P(WritePathTest, ADraftWrittenWhileSavingADraftCarriesTheTagHeader) {
    // The second round is the control: the same draft, written without the flag, must come out
    // without the header.
    for (const bool saving : {true, false}) {
        auto draft = mail::makeOutgoingMessage("Message-ID: <d@example.org>\nSubject: Draft\n\n", "hello\n");
        objc::send(draft, "setCorvaneKeywords:", Keywords{"Draft"});
        mail::MessagePairs pairs;
        {
            // The optional lets the flag be set on a condition and still last until the write
            // below has ended. A scoped flag declared inside the if would be gone before it.
            std::optional<CVScopedThreadFlag> flag;
            if (saving) flag.emplace(kCVSavingDraftFlag);
            pairs = write({draft});
        }
        ASSERT_EQ(pairs.size(), 1u);
        const std::string data = pairs[0].first->storedMessageData();
        EXPECT_EQ(data.find("X-Corvane: {") != std::string::npos, saving) << data;
        // The empty line still stands directly before the body, so the header went in among the
        // other headers and the body is unchanged.
        EXPECT_NE(data.find("\n\nhello\n"), std::string::npos) << data;
        // The keywords reach the new copy in both rounds, whether or not the header was written.
        EXPECT_EQ(keywords(pairs[0].first), Keywords{"Draft"});
    }
}

TEST_P(WritePathTest, TheTagColourBecomesTheHostColourUnlessItIsWhiteOnAnUncolouredMessage) {
    const ns::Color white = ns::Color::calibratedRGB(1, 1, 1, 1), red = ns::Color::calibratedRGB(1, 0, 0, 1),
                    blue = ns::Color::calibratedRGB(0, 0, 1, 1);
    struct Case {
        std::optional<ns::Color> tag;
        std::optional<ns::Color> host;  // on the new message before the write path looks
        std::optional<ns::Color> after;
    };
    // White on an uncoloured message is left out, but white over blue does replace the blue. Red
    // wins with or without a host colour, and a message without a tag colour keeps the blue it
    // came with.
    const Case cases[] = {
        {white, std::nullopt, std::nullopt}, {red, std::nullopt, red}, {red, blue, red}, {white, blue, white},
        {std::nullopt, blue, blue},
    };
    store_ = mail::MFMessageStore::make(mail::hostClass("MFLibraryStore"), to_);
    uint64_t id = 20;
    for (const auto& c : cases) {
        auto old = stored(++id, {"Work"});
        // Without a tag colour the setter is not called, so the last case tests an absent colour
        // and not an empty one being set.
        if (c.tag) objc::send(old, "setCorvaneColor:", c.tag);
        // The host gives the new message the colour of its file before the plug-in looks.
        const auto colourAtInsert = c.host;
        // Each case puts its own backend in place of the fixture's just before its write, because
        // the host colour differs from case to case.
        auto pairs = [&] {
            mail::LibraryWriter::setBackend({[&, colourAtInsert](const std::string& bytes, const MessageRef&,
                                                                 const mail::MailboxRef& box, ns::Error*) {
                auto added = mail::LibraryMessages::addMessage({nextID_++, "", "Report", 0, box->mailboxID(), ""});
                added->setMessageData(bytes);
                mail::setDataSource(added, store_);
                // The colour is set inside the backend, before the write returns, so it is there
                // when the hook compares it with the tag colour.
                mail::setMessageColor(added, colourAtInsert);
                return added;
            }});
            return write({old});
        }();
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(mail::messageColor(pairs[0].first), c.after) << "case " << id;
    }
}

TEST_P(WritePathTest, TwoExchangeMessagesMovedBetweenMailboxesOfOneStoreStartItsUpdateOnce) {
    store_ = objc::createInstance<mail::MFMessageStore>(exchangeStoreClass());
    mail::MessageList moved;
    for (uint64_t id : {30, 31}) {
        auto m = stored(id, {"Work"});
        // The old messages and their new copies share one store object, which makes this a move
        // inside a store and gives both messages the same update to start.
        mail::setDataSource(m, store_);
        objc::send<RuleActionDetailsRef>(m, "ruleActionDetailsCreateIfNeeded:", true)->saveTags(true, false);
        moved.push_back(m);
    }
    // Without this the Exchange branch would not be reached and the counts below would say nothing
    // about it.
    ASSERT_TRUE(objc::send<bool>(moved[0], "isEWSMessage"));
    EXPECT_EQ(write(moved).size(), 2u);
    // Both messages are queued, but the update is started for the store and not for each message:
    // 2 queued, 1 started.
    EXPECT_EQ(gExchange.queued.load(), 2);
    EXPECT_EQ(gExchange.started.load(), 1);
}

TEST_P(WritePathTest, AFetchedReplyIsMarkedAsAwaitedOnItsNewCopyButNotDuringDelivery) {
    hookstest::TagCriteriaMatcher library;
    for (const char* key : {"showTickleMailboxes", "showAwaitingMailbox"})
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), key);
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value("@Waiting"), "awaitingKeyword");
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value("@Reply"), "awaitedReplyKeyword");
    // The date manager and the thread's dictionary outlive a single test. Both are cleared here,
    // once the settings are in place, and again at the end, so no waiting message is carried
    // between tests or releases.
    TickleDateManager::sharedInstance().resetForTesting();
    ns::Thread::current().threadDictionary().erase(kCVMessagesWaitingRepliesKey);
    // Makes a message that waits for a reply: it has the waiting keyword, a date and a Message-ID
    // to be named by, and is added to the matcher so that a search can find it.
    auto awaiting = [&](const std::string& id) {
        auto m = hookstest::recordingMessage("Lunch?");
        m->setMessageIDHeader(id);
        objc::send(m, "setCorvaneKeywords:", Keywords{"@Waiting"});
        objc::send(m, "setCorvaneTickleDate:", std::optional<ns::Date>(ns::Date{1000}));
        library.add(m);
        return m;
    };
    // The reply is tied to its waiting message by the In-Reply-To header alone. Its own keyword
    // "Lunch" shows whether existing tags survive the marking.
    auto reply = [](const std::string& inReplyTo) {
        auto m = mail::makeMessageOfClass("MCMemoryMessage");
        m->setMessageData("In-Reply-To: " + inReplyTo + "\nSubject: Re: Lunch?\n\nyes\n");
        objc::send(m, "setCorvaneKeywords:", Keywords{"Lunch"});
        return m;
    };
    auto first = awaiting("<w1@example.org>");
    auto second = awaiting("<w2@example.org>");
    // The reply keyword is put before the reply's own one, and the message that waited loses its
    // waiting keyword in the same write.
    EXPECT_EQ(keywords(write({reply("<w1@example.org>")}).at(0).first), (Keywords{"@Reply", "Lunch"}));
    EXPECT_EQ(keywords(first), Keywords{});
    {
        // The second waiting message is used because the first has already been answered and could
        // no longer show a difference.
        CVScopedThreadFlag delivering(kCVDeliveryQueueFlag);
        EXPECT_EQ(keywords(write({reply("<w2@example.org>")}).at(0).first), Keywords{"Lunch"});
    }
    EXPECT_EQ(keywords(second), Keywords{"@Waiting"});
    ns::Thread::current().threadDictionary().erase(kCVMessagesWaitingRepliesKey);
    TickleDateManager::sharedInstance().resetForTesting();
}

// Written straight through the release's entry point, as an Exchange sync rewriting rows does,
// with the update row ids (and, on the insert path, no pairs dictionary of the caller's).
TEST_P(WritePathTest, AnExchangeItemRewrittenOverItsRowKeepsThatRowsTags) {
    const std::string folder = ns::makeTemporaryDirectory("cv-writepath-");
    ns::createDirectory(folder + "/MailData", true);
    sqlite3* db = nullptr;
    // The index is a real database file, since the rows are found by remote id: R1 is row 40 and
    // R2 is row 41, both in mailbox 2, which is the id of to_.
    ASSERT_EQ(sqlite3_open(mail::envelopeIndexPath(folder + "/MailData").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, mail::kEnvelopeIndexSchema, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "INSERT INTO messages (ROWID, remote_id, mailbox) VALUES (40, 'R1', 2), (41, 'R2', 2)", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
    mail::LibraryDatabase::setMailFolder(folder);
    auto account = objc::createInstance<mail::MFMailAccount>(mail::hostClass("MFEWSAccount"));
    mail::setMailboxAccount(to_, account);
    // Each row gets a keyword with its own number, so a tag taken from the wrong row would show.
    for (uint64_t id : {40, 41}) {
        auto row = mail::LibraryMessages::addMessage({id, "", "Item", 0, 2});
        objc::send(row, "setCorvaneKeywords:", Keywords{"Row " + std::to_string(id)});
    }
    mail::MessageList items;
    // The fetched items have a remote id but no tags, so any keyword found on them later came from
    // a row.
    for (const char* remote : {"R1", "R2"}) {
        auto item = mail::makeMessageOfClass("MFEWSMessage");
        item->setRemoteID(remote);
        item->setMessageData("Subject: Item\n\nbody\n");
        items.push_back(item);
    }
    const mail::RowIDs updated{"40"};  // only the first row is rewritten in place
    if (writerPath()) {
        auto writer = mail::MFLibraryMessageWriter::make(items, to_);
        writer->setUpdateRowIDs(updated);
        EXPECT_EQ(writer->writeMessages(nullptr).size(), 2u);
    } else {
        // The null pointers are typed variables because the send takes its argument types from
        // what it is passed, and a bare nullptr would not have the pointer type the method
        // expects.
        mail::MessagePairs* noPairs = nullptr;
        mail::MessageList* noMissed = nullptr;
        ns::Error* noError = nullptr;
        objc::send<std::optional<mail::MessageList>>(
            mail::MFLibrary::cls(),
            "insertOrUpdateMessages:withMailbox:fetchBodies:isInitialImport:isMailboxRebuild:oldMessagesByNewMessage:"
            "remoteIDs:newDocumentIDs:setFlags:clearFlags:messageFlagsForMessages:copyFiles:progressDelegate:"
            "updateRowIDs:missedMessages:error:",
            items, to_, true, false, false, noPairs, mail::RowIDs{}, mail::RowIDs{}, uint64_t{0}, uint64_t{0},
            ns::Value(), true, std::shared_ptr<objc::Object>(), updated, noMissed, noError);
    }
    // The library is turned away from the folder before the folder is deleted.
    mail::LibraryDatabase::setMailFolder("");
    ns::removeItem(folder);
    EXPECT_EQ(keywords(items[0]), Keywords{"Row 40"});
    // Row 41 has tags and the same mailbox, but its id is not among the updated rows, so the
    // second item stays without tags.
    EXPECT_EQ(keywords(items[1]), Keywords{});
    // The new rows took the item's tags, also where the caller kept no pairs.
    EXPECT_EQ(keywords(mail::LibraryMessages::messageWithLibraryID(500)), Keywords{"Row 40"});
}

// Two releases lie on each side of 10.12, so both entry points are covered. Test names may hold
// letters, digits and underscores, so "10.13.6" becomes "10_13_6".
INSTANTIATE_TEST_SUITE_P(Releases, WritePathTest, ::testing::Values("10.13.6", "10.12.6", "10.11.2", "10.11.1"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

}  // namespace
