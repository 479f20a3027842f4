// The plain-IMAP re-append of tagged messages on a Dovecot server: what the server holds afterwards
// is read with a second connection.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPMailboxWorkers.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/remotesync/CVIMAPReappend.h"
#include "src/rules/RuleActionDetails.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/imap-fault-proxy/FaultProxy.h"
#include "tests/support/imap-peers/DovecotPeer.h"

namespace {

using mail::IMAPConnection;
using mail::IMAPConnectionRef;

constexpr int64_t kReceived = 1700000000;

std::string rfc822(const std::string& subject, const std::string& id) {
    std::string headers = "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject + "\r\n";
    if (!id.empty()) headers += "Message-ID: <" + id + "@example.org>\r\n";
    return headers + "\r\nBody of " + subject + "\r\nsecond line\r\n";
}

TEST(ReappendRules, FlagNamesFollowTheMessageFlagsAsFarAsTheMailboxKeepsThem) {
    struct Case {
        uint64_t messageFlags;
        std::vector<std::string> permanent;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {0x1, {}, {"\\Seen"}},
        {0x1 | 0x10 | 0x4, {"\\Flagged"}, {"\\Seen", "\\Flagged"}},
        {0x100 | 0x80, {"$Forwarded", "\\*"}, {"$Forwarded", "Forwarded", "$MailFlagBit0"}},
        {0x80 | 0x1000000, {"$Junk"}, {"$Junk", "Junk"}},
        {0x2 | 0x40 | 0x20000000, {"\\Deleted", "\\Draft", "JunkRecorded"}, {"\\Deleted", "\\Draft", "JunkRecorded"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CVIMAPFlagNames(c.messageFlags, CVPermanentFlagBits(c.permanent)), c.names) << c.messageFlags;
}

TEST(ReappendRules, BatchesHoldTenMessagesOrCloseOnceTheirBytesPassOneMebibyte) {
    using Batches = std::vector<std::vector<size_t>>;
    EXPECT_EQ(CVReappendBatches(std::vector<uint64_t>(11, 4096)), (Batches{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10}}));
    EXPECT_EQ(CVReappendBatches(std::vector<uint64_t>(5, 600000)), (Batches{{0, 1}, {2, 3}, {4}}));
    EXPECT_EQ(CVReappendBatches({1048576, 1}), (Batches{{0, 1}}));
    EXPECT_TRUE(CVReappendBatches({}).empty());
}

class ReappendTest : public remotetest::RemoteSyncTest {
protected:
    void SetUp() override {
        RemoteSyncTest::SetUp();
        mail::registerIMAPConnectionClasses();
        if (!peer_.started()) CV_PEER_MISSING(peer_.whyNot());
        const std::string passwordFile = system_->home + "/work-password";
        const std::string accounts = system_->home + "/Accounts.plist";
        ns::Dictionary entry = peer_.accountEntry(passwordFile);
        entry["port"] = ns::Value(static_cast<int64_t>(accountPort()));
        ASSERT_TRUE(ns::writePropertyListFile(accounts, ns::Value(ns::Array{ns::Value(entry)})));
        ASSERT_TRUE(mail::MFMailAccount::readAccounts(accounts));
        account_ = std::static_pointer_cast<mail::MFMailAccount>(mail::MFMailAccount::mailAccounts().at(0));
        mail::setTaskManagerConnected(account_.get(), true);
        box_.account = account_;
        box_.mailbox = mail::MFMailbox::make();
        box_.mailbox->setMailboxName("INBOX");
        box_.mailbox->setURLString("imap://work/INBOX");
        box_.rowID = ++nextRow_;
        box_.mailbox->setMailboxID(box_.rowID);
        mail::setMailboxAccount(box_.mailbox, account_);
        box_.store = mail::LibraryStore::make(box_.mailbox, "MFLibraryIMAPStore");
        mail::MailboxBinding binding;
        binding.messageClass = mail::hostClass("MFLibraryIMAPMessage");
        binding.mailbox = box_.mailbox;
        binding.store = box_.store;
        mail::LibraryMessages::bindMailbox(box_.rowID, binding);
    }
    void TearDown() override {
        for (auto& connection : connections_) connection->logout();
        if (account_)
            if (auto own = mail::accountConnection(account_.get())) own->logout();
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(false), "mimicNoUIDPlus");
        if (account_) mail::MFMailAccount::readAccounts(system_->home + "/none.plist");
        RemoteSyncTest::TearDown();
    }

    // Where the account's connections go (a proxy in front of the server for the fault tests).
    virtual uint16_t accountPort() { return peer_.port(); }

    IMAPConnectionRef connect() {
        auto connection = IMAPConnection::make();
        ns::Error error;
        EXPECT_TRUE(connection->connectAndLogin(
            {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}, &error))
            << error.message;
        connections_.push_back(connection);
        return connection;
    }

    // A message on the server (appended by another client) and its library message, tagged "Alpha".
    mail::LibraryMessageRef serverMessage(uint64_t id, const std::string& messageID, uint64_t flags,
                                          const std::vector<std::string>& serverFlags, bool bodyInFile = true) {
        const std::string bytes = rfc822("m" + std::to_string(id), messageID);
        const std::string inFile = bodyInFile ? bytes : bytes.substr(0, bytes.find("\r\n\r\n") + 4);
        auto uid = connect()->append("INBOX", bytes, serverFlags, kReceived + static_cast<int64_t>(id));
        EXPECT_TRUE(uid && *uid != 0);
        const std::string dir = system_->home + "/Library/Mail/V5/Work/INBOX.mbox/Messages";
        ns::createDirectory(dir, true);
        const std::string path = dir + "/" + std::to_string(id) + ".emlx";
        ns::writeFileAtomically(path, std::to_string(inFile.size()) + "\n" + inFile);
        mail::LibraryRow row;
        row.libraryID = id;
        row.mailboxID = box_.rowID;
        row.subject = "m" + std::to_string(id);
        row.messageIDHeader = messageID.empty() ? "" : "<" + messageID + "@example.org>";
        row.messageFlags = flags;
        row.path = path;
        row.remoteID = std::to_string(uid.value_or(0));
        auto message = mail::LibraryMessages::addMessage(row);
        mail::setDateReceived(message, ns::Date::fromUnix(static_cast<double>(kReceived + static_cast<int64_t>(id))));
        markForServer(message);
        held_.push_back(message);
        originals_[*uid] = bytes;
        return message;
    }

    void run(const mail::MessageList& messages) {
        controller_->queueMessagesForRemoteUpdate(messages);
        objc::send(box_.store, "queueMessagesForRemoteTagUpdate:", messages);
        objc::send(box_.store, "startRemoteTagUpdate");
        CVWaitForRemoteStoreRuns();
    }

    // The server's copies, read by a connection of their own.
    std::vector<mail::FetchResultRef> copies() {
        auto reader = connect();
        EXPECT_TRUE(reader->select("INBOX"));
        auto results = reader->uidFetch(
            {}, {.uid = true, .flags = true, .size = true, .internalDate = true, .header = true, .body = true});
        EXPECT_TRUE(results);
        return results.value_or(std::vector<mail::FetchResultRef>{});
    }

    static bool has(const std::vector<std::string>& flags, const std::string& flag) {
        return std::find(flags.begin(), flags.end(), flag) != flags.end();
    }

    cvtest::DovecotPeer peer_;
    std::shared_ptr<mail::MFMailAccount> account_;
    remotetest::Box box_;
    std::vector<IMAPConnectionRef> connections_;
    std::map<uint32_t, std::string> originals_;
};

TEST_F(ReappendTest, EachMessageEndsAsOneTaggedCopyUnderANewUidWithItsBodyDateAndFlags) {
    auto first = serverMessage(1, "one", 0x1 | 0x10, {"\\Seen", "\\Flagged"});
    auto second = serverMessage(2, "two", 0x0, {});
    const auto before = copies();
    ASSERT_EQ(before.size(), 2u);
    mail::clearActivityMonitorRecords();

    run({first, second});

    const auto after = copies();
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const auto& old = before[i];
        const auto& now = after[i];
        EXPECT_GT(now->uid, before.back()->uid);
        EXPECT_NE(now->headerData.find("X-Corvane"), std::string::npos) << now->headerData;
        const std::string& original = originals_[old->uid];
        const std::string body = original.substr(original.find("\r\n\r\n") + 4);
        ASSERT_GE(now->bodyData.size(), body.size());
        EXPECT_EQ(now->bodyData.substr(now->bodyData.size() - body.size()), body);
        EXPECT_EQ(now->internalDate, old->internalDate);
        EXPECT_EQ(has(now->flags, "\\Seen"), has(old->flags, "\\Seen"));
        EXPECT_EQ(has(now->flags, "\\Flagged"), has(old->flags, "\\Flagged"));
    }
    EXPECT_EQ(first->remoteID(), std::to_string(after[0]->uid));
    EXPECT_EQ(objc::send<uint64_t>(second, "currentRemoteUid"), after[1]->uid);
    auto appended = objc::send<std::vector<uint32_t>>(box_.store, "cvAppendedUids");
    EXPECT_EQ(appended, (std::vector<uint32_t>{after[0]->uid, after[1]->uid}));
    EXPECT_TRUE(ns::contentsOfDirectory(updates()).empty());
    EXPECT_TRUE(ns::contentsOfDirectory(deletions()).empty());
    EXPECT_FALSE(recordOf(first)->internalFlags() & kCVInternalFlag_saveToServer);
    // The batch went out as one waited-for task of the account, under its own description.
    const auto tasks = mail::mailboxTaskRecords();
    EXPECT_EQ(std::count_if(tasks.begin(), tasks.end(),
                            [](const mail::MailboxTaskRecord& t) {
                                return t.mailbox == "INBOX" && t.priority == 50 && t.synchronously &&
                                       t.description == "Updating Corvane";
                            }),
              1);
}

