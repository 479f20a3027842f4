// The record files of pending server writes: what a record holds, when one is written, attempts,
// the folders of other libraries, runs and the disable counter.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MessageRouterRules.h"
#include "platform/mail/MessageRouting.h"
#include "src/rules/MFMessageRouter_CV.h"
#include "src/rules/RuleActionDetails.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ThreadGuards.h"

namespace {

using remotetest::RemoteSyncTest;

// A substring match over the captured log, so callers can pass just the stable part of a line.
bool logHas(const std::string& text) {
    for (const auto& line : ns::SystemLog::capturedLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(RemoteSyncTest, RecordsHoldTheirKeysWithTheirTypes) {
    auto box = imapBox("INBOX");
    // Set before the deletion is queued, because the deletion record stores the mailbox's value
    // beside the UID; it is read back as 77 below.
    box.mailbox->setValueForKey(ns::Value(int64_t{77}), "UIDVALIDITY");
    auto m = message(box, 7, "42");
    controller_->queueMessagesForRemoteUpdate({m});
    auto update = readRecord(updates() + "/7");
    ASSERT_TRUE(update);
    EXPECT_EQ((*update)["action"].asString(), "append");
    EXPECT_EQ((*update)["storeURL"].asString(), "imap://work/INBOX");
    // The two kinds of record differ in both key and type: an update holds "remoteId" as a string,
    // a deletion holds "remoteID" as an integer. Code that reads both must not share one key.
    ASSERT_TRUE((*update)["remoteId"].isString());
    EXPECT_EQ((*update)["remoteId"].asString(), "42");
    EXPECT_NE((*update)["tagData"].asString().find("\"Alpha\""), std::string::npos);
    // A new record has no attempts key at all; the key appears with the first counted attempt, so
    // readers have to take a missing key as 0.
    EXPECT_FALSE(update->count("attempts"));
    EXPECT_FALSE(recordOf(m)->internalFlags() & kCVInternalFlag_saveToServer) << "a written record clears the flag";
    EXPECT_EQ(controller_->countAwaitingUpdate(), 1);

    // With 0 passed as the UID, the record takes the message's own one: the row's string "42" ends
    // up as the integer 42 in the file and in the message's list of pending deletions.
    controller_->queueMessageForRemoteDeletion(m, 0);
    auto deletion = readRecord(deletions() + "/7");
    ASSERT_TRUE(deletion);
    EXPECT_EQ((*deletion)["action"].asString(), "delete");
    ASSERT_TRUE((*deletion)["remoteID"].isInteger());
    EXPECT_EQ((*deletion)["remoteID"].asInteger(), 42);
    EXPECT_EQ((*deletion)["storeURL"].asString(), "imap://work/INBOX");
    EXPECT_EQ((*deletion)["uidValidity"].asInteger(), 77);
    EXPECT_EQ(objc::send<std::optional<std::vector<uint64_t>>>(m, "pendingRemoteUidDeletions"),
              std::optional<std::vector<uint64_t>>(std::vector<uint64_t>{42}));
    EXPECT_EQ(controller_->countAwaitingDeletion(), 1);
}

TEST_F(RemoteSyncTest, OnlyMarkedMessagesOfStoresThatCanSaveGetARecord) {
    auto inbox = imapBox("INBOX");
    auto trash = imapBox("Trash");
    mail::MFMailAccount::setAccountTrashMailboxes({trash.mailbox});
    auto unmarked = message(inbox, 1);
    // The message() helper marks each message it makes, so the mark has to be taken off to get one
    // that must be skipped. The one in the trash keeps its mark and is refused because of its
    // store.
    recordOf(unmarked)->removeInternalFlag(kCVInternalFlag_saveToServer);
    auto inTrash = message(trash, 2);
    auto marked = message(inbox, 3);
    controller_->queueMessagesForRemoteUpdate({unmarked, inTrash, marked});
    EXPECT_EQ(ns::contentsOfDirectory(updates()), std::vector<std::string>{"3"});
    // The trash list belongs to the account class and not to this fixture's objects, so it is
    // emptied again here to keep it out of later tests.
    mail::MFMailAccount::setAccountTrashMailboxes({});
}

TEST_F(RemoteSyncTest, TagsARuleSetOnAServerMessageGetAPendingWriteWhenTheRuleActionsAreFinalised) {
    // The finalising finds the controller by class name, as a rule road inside the host does.
    auto m = message(imapBox("INBOX"), 12, "31");
    // Without the helper's mark, a record can only come from the mark that the rule's own change
    // sets.
    recordOf(m)->removeInternalFlag(kCVInternalFlag_saveToServer);
    auto details = objc::send<RuleActionDetailsRef>(m, "ruleActionDetailsCreateIfNeeded:", true);
    ASSERT_TRUE(details);
    details->tagData()->addKeywords({"Ruled"});
    details->saveTags(true, true);
    // This step has to queue the record: the test makes no call of its own to
    // queueMessagesForRemoteUpdate.
    objc::send(m, "finalizeRuleActions");
    auto update = readRecord(updates() + "/12");
    ASSERT_TRUE(update) << "no pending write for the rule's tags";
    EXPECT_NE((*update)["tagData"].asString().find("\"Ruled\""), std::string::npos);
    EXPECT_EQ(controller_->countAwaitingUpdate(), 1);
}

// A rule whose one tag action adds keywords changes the record as much as any other: routing a
// server message through it leaves a pending write of the new keywords.
TEST_F(RemoteSyncTest, ARuleThatOnlyAddsKeywordsToAServerMessageLeavesAPendingWrite) {
    CVInstallMessageRouter();
    // The expression matches the subject the helper builds from the library ID, "Message 13", so
    // the ID used below and this text have to change together.
    mail::MessageRouterRules::setRules({ns::Value(
        ns::Dictionary{{"RuleId", ns::Value("keywords")},
                       {"RuleName", ns::Value("keywords")},
                       {"Criteria", ns::Value(ns::Array{ns::Value(ns::Dictionary{
                                        {"Header", ns::Value("Subject")}, {"Expression", ns::Value("Message 13")}})})},
                       {"CorvaneAddKeywords", ns::Value(ns::Array{ns::Value("Ruled")})}})});
    auto m = message(imapBox("INBOX"), 13, "32");
    recordOf(m)->removeInternalFlag(kCVInternalFlag_saveToServer);
    objc::send<mail::RoutingOutcome>(mail::MFMessageRouter::cls(), "routeMessages:", mail::MessageList{m});
    // Rules and router are taken away before the first check, because a failing ASSERT returns
    // from the test at once and would leave both in place for later tests.
    mail::MessageRouterRules::setRules({});
    CVUninstallMessageRouter();
    // "Alpha" comes from the helper's record, so this also shows that the rule adds to the
    // keywords and does not replace them.
    EXPECT_EQ(objc::send<std::vector<std::string>>(m, "corvaneKeywords"), (std::vector<std::string>{"Alpha", "Ruled"}));
    auto update = readRecord(updates() + "/13");
    ASSERT_TRUE(update) << "no pending write for the rule's keywords";
    EXPECT_NE((*update)["tagData"].asString().find("\"Ruled\""), std::string::npos);
}

TEST_F(RemoteSyncTest, QueueingAgainKeepsOneFileAndTheFourthFailureGivesTheChangeUpSaid) {
    auto m = message(imapBox("INBOX"), 9);
    controller_->queueMessagesForRemoteUpdate({m});
    // Counts 1, 2 and 3 are written to the record and leave it in place; it is the call after this
    // loop, the fourth, that gives the change up.
    for (int attempts = 1; attempts <= 3; ++attempts) {
        controller_->incrementUpdateAttemptCountForMessages({m});
        EXPECT_EQ((*readRecord(updates() + "/9"))["attempts"].asInteger(), attempts);
    }
    // A road that counts before it sends (the IMAP re-append) gives the change up, said, after its
    // last attempt: never dropped without a word.
    controller_->incrementUpdateAttemptCountForMessages({m});
    // updates() ends in RemoteUpdates/<uuid>. Dropping two components leaves the Corvane folder,
    // and the uuid is then put back under RemoteGivenUp, so changes given up are kept per library
    // too.
    const std::string givenUpFolder = ns::deletingLastPathComponent(ns::deletingLastPathComponent(updates())) +
                                      "/RemoteGivenUp/" + ns::lastPathComponent(updates());
    {
        auto kept = readRecord(givenUpFolder + "/9");
        ASSERT_TRUE(kept) << "the change given up is kept";
        // No reason was passed with the counts, so the record carries the default text; the number
        // of attempts is appended in either case, as the second reason below shows.
        EXPECT_EQ((*kept)["reason"].asString(), "no copy with its tags was confirmed by the server (after 4 attempts)");
    }
    // Writing the first record cleared the mark, and queueing passes over unmarked messages, so
    // the message has to be marked again before it can get a new record.
    markForServer(m);
    controller_->queueMessagesForRemoteUpdate({m});
    EXPECT_EQ(ns::contentsOfDirectory(updates()).size(), 1u);
    EXPECT_FALSE(readRecord(updates() + "/9")->count("attempts")) << "queueing again starts the count afresh";
    // The count began afresh, so it again takes four calls. With true the fourth may give the
    // change up; with false the record would be spared, as the next test shows.
    for (int attempts = 1; attempts <= 4; ++attempts)
        controller_->incrementUpdateAttemptCountForMessages({m}, true, "the server answered ErrorAccessDenied");
    EXPECT_FALSE(ns::fileExists(updates() + "/9"));
    // Given up, said: kept with the reason, out of the awaiting count, listed by the status.
    const std::string givenUp = ns::deletingLastPathComponent(ns::deletingLastPathComponent(updates())) +
                                "/RemoteGivenUp/" + ns::lastPathComponent(updates()) + "/9";
    auto kept = readRecord(givenUp);
    ASSERT_TRUE(kept) << "the given-up change is kept";
    EXPECT_EQ((*kept)["reason"].asString(), "the server answered ErrorAccessDenied (after 4 attempts)");
    // A change given up leaves the awaiting count and shows up under countGivenUp instead, so the
    // two numbers never cover the same record here.
    EXPECT_EQ(controller_->countAwaitingUpdate(), 0);
    const ns::Dictionary status = controller_->status();
    EXPECT_EQ(status.at("countGivenUp").integerValue(), 1);
    ASSERT_EQ(status.at("givenUp").asArray().size(), 1u);
    EXPECT_EQ(status.at("givenUp").asArray()[0]["libraryID"].asString(), "9");
    // A later change is tried afresh; the given-up one goes.
    markForServer(m);
    controller_->queueMessagesForRemoteUpdate({m});
    EXPECT_TRUE(ns::fileExists(updates() + "/9"));
    EXPECT_FALSE(ns::fileExists(givenUp));
    EXPECT_EQ(controller_->status().at("countGivenUp").integerValue(), 0);
}

// A batch's attempts may be counted before the batch goes out; one that does not go out after all
// gets its counts set back. The last attempt is never taken ahead: it would give the record up.
TEST_F(RemoteSyncTest, AttemptsCountedAheadSpareTheLastAttemptAndAreSetBack) {
    struct Case {
        int64_t attempts;  // before the count (-1: the record has none yet)
        int64_t found;     // what the count reports
        int64_t counted;   // in the record afterwards
    };
    // Row by row: a record without a count reports 0 and then holds 1; a count of 1 reports 1 and
    // then holds 2; at the last attempt the count reports 3 and stays at 3, because going on would
    // give the record up.
    const Case cases[] = {{-1, 0, 1}, {1, 1, 2}, {RemoteTagUpdateController::kLastAttempt, 3, 3}};
    auto box = imapBox("INBOX");
    uint64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempts);
        auto m = message(box, ++id);
        controller_->queueMessagesForRemoteUpdate({m});
        // For -1 the loop does not run, which leaves the record without an attempts key.
        for (int64_t i = 0; i < c.attempts; ++i) controller_->incrementUpdateAttemptCountForMessages({m});
        const std::string path = updates() + "/" + std::to_string(id);
        // A missing file gives -2 and a missing key gives 0, so a record that was given up by
        // mistake cannot pass for one that was never tried.
        auto attempts = [&]() -> int64_t {
            auto record = readRecord(path);
            if (!record) return -2;
            return record->count("attempts") ? (*record)["attempts"].asInteger() : 0;
        };
        const auto found = controller_->incrementUpdateAttemptCountForMessages({m}, false);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], c.found);
        EXPECT_EQ(attempts(), c.counted);
        // The counts go back in the order of the messages they were reported for, so the same
        // message list and the unchanged result have to be passed together.
        controller_->restoreUpdateAttemptCounts({m}, found);
        // The row with -1 expects 0, since the reader above reports a missing key as 0 as well.
        EXPECT_EQ(attempts(), std::max<int64_t>(c.attempts, 0)) << "set back";
    }
    // A message without a record has nothing to count or set back.
    auto none = message(box, 99);
    recordOf(none)->removeInternalFlag(kCVInternalFlag_saveToServer);
    // -1 stands for "no record" and differs from 0, which is a record not yet tried. Handing the
    // -1 back must not create a file either.
    EXPECT_EQ(controller_->incrementUpdateAttemptCountForMessages({none}, false), std::vector<int64_t>{-1});
    controller_->restoreUpdateAttemptCounts({none}, {-1});
    EXPECT_FALSE(ns::fileExists(updates() + "/99"));
}

