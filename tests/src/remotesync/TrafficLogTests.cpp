// The IMAP traffic log: which lines are written, without the secret, numbered by one counter. The
// Exchange answers received piece by piece up to 10.10.
#include <fstream>

#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/ews/EWSSoap.h"
#include "platform/mail/ews/SOAPRequest.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/remotesync/CVIMAPTrafficLog.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/EWSPeer.h"

namespace {

using remotetest::RemoteSyncTest;

// Checks the traffic logs for IMAP and Exchange by feeding them lines and answers and reading back
// what reaches the captured system log. The IMAP tests take the settings filter, the masking of a
// secret, the numbered line format and the switches of a connection in turn. The Exchange tests
// run as release 10.10.5 and hand over an answer in pieces, first by direct message and then
// through a local peer. Settings and captured lines are shared between steps, so each case sets
// its own defaults, and the Exchange tests clear the capture before they count.
TEST_F(RemoteSyncTest, TheSettingsFilterLinesUnlessTheDirectionsSwitchIsOn) {
    struct Case {
        bool logAll;
        const char* server;
        const char* mailbox;
        bool logged;  // a line of "Work" in "INBOX"
    };
    auto& defaults = CVDefaults::sharedDefaults();
    // An empty server or mailbox filter lets everything through, and when both are given both must
    // match: "Home" with "INBOX" is refused for a line of "Work" in "INBOX", although the mailbox
    // fits.
    for (const Case& c : {Case{false, "", "", false}, Case{true, "", "", true}, Case{true, "Work", "", true},
                          Case{true, "Home", "", false}, Case{true, "", "INBOX", true},
                          Case{true, "Home", "INBOX", false}, Case{true, "Work", "INBOX", true}}) {
        // All three keys are rewritten on each turn, so no case inherits a filter from the one
        // before.
        defaults.setVolatileDefault(ns::Value(c.logAll), "logIMAPTraffic");
        defaults.setVolatileDefault(ns::Value(c.server), "logForIMAPServer");
        defaults.setVolatileDefault(ns::Value(c.mailbox), "logForIMAPMailbox");
        EXPECT_EQ(CVShouldLogIMAPTraffic(false, "Work", "INBOX"), c.logged) << c.logAll << c.server << c.mailbox;
        // The first argument overrides the settings: even the cases with logging off or a foreign
        // server must answer true here.
        EXPECT_TRUE(CVShouldLogIMAPTraffic(true, "Work", "INBOX"));
    }
}

TEST_F(RemoteSyncTest, LinesOfBothDirectionsShareOneCounterAndNeverHoldTheSecret) {
    const std::string login = "A1 LOGIN alice s3cr3t-pw\r\n";
    // The pair is an offset and a length, not two positions. Here the secret starts at 15, after
    // "A1 LOGIN alice ", and is 9 characters long.
    const std::string text =
        CVIMAPLoggableText(login, std::make_pair(login.find("s3cr3t"), std::string("s3cr3t-pw").size()));
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    // A length that runs past the end is cut to the text: 99 characters from offset 1 of "abc"
    // leave just "a".
    EXPECT_EQ(CVIMAPLoggableText("abc", std::make_pair(size_t{1}, size_t{99})), "a");
    // Only the address of this variable matters; it stands in for the connection.
    int connection = 0;
    const std::string written = CVLogIMAPTrafficLine({true, &connection, "Work", "INBOX"}, text);
    const std::string read = CVLogIMAPTrafficLine({false, &connection, "Work", ""}, "A1 OK\r\n");
    // std::stoul reads the leading digits and throws if there are none, so both lines have to
    // begin with their number.
    const unsigned long first = std::stoul(written), second = std::stoul(read);
    EXPECT_EQ(second, first + 1);
    EXPECT_NE(written.find(" Mail(0x"), std::string::npos);
    // A written line puts Mail before the arrow and the server after it, a read line the reverse.
    // The mailbox always has its angle brackets, so an empty name shows as <>.
    EXPECT_NE(written.find(") -> Work: <INBOX> A1 LOGIN alice "), std::string::npos) << written;
    EXPECT_NE(read.find(" Work -> Mail(0x"), std::string::npos);
    EXPECT_NE(read.find("): <> A1 OK"), std::string::npos) << read;
    for (const auto& line : ns::SystemLog::capturedLines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
}

TEST_F(RemoteSyncTest, AnAccountTracedByNameTurnsBothSwitchesOn) {
    static objc::Class connectionClass =
        objc::ClassBuilder("CVTestTrafficConnection", "NSObject")
            .method("account",
                    [](objc::Object* self) {
                        // Without an associated account the method answers null instead of
                        // failing.
                        return objc::associatedValue<std::shared_ptr<objc::Object>>(self, "account").value_or(nullptr);
                    })
            .registerClass();
    auto box = imapBox("INBOX");
    auto connection = objc::class_createInstance(connectionClass);
    objc::objc_setAssociatedObject(connection.get(), "account", std::shared_ptr<objc::Object>(box.account));
    EXPECT_FALSE(CVIMAPConnectionLogsReads(connection.get()));
    // Switching writes on must leave reads off; the two are separate until a trace asks for both.
    CVSetIMAPConnectionLogWrites(connection.get(), true);
    EXPECT_TRUE(CVIMAPConnectionLogsWrites(connection.get()));
    EXPECT_FALSE(CVIMAPConnectionLogsReads(connection.get()));
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(""), "traceAccountCommunication");
    // Only the default changed since reads were last refused, so the answer is worked out at each
    // call and not kept on the connection. Writes were already on and could not show the effect.
    EXPECT_TRUE(CVIMAPConnectionLogsReads(connection.get())) << "the account's display name is traced";
}

// Up to 10.10, launched with the traffic log asked for.
class TenTenTrafficTest : public RemoteSyncTest {
protected:
    std::string release() const override { return "10.10.5"; }
    void SetUp() override {
        // The arguments are set before the base set-up, so that everything it starts already sees
        // them. They belong to the whole process, which is why the tear-down empties them again.
        ns::ProcessInfo::setArguments({"Mail", "-CVlogExchangeTraffic", "YES"});
        RemoteSyncTest::SetUp();
    }
    void TearDown() override {
        RemoteSyncTest::TearDown();
        ns::ProcessInfo::setArguments({});
    }
    static std::vector<std::string> received() {
        std::vector<std::string> found;
        for (const auto& line : ns::SystemLog::capturedLines())
            if (line.find("<-RECEIVE<-") != std::string::npos) found.push_back(line);
        return found;
    }
};

TEST_F(TenTenTrafficTest, AnAnswerInPiecesIsLoggedOnceWholeAndOnlyUnderItsLogKey) {
    mail::ews::SOAPEndpoint endpoint;
    endpoint.piecewiseAnswers = true;
    const std::string answer = R"(<?xml version="1.0"?><Envelope><Body><GetItemResponse/></Body></Envelope>)";
    // The process was launched with the log asked for, yet the off turn must log nothing: the
    // default read under this key decides.
    for (const bool on : {false, true}) {
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(on), "logExchangeTraffic");
        ns::SystemLog::clearCaptured();
        auto request = mail::ews::SOAPRequest::make(endpoint, "GetItem", "<Envelope/>");
        // The answer has 73 characters and arrives as 20, 20, 20 and 13. The check before the last
        // piece runs when 60 are in, in the middle of the closing Body tag.
        for (size_t at = 0; at < answer.size(); at += 20) {
            EXPECT_TRUE(received().empty()) << "logged before the document was whole";
            objc::send(request, "connection:didReceiveData:", std::shared_ptr<objc::Object>(), answer.substr(at, 20));
        }
        EXPECT_EQ(request->received, answer) << "the host still gets every piece";
        const auto lines = received();
        // The assertion stops the test before lines[0] could be read from an empty list.
        ASSERT_EQ(lines.size(), on ? 1u : 0u) << on;
        if (on) {
            EXPECT_NE(lines[0].find("[0] <-RECEIVE<-\n"), std::string::npos) << lines[0];
            // The answer itself holds no blanks before its elements, so the two spaces can only
            // come from the log's own layout.
            EXPECT_NE(lines[0].find("  <Body>"), std::string::npos) << "indented: " << lines[0];
        }
    }
}