// A run of several batches counts each next batch on a thread of its own while the one before it
// is on the server; without threads to spare (the process's limit) it counts it where the run is,
// and every batch still goes out.
TEST_F(ReappendTest, ARunOfSeveralBatchesWithoutThreadsSendsEveryBatch) {
    mail::MessageList messages;
    for (uint64_t id = 1; id <= 11; ++id)
        messages.push_back(serverMessage(id, "unthreaded" + std::to_string(id), 0x1, {"\\Seen"}));
    ns::SystemLog::clearCaptured();
    ns::Thread::refuseThreadStartsForTesting(true);
    {
        struct Undo {
            ~Undo() { ns::Thread::refuseThreadStartsForTesting(false); }
        } undo;
        run(messages);
    }
    EXPECT_TRUE(cvtest::logged("cannot start a thread for \"IMAP attempt counter\""));
    const auto now = copies();
    ASSERT_EQ(now.size(), 11u);
    for (const auto& copy : now) EXPECT_NE(copy->headerData.find("X-Corvane:"), std::string::npos) << copy->uid;
    EXPECT_TRUE(ns::contentsOfDirectory(updates()).empty());
    EXPECT_TRUE(ns::contentsOfDirectory(deletions()).empty());
}

// Without UIDPLUS the new copy is found by its Message-ID, or without one by a walk over the last
// messages that takes only the copy sent; the old copy is flagged and expunged by UID all the same
// (the server takes UID EXPUNGE though it does not say so), and the new copy is the system's own.
// Here the copy is the newest message without a Message-ID, so the walk's check that a candidate
// is the copy sent goes unexercised: AnotherClientsMessagesAreNeverTakenForTheNewCopy (below) puts
// other such messages after the copy and is the test that holds that check.
TEST_F(ReappendTest, WithoutUidPlusTheNewCopyIsFoundAndTheOldOneGoes) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;  // the mailbox's messages; the first one is tagged
    };
    const Case cases[] = {
        {"by its Message-ID", {"quote\"d id"}},
        {"without Message-IDs", std::vector<std::string>(10, "")},
    };
    uint64_t next = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "mimicNoUIDPlus");
        std::set<uint32_t> earlier;  // the copies of the case before
        for (const auto& copy : copies()) earlier.insert(copy->uid);
        mail::MessageList messages;
        for (const auto& id : c.ids) messages.push_back(serverMessage(++next, id, 0x1, {"\\Seen"}));
        const std::string oldUid = messages[0]->remoteID();

        run({messages[0]});

        const auto after = copies();
        ASSERT_EQ(after.size(), earlier.size() + c.ids.size());
        std::vector<uint32_t> tagged;
        for (const auto& copy : after) {
            EXPECT_NE(std::to_string(copy->uid), oldUid);
            EXPECT_FALSE(has(copy->flags, "\\Deleted")) << copy->uid;
            if (!earlier.count(copy->uid) && copy->headerData.find("X-Corvane:") != std::string::npos)
                tagged.push_back(copy->uid);
        }
        ASSERT_EQ(tagged.size(), 1u);
        EXPECT_EQ(messages[0]->remoteID(), std::to_string(tagged[0]));
        EXPECT_EQ(objc::send<std::vector<uint32_t>>(box_.store, "cvAppendedUids"), tagged);
        EXPECT_TRUE(ns::contentsOfDirectory(deletions()).empty());
        EXPECT_TRUE(ns::contentsOfDirectory(updates()).empty());
        objc::send(box_.store, "cvRemoveAppendedUids:", tagged);
    }
}

}  // namespace