// Removed and replaced records are held open for a while so their space is given back off the
// caller's thread; every one of them is let go in the end.
TEST_F(RemoteSyncTest, RemovedAndReplacedRecordsAreAllLetGo) {
    auto box = imapBox("INBOX");
    mail::MessageList messages;
    for (uint64_t id = 1; id <= 30; ++id) messages.push_back(message(box, id));
    controller_->queueMessagesForRemoteUpdate(messages);
    controller_->incrementUpdateAttemptCountForMessages(messages);  // each record replaced
    // Explicit UIDs are passed here because these messages were made without a remote ID. The
    // batch now has 30 update records, each replaced once, and 30 deletion records.
    for (const auto& m : messages) controller_->queueMessageForRemoteDeletion(m, 5);
    controller_->dequeueMessagesForRemoteUpdate(messages);
    controller_->dequeueMessagesForRemoteDeletion(messages);
    EXPECT_TRUE(ns::contentsOfDirectory(updates()).empty());
    EXPECT_TRUE(ns::contentsOfDirectory(deletions()).empty());
    const std::string base = system_->home + "/Library/Mail/Quenbry/Corvane/";
    // Counts the files this process still holds open although they are gone from the folder: Linux
    // shows such a descriptor as a link to the old path with " (deleted)" at its end. The base
    // path covers the update and the deletion folders and leaves out unrelated descriptors.
    auto held = [&] {
        size_t count = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            // A descriptor may be closed between listing and reading it. The error then yields an
            // empty path, which does not match the base, and the scan goes on.
            std::error_code unreadable;
            const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
            if (target.rfind(base, 0) == 0 && target.ends_with(" (deleted)")) ++count;
        }
        return count;
    };
    // The files are let go on another thread, so the count falls some time after the calls return.
    // Polling ends as soon as it reaches 0, and 30 seconds is only the upper bound.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(held(), 0u);
}