TEST_F(TenTenTrafficTest, ThePeersAnswerReachesTheLogThroughTheConnectionWithoutTheSecret) {
    if (!cvtest::EWSPeer::available()) CV_PEER_MISSING("python3 is missing");
    cvtest::EWSPeer peer(system_->home + "/peer", ns::Value(ns::Array{}));
    ASSERT_TRUE(peer.running());
    mail::ews::SOAPEndpoint endpoint;
    endpoint.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/EWS/Exchange.asmx";
    endpoint.user = peer.user();
    // The peer leaves its password in a file, and the first line of it is used for signing in.
    std::getline(std::ifstream(peer.passwordFile()), endpoint.password);
    endpoint.piecewiseAnswers = true;
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "logExchangeTraffic");
    ns::SystemLog::clearCaptured();
    auto request =
        mail::ews::SOAPRequest::make(endpoint, "SyncFolderItems", mail::ews::syncFolderItemsRequestXML("Inbox"));
    ns::Error error;
    const auto answer = mail::ews::sendSOAP(request, &error);
    ASSERT_TRUE(answer) << error.message;
    EXPECT_NE(answer->find("SyncFolderItemsResponse"), std::string::npos) << *answer;
    const auto lines = received();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("SyncFolderItemsResponse"), std::string::npos) << lines[0];
    // Every captured line is searched, not only the received ones. An empty password would be
    // found at position 0 and fail the check, so it cannot pass by accident.
    for (const auto& line : ns::SystemLog::capturedLines())
        EXPECT_EQ(line.find(endpoint.password), std::string::npos) << line;
}

}  // namespace
