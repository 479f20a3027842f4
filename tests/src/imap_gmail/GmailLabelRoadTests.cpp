// Keywords saved as Gmail labels and labels fetched back, on a Gmail-like server; what was sent is
// read from a proxy's record of the client's bytes.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPMailboxWorkers.h"
#include "platform/mail/imap/IMAPStoreOperations.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDBMaintenance.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/remotesync/CVGmailLabelRoad.h"
#include "src/remotesync/CVIMAPStoreHooks.h"
#include "src/remotesync/CVRemoteSyncHooks.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/KeywordManager.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"
#include "tests/src/tagdata/KeywordTestSupport.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/imap-fault-proxy/FaultProxy.h"
#include "tests/support/imap-peers/GmailPeer.h"

namespace {

using Labels = std::vector<std::string>;

// Both spellings of the Gmail folder count, and letter case does not: "[gmail]/drafts" gives the
// Draft label. A path outside that folder is its own label, slash included, while All Mail and
// Spam have none.
TEST(GmailLabelRules, MailboxPathsGiveTheirLabels) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"INBOX", "\\\\Inbox"},
        {"[Gmail]/Sent Mail", "\\\\Sent"},
        {"[Google Mail]/Sent Mail", "\\\\Sent"},
        {"[gmail]/drafts", "\\\\Draft"},
        {"[Google Mail]/Flagged", "\\\\Flagged"},
        {"[Gmail]/All Mail", std::nullopt},
        {"[Google Mail]/Spam", std::nullopt},
        {"Clients/2019", "Clients/2019"},
    };
    for (const auto& [path, label] : cases) EXPECT_EQ(CVGmailLabelForMailboxPath(path), label) << path;
}

TEST(GmailLabelRules, OnlyKnownLabelsAreAddedOrRemoved) {
    const Labels known = {"Work", "Urgent", "Travel", "Clients"};
    const Labels muted = {"\\\\Inbox", "\\\\Sent", "Quiet"};
    struct Case {
        Labels keywords;
        // No value means that the answer carried no labels at all; an empty list means that the
        // message has none.
        std::optional<Labels> server;
        std::optional<std::string> mailbox;
        Labels toAdd, toRemove;
    };
    // In the first case Work and Urgent are missing on the server and are added in keyword order.
    // Travel is known but no longer a keyword, so it goes, while the muted Inbox label stays. In
    // the third case Work is given twice and added once. In the fourth, Clients is removed
    // although the server's list does not name it, because it is the mailbox's own label.
    const std::vector<Case> cases = {
        {{"Work", "Urgent"}, Labels{"\\\\Inbox", "Travel"}, "\\\\INBOX", {"Work", "Urgent"}, {"Travel"}},
        // Unknown keywords are never sent; an unknown server label stays; a muted one is untouched.
        {{"Work", "Private", "Quiet"}, Labels{"Mystery", "Quiet"}, std::nullopt, {"Work"}, {}},
        // No labels in the answer: nothing to remove.
        {{"Work", "Work"}, std::nullopt, std::nullopt, {"Work"}, {}},
        // The user-label mailbox loses the message once its keyword is gone, and never gains it here.
        {{"Urgent"}, Labels{"Urgent"}, "Clients", {}, {"Clients"}},
        {{"Clients"}, Labels{}, "Clients", {}, {}},
    };
    for (const auto& c : cases) {
        const auto changes = CVGmailLabelChangesForQueuedWrite(c.keywords, c.server, known, muted, c.mailbox);
        EXPECT_EQ(changes.toAdd, c.toAdd);
        EXPECT_EQ(changes.toRemove, c.toRemove);
    }
}

// A copy appended to (or copied into) a label's mailbox keeps that label and the system labels;
// other known labels it has and the record lacks go only when the record's tags were newer than the
// server's (a change of its own waited), otherwise another client set them.
TEST(GmailLabelRules, AnAppendedCopyKeepsItsMailboxsLabelAndWhatOthersSet) {
    const Labels known = {"Work", "Urgent", "Travel", "Clients"};
    const Labels muted = {"\\\\Inbox", "\\\\Starred", "Quiet"};
    struct Case {
        Labels labels;
        std::optional<std::string> mailbox;
        // True when the record had a change of its own waiting. With false, nothing may be
        // removed.
        bool newer;
        Labels toAdd, toRemove;
    };
    const Labels server = {"\\\\Inbox", "\\\\Starred", "Clients", "Travel", "Odd"};
    // In the first case Work is missing and is added, Travel is known but not in the record and
    // goes, Odd is unknown and stays, and Starred is muted and stays. The second and third keep
    // Clients as the mailbox's label, whatever its letter case. In the last the mailbox is Inbox,
    // so Clients loses that protection and goes with Travel.
    const std::vector<Case> cases = {
        {{"Work", "Clients"}, "Clients", true, {"Work"}, {"Travel"}},
        {{"Work"}, "Clients", true, {"Work"}, {"Travel"}},
        {{"Work"}, "clients", true, {"Work"}, {"Travel"}},
        {{"Work"}, "Clients", false, {"Work"}, {}},
        {{"Work"}, "\\\\Inbox", true, {"Work"}, {"Clients", "Travel"}},
    };
    for (const auto& c : cases) {
        const auto changes = CVGmailLabelChangesForAppendedCopy(c.labels, server, known, muted, c.mailbox, c.newer);
        EXPECT_EQ(changes.toAdd, c.toAdd) << testing::PrintToString(c.labels) << " " << c.mailbox.value_or("");
        EXPECT_EQ(changes.toRemove, c.toRemove) << testing::PrintToString(c.labels) << " " << c.mailbox.value_or("");
    }
    // Without labels in the answer there is nothing to compare with, so nothing is removed even
    // for a newer record.
    EXPECT_EQ(CVGmailLabelChangesForAppendedCopy({"Work"}, std::nullopt, known, muted, "Clients", true).toRemove,
              Labels{});
}

