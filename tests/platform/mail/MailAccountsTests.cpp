// Accounts read from the accounts file: one object of its kind's class each, their mailboxes and
// special mailboxes, and the url look-ups the library's path finding uses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"

namespace {

using AccountList = std::vector<std::shared_ptr<objc::Object>>;

// A fresh home with a mail folder, its accounts file and the accounts' mailbox folders.
struct AccountWorld {
    std::string home, mailFolder;
    AccountWorld() {
        home = ns::makeTemporaryDirectory("cv-accounts-");
        // Paths are shortened against HOME, so pointing it at the temporary folder is what makes
        // the "~/Library/Mail/V5/..." expectations hold.
        setenv("HOME", home.c_str(), 1);
        mailFolder = home + "/Library/Mail/V5";
        // The accounts are kept by the class, not by this object, so they are cleared both here
        // and in the destructor; otherwise one test's accounts would show up in the next.
        mail::MFMailAccount::resetAccountsForTesting();
    }
    ~AccountWorld() {
        mail::MFMailAccount::resetAccountsForTesting();
        ns::removeItem(home);
    }
    // Makes one "<name>.mbox" folder per name below the account's folder, parents included. The
    // tests call it before reading the accounts, so the mailboxes are on disk by then.
    void mailboxes(const std::string& folder, std::initializer_list<const char*> names) {
        for (const char* name : names) ns::createDirectory(mailFolder + "/" + folder + "/" + name + ".mbox", true);
    }
    // Writes the accounts as a property list and reads them back through the real reader, so a
    // test goes through the file format too. The result and the error are those of the reader.
    bool read(const ns::Array& accounts, ns::Error* error = nullptr) {
        ns::createDirectory(mailFolder + "/MailData", true);
        ns::writePropertyListFile(mailFolder + "/MailData/Accounts.plist", ns::Value(accounts));
        return mail::MFMailAccount::readAccounts(mailFolder + "/MailData/Accounts.plist", error);
    }
};

// One entry of the accounts file. The folder is relative to the mail folder, not a full path.
ns::Value account(const std::string& kind, const std::string& name, const std::string& folder, bool active = true) {
    return ns::Dictionary{{"kind", kind}, {"name", name}, {"folder", folder}, {"active", active}};
}

// Turns mailboxes into their urls, in list order, so that a failed comparison prints readable
// texts.
std::vector<std::string> urls(const mail::MailboxList& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m->URLString());
    return out;
}

// The class object itself, as the receiver for messages that ask about all accounts rather than
// one.
objc::Class accounts() { return mail::MFMailAccount::cls(); }

TEST(MailAccountsTest, EachKindBecomesAnObjectOfItsClassInFileOrder) {
    AccountWorld world;
    ASSERT_TRUE(world.read({account("local", "On My Mac", "Local"), account("IMAP", "Work", "IMAP-work"),
                            account("Exchange", "Office", "EWS-office")}));
    const auto all = mail::MFMailAccount::mailAccounts();
    const std::vector<std::pair<std::string, std::string>> expected{
        {"MFMailAccount", "On My Mac"}, {"MFIMAPAccount", "Work"}, {"MFEWSAccount", "Office"}};
    // Stops the test on a wrong count, since the loop indexes both lists by the same position.
    ASSERT_EQ(all.size(), expected.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(objc::class_getName(objc::object_getClass(all[i].get())), expected[i].first);
        EXPECT_EQ(objc::send<std::string>(all[i], "accountName"), expected[i].second);
        // Holds for the local account as well, whose class is MFMailAccount itself: a class counts
        // as its own subclass here.
        EXPECT_TRUE(objc::class_isSubclassOf(objc::object_getClass(all[i].get()), accounts()));
    }
    // Only the IMAP account answers this selector; the Exchange one must not inherit it from the
    // shared base class.
    EXPECT_TRUE(objc::respondsToSelector(all[1], "lastKnownCapabilities"));
    EXPECT_FALSE(objc::respondsToSelector(all[2], "lastKnownCapabilities"));
}

