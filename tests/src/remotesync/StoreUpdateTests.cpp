// The stores' update machinery: the update lock, the snapshot loop, the can-save test, the road
// choice and what the stores' unqueueing does to the records.
#include <stdexcept>

#include "platform/foundation/SystemLog.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/remotesync/CVAtomicLock.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"

namespace {

using mail::MessageList;
using remotetest::Box;
using remotetest::RemoteSyncTest;

// What the IMAP store's roads were sent, as "<road> <count>", from the store's queue thread.
std::mutex gSentLock;
std::vector<std::string> gSent;
// Not guarded by the lock: tests set it only while no run is under way, that is before a start or
// after the wait for its end.
std::function<void(mail::MFMessageStore*, const MessageList&)> gOnSend;

std::vector<std::string> sent() {
    std::lock_guard guard(gSentLock);
    return gSent;
}

// Notes the call first and runs the test's callback after the lock is released. A callback that
// throws has therefore still been counted, and one that sends messages back to the store does not
// hold the lock meanwhile.
void record(const char* road, mail::MFMessageStore* store, const MessageList& messages) {
    {
        std::lock_guard guard(gSentLock);
        gSent.push_back(std::string(road) + " " + std::to_string(messages.size()));
    }
    if (gOnSend) gOnSend(store, messages);
}

// Replaces the three sending methods of the IMAP store class with recorders, so a run goes through
// its queue, lock and loop while nothing is sent. The replacement is made on the class and so
// reaches every store of it, which is why the originals are kept and put back.
class StoreUpdateTest : public RemoteSyncTest {
protected:
    void SetUp() override {
        RemoteSyncTest::SetUp();
        {
            std::lock_guard guard(gSentLock);
            gSent.clear();
        }
        gOnSend = nullptr;
        // The roads of later work, recorded.
        objc::Class store = objc::objc_getClass("MFLibraryIMAPStore");
        // The originals have to be read before the replacements below, or the tear-down would put
        // the recorders back.
        for (const char* road : {"_updateIMAPMessages:", "_updateGmailMessages:", "_updateAnnotateMessages:"})
            replaced_.emplace_back(
                road, objc::method_getImplementation(objc::class_getOwnMethod(store, objc::sel_registerName(road))));
        objc::class_replaceMethod(store, objc::sel_registerName("_updateIMAPMessages:"),
                                  objc::imp([](mail::MFMessageStore* s, MessageList m) { record("imap", s, m); }), "");
        objc::class_replaceMethod(store, objc::sel_registerName("_updateGmailMessages:"),
                                  objc::imp([](mail::MFMessageStore* s, MessageList m) { record("gmail", s, m); }), "");
        objc::class_replaceMethod(store, objc::sel_registerName("_updateAnnotateMessages:"),
                                  objc::imp([](mail::MFMessageStore* s, MessageList m) { record("annotate", s, m); }),
                                  "");
    }
    void TearDown() override {
        // A store's run may still call a recorder or the callback, so it has to end before either
        // is taken away.
        CVWaitForRemoteStoreRuns();
        gOnSend = nullptr;
        objc::Class store = objc::objc_getClass("MFLibraryIMAPStore");
        for (const auto& [name, implementation] : replaced_)
            objc::method_setImplementation(objc::class_getOwnMethod(store, objc::sel_registerName(name)),
                                           implementation);
        // Comes last, so the store class has its own methods again when the base uninstalls the
        // remote sync.
        RemoteSyncTest::TearDown();
    }
    void queue(const Box& box, const MessageList& messages) {
        objc::send(box.store, "queueMessagesForRemoteTagUpdate:", messages);
    }
    // The start returns before the work is done, so the log of sent messages can be read only
    // after the wait.
    void runAndWait(const Box& box) {
        objc::send(box.store, "startRemoteTagUpdate");
        CVWaitForRemoteStoreRuns();
    }
    std::vector<std::pair<const char*, objc::IMP>> replaced_;
};

TEST_F(StoreUpdateTest, ALockHeldElsewhereIsTriedSixTimesThenTheRunGivesUpAndKeepsTheQueue) {
    auto box = imapBox("INBOX");
    auto m = message(box, 1);
    queue(box, {m, m});
    EXPECT_EQ(objc::send<MessageList>(box.store, "remoteTagUpdateQueue").size(), 1u) << "each message once";
    auto lock = objc::send<std::shared_ptr<CVAtomicLock>>(box.store, "remoteTagUpdateAtomicLock");
    // Only the address matters: the lock tells holders apart by pointer, and this one belongs to
    // no store.
    int other = 0;
    ASSERT_TRUE(lock->acquireForHolder(&other));
    runAndWait(box);
    // Six tries with a pause of 2 seconds after each, 12 seconds in all, which the fixture notes
    // instead of sleeping.
    EXPECT_EQ(sleeps_, std::vector<double>(6, 2.0));
    bool logged = false;
    for (const auto& line : ns::SystemLog::capturedLines())
        logged |= line.find(
                      "RemoteTagUpdate could not aquire a lock on server communications: will try to update "
                      "tags later") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(sent().empty());
    // Giving up must not lose work: the message stays queued, and the next run below sends it
    // without being given it again.
    EXPECT_EQ(objc::send<MessageList>(box.store, "remoteTagUpdateQueue"), (MessageList{m}));
    EXPECT_EQ(lock->lockHolder(), &other);
    EXPECT_EQ(lock->lockCount(), 1) << "a failed try never raises another holder's count";

    // Freed, the next run sends; a send that throws frees the lock too.
    lock->clearForHolder(&other);
    // The recorder notes the call before this throws, so "imap 1" is still expected. The empty
    // holder afterwards shows that the lock does not stay taken when a send fails.
    gOnSend = [](mail::MFMessageStore*, const MessageList&) { throw std::runtime_error("server gone"); };
    runAndWait(box);
    EXPECT_EQ(sent(), std::vector<std::string>{"imap 1"});
    EXPECT_EQ(lock->lockHolder(), nullptr);
}

TEST(CVAtomicLockTest, TheHoldersOwnSecondTakeCountsAndNeedsAsManyClears) {
    CVAtomicLock lock;
    int holder = 0, other = 0;
    EXPECT_TRUE(lock.acquireForHolder(&holder));
    // False does not mean refused here: the holder's second take returns false and still raises
    // the count to 2. A caller that takes false for "not counted" would leave the lock held.
    EXPECT_FALSE(lock.acquireForHolder(&holder));
    EXPECT_EQ(lock.lockCount(), 2);
    // A clear by someone who is not the holder changes nothing. The two clears by the holder then
    // bring the count from 2 to 1 and from 1 to 0, and only the last one frees the lock.
    lock.clearForHolder(&other);
    lock.clearForHolder(&holder);
    EXPECT_EQ(lock.lockHolder(), &holder);
    lock.clearForHolder(&holder);
    EXPECT_EQ(lock.lockHolder(), nullptr);
    // Taking the lock without naming a holder works once; the second try is refused while it is
    // held.
    EXPECT_TRUE(lock.set());
    EXPECT_FALSE(lock.set());
}

TEST_F(StoreUpdateTest, ABurstDuringARunIsSentByThatRunAndASendThatRemovesNothingEndsIt) {
    auto box = imapBox("INBOX");
    auto a = message(box, 1), b = message(box, 2);
    queue(box, {a});
    // The first send sees b arrive; the second removes everything it was given.
    int calls = 0;
    // The first send gets a and leaves it queued while b joins, so the same run goes round again
    // with both, giving "imap 1" and then "imap 2". The second send takes both out, and the empty
    // queue ends the run.
    gOnSend = [&](mail::MFMessageStore* store, const MessageList& messages) {
        if (++calls == 1) {
            objc::send(store, "queueMessagesForRemoteTagUpdate:", MessageList{b});
        } else {
            objc::send(store, "unqueueMessagesForRemoteTagUpdate:tryAgain:", messages, false);
        }
    };
    runAndWait(box);
    EXPECT_EQ(sent(), (std::vector<std::string>{"imap 1", "imap 2"}));
    EXPECT_TRUE(objc::send<MessageList>(box.store, "remoteTagUpdateQueue").empty());

    // A send that leaves the queue as it was: one call, then the run ends.
    gOnSend = nullptr;
    queue(box, {a});
    runAndWait(box);
    // Two sends from before and one more. The queue looks the same after that send as before it,
    // and a loop that went on while anything was queued would never end here.
    EXPECT_EQ(sent().size(), 3u);
}

TEST_F(StoreUpdateTest, StoresOfInactiveOfflineOrDisconnectedAccountsQueueNoRun) {
    auto box = imapBox("INBOX");
    // Queued once for the whole test: the two starts that are turned down must leave the message
    // in the queue for the last one to send.
    queue(box, {message(box, 1)});
    mail::setServerAccountOffline(box.account.get(), true);
    runAndWait(box);
    mail::setServerAccountOffline(box.account.get(), false);
    mail::setTaskManagerConnected(box.account.get(), false);
    runAndWait(box);
    // Checked after both refused starts, so neither the offline nor the disconnected account may
    // have let a send through.
    EXPECT_TRUE(sent().empty());
    mail::setTaskManagerConnected(box.account.get(), true);
    runAndWait(box);
    EXPECT_EQ(sent(), std::vector<std::string>{"imap 1"});
}

TEST_F(StoreUpdateTest, UnqueueingWithTryAgainCountsAnAttemptAndWithoutRemovesTheRecords) {
    auto box = imapBox("INBOX");
    auto m = message(box, 4);
    controller_->queueMessagesForRemoteUpdate({m});
    controller_->queueMessageForRemoteDeletion(m, 9);
    // The controller has already written the deletion record, so only the store's own queue is
    // filled here.
    objc::send(box.store, "queueMessagesForRemoteDeletion:savePersistentRecord:", MessageList{m}, false);

    // Trying again takes the message out of the store's queue but keeps its record, with one
    // attempt added, so a later run can pick it up from the file.
    objc::send(box.store, "unqueueMessagesForRemoteTagUpdate:tryAgain:", MessageList{m}, true);
    EXPECT_EQ((*readRecord(updates() + "/4"))["attempts"].asInteger(), 1);
    objc::send(box.store, "unqueueMessagesForRemoteDeletion:tryAgain:", MessageList{m}, true);
    EXPECT_TRUE(ns::fileExists(deletions() + "/4"));
    EXPECT_TRUE(objc::send<std::optional<std::vector<uint64_t>>>(m, "pendingRemoteUidDeletions"));
    // The queue and the record are separate: the message has left the store's queue while its file
    // and its pending UID remain.
    EXPECT_FALSE(objc::send<bool>(box.store, "messageIsQueuedForRemoteDeletion:", mail::MessageRef(m)));

    // Without another try the change counts as settled, so the files go, and with them the pending
    // UIDs noted on the message.
    objc::send(box.store, "unqueueMessagesForRemoteTagUpdate:tryAgain:", MessageList{m}, false);
    objc::send(box.store, "unqueueMessagesForRemoteDeletion:tryAgain:", MessageList{m}, false);
    EXPECT_FALSE(ns::fileExists(updates() + "/4"));
    EXPECT_FALSE(ns::fileExists(deletions() + "/4"));
    EXPECT_FALSE(objc::send<std::optional<std::vector<uint64_t>>>(m, "pendingRemoteUidDeletions"));
}

TEST_F(StoreUpdateTest, CanSaveFollowsTheLabelPolicyAtOnceAndTrashOrDraftsForTheStoresLife) {
    struct Case {
        const char* release;
        const char* mailbox;
        bool gmail;
        int64_t policy;
        bool canSave;
    };
    // With Gmail only policy 2 lets the store save, while 0 and 1 do not; an ordinary account
    // saves with policy 0. Trash and drafts are refused whatever the policy, and the 10.8.5 rows
    // repeat the trash and inbox cases on the older system.
    for (const Case& c : {Case{"10.13.6", "INBOX", false, 0, true}, Case{"10.13.6", "INBOX", true, 0, false},
                          Case{"10.13.6", "INBOX", true, 2, true}, Case{"10.13.6", "INBOX", true, 1, false},
                          Case{"10.13.6", "Trash", false, 0, false}, Case{"10.13.6", "Drafts", false, 0, false},
                          Case{"10.8.5", "Trash", false, 0, false}, Case{"10.8.5", "INBOX", false, 0, true}}) {
        // Installed anew for each row and before its box is made, so that the store belongs to the
        // system release under test.
        reinstallFor(c.release);
        auto box = imapBox(c.mailbox);
        if (c.gmail) mail::setIMAPCapabilities(box.account.get(), {"IMAP4rev1", "X-GM-EXT-1"});
        if (std::string(c.mailbox) == "Trash") mail::MFMailAccount::setAccountTrashMailboxes({box.mailbox});
        // The list of drafts mailboxes is a class method, so it has to be replaced on the
        // metaclass; its selector differs between the two releases.
        objc::Class meta = objc::object_getClass(mail::MFMailAccount::cls());
        const objc::SEL drafts =
            objc::sel_registerName(std::string(c.release) == "10.8.5" ? "draftMailboxUids" : "draftMailboxes");
        // Read before the replacement below and put back at the end of each row, or the Drafts row
        // would go on answering with its own mailbox in the rows after it.
        objc::IMP before = objc::method_getImplementation(objc::class_getOwnMethod(meta, drafts));
        if (std::string(c.mailbox) == "Drafts")
            objc::class_replaceMethod(meta, drafts,
                                      objc::imp([box](objc::Class) { return mail::MailboxList{box.mailbox}; }), "");
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(c.policy), "gmailLabelPolicy");
        EXPECT_EQ(objc::send<bool>(box.store, "canSaveCorvaneOnServer"), c.canSave)
            << c.release << " " << c.mailbox << " gmail " << c.gmail << " policy " << c.policy;
        // Emptying the list before asking again is what tests the kept answer: a store that looked
        // the mailbox up afresh would now say true for Trash.
        mail::MFMailAccount::setAccountTrashMailboxes({});
        // The trash and drafts answer is kept for the store.
        EXPECT_EQ(objc::send<bool>(box.store, "canSaveCorvaneOnServer"), c.canSave);
        objc::method_setImplementation(objc::class_getOwnMethod(meta, drafts), before);
    }
}

TEST_F(StoreUpdateTest, TheRoadFollowsTheAccount) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(ns::Array{ns::Value("")}), "annotateAccounts");
    struct Case {
        std::vector<std::string> capabilities;
        const char* road;
    };
    for (const Case& c : {Case{{"IMAP4rev1"}, "imap 1"}, Case{{"IMAP4rev1", "X-GM-EXT-1"}, "gmail 1"},
                          Case{{"IMAP4rev1", "ANNOTATE-EXPERIMENT-1"}, "annotate 1"}}) {
        {
            std::lock_guard guard(gSentLock);
            // The log is shared by all rows, so it is emptied for each one to hold only that row's
            // road.
            gSent.clear();
        }
        auto box = imapBox("INBOX");
        mail::setIMAPCapabilities(box.account.get(), c.capabilities);
        // Called directly and not through a queued run, so the result can be read at once. The box
        // has just raised the row number, which gives each row's message a library ID of its own.
        objc::send(box.store, "_updateMessages:", MessageList{message(box, static_cast<uint64_t>(nextRow_))});
        EXPECT_EQ(sent(), std::vector<std::string>{c.road});
    }
}

}  // namespace
