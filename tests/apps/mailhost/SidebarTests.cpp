// The sidebar's tag sections, drops on tag mailboxes, the plug-in's smart mailboxes file and the
// Dock badge, as a person reaches them through mailctl with the bundle loaded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

// The tests share no state with each other, but within one test everything persists in home_: a
// second run(), or a host started by hand on the same path, meets the files and settings the
// earlier run left. The sidebar, menu and sheet checks all read the JSON replies, while the checks
// on stored state read property lists from that home.
class SidebarTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        messages_ = emlxgen::generate(mailhosttest::mailStoreOptions(mail_));
        mailhosttest::installBundle(mail_);
        // Unlike an ASSERT, this records a failure and still lets the test body run.
        EXPECT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }
    // Replies come back in the order of the lines, so the tests address them by index: adding or
    // removing a command shifts every later index.
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        return mailhosttest::repliesAfterAccountsLoad(home_.path(), std::move(lines));
    }
    // Searches a "sidebar" reply for the section whose "item" matches, and gives null when there
    // is none, so callers assert the pointer before they dereference it. It points at an element
    // and not at a copy: the reply must stay alive while the result is used.
    static const ns::Value* section(const ns::Value& reply, const std::string& item) {
        for (const auto& s : reply["result"].asArray())
            if (s["item"].stringValue() == item) return &s;
        return nullptr;
    }
    cvtest::TestHome home_{"cv-sidebar-"};
    std::string mail_;
    std::vector<emlxgen::Message> messages_;
};

TEST_F(SidebarTest, TheSidebarShowsTheTagSectionsAndADropOnAProjectTagsWithoutMoving) {
    const auto replies = run({
        "set \"Corvane Keywords\" of message 3 to [\"Work\"]",
        "idle",
        "sidebar",
        "drop message 4 6 on \"CVProject://Home\"",
        "idle",
        "get \"Corvane Project\" of message 4",
        "get \"Corvane Project\" of message 6",
        "drop message 4 on \"CVProject://Preferred Projects\"",
    });
    // Replies 0 to 6 must succeed; the eighth command, the drop on the preferred projects, is
    // expected to fail and is checked at the end.
    for (size_t i = 0; i < 7; ++i) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    const ns::Value& bar = replies[2];
    std::vector<std::string> items;
    for (const auto& s : bar["result"].asArray()) items.push_back(s["item"].stringValue());
    // The comparison below takes the items at 1, 2 and 3 through begin() + 4, which would run past
    // the end of a shorter list.
    ASSERT_GE(items.size(), 4u) << ns::toJSON(bar);
    // None of the sections was saved: they follow the first item.
    EXPECT_EQ(std::vector<std::string>(items.begin() + 1, items.begin() + 4),
              (std::vector<std::string>{"KeywordSection", "ProjectSection", "TickleSection"}));
    const ns::Value* keywords = section(bar, "KeywordSection");
    ASSERT_TRUE(keywords);
    EXPECT_FALSE((*keywords)["title"].stringValue().empty());
    const auto& rows = (*keywords)["rows"].asArray();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["address"].stringValue(), "CVKeyword://Preferred Keywords");
    // The preferred-keywords row has to come first, but the row for Work may stand anywhere in the
    // section.
    bool work = false;
    for (const auto& row : rows) work = work || row["address"].stringValue() == "CVKeyword://Work";
    EXPECT_TRUE(work) << ns::toJSON(bar);
    ASSERT_TRUE(section(bar, "ProjectSection"));
    ASSERT_TRUE(section(bar, "TickleSection"));

    // The drop tagged the messages, which kept their ids (they were not moved).
    EXPECT_EQ(replies[3]["result"]["tagged"], ns::Value(ns::Array{int64_t{4}, int64_t{6}})) << ns::toJSON(replies[3]);
    // Reading the project back from both messages shows that one drop tags each message it names,
    // with the last part of the mailbox address, "Home", as the project.
    EXPECT_EQ(replies[5]["result"].stringValue(), "Home");
    EXPECT_EQ(replies[6]["result"].stringValue(), "Home");
    // The preferred-projects mailbox is the host's to judge: it does not take messages.
    EXPECT_FALSE(replies[7]["ok"].boolValue()) << ns::toJSON(replies[7]);
}

