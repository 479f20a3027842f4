// A long import through the control channel goes in batches: a line another client sends while a
// batch is written is served before the next batch, and the import's own reply comes once the
// whole mailbox is in. A message larger than a message may be is passed over and named, and an
// import stopped part way goes on where it stopped when it is run again.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MFLibraryMessageWriter.h"
#include "platform/mail/MFLibraryWorker.h"
#include "platform/mail/MailImporters.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/ControlServer.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/StoreCommands.h"
#include "tests/platform/mailhost/ControlSocket.h"
#include "tests/support/TestHome.h"

namespace {

constexpr size_t kMessageCap = 4096;

using mailhost::CommandLine;
using mailhost::CommandRegistry;
using mailhost::CommandResult;
using mailhost::ControlServer;

int connectTo(const std::string& path) {
    // A line the host never answers fails the test instead of hanging it.
    return controltest::connectTo(path, 120);
}

std::string ask(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
    std::string reply;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
    return reply;
}

class ImportCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        mail_ = home_.path() + "/Library/Mail/V5";
        ASSERT_TRUE(ns::createDirectory(mail_ + "/MailData", true));
        ::chmod((home_.path() + "/Library/Mail").c_str(), 0700);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(mail::envelopeIndexPath(mail_ + "/MailData").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, mail::kEnvelopeIndexSchema, nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_TRUE(library_.open(mail_));
        library_.installLibraryStoreBackend();
        // Small messages only, so that an oversized one needs no large file.
        mailhost::addImportCommand(library_, {2, kMessageCap});
        // The messages the library holds when the line runs.
        CommandRegistry::shared().add("count", "count", [this](const CommandLine&) {
            return CommandResult::success(ns::Value(static_cast<int64_t>(library_.messageCount())));
        });
    }
    // The reply to a line sent by another client while the main thread serves it.
    std::string serve(const std::string& line) {
        std::string reply;
        std::atomic<bool> answered{false};
        std::thread client([&] {
            const int fd = connectTo(home_.path() + "/Library/Mail/mailhost.sock");
            reply = ask(fd, line);
            ::close(fd);
            answered = true;
            ns::RunLoop::main().performOnNextTurn([] {});
        });
        // The client gives up when the host does not answer (connectTo's time-out), so this ends.
        while (!answered) ns::RunLoop::main().runOnce(0.01);
        client.join();
        return reply;
    }
    // The Message-IDs of the messages in the mailbox, in their order.
    std::vector<std::string> messageIDsIn(const std::string& name) {
        std::vector<std::string> ids;
        auto box = library_.mailboxNamed(name);
        if (!box) return ids;
        for (const auto& row : library_.rowsOfMailbox(box->rowID)) ids.push_back(row.messageID);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    void TearDown() override {
        server_.stop();
        mail::LibraryWorker::setWorkEndedHandler(nullptr);
        library_.close();
        mail::LibraryMessages::reset();
    }

    cvtest::TestHome home_{"cv-import-"};
    std::string mail_;
    mailhost::HostLibrary library_;
    ControlServer server_;
};

TEST_F(ImportCommandTest, AnotherClientsLineIsServedBetweenTheBatchesOfALongImport) {
    std::string mbox;
    for (int i = 1; i <= 6; ++i)
        mbox += "From sender@example.org Mon Jan  1 10:00:00 2024\nMessage-ID: <m" + std::to_string(i) +
                "@example.org>\nSubject: message " + std::to_string(i) + "\n\nbody\n\n";
    const std::string source = home_.file("Long.mbox");
    ASSERT_TRUE(ns::writeFileAtomically(source, mbox));
    ns::Error error;
    ASSERT_TRUE(server_.start(home_.path() + "/Library/Mail/mailhost.sock", &error)) << error.message;

    // The worker's end of the import's first batch waits until the other client's line waits for
    // its turn: the line arrived while the batch was written.
    std::atomic<bool> firstBatchWritten{false};
    mail::LibraryWorker::setWorkEndedHandler([&] {
        if (firstBatchWritten.exchange(true)) return;
        while (ControlServer::commandsWaiting() == 0) std::this_thread::yield();
    });
    std::string imported, counted;
    std::atomic<bool> finished{false};
    std::thread driver([&] {
        std::thread importer([&] {
            const int fd = connectTo(home_.path() + "/Library/Mail/mailhost.sock");
            imported = ask(fd, "import mailbox \"" + source + "\"");
            ::close(fd);
        });
        while (!firstBatchWritten) std::this_thread::yield();
        const int fd = connectTo(home_.path() + "/Library/Mail/mailhost.sock");
        counted = ask(fd, "count");
        ::close(fd);
        importer.join();
        finished = true;
        ns::RunLoop::main().performOnNextTurn([] {});
    });
    while (!finished) ns::RunLoop::main().runOnce(0.01);
    driver.join();
    // Served after the first batch of two, before the second.
    EXPECT_EQ(counted, "{\"ok\":true,\"result\":2}");
    EXPECT_EQ(imported, "{\"ok\":true,\"result\":{\"mailbox\":\"Long\",\"messages\":6}}");
    EXPECT_EQ(library_.messageCount(), 6u);
}

// An mbox message: its From_ line, a Message-ID unless none is given, and the body.
std::string mboxMessage(const std::string& from, const std::string& id, const std::string& body,
                        const std::string& header = "") {
    return "From " + from + " Mon Jan  1 10:00:00 2024\n" + (id.empty() ? "" : "Message-ID: <" + id + ">\n") + header +
           "Subject: " + (id.empty() ? from : id) + "\n\n" + body + "\n\n";
}

TEST_F(ImportCommandTest, AMessageLargerThanAMessageMayBeIsSkippedAndNamedAndTheRestImported) {
    const std::string mbox = mboxMessage("a@x", "m1@x", "one") + mboxMessage("b@x", "m2@x", std::string(5000, 'b')) +
                             mboxMessage("c@x", "m3@x", "three") +
                             // No Message-ID, and one line longer than a message may be.
                             mboxMessage("huge@x", "", "four\n" + std::string(300000, 'd')) +
                             mboxMessage("e@x", "m5@x", "five");
    const std::string source = home_.file("Mixed.mbox");
    ASSERT_TRUE(ns::writeFileAtomically(source, mbox));
    ns::Error error;
    ASSERT_TRUE(server_.start(home_.path() + "/Library/Mail/mailhost.sock", &error)) << error.message;

    const std::string why = R"("why":"larger than the 4096 bytes a message may have")";
    EXPECT_EQ(serve("import mailbox \"" + source + "\""),
              R"({"ok":true,"result":{"mailbox":"Mixed","messages":3,"skipped":[{"message":2,"messageID":"<m2@x>",)" +
                  why + R"(},{"from":"From huge@x Mon Jan  1 10:00:00 2024","message":4,)" + why + "}]}}");
    EXPECT_EQ(messageIDsIn("Mixed"), (std::vector<std::string>{"<m1@x>", "<m3@x>", "<m5@x>"}));

    // A folder of message files: the file too large, named by its path.
    const std::string folder = home_.file("Files");
    ASSERT_TRUE(ns::createDirectory(folder, true));
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(ns::writeFileAtomically(folder + "/" + std::to_string(i) + ".emlx",
                                            mail::emlxFileData("Message-ID: <f" + std::to_string(i) + "@x>\n\n" +
                                                               std::string(i == 2 ? 5000 : 10, 'f'))));
    EXPECT_EQ(serve("import mailbox \"" + folder + "\""),
              R"({"ok":true,"result":{"mailbox":"Files","messages":2,"skipped":[{"file":")" + folder +
                  R"(/2.emlx","message":2,)" + why + "}]}}");
    EXPECT_EQ(messageIDsIn("Files"), (std::vector<std::string>{"<f1@x>", "<f3@x>"}));
}

