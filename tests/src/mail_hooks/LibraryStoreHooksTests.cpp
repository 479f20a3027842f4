// The library store hooks, the active-mailbox cache and the count identifiers, against the host's
// library store stand-in and a small "Envelope Index".
#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/NotificationQueue.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFLibraryStore.h"
#include "src/foundation/CVIndexSet.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/mail_hooks/CVSmartMailboxServices.h"
#include "src/mail_hooks/MFLibraryStore_CV.h"
#include "src/mail_hooks/MFLibrary_CV+ActiveMailboxes.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace {

using hookstest::HooksTest;

// The host's library executor over one in-memory library.
class LibraryDatabase {
public:
    // Sets up the rows the count tests trace: mailbox 10 holds row 1 (flags 1), row 2 (flags 0, no
    // message_id) and row 3 (flags 3), and mailbox 11 holds row 4 (flags 0). It then replaces the
    // class method through which library blocks run, so that hook queries land in this database.
    LibraryDatabase() {
        sqlite3_open(":memory:", &db_);
        sqlite3_exec(db_,
                     "CREATE TABLE messages (ROWID INTEGER PRIMARY KEY, message_id TEXT, mailbox INTEGER, flags "
                     "INTEGER);"
                     "INSERT INTO messages VALUES (1,'a',10,1),(2,NULL,10,0),(3,'c',10,3),(4,'d',11,0);",
                     nullptr, nullptr, nullptr);
        // A local copy lets the executor capture the handle by value instead of capturing this
        // object.
        sqlite3* db = db_;
        auto executor = [db](objc::Class, mail::LibraryBlock block, bool, bool, bool) {
            mail::MFLibraryConnection connection(db);
            block(connection);
        };
        // The host's own executor comes back afterwards: later tests reach it with its own block type.
        objc::Class meta = objc::object_getClass(mail::MFLibrary::cls());
        // Class methods live on the metaclass, so the lookup and the replacement both go through
        // meta.
        objc::SEL selector = objc::sel_registerName("executeBlock:isWriter:useTransaction:isPrivileged:");
        // The type encoding has to be read before the replacement, which installs the encoding of
        // the lambda's own signature.
        if (objc::Method own = objc::class_getOwnMethod(meta, selector)) types_ = objc::method_getTypeEncoding(own);
        previous_ = objc::class_replaceMethod(meta, selector, objc::imp(executor), objc::typeEncodingOf(executor));
    }
    // Puts the host's executor back before closing the database, so the closed handle can't be
    // reached through the library class.
    ~LibraryDatabase() {
        if (previous_)
            objc::class_replaceMethod(objc::object_getClass(mail::MFLibrary::cls()),
                                      objc::sel_registerName("executeBlock:isWriter:useTransaction:isPrivileged:"),
                                      previous_, types_);
        sqlite3_close(db_);
    }

private:
    sqlite3* db_ = nullptr;
    // Implementation and encoding belong together: the destructor needs both to restore the
    // method, and a null implementation means there is nothing to put back.
    objc::IMP previous_{};
    std::string types_;
};

// Stands in for the count manager and only tallies the requests, so a test can tell how often a
// hook asked for a recount.
class CountingManager : public CVMailboxCountManagerInterface {
public:
    void recountAllCorvaneMailboxes() override { ++recounts; }
    int recounts = 0;
};

// A message that answers fixed tags, Message-ID and Gmail-ness.
mail::MessageRef taggedMessage(const std::string& messageID, const std::string& remoteID, bool gmail,
                               ns::Dictionary tags) {
    // Being static, the class is built and registered under its name once, and later calls only
    // create instances. What differs between messages is therefore attached to each instance as
    // associated values, not built into the class.
    static objc::Class cls =
        objc::ClassBuilder("CVTestRebuildMessage", mail::MFLibraryMessage::cls())
            .instancesAre<mail::MFLibraryMessage>()
            .method("corvaneDictionary",
                    [](mail::MCMessage* self) {
                        // A message without the associated value answers an empty dictionary, the
                        // same as one given empty tags.
                        return objc::associatedValue<ns::Dictionary>(self, "tags").value_or(ns::Dictionary{});
                    })
            .method("isGMailIMAPmessage",
                    [](mail::MCMessage* self) { return objc::associatedValue<bool>(self, "gmail").value_or(false); })
            .registerClass();
    auto message = objc::createInstance<mail::MCMessage>(cls);
    message->setMessageIDHeader(messageID);
    message->setRemoteID(remoteID);
    objc::objc_setAssociatedObject(message.get(), "tags", std::move(tags));
    objc::objc_setAssociatedObject(message.get(), "gmail", gmail);
    return message;
}

