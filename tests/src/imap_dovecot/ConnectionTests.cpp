// The host's IMAP connection and the plug-in's connection hooks against a Dovecot server started by
// the test on loopback.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/foundation/PropertyList.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/ServerAccounts.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/remotesync/CVIMAPConnectionHooks.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/imap-peers/DovecotPeer.h"

namespace {

using mail::IMAPConnection;
using mail::IMAPConnectionRef;

std::string rfc822(const std::string& subject, const std::string& id) {
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
           "@example.org>\r\n\r\nBody of " + subject + "\r\n";
}

// What the test sees of the transport: the writes with their marked range, and, per fetch result,
// the line read last on the thread when the result was made.
struct Seen {
    // The range counts bytes within the string beside it, so substr(location, length) gives the
    // marked part.
    std::vector<std::pair<std::string, mail::IMAPByteRange>> writes;
    // Pairs of UID and line in the order the results were made, which the tests index by position.
    std::vector<std::pair<uint32_t, std::string>> resultLines;
};
// The hooks capture nothing, so this pointer is their only way to the running test's record. It is
// null outside a test, and each use checks it first.
Seen* gSeen = nullptr;

// A connection class that records and then passes everything to the real one. The static registers
// it once per process, however many tests ask for it. Both overrides return what the superclass
// returned, so a connection of this class behaves as a plain one does.
objc::Class recordingConnectionClass() {
    static objc::Class cls =
        objc::ClassBuilder("CVTestRecordingIMAPConnection", IMAPConnection::cls())
            .instancesAre<IMAPConnection>()
            .method("_writeData:dontLogBytesInRange:error:",
                    [](IMAPConnection* self, std::string data, mail::IMAPByteRange range, ns::Error* error) {
                        // Recorded before it is sent, so a write that then fails is in the list
                        // too.
                        if (gSeen) gSeen->writes.emplace_back(data, range);
                        // The superclass is looked up from this class by name, not from the
                        // object's own class. Otherwise a subclass of this one would come back
                        // here without end.
                        return objc::sendSuper<bool>(objc::objc_getClass("CVTestRecordingIMAPConnection"), self,
                                                     "_writeData:dontLogBytesInRange:error:", data, range, error);
                    })
            .method("_readLineIntoData:error:",
                    [](IMAPConnection* self, std::string* data, ns::Error* error) {
                        const bool ok = objc::sendSuper<bool>(objc::objc_getClass("CVTestRecordingIMAPConnection"),
                                                              self, "_readLineIntoData:error:", data, error);
                        // Each line replaces the one before it, so the entry holds just the
                        // latest. A failed read leaves the earlier line in place. The dictionary
                        // belongs to the reading thread, so only code on that thread finds the
                        // line.
                        if (ok) ns::Thread::current().threadDictionary()["cvtest.line"] = ns::Value(*data);
                        return ok;
                    })
            .registerClass();
    return cls;
}

// Each test gets a fresh fixture, and with it its own server, record and list of connections.
// Connections made through connect() are logged out at the end without the test doing it.
class DovecotTest : public remotetest::RemoteSyncTest {
protected:
    void SetUp() override {
        RemoteSyncTest::SetUp();
        mail::registerIMAPConnectionClasses();
        if (!peer_.started()) CV_PEER_MISSING(peer_.whyNot());
        gSeen = &seen_;
    }
    // The record is unhooked before the logouts, so their traffic is not recorded and no hook can
    // reach seen_ once the fixture is gone.
    void TearDown() override {
        gSeen = nullptr;
        for (auto& connection : connections_) connection->logout();
        // These settings live in a shared object that outlasts the fixture. Both are switched off
        // whether or not the test set them, so the next test starts from the plain behaviour.
        auto& defaults = CVDefaults::sharedDefaults();
        for (const char* key : {"logIMAPTraffic", "mimicNoUIDPlus"}) defaults.setVolatileDefault(ns::Value(false), key);
        RemoteSyncTest::TearDown();
    }

