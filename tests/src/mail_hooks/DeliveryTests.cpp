// Delivery and messages added to stores: the delivery thread's one Exchange fetch, pending tags of
// sent Exchange messages, the rebuild and header steps of added messages, and the outbox-rule merge.
#include <stdexcept>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/DeliveryQueue.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibraryStore.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/mail_hooks/CVComposeHooks.h"
#include "src/mail_hooks/CVPendingTagFiles.h"
#include "src/mail_hooks/CVThreadMarkers.h"
#include "src/mail_hooks/MFLibraryStore_CV.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/CVTagKeys.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using hookstest::recordOf;
using ObjectRef = std::shared_ptr<objc::Object>;

struct Account {
    mail::AccountRef account;
    mail::MailboxRef sent;
    mail::StoreRef store;
};

// An account of the host class with a Sent mailbox and that mailbox's store.
Account account(const char* cls) {
    // The store is asked for last, once the mailbox has its account. The mailbox is made without
    // arguments, so the account is what tells an Exchange store from an IMAP one, and the first
    // delivery test depends on that.
    Account a;
    a.account = objc::createInstance<mail::MFMailAccount>(objc::objc_getClass(cls));
    a.sent = mail::MFMailbox::make();
    mail::setMailboxAccount(a.sent, a.account);
    mail::setAccountSpecialMailbox(a.account, mail::kMailboxTypeSent, a.sent);
    a.store = objc::send<mail::StoreRef>(a.sent, "store");
    return a;
}

// The headers must end with their own newline. The one added here then forms the blank line that
// closes the header block: "Subject: one\n" becomes "Subject: one\n\nbody\n".
mail::MessageRef message(const std::string& headers, const std::string& body = "body\n") {
    auto m = hookstest::recordingMessage();
    m->setMessageData(headers + "\n" + body);
    return m;
}

std::vector<std::string> keywords(const mail::MessageRef& m) {
    return objc::send<std::vector<std::string>>(m, "corvaneKeywords");
}

// Sends the message by selector so that the installed hooks take part. The store is passed as a
// plain object reference, the argument type the method is declared with.
void addTo(const mail::MessageList& messages, const mail::StoreRef& store) {
    objc::send(mail::LibraryStore::libraryThread(), "addMessages:toStore:", messages, ObjectRef(store));
}

// Compares the whole recorded text, arguments included, so a call recorded with other arguments is
// not counted.
size_t count(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

class DeliveryTest : public hookstest::HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        mail::resetHostOSVersionForTesting();
        mail::DeliveryQueue::resetForTesting();
        CVResetRememberedPathsForTesting();
        // Waits are recorded instead of slept. The lambda holds the fixture's this, which is why
        // TearDown must uninstall it before the fixture is destroyed.
        CVDeliveryServicesSlot().install({[this](double seconds) { sleeps_.push_back(seconds); }});
        folder_ = *CVPendingTagFilesFolder();
        // writePending writes straight into this folder, so it has to exist before a test body
        // runs.
        ASSERT_TRUE(ns::createDirectory(folder_, true));
    }
    void TearDown() override {
        CVDeliveryServicesSlot().uninstall();
        mail::DeliveryQueue::resetForTesting();
        CVResetRememberedPathsForTesting();
        HooksTest::TearDown();
    }

    // The name has to match what the hook derives from the Message-ID: the part before "@", or the
    // full id without its brackets if there is no "@". A failed ASSERT here returns from this
    // helper alone; the calling test is marked failed but goes on.
    void writePending(const std::string& name, const ns::Dictionary& tags) {
        ASSERT_TRUE(ns::writePropertyListFile(folder_ + "/" + name, ns::Value(tags)));
    }

    // Length in seconds of each wait that was asked for, in order.
    std::vector<double> sleeps_;
    std::string folder_;
};

