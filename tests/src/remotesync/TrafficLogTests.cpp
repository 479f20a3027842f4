// The IMAP traffic log: which lines are written, without the secret, numbered by one counter.
#include "platform/foundation/SystemLog.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/remotesync/CVIMAPTrafficLog.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"

namespace {

using remotetest::RemoteSyncTest;

TEST_F(RemoteSyncTest, TheSettingsFilterLinesUnlessTheDirectionsSwitchIsOn) {
    struct Case {
        bool logAll;
        const char* server;
        const char* mailbox;
        bool logged;  // a line of "Work" in "INBOX"
    };
    auto& defaults = CVDefaults::sharedDefaults();
    for (const Case& c : {Case{false, "", "", false}, Case{true, "", "", true}, Case{true, "Work", "", true},
                          Case{true, "Home", "", false}, Case{true, "", "INBOX", true},
                          Case{true, "Home", "INBOX", false}, Case{true, "Work", "INBOX", true}}) {
        defaults.setVolatileDefault(ns::Value(c.logAll), "logIMAPTraffic");
        defaults.setVolatileDefault(ns::Value(c.server), "logForIMAPServer");
        defaults.setVolatileDefault(ns::Value(c.mailbox), "logForIMAPMailbox");
        EXPECT_EQ(CVShouldLogIMAPTraffic(false, "Work", "INBOX"), c.logged) << c.logAll << c.server << c.mailbox;
        EXPECT_TRUE(CVShouldLogIMAPTraffic(true, "Work", "INBOX"));
    }
}

TEST_F(RemoteSyncTest, LinesOfBothDirectionsShareOneCounterAndNeverHoldTheSecret) {
    const std::string login = "A1 LOGIN alice s3cr3t-pw\r\n";
    const std::string text =
        CVIMAPLoggableText(login, std::make_pair(login.find("s3cr3t"), std::string("s3cr3t-pw").size()));
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(CVIMAPLoggableText("abc", std::make_pair(size_t{1}, size_t{99})), "a");
    int connection = 0;
    const std::string written = CVLogIMAPTrafficLine({true, &connection, "Work", "INBOX"}, text);
    const std::string read = CVLogIMAPTrafficLine({false, &connection, "Work", ""}, "A1 OK\r\n");
    const unsigned long first = std::stoul(written), second = std::stoul(read);
    EXPECT_EQ(second, first + 1);
    EXPECT_NE(written.find(" Mail(0x"), std::string::npos);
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
                        return objc::associatedValue<std::shared_ptr<objc::Object>>(self, "account").value_or(nullptr);
                    })
            .registerClass();
    auto box = imapBox("INBOX");
    auto connection = objc::class_createInstance(connectionClass);
    objc::objc_setAssociatedObject(connection.get(), "account", std::shared_ptr<objc::Object>(box.account));
    EXPECT_FALSE(CVIMAPConnectionLogsReads(connection.get()));
    CVSetIMAPConnectionLogWrites(connection.get(), true);
    EXPECT_TRUE(CVIMAPConnectionLogsWrites(connection.get()));
    EXPECT_FALSE(CVIMAPConnectionLogsReads(connection.get()));
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(""), "traceAccountCommunication");
    EXPECT_TRUE(CVIMAPConnectionLogsReads(connection.get())) << "the account's display name is traced";
}

}  // namespace