// A large batch's records are written and removed from helper threads; without them (the process's
// limit on threads) the controller's own thread does every one.
TEST_F(RemoteSyncTest, ALargeBatchWithoutHelperThreadsStillWritesAndRemovesEveryRecord) {
    auto box = imapBox("INBOX");
    mail::MessageList messages;
    for (uint64_t id = 1; id <= 600; ++id) messages.push_back(message(box, id));
    // Switched on after the messages exist and before the first queueing, so both the writing and
    // the removing run without helpers.
    ns::Thread::refuseThreadStartsForTesting(true);
    // The refusal outlives the test unless it is undone, so a destructor does it on every way out
    // of the scope, an exception included.
    struct Undo {
        ~Undo() { ns::Thread::refuseThreadStartsForTesting(false); }
    } undo;
    controller_->queueMessagesForRemoteUpdate(messages);
    EXPECT_EQ(ns::contentsOfDirectory(updates()).size(), messages.size());
    controller_->dequeueMessagesForRemoteUpdate(messages);
    EXPECT_TRUE(ns::contentsOfDirectory(updates()).empty());
    // Shows that the batch did ask for helper threads and was refused; a batch too small to ask
    // would pass the other checks without covering this case.
    EXPECT_TRUE(cvtest::logged("cannot start a thread for \"remote update helper\""));
}

