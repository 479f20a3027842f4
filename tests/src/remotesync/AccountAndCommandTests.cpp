// The account facts, the Gmail label command's text, the tag header readers of cached IMAP and POP
// messages, CLOSE on Gmail under the test switch, and the name of an account fetch's thread.
#include <thread>

#include "platform/foundation/Thread.h"
#include "platform/mail/IMAPCommands.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/remotesync/CVRemoteSyncHooks.h"
#include "tests/src/remotesync/RemoteSyncTestSupport.h"

namespace {

using remotetest::RemoteSyncTest;
using ObjectRef = std::shared_ptr<objc::Object>;

// A missing mailbox reads as "(none)", so the tables below can expect "no mailbox" with a plain
// string comparison and a null reference is not followed.
std::string nameOf(const mail::MailboxRef& mailbox) { return mailbox ? mailbox->mailboxName() : "(none)"; }

TEST_F(RemoteSyncTest, AccountFactsFollowTheServerAndTheSettings) {
    struct Case {
        std::vector<std::string> capabilities;
        std::vector<std::string> mailboxes;
        const char* referenceSetting;
        bool gmail;
        const char* reference;      // gmailReferenceMailbox
        const char* referenceName;  // gmailReferenceMailboxName ("" for none)
    };
    // In the first row the setting names a mailbox that exists, yet "[Gmail]/All Mail" wins as the
    // reference mailbox, while the reported name is still the setting's "Labels". The second row
    // has no All Mail, so the mailbox named by the setting is taken. The third names a mailbox the
    // account lacks and gets neither. The last has both mailboxes but not X-GM-EXT-1, so it is not
    // Gmail and gets neither.
    const Case cases[] = {
        {{"IMAP4rev1", "X-GM-EXT-1"},
         {"INBOX", "[Gmail]/All Mail", "Labels"},
         "Labels",
         true,
         "[Gmail]/All Mail",
         "Labels"},
        {{"IMAP4rev1", "X-GM-EXT-1"}, {"INBOX", "Labels"}, "Labels", true, "Labels", "Labels"},
        {{"IMAP4rev1", "X-GM-EXT-1"}, {"INBOX"}, "Missing", true, "(none)", ""},
        {{"IMAP4rev1"}, {"INBOX", "[Gmail]/All Mail", "Labels"}, "Labels", false, "(none)", ""},
    };
    for (const Case& c : cases) {
        // A fresh account for each row keeps the capabilities and mailboxes of the row before from
        // deciding this one.
        auto box = imapBox("INBOX");
        mail::setIMAPCapabilities(box.account.get(), c.capabilities);
        mail::MailboxList all;
        for (const auto& name : c.mailboxes) {
            auto mailbox = mail::MFMailbox::make();
            mailbox->setMailboxName(name);
            all.push_back(mailbox);
        }
        box.account->setMailboxes(all);
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(c.referenceSetting), "gmailReferenceMailboxName");
        EXPECT_EQ(objc::send<bool>(box.account, "cvIsGmailAccount"), c.gmail);
        EXPECT_EQ(objc::send<bool>(box.account, "supportsGMailLabels"), c.gmail);
        EXPECT_EQ(nameOf(objc::send<mail::MailboxRef>(box.account, "gmailReferenceMailbox")), c.reference);
        // The name is optional, and value_or folds an absent name and an empty one together, so ""
        // in the table stands for both.
        EXPECT_EQ(objc::send<std::optional<std::string>>(box.account, "gmailReferenceMailboxName").value_or(""),
                  c.referenceName);
    }
}

