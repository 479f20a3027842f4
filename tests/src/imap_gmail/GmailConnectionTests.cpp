// The connection hooks on a Gmail-like server: Gmail ids and labels of each FETCH line reach that
// message's result through the thread's dictionary, and CLOSE stays off the wire under the test
// switch.
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Thread.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPSync.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/remotesync/CVIMAPSyncHooks.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/imap-peers/GmailPeer.h"

namespace {

using mail::IMAPConnection;

// The storage of the peer: two messages in INBOX, with labels as Gmail keeps them.
const char* kStorage = R"({
  "INBOX": {"messages": [
    {"raw": "Subject: one\r\n\r\none", "X-GM-LABELS": ["\\Important", "Work Stuff"]},
    {"raw": "Subject: two\r\n\r\ntwo", "X-GM-LABELS": ["Personal"]}
  ]},
  "": {"separator": "/", "folders": {"[Gmail]": {"flags": ["\\Noselect"], "folders": {
    "All Mail": {"special-use": "\\All"}}}}}
})";

// The account is a stub built at run time that answers three selectors. The static local registers
// the class once per process, however many tests ask for it.
objc::Class gmailAccountClass() {
    static objc::Class cls = objc::ClassBuilder("CVTestGmailAccount", "NSObject")
                                 .method("isGmailAccount", [](objc::Object*) { return true; })
                                 .method("cvIsGmailAccount", [](objc::Object*) { return true; })
                                 .method("displayName", [](objc::Object*) { return std::string("Gmail"); })
                                 .registerClass();
    return cls;
}

// The recording class stays registered after a test ends, so its method reaches the current test's
// vector through this pointer. It is null outside a test, and then nothing is recorded.
std::vector<std::string>* gWrites = nullptr;

// A connection subclass that notes the bytes of a write and passes them on unchanged. Recording
// comes before sending, so a write that fails is noted too.
objc::Class recordingConnectionClass() {
    static objc::Class cls =
        objc::ClassBuilder("CVTestGmailRecordingConnection", IMAPConnection::cls())
            .instancesAre<IMAPConnection>()
            .method("_writeData:dontLogBytesInRange:error:",
                    [](IMAPConnection* self, std::string data, mail::IMAPByteRange range, ns::Error* error) {
                        if (gWrites) gWrites->push_back(data);
                        // Super is resolved from this class by name. Resolving it from the
                        // object's own class would find this same method again in a further
                        // subclass and recurse without end.
                        return objc::sendSuper<bool>(objc::objc_getClass("CVTestGmailRecordingConnection"), self,
                                                     "_writeData:dontLogBytesInRange:error:", data, range, error);
                    })
            .registerClass();
    return cls;
}

class GmailTest : public remotetest::RemoteSyncTest {
protected:
    void SetUp() override {
        RemoteSyncTest::SetUp();
        // This has to precede recordingConnectionClass(), which derives its class from the
        // registered connection class.
        mail::registerIMAPConnectionClasses();
        if (!peer_.started()) CV_PEER_MISSING(peer_.whyNot());
        gWrites = &writes_;
        auto& defaults = CVDefaults::sharedDefaults();
        // The shared defaults outlive the test, so TearDown puts this value and the test switch
        // back.
        defaults.setVolatileDefault(ns::Value(int64_t{1}), "gmailLabelPolicy");
        connection_ = IMAPConnection::make(objc::class_createInstance(gmailAccountClass()), recordingConnectionClass());
        ns::Error error;
        ASSERT_TRUE(connection_->connectAndLogin({.host = "127.0.0.1",
                                                  .port = peer_.port(),
                                                  .user = peer_.user(),
                                                  .password = peer_.password(),
                                                  .displayName = "Gmail"},
                                                 &error))
            << error.message;
        ASSERT_TRUE(connection_->select("INBOX", &error)) << error.message;
    }
    void TearDown() override {
        // Cleared before the logout, so its bytes are not recorded and no pointer to writes_
        // outlives the fixture.
        gWrites = nullptr;
        if (connection_) connection_->logout();
        auto& defaults = CVDefaults::sharedDefaults();
        defaults.setVolatileDefault(ns::Value(false), "triggerBug717");
        defaults.setVolatileDefault(ns::Value(int64_t{0}), "gmailLabelPolicy");
        RemoteSyncTest::TearDown();
    }

    cvtest::GmailPeer peer_{kStorage};
    std::shared_ptr<IMAPConnection> connection_;
    std::vector<std::string> writes_;
};

// What the thread's dictionary held at the moment a result was initialised. An id of 0 means that
// the dictionary had none.
struct Seen {
    uint32_t uid = 0;
    int64_t id = 0;
    std::vector<std::string> labels;
};
std::vector<Seen>* gSeen = nullptr;