// INBOX holds messages 1-4; message 4 is also in Clients (one Gmail id, two mailboxes).
const char* kStorage = R"({
  "INBOX": {"messages": [
    {"uid": 1, "raw": "Subject: one\r\n\r\none", "X-GM-MSGID": "1001", "X-GM-LABELS": ["Travel"]},
    {"uid": 2, "raw": "Subject: two\r\n\r\ntwo", "X-GM-MSGID": "1002", "X-GM-LABELS": ["Work", "Mystery"]},
    {"uid": 3, "raw": "Subject: three\r\n\r\nthree", "X-GM-MSGID": "1003", "X-GM-LABELS": ["Travel"]},
    {"uid": 4, "raw": "Subject: four\r\n\r\nfour", "X-GM-MSGID": "1004", "X-GM-LABELS": ["Clients", "Travel"]}
  ]},
  "": {"separator": "/", "folders": {
    "Clients": {"messages": [
      {"uid": 1, "raw": "Subject: four\r\n\r\nfour", "X-GM-MSGID": "1004", "X-GM-LABELS": ["Clients", "Travel"]}
    ]},
    "[Gmail]": {"flags": ["\\Noselect"], "folders": {
      "All Mail": {"special-use": "\\All"},
      "Sent Mail": {"special-use": "\\Sent"}}}}}
})";

// The account connects through a recording proxy to the Gmail-like server. Tests build mailboxes
// with box(), give their messages keywords with tagged(), and push them out with run(). They then
// compare what the client sent, taken from the proxy, with what the server holds, read past the
// proxy.
class GmailRoadTest : public remotetest::RemoteSyncTest {
protected:
    void SetUp() override {
        RemoteSyncTest::SetUp();
        mail::registerIMAPTaskClasses();
        if (!peer_.started()) CV_PEER_MISSING(peer_.whyNot());
        ASSERT_TRUE(proxy_.started());
        auto& defaults = CVDefaults::sharedDefaults();
        defaults.setVolatileDefault(ns::Value(int64_t{3}), "gmailLabelPolicy");
        const std::string accounts = system_->home + "/Accounts.plist";
        ns::Dictionary entry = peer_.accountEntry(system_->home + "/gmail-password");
        // Just the port is changed: the library's connections pass through the proxy, while
        // serverLabels() uses the server's own port, so its commands do not show up in the
        // recorded text.
        entry["port"] = ns::Value(static_cast<int64_t>(proxy_.port()));
        ASSERT_TRUE(ns::writePropertyListFile(accounts, ns::Value(ns::Array{ns::Value(entry)})));
        ASSERT_TRUE(mail::MFMailAccount::readAccounts(accounts));
        account_ = std::static_pointer_cast<mail::MFMailAccount>(mail::MFMailAccount::mailAccounts().at(0));
        std::string why;
        ASSERT_TRUE(mail::connectedAccountConnection(account_.get(), &why)) << why;
        ASSERT_TRUE(objc::send<bool>(account_, "isGmailAccount"));
        auto& vocabulary = KeywordManager::sharedInstance();
        // The vocabulary is set after its initial load has ended, so a late load cannot replace
        // it. These four keywords are the known labels; Mystery in the storage is left out of them
        // and serves as an unknown one.
        ASSERT_TRUE(vocabulary.waitForInitialization());
        vocabulary.setKeywords({keywordtest::kw("Work", 20), keywordtest::kw("Urgent", 20),
                                keywordtest::kw("Travel", 20), keywordtest::kw("Clients", 20)});
        // Tests compare the whole list of statuses, so those from connecting must not be in it.
        mail::clearActivityMonitorRecords();
    }
    void TearDown() override {
        mail::waitForMailboxWorkers();
        if (account_) {
            // The account's own connection is logged out while the account is still in the list.
            if (auto own = mail::accountConnection(account_.get())) own->logout();
            mail::MFMailAccount::readAccounts(system_->home + "/none.plist");
        }
        // The vocabulary is shared by the whole process, so the next test would otherwise begin
        // with these keywords.
        KeywordManager::sharedInstance().setKeywords({});
        RemoteSyncTest::TearDown();
    }