TEST_F(RemoteSyncTest, AnnotateNeedsTheHostListedAndTheCapabilityAndTrafficLogsFollowTheNames) {
    auto box = imapBox("INBOX");
    mail::setIMAPCapabilities(box.account.get(), {"IMAP4rev1", "ANNOTATE"});
    auto& defaults = CVDefaults::sharedDefaults();
    // This has to run before the first setVolatileDefault below: it shows that the capability
    // alone is not enough while no list is set.
    EXPECT_FALSE(objc::send<bool>(box.account, "supportsAnnotate")) << "no list";
    defaults.setVolatileDefault(ns::Value(ns::Array{ns::Value("other.example")}), "annotateAccounts");
    EXPECT_FALSE(objc::send<bool>(box.account, "supportsAnnotate")) << "host not listed";
    defaults.setVolatileDefault(ns::Value(ns::Array{ns::Value("")}), "annotateAccounts");
    EXPECT_TRUE(objc::send<bool>(box.account, "supportsAnnotate"));

    // The annotate list is already set here, so this also shows that the two settings are read
    // separately: filling annotateAccounts does not turn on traffic logging.
    EXPECT_FALSE(objc::send<bool>(box.account, "cvLogServerTraffic"));
    defaults.setVolatileDefault(ns::Value(ns::Array{ns::Value("")}), "logForIMAPServers");
    EXPECT_TRUE(objc::send<bool>(box.account, "cvLogServerTraffic"));
}

// The name of the thread an IMAP account's fetch runs on, while it fetches.
std::string threadNameOfAFetch(const remotetest::Box& box) {
    // The starting text tells a fetch that never reached the handler from one that ran on an
    // unnamed thread, which gives "".
    std::string named = "(no fetch)";
    // The handler writes to a local through a reference, so it must be removed before this
    // function returns; a later fetch would otherwise write to a dead variable.
    mail::MFMailAccount::setIMAPFetchHandler([&](mail::MFMailAccount*, bool) { named = ns::Thread::current().name(); });
    // The fetch gets a thread of its own, so a name it sets does not stay on the thread that runs
    // the tests. The join makes sure the fetch has returned before the result is read.
    std::thread([&] { objc::send(box.account, "fetchSynchronouslyIsAuto:", true); }).join();
    mail::MFMailAccount::setIMAPFetchHandler(nullptr);
    return named;
}

class OlderHostRemoteSyncTest : public RemoteSyncTest {
protected:
    // The host release the fixture reports is overridden here, which is all that separates these
    // tests from those of RemoteSyncTest.
    std::string release() const override { return "10.11.1"; }
};

TEST_F(OlderHostRemoteSyncTest, AnAccountsFetchRunsOnAThreadNamedAfterTheAccount) {
    auto box = imapBox("INBOX");
    EXPECT_EQ(threadNameOfAFetch(box), "fetch for " + objc::send<std::string>(box.account, "displayName"));
}

TEST_F(RemoteSyncTest, OnLaterHostsAnAccountsFetchLeavesItsThreadsName) {
    // The empty name proves two things: the handler did run, since "(no fetch)" was replaced, and
    // the new thread was given no name.
    EXPECT_EQ(threadNameOfAFetch(imapBox("INBOX")), "");
}