TEST_F(DeliveryTest, ADeliveryThreadFetchesTheExchangeSentMailboxOnceAfterItsFirstDelivery) {
    auto queue = mail::DeliveryQueue::shared();
    auto exchange = account("MFEWSAccount");
    // The fetch is recorded on this store, so the counts below mean nothing unless the Sent
    // mailbox really got an Exchange store.
    ASSERT_TRUE(objc::class_isSubclassOf(objc::object_getClass(exchange.store.get()), mail::hostClass("MFEWSStore")));
    auto imap = account("MFIMAPAccount");

    // Two Exchange deliveries on one thread: one wait, one fetch.
    queue->enqueue(message("Subject: one\n"), exchange.account);
    // Both messages are queued before the delivery call, so one delivery thread handles them both.
    queue->enqueue(message("Subject: two\n"), exchange.account);
    queue->deliverOnDeliveryThread();
    EXPECT_EQ(mail::DeliveryQueue::deliveredData().size(), 2u);
    EXPECT_TRUE(queue->outbox().empty());
    EXPECT_EQ(count(mail::storeCalls(exchange.store.get()), "fetchSynchronously"), 1u);
    // A single entry shows that the second delivery did not wait again.
    EXPECT_EQ(sleeps_, std::vector<double>{1.0});

    // A thread whose first delivery went out through another account fetches nothing later.
    queue->enqueue(message("Subject: three\n"), imap.account);
    queue->enqueue(message("Subject: four\n"), exchange.account);
    queue->deliverOnDeliveryThread();
    // Recorded calls add up over the whole test, so 1 here means no fetch since the first run.
    EXPECT_EQ(count(mail::storeCalls(exchange.store.get()), "fetchSynchronously"), 1u);

    // A failed delivery neither fetches nor leaves the outbox.
    mail::DeliveryQueue::setDelivererStatusForTesting(3);
    queue->enqueue(message("Subject: five\n"), exchange.account);
    queue->deliverOnDeliveryThread();
    EXPECT_EQ(count(mail::storeCalls(exchange.store.get()), "fetchSynchronously"), 1u);
    // The queue was empty after the first run, so the one message left is the failed one.
    EXPECT_EQ(queue->outbox().size(), 1u);
}

TEST_F(DeliveryTest, TheDeliveryAndPendingTagMarksAreClearedWhenTheHostThrows) {
    objc::Class deliverer = objc::objc_getClass("MFSMTPDeliverer");
    auto throwing = [](objc::Object*, mail::MessageRef) -> int64_t { throw std::runtime_error("connection lost"); };
    // This changes the class for the whole process, so the old implementation is kept and put back
    // below. The check in between is an EXPECT because a failed ASSERT would leave the test early
    // and skip the restoring.
    objc::IMP original = objc::class_replaceMethod(deliverer, objc::sel_registerName("deliverMessage:"),
                                                   objc::imp(throwing), objc::typeEncodingOf(throwing));
    ObjectRef used;
    EXPECT_THROW(objc::send<int64_t>(mail::DeliveryQueue::shared(),
                                     "_performDeliveryOfMessage:accountUsed:", message("Subject: x\n"), &used),
                 std::runtime_error);
    // The encoding must describe the restored method: a 64-bit integer result, then self, the
    // selector and one object argument.
    objc::class_replaceMethod(deliverer, objc::sel_registerName("deliverMessage:"), original, "q@:@");
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVDeliveryQueueThreadFlag));

    // The pending-tag mark of an add goes with the call, however it ends.
    objc::Class thread = objc::objc_getClass("MFLibraryThread");
    auto failing = [](objc::Object*, mail::MessageList, ObjectRef) { throw std::runtime_error("library locked"); };
    // addTo sends addMessages:toStore:, yet the failure is planted under the prefixed selector,
    // through which the hook reaches the host's own code. The exception therefore rises from
    // inside the hooked call.
    const auto add = objc::sel_registerName("CVaddMessages:toStore:");
    objc::IMP addBefore = objc::class_replaceMethod(thread, add, objc::imp(failing), objc::typeEncodingOf(failing));
    EXPECT_THROW(addTo({message("Message-ID: <m@x>\n")}, account("MFEWSAccount").store), std::runtime_error);
    // Same rule as above for the encoding, here with no result and two object arguments.
    objc::class_replaceMethod(thread, add, addBefore, "v@:@@");
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVAppliedPendingEWSTagsThreadFlag));
}