// The controller writes new records relative to the folder it found; a folder replaced since
// (removed and made again) still takes them under its path.
TEST_F(RemoteSyncTest, ARecordReachesTheFolderAlsoWhenItWasReplacedSinceFound) {
    auto first = message(imapBox("INBOX"), 11), second = message(imapBox("INBOX"), 12);
    // This first write makes the controller find its folder, so what it remembers is out of date
    // once the folder is replaced below.
    controller_->queueMessagesForRemoteUpdate({first});
    ASSERT_TRUE(ns::fileExists(updates() + "/11"));
    ASSERT_TRUE(ns::removeItem(updates()));
    ASSERT_TRUE(ns::createDirectory(updates(), true));
    controller_->queueMessagesForRemoteUpdate({second});
    // Only 12 is there: 11 went with the old folder and is not written again. The cleared mark in
    // the next check has to go with a record that really reached the new folder.
    EXPECT_EQ(ns::contentsOfDirectory(updates()), (std::vector<std::string>{"12"}));
    EXPECT_FALSE(recordOf(second)->internalFlags() & kCVInternalFlag_saveToServer);
}

TEST_F(RemoteSyncTest, OtherLibrariesFoldersAreSweptOnlyOnceTheUUIDIsKnown) {
    const std::string other = system_->home + "/Library/Mail/Quenbry/Corvane/RemoteUpdates/OTHER";
    ns::createDirectory(other, true);
    ns::writeFileAtomically(other + "/5", "x");
    auto m = message(imapBox("INBOX"), 5);
    // A controller that does not accept its library UUID cannot tell its own folder from those of
    // others, so it must neither sweep nor write. The message keeps its mark, and nothing is lost.
    for (const std::string uuid : {"", "not-a-uuid"}) {
        auto unknown = makeController(uuid);
        unknown->queueMessagesForRemoteUpdate({m});
        EXPECT_TRUE(ns::fileExists(other + "/5")) << uuid;
        EXPECT_FALSE(unknown->updateFolder()) << uuid;
        EXPECT_TRUE(recordOf(m)->internalFlags() & kCVInternalFlag_saveToServer) << "kept for the next change";
    }
    // The same message is still marked, so the controller with the proper UUID writes its record
    // and sweeps the foreign folder in the same call.
    auto known = makeController();
    known->queueMessagesForRemoteUpdate({m});
    EXPECT_FALSE(ns::fileExists(other));
    EXPECT_TRUE(ns::fileExists(updates() + "/5"));
}

