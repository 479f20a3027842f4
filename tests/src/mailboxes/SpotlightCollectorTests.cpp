// The host's Spotlight collectors with the plug-in's extension, over a small library and its
// message files: a count store's collector reports only rows that are not deleted, lie in active
// mailboxes and carry the message id Spotlight holds, and posts nothing for a batch without such
// rows; a tag mailbox's collector ends its phase at the finish even with nothing to deliver; any
// other collector stays the host's and delivers to its store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryQueries.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/SpotlightCollection.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/mailboxes/MFBasicSpotlightResultCollector_CV.h"
#include "src/rules/MFCriterion_CV.h"
#include "tests/src/tagdata/mailboxes/MailboxTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using mail::MailboxRef;
using mail::StoreRef;

class SpotlightCollectorTest : public mailboxtest::MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        emulateOS("10.13.6");
        mail::resetHostOSVersionForTesting();
        CVInstallCriterionExtensions();
        mail::LibrarySearch::registerClasses();
        mail::LibraryStore::registerClasses();
        CVInstallSpotlightCollectorExtension();
        const std::string mailFolder = home + "/Library/Mail/V5";
        // Row 1 is kept; 2 is deleted, 3 lies in an inactive mailbox, 4 holds another message id.
        struct Row {
            int64_t id, mailbox;
            uint64_t flags;
            const char* rowMessageID;
            const char* fileMessageID;
            const char* body;
        };
        const Row rows[] = {
            {1, 1, 0, "<a@x>", "<a@x>", "plain one"},
            {2, 1, 2, "<b@x>", "<b@x>", "zebra two"},
            {3, 2, 0, "<c@x>", "<c@x>", "zebra three"},
            {4, 1, 0, "<d@x>", "<other@x>", "plain four"},
        };
        std::vector<mail::EnvelopeMessage> messages;
        const std::string folder = mailFolder + "/Local/INBOX.mbox/Messages";
        ASSERT_TRUE(ns::createDirectory(folder, true));
        ASSERT_TRUE(ns::createDirectory(mailFolder + "/MailData", true));
        for (const auto& r : rows) {
            mail::EnvelopeMessage m;
            m.libraryID = r.id;
            m.mailbox = r.mailbox;
            m.flags = r.flags;
            m.messageID = r.rowMessageID;
            m.subject = r.body;
            messages.push_back(m);
            mail::LibraryMessages::addMessage({.libraryID = static_cast<uint64_t>(r.id),
                                               .messageIDHeader = r.rowMessageID,
                                               .subject = r.body,
                                               .messageFlags = r.flags,
                                               .mailboxID = r.mailbox,
                                               .path = {},
                                               .remoteID = {},
                                               .dateReceived = 0});
            const std::string mime =
                std::string("Message-ID: ") + r.fileMessageID + "\r\nSubject: s\r\n\r\n" + r.body + "\r\n";
            std::ofstream(folder + "/" + std::to_string(r.id) + ".emlx") << mime.size() << "\n" << mime;
        }
        const std::string envelope = mailFolder + "/MailData/Envelope Index";
        ASSERT_TRUE(mail::createEnvelopeIndex(envelope, std::nullopt,
                                              {{1, "local:///Local/INBOX"}, {2, "local:///Local/Old"}}, messages));
        mail::LibraryDatabase::setMailFolder(mailFolder);
        mail::LibraryQueries::setEnvelopeIndexPath(envelope);
        mail::LibraryDatabase::reset();
        mail::LibrarySearch::setMatcher(nullptr);
        mail::LibrarySearch::setInactiveMailboxIDs({2});
        auto& center = ns::NotificationCenter::defaultCenter();
        observers_.push_back(center.addObserver(kCVReceivedSpotlightCountResult, [this](const ns::Notification& n) {
            std::vector<int64_t> ids;
            for (const auto& id : n.userInfo.at("messageIndexSet").asArray()) ids.push_back(id.integerValue());
            reported_[n.userInfo.at("mailboxPersistentIdentifier").stringValue()].push_back(ids);
        }));
        observers_.push_back(center.addObserver(kCVMainCountStoreHasFinishedOpening, [this](const ns::Notification& n) {
            finished_.push_back(n.userInfo.at("mailboxPersistentIdentifier").stringValue());
        }));
    }
    void TearDown() override {
        for (auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
        CVUninstallSpotlightCollectorExtension();
        mail::LibrarySearch::setInactiveMailboxIDs({});
        mail::LibraryQueries::setEnvelopeIndexPath("");
        mail::LibraryDatabase::setMailFolder("");
        mail::LibraryDatabase::reset();
        mail::LibraryMessages::reset();
        MailboxTest::TearDown();
    }

    // A store on a new smart mailbox whose criterion is the body text (or none), collected live
    // until its finish notice has been handled.
    StoreRef collect(const std::string& identifier, const std::string& bodyText, bool tags = false) {
        auto box = mail::MFMailbox::make();
        box->setUuid(identifier);
        box->setMailboxName(identifier);
        box->setMailboxType(mail::kMailboxTypeSmart);
        mail::CriterionList criteria;
        if (!bodyText.empty()) {
            auto body = mail::MFMessageCriterion::make();
            body->setCriterionType(1);
            body->setExpression(bodyText);
            criteria.push_back(body);
        }
        if (tags) {
            auto keyword = mail::MFMessageCriterion::make();
            keyword->setCriterionIdentifier("Corvane KeyWord");
            keyword->setQualifier(3);
            keyword->setExpression("Work");
            criteria.push_back(keyword);
        }
        box->setCriteria(criteria);
        // A count store's mailbox is a count mailbox known by its address, as the engine makes it.
        if (identifier.rfind("CVCount://", 0) == 0) {
            objc::send(box, "setCorvaneMailboxType:", int64_t{6});
            objc::send(box, "setCorvaneMailboxUrlString:", identifier);
        }
        auto store = objc::createInstance<mail::MFMessageStore>(objc::objc_getClass("MFLibraryStore"));
        objc::send<bool>(store, "initWithMailbox:readOnly:", MailboxRef(box), true);
        objc::send(store, "asynchronousCopyOfAllMessagesWithOptions:", int64_t{0});
        stores_.push_back(store);
        return store;
    }
    static bool marked(const StoreRef& store, const char* mark) {
        auto collector = mail::SpotlightCollection::collectorOfStore(store);
        return collector && objc::send<bool>(collector, mark);
    }
    static int64_t phaseEnds(const StoreRef& store) {
        return mail::SpotlightCollection::phaseEndsOf(mail::SpotlightCollection::consumerOfStore(store));
    }

    std::vector<ns::ObserverToken> observers_;
    std::map<std::string, std::vector<std::vector<int64_t>>> reported_;
    std::vector<std::string> finished_;
    std::vector<StoreRef> stores_;
};