TEST_F(SidebarTest, ASmartMailboxAddIsKeptInThePluginsFileAndATagMailboxCutFromTheHostsFileComesBack) {
    // One box has a criterion on the Corvane KeyWord header and the other does not, yet both are
    // expected in the plug-in's file, which gives the count of 2.
    const auto replies = run({
        "smart mailbox add \"Tagged\" {\"Header\": \"Corvane KeyWord\", \"Qualifier\": 3, \"Expression\": \"Urgent\"}",
        "smart mailbox add \"Plain\" {\"CriterionType\": 25, \"Qualifier\": 3, \"Expression\": \"1\"}",
    });
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    ASSERT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    const std::string file = mail_ + "/Quenbry/CorvaneSmartMailboxes.plist";
    auto written = ns::readPropertyListFile(file);
    ASSERT_TRUE(written && written->isArray()) << file;
    EXPECT_EQ(written->asArray().size(), 2u);
    // The copy under SettingsSync is compared as a parsed property list, so a difference in layout
    // alone would not fail the test.
    EXPECT_EQ(ns::readPropertyListFile(mail_ + "/Quenbry/SettingsSync/CorvaneSmartMailboxes.plist"), written);

    // The host's own file loses the tag smart mailbox: it comes back at the next start.
    const std::string hostFile = mail_ + "/V5/MailData/SyncedSmartMailboxes.plist";
    auto host = ns::readPropertyListFile(hostFile);
    ASSERT_TRUE(host && host->isArray());
    // Dropping "Tagged" from the two boxes must leave exactly one. Any other count means the
    // host's file did not hold the expected boxes, and the restart would then prove nothing.
    ns::Array cut;
    for (const auto& box : host->asArray())
        if (box["MailboxName"].stringValue() != "Tagged") cut.push_back(box);
    ASSERT_EQ(cut.size(), 1u);
    ASSERT_TRUE(ns::writePropertyListFile(hostFile, ns::Value(cut)));
    // This second run starts from the cut file. The names are compared in order, so "Tagged" has
    // to return to its place before "Plain"; being appended after it would fail.
    const auto again = run({"smart mailboxes"});
    std::vector<std::string> names;
    for (const auto& box : again[0]["result"].asArray()) names.push_back(box["name"].stringValue());
    EXPECT_EQ(names, (std::vector<std::string>{"Tagged", "Plain"})) << ns::toJSON(again[0]);
}

TEST_F(SidebarTest, AKeywordMailboxsContextMenuRemovesItsKeywordFromThePreferredList) {
    // Keyword mailboxes exist once the keyword list has loaded on its own queue: idle waits for it.
    auto replies = run({
        "idle",
        "context-menu mailbox \"CVKeyword://Work\"",
        "context-menu mailbox \"CVKeyword://Work\" \"Remove from Preferred Keywords\"",
        "idle",
        "sidebar",
        "context-menu mailbox \"CVKeyword://Nowhere\"",
    });
    // Erasing the first element of an empty vector is undefined, so this check must come before
    // the erase.
    ASSERT_FALSE(replies.empty());
    // With the first reply gone the indexes move down by one: 0 lists the menu, 1 chooses its
    // item, 2 is the second idle, 3 the sidebar and 4 the unknown mailbox.
    replies.erase(replies.begin());  // the idle
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    // Without an item title the command only reports the menu's items; given a title, as in the
    // next command, it carries that item out.
    const auto& items = replies[0]["result"]["items"].asArray();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0]["title"].stringValue(), "Remove from Preferred Keywords");
    EXPECT_TRUE(items[0]["enabled"].boolValue());
    EXPECT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    const ns::Value* keywords = section(replies[3], "KeywordSection");
    // The section itself must still be there after the removal; only the row for Work may be gone.
    ASSERT_TRUE(keywords) << ns::toJSON(replies[3]);
    for (const auto& row : (*keywords)["rows"].asArray()) EXPECT_NE(row["address"].stringValue(), "CVKeyword://Work");
    EXPECT_FALSE(replies[4]["ok"].boolValue());
}

