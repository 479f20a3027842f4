// What an end of the host keeps: list changes made just before an orderly quit or a SIGTERM (a
// keyword typed in the tagging window, a project added to the preferred ones, a smart mailbox, a
// tag mailbox's user info) are in their files when the host has ended, and the next start has them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

class QuitTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::generate(mailhosttest::mailStoreOptions(mail_));
        mailhosttest::installBundle(mail_);
        EXPECT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }

    // Whether the list file holds an entry whose `key` is `value` (a plain array, or the smart
    // mailboxes' forms).
    bool listHolds(const std::string& file, const std::string& key, const std::string& value) {
        auto list = ns::readPropertyListFile(mail_ + "/Quenbry/" + file);
        if (!list || !list->isArray()) return false;
        for (const auto& entry : list->asArray())
            if (entry[key].stringValue() == value) return true;
        return false;
    }

    cvtest::TestHome home_{"cv-quit-"};
    std::string mail_;
};

TEST_F(QuitTest, ListChangesMadeJustBeforeTheEndAreInTheirFiles) {
    const struct {
        const char* keyword;
        const char* project;
        const char* smartMailbox;
        const char* sortOrder;
        bool sigterm;
    } runs[] = {
        {"Zebrafish", "Apollo", "Zebras", "date-sent", false},
        {"Yak", "Borealis", "Yaks", "subject", true},
    };
    const ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    for (const auto& run : runs) {
        SCOPED_TRACE(run.keyword);
        ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
        ASSERT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        const std::string keyword = run.keyword, project = run.project;
        const auto changed = mailhosttest::runMailctl(
            options,
            {"complete deferred account initialization", "select \"INBOX\" 3", "tag window \"Keywords\"",
             "type \"" + keyword + "\"", "key return", "key cmd+return", "tag window \"Project\"",
             "choose \"Tagging Window\" \"project\" \"Other...\"", "type \"" + project + "\"",
             "click \"Tagging Window\" \"addToPreferences\"", "key return", "key cmd+return",
             "smart mailbox add \"" + std::string(run.smartMailbox) +
                 "\" {\"Header\": \"Corvane KeyWord\", \"Qualifier\": 3, \"Expression\": \"" + keyword + "\"}",
             "set user info \"SortOrder\" of mailbox \"CVKeyword://Work\" to \"" + std::string(run.sortOrder) + "\""});
        const auto replies = mailhosttest::parseReplies(changed.stdout);
        ASSERT_EQ(replies.size(), 14u) << changed.stdout << changed.stderr;
        for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
        // At once: the keyword list's own write would come 5 seconds after the change.
        if (run.sigterm)
            host.terminate();
        else
            mailhosttest::runMailctl(options, {"quit"});
        host.waitUntilExit();
        EXPECT_FALSE(host.terminatedBySignal());
        EXPECT_EQ(host.terminationStatus(), 0);

        EXPECT_TRUE(listHolds("CorvaneKeywords.plist", "title", keyword));
        EXPECT_TRUE(listHolds("CorvaneProjects.plist", "title", project));
        EXPECT_TRUE(listHolds("CorvaneSmartMailboxes.plist", "MailboxName", run.smartMailbox));
        auto info = ns::readPropertyListFile(mail_ + "/Quenbry/CorvaneMailboxInfo.plist");
        ASSERT_TRUE(info);
        EXPECT_EQ((*info)["CVKeyword://Work"]["SortOrder"].stringValue(), run.sortOrder);
    }

    // The next start reads them.
    const auto again = mailhosttest::scriptReplies(
        home_.path(), {"keyword editor \"Zebrafish\"", "key escape", "keyword editor \"Yak\"", "key escape", "quit"});
    EXPECT_TRUE(again[0]["ok"].boolValue()) << ns::toJSON(again[0]);
    EXPECT_TRUE(again[2]["ok"].boolValue()) << ns::toJSON(again[2]);
}

}  // namespace