TEST(MailAccountsTest, SpecialMailboxesComeFromActiveAccountsOnly) {
    AccountWorld world;
    world.mailboxes("Work", {"INBOX", "Sent Messages", "Notes"});
    world.mailboxes("Old", {"INBOX", "Sent"});
    // Both accounts have an inbox and a sent mailbox on disk, so only the active flag can keep
    // those of "Old" out of the lists below.
    ASSERT_TRUE(world.read({account("local", "Work", "Work"), account("IMAP", "Old", "Old", false)}));

    const std::string inbox = mail::localMailboxURL("Work", "INBOX"),
                      sent = mail::localMailboxURL("Work", "Sent Messages");
    EXPECT_EQ(urls(objc::send<mail::MailboxList>(accounts(), "inboxMailboxes")), std::vector<std::string>{inbox});
    const auto sentBoxes = objc::send<mail::MailboxList>(accounts(), "sentMessagesMailboxes");
    ASSERT_EQ(urls(sentBoxes), std::vector<std::string>{sent});
    EXPECT_EQ(sentBoxes[0]->type(), 3);
    EXPECT_EQ(sentBoxes[0]->mailboxType(), 3);
    // Compares pointers: the mailbox leads back to the very account object in the list, not to an
    // equal copy.
    EXPECT_EQ(objc::send<mail::AccountRef>(sentBoxes[0], "account"), mail::MFMailAccount::mailAccounts()[0]);

    const auto active = objc::send<AccountList>(accounts(), "activeAccounts");
    ASSERT_EQ(active.size(), 1u);
    // The older account class answers the same active accounts.
    EXPECT_EQ(objc::send<AccountList>(mail::MailAccount::cls(), "activeAccounts"), active);
    // An inactive account is still read and keeps its place in the file's order; it is only
    // missing from the active ones.
    const auto old = mail::MFMailAccount::mailAccounts()[1];
    EXPECT_FALSE(objc::send<bool>(old, "isActive"));
    EXPECT_TRUE(objc::send<mail::MailboxList>(old, "mailboxes").empty());
    // The two mailboxes are INBOX and Sent. They are known to the inactive account, but given out
    // only when the caller asks for inactive ones too.
    EXPECT_EQ(objc::send<mail::MailboxList>(old, "allMailboxesEvenIfInactive:", true).size(), 2u);
    EXPECT_TRUE(objc::send<mail::MailboxList>(old, "allMailboxesEvenIfInactive:", false).empty());
    // Asked directly, the inactive account still names its sent mailbox, here from a folder called
    // "Sent" rather than "Sent Messages". Only the answer for all accounts leaves it out.
    EXPECT_EQ(urls(objc::send<mail::MailboxList>(old, "sentMessagesMailboxes")),
              std::vector<std::string>{mail::localMailboxURL("Old", "Sent")});
}

// An account made inactive leaves the active accounts and their inboxes; each change, and only a
// change, tells observers which account it was.
TEST(MailAccountsTest, ActiveStatusChangesPostTheirAccount) {
    AccountWorld world;
    world.mailboxes("Work", {"INBOX"});
    ASSERT_TRUE(world.read({account("local", "Work", "Work")}));
    auto work = std::dynamic_pointer_cast<mail::MFMailAccount>(mail::MFMailAccount::mailAccounts().at(0));
    ASSERT_TRUE(work);
    std::vector<std::pair<objc::Object*, bool>> notices;
    auto& center = ns::NotificationCenter::defaultCenter();
    // Reads the status while the notice is delivered, so the account must already have its new
    // status when it posts.
    auto token = center.addObserver("AccountActiveStatusDidChange", [&](const ns::Notification& note) {
        auto object = note.object.asObject<objc::Object>();
        notices.emplace_back(object.get(), object && objc::send<bool>(object, "isActive"));
    });
    // Each step is the status to set and whether that is a change. The account starts active, so
    // false changes it, false again does not, and true does: three calls, two notices.
    const std::vector<std::pair<bool, bool>> steps{{false, true}, {false, false}, {true, true}};
    for (const auto& [active, changes] : steps) EXPECT_EQ(work->setActive(active), changes) << active;
    // Removed before the next status change, which would otherwise add a third notice to the list.
    center.removeObserver(token);
    EXPECT_EQ(notices, (std::vector<std::pair<objc::Object*, bool>>{{work.get(), false}, {work.get(), true}}));
    work->setActive(false);
    EXPECT_TRUE(objc::send<AccountList>(accounts(), "activeAccounts").empty());
    EXPECT_TRUE(objc::send<mail::MailboxList>(accounts(), "inboxMailboxes").empty());
    // The account records must follow the change as well, not just the account objects.
    EXPECT_FALSE(mail::MFMailAccount::accounts().at(0).active);
}