// The records the last run of the host left are counted by a new controller, so its first run
// sends them: with the counts at 0 it would touch nothing.
TEST_F(RemoteSyncTest, ANewControllerCountsAndSendsTheRecordsALastRunLeft) {
    auto inbox = imapBox("INBOX");
    auto a = message(inbox, 21), b = message(inbox, 22);
    controller_->queueMessagesForRemoteUpdate({a, b});
    controller_->queueMessageForRemoteDeletion(a, 7);
    // The next controller counts what it finds on disk, so the first one has to be done with its
    // files before the second is made.
    controller_->waitForRecords();

    auto restarted = makeController();
    EXPECT_EQ(restarted->countAwaitingUpdate(), 2);
    EXPECT_EQ(restarted->countAwaitingDeletion(), 1);
    restarted->startRemoteUpdate();
    // Two waits in this order: the controller's run hands the messages to the stores, and that may
    // start runs of the stores, which are waited for next.
    restarted->waitUntilIdle();
    CVWaitForRemoteStoreRuns();
    auto queued = objc::send<mail::MessageList>(inbox.store, "remoteTagUpdateQueue");
    // The order in which the records are read back is not part of the check, so both lists are
    // sorted before they are compared.
    std::sort(queued.begin(), queued.end());
    mail::MessageList expected{a, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(queued, expected);
    EXPECT_EQ(objc::send<mail::MessageList>(inbox.store, "remoteTagDeletionQueue"), (mail::MessageList{a}));
}

TEST_F(RemoteSyncTest, AStartWithBothCountsAtZeroTouchesNothing) {
    // With updates disabled, a run that was queued all the same would leave the "disabled" line in
    // the log. Its absence therefore tells a start that returned early from a run that found
    // nothing to do.
    controller_->disableUpdates();
    // The environment counts each lookup of a message by library ID, so an unchanged number shows
    // that no record was followed to its message.
    const int before = lookups_;
    controller_->startRemoteUpdate();
    controller_->startRemoteUpdateForStores({});
    controller_->waitUntilIdle();
    EXPECT_EQ(lookups_, before);
    EXPECT_FALSE(logHas("RemoteTagUpdateController disabled")) << "no run was queued";
}

TEST_F(RemoteSyncTest, RunsHandStoresTheirMessagesAndDropRecordsOfGoneMessages) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "logIMAPupdating");
    auto inbox = imapBox("INBOX");
    auto work = imapBox("Work");
    auto a = message(inbox, 11), b = message(work, 12), gone = message(inbox, 13);
    controller_->queueMessagesForRemoteUpdate({a, b, gone});
    controller_->queueMessageForRemoteDeletion(a, 5);
    // Removed after its record was written, so the file names a library ID that no longer leads to
    // a message.
    mail::LibraryMessages::removeMessage(13);

    controller_->disableUpdates();
    controller_->startRemoteUpdate();
    controller_->waitUntilIdle();
    EXPECT_TRUE(logHas("RemoteTagUpdateController disabled (1)"));
    // The disabled run has to leave the records alone and the queues empty, so the next run finds
    // the same state as this one did.
    EXPECT_TRUE(objc::send<mail::MessageList>(inbox.store, "remoteTagUpdateQueue").empty());
    controller_->enableUpdates();

    // A limited run touches only its stores; the other keeps its records and its empty queue.
    controller_->startRemoteUpdateForStores({inbox.store.get()});
    controller_->waitUntilIdle();
    CVWaitForRemoteStoreRuns();
    EXPECT_EQ(objc::send<mail::MessageList>(inbox.store, "remoteTagUpdateQueue"), (mail::MessageList{a}));
    EXPECT_EQ(objc::send<mail::MessageList>(inbox.store, "remoteTagDeletionQueue"), (mail::MessageList{a}));
    EXPECT_TRUE(objc::send<mail::MessageList>(work.store, "remoteTagUpdateQueue").empty());
    EXPECT_FALSE(ns::fileExists(updates() + "/13")) << "the record of a message the library lost";
    EXPECT_TRUE(ns::fileExists(updates() + "/12"));

    controller_->startRemoteUpdate();
    controller_->waitUntilIdle();
    EXPECT_EQ(objc::send<mail::MessageList>(work.store, "remoteTagUpdateQueue"), (mail::MessageList{b}));
    // Handing messages to the stores does not finish their records: those of 11 and 12 still count
    // until they are dequeued, and only the one of the lost message 13 has gone.
    EXPECT_EQ(controller_->countAwaitingUpdate(), 2);
}