namespace {

// A test whose account reaches the server through a proxy.
class ReappendProxyTest : public ReappendTest {
protected:
    uint16_t accountPort() override { return proxy_.port(); }
    // Another client appends messages without a Message-ID.
    void appendElsewhere(size_t count) {
        auto other = IMAPConnection::make();
        if (!other->connectAndLogin(
                {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}))
            ADD_FAILURE() << "the other client could not log in";
        for (size_t i = 0; i < count; ++i)
            if (!other->append("INBOX", rfc822("other" + std::to_string(i), ""), {}, kReceived))
                ADD_FAILURE() << "the other client could not append";
        other->logout();
    }
    cvtest::FaultProxy proxy_{peer_.port()};
};

// Messages without a Message-ID that another client appends while the new copy is looked for are
// never taken for it: one among the last messages is passed over; where enough of them push the
// copy out of the last messages, the copy is not found and the old one stays with its record.
TEST_F(ReappendProxyTest, AnotherClientsMessagesAreNeverTakenForTheNewCopy) {
    ASSERT_TRUE(proxy_.started());
    struct Case {
        size_t others;
        bool found;
    };
    uint64_t next = 0;
    for (const Case c : {Case{1, true}, Case{7, false}}) {
        SCOPED_TRACE(c.others);
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "mimicNoUIDPlus");
        std::set<uint32_t> earlier;  // the copies of the case before
        for (const auto& copy : copies()) earlier.insert(copy->uid);
        mail::MessageList messages;
        for (int i = 0; i < 3; ++i) messages.push_back(serverMessage(++next, "", 0x1, {"\\Seen"}));
        const std::string oldUid = messages[0]->remoteID();
        // The walk for the copy starts with a NOOP.
        const size_t others = proxy_.add(
            {.action = cvtest::FaultProxy::Action::Call, .after = "APPEND", .pattern = "NOOP", .call = [this, c] {
                 appendElsewhere(c.others);
             }});

        run({messages[0]});

        EXPECT_TRUE(proxy_.fired(others));
        const auto after = copies();
        ASSERT_EQ(after.size(), earlier.size() + 3 + c.others + (c.found ? 0 : 1));
        for (const auto& copy : after) EXPECT_FALSE(has(copy->flags, "\\Deleted")) << copy->uid;
        const auto tagged = std::find_if(after.begin(), after.end(), [&](const mail::FetchResultRef& copy) {
            return !earlier.count(copy->uid) && copy->headerData.find("X-Corvane:") != std::string::npos;
        });
        ASSERT_NE(tagged, after.end());
        EXPECT_EQ(messages[0]->remoteID(), c.found ? std::to_string((*tagged)->uid) : oldUid);
        EXPECT_EQ(ns::contentsOfDirectory(deletions()).size(), c.found ? 0u : 1u);
    }
}