    // A null class gives a plain connection. A failed login is reported with the server's log but
    // does not end the test, and the connection is returned all the same. The display name "Work"
    // is what the traffic log test finds in its lines.
    IMAPConnectionRef connect(objc::Class cls = nullptr) {
        auto connection = IMAPConnection::make(nullptr, cls);
        ns::Error error;
        const bool ok = connection->connectAndLogin({.host = "127.0.0.1",
                                                     .port = peer_.port(),
                                                     .user = peer_.user(),
                                                     .password = peer_.password(),
                                                     .displayName = "Work"},
                                                    &error);
        EXPECT_TRUE(ok) << error.message << "\n" << peer_.log();
        connections_.push_back(connection);
        return connection;
    }

    // INBOX with `count` messages appended by a second connection; the first connection selects it.
    IMAPConnectionRef withInbox(int count, objc::Class cls = nullptr) {
        // Always a plain connection, so with a recording class the writes of the filling stay out
        // of the record.
        auto filler = connect();
        // Counting from 1 gives message i the subject m<i>, the id id<i> and the date 1700000000 +
        // i. Later tests compute their expected values from this.
        for (int i = 1; i <= count; ++i)
            EXPECT_TRUE(filler->append("INBOX", rfc822("m" + std::to_string(i), "id" + std::to_string(i)), {"\\Seen"},
                                       1700000000 + i));
        // Made after the appends, so its SELECT already finds every message.
        auto connection = connect(cls);
        EXPECT_TRUE(connection->select("INBOX"));
        // An empty set asks for all messages. The tests read syncStateUIDs() straight after this
        // and expect one UID for each message.
        EXPECT_TRUE(connection->uidFetch({}, {.uid = true}));
        return connection;
    }

    // Declared first and so destroyed last: the connections below are released while the server
    // object still exists.
    cvtest::DovecotPeer peer_;
    Seen seen_;
    std::vector<IMAPConnectionRef> connections_;
};

// The setting is on before the connection is made, so the login itself falls under the check for
// the password.
TEST_F(DovecotTest, TheTrafficLogNumbersBothDirectionsWithOneCounterAndNeverHoldsThePassword) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "logIMAPTraffic");
    auto connection = connect(recordingConnectionClass());
    ASSERT_TRUE(connection->select("INBOX"));
    ASSERT_TRUE(connection->noop());

    // The LOGIN write marks exactly the password.
    bool sawLogin = false;
    // The write hook sees every command, so only the LOGIN is compared. Without sawLogin the loop
    // would also pass if no LOGIN had been written.
    for (const auto& [data, range] : seen_.writes) {
        if (data.find(" LOGIN ") == std::string::npos) continue;
        sawLogin = true;
        EXPECT_EQ(data.substr(range.location, range.length), peer_.password());
    }
    EXPECT_TRUE(sawLogin);

    // Both forms, numbered by one counter: each line's number is the one before it plus one.
    std::vector<unsigned long> numbers;
    bool write = false, read = false;
    for (const std::string& line : ns::SystemLog::capturedLines()) {
        // Checked on every captured line, before those that are not traffic are passed over.
        EXPECT_EQ(line.find(peer_.password()), std::string::npos) << line;
        // The number stands before " Mail(0x" in a write and before " Work -> Mail(0x" in a read.
        // For "41 Work -> Mail(0x" the first search stops after the arrow, so the second moves
        // back to the space behind 41.
        size_t at = line.find(" Mail(0x");
        const bool isRead = line.find(" Work -> Mail(0x") != std::string::npos;
        if (isRead) at = line.find(" Work -> Mail(0x");
        if (at == std::string::npos) continue;
        // Walks back over the digits: for 41 it takes two steps and stoul gets "41". With no digit
        // there stoul throws, which fails the test.
        size_t start = at;
        while (start > 0 && isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
        numbers.push_back(std::stoul(line.substr(start, at - start)));
        if (!isRead && line.find(") -> Work: <INBOX> ") != std::string::npos && line.find(" NOOP") != std::string::npos)
            write = true;
        if (isRead && line.find("): <INBOX> ") != std::string::npos && line.find(" OK ") != std::string::npos)
            read = true;
    }
    EXPECT_TRUE(write);
    EXPECT_TRUE(read);
    // SELECT and NOOP alone give two writes and at least two answers. The bound keeps the loop
    // below from passing on an almost empty log.
    ASSERT_GE(numbers.size(), 4u);
    // Two separate counters would show as a repeat or a gap, such as 5, 5 or 5, 7.
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
}