TEST_F(SpotlightCollectorTest, CountStoresReportOnlyLiveRowsAndOtherCollectorsStayTheHosts) {
    auto every = collect("CVCount://every", "");
    collect("CVCount://zebra", "zebra");
    auto plain = collect("smartmailbox://plain", "");
    auto tagged = collect("smartmailbox://tagged", "", true);
    EXPECT_TRUE(marked(every, "isTagCountCollector"));
    EXPECT_FALSE(marked(every, "isTagMailboxCollector"));
    EXPECT_TRUE(marked(tagged, "isTagMailboxCollector"));
    EXPECT_FALSE(marked(plain, "isTagCountCollector") || marked(plain, "isTagMailboxCollector"));
    auto done = [&] {
        return std::count(finished_.begin(), finished_.end(), "CVCount://every") > 0 &&
               std::count(finished_.begin(), finished_.end(), "CVCount://zebra") > 0 && phaseEnds(plain) > 0 &&
               phaseEnds(tagged) > 0;
    };
    ASSERT_TRUE(ns::RunLoop::main().runUntil(done, 60));
    // Rows 2 (deleted), 3 (inactive mailbox) and 4 (another message id) never reach the engine; a
    // store whose matches are all such rows reports nothing, but still finishes.
    EXPECT_EQ(reported_["CVCount://every"], (std::vector<std::vector<int64_t>>{{1}}));
    EXPECT_EQ(reported_.count("CVCount://zebra"), 0u);
    // Nothing is delivered to a count store: its ids only reach the engine.
    EXPECT_TRUE(stores_[0]->messages().empty());
    // The host's own collector delivers the live rows to its store (row 4 too: the host does not
    // compare message ids).
    EXPECT_EQ(plain->messages().size(), 2u);
    // A tag mailbox's collector has nothing to deliver here (no tag ids): its progress notice ends no
    // phase, its finish does.
    EXPECT_TRUE(tagged->messages().empty());
    EXPECT_EQ(phaseEnds(tagged), 1);
}