// Two calls with the same keyword give equal dictionaries, which the rebuild tests rely on to tell
// matching tags from conflicting ones.
ns::Dictionary tags(const std::string& keyword) {
    return ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{ns::Value(keyword)})}};
}

TEST_F(HooksTest, CountIdentifiersReadUnreadAndActive) {
    LibraryDatabase library;
    // Only mailbox 10 counts as active, which is what later drops row 4 from the active
    // identifiers.
    mail::LibraryStore::setBackend({.activeMailboxIDs = [] { return mail::MailboxIDSet{ns::Value(int64_t{10})}; }});
    const mail::MailboxIDSet inbox{ns::Value(int64_t{10})};
    // Row 3 sits in mailbox 10 as well, but with flags 3 it belongs to neither the read nor the
    // unread list.
    EXPECT_EQ(MFLibrary_CV::cvReadCountIdentifiersForMailboxes(inbox), (CVCountIdentifiers{{1, "a"}}));
    // Row 2 has a NULL message_id, so its row number written as text, "2", takes the place of the
    // identifier.
    EXPECT_EQ(MFLibrary_CV::cvUnreadCountIdentifiersForMailboxes(inbox), (CVCountIdentifiers{{2, "2"}}));
    // Both in one statement: the same answers.
    const CVCountIdentifierRows both = MFLibrary_CV::cvCountIdentifierRowsForMailboxes(inbox);
    EXPECT_EQ(both.read, (std::vector<std::pair<uint64_t, std::string>>{{1, "a"}}));
    EXPECT_EQ(both.unread, (std::vector<std::pair<uint64_t, std::string>>{{2, "2"}}));
    CVIndexSet rows;
    for (uint64_t id : {1, 2, 3, 4}) rows.addIndex(id);
    // Of the four rows, 3 drops out for its flags and 4 because mailbox 11 isn't active. Passing
    // true below narrows the result to unread rows, which leaves row 2.
    EXPECT_EQ(MFLibrary_CV::cvActiveCountIdentifiersForMessageIndexes(rows, false),
              (CVCountIdentifiers{{1, "a"}, {2, "2"}}));
    EXPECT_EQ(MFLibrary_CV::cvActiveCountIdentifiersForMessageIndexes(rows, true), (CVCountIdentifiers{{2, "2"}}));
    EXPECT_TRUE(MFLibrary_CV::cvActiveCountIdentifiersForMessageIndexes(CVIndexSet(), false).empty());
    // An id that is no unsigned number never reaches the statement.
    const mail::MailboxIDSet hostile{ns::Value("10) OR (1=1"), ns::Value(int64_t{-1}), ns::Value("11")};
    EXPECT_EQ(MFLibrary_CV::cvUnreadCountIdentifiersForMailboxes(hostile), (CVCountIdentifiers{{4, "d"}}));
    EXPECT_EQ(MFLibrary_CV::cvCountIdentifierRowsForMailboxes(hostile).unread,
              (std::vector<std::pair<uint64_t, std::string>>{{4, "d"}}));
}