// The read hook leaves each line in the thread's dictionary, and a replaced initialiser picks it
// up as each result is made. That shows that a result is made on the reading thread, right after
// its own last line and before the next result's first.
TEST_F(DovecotTest, EachFetchResultsInitSeesWhatItsOwnLinesReadHookLeft) {
    auto connection = withInbox(3, recordingConnectionClass());
    objc::Method init =
        objc::class_getOwnMethod(mail::IMAPFetchResult::cls(), objc::sel_registerName("initWithConnection:"));
    ASSERT_NE(init, nullptr);
    // The swap holds for every fetch result in the process until it is undone. It comes after
    // withInbox, whose own fetch would otherwise add three more entries.
    objc::IMP before = objc::method_setImplementation(
        init, objc::imp([](mail::IMAPFetchResult* self, std::shared_ptr<objc::Object>) {
            auto& thread = ns::Thread::current().threadDictionary();
            // The result already has its UID when the initialiser runs, so the line can be matched
            // to it.
            if (gSeen && thread.count("cvtest.line"))
                gSeen->resultLines.emplace_back(self->uid, thread["cvtest.line"].asString());
            return true;
        }));
    auto lines = connection->uidFetch({}, {.uid = true, .flags = true, .internalDate = true});
    auto literals = connection->uidFetch({}, {.uid = true, .size = true, .headerFields = {"Subject"}});
    // Put back before the first assertion on the results, since a failed ASSERT leaves the
    // function at once and would leave the replacement in place for later tests.
    objc::method_setImplementation(init, before);
    ASSERT_TRUE(lines && literals);
    ASSERT_EQ(lines->size(), 3u);
    ASSERT_EQ(literals->size(), 3u);
    // Three results from each of the two fetches: entries 0 to 2 belong to the first, 3 to 5 to
    // the second.
    ASSERT_EQ(seen_.resultLines.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        const auto& [uid, line] = seen_.resultLines[i];
        EXPECT_EQ(uid, (*lines)[i]->uid);
        EXPECT_NE(line.find("FETCH (UID " + std::to_string(uid) + " "), std::string::npos) << line;
        // Index 0 is message 1, appended with 1700000001.
        EXPECT_EQ((*lines)[i]->internalDate, 1700000001 + static_cast<int64_t>(i));
        const auto& flags = (*lines)[i]->flags;
        EXPECT_NE(std::find(flags.begin(), flags.end(), "\\Seen"), flags.end());
        // A subject travels as a literal: the line that closes the message is the one read last.
        const auto& literal = *(*literals)[i];
        EXPECT_NE(literal.headerData.find("Subject: m" + std::to_string(i + 1)), std::string::npos);
        EXPECT_GT(literal.size, 0u);
        // The line with FETCH comes before the literal. Finding it here would mean the result was
        // made before its message was read to the end.
        EXPECT_EQ(seen_.resultLines[3 + i].second.find("FETCH"), std::string::npos) << seen_.resultLines[3 + i].second;
    }
}