    // Makes a mailbox with a fresh row ID, a store and a binding, and hands the account the whole
    // list gathered so far. A test can therefore call it for several mailboxes and the account
    // knows them together.
    remotetest::Box box(const std::string& name) {
        remotetest::Box box;
        box.account = account_;
        box.mailbox = mail::MFMailbox::make();
        box.mailbox->setMailboxName(name);
        box.mailbox->setURLString("imap://gmail/" + name);
        box.rowID = ++nextRow_;
        box.mailbox->setMailboxID(box.rowID);
        mail::setMailboxAccount(box.mailbox, account_);
        box.store = mail::LibraryStore::make(box.mailbox, "MFLibraryIMAPStore");
        mail::MailboxBinding binding;
        binding.messageClass = mail::hostClass("MFLibraryIMAPMessage");
        binding.mailbox = box.mailbox;
        binding.store = box.store;
        mail::LibraryMessages::bindMailbox(box.rowID, binding);
        mailboxes_.push_back(box.mailbox);
        account_->setMailboxes(mailboxes_);
        return box;
    }

    // The library copy of a server message, its keywords set and waiting for the server.
    mail::LibraryMessageRef tagged(const remotetest::Box& box, uint64_t id, uint32_t uid, const Labels& keywords) {
        auto message = this->message(box, id, std::to_string(uid));
        recordOf(message)->setKeywords(std::optional<Labels>(keywords));
        recordOf(message)->addInternalFlag(kCVInternalFlag_saveToServer);
        return message;
    }

    // Queues the messages with the controller, which keeps the update files, and then with the
    // store, which sends them. The store's runs are waited for before the controller, so the
    // second wait also covers what the runs hand back to it. After this the files show the final
    // outcome.
    void run(const remotetest::Box& box, const mail::MessageList& messages) {
        controller_->queueMessagesForRemoteUpdate(messages);
        objc::send(box.store, "queueMessagesForRemoteTagUpdate:", messages);
        objc::send(box.store, "startRemoteTagUpdate");
        CVWaitForRemoteStoreRuns();
        controller_->waitUntilIdle();
    }

    // The labels the server holds for a UID of a mailbox, read by a connection of their own.
    Labels serverLabels(const std::string& mailbox, uint32_t uid) {
        auto reader = mail::IMAPConnection::make(account_);
        EXPECT_TRUE(reader->connectAndLogin(
            {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}));
        EXPECT_TRUE(reader->select(mailbox));
        Labels labels;
        if (auto results = reader->uidFetch({uid}, {.uid = true, .gmail = true}))
            for (const auto& result : *results)
                if (result->uid == uid) labels = result->gmailLabels;
        reader->logout();
        return labels;
    }

    // The label commands the client sent, in order.
    Labels stores() const {
        Labels lines;
        const std::string text = proxy_.clientText();
        // A line is taken from "UID STORE" up to its line end, without the tag, so expected
        // strings do not depend on tag numbering. If the connection broke before the line end, the
        // rest of the text is taken and the search stops.
        for (size_t at = 0; (at = text.find("UID STORE", at)) != std::string::npos;) {
            const size_t end = text.find("\r\n", at);
            lines.push_back(text.substr(at, end - at));
            at = end;
        }
        return lines;
    }

    // The update file is named after the library ID, not the UID.
    bool waiting(uint64_t id) const { return ns::fileExists(updates() + "/" + std::to_string(id)); }

    cvtest::GmailPeer peer_{kStorage};
    // Members are built in the order of declaration, so the server must be declared above the
    // proxy that takes its port.
    cvtest::FaultProxy proxy_{peer_.port()};
    std::shared_ptr<mail::MFMailAccount> account_;
    mail::MailboxList mailboxes_;
};

TEST_F(GmailRoadTest, KeywordsBecomeLabelsRemovalsFirstAfterAFetch) {
    auto inbox = box("INBOX");
    auto first = tagged(inbox, 1, 1, {"Work", "Urgent"});
    auto second = tagged(inbox, 2, 2, {"Work"});

    run(inbox, {first, second});

    const std::string text = proxy_.clientText();
    const size_t fetch = text.find("UID FETCH 1 ");
    ASSERT_NE(fetch, std::string::npos) << text;
    // A removal that was not sent would be found at npos and pass this comparison; the exact list
    // checked next rules that out.
    EXPECT_LT(fetch, text.find("UID STORE 1 -X-GM-LABELS (Travel)"));
    // Message 2 already has Work; its unknown label Mystery stays.
    EXPECT_EQ(stores(), (Labels{"UID STORE 1 -X-GM-LABELS (Travel)", "UID STORE 1 +X-GM-LABELS (Work Urgent)"}));
    EXPECT_EQ(serverLabels("INBOX", 1), (Labels{"\\\\Inbox", "Work", "Urgent"}));
    EXPECT_EQ(serverLabels("INBOX", 2), (Labels{"Work", "Mystery", "\\\\Inbox"}));
    for (const auto& message : {first, second}) {
        EXPECT_FALSE(recordOf(message)->internalFlags() & kCVInternalFlag_saveToServer);
        EXPECT_FALSE(objc::send<bool>(inbox.store, "messageIsQueuedForRemoteTagUpdate:", mail::MessageRef(message)));
    }
    EXPECT_FALSE(waiting(1));
    EXPECT_FALSE(waiting(2));
    // The fraction is the message's position over the total, 1/2 and then 2/2. Message 2 gets its
    // status although no store was sent for it.
    EXPECT_EQ(mail::activityMonitorStatuses(), (std::vector<std::pair<std::string, double>>{
                                                   {"Saving message 1 of 2", 0.5}, {"Saving message 2 of 2", 1.0}}));
    // The server echoed each label store; none of the echoes reached the host.
    EXPECT_TRUE(mail::handledStoreEchoes().empty());

    // A label store of someone else's is the host's to take up.
    auto command = objc::class_createInstance(CVIMAPUIDStoreGMailLabelCommandClass());
    ASSERT_TRUE(objc::send<bool>(command, "initWithMailboxName:UIDs:labels:", std::string("INBOX"), mail::UIDSet{1},
                                 Labels{"Travel"}));
    objc::send(command, "setAddFlags:", true);
    // The block runs synchronously, so the echo has been handled by the time the list is read.
    objc::send(account_, "doCommandBlockForMailbox:synchronously:priority:description:block:", std::string("INBOX"),
               true, int64_t{25}, std::string("Other"), mail::MailboxCommandBlock([&](mail::ServerInterfaceRef server) {
                   EXPECT_TRUE(objc::send<bool>(server, "executeClientCommand:", command));
               }));
    const auto echoes = mail::handledStoreEchoes();
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(echoes[0].mailbox, "INBOX");
    EXPECT_EQ(echoes[0].uid, 1u);
}