TEST(MailAccountsTest, UrlsFindTheirAccountAndMailbox) {
    AccountWorld world;
    world.mailboxes("Work", {"INBOX", "Notes"});
    world.mailboxes("Old", {"INBOX"});
    // The third account has no folder, so it has no path to shorten and no url can lead to it.
    ASSERT_TRUE(world.read({account("local", "Work", "Work"), account("IMAP", "Old", "Old", false),
                            ns::Dictionary{{"kind", "local"}, {"name", "Folderless"}}}));
    struct Case {
        std::string url;
        bool inactiveToo;
        const char* account;  // nullptr: none
    };
    // The account is found by the folder in the url alone, so a mailbox that does not exist yet
    // still gives "Work". "Old" appears only when inactive accounts are included. A path climbing
    // with ".." finds nothing, nor does an imap url, although "Old" is an IMAP account.
    const std::vector<Case> cases{
        {mail::localMailboxURL("Work", "Notes"), false, "Work"},
        {mail::localMailboxURL("Work", "Not there yet"), false, "Work"},
        {mail::localMailboxURL("Old", "INBOX"), false, nullptr},
        {mail::localMailboxURL("Old", "INBOX"), true, "Old"},
        {mail::localMailboxURL("Elsewhere", "INBOX"), true, nullptr},
        {"local:///../Work/INBOX", true, nullptr},
        {"imap://work@example.org/INBOX", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto found = objc::send<std::shared_ptr<objc::Object>>(
            accounts(), "_accountForURL:includeInactiveAccounts:", c.url, c.inactiveToo);
        if (!c.account) {
            EXPECT_FALSE(found);
            // Forcing looks in inactive accounts too, so only a url of no account gives nothing.
            if (c.inactiveToo) {
                EXPECT_FALSE(objc::send<mail::MailboxRef>(accounts(), "mailboxForURL:forceCreation:syncableURL:", c.url,
                                                          true, false));
            }
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(objc::send<std::string>(found, "accountName"), c.account);
        EXPECT_EQ(objc::send<std::string>(found, "tildeAbbreviatedPath"),
                  std::string("~/Library/Mail/V5/") + c.account);
    }
    // Position 2 is "Folderless": an empty path, not the mail folder itself.
    EXPECT_EQ(objc::send<std::string>(mail::MFMailAccount::mailAccounts()[2], "tildeAbbreviatedPath"), "");

    // An existing mailbox is found with or without forcing; a missing one only by forcing, once.
    const std::string notes = mail::localMailboxURL("Work", "Notes"),
                      later = mail::localMailboxURL("Work", "Not there yet");
    // Looks a mailbox up through the class. The force flag decides whether a missing mailbox is
    // made or nothing is returned.
    auto byURL = [](const std::string& url, bool force) {
        return objc::send<mail::MailboxRef>(accounts(), "mailboxForURL:forceCreation:syncableURL:", url, force, false);
    };
    auto existing = byURL(notes, false);
    ASSERT_TRUE(existing);
    EXPECT_EQ(existing->fullPath(), world.mailFolder + "/Work/Notes.mbox");
    EXPECT_EQ(existing->tildeAbbreviatedPath(), "~/Library/Mail/V5/Work/Notes.mbox");
    // Forcing must return the object already there and not make a second one for the same url.
    EXPECT_EQ(byURL(notes, true), existing);
    // Has to come before the forced look-up, which makes the mailbox known from then on.
    EXPECT_FALSE(byURL(later, false));
    auto forced = byURL(later, true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->fullPath(), world.mailFolder + "/Work/Not there yet.mbox");
    // The forced mailbox is remembered: a plain look-up now gives the same object.
    EXPECT_EQ(byURL(later, false), forced);
}

TEST(MailAccountsTest, AFolderOutsideTheMailFolderRejectsTheFile) {
    // ".." is the parent, "Work/../../x" begins inside but resolves to a sibling of the mail
    // folder, and "." is the mail folder itself, which is refused as an account's folder too.
    for (const char* folder : {"..", "Work/../../x", "."}) {
        SCOPED_TRACE(folder);
        AccountWorld world;
        ns::Error error;
        // One bad entry refuses the whole file: the read fails with a message and no account is
        // left behind.
        EXPECT_FALSE(world.read({account("local", "Bad", folder)}, &error));
        EXPECT_NE(error.message.find("outside the mail folder"), std::string::npos);
        EXPECT_TRUE(mail::MFMailAccount::mailAccounts().empty());
    }
}

}  // namespace