TEST_F(SidebarTest, TheDockBadgeOnATagMailboxSurvivesARestart) {
    // The tag mailboxes are made from the keyword list the plug-in loads after its start: wait for it.
    const auto replies = run({"idle", "set dock badge mailbox \"CVKeyword://Work\"", "dock", "set dock badge bogus"});
    ASSERT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    EXPECT_EQ(replies[2]["result"]["mailbox"].stringValue(), "CVKeyword://Work");
    EXPECT_EQ(replies[2]["result"]["scope"].integerValue(), 4);
    EXPECT_FALSE(replies[3]["ok"].boolValue());

    // The host alone cannot find a tag mailbox at its start; the plug-in sets it again soon after.
    const auto options = mailhosttest::hostTaskOptions(home_.path());
    // The host is started directly here because the test has to ask it repeatedly while it keeps
    // running, which a single list of commands to run() does not allow.
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    ns::Value dock;
    // Polls until the tag mailbox appears. Up to 300 turns with a pause of 100 ms each give about
    // 30 seconds of waiting, plus the time the mailctl calls take. A turn without a reply keeps
    // the previous value and tries again.
    for (int turn = 0; turn < 300 && dock["mailbox"].stringValue() != "CVKeyword://Work"; ++turn) {
        auto result =
            ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", {"--wait", "60", "dock"}, options);
        auto replies = mailhosttest::parseReplies(result.stdout);
        if (!replies.empty()) dock = replies.front()["result"];
        if (dock["mailbox"].stringValue() != "CVKeyword://Work") ::usleep(100 * 1000);
    }
    // The host is told to quit and waited for before the result is checked, so it has ended
    // whether or not the badge came back.
    ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", {"quit"}, options);
    host.waitUntilExit();
    EXPECT_EQ(dock["mailbox"].stringValue(), "CVKeyword://Work") << ns::toJSON(dock);
    EXPECT_EQ(dock["scope"].integerValue(), 4);
}

}  // namespace

namespace {

TEST_F(SidebarTest, TheFollowUpOptionsSheetFromTheContextMenuStoresBothSettingsOnOK) {
    const std::string sheet = "Follow-up Mailbox Options";
    // Replies 0 to 8 cover the sheet that is confirmed with OK, and 9 to 11 the one that is
    // cancelled. The three bad slider values are sent after the good value 5 and before OK, so a
    // refused value that still moved the slider would end up in the stored setting.
    const auto replies = run({
        "context-menu mailbox \"CVTickle://upcoming\" \"Follow-up Mailbox Options…\"",
        "windows",
        "slide \"" + sheet + "\" \"divideSlider\" 5",
        "choose \"" + sheet + "\" \"divideType\" \"Weekday\"",
        "slide \"" + sheet + "\" \"divideSlider\" 9",
        "slide \"" + sheet + "\" \"divideSlider\" 2.5",
        "slide \"" + sheet + "\" \"divideSlider\" seven",
        "click \"" + sheet + "\" \"OK\"",
        "windows",
        // Cancel leaves the stored choice alone.
        "context-menu mailbox \"CVTickle://future\" \"Follow-up Mailbox Options…\"",
        "slide \"" + sheet + "\" \"divideSlider\" 1",
        "click \"" + sheet + "\" \"Cancel\"",
    });
    // Replies 4, 5 and 6 are left out because those slider commands must be refused.
    for (size_t i : {0, 1, 2, 3, 7, 8, 9, 10, 11})
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    auto titles = [](const ns::Value& reply) {
        std::vector<std::string> out;
        for (const auto& w : reply["result"].asArray()) out.push_back(w["title"].stringValue());
        return out;
    };
    // The sheet has to be listed while it is open; otherwise its absence after OK would show
    // nothing.
    const auto during = titles(replies[1]);
    EXPECT_NE(std::find(during.begin(), during.end(), sheet), during.end()) << ns::toJSON(replies[1]);
    // The slider takes the whole numbers 1 to 7 only, and says so.
    for (size_t i : {4, 5, 6}) {
        // 9 lies above the range, 2.5 is not whole and "seven" is not a number; all three must
        // give the same message.
        EXPECT_FALSE(replies[i]["ok"].boolValue()) << ns::toJSON(replies[i]);
        EXPECT_TRUE(mailhosttest::contains(replies[i]["error"].stringValue(), "expected a whole number from 1 to 7"))
            << ns::toJSON(replies[i]);
    }
    const auto after = titles(replies[8]);
    EXPECT_EQ(std::find(after.begin(), after.end(), sheet), after.end());
    // The preferences file is read after the run, so this checks what was stored and not what the
    // sheet displayed.
    auto settings = ns::readPropertyListFile(home_.path() + "/Library/Preferences/quenbry.Corvane.plist");
    ASSERT_TRUE(settings && settings->isDictionary());
    // Choosing "Weekday" is stored as 2. The value 5 comes from the first slide: the refused 9 and
    // 2.5 left no trace, and neither did the 1 set before Cancel.
    EXPECT_EQ((*settings)["tickleMailboxDivideType"].integerValue(), 2);
    EXPECT_EQ((*settings)["tickleMailboxDivideValue"].integerValue(), 5);
}

}  // namespace