TEST_F(DovecotTest, TheSystemsOwnAppendAndExpungeDoNotMoveTheHostsMessageCount) {
    auto connection = withInbox(2);
    const std::vector<uint32_t> before = connection->syncStateUIDs();
    ASSERT_EQ(before.size(), 2u);

    // Own APPEND: EXISTS 3 is recorded as 2.
    auto own = objc::createInstance<mail::IMAPCommand>(mail::IMAPCommand::cls());
    // The mark sits on the command object, so it must be set before the command is passed to the
    // connection.
    CVMarkOwnIMAPCommand(own.get(), CVOwnCommand::Append);
    auto appended = connection->append("INBOX", rfc822("again", "id1"), {"\\Seen"}, 1700000001, own);
    ASSERT_TRUE(appended);
    ASSERT_NE(*appended, 0u);  // APPENDUID
    // The server now holds three messages, while the connection still knows the two it had.
    EXPECT_EQ(connection->syncStateUIDs(), before);

    // A host APPEND grows the count as usual.
    ASSERT_TRUE(connection->append("INBOX", rfc822("host", "id9"), {}, 1700000009));
    // Two from the filling, one own and one from the host: the count catches up with the own
    // message here.
    EXPECT_EQ(connection->messageCount(), 4u);

    // Own UID EXPUNGE of the first message: its number leaves the state once, nothing else does.
    ASSERT_TRUE(connection->uidFetch({}, {.uid = true}));
    const std::vector<uint32_t> four = connection->syncStateUIDs();
    ASSERT_EQ(four.size(), 4u);
    // UID EXPUNGE removes only messages that carry \Deleted, so the flag has to be stored first.
    ASSERT_TRUE(connection->uidStoreFlags({four[0]}, true, {"\\Deleted"}));
    auto expunge = objc::createInstance<mail::IMAPCommand>(mail::IMAPCommand::cls());
    // For an expunge the mark also names the UIDs.
    CVMarkOwnIMAPCommand(expunge.get(), CVOwnCommand::Expunge, {four[0]});
    ASSERT_TRUE(connection->uidExpunge({four[0]}, expunge));
    EXPECT_EQ(connection->syncStateUIDs(), (std::vector<uint32_t>{four[1], four[2], four[3]}));
}

// The flag and the expunge written together remove exactly their set (a UID of it already gone
// elsewhere included), the own expunge's numbers leave the state once, and an empty set, which
// would stand for every message, is refused.
TEST_F(DovecotTest, DeletedFlagAndExpungeSentTogetherRemoveExactlyTheirSet) {
    auto connection = withInbox(5);
    const std::vector<uint32_t> uids = connection->syncStateUIDs();
    ASSERT_EQ(uids.size(), 5u);
    auto other = connect();
    ASSERT_TRUE(other->select("INBOX"));
    ASSERT_TRUE(other->uidStoreFlags({uids[3]}, true, {"\\Deleted"}));
    ASSERT_TRUE(other->uidExpunge({uids[3]}));
    // The NOOP gives the server the chance to report the other session's expunge, so uids[3] is
    // already gone here when the set below still names it.
    ASSERT_TRUE(connection->noop());

    auto expunge = objc::createInstance<mail::IMAPCommand>(mail::IMAPCommand::cls());
    // Of five messages the set names four, one of them already removed, so just uids[1] may
    // remain.
    const mail::UIDSet set{uids[0], uids[2], uids[3], uids[4]};
    CVMarkOwnIMAPCommand(expunge.get(), CVOwnCommand::Expunge, set);
    ns::Error error;
    ASSERT_TRUE(connection->uidDeleteAndExpunge(set, expunge, &error)) << error.message;
    EXPECT_EQ(connection->syncStateUIDs(), (std::vector<uint32_t>{uids[1]}));
    ASSERT_TRUE(other->noop());  // the other session learns of the expunges
    auto left = other->uidFetch({}, {.uid = true, .flags = true});
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0]->uid, uids[1]);
    // The surviving message must not have been flagged either, as a later expunge would then take
    // it.
    EXPECT_EQ(std::count((*left)[0]->flags.begin(), (*left)[0]->flags.end(), "\\Deleted"), 0);

    // The refusal costs nothing: the connection stays up, and the other session still finds its
    // one message.
    EXPECT_FALSE(connection->uidDeleteAndExpunge({}, nullptr, &error));
    EXPECT_FALSE(error.message.empty());
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(other->uidFetch({}, {.uid = true})->size(), 1u);
}