TEST_F(ReappendProxyTest, DeletionRecordsReadBackLaterRemoveTheOldCopyOnlyUnderTheirOwnUidValidity) {
    // The connection drops before the old copies are flagged: they stay with their records; a later
    // run removes them.
    ASSERT_TRUE(proxy_.started());
    auto kept = serverMessage(1, "kept", 0x1, {"\\Seen"});
    auto moved = serverMessage(2, "moved", 0x1, {"\\Seen"});
    const size_t cut = proxy_.add({.action = cvtest::FaultProxy::Action::Cut, .pattern = "UID STORE"});
    run({kept, moved});
    ASSERT_TRUE(proxy_.fired(cut));
    ASSERT_EQ(copies().size(), 4u);
    ASSERT_EQ(ns::contentsOfDirectory(deletions()).size(), 2u);

    // The record of one message names another UID validity: that deletion is dropped, its copy kept.
    const std::string keptRecord = deletions() + "/1";
    auto record = readRecord(keptRecord);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->at("uidValidity").isInteger());
    (*record)["uidValidity"] = ns::Value(record->at("uidValidity").asInteger() + 1);
    ASSERT_TRUE(ns::writePropertyListFile(keptRecord, ns::Value(*record)));

    controller_->startRemoteUpdate();
    controller_->waitUntilIdle();
    CVWaitForRemoteStoreRuns();

    const auto after = copies();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_FALSE(has(after[0]->flags, "\\Deleted")) << "the old copy of the dropped deletion stays";
    EXPECT_EQ(std::to_string(after[1]->uid), kept->remoteID());
    EXPECT_EQ(std::to_string(after[2]->uid), moved->remoteID());
    EXPECT_TRUE(ns::contentsOfDirectory(deletions()).empty());
}

}  // namespace

