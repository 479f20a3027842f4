// What a script adds through mailctl is refused when it could never work as written (a rule key no
// action reads, a criterion header in the wrong letter case, a qualifier the host lacks, a smart
// mailbox name that is blank or taken), and nothing changes; what the files already hold is read
// as it stands. Tag mailboxes are listed, selected and counted in a script run without the sidebar.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

class ScriptedAdditionsTest : public mailhosttest::SettledHomeTest {
protected:
    ScriptedAdditionsTest() : SettledHomeTest("cv-additions-") {}
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ScriptedAdditionsTest, RulesAndSmartMailboxesThatCouldNeverWorkAreRefusedAndNothingChanges) {
    const std::string subject = R"("Criteria": [{"Header": "Subject", "Expression": "x"}])";
    auto keyword = [](const std::string& header, int qualifier) {
        return R"({"Header": ")" + header + R"(", "Qualifier": )" + std::to_string(qualifier) +
               R"(, "Expression": "Work"})";
    };
    const std::vector<std::pair<std::string, std::string>> refused{
        {"rule add {" + subject + R"(, "CorvaneAddKeyword": ["Urgent"]})",
         R"(no action "CorvaneAddKeyword"; its tag keys are "CorvaneShouldClearAll",)"},
        {"rule add {" + subject + R"(, "corvaneaddkeywords": ["Urgent"]})", R"("CorvaneAddKeywords")"},
        {R"(rule add {"Criteria": [)" + keyword("Corvane Keyword", 3) + R"(], "CorvanePriority": 5})",
         R"("Corvane Keyword" differs from the criterion "Corvane KeyWord" only in letter case)"},
        {R"(smart mailbox add "Work" )" + keyword("Corvane Keyword", 3),
         R"("Corvane Keyword" differs from the criterion "Corvane KeyWord" only in letter case)"},
        {R"(smart mailbox add "Work" )" + keyword("Corvane KeyWord", 42),
         R"("Qualifier" takes 0 Contains, 1 BeginsWith,)"},
        {R"(smart mailbox add "Work" {"Header": "Compound", "Criteria": [)" + keyword("Reply To", 0) + "]}",
         R"("Reply To" is no known criterion and no message header can carry it)"},
        {R"(smart mailbox add "   " )" + keyword("Corvane KeyWord", 3), "the name is blank"},
        {R"(smart mailbox add "Tagged" )" + keyword("Corvane KeyWord", 3),
         R"(a smart mailbox "Tagged" exists; a new one takes a name of its own)"},
        {R"(smart mailbox add "Tagged" in "Folder" )" + keyword("Corvane KeyWord", 3),
         R"(a smart mailbox "Tagged" exists)"},
    };
    std::vector<std::string> lines{R"(smart mailbox add "Tagged" )" + keyword("Corvane KeyWord", 3),
                                   R"(smart mailbox add "Headers" )" + keyword("X-Mailer", 0)};
    for (const auto& [line, expected] : refused) lines.push_back(line);
    lines.insert(lines.end(), {"rules", "smart mailboxes"});
    const auto replies = run(lines);
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    ASSERT_TRUE(replies[1]["ok"].boolValue()) << "a message header's name is a criterion: " << ns::toJSON(replies[1]);
    for (size_t i = 0; i < refused.size(); ++i) {
        const ns::Value& reply = replies[i + 2];
        EXPECT_FALSE(reply["ok"].boolValue()) << refused[i].first;
        EXPECT_TRUE(contains(reply["error"].stringValue(), refused[i].second))
            << refused[i].first << ": " << ns::toJSON(reply);
    }
    EXPECT_EQ(replies[refused.size() + 2]["result"], ns::Value(ns::Array{}));
    std::vector<std::string> names;
    for (const auto& box : replies[refused.size() + 3]["result"].asArray()) names.push_back(box["name"].stringValue());
    EXPECT_EQ(names, (std::vector<std::string>{"Tagged", "Headers"}));

    // A rules file that already holds such a rule is read as it stands.
    const ns::Array stored{ns::Dictionary{
        {"RuleId", ns::Value("R1")},
        {"Criteria",
         ns::Value(ns::Array{ns::Dictionary{{"Header", ns::Value("Subject")}, {"Expression", ns::Value("x")}}})},
        {"CorvaneAddKeyword", ns::Value(ns::Array{ns::Value("Urgent")})}}};
    ASSERT_TRUE(ns::writePropertyListFile(mail_ + "/V5/MailData/SyncedRules.plist", ns::Value(stored)));
    const auto again = run({"rules"});
    ASSERT_EQ(again[0]["result"].asArray().size(), 1u) << ns::toJSON(again[0]);
    EXPECT_EQ(again[0]["result"].asArray()[0]["RuleId"].stringValue(), "R1");
}

TEST_F(ScriptedAdditionsTest, TagMailboxesAreListedSelectedAndCountedInAScriptRun) {
    const auto replies = run({"set \"Corvane Keywords\" of message 3 to [\"Work\"]", "mailboxes",
                              "select \"CVKeyword://Work\" 3", "count \"CVTickle://today\""});
    for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const ns::Array& listed = replies[1]["result"].asArray();
    ASSERT_GE(listed.size(), 3u) << ns::toJSON(replies[1]);
    EXPECT_EQ(listed[0]["name"].stringValue(), "INBOX");
    EXPECT_EQ(listed[1]["name"].stringValue(), "Work");
    bool work = false;
    for (size_t i = 2; i < listed.size(); ++i) {
        EXPECT_GT(listed[i]["tagType"].integerValue(), 0) << ns::toJSON(listed[i]);
        work = work || listed[i]["address"].stringValue() == "CVKeyword://Work";
    }
    EXPECT_TRUE(work) << ns::toJSON(replies[1]);
    EXPECT_EQ(replies[2]["result"]["selection"], ns::Value(ns::Array{int64_t{3}})) << ns::toJSON(replies[2]);
    EXPECT_EQ(replies[2]["result"]["mailbox"].stringValue(), "Work") << ns::toJSON(replies[2]);
    EXPECT_EQ(replies[3]["result"]["count"].integerValue(), 0) << ns::toJSON(replies[3]);
}

}  // namespace