TEST_F(DeliveryTest, SentExchangeCopiesTakeTheirPendingTagsAndHostileIdsTouchNothing) {
    auto exchange = account("MFEWSAccount");
    const ns::Dictionary sentTags{{kCVKeywordDataKey, ns::Value(ns::Array{ns::Value("Sent")})}};
    writePending("first-line", sentTags);
    writePending("no-at", sentTags);
    // Real files are put where "../x" and "a/b" would lead if joined to the folder as paths. An id
    // followed that way would find tags and use them up, so the checks below would notice it.
    const std::string parent = ns::deletingLastPathComponent(folder_);
    ASSERT_TRUE(ns::writePropertyListFile(parent + "/x", ns::Value(sentTags)));
    ASSERT_TRUE(ns::createDirectory(folder_ + "/a", true));
    ASSERT_TRUE(ns::writePropertyListFile(folder_ + "/a/b", ns::Value(sentTags)));

    // The Message-ID is read from the parsed header block: on the first line, in any case and spacing.
    auto first = message("Message-ID: <first-line@example.com>\nSubject: sent\n");
    // This id has no "@", so the full id "no-at" names the pending file, and the log line checked
    // below is written.
    auto spaced = message("Subject: sent\nmessage-id:    <no-at>\n");
    auto up = message("Subject: sent\nMessage-ID: <../x@y>\n");
    auto down = message("Subject: sent\nMessage-ID: <a/b@c>\n");
    // All four go in with one call, so the ids containing a slash are handled in the same pass as
    // the two that match a pending file.
    addTo({first, spaced, up, down}, exchange.store);

    EXPECT_EQ(keywords(first), std::vector<std::string>{"Sent"});
    EXPECT_EQ(keywords(spaced), std::vector<std::string>{"Sent"});
    EXPECT_TRUE(cvtest::logged("Could not find uuid portion of message-id, using full id instead: no-at"));
    // A pending file is removed once its tags have been applied.
    EXPECT_FALSE(ns::fileExists(folder_ + "/first-line"));
    EXPECT_FALSE(ns::fileExists(folder_ + "/no-at"));
    const std::string flags = "async_setFlagsFromDictionary:{\"MessageCorvaneDataUpdated\":\"YES\"} forMessages:1";
    // Two calls of one message each are expected: the flag is set separately per tagged message,
    // not once for the batch of four.
    EXPECT_EQ(count(mail::storeCalls(exchange.store.get()), flags), 2u);
    EXPECT_EQ(mail::storeFlagMessages(exchange.store.get()), (mail::MessageList{first, spaced}));

    EXPECT_TRUE(keywords(up).empty());
    EXPECT_TRUE(keywords(down).empty());
    EXPECT_TRUE(ns::fileExists(parent + "/x"));
    EXPECT_TRUE(ns::fileExists(folder_ + "/a/b"));
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVAppliedPendingEWSTagsThreadFlag));
    // This file lies outside the pending-tag folder, so the test removes it itself.
    ns::removeItem(parent + "/x");
}

TEST_F(DeliveryTest, AddedMessagesMergeTheirHeaderTagsOnlyOutsideSentMailboxes) {
    const std::string header = "X-Corvane: {\"corvaneKeyWords\":[\"Work\"],\"corvaneProject\":\"Theirs\"}\n";
    auto imap = account("MFIMAPAccount");
    auto toSent = message("Subject: a\n" + header);
    // The store made by account() belongs to the Sent mailbox, so the header must be left unread.
    addTo({toSent}, imap.store);
    EXPECT_TRUE(keywords(toSent).empty());
    // Passing false asks for existing details without making any, so an empty answer shows that
    // nothing was staged.
    EXPECT_FALSE(objc::send<RuleActionDetailsRef>(toSent, "ruleActionDetailsCreateIfNeeded:", false));

    // Same account, but this mailbox is not registered as Sent; that is the one difference that
    // lets the header be merged.
    auto inbox = mail::MFMailbox::make();
    mail::setMailboxAccount(inbox, imap.account);
    auto inboxStore = objc::send<mail::StoreRef>(inbox, "store");
    auto own = message("Subject: b\n" + header);
    // Set before the message is added, so header and message disagree on the project. The message
    // keeps "Mine", while the keywords it lacks are taken from the header.
    objc::send(own, "setCorvaneProject:", std::optional<std::string>("Mine"));
    auto damaged = message("Subject: c\nX-Corvane: YnBsaXN0\n");
    addTo({own, damaged}, inboxStore);
    EXPECT_EQ(objc::send<std::optional<std::string>>(own, "corvaneProject"), "Mine");
    EXPECT_EQ(keywords(own), std::vector<std::string>{"Work"});
    // A header that is not tag JSON merges nothing, but the staged details are made and saved.
    EXPECT_TRUE(keywords(damaged).empty());
    auto details = objc::send<RuleActionDetailsRef>(damaged, "ruleActionDetailsCreateIfNeeded:", false);
    ASSERT_TRUE(details);
    EXPECT_TRUE(details->tagsWereModified());
    // The details count as modified, yet an add must not ask for the server to be updated.
    EXPECT_FALSE(details->needsServerUpdate());
}

