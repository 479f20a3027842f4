// The plain label functions: mailbox names, system labels and Gmail system label strings.
#include <gtest/gtest.h>

#include "src/tagdata/KeywordManager.h"

namespace {

const std::string bs = "\\\\";  // the two backslash characters labels begin with

TEST(GmailLabels, LabelForMailboxName) {
    struct Case {
        std::string name;
        std::optional<std::string> label;
    };
    for (const auto& c : std::vector<Case>{{"INBOX", bs + "INBOX"},
                                           {"Starred", bs + "Starred"},
                                           {"Inbox", bs + "Inbox"},
                                           {"[Gmail]/All Mail", std::nullopt},
                                           {"[google mail]/Sent", std::nullopt},
                                           {"Projects/Alpha", "Projects/Alpha"}})
        EXPECT_EQ(labelForMailboxName(c.name), c.label) << c.name;
}

TEST(GmailLabels, SystemLabelTests) {
    struct Case {
        std::string text;
        bool systemLabel;
        bool systemLabelString;
    };
    for (const auto& c : std::vector<Case>{{"[Google Mail]/Drafts", true, true},
                                           {"[GMAIL]/x", true, true},
                                           {bs + "junk", true, true},
                                           {"Junk", false, false},
                                           {"\\Junk", false, false},
                                           {"quenbry_TESTsystemlabel", false, true},
                                           {"Receipts", false, false}}) {
        EXPECT_EQ(isSystemLabel(c.text), c.systemLabel) << c.text;
        EXPECT_EQ(KeywordManager::isGmailSystemLabelString(c.text), c.systemLabelString) << c.text;
    }
    EXPECT_EQ(labelsByStrippingSystemLabels({"A", bs + "INBOX", "[Gmail]/Spam", "B"}),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(KeywordManager::gmailSystemLabels().size(), 10u);
}

}  // namespace