// Follows the cache by counting how often the backend is asked while the clock is set by hand.
// Filled at 1000, the cache still answers at exactly 1003 and has run out at 1003.001.
TEST_F(HooksTest, ActiveURLCacheLastsThreeSecondsOffTheMainThread) {
    int asked = 0;
    mail::LibraryStore::setBackend(
        {.activeURLs = [&](std::vector<std::string>& accounts, std::set<std::string>& mailboxes) {
            ++asked;
            accounts.push_back("imap://a");
            mailboxes.insert("imap://a/INBOX");
        }});
    ns::Clock::setNowForTesting(ns::Date{1000});
    // Sends the hooked method from the calling thread and returns the account list. The list
    // starts with whatever the caller passes in, which shows whether the hook appends or
    // overwrites.
    auto ask = [](std::vector<std::string> accounts = {}) {
        std::set<std::string> mailboxes;
        objc::send(mail::MFLibrary::cls(), "_getActiveAccountURLs:andActiveMailboxURLs:", &accounts, &mailboxes);
        return accounts;
    };
    // Runs the same request on a fresh thread and joins it before returning, so the captured
    // references stay valid and the counter can be read afterwards without a race.
    auto offMain = [&](std::vector<std::string> start = {}) {
        std::vector<std::string> out;
        std::thread([&] { out = ask(start); }).join();
        return out;
    };
    // Fills the cache at 1000; the answer itself doesn't matter here.
    offMain();
    ns::Clock::setNowForTesting(ns::Date{1003.0});
    EXPECT_EQ(offMain({"kept"}), (std::vector<std::string>{"kept", "imap://a"}));  // added to what the caller holds
    EXPECT_EQ(asked, 1);
    ask();  // the main thread always asks
    EXPECT_EQ(asked, 2);
    // The main thread's request at 1003 didn't renew the cache: otherwise it would be a thousandth
    // of a second old here and the next call wouldn't reach the backend.
    ns::Clock::setNowForTesting(ns::Date{1003.001});
    offMain();
    EXPECT_EQ(asked, 3);
    // Renaming drops the cache even with empty lists. The clock hasn't moved since the last fill,
    // so the fourth request can't be due to age.
    objc::send<bool>(mail::MFLibrary::cls(), "renameMailboxes:to:", mail::MailboxList{}, std::vector<std::string>{});
    offMain();
    EXPECT_EQ(asked, 4);
    // The clock setting is static and would outlast this test, so it is cleared for the tests that
    // follow.
    ns::Clock::setNowForTesting(std::nullopt);
}

TEST_F(HooksTest, AccountChangesAskForARecount) {
    auto manager = std::make_shared<CountingManager>();
    // The slot gets a shared pointer, while the test keeps its own to read the tally afterwards.
    CVSmartMailboxServicesSlot().update([&](CVSmartMailboxServices& s) { s.countManager = manager; });
    objc::send(mail::MFLibrary::cls(), "_mailAccountsDidChange:", ns::Notification{"MailAccountsDidChange"});
    EXPECT_EQ(manager->recounts, 1);
}

TEST_F(HooksTest, RebuildDataKeysByMessageIDOrGmailRemoteID) {
    const auto data = CVRebuildDataForMessages({
        taggedMessage("<one@x>", "", false, tags("first")),
        taggedMessage("<one@x>", "", false, tags("later")),  // same Message-ID, other tags: neither
        taggedMessage("<two@x>", "", false, tags("same")),
        taggedMessage("<two@x>", "", false, tags("same")),      // same Message-ID, same tags: one entry
        taggedMessage("<gm@x>", "1234", true, tags("gmail")),   // Gmail: by remote id
        taggedMessage("<gm2@x>", "1234", true, tags("other")),  // same remote id, other tags: neither
        taggedMessage("<gm@x>", "5678", true, tags("gmail")),
        taggedMessage("<imap@x>", "77", false, tags("imap")),  // other server message: left out
        taggedMessage("", "", false, tags("no id")),           // no Message-ID: left out
        taggedMessage("<untagged@x>", "", false, {}),          // no tags: left out
    });
    // Ten messages leave two entries. The two messages with Message-ID "<gm@x>" don't clash,
    // because Gmail messages are keyed by remote id: "1234" is lost to its conflicting tags, and
    // "5678" stays.
    EXPECT_EQ(data, (ns::Dictionary{{"<two@x>", ns::Value(tags("same"))}, {"5678", ns::Value(tags("gmail"))}}));
}

