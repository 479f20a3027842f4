// A long import through the control channel goes in batches: a line another client sends while a
// batch is written is served before the next batch, and the import's own reply comes once the
// whole mailbox is in.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryWorker.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/ControlServer.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/StoreCommands.h"
#include "tests/platform/mailhost/ControlSocket.h"
#include "tests/support/TestHome.h"

namespace {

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
        mailhost::addImportCommand(library_, 2);
        // The messages the library holds when the line runs.
        CommandRegistry::shared().add("count", "count", [this](const CommandLine&) {
            return CommandResult::success(ns::Value(static_cast<int64_t>(library_.messageCount())));
        });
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

}  // namespace