TEST(GmailLabelTextTest, LabelsAreAtomsOrQuotedStringsAndControlCharactersAreRefused) {
    struct Case {
        std::string label;
        // No value means the label is refused, which differs from the empty label, sent as a pair
        // of quotes.
        std::optional<std::string> sent;
    };
    // Spaces, quotes, backslashes, parentheses, percent signs and an empty label force a quoted
    // string, in which each quote and backslash gets a backslash in front. So two backslashes
    // before Inbox go out as four. Letters outside ASCII become modified UTF-7 first: ü turns into
    // &APw-, which is still fit for an atom, so Zürich goes unquoted and only the space in the
    // longer label brings quotes. The NUL row passes its length of 5, because a string built from
    // the bare literal would end at "nul".
    const Case cases[] = {
        {"Work", "Work"},
        {"\\\\Inbox", "\"\\\\\\\\Inbox\""},
        {"My \"big\" label", "\"My \\\"big\\\" label\""},
        {"a\\b", "\"a\\\\b\""},
        {"(paren)", "\"(paren)\""},
        {"Zürich", "Z&APw-rich"},
        {"Zürich Süd", "\"Z&APw-rich S&APw-d\""},
        {"50%", "\"50%\""},
        {"", "\"\""},
        {"two\r\nlines", std::nullopt},
        {std::string("nul\0x", 5), std::nullopt},
        {"tab\there", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CVGmailLabelArgument(c.label), c.sent) << c.label;
}

TEST_F(RemoteSyncTest, TheLabelCommandWritesTheSetAndTheLabelsInOrder) {
    objc::Class cls = CVIMAPUIDStoreGMailLabelCommandClass();
    ASSERT_TRUE(cls);
    EXPECT_TRUE(objc::class_isSubclassOf(cls, objc::objc_getClass("IMAPUIDCommand")));
    auto command = objc::class_createInstance(cls);
    // The input mixes a run of UIDs with a lone one, a repeated label, one that needs quotes and
    // one with a line break. The text expected below shows 1, 2, 3, 7 folded to 1:3,7, the repeat
    // kept, and the refused label left out without failing the command.
    ASSERT_TRUE(objc::send<bool>(command, "initWithMailboxName:UIDs:labels:", std::string("[Gmail]/All Mail"),
                                 mail::UIDSet{1, 2, 3, 7},
                                 std::vector<std::string>{"Work", "Work", "a b", "bad\nlabel", "\\\\Starred"}));
    objc::send(command, "setTag:", std::string("A7"));
    // The text is built anew at each call, so a change to the command between two calls shows up
    // in the second.
    auto text = [&] {
        return objc::send<std::shared_ptr<mail::IMAPClientData>>(command, "newCommandDataForLiteralPlus:", false)
            ->bytes();
    };
    // Without a call to setAdd: the command removes labels, hence the minus sign.
    EXPECT_EQ(text(), "A7 UID STORE 1:3,7 -X-GM-LABELS (Work Work \"a b\" \"\\\\\\\\Starred\")");
    objc::send(command, "setAdd:", true);
    EXPECT_TRUE(objc::send<bool>(command, "addFlags"));
    // The first 26 characters reach just past the sign, the part that setAdd: changes; the label
    // list was compared in full above.
    EXPECT_EQ(text().substr(0, 26), "A7 UID STORE 1:3,7 +X-GM-L");
}

TEST_F(RemoteSyncTest, TagHeadersFromServersKeepOnlyKnownKeysOfTheRightShape) {
    // Both strings are there to be too long: a key word of 256 characters and a note of 65,537
    // bytes, one more than 64 KiB.
    const std::string longWord(256, 'k');
    const std::string longNote(64 * 1024 + 1, 'n');
    struct Case {
        std::string json;
        std::optional<ns::Dictionary> tags;
    };
    // Key words are filtered one by one: in the second row "ok" survives while the word with a
    // line break, the number and the long word go. Other values are dropped whole when their type
    // or size is wrong. An object with nothing usable gives an empty dictionary, whereas text that
    // is not JSON, or JSON that is not an object, gives no value at all. The \n in the raw string
    // is a JSON escape and becomes a line break when parsed.
    const Case cases[] = {
        {R"({"corvaneKeyWords":["Alpha","Beta"],"corvaneProject":"P","corvanePriority":3})",
         ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{ns::Value("Alpha"), ns::Value("Beta")})},
                        {"corvaneProject", ns::Value("P")},
                        {"corvanePriority", ns::Value(int64_t{3})}}},
        {R"({"corvaneKeyWords":["ok","bad\nword",7,")" + longWord + R"("],"unknown":1,"corvaneProject":["x"]})",
         ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{ns::Value("ok")})}}},
        {R"({"corvaneAnnotation":")" + longNote + R"(","corvanePriority":"high","corvaneICalToDos":[1]})",
         ns::Dictionary{}},
        {"not json", std::nullopt},
        {"[1,2]", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CVTagsFromServerHeader(c.json), c.tags) << c.json.substr(0, 80);
}