// Fixture in which rows_ plays the library's content: deleting the mailbox empties it, adding
// messages fills it, and both searches and mailbox reads answer from it. A rebuild can thus run
// from start to finish without a real mail store.
class RebuildTest : public HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        mailbox_ = mail::MFMailbox::make();
        mailbox_->setMailboxName("INBOX");
        rows_ = {taggedMessage("<a@x>", "", false, tags("a")), taggedMessage("<b@x>", "", false, tags("b"))};
        // The matcher and messagesInMailbox both answer from rows_, so a store sees the same
        // messages whichever way it loads them.
        mail::LibrarySearch::setMatcher([this](const mail::CriterionRef&, int64_t) { return rows_; });
        mail::LibraryStore::setBackend({
            .messagesInMailbox = [this](const mail::MailboxRef&) { return rows_; },
            .deleteMailboxes =
                [this](const mail::MailboxList&, bool forRebuild) {
                    // Once the rows are cleared the tagged messages are gone from the library, so
                    // a rebuild has to collect their tags before it deletes.
                    EXPECT_TRUE(forRebuild);
                    rows_.clear();
                },
            .readMailboxFiles =
                [this](const mail::MailboxRef&) {
                    if (failRead_) throw std::runtime_error("unreadable");
                    // The messages read back have the old Message-IDs but no tags. Tags found
                    // after a rebuild can therefore only come from the data saved beforehand.
                    return mail::MessageList{taggedMessage("<a@x>", "", false, {}),
                                             taggedMessage("<b@x>", "", false, {})};
                },
            .addMessages =
                [this](const mail::MessageList& messages, const mail::MailboxRef&) {
                    // The thread entry has to be looked up while messages are being added, since
                    // it is gone again once the rebuild returns.
                    sawRebuildData_ = ns::Thread::current().threadDictionary().count(kCVRebuildDataThreadKey) > 0;
                    rows_ = messages;
                    return messages;
                },
        });
    }
    // The matcher and the backend capture this fixture, so both are cleared before it is
    // destroyed.
    void TearDown() override {
        mail::LibrarySearch::setMatcher(nullptr);
        mail::LibraryStore::setBackend({});
        HooksTest::TearDown();
    }
    mail::MailboxRef mailbox_;
    mail::MessageList rows_;
    bool failRead_ = false;
    bool sawRebuildData_ = false;
};

// Checks the two lifetimes of the rebuild data: the thread dictionary holds it only while the
// rebuild runs, whereas the copy on the mailbox is still there afterwards.
TEST_F(RebuildTest, RebuildKeepsTheCountAndLeavesTheThreadRoutable) {
    auto store = mail::LibraryStore::openMailbox(mailbox_);
    ASSERT_EQ(store->messages().size(), 2u);
    mail::LibraryStore::rebuild(store);
    EXPECT_TRUE(sawRebuildData_);
    EXPECT_EQ(store->messages().size(), 2u);
    EXPECT_EQ(rows_.size(), 2u);
    EXPECT_EQ(ns::Thread::current().threadDictionary().count(kCVRebuildDataThreadKey), 0u);
    const ns::Value kept = CVRebuildDataOfMailbox(mailbox_.get());
    // The rebuilding mark sits in the same dictionary as the saved tags, beside the Message-ID
    // keys.
    EXPECT_TRUE(kept.asDictionary().at(kCVRebuildingKey).boolValue());
    EXPECT_EQ(kept.asDictionary().at("<a@x>"), ns::Value(tags("a")));

    failRead_ = true;  // a host rebuild that throws still takes the entry out
    EXPECT_THROW(mail::LibraryStore::rebuild(store), std::runtime_error);
    EXPECT_EQ(ns::Thread::current().threadDictionary().count(kCVRebuildDataThreadKey), 0u);
}

TEST_F(RebuildTest, ALargeMailboxIsReadAndAddedABatchAtATimeWithItsRebuildData) {
    // Two full batches and one extra message make the smallest mailbox that shows both a repeated
    // full batch and a short last one.
    const size_t batch = mail::LibraryStore::rebuildBatchSize;
    std::vector<size_t> added;
    size_t withData = 0, settled = 0;
    // Starts from the fixture's backend so that the delete and read callbacks stay in place, and
    // replaces only what batching needs.
    auto backend = mail::LibraryStore::currentBackend();
    // With no callback to read the whole mailbox at once, the rebuild works from the file paths
    // below.
    backend.readMailboxFiles = nullptr;
    backend.mailboxFilePaths = [&](const mail::MailboxRef&) {
        std::vector<std::string> paths;
        // No files exist at these paths, yet each path must still yield a message for the batch
        // sizes and the final total to come out.
        for (size_t i = 1; i <= 2 * batch + 1; ++i) paths.push_back("/nonexistent/" + std::to_string(i) + ".emlx");
        return paths;
    };
    // Unlike the fixture's version this one leaves rows_ alone, so the final message count has to
    // come from the store itself.
    backend.addMessages = [&](const mail::MessageList& messages, const mail::MailboxRef&) {
        added.push_back(messages.size());
        // Looking up one key gives 0 or 1, so the sum is the number of batches added while the
        // rebuild data was in place.
        withData += ns::Thread::current().threadDictionary().count(kCVRebuildDataThreadKey);
        return messages;
    };
    backend.rebuildBatchAdded = [&](const mail::MailboxRef&) { ++settled; };
    mail::LibraryStore::setBackend(backend);

    auto store = mail::LibraryStore::openMailbox(mailbox_);
    mail::LibraryStore::rebuild(store);
    EXPECT_EQ(added, (std::vector<size_t>{batch, batch, 1}));
    EXPECT_EQ(withData, 3u) << "every batch is added with the tags the rebuild keeps";
    EXPECT_EQ(settled, 3u) << "the host settles each batch before the next is read";
    EXPECT_EQ(store->messages().size(), 2 * batch + 1);
    EXPECT_EQ(ns::Thread::current().threadDictionary().count(kCVRebuildDataThreadKey), 0u);
}