namespace {

TEST_F(ReappendTest, DataThatLostItsBodyIsNeverAppendedAndCountsAnAttempt) {
    auto message = serverMessage(1, "bodiless", 0x1, {"\\Seen"}, false);
    const auto before = copies();

    run({message});

    const auto after = copies();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]->uid, before[0]->uid);
    EXPECT_EQ(after[0]->bodyData, before[0]->bodyData);
    auto record = readRecord(updates() + "/1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("attempts").asInteger(), 1);
    EXPECT_TRUE(ns::contentsOfDirectory(deletions()).empty());
}

// A message a rule is filing into another mailbox is not appended here again (the copy would bring
// it back): its update goes with its record and the server keeps the copy it had. A rule that
// files the message where it already is does not stop the update.
TEST_F(ReappendTest, AMessageARuleIsMovingElsewhereIsNotAppendedAgain) {
    auto moving = serverMessage(1, "moving", 0x0, {});
    auto staying = serverMessage(2, "staying", 0x0, {});
    auto archive = mail::MFMailbox::make();
    archive->setMailboxName("Archive");
    objc::send<RuleActionDetailsRef>(moving, "ruleActionDetailsCreateIfNeeded:", true)->setDestinationMailbox(archive);
    objc::send<RuleActionDetailsRef>(staying, "ruleActionDetailsCreateIfNeeded:", true)
        ->setDestinationMailbox(box_.mailbox);
    const auto before = copies();

    run({moving, staying});

    const auto after = copies();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]->uid, before[0]->uid);
    EXPECT_EQ(after[0]->headerData.find("X-Corvane"), std::string::npos);
    EXPECT_GT(after[1]->uid, before[1]->uid);
    EXPECT_NE(after[1]->headerData.find("X-Corvane"), std::string::npos);
    EXPECT_EQ(moving->remoteID(), std::to_string(before[0]->uid));
    EXPECT_TRUE(ns::contentsOfDirectory(updates()).empty());
}

}  // namespace