TEST_F(GmailTest, EachMessagesResultGetsTheGmailIdAndLabelsOfItsOwnLine) {
    std::vector<Seen> seen;
    gSeen = &seen;
    objc::Method init =
        objc::class_getOwnMethod(mail::IMAPFetchResult::cls(), objc::sel_registerName("initWithConnection:"));
    // The replacement stands in for the initialiser without calling it, and copies the thread's
    // Gmail entries as they are at that moment. It reads the result's uid as well, so the uid must
    // be set before the initialiser is sent.
    objc::IMP before = objc::method_setImplementation(
        init, objc::imp([](mail::IMAPFetchResult* self, std::shared_ptr<objc::Object>) {
            auto& thread = ns::Thread::current().threadDictionary();
            Seen s{self->uid, thread.count("GMailMsgIdNumber") ? thread["GMailMsgIdNumber"].asInteger() : 0, {}};
            if (thread.count("GMailLabels"))
                for (const auto& label : thread["GMailLabels"].asArray()) s.labels.push_back(label.asString());
            if (gSeen) gSeen->push_back(s);
            return true;
        }));
    // An ASSERT returns from the test early, so the initialiser is put back by a destructor. This
    // object is declared after the vector and is destroyed before it, which clears gSeen while the
    // vector still exists.
    struct Restore {
        objc::Method init;
        objc::IMP before;
        ~Restore() {
            objc::method_setImplementation(init, before);
            gSeen = nullptr;
        }
    } restore{init, before};
    // Without a literal, and with the header's literal before the Gmail items (the line after it
    // carries them).
    for (const mail::IMAPFetchItems& items : {mail::IMAPFetchItems{.uid = true, .flags = true, .gmail = true},
                                              mail::IMAPFetchItems{.uid = true, .header = true, .gmail = true}}) {
        SCOPED_TRACE(items.header ? "after a literal" : "one line");
        seen.clear();
        ns::Error error;
        auto results = connection_->uidFetch({}, items, &error);
        ASSERT_TRUE(results) << error.message;
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_NE(seen[0].id, 0);
        // The storage gives no Gmail ids, so the test compares the two. If the first line's id
        // were carried over to the second, the difference would be 0 instead of 1.
        EXPECT_EQ(seen[1].id, seen[0].id + 1);
        // A system label arrives quoted, with its two backslashes as sent; a label with a space unquoted.
        EXPECT_EQ(seen[0].labels, (std::vector<std::string>{"\\\\Important", "Work Stuff", "\\\\Inbox"}));
        // Nothing of message one's list appears here, so the labels are replaced from line to line
        // and do not pile up.
        EXPECT_EQ(seen[1].labels, (std::vector<std::string>{"Personal", "\\\\Inbox"}));
        EXPECT_EQ(seen[0].uid, (*results)[0]->uid);
        EXPECT_EQ(seen[1].uid, (*results)[1]->uid);
        if (items.header) {
            EXPECT_NE((*results)[0]->headerData.find("Subject: one"), std::string::npos);
        }
    }

    // Thread state does not leak into a later line without the items.
    ASSERT_TRUE(connection_->noop());
    EXPECT_EQ(ns::Thread::current().threadDictionary().count("GMailMsgIdNumber"), 0u);
}

TEST_F(GmailTest, CloseStaysOffTheWireOnGmailUnderTheTestSwitch) {
    auto close = objc::class_createInstance(objc::objc_getClass("IMAPCloseCommand"));
    auto& defaults = CVDefaults::sharedDefaults();
    // The suppressed pass comes first because a CLOSE that is really sent ends the selected state,
    // and the command needs a selected mailbox.
    for (bool suppressed : {true, false}) {
        defaults.setVolatileDefault(ns::Value(suppressed), "triggerBug717");
        writes_.clear();
        // The command reports success in both passes, so a caller cannot tell that nothing was
        // sent.
        EXPECT_TRUE(objc::send<bool>(close, "executeOnConnection:", std::shared_ptr<objc::Object>(connection_)))
            << connection_->lastResponseText();
        bool sent = false;
        // The leading space matches the command word after its tag.
        for (const auto& w : writes_) sent |= w.find(" CLOSE") != std::string::npos;
        EXPECT_EQ(sent, !suppressed);
    }
}

// A skeleton sync of a Gmail mailbox asks for the Gmail items once in its one FETCH, and each result
// takes its own message's id and labels.
TEST_F(GmailTest, ASkeletonSyncCarriesEachMessagesGmailIdAndLabelsToItsResult) {
    auto account = objc::send<std::shared_ptr<objc::Object>>(connection_, "account");
    auto task = mail::makeMailboxSyncTask(account, "INBOX", nullptr, connection_);
    // Both UIDs are put in by hand, so the next operation the task gives out is the skeleton fetch
    // for them.
    objc::send(task, "_setUidsNeedingSkeletons:", mail::UIDSet{1, 2});
    int64_t priority = 0;
    auto operation = objc::send<std::shared_ptr<objc::Object>>(
        task, "_nextNetworkPriorityAndOperation:reservedNetworkPriority:", &priority, int64_t{0});
    ASSERT_TRUE(operation);
    writes_.clear();
    // Sent directly, main runs on this thread. Its responses can be read as soon as it returns,
    // and the thread flag checked at the end is the one it used.
    objc::send(operation, "main");
    const auto results = objc::send<mail::FetchResults>(operation, "fetchResponses");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[0]->gmailMessageID, 0u);
    EXPECT_EQ(results[1]->gmailMessageID, results[0]->gmailMessageID + 1);
    EXPECT_EQ(objc::send<std::vector<std::string>>(results[1], "_CVGMailLabels"),
              (std::vector<std::string>{"Personal", "\\\\Inbox"}));
    EXPECT_NE(results[0]->headerData.find("Subject: one"), std::string::npos);
    std::string fetch;
    for (const auto& w : writes_)
        if (w.find("FETCH") != std::string::npos) fetch += w;
    size_t ids = 0;
    // Two messages are fetched but the item name may occur once. A second FETCH, or the same item
    // added twice to one command, would raise the count.
    for (size_t at = fetch.find("X-GM-MSGID"); at != std::string::npos; at = fetch.find("X-GM-MSGID", at + 1)) ++ids;
    EXPECT_EQ(ids, 1u) << fetch;
    EXPECT_NE(fetch.find("x-corvane"), std::string::npos) << fetch;
    // The flag belongs to the thread, so if it stayed up it would still be set for later work on
    // this thread.
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVFetchGmailDataThreadFlag));
}

}  // namespace