TEST_F(DovecotTest, UnderQResyncTheOwnExpungesVanishedUIDsLeaveTheStateOnce) {
    auto connection = connect();
    // ENABLE has to come before a mailbox is selected, so this test fills INBOX itself instead of
    // using withInbox. From then on the server reports expunges as VANISHED with UIDs, not as
    // EXPUNGE with sequence numbers.
    ASSERT_TRUE(connection->enableQResync());
    auto filler = connect();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(filler->append("INBOX", rfc822("v" + std::to_string(i), "v"), {}, 0));
    ASSERT_TRUE(connection->select("INBOX"));
    ASSERT_TRUE(connection->uidFetch({}, {.uid = true}));
    const std::vector<uint32_t> uids = connection->syncStateUIDs();
    ASSERT_EQ(uids.size(), 3u);
    // The middle message, so a removal that took a neighbour by mistake would show on either side.
    ASSERT_TRUE(connection->uidStoreFlags({uids[1]}, true, {"\\Deleted"}));
    auto expunge = objc::createInstance<mail::IMAPCommand>(mail::IMAPCommand::cls());
    CVMarkOwnIMAPCommand(expunge.get(), CVOwnCommand::Expunge, {uids[1]});
    ASSERT_TRUE(connection->uidExpunge({uids[1]}, expunge));
    EXPECT_EQ(connection->syncStateUIDs(), (std::vector<uint32_t>{uids[0], uids[2]}));
}

TEST_F(DovecotTest, TheUIDPlusTestModeHidesTheCapabilityAndTheOwnAppendsNewUID) {
    // Set before connecting, so it already holds when the capabilities are learned.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "mimicNoUIDPlus");
    auto connection = connect();
    EXPECT_FALSE(connection->hasCapability("UIDPLUS"));
    // A second capability shows that just the one is hidden, not the whole list.
    EXPECT_TRUE(connection->hasCapability("CONDSTORE"));
    ASSERT_TRUE(connection->select("INBOX"));
    auto own = objc::createInstance<mail::IMAPCommand>(mail::IMAPCommand::cls());
    CVMarkOwnIMAPCommand(own.get(), CVOwnCommand::Append);
    auto uid = connection->append("INBOX", rfc822("x", "x"), {}, 0, own);
    ASSERT_TRUE(uid);
    // A result holding 0 means the message was stored but its UID is not known. A failed append
    // gives an empty result instead.
    EXPECT_EQ(*uid, 0u);
    // The host's own APPEND keeps its APPENDUID.
    auto hostUID = connection->append("INBOX", rfc822("y", "y"), {}, 0);
    ASSERT_TRUE(hostUID);
    EXPECT_NE(*hostUID, 0u);
}

// APPENDs sent together: each gets its own outcome in order (a refused one fails alone), the
// copies carry their flags and dates (a name no flag can have is left out), and a mailbox name
// that needs quoting reaches its mailbox.
TEST_F(DovecotTest, AppendsSentTogetherAnswerEachInOrder) {
    auto connection = withInbox(1);
    // With LITERAL+ a client sends a literal without waiting for the server's go-ahead, which is
    // what lets several APPENDs go out together.
    ASSERT_TRUE(connection->hasCapability("LITERAL+"));
    ASSERT_TRUE(connection->sendCommandText("CREATE \"Q box\""));
    // The entries below hold pointers to these strings, so the strings must outlive the call.
    const std::string first = rfc822("one", "p1"), second = rfc822("two", "p2");
    const std::string empty;
    auto own = objc::createInstance<mail::IMAPCommand>(mail::IMAPCommand::cls());
    CVMarkOwnIMAPCommand(own.get(), CVOwnCommand::Append);
    std::vector<ns::Error> errors;
    const auto uids = connection->appendAll(
        "INBOX",
        {{.data = &first, .flags = {"\\Seen", "$Junk", "bad flag"}, .internalDate = 1700000100, .command = own},
         {.data = &empty},
         {.data = &second, .flags = {"\\Flagged"}, .internalDate = 1700000200}},
        &errors);
    ASSERT_EQ(uids.size(), 3u);
    ASSERT_TRUE(uids[0] && uids[2]);
    EXPECT_FALSE(uids[1]) << "an empty message is refused";
    EXPECT_FALSE(errors[1].message.empty());
    // The refused message takes no UID, so the two stored ones are neighbours: if the first gets
    // 2, the second gets 3.
    EXPECT_EQ(*uids[2], *uids[0] + 1);
    EXPECT_TRUE(connection->isConnected());
    auto results = connection->uidFetch({*uids[0], *uids[2]}, {.uid = true, .flags = true, .internalDate = true});
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 2u);
    // The server adds "\\Recent" for a mailbox this connection has selected.
    auto flags = [](std::vector<std::string> names) {
        // Taken out so that the comparisons below can be exact, and a missing or additional flag
        // fails them.
        std::erase(names, "\\Recent");
        return names;
    };
    EXPECT_EQ(flags((*results)[0]->flags), (std::vector<std::string>{"\\Seen", "$Junk"}));
    EXPECT_EQ((*results)[0]->internalDate, 1700000100);
    EXPECT_EQ(flags((*results)[1]->flags), (std::vector<std::string>{"\\Flagged"}));
    EXPECT_EQ((*results)[1]->internalDate, 1700000200);
    // The name is passed bare, though the CREATE above had to quote it by hand.
    const auto quoted = connection->appendAll("Q box", {{.data = &first}, {.data = &second}});
    EXPECT_TRUE(quoted.at(0) && quoted.at(1));
}