namespace {

// Faults on the way to the server, carried out by a proxy in front of it. Whatever breaks, no
// message is lost, at most one tagged copy survives, and the next run ends with exactly one.
class ReappendFaultTest;
struct FaultCase {
    const char* name;
    std::function<cvtest::FaultProxy::Fault(ReappendFaultTest&, uint32_t oldUid)> fault;
    size_t copies;     // on the server after the faulty run
    bool tagged;       // one of them carries the tags
    int64_t attempts;  // of the update record afterwards (-1: no record)
    size_t deletions;  // deletion records afterwards
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class ReappendFaultTest : public ReappendProxyTest, public testing::WithParamInterface<FaultCase> {
protected:
    static bool isTagged(const mail::FetchResultRef& copy) {
        return copy->headerData.rfind("X-Corvane:", 0) == 0 ||
               copy->headerData.find("\nX-Corvane:") != std::string::npos;
    }
    // Every copy keeps the message's body; at most one carries tags.
    void expectNothingLost(const std::vector<mail::FetchResultRef>& now, const std::string& original) {
        const std::string body = original.substr(original.find("\r\n\r\n") + 4);
        size_t tagged = 0;
        for (const auto& copy : now) {
            ASSERT_GE(copy->bodyData.size(), body.size());
            EXPECT_EQ(copy->bodyData.substr(copy->bodyData.size() - body.size()), body) << copy->uid;
            if (isTagged(copy)) ++tagged;
        }
        EXPECT_FALSE(now.empty());
        EXPECT_LE(tagged, 1u);
    }
    int64_t attempts() {
        auto record = readRecord(updates() + "/1");
        return record ? record->at("attempts").asInteger() : -1;
    }

public:
    // Another client's expunge of a copy (the old one vanishing under the run).
    void expungeElsewhere(uint32_t uid) {
        auto other = IMAPConnection::make();
        ns::Error error;
        if (!other->connectAndLogin(
                {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()},
                &error) ||
            !other->select("INBOX") || !other->uidStoreFlags({uid}, true, {"\\Deleted"}))
            ADD_FAILURE() << "the other client could not flag " << uid << ": " << error.message;
        else
            other->uidExpunge({uid});
        other->logout();
    }
};

using Fault = cvtest::FaultProxy::Fault;
using Action = cvtest::FaultProxy::Action;
using Direction = cvtest::FaultProxy::Direction;

const FaultCase kFaults[] = {
    {"CutInsideTheAppendLiteral",
     [](ReappendFaultTest&, uint32_t) {
         return Fault{.action = Action::Cut, .after = "APPEND", .pattern = "}\r\n", .keep = 3 + 40};
     },
     1, false, 1, 0},
    {"CutAfterTheServerStoredTheAppend",
     [](ReappendFaultTest&, uint32_t) {
         return Fault{
             .action = Action::Cut, .after = "APPEND", .pattern = "OK [APPENDUID", .direction = Direction::ToClient};
     },
     2, true, 1, 0},
    {"AppendRefusedWithNo",
     [](ReappendFaultTest&, uint32_t) { return Fault{.action = Action::Refuse, .pattern = "APPEND"}; }, 1, false, 1, 0},
    {"CutBeforeTheUidExpungeReply",
     [](ReappendFaultTest&, uint32_t) {
         return Fault{.action = Action::Cut, .after = "UID EXPUNGE", .pattern = "", .direction = Direction::ToClient};
     },
     1, true, -1, 1},
    {"OldCopyExpungedByAnotherClientFirst",
     [](ReappendFaultTest& test, uint32_t oldUid) {
         return Fault{.action = Action::Call, .pattern = "UID STORE", .call = [&test, oldUid] {
                          test.expungeElsewhere(oldUid);
                      }};
     },
     1, true, -1, 0},
};

TEST_P(ReappendFaultTest, NothingIsLostAndTheNextRunLeavesOneTaggedCopy) {
    ASSERT_TRUE(proxy_.started());
    auto message = serverMessage(1, "faulty", 0x1, {"\\Seen"});
    const auto before = copies();
    ASSERT_EQ(before.size(), 1u);
    const std::string original = originals_[before[0]->uid];
    const size_t fault = proxy_.add(GetParam().fault(*this, before[0]->uid));

    run({message});

    EXPECT_TRUE(proxy_.fired(fault));
    auto now = copies();
    expectNothingLost(now, original);
    EXPECT_EQ(now.size(), GetParam().copies);
    EXPECT_EQ(std::count_if(now.begin(), now.end(), isTagged), GetParam().tagged ? 1 : 0);
    EXPECT_EQ(attempts(), GetParam().attempts);
    EXPECT_EQ(ns::contentsOfDirectory(deletions()).size(), GetParam().deletions);

    // The records read back start the next run, which meets no fault.
    controller_->startRemoteUpdate();
    controller_->waitUntilIdle();
    CVWaitForRemoteStoreRuns();

    now = copies();
    expectNothingLost(now, original);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_TRUE(isTagged(now[0]));
    EXPECT_GT(now[0]->uid, before[0]->uid);
    EXPECT_EQ(message->remoteID(), std::to_string(now[0]->uid));
    EXPECT_TRUE(ns::contentsOfDirectory(updates()).empty());
    EXPECT_TRUE(ns::contentsOfDirectory(deletions()).empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, ReappendFaultTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A batch is read, checked and counted while the one before it is on the server. A run cut off in
// its first batch never sends the second, so that count is set back: the store's next pass (here
// told to skip every message, which counts one attempt) finds it as it was.
class ReappendCutTest : public ReappendProxyTest {
protected:
    void TearDown() override {
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(false), "testAbortAppend");
        ReappendProxyTest::TearDown();
    }
};

TEST_F(ReappendCutTest, TheBatchAfterACutKeepsItsCountAndGoesNextTime) {
    ASSERT_TRUE(proxy_.started());
    mail::MessageList messages;
    for (uint64_t id = 1; id <= 11; ++id)
        messages.push_back(serverMessage(id, "cut" + std::to_string(id), 0x1, {"\\Seen"}));
    const uint32_t lastOldUid = copies().back()->uid;
    const size_t skip =
        proxy_.add(Fault{.action = Action::Call, .pattern = "UID STORE", .call = [] {
                             CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "testAbortAppend");
                         }});
    const size_t cut = proxy_.add(
        Fault{.action = Action::Cut, .after = "UID EXPUNGE", .pattern = "", .direction = Direction::ToClient});

    run(messages);

    EXPECT_TRUE(proxy_.fired(skip));
    EXPECT_TRUE(proxy_.fired(cut));
    EXPECT_EQ(ns::contentsOfDirectory(updates()), std::vector<std::string>{"11"});
    auto record = readRecord(updates() + "/11");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->count("attempts") ? (*record)["attempts"].asInteger() : 0, 1) << "only the skip counted";
    EXPECT_EQ(messages.back()->remoteID(), std::to_string(lastOldUid));

    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(false), "testAbortAppend");
    controller_->startRemoteUpdate();
    controller_->waitUntilIdle();
    CVWaitForRemoteStoreRuns();

