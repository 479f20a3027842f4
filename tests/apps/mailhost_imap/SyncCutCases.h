#pragma once
// A sync whose connection ends after a command's untagged answer and before its tagged one, against
// any server: each server's test names its own account and first lines, the cases are the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"
#include "tests/support/imap-fault-proxy/FaultProxy.h"

namespace synccut {

struct Cut {
    const char* after;  // the command's text
    const char* named;  // what the error names
};

// Every command a sync of a mailbox sends, in the order it sends them.
inline const std::vector<Cut>& everyCommandOfASync() {
    static const std::vector<Cut> cuts = {
        {"SELECT", "SELECT"},
        {"UID FETCH 1:* (UID FLAGS", "FETCH"},
        {"BODY.PEEK[HEADER.FIELDS", "FETCH"},
        {"BODY.PEEK[]", "FETCH"},
    };
    return cuts;
}

// What a server's test gives: a home with an empty library of the account whose server is reached
// at the given port (the proxy's), and the lines the host runs before the sync.
struct Server {
    uint16_t port = 0;
    std::function<void(cvtest::TestHome& home, int port)> prepareHome;
    std::vector<std::string> firstLines;
    int64_t messagesInInbox = 0;
};

// Each cut in a home of its own: the sync cut is an error naming the command, never an "ok" with
// what came before; the library takes nothing from it, and the next sync brings every message.
inline void expectEachCutSyncIsAnErrorNamingTheCommand(const Server& server) {
    for (const Cut& cut : everyCommandOfASync()) {
        SCOPED_TRACE(cut.after);
        cvtest::TestHome home{"cv-synccut-"};
        cvtest::FaultProxy proxy(server.port);
        ASSERT_TRUE(proxy.started());
        server.prepareHome(home, proxy.port());
        if (::testing::Test::HasFatalFailure()) return;
        const size_t fault =
            proxy.add({.action = cvtest::FaultProxy::Action::Cut, .after = cut.after, .beforeTaggedAnswer = true});
        std::vector<std::string> lines = server.firstLines;
        const size_t sync = lines.size();
        lines.insert(lines.end(), {"sync \"INBOX\"", "get \"subject\" of message 1", "sync \"INBOX\"", "quit"});
        const auto replies = mailhosttest::scriptReplies(home.path(), lines);
        EXPECT_TRUE(proxy.fired(fault));
        EXPECT_FALSE(replies[sync]["ok"].boolValue()) << ns::toJSON(replies[sync]);
        EXPECT_NE(replies[sync]["error"].stringValue().find(cut.named), std::string::npos) << ns::toJSON(replies[sync]);
        EXPECT_FALSE(replies[sync + 1]["ok"].boolValue()) << "nothing came in: " << ns::toJSON(replies[sync + 1]);
        ASSERT_TRUE(replies[sync + 2]["ok"].boolValue()) << ns::toJSON(replies[sync + 2]);
        EXPECT_EQ(replies[sync + 2]["result"]["added"].integerValue(), server.messagesInInbox)
            << ns::toJSON(replies[sync + 2]);
    }
}

}  // namespace synccut