TEST_F(RebuildTest, NewMessagesPostEvenForAnEmptyBatch) {
    std::vector<ns::Notification> posted;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        kCVLibraryStoreNewMessagesMadeAvailable, [&](const ns::Notification& note) { posted.push_back(note); });
    auto store = mail::LibraryStore::make(mailbox_);
    EXPECT_FALSE(CVThread::corvaneThreadFlag("CVInitLibraryStore"));
    // Both message lists are empty and there is no consumer, so the post can't depend on there
    // being something to report.
    objc::send(store, "newMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:fromUpdate:",
               mail::MessageList{}, mail::MessageList{}, mail::ObjectRef{}, false);
    // The observer holds a reference to a local vector and is registered with the shared center.
    // It is removed before the ASSERT, which would leave the test early on failure.
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0].userInfo.at("messages").asArray().empty());
    EXPECT_TRUE(posted[0].userInfo.count("mailboxPersistentIdentifier"));
}

TEST_F(RebuildTest, StoresFinishingOpeningInOneTurnPostOneNoticeWhenIdle) {
    std::vector<ns::Notification> posted;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        "CVLibraryStoreHasFinishedOpeningNotification", [&](const ns::Notification& note) { posted.push_back(note); });
    auto first = mail::LibraryStore::openMailbox(mailbox_);
    auto second = mail::LibraryStore::openMailbox(mailbox_);
    // Sampled before the run loop turns, because afterwards an immediate post couldn't be told
    // from a deferred one.
    const bool postedAtOnce = !posted.empty();
    ns::RunLoop::main().runUntilIdle();
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_FALSE(postedAtOnce) << "the notice waits until the main loop is idle";
    ASSERT_EQ(posted.size(), 1u);
    // The merged notice carries the store that finished first; the second store's notice is
    // absorbed into it.
    EXPECT_EQ(posted[0].object.asObject<objc::Object>(), first);
    EXPECT_TRUE(posted[0].userInfo.count("mailboxPersistentIdentifier"));
}