    const auto now = copies();
    ASSERT_EQ(now.size(), 11u);
    for (const auto& copy : now) EXPECT_NE(copy->headerData.find("X-Corvane:"), std::string::npos) << copy->uid;
    EXPECT_TRUE(ns::contentsOfDirectory(updates()).empty());
    EXPECT_TRUE(ns::contentsOfDirectory(deletions()).empty());
}

}  // namespace

namespace {

// The host library's row follows the new UID from 10.12 on; 10.11 only notes the appended UID.
class ReappendReleaseTest : public ReappendTest, public testing::WithParamInterface<const char*> {
protected:
    std::string release() const override { return GetParam(); }
};

TEST_P(ReappendReleaseTest, TheLibraryRowMovesToTheNewUidFromTenTwelveOnAndTenElevenSparesItFromCompaction) {
    const bool moves = std::string(GetParam()) >= "10.12";
    const std::string mailFolder = system_->home + "/Library/Mail/V5";
    const std::string index = mail::envelopeIndexPath(mailFolder + "/MailData");
    ASSERT_TRUE(mail::createEnvelopeIndex(index, std::string(remotetest::kUUID)));
    mail::LibraryDatabase::setMailFolder(mailFolder);
    auto message = serverMessage(1, "rows", 0x1, {"\\Seen"});
    const std::string oldUid = message->remoteID();
    ASSERT_TRUE(cvtest::sqliteRows(index, "INSERT INTO imap_messages (message, uid) VALUES (1, " + oldUid + ")",
                                   SQLITE_OPEN_READWRITE)
                    .empty());

    run({message});
    mail::LibraryDatabase::setMailFolder("");

    const auto after = copies();
    ASSERT_EQ(after.size(), 1u);
    const std::string newUid = std::to_string(after[0]->uid);
    EXPECT_EQ(message->remoteID(), newUid);
    EXPECT_EQ(cvtest::sqliteRows(index, "SELECT uid FROM imap_messages WHERE message = 1", SQLITE_OPEN_READONLY),
              (std::vector<std::vector<std::string>>{{moves ? newUid : oldUid}}));
    EXPECT_EQ(objc::send<std::vector<uint32_t>>(box_.store, "cvAppendedUids"), (std::vector<uint32_t>{after[0]->uid}));
    EXPECT_EQ(objc::send<std::vector<uint32_t>>(box_.store, "cvObsoletedUids"),
              moves ? std::vector<uint32_t>{static_cast<uint32_t>(std::stoul(oldUid))} : std::vector<uint32_t>{});

    // The host's compaction of messages spares the re-appended one on 10.11 and forgets it there;
    // from 10.12 the library already has its new UID, and the store's compaction passes through.
    auto other = this->message(box_, 2, "77");
    mail::clearCompactedMailboxPaths();
    objc::send(box_.store, "compactMessages:", mail::MessageList{message, other});
    const mail::MessageList reached =
        moves ? mail::MessageList{message, other} : mail::MessageList{mail::MessageRef(other)};
    EXPECT_EQ(mail::compactedMessages(), reached);
    EXPECT_EQ(objc::send<mail::MessageRef>(box_.store, "cvMessageForAppendedUid:", newUid) != nullptr, moves);
    objc::send(box_.store, "compactMailbox:", box_.mailbox);
    EXPECT_EQ(mail::compactedMailboxPaths(), std::vector<std::string>{box_.mailbox->fullPath()});
    mail::clearCompactedMailboxPaths();
}

INSTANTIATE_TEST_SUITE_P(Releases, ReappendReleaseTest, testing::Values("10.11.6", "10.12.6"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, 5) == "10.11" ? std::string("TenEleven")
                                                                                    : std::string("TenTwelve");
                         });

}  // namespace