TEST_F(GmailRoadTest, AUserLabelDroppedAsAKeywordLeavesItsMailbox) {
    auto clients = box("Clients");
    auto message = tagged(clients, 4, 1, {"Travel"});

    run(clients, {message});

    // The server's labels for this message are Clients and Travel and its keyword is Travel, so
    // the mailbox's own label is what goes.
    EXPECT_EQ(stores(), Labels{"UID STORE 1 -X-GM-LABELS (Clients)"});
    EXPECT_EQ(serverLabels("Clients", 1), Labels{"Travel"});
    EXPECT_FALSE(waiting(4));
}

TEST_F(GmailRoadTest, ADroppedConnectionKeepsTheWriteWithOneAttempt) {
    auto inbox = box("INBOX");
    auto message = tagged(inbox, 1, 1, {"Work"});
    // The removal of Travel is sent first with a minus sign, so this pattern lets it through and
    // cuts the connection at the addition of Work. The returned index serves to ask later whether
    // the rule fired.
    const size_t cut = proxy_.add({.action = cvtest::FaultProxy::Action::Cut, .pattern = "+X-GM-LABELS"});

    run(inbox, {message});

    EXPECT_TRUE(proxy_.fired(cut));
    ASSERT_TRUE(waiting(1));
    auto record = readRecord(updates() + "/1");
    ASSERT_TRUE(record && record->count("attempts"));
    // The count is exactly 1: one run that fails counts one attempt, with no second try inside it.
    EXPECT_EQ(record->at("attempts").asInteger(), 1);
}

// The connection is found dropped between the removal and the addition (another user of the
// account's connection met the drop): the addition never went out, so the write is not saved.
TEST_F(GmailRoadTest, AWriteHalfSentBeforeTheConnectionDroppedIsNotSaved) {
    auto inbox = box("INBOX");
    auto message = tagged(inbox, 1, 1, {"Work"});
    objc::Class connection = mail::IMAPConnection::cls();
    const objc::SEL send = objc::sel_registerName("_sendCommand:");
    const objc::SEL original = objc::sel_registerName("cvTestOriginal_sendCommand:");
    // The new method is added under a name of its own and then exchanged with the real one. From
    // then on "_sendCommand:" runs this function, and the added name leads to the original, so the
    // send inside does not call itself.
    objc::class_addMethod(connection, original,
                          objc::imp([](mail::IMAPConnection* self, std::shared_ptr<objc::Object> command) {
                              const bool ok = objc::send<bool>(self, "cvTestOriginal_sendCommand:", command);
                              // Other commands pass through here too and may lack addFlags, so the
                              // selector is checked before it is sent.
                              const bool removal = objc::respondsToSelector(command, "addFlags") &&
                                                   !objc::send<bool>(command, "addFlags");
                              // The logout comes after the removal has succeeded, so the drop
                              // falls exactly between the two halves of the write.
                              if (ok && removal) self->logout();
                              return ok;
                          }),
                          "");
    objc::method_exchangeImplementations(objc::class_getOwnMethod(connection, send),
                                         objc::class_getOwnMethod(connection, original));
    // Exchanging a second time undoes the first exchange. It is done in a destructor because a
    // failed ASSERT leaves the test early, and the class is shared with later tests.
    struct Restore {
        objc::Class cls;
        objc::SEL a, b;
        ~Restore() {
            objc::method_exchangeImplementations(objc::class_getOwnMethod(cls, a), objc::class_getOwnMethod(cls, b));
        }
    } restore{connection, send, original};

    run(inbox, {message});

    EXPECT_EQ(stores(), Labels{"UID STORE 1 -X-GM-LABELS (Travel)"});
    // Travel is gone and Work is missing: the server stands between the old state and the wanted
    // one, which is why the update file has to stay.
    EXPECT_EQ(serverLabels("INBOX", 1), Labels{"\\\\Inbox"});
    ASSERT_TRUE(waiting(1)) << "the labels to add never reached the server";
    auto record = readRecord(updates() + "/1");
    ASSERT_TRUE(record && record->count("attempts"));
    EXPECT_EQ(record->at("attempts").asInteger(), 1);
}

