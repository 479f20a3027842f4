// Drops onto tag mailboxes tag the messages where they are and keep their pending server writes;
// any other transfer is the host's, and only a move or delete that succeeded drops the writes.
#include "platform/mail/MessageViewer.h"
#include "src/viewer/MessageViewer_CV.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

namespace {

// Builds on the remote sync fixture, whose controller holds the queue of pending server writes,
// and adds a viewer with its hooks installed. A drop goes through transferMessages; the tests then
// look at the tags, at what reached the host and at the queue's length.
class ViewerDrops : public remotetest::RemoteSyncTest {
protected:
    void SetUp() override {
        RemoteSyncTest::SetUp();
        viewertest::addViewerAnswers();
        CVInstallViewerHooks();
        viewer_ = mail::MessageViewer::make();
        // Stands in for the host's own transfer: it notes whether it was asked to move or copy and
        // reports the result the test has chosen.
        mail::MessageViewer::setTransferHandler([this](const mail::MessageList&, const mail::MailboxRef&, bool move) {
            transferred_.push_back(move ? "move" : "copy");
            return hostSucceeds_;
        });
    }
    void TearDown() override {
        // The handler captures this fixture, so it must not stay installed after the test.
        mail::MessageViewer::setTransferHandler(nullptr);
        viewer_.reset();
        CVUninstallViewerHooks();
        RemoteSyncTest::TearDown();
    }
    // A tag mailbox as the mailbox extension marks one: 1 keyword, 3 project, 5 follow-up.
    static mail::MailboxRef tagMailbox(const std::string& title, int64_t type) {
        auto box = mail::MFMailbox::make();
        box->setMailboxName(title);
        objc::send(box, "setCorvaneMailboxType:", type);
        return box;
    }
    size_t queued() {
        // Queue changes may still be under way after a transfer, so the count is taken once the
        // controller is idle.
        controller_->waitUntilIdle();
        return controller_->allQueuedMessagesForRemoteUpdate().size();
    }

    std::shared_ptr<mail::MessageViewer> viewer_;
    std::vector<std::string> transferred_;
    bool hostSucceeds_ = true;
};

TEST_F(ViewerDrops, OntoTagMailboxesAndOthers) {
    auto box = imapBox("INBOX");
    const mail::MessageList three{message(box, 1, "11"), message(box, 2, "12"), message(box, 3, "13")};
    controller_->queueMessagesForRemoteUpdate(three);
    ASSERT_EQ(queued(), 3u);

    // Asked for as a move, but a keyword mailbox must only tag: the keyword joins the "Alpha" the
    // messages already have, and the host's handler is never called.
    EXPECT_TRUE(viewer_->transferMessages(three, tagMailbox("Urgent", 1), true));
    for (const auto& m : three)
        EXPECT_EQ(objc::send<std::vector<std::string>>(m, "corvaneKeywords"),
                  (std::vector<std::string>{"Alpha", "Urgent"}));
    EXPECT_TRUE(viewer_->transferMessages({three[0]}, tagMailbox("Garden", 3), true));
    EXPECT_EQ(objc::send<std::optional<std::string>>(three[0], "corvaneProject"), "Garden");
    EXPECT_TRUE(transferred_.empty()) << "nothing moved";
    EXPECT_EQ(queued(), 3u) << "pending writes kept";

    struct Case {
        const char* name;
        mail::MailboxRef mailbox;
        bool move, hostSucceeds;
        size_t queuedAfter;
    } cases[] = {
        {"a copy keeps the writes", mail::MFMailbox::make(), false, true, 3},
        {"a failed move keeps them", mail::MFMailbox::make(), true, false, 3},
        {"a follow-up mailbox is an ordinary move", tagMailbox("Today", 5), true, true, 0},
    };
    // The cases share the three queued writes, so their order matters: the first two keep them,
    // and the successful move that empties the queue has to come last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transferred_.clear();
        hostSucceeds_ = c.hostSucceeds;
        EXPECT_EQ(viewer_->transferMessages(three, c.mailbox, c.move), c.hostSucceeds);
        // Exactly one entry, so the host was asked once and with the right kind of transfer.
        EXPECT_EQ(transferred_, (std::vector<std::string>{c.move ? "move" : "copy"}));
        EXPECT_EQ(queued(), c.queuedAfter);
    }
}

}  // namespace
