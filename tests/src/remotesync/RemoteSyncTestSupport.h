/*
 * Builds the surroundings the remote sync tests run in and reads back what the controller writes
 * there. The set-up installs the sync on top of the message hooks, makes a controller and puts it
 * in the services slot with a sleep that only notes the seconds. A test then makes a box, adds
 * messages to it and drives the controller or the box's store; the box's row ID is what ties a
 * message to its mailbox and store. The tear-down waits for the controller and then for the stores
 * before it uninstalls anything.
 */
#pragma once
// A world for the remote sync: the message hooks and the remote sync installed on an emulated
// 10.13 system, a test controller on the test home with a fixed library UUID, and IMAP stores on
// mailboxes of an IMAP account whose messages are library messages of the host.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/ServerAccounts.h"
#include "src/remotesync/CVRemoteSync.h"
#include "src/remotesync/RemoteTagUpdateController.h"
#include "src/tagdata/CorvaneData.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace remotetest {

// The last component of both record folders, so the paths below and a controller made without an
// argument agree.
inline constexpr const char* kUUID = "6A1F0C2E-4D2B-4E55-9C0B-2F1B7A9E3D10";

struct Box {
    std::shared_ptr<mail::MFMailAccount> account;
    mail::MailboxRef mailbox;
    mail::StoreRef store;
    int64_t rowID = 0;
};

class RemoteSyncTest : public hookstest::HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        CVInstallRemoteSync();
        controller_ = makeController();
        // The noted sleeps let a test check the retry delays without waiting for them. Code that
        // finds its controller through the services gets the same one the test holds.
        CVRemoteSyncServicesSlot().install(
            CVRemoteSyncServices{.sleep = [this](double s) { sleeps_.push_back(s); }, .controller = controller_});
    }
    void TearDown() override {
        // Runs still under way use the hooks and this fixture, so they have to end first. The
        // controller comes before the stores because its run is what hands them work.
        controller_->waitUntilIdle();
        CVWaitForRemoteStoreRuns();
        CVUninstallRemoteSync();
        HooksTest::TearDown();
    }

    // Each call gives a separate controller on the same home, so a test can play a restart of the
    // host or a library whose UUID is not accepted.
    std::shared_ptr<RemoteTagUpdateController> makeController(std::string uuid = kUUID) {
        RemoteTagUpdateController::Environment environment;
        const std::string library = system_->home + "/Library";
        environment.libraryFolder = [library] { return std::optional<std::string>(library); };
        environment.libraryUUID = [uuid] { return std::optional<std::string>(uuid); };
        environment.messageWithLibraryID = [this](uint64_t id) -> mail::MessageRef {
            ++lookups_;
            return mail::LibraryMessages::messageWithLibraryID(id);
        };
        return RemoteTagUpdateController::make(environment);
    }

    std::string updates() const { return system_->home + "/Library/Mail/Quenbry/Corvane/RemoteUpdates/" + kUUID; }
    std::string deletions() const { return system_->home + "/Library/Mail/Quenbry/Corvane/RemoteDeletions/" + kUUID; }

    // A mailbox named `name` of an IMAP account (connected), its IMAP store, bound as a mailbox row.
    Box imapBox(const std::string& name, const std::string& accountKind = "MFIMAPAccount") {
        return serverBox(name, accountKind, "MFLibraryIMAPStore", "MFLibraryIMAPMessage", "imap://work/");
    }
    // The same for an Exchange account: an Exchange store whose messages are MFEWSMessage.
    Box exchangeBox(const std::string& name) {
        return serverBox(name, "MFEWSAccount", "MFEWSStore", "MFEWSMessage", "ews://work/");
    }
    Box serverBox(const std::string& name, const std::string& accountKind, const char* storeClass,
                  const char* messageClass, const std::string& urlPrefix) {
        Box box;
        box.account = objc::createInstance<mail::MFMailAccount>(mail::hostClass(accountKind.c_str()));
        // Connected from the start, since a store whose account is disconnected starts no run;
        // tests of that case switch it off themselves.
        mail::setTaskManagerConnected(box.account.get(), true);
        box.mailbox = mail::MFMailbox::make();
        box.mailbox->setMailboxName(name);
        box.mailbox->setURLString(urlPrefix + name);
        // Every box gets a row of its own, the first one 101, even when two boxes share a name and
        // so a URL.
        box.rowID = ++nextRow_;
        box.mailbox->setMailboxID(box.rowID);
        mail::setMailboxAccount(box.mailbox, box.account);
        box.store = mail::LibraryStore::make(box.mailbox, storeClass);
        mail::MailboxBinding binding;
        binding.messageClass = mail::hostClass(messageClass);
        binding.mailbox = box.mailbox;
        binding.store = box.store;
        mail::LibraryMessages::bindMailbox(box.rowID, binding);
        // Keeps the account alive to the end of the test, also where the box itself is a temporary
        // passed straight to message().
        accounts_.push_back(box.account);
        return box;
    }

    // A library message of the box whose record is marked for the server, with a keyword.
    mail::LibraryMessageRef message(const Box& box, uint64_t id, const std::string& uid = "") {
        mail::LibraryRow row;
        row.libraryID = id;
        row.mailboxID = box.rowID;
        // Rule tests match on this subject, so its wording is part of what they rely on.
        row.subject = "Message " + std::to_string(id);
        row.remoteID = uid;
        auto message = mail::LibraryMessages::addMessage(row);
        markForServer(message);
        held_.push_back(message);
        return message;
    }

    static CorvaneDataRef recordOf(const mail::MessageRef& message) { return hookstest::recordOf(message); }
    // Sets the keywords to "Alpha" alone, replacing those the record had, and puts on the mark
    // without which queueing skips the message.
    static void markForServer(const mail::MessageRef& message) {
        auto record = recordOf(message);
        record->setKeywords(std::optional<std::vector<std::string>>(std::vector<std::string>{"Alpha"}));
        record->addInternalFlag(kCVInternalFlag_saveToServer);
    }

    // Gives nothing both for a missing file and for one that is not a dictionary, so a test that
    // expects a record has to assert the result before reading keys.
    static std::optional<ns::Dictionary> readRecord(const std::string& path) {
        auto value = ns::readPropertyListFile(path);
        if (!value || !value->isDictionary()) return std::nullopt;
        return value->asDictionary();
    }

    std::shared_ptr<RemoteTagUpdateController> controller_;
    std::vector<double> sleeps_;
    // Atomic because the controller may look messages up on a thread other than the one that reads
    // the number.
    std::atomic<int> lookups_{0};
    int64_t nextRow_ = 100;
    std::vector<std::shared_ptr<mail::MFMailAccount>> accounts_;
    std::vector<mail::LibraryMessageRef> held_;
};

}  // namespace remotetest