// A store on a plain mailbox must answer false even for a null message, and the base version must
// also leave its complaint in the system log.
TEST_F(HooksTest, LocalStoresAnswerServerQueueCallsWithBaseVersions) {
    auto store = mail::LibraryStore::make(mail::MFMailbox::make());
    EXPECT_FALSE(objc::send<bool>(store, "messageIsQueuedForRemoteTagUpdate:", mail::MessageRef{}));
    bool logged = false;
    for (const auto& line : ns::SystemLog::capturedLines())
        logged |=
            line.find("-[MFLibraryStore messageIsQueuedForRemoteTagUpdate:]: Should not be here!") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(HooksTest, LibraryStoresKeepTheirOwnTagIndexSetAndOpenedFlag) {
    auto store = mail::LibraryStore::make(mail::MFMailbox::make());
    auto other = mail::LibraryStore::make(mail::MFMailbox::make());
    using Set = std::shared_ptr<CVIndexSet>;
    // Returns "none" for a missing set, so that it can't be mistaken for a set that exists but is
    // empty.
    auto indexes = [](const auto& s) {
        auto set = objc::send<Set>(s, "messageIndexesMatchingCorvaneCriteria");
        return set ? set->cvStringList() : std::string("none");
    };
    auto add = [](const auto& s, CVIndexSet set) {
        objc::send(s, "addMessageIndexesMatchingCorvaneCriteria:", std::make_shared<CVIndexSet>(std::move(set)));
    };
    EXPECT_EQ(indexes(store), "none");
    add(store, {5});
    EXPECT_EQ(indexes(store), "none") << "adding to a store without a set keeps it without one";

    // Once a set is assigned, additions merge into it: {1, 2} and then {3} read back as "1,2,3".
    // The other store still has none, so the set belongs to the instance and not to the class.
    objc::send(store, "setMessageIndexesMatchingCorvaneCriteria:", std::make_shared<CVIndexSet>(CVIndexSet{1, 2}));
    add(store, {3});
    EXPECT_EQ(indexes(store), "1,2,3");
    EXPECT_EQ(indexes(other), "none");
    // Assigning a null pointer takes the set away altogether and returns the store to its initial
    // state.
    objc::send(store, "setMessageIndexesMatchingCorvaneCriteria:", Set{});
    EXPECT_EQ(indexes(store), "none");

    EXPECT_FALSE(objc::send<bool>(store, "cvLibraryStoreHasFinishedOpening"));
    objc::send(store, "cvSetLibraryStoreHasFinishedOpening:", true);
    EXPECT_TRUE(objc::send<bool>(store, "cvLibraryStoreHasFinishedOpening"));
    EXPECT_FALSE(objc::send<bool>(other, "cvLibraryStoreHasFinishedOpening"));
}

// Tests the queue alone, with its own center, for the merging that the store notices depend on.
TEST(NotificationQueueTest, TwoStoresFinishingInOneTurnPostOneNotice) {
    // This test doesn't use the HooksTest fixture, so it marks its own thread as the main one
    // before running the main loop.
    ns::Thread::markMainThread();
    ns::NotificationCenter center;
    ns::NotificationQueue queue(center);
    int posts = 0;
    center.addObserver("CVLibraryStoreHasFinishedOpeningNotification", [&](const ns::Notification&) { ++posts; });
    queue.enqueue({"CVLibraryStoreHasFinishedOpeningNotification", ns::Value("store 1")},
                  ns::NotificationQueue::PostWhenIdle);
    // The two notices carry different objects and are still merged, so the name alone decides what
    // counts as a duplicate.
    queue.enqueue({"CVLibraryStoreHasFinishedOpeningNotification", ns::Value("store 2")},
                  ns::NotificationQueue::PostWhenIdle);
    EXPECT_EQ(posts, 0);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(posts, 1);
    // Merging covers only notices still waiting. The earlier one has been delivered, so this one
    // posts anew and brings the count to 2.
    queue.enqueue({"CVLibraryStoreHasFinishedOpeningNotification"}, ns::NotificationQueue::PostWhenIdle);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(posts, 2);
}

// Each release has exactly its own form of the new-messages hook exchanged, 10.12 as well as 10.11:
// the store's opening reaches the host's method through it.
TEST(LibraryStoreReleasesTest, EachReleaseExchangesItsOwnNewMessagesForm) {
    const std::string conversations =
        "-CVnewMessagesAvailable:conversationsMembers:fromLibraryStoreMessageConsumer:options:";
    const std::string options = "-CVnewMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:options:";
    const std::string fromUpdate =
        "-CVnewMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:fromUpdate:";
    // The releases sit on either side of each change of form: between 10.10.5 and 10.11.1 the
    // conversations form gives way to options, and between 10.12.6 and 10.13.6 options gives way
    // to fromUpdate.
    const std::vector<std::pair<const char*, std::string>> releases{
        {"10.9.5", conversations}, {"10.10.5", conversations}, {"10.11.1", options},
        {"10.11.6", options},      {"10.12.6", options},       {"10.13.6", fromUpdate},
    };
    for (const auto& [release, own] : releases) {
        // Created inside the loop so that each release is emulated only for its own pass; the
        // swizzle details must be read while it is in scope.
        EmulatedSystem system(release);
        const CVSwizzleDetails details = CVSwizzle::swizzleDetails(MFLibraryStore_CVClass());
        // All three forms are checked for each release, so a leftover exchange of another
        // release's form fails just as a missing one does.
        for (const std::string& form : {conversations, options, fromUpdate}) {
            const bool exchanged =
                std::find(details.swizzles.begin(), details.swizzles.end(), form) != details.swizzles.end();
            EXPECT_EQ(exchanged, form == own) << release << " " << form;
        }
    }
}

}  // namespace