TEST_F(GmailRoadTest, AMessageQueuedDuringTheWalkIsSavedByIt) {
    auto inbox = box("INBOX");
    auto first = tagged(inbox, 1, 1, {"Work"});
    auto late = tagged(inbox, 3, 3, {"Urgent", "Travel"});
    // The proxy makes this call as a store for message 1 passes, so message 3 joins the queue
    // while the walk is still at work on message 1.
    proxy_.add({.action = cvtest::FaultProxy::Action::Call, .pattern = "UID STORE 1 ", .call = [&] {
                    controller_->queueMessagesForRemoteUpdate({late});
                    objc::send(inbox.store, "queueMessagesForRemoteTagUpdate:", mail::MessageList{late});
                }});

    run(inbox, {first});

    // Message 3 has Travel on the server already, so Urgent is all it needs, and no removal is
    // sent for it.
    EXPECT_EQ(stores(), (Labels{"UID STORE 1 -X-GM-LABELS (Travel)", "UID STORE 1 +X-GM-LABELS (Work)",
                                "UID STORE 3 +X-GM-LABELS (Urgent)"}));
    // The total is taken anew for each message: the walk starts with one message and counts two
    // once the late one has joined.
    EXPECT_EQ(mail::activityMonitorStatuses(), (std::vector<std::pair<std::string, double>>{
                                                   {"Saving message 1 of 1", 1.0}, {"Saving message 2 of 2", 1.0}}));
    EXPECT_FALSE(waiting(3)) << proxy_.clientText();
    // One walk on the mailbox's worker did it all.
    EXPECT_EQ(mail::mailboxTaskRecords().size(), 1u);
}

TEST_F(GmailRoadTest, StoresKnowTheLabelOfTheirMailbox) {
    // The mailbox named here gets no label, as All Mail gets none. By its path alone, Archive
    // would be its own label, like Clients/2019.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value("Archive"), "gmailReferenceMailboxName");
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"INBOX", "\\\\Inbox"},    {"[Gmail]/Sent Mail", "\\\\Sent"}, {"[Gmail]/All Mail", std::nullopt},
        {"Archive", std::nullopt}, {"Clients/2019", "Clients/2019"},
    };
    for (const auto& [name, label] : cases)
        EXPECT_EQ(objc::send<std::optional<std::string>>(box(name).store, "cvGmailLabel"), label) << name;
}

// Adds an installed tag database to the account and proxy, so that tests can check what a label
// fetch stores as well as what the records hold.
class GmailFetchTest : public GmailRoadTest {
protected:
    void SetUp() override {
        GmailRoadTest::SetUp();
        // A skip inside the base set-up returns from that function alone. Without this check the
        // database would be opened for a test that does not run.
        if (IsSkipped()) return;
        database_ = CVDBController::initWithDatabasePath(system_->home + "/labels.db");
        CVDataLibrary::install(database_);
    }
    void TearDown() override {
        // The pointer is null after a skipped set-up. Tests may also have closed the database and
        // opened it again, so this closes whichever one is current.
        if (database_) database_->closeMainDatabase();
        GmailRoadTest::TearDown();
    }
    void fetchAll(const remotetest::Box& box) {
        // Asking for changes since 0 makes this a full fetch of the mailbox's labels.
        objc::send(box.store, "fetchGmailLabelsSinceModSeq:", uint64_t{0});
        mail::waitForMailboxWorkers();
    }
    std::shared_ptr<CVDBController> database_;
};

TEST_F(GmailFetchTest, AFullFetchMergesLabelsKeepingPendingOnes) {
    auto inbox = box("INBOX");
    auto pending = tagged(inbox, 1, 1, {"Work"});    // a write waits: Work stays
    auto settled = tagged(inbox, 2, 2, {"Urgent"});  // nothing waits: the server's labels win, and
                                                     // its label Mystery joins the vocabulary
    recordOf(settled)->removeInternalFlag(kCVInternalFlag_saveToServer);

    fetchAll(inbox);

    EXPECT_NE(proxy_.clientText().find("(CHANGEDSINCE 0)"), std::string::npos) << proxy_.clientText();
    // Work is kept because its write still waits, and Travel is merged in from the server. The
    // Inbox label the server also sends does not become one of the record's labels.
    EXPECT_EQ(recordOf(pending)->gmailLabels(), (Labels{"Work", "Travel"}));
    controller_->waitUntilIdle();
    // The pending write was kept: still waiting (flag 4, or once written its pending-write record),
    // or, once the fetch's save has passed it on, done.
    const Labels onServer = serverLabels("INBOX", 1);
    EXPECT_TRUE((recordOf(pending)->internalFlags() & kCVInternalFlag_saveToServer) || waiting(1) ||
                std::find(onServer.begin(), onServer.end(), "Work") != onServer.end())
        << testing::PrintToString(onServer);
    // Urgent is gone: with nothing waiting, the server's list replaces the record's.
    EXPECT_EQ(recordOf(settled)->gmailLabels(), (Labels{"Work", "Mystery"}));
    EXPECT_EQ(recordOf(settled)->gmailMsgID(), 1002u);
    database_->closeMainDatabase();  // every queued write is done
    database_ = CVDBController::initWithDatabasePath(system_->home + "/labels.db");
    auto stored = CVDBCore::allGmailLabels(*database_);
    std::sort(stored.begin(), stored.end());
    // Urgent is in the vocabulary but is not stored: no message on the server has it, and the
    // fetch took it off the settled one. In INBOX just message four has Clients, and this test
    // makes no library copy of it. The list is sorted beforehand so that the order of the rows
    // does not matter.
    EXPECT_EQ(stored, (Labels{"Clients", "Mystery", "Travel", "Work"}));
}