TEST_F(ImportCommandTest, AnImportStoppedPartWayGoesOnWhereItStoppedWhenRunAgain) {
    // The library refuses message 4 once, in the second batch (messages 4 and 6): the 6 that arrived
    // beside it goes again, so that the first run settles messages 1 to 3.
    mail::LibraryStoreBackend backend = mail::LibraryStore::currentBackend();
    auto refusedOnce = std::make_shared<std::atomic<bool>>(false);
    backend.addMessages = [add = backend.addMessages, refusedOnce](const mail::MessageList& messages,
                                                                   const mail::MailboxRef& mailbox) {
        mail::MessageList taken;
        for (const auto& message : messages)
            if (mail::LibraryWriter::messageBytes(message).find("X-Refuse: once") == std::string::npos ||
                refusedOnce->exchange(true))
                taken.push_back(message);
        return add(taken, mailbox);
    };
    mail::LibraryStore::setBackend(backend);
    const std::string mbox = mboxMessage("a@x", "m1@x", "one") + mboxMessage("b@x", "m2@x", std::string(5000, 'b')) +
                             mboxMessage("c@x", "m3@x", "three") +
                             mboxMessage("d@x", "m4@x", "four", "X-Refuse: once\n") +
                             mboxMessage("e@x", "", std::string(5000, 'e')) + mboxMessage("f@x", "m6@x", "six") +
                             mboxMessage("g@x", "m7@x", "seven");
    const std::string source = home_.file("Resumable.mbox");
    ASSERT_TRUE(ns::writeFileAtomically(source, mbox));
    ns::Error error;
    ASSERT_TRUE(server_.start(home_.path() + "/Library/Mail/mailhost.sock", &error)) << error.message;

    const std::string line = "import mailbox \"" + source + "\"";
    const std::string stopped = serve(line);
    EXPECT_NE(stopped.find(R"("ok":false)"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("mailbox \\\"Resumable\\\" imported 2 messages, then stopped: 1 of the messages could not "
                           "be added; skipped message 2 (<m2@x>), message 5 (From e@x Mon Jan  1 10:00:00 2024). The "
                           "same import run again goes on with the messages after the first 3 of the file, in this "
                           "mailbox"),
              std::string::npos)
        << stopped;
    EXPECT_EQ(messageIDsIn("Resumable"), (std::vector<std::string>{"<m1@x>", "<m3@x>"}));

    const std::string why = R"("why":"larger than the 4096 bytes a message may have")";
    EXPECT_EQ(serve(line), R"({"ok":true,"result":{"mailbox":"Resumable","messages":3,"resumedAfter":3,"skipped":[)"
                           R"({"from":"From e@x Mon Jan  1 10:00:00 2024","message":5,)" +
                               why + "}]}}");
    EXPECT_EQ(messageIDsIn("Resumable"), (std::vector<std::string>{"<m1@x>", "<m3@x>", "<m4@x>", "<m6@x>", "<m7@x>"}));
    // Finished, the mailbox takes no import again.
    EXPECT_EQ(serve(line), R"({"ok":false,"error":"a mailbox \"Resumable\" exists"})");
    EXPECT_EQ(messageIDsIn("Resumable").size(), 5u);
}

}  // namespace