TEST_F(RemoteSyncTest, AnAttemptCountedWhileTheRecordIsDequeuedNeverBringsItBack) {
    auto box = imapBox("INBOX");
    mail::MessageList messages;
    for (uint64_t id = 1; id <= 40; ++id) messages.push_back(message(box, id));
    for (int round = 0; round < 5; ++round) {
        // Each round's queueing clears the marks, so without this the second round would have no
        // records to fight over.
        for (const auto& m : messages) markForServer(m);
        controller_->queueMessagesForRemoteUpdate(messages);
        // Holds the four threads back until all have been created, so counting and dequeueing
        // really overlap.
        cvtest::Gate gate;
        std::vector<std::unique_ptr<cvtest::JoinedThread>> threads;
        for (int t = 0; t < 4; ++t)
            threads.push_back(std::make_unique<cvtest::JoinedThread>([&, t] {
                gate.wait();
                // Odd threads count and even threads dequeue over the same list. The two counting
                // threads add at most 2 to a record in a round, fewer than the 4 that give it up,
                // so an empty folder is the work of the dequeueing alone.
                for (const auto& m : messages)
                    if (t % 2)
                        controller_->incrementUpdateAttemptCountForMessages({m});
                    else
                        controller_->dequeueMessagesForRemoteUpdate({m});
            }));
        gate.open();
        threads.clear();
        // Counting reads a record and writes it back. If a dequeue could slip in between, the
        // write would bring the file back, and it would show up here.
        EXPECT_TRUE(ns::contentsOfDirectory(updates()).empty()) << "round " << round;
        // Two threads dequeue each message, so the awaiting count must fall once for a record and
        // not once for a call.
        EXPECT_EQ(controller_->countAwaitingUpdate(), 0);
    }
}

}  // namespace