TEST_F(RemoteSyncTest, CachedIMAPAndPOPMessagesTakeTheirTagsFromTheHeader) {
    const std::string headers = "Subject: Hi\nX-Corvane: {\"corvaneProject\":\"Moon\",\"evil\":1}\n\n";
    auto cached = objc::createInstance<mail::MCMessage>(mail::hostClass("IMAPMessageWithCache"));
    objc::send(cached, "loadCachedHeaderValuesFromHeaders:type:", mail::MCMessageHeaders::withHeaderData(headers),
               int64_t{0});
    EXPECT_EQ(recordOf(cached)->project().value_or(""), "Moon");
    EXPECT_EQ(objc::send<uint64_t>(cached, "libraryID"), 0u);

    auto pop = mail::makeMessageOfClass("MFPOPMessage", 31);
    // A project set beforehand makes "left alone" visible; without it, an untouched record and a
    // cleared one would look the same.
    recordOf(pop)->setProject(ns::Value("Kept"));
    objc::send(pop, "setMessageData:", std::string("Subject: none\n\nbody"));
    EXPECT_EQ(recordOf(pop)->project().value_or(""), "Kept") << "no header, no change";
    objc::send(pop, "setMessageData:", std::string("Subject: x\nX-Corvane: {broken\n\nbody"));
    EXPECT_EQ(recordOf(pop)->project().value_or(""), "Kept") << "JSON that does not parse gives nothing";
    objc::send(pop, "setMessageData:", headers + "body");
    EXPECT_EQ(recordOf(pop)->project().value_or(""), "Moon");
    // The tag header is read from the header block alone, whatever its lines end with.
    const std::string body = "X-Corvane: {\"corvaneProject\":\"Body\"}\r\n\r\n";
    // The body holds a tag header of its own, so a reader that missed the end of the headers would
    // report "Body". The rows end the header block with CRLF CRLF, with CRLF and a bare LF, and
    // with two LFs; the last has no tag header and must change nothing. The first element spells
    // out std::pair because the element type is deduced from it for the braced ones after it.
    for (auto [data, project] :
         {std::pair{"Subject: x\r\nX-Corvane: {\"corvaneProject\":\"CRLF\"}\r\n\r\n" + body, "CRLF"},
          {"Subject: x\r\nX-Corvane: {\"corvaneProject\":\"Mixed\"}\r\n\n" + body, "Mixed"},
          {"Subject: x\n\n" + body, "Before"}}) {
        // Resetting the project for each row stops the result of the row before from passing as
        // this one's.
        recordOf(pop)->setProject(ns::Value("Before"));
        objc::send(pop, "setMessageData:", data);
        EXPECT_EQ(recordOf(pop)->project().value_or(""), project) << data;
    }
}

TEST_F(RemoteSyncTest, CloseOnGmailIsNotSentUnderTheTestSwitch) {
    // A connection that records what it is asked to send, for one account.
    static std::vector<std::string> gSentCommands;
    // The class is registered once and kept for the life of the process, so its methods can't hold
    // a test's locals. The record is therefore static too, and is cleared before use in case the
    // test runs again in the same process.
    static objc::Class connectionClass =
        objc::ClassBuilder("CVTestIMAPConnection", "NSObject")
            .method("_sendCommand:",
                    [](objc::Object*, ObjectRef command) {
                        gSentCommands.push_back(objc::send<std::string>(command, "commandTypeString"));
                        return true;
                    })
            .method(
                "account",
                [](objc::Object* self) { return objc::associatedValue<ObjectRef>(self, "account").value_or(nullptr); })
            .registerClass();
    gSentCommands.clear();
    auto gmail = imapBox("INBOX");
    mail::setIMAPCapabilities(gmail.account.get(), {"IMAP4rev1", "X-GM-EXT-1"});
    auto plain = imapBox("INBOX");
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "triggerBug717");
    for (const auto& [account, commandClass] :
         std::vector<std::pair<ObjectRef, const char*>>{{gmail.account, "IMAPCloseCommand"},
                                                        {gmail.account, "IMAPUnselectCommand"},
                                                        {plain.account, "IMAPCloseCommand"}}) {
        auto connection = objc::class_createInstance(connectionClass);
        objc::objc_setAssociatedObject(connection.get(), "account", account);
        auto command = objc::class_createInstance(objc::objc_getClass(commandClass));
        // Success is expected for all three, including the Gmail CLOSE that is never handed to the
        // connection: skipping it must not look like a failure.
        EXPECT_TRUE(objc::send<bool>(command, "executeOnConnection:", connection));
    }
    // Of the three commands only Gmail's CLOSE is missing. Its UNSELECT and the plain account's
    // CLOSE arrive in order, so the switch holds back neither other commands on Gmail nor CLOSE
    // elsewhere.
    EXPECT_EQ(gSentCommands, (std::vector<std::string>{"UNSELECT", "CLOSE"}));
}

}  // namespace