// APPENDs written ahead of their answers: a command run before finishAppends gets only its own
// answer (the APPENDs' are read first and kept), and finishAppends gives each outcome in order
// either way.
TEST_F(DovecotTest, AppendsWrittenAheadKeepTheirAnswersWhenAnotherCommandRunsFirst) {
    auto connection = withInbox(1);
    ASSERT_TRUE(connection->hasCapability("LITERAL+"));
    const std::string first = rfc822("one", "p1"), second = rfc822("two", "p2"), empty;
    // Both rounds use the same connection, so the second also shows that the first left no unread
    // answer behind.
    for (const bool commandBetween : {false, true}) {
        SCOPED_TRACE(commandBetween ? "a FETCH before the answers are asked for" : "the answers asked for at once");
        // Returns with the answers still outstanding. The pending value has to go to finishAppends
        // to get them.
        auto pending = connection->sendAppends("INBOX", {{.data = &first}, {.data = &empty}, {.data = &second}});
        std::optional<std::vector<mail::FetchResultRef>> between;
        if (commandBetween) between = connection->uidFetch({}, {.uid = true});
        std::vector<ns::Error> errors;
        const auto uids = connection->finishAppends(pending, &errors);
        ASSERT_EQ(uids.size(), 3u);
        ASSERT_TRUE(uids[0] && uids[2]);
        EXPECT_FALSE(uids[1]) << "an empty message is refused";
        EXPECT_FALSE(errors.at(1).message.empty());
        EXPECT_EQ(*uids[2], *uids[0] + 1);
        EXPECT_TRUE(connection->isConnected());
        if (commandBetween) {
            ASSERT_TRUE(between);
            ASSERT_FALSE(between->empty());
            EXPECT_EQ(between->back()->uid, *uids[2]) << "the FETCH runs after the APPENDs were stored";
        }
        // An answer still unread would be taken for the NOOP's, so its success shows that commands
        // and answers are in step.
        EXPECT_TRUE(connection->noop());
    }
}

TEST_F(DovecotTest, ADroppedConnectionFailsTheCommandAndHandsNothingOn) {
    auto connection = withInbox(2);
    // The mailbox is already selected, so the loss first shows in the middle of a session, with
    // the next command.
    peer_.stop();
    ns::Error error;
    EXPECT_FALSE(connection->uidFetch({}, {.uid = true, .body = true}, &error));
    EXPECT_FALSE(error.message.empty());
    // The failed command also marks the connection as closed, and the NOOP after it fails too.
    // TearDown still logs this connection out, so logout() has to cope with a lost server.
    EXPECT_FALSE(connection->isConnected());
    EXPECT_FALSE(connection->noop());
}

TEST_F(DovecotTest, PlainIMAPIsOnlyMadeToLoopback) {
    // Made directly, since connect() expects the login to succeed.
    auto connection = IMAPConnection::make();
    ns::Error error;
    EXPECT_FALSE(connection->connectAndLogin({.host = "192.0.2.1", .port = 143, .user = "u", .password = "p"}, &error));
    // The host lies in a range reserved for documentation and would not answer anyway. The word in
    // the message tells a refusal by rule from a failed attempt to connect.
    EXPECT_NE(error.message.find("loopback"), std::string::npos) << error.message;
}