TEST_F(GmailFetchTest, TwoLibraryCopiesOfOneGmailMessageConverge) {
    auto inbox = box("INBOX");
    auto clients = box("Clients");
    // The two copies share Gmail id 1004 but have different library IDs, UIDs and keywords.
    // Nothing waits on either, so both must end with the server's labels.
    auto inInbox = tagged(inbox, 4, 4, {"Urgent"});
    auto inClients = tagged(clients, 5, 1, {"Work"});
    for (const auto& message : {inInbox, inClients})
        recordOf(message)->removeInternalFlag(kCVInternalFlag_saveToServer);

    fetchAll(clients);
    fetchAll(inbox);

    for (const auto& message : {inInbox, inClients}) {
        EXPECT_EQ(recordOf(message)->gmailMsgID(), 1004u);
        EXPECT_EQ(recordOf(message)->gmailLabels(), (Labels{"Clients", "Travel"}));
        EXPECT_FALSE(recordOf(message)->internalFlags() & kCVInternalFlag_saveToServer);
    }
    // Their rows were written as the fetch ended, not whenever its idle worker's thread ends (then
    // they could land in whatever database is installed by that time).
    CVDBCore::waitUntilAllOperationsAreFinished(*database_);
    EXPECT_EQ(CVDBCore::messageIndexesWithGmailLabel(*database_, "Clients"), (LanyxIndexSet{4, 5}));
}

TEST_F(GmailFetchTest, AFailedFetchChangesNothing) {
    auto inbox = box("INBOX");
    auto message = tagged(inbox, 2, 2, {"Urgent"});
    recordOf(message)->removeInternalFlag(kCVInternalFlag_saveToServer);
    // The refusal hits the label fetch itself, after the connection and the mailbox are already in
    // use.
    proxy_.add({.action = cvtest::FaultProxy::Action::Refuse, .pattern = "CHANGEDSINCE"});

    fetchAll(inbox);

    EXPECT_EQ(recordOf(message)->keywords(), std::optional<Labels>(Labels{"Urgent"}));
    // An id of 0 means not fetched yet, so the message still counts as one that lacks its Gmail
    // id.
    EXPECT_EQ(recordOf(message)->gmailMsgID(), 0u);
    // Closing finishes queued writes and opening again reads the file, so a label written late
    // would still be seen.
    database_->closeMainDatabase();
    database_ = CVDBController::initWithDatabasePath(system_->home + "/labels.db");
    EXPECT_EQ(CVDBCore::allGmailLabels(*database_), std::vector<std::string>{});
}

TEST_F(GmailFetchTest, QueuedMessagesGetTheirGmailIdsThroughTheirUids) {
    auto inbox = box("INBOX");
    auto first = tagged(inbox, 1, 1, {"Work"});
    auto third = tagged(inbox, 3, 3, {"Work"});
    objc::send(inbox.store, "queueMessagesForFetchingGmailID:", mail::MessageList{first, third});

    objc::send(inbox.store, "fetchGmailIDForQueuedMessages");
    mail::waitForMailboxWorkers();

    EXPECT_EQ(recordOf(first)->gmailMsgID(), 1001u);
    EXPECT_EQ(recordOf(third)->gmailMsgID(), 1003u);
    // Both UIDs go into one command, joined by a comma because 2 lies between them and was not
    // queued.
    EXPECT_NE(proxy_.clientText().find("UID FETCH 1,3 "), std::string::npos) << proxy_.clientText();
}