TEST_F(DeliveryTest, DuringARebuildAMessageWithARemoteIdIsLookedUpOnlyByIt) {
    auto box = mail::MFMailbox::make();
    auto store = mail::MFMessageStore::make(mail::hostClass("MFLibraryStore"), box);
    auto tagged = [](const char* keyword) {
        return ns::Value(ns::Dictionary{{kCVKeywordDataKey, ns::Value(ns::Array{ns::Value(keyword)})}});
    };
    // The entry's presence on the current thread is what makes the adds below part of a rebuild,
    // and it lasts until this scope ends. Its keys are either a remote id or a Message-ID with its
    // angle brackets.
    CVScopedThreadEntry rebuild(kCVRebuildDataThreadKey, ns::Value(ns::Dictionary{{"777", tagged("ByRemoteID")},
                                                                                  {"<m1@x>", tagged("ByMessageID")}}));
    // <m2@x> has no entry, so the keyword can come only through remote id 777.
    auto gmail = message("Message-ID: <m2@x>\n");
    gmail->setRemoteID("777");
    // Remote id 999 has no entry although <m1@x> does. The message must stay untagged, as there is
    // no falling back to the Message-ID.
    auto remoteOnly = message("Message-ID: <m1@x>\n");
    remoteOnly->setRemoteID("999");
    // Without a remote id the Message-ID is used. The keyword in this message's own header must
    // not appear, neither in place of the stored one nor beside it.
    auto local = message("Message-ID: <m1@x>\nX-Corvane: {\"corvaneKeyWords\":[\"Header\"]}\n");
    addTo({gmail, remoteOnly, local}, store);
    EXPECT_EQ(keywords(gmail), std::vector<std::string>{"ByRemoteID"});
    EXPECT_TRUE(keywords(remoteOnly).empty());
    // The rebuild step replaces the header step.
    EXPECT_EQ(keywords(local), std::vector<std::string>{"ByMessageID"});
}

TEST_F(DeliveryTest, OutboxRulesMergeIntoTheXCorvaneHeader) {
    const std::string header =
        "X-Corvane: {\"corvaneKeyWords\":[\"Old\"],\"corvaneAnnotation\":\"H\",\"corvaneProject\":\"P\"}\n";
    // The rule's note R meets the header's note H. Prepend gives RH and append gives HR; without a
    // location H stays, and with an unknown one R replaces it. Keywords are joined without
    // removing repeats, so Old plus Old, New becomes Old, Old, New. The project, which no rule
    // mentions, is carried over.
    const struct {
        const char* name;
        std::string headers;
        ns::Dictionary rule;
        // False when there is nothing to write. A location on its own is an instruction and not a
        // tag, so it does not count as content.
        bool answer;
        std::string written;  // the "X-Corvane" after the call
    } cases[] = {
        {"prepend",
         header,
         {{kCVNoteDataKey, ns::Value("R")}, {"corvaneAnnotationLocation", ns::Value("prepend")}},
         true,
         R"({"corvaneAnnotation":"RH","corvaneKeyWords":["Old"],"corvaneProject":"P"})"},
        {"append",
         header,
         {{kCVNoteDataKey, ns::Value("R")},
          {"corvaneAnnotationLocation", ns::Value("append")},
          {kCVKeywordDataKey, ns::Value(ns::Array{ns::Value("Old"), ns::Value("New")})}},
         true,
         R"({"corvaneAnnotation":"HR","corvaneKeyWords":["Old","Old","New"],"corvaneProject":"P"})"},
        {"no location",
         header,
         {{kCVNoteDataKey, ns::Value("R")}},
         true,
         R"({"corvaneAnnotation":"H","corvaneKeyWords":["Old"],"corvaneProject":"P"})"},
        {"other location",
         header,
         {{kCVNoteDataKey, ns::Value("R")}, {"corvaneAnnotationLocation", ns::Value("middle")}},
         true,
         R"({"corvaneAnnotation":"R","corvaneKeyWords":["Old"],"corvaneProject":"P"})"},
        {"nothing at all", "", {}, false, ""},
        {"only a location", "", {{"corvaneAnnotationLocation", ns::Value("append")}}, false, ""},
    };
    auto deliverer = objc::class_createInstance(objc::objc_getClass("MFSMTPDeliverer"));
    for (const auto& c : cases) {
        // The added newline closes the header block; c.headers is either empty or already ends its
        // own line.
        auto block = mail::MCMessageHeaders::withHeaderData("Subject: s\n" + c.headers + "\n", true);
        // The call edits the dictionary through the pointer, so each case works on a copy of its
        // const row.
        ns::Dictionary rule = c.rule;
        EXPECT_EQ(objc::send<bool>(deliverer, "addCVData:toMutableHeaders:", &rule, block), c.answer) << c.name;
        // The JSON is compared as text, so the order of its keys and the repeated keywords matter
        // too. An empty string stands for no header written.
        EXPECT_EQ(block->firstHeaderForKey("X-Corvane"), c.written) << c.name;
        // The location must be taken out of the rule in every case, including those that answer
        // false.
        EXPECT_FALSE(rule.count("corvaneAnnotationLocation")) << c.name;
    }
}

}  // namespace