// A collection asked for off the main thread (as the count engine's thread restarts its stores)
// while the gathering queue can get no thread (the process's limit) is gathered inside the main
// thread's wait for the gatherings, as the host's "idle" waits: handed to the main thread's next
// turn only, it would never come, as the waiting main thread turns no loop.
TEST_F(SpotlightCollectorTest, AGatheringThatGetsNoThreadRunsInTheMainThreadsWaitForIt) {
    // A worker of the queue still lingering from an earlier test would take the gathering: wait
    // until the queue has none (the kernel keeps a thread's name to its last 15 characters).
    const auto gatheringThreads = [] {
        int found = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            found += name == "light.gathering";
        }
        return found;
    };
    for (int turn = 0; turn < 400 && gatheringThreads() > 0; ++turn)
        ns::RunLoop::main().runUntil([] { return false; }, 0.025);
    ASSERT_EQ(gatheringThreads(), 0);
    ns::Thread::refuseThreadStartsForTesting(true);
    struct Undo {
        ~Undo() { ns::Thread::refuseThreadStartsForTesting(false); }
    } undo;
    std::thread asker([&] { collect("CVCount://every", ""); });
    asker.join();
    ASSERT_TRUE(mail::SpotlightCollection::waitForGatherings(60))
        << "the gathering handed to the main thread did not run in its wait for the gatherings";
    ASSERT_TRUE(ns::RunLoop::main().runUntil(
        [&] { return std::count(finished_.begin(), finished_.end(), "CVCount://every") > 0; }, 60));
    EXPECT_EQ(reported_["CVCount://every"], (std::vector<std::vector<int64_t>>{{1}}));
}

// A build made for bug 448 writes a line for every callback a count store's collector receives.
TEST_F(SpotlightCollectorTest, ABugBuildWritesEachCountCallback) {
    const std::string bundle = home + "/Corvane.mailbundle";
    ASSERT_TRUE(ns::createDirectory(bundle + "/Contents", true));
    ASSERT_TRUE(ns::writePropertyListFile(bundle + "/Contents/Info.plist",
                                          ns::Dictionary{{"QUENBRYBuildBranch", "bugs/#448_counts"}}));
    setenv("CORVANE_PLUGIN_BUNDLE", bundle.c_str(), 1);
    CVResetBuildInfoForTesting();
    ns::SystemLog::clearCaptured();
    collect("CVCount://every", "");
    const bool finished = ns::RunLoop::main().runUntil(
        [&] { return std::count(finished_.begin(), finished_.end(), "CVCount://every") > 0; }, 60);
    unsetenv("CORVANE_PLUGIN_BUNDLE");
    CVResetBuildInfoForTesting();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(cvtest::logged(" received spotlight callback: "));
    EXPECT_TRUE(cvtest::logged("  Count "));
    EXPECT_TRUE(cvtest::logged(" queryRef = 0x"));
}

}  // namespace