TEST_F(DovecotTest, TheHeaderSearchCarriesAValueWithQuotesAndSpacesAsAnArgument) {
    auto connection = withInbox(1);
    auto found = connection->uidSearchHeader("Message-ID", "<id1@example.org>");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);
    // Placed in the command as it stands, this value would read as search keys, and ALL would
    // match the one message. An empty result that still succeeds shows that it travelled as a
    // single string.
    auto none = connection->uidSearchHeader("Message-ID", "\"x\" OR ALL");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(DovecotTest, TheTaskManagersConnectReachesTheServerFromTheMainThreadAndFromAnother) {
    const std::string passwordFile = system_->home + "/work-password";
    const std::string accounts = system_->home + "/Accounts.plist";
    const ns::Dictionary entry = peer_.accountEntry(passwordFile);
    ASSERT_TRUE(ns::writePropertyListFile(accounts, ns::Value(ns::Array{ns::Value(entry)})));
    ASSERT_TRUE(mail::MFMailAccount::readAccounts(accounts));
    auto account = mail::MFMailAccount::mailAccounts().at(0);
    auto manager = mail::taskManagerOfAccount(account.get());
    ASSERT_TRUE(ns::Thread::isMainThread());
    EXPECT_TRUE(objc::send<bool>(manager, "connectToServer"));
    EXPECT_TRUE(objc::send<bool>(manager, "isConnected"));
    bool fromAnother = false;
    // Joined before the flag is read, so the two threads never touch it at the same time.
    std::thread([&] { fromAnother = objc::send<bool>(manager, "connectToServer"); }).join();
    EXPECT_TRUE(fromAnother);
    // A password file others may read is refused.
    chmod(passwordFile.c_str(), 0644);
    // The connection from before is still open. Logging out makes the next connectToServer log in
    // anew and so need the password file again.
    mail::accountConnection(account.get())->logout();
    EXPECT_FALSE(objc::send<bool>(manager, "connectToServer"));
    // The account list is shared by the process. Reading a file that does not exist drops this
    // test's account from it.
    mail::MFMailAccount::readAccounts(system_->home + "/none.plist");
}

TEST_F(DovecotTest, AnAccountLetGoIsFreedWithItsOwnConnectionOnceNoSeparateConnectionWorksForIt) {
    const std::string accounts = system_->home + "/Accounts.plist";
    ASSERT_TRUE(ns::writePropertyListFile(
        accounts, ns::Value(ns::Array{ns::Value(peer_.accountEntry(system_->home + "/work-password"))})));
    ASSERT_TRUE(mail::MFMailAccount::readAccounts(accounts));
    // Weak references, so the test itself keeps neither the account nor its own connection alive
    // and can see when they go.
    std::weak_ptr<objc::Object> account = mail::MFMailAccount::mailAccounts().at(0);
    std::weak_ptr<IMAPConnection> own;
    std::shared_ptr<IMAPConnection> separate;
    {
        std::string why;
        // lock() keeps the account alive just until the end of the statement.
        auto connection = mail::connectedAccountConnection(account.lock().get(), &why);
        ASSERT_TRUE(connection) << why;
        EXPECT_EQ(objc::send<std::shared_ptr<objc::Object>>(connection, "account"), account.lock());
        // The strong reference ends with this block. After it, the test holds only the separate
        // connection.
        own = connection;
        separate = mail::separateAccountConnection(account.lock().get(), &why);
        ASSERT_TRUE(separate) << why;
    }
    // The list lets go of the account here, so whatever keeps it from now on is a connection.
    mail::MFMailAccount::readAccounts(system_->home + "/none.plist");
    // A separate connection still working for the account keeps it, and so its own connection.
    ASSERT_FALSE(account.expired());
    EXPECT_EQ(objc::send<std::shared_ptr<objc::Object>>(separate, "account"), account.lock());
    EXPECT_EQ(mail::accountConnection(account.lock().get()), own.lock());
    separate->logout();
    // The test's last strong reference goes, and with it the hold on the account. The own
    // connection also answers with its account, so both being gone shows that the two do not keep
    // each other alive.
    separate.reset();
    EXPECT_TRUE(account.expired());
    EXPECT_TRUE(own.expired());
}

}  // namespace