// The daily fetch of missing Gmail ids finds the Gmail account's mailboxes and their messages' UIDs
// in the host library, and asks the server only for tagged messages that have no Gmail id yet.
TEST_F(GmailFetchTest, TheDailyFetchAsksTheServerForTaggedMessagesWithoutGmailIds) {
    auto inbox = box("INBOX");
    // The host knows an account's mailboxes by their addresses inside the account's folder.
    inbox.mailbox->setURLString("local:///Gmail/INBOX");
    // The maintenance call gets nothing but the database, so it has to reach the store by way of
    // the mailbox.
    mail::setMailboxStore(inbox.mailbox, inbox.store);
    const std::string mailFolder = system_->home + "/Mail";
    std::vector<mail::EnvelopeMessage> rows;
    // Library ID and UID are the same number here, so the UID fetched later also tells which
    // message was asked for.
    for (int64_t id = 1; id <= 3; ++id)
        rows.push_back({.libraryID = id, .mailbox = inbox.rowID, .remoteID = std::to_string(id)});
    ASSERT_TRUE(mail::createEnvelopeIndex(mail::envelopeIndexPath(mailFolder + "/MailData"), std::string("LIB"),
                                          {{inbox.rowID, "local:///Gmail/INBOX"}}, rows));
    mail::LibraryDatabase::setMailFolder(mailFolder);
    // The mail folder is a static setting. The destructor resets it even when a later ASSERT ends
    // the test early.
    struct Detach {
        ~Detach() { mail::LibraryDatabase::setMailFolder(""); }
    } detach;
    auto without = tagged(inbox, 1, 1, {"Work"});  // message 3 has no tag row
    auto known = tagged(inbox, 2, 2, {"Work"});
    recordOf(known)->setGmailMsgID(1002);
    for (const auto& message : {without, known}) recordOf(message)->removeInternalFlag(kCVInternalFlag_saveToServer);
    // Flushing turns pending record saves into database operations, which are then waited for. In
    // the other order the second wait could end before the saves had been queued.
    CVThreadQueue::flushPendingSaves();
    CVDBCore::waitUntilAllOperationsAreFinished(*database_);
    const std::string tags = system_->home + "/labels.db";
    // Reads the file through a separate read-only connection, so it shows what was really written
    // and not what the records hold in memory.
    auto gmailIds = [&] {
        return cvtest::sqliteRows(tags, "select LibraryID, GMailMsgID from tagdata order by LibraryID",
                                  SQLITE_OPEN_READONLY);
    };
    ASSERT_EQ(gmailIds(), (std::vector<std::vector<std::string>>{{"1", "0"}, {"2", "1002"}}));

    // The waits follow the path of the work: the database search for messages without ids, the
    // fetch on the mailbox's worker, the saving of the changed records, and the writing of their
    // rows. Leaving one out could let the checks run too early.
    CVDBMaintenance::fetchMissingGmailIds(*database_);
    CVDBCore::waitUntilAllOperationsAreFinished(*database_);
    mail::waitForMailboxWorkers();
    CVThreadQueue::flushPendingSaves();
    CVDBCore::waitUntilAllOperationsAreFinished(*database_);

    std::vector<std::string> fetched;
    const std::string text = proxy_.clientText();
    // The search text is 10 characters long, so the piece from there to the next space is the UID
    // set: "UID FETCH 1 (" gives "1".
    for (size_t at = 0; (at = text.find("UID FETCH ", at)) != std::string::npos; at += 10)
        fetched.push_back(text.substr(at + 10, text.find(' ', at + 10) - at - 10));
    // One command for one UID: message 2 has its id already, and message 3 has no row in the tag
    // table.
    EXPECT_EQ(fetched, std::vector<std::string>{"1"}) << text;
    EXPECT_EQ(recordOf(without)->gmailMsgID(), 1001u);
    EXPECT_EQ(gmailIds(), (std::vector<std::vector<std::string>>{{"1", "1001"}, {"2", "1002"}}));
}

}  // namespace

