// What start-up gives the preference pane's seams: here the upper-cased mailbox names of the
// accounts with Gmail labels, inactive ones included, read from the host's accounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/foundation/PropertyList.h"
#include "platform/mail/MFMailAccount.h"
#include "src/bundle/CVPreferencePaneInstall.h"
#include "src/preferences/ui/CVPreferencesServices.h"
#include "tests/support/TestHome.h"

namespace {

// Builds a mail folder under a temporary home with four mailboxes in three account folders, lets
// the host read a matching account list, and asks the installed preferences service for the names.
// The active "Gmail" and the inactive "Old Gmail" account both contribute, while "Local" does not,
// so WORK must be missing from the result.
TEST(PreferencePaneDefaults, GmailAccountMailboxNamesComeFromTheGmailAccountsOnly) {
    cvtest::TestHome home;
    const std::string mail = home.path() + "/V5";
    for (const char* folder :
         {"/Gmail/INBOX.mbox", "/Gmail/Receipts.mbox", "/Old Gmail/Travel.mbox", "/Local/Work.mbox"})
        std::filesystem::create_directories(mail + folder);
    std::filesystem::create_directories(mail + "/MailData");
    // The name also serves as the folder, so each account points at the directory of the same name
    // made above.
    auto account = [](const char* name, const char* kind, const char* host, bool active) {
        return ns::Value(ns::Dictionary{{"name", ns::Value(name)},
                                        {"kind", ns::Value(kind)},
                                        {"host", ns::Value(host)},
                                        {"folder", ns::Value(name)},
                                        {"active", ns::Value(active)}});
    };
    const std::string accounts = mail + "/MailData/Accounts.plist";
    ASSERT_TRUE(ns::writePropertyListFile(
        accounts, ns::Value(ns::Array{account("Gmail", "IMAP", "imap.gmail.com", true),
                                      account("Old Gmail", "IMAP", "imap.googlemail.com", false),
                                      account("Local", "local", "", true)})));
    ASSERT_TRUE(mail::MFMailAccount::readAccounts(accounts));
    CVInstallPreferencePane();
    // The names are copied out before the uninstall, so the checks below no longer need the
    // service.
    auto names = CVPreferencesServicesSlot().get()->gmailAccountMailboxNames();
    CVUninstallPreferencePane();
    mail::MFMailAccount::resetAccountsForTesting();
    // Sorting keeps the expectation independent of the order in which accounts and folders are
    // listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "RECEIPTS", "TRAVEL"}));
}

}  // namespace