namespace {

// Counts matches that do not overlap. The part must not be empty, because the position would then
// not move on and the loop would not end.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

// The store hooks on the host's own operations, which exist up to 10.11 for the append.
class GmailStoreHookTest : public GmailRoadTest {
protected:
    std::string release() const override { return "10.11.6"; }
};

TEST_F(GmailStoreHookTest, AppendedCopiesGetTheirLabelsAddingFirstInOneTask) {
    auto inbox = box("INBOX");
    auto clients = box("Clients");
    auto first = tagged(inbox, 1, 1, {"Work", "Urgent"});  // a change of its own waits
    auto second = tagged(inbox, 2, 2, {"Travel"});         // nothing waits
    recordOf(second)->removeInternalFlag(kCVInternalFlag_saveToServer);
    // The messages get data and a document ID before the append context is made from them.
    for (const auto& [message, document] : {std::pair{first, "d1"}, std::pair{second, "d2"}}) {
        message->setMessageData("Subject: copied\r\n\r\nbody\r\n");
        objc::send(message, "setDocumentID:", std::string(document));
    }
    mail::clearStoreOperationRecords();
    auto context = mail::IMAPAppendContext::make({first, second});
    ns::Error error;

    EXPECT_TRUE(objc::send<bool>(clients.store, "_doAppend:fromStore:error:", context,
                                 std::shared_ptr<objc::Object>(inbox.store), &error))
        << error.message;

    // No pending write was left once the labels were taken: the host's own append ran, which has
    // the server copy the messages (as Gmail does, the copy is the same message with the other
    // labels it had). The records' labels are added; the first record's change waited, so a known
    // label it lacks goes; the second's labels were read before another client set Work. Neither
    // copy loses Clients, the label of the mailbox it was put into.
    ASSERT_EQ(mail::storeOperationRecords().size(), 1u);
    EXPECT_EQ(mail::storeOperationRecords()[0].operation, "_doAppend");
    // Clients already holds UID 1, so the copies become UIDs 2 and 3. Here the addition goes out
    // before the removal, the reverse of the order used for a queued write.
    EXPECT_EQ(stores(), (Labels{"UID STORE 2 +X-GM-LABELS (Work Urgent)", "UID STORE 2 -X-GM-LABELS (Travel)",
                                "UID STORE 3 +X-GM-LABELS (Travel)"}));
    EXPECT_EQ(mail::activityMonitorStatuses(), (std::vector<std::pair<std::string, double>>{
                                                   {"Saving message 1 of 2", 0.5}, {"Saving message 2 of 2", 1.0}}));
    EXPECT_EQ(serverLabels("Clients", 2), (Labels{"\\\\Inbox", "Clients", "Work", "Urgent"}));
    EXPECT_EQ(serverLabels("Clients", 3), (Labels{"Work", "Mystery", "\\\\Inbox", "Clients", "Travel"}));
    for (const auto& message : {first, second})
        EXPECT_FALSE(recordOf(message)->internalFlags() & kCVInternalFlag_saveToServer);
    // The store is attached to the mailbox just for the time of the append, and nothing may stay
    // behind.
    EXPECT_FALSE(objc::objc_getAssociatedObject(clients.mailbox.get(), kCVAssociatedStoreKey).has_value());
}

// A rule files a message into Clients with staged tags: the copy carries the staged tags' labels,
// which replace the record's (Travel goes), and keeps Clients.
TEST_F(GmailStoreHookTest, ARuleFilingAMessageWithStagedTagsGivesTheCopyTheirLabels) {
    auto inbox = box("INBOX");
    auto clients = box("Clients");
    auto filed = tagged(inbox, 3, 3, {"Travel"});
    // The record itself has no change waiting, so whatever is removed from the copy is due to the
    // staged tags.
    recordOf(filed)->removeInternalFlag(kCVInternalFlag_saveToServer);
    filed->setMessageData("Subject: three\r\n\r\nthree");
    objc::send(filed, "setDocumentID:", std::string("d3"));
    auto details = objc::send<RuleActionDetailsRef>(filed, "ruleActionDetailsCreateIfNeeded:", true);
    ASSERT_TRUE(details);
    details->tagData()->setKeywords(std::optional<Labels>(Labels{"Urgent"}));
    details->setDestinationMailbox(clients.mailbox);
    auto context = mail::IMAPAppendContext::make({filed});
    ns::Error error;

    EXPECT_TRUE(objc::send<bool>(clients.store, "_doAppend:fromStore:error:", context,
                                 std::shared_ptr<objc::Object>(inbox.store), &error))
        << error.message;

    // The server's copy arrives with Travel and Clients. The staged list is Urgent, so Urgent is
    // added and Travel goes, while Clients stays as the label of the destination.
    EXPECT_EQ(stores(), (Labels{"UID STORE 2 +X-GM-LABELS (Urgent)", "UID STORE 2 -X-GM-LABELS (Travel)"}));
    EXPECT_EQ(serverLabels("Clients", 2), (Labels{"\\\\Inbox", "Clients", "Urgent"}));
}

TEST_F(GmailStoreHookTest, NewMailChecksFetchAllLabelsOnceWithoutAllMailAndQueuedIdsEveryTime) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(""), "gmailReferenceMailboxName");
    auto inbox = box("INBOX");
    auto first = tagged(inbox, 1, 1, {"Work"});
    auto third = tagged(inbox, 3, 3, {"Work"});
    objc::send(inbox.store, "queueMessagesForFetchingGmailID:", mail::MessageList{first});
    objc::send(inbox.store, "_fetchForCheckingNewMail:", false);
    mail::waitForMailboxWorkers();
    objc::send(inbox.store, "queueMessagesForFetchingGmailID:", mail::MessageList{third});
    objc::send(inbox.store, "_fetchForCheckingNewMail:", false);
    mail::waitForMailboxWorkers();
    // Two checks have run by now, and the full label fetch went out in just one of them.
    EXPECT_EQ(count(proxy_.clientText(), "(CHANGEDSINCE 0)"), 1u);
    EXPECT_EQ(recordOf(third)->gmailMsgID(), 1003u);

    // With an All Mail mailbox no store fetches all labels from its check.
    box("[Gmail]/All Mail");
    auto sent = box("[Gmail]/Sent Mail");
    objc::send(sent.store, "_fetchForCheckingNewMail:", false);
    mail::waitForMailboxWorkers();
    EXPECT_EQ(count(proxy_.clientText(), "(CHANGEDSINCE 0)"), 1u);
    // The id checked above could also have come from the full fetch, which sets Gmail ids too. The
    // command count shows that the queued fetch for UID 3 really went out, and that the last check
    // did not repeat it.
    EXPECT_EQ(count(proxy_.clientText(), "UID FETCH 3 "), 1u) << "each queued id is fetched once";
}

}  // namespace

namespace {

// The same account, proxy and mailboxes as above, set up as a host release before 10.11.
class GmailLegacyHostTest : public GmailRoadTest {
protected:
    std::string release() const override { return "10.10.5"; }
};

TEST_F(GmailLegacyHostTest, BeforeElevenNothingIsSentAndTheWritesWait) {
    auto inbox = box("INBOX");
    auto message = tagged(inbox, 1, 1, {"Work"});

    // The same calls that save labels on a newer host return here without having started a task.
    run(inbox, {message});

    EXPECT_TRUE(stores().empty());
    EXPECT_TRUE(mail::mailboxTaskRecords().empty());
    EXPECT_TRUE(waiting(1));
    // The write waits in two places, the update file and the store's own queue, and neither may
    // drop it.
    EXPECT_TRUE(objc::send<bool>(inbox.store, "messageIsQueuedForRemoteTagUpdate:", mail::MessageRef(message)));
}

}  // namespace
