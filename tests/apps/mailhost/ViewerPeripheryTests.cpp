// The viewer's periphery in the host: a tagged message printed to markup and to a picture, the
// debug menu's log sheet, a modal window answered over the control channel, the viewer's toolbar
// item and count line, and a click on a due-date notice delivered at start.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/appkit/Image.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

class ViewerPeripheryTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::generate(mailhosttest::mailStoreOptions(mail_, {"INBOX"}, 4));
        mailhosttest::installBundle(mail_);
    }
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        lines.insert(lines.begin(), "complete deferred account initialization");
        return mailhosttest::scriptReplies(home_.path(), lines);
    }
    cvtest::TestHome home_;
    std::string mail_;
};

TEST_F(ViewerPeripheryTest, APrintedMessageShowsItsTagRowsUnderTheHeader) {
    const std::string html = home_.path() + "/p.html", png = home_.path() + "/p.png";
    auto replies =
        run({"set \"Corvane Project\" of message 3 to \"Budget <2027>\"",
             "set \"Corvane Keywords\" of message 3 to [\"Urgent\", \"%NOTES%\"]", "idle",
             "print message 3 to \"" + html + "\"", "print message 3 to \"" + png + "\"",
             "print message 99999 to \"" + html + "\"", "print message 3 to \"" + home_.path() + "/p.pdf\""});
    for (size_t i : {1, 2, 3, 4, 5}) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    EXPECT_FALSE(replies[6]["ok"].boolValue()) << "no such message";
    EXPECT_FALSE(replies[7]["ok"].boolValue()) << "neither a picture nor markup";
    const std::string page = ns::readRegularFile(html, {}).value_or("");
    const size_t subject = page.find(">Subject:</td>"), line = page.find("id=\"horizontalLine\"");
    ASSERT_NE(subject, std::string::npos) << page;
    ASSERT_NE(line, std::string::npos) << page;
    EXPECT_LT(subject, line) << "the tag rows follow the host's";
    EXPECT_NE(page.find("Budget &lt;2027&gt;", line), std::string::npos);
    EXPECT_NE(page.find(">%NOTES%</span>", line), std::string::npos) << "a placeholder in a keyword prints as it is";
    auto picture = appkit::Image::imageWithContentsOfFile(png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->pixelsWide(), 800);
    EXPECT_FALSE(ns::fileExists(home_.path() + "/p.pdf"));
}

TEST_F(ViewerPeripheryTest, TheDebugMenuShowsItsTextInTheLogSheet) {
    // The debug menu for this run (a launch argument overrides the setting).
    auto replies = mailhosttest::scriptReplies(
        home_.path(),
        {"complete deferred account initialization", "set \"Corvane Keywords\" of message 3 to [\"Urgent\"]", "idle",
         "select \"INBOX\" 3", "menu \"CV Debug\" \"View Data for Messages\"", "windows",
         "click \"Log\" \"Copy to Clipboard\"", "pasteboard", "click \"Log\" \"OK\"", "windows"},
        {"-CVshowDebugMenu", "YES"});
    for (size_t i = 0; i < replies.size(); ++i)
        EXPECT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    auto titled = [](const ns::Value& reply, const std::string& title) {
        for (const auto& window : reply["result"].asArray())
            if (window["title"].stringValue() == title) return true;
        return false;
    };
    EXPECT_TRUE(titled(replies[5], "Log")) << ns::toJSON(replies[5]);
    EXPECT_NE(ns::toJSON(replies[7]).find("Urgent"), std::string::npos) << "the copied text holds the record";
    EXPECT_FALSE(titled(replies[9], "Log"));
}

// A modal window opened by a control command waits for the window commands after it; any other
// command first closes it as cancelled, then runs.
TEST_F(ViewerPeripheryTest, AModalWindowWaitsForWindowCommandsAndAnyOtherCommandCancelsIt) {
    const auto options = mailhosttest::hostTaskOptions(home_.path());
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {"-CVshowDebugMenu", "YES"}, options);
    ASSERT_TRUE(host.launch());
    auto mailctl = [&](std::vector<std::string> lines) {
        lines.insert(lines.begin(), {"--wait", "60"});
        return mailhosttest::parseReplies(
            ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", lines, options).stdout);
    };
    auto shows = [](const ns::Value& reply, const std::string& title) {
        for (const auto& window : reply["result"].asArray())
            if (window["title"].stringValue() == title) return true;
        return false;
    };
    auto cancelled = [](const ns::Value& log) {
        size_t n = 0;
        for (const auto& line : log["result"].asArray())
            n += line.stringValue().find("modal window \"Open Message\" closed") != std::string::npos;
        return n;
    };
    const std::string open = "menu \"CV Debug\" \"Open Library Id...\"";
    auto answered = mailctl({open, "windows", "type \"3\"", "click \"Open Message\" \"OK\"", "windows", "log 100"});
    auto left = mailctl({open, "idle", "windows", "log 100"});
    mailctl({"quit"});
    host.waitUntilExit();

    ASSERT_EQ(answered.size(), 6u);
    for (const auto& reply : answered) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    EXPECT_EQ(answered[0]["result"]["modal"].stringValue(), "Open Message") << "answered as the window opens";
    EXPECT_TRUE(shows(answered[1], "Open Message")) << ns::toJSON(answered[1]);
    EXPECT_FALSE(shows(answered[4], "Open Message")) << "its OK ended the session";
    EXPECT_EQ(cancelled(answered[5]), 0u);

    ASSERT_EQ(left.size(), 4u);
    EXPECT_EQ(left[0]["result"]["modal"].stringValue(), "Open Message");
    EXPECT_TRUE(left[1]["ok"].boolValue()) << "the command after it ran once it was cancelled";
    EXPECT_FALSE(shows(left[2], "Open Message"));
    EXPECT_EQ(cancelled(left[3]), 1u);
}

// The host asks the viewer for its toolbar items, validates them as the selection changes and
// asks for the count line, so the plug-in's tag item and count rule show in the viewer.
TEST_F(ViewerPeripheryTest, TheViewerAsksForTheTagItemAndTheCountLine) {
    auto replies = run({"select \"INBOX\"", "viewer status", "select \"INBOX\" 3", "viewer status"});
    for (size_t i : {1, 2, 3, 4}) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    auto tagItem = [](const ns::Value& reply) {
        for (const auto& item : reply["result"]["toolbar"].asArray())
            if (item["identifier"].stringValue() == "corvaneTogglePanel:") return item;
        return ns::Value();
    };
    ASSERT_TRUE(tagItem(replies[2]).isDictionary()) << ns::toJSON(replies[2]);
    EXPECT_FALSE(tagItem(replies[2])["enabled"].boolValue()) << "no message selected";
    EXPECT_TRUE(tagItem(replies[4])["enabled"].boolValue()) << ns::toJSON(replies[4]);
    // The mailbox's own count line: the unread figure shows for a mailbox of the host.
    const std::string countLine = replies[2]["result"]["countLine"].stringValue();
    EXPECT_NE(countLine.find(" messages, "), std::string::npos) << countLine;
    EXPECT_NE(countLine.find(" unread"), std::string::npos) << countLine;
}

// The count line's unread figure is the shown mailbox's messages that are not read, and follows a
// message marked read.
TEST_F(ViewerPeripheryTest, TheCountLineCountsTheUnreadMessages) {
    auto replies = run({"select \"INBOX\"", "list"});
    ASSERT_TRUE(replies[2]["ok"].boolValue()) << ns::toJSON(replies[2]);
    // The list marks an unread message's row in its first column.
    std::vector<int64_t> unread;
    for (const auto& row : replies[2]["result"]["rows"].asArray())
        if (!row["columns"]["0"].stringValue().empty()) unread.push_back(row["id"].integerValue());
    ASSERT_FALSE(unread.empty()) << ns::toJSON(replies[2]);
    const size_t listed = replies[2]["result"]["rows"].asArray().size();
    replies = run({"select \"INBOX\"", "viewer status",
                   "set \"read status\" of message " + std::to_string(unread.front()) + " to true", "viewer status"});
    for (size_t i : {1, 2, 3, 4}) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    auto line = [&](size_t count) {
        return std::to_string(listed) + " messages, " + std::to_string(count) + " unread";
    };
    EXPECT_EQ(replies[2]["result"]["countLine"].stringValue(), line(unread.size()));
    EXPECT_EQ(replies[4]["result"]["countLine"].stringValue(), line(unread.size() - 1));
}

// A due-date notice delivered as the host starts, clicked: the follow-up mailbox of today is
// selected and revealed in the viewer, and the notice goes.
TEST_F(ViewerPeripheryTest, AClickOnTheDueTodayNoticeSelectsTheMailboxOfToday) {
    std::filesystem::create_directories(home_.path() + "/Library/Preferences");
    ASSERT_TRUE(
        ns::writePropertyListFile(home_.path() + "/Library/Preferences/quenbry.Corvane.plist",
                                  ns::Value(ns::Dictionary{{"launchCorvaneHelperAtLogin", ns::Value(false)},
                                                           {"notifyOfTickleItems", ns::Value(true)},
                                                           {"doNotNotifyPastDueTickleItems", ns::Value(true)}})));
    // The host runs from noon of a day of the test's own, not from the wall clock: "today" stays
    // that day however long the test takes and whenever it runs.
    const std::string today = "2030-06-12";
    const ns::Date noon = ns::dateFromComponents({.year = 2030, .month = 6, .day = 12, .hour = 12});
    // Every message of the store (some of them are deleted, and so not counted) is due today.
    std::vector<std::string> lines;
    for (int id = 1; id <= 4; ++id)
        lines.push_back("set \"corvane due date\" of message " + std::to_string(id) + " to \"" + today + "\"");
    lines.insert(lines.end(), {"idle", "quit"});
    auto set = run(lines);
    for (size_t i = 1; i <= 4; ++i) ASSERT_TRUE(set[i]["ok"].boolValue()) << ns::toJSON(set[i]);

    auto options = mailhosttest::hostTaskOptions(home_.path());
    (*options.env)["CORVANE_CLOCK_START"] = std::to_string(noon.toUnix());
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    auto mailctl = [&](std::vector<std::string> lines) {
        lines.insert(lines.begin(), {"--wait", "60"});
        return mailhosttest::parseReplies(
            ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", lines, options).stdout);
    };
    ns::Value delivered;
    for (int turn = 0; turn < 600 && delivered["result"].asArray().empty(); ++turn) {
        auto replies = mailctl({"notification list"});
        if (!replies.empty()) delivered = replies.front();
        if (delivered["result"].asArray().empty()) ::usleep(100 * 1000);
    }
    // The viewer in front shows the inbox when the notice is clicked.
    auto clicked =
        mailctl({"select \"INBOX\"", "notification click \"TickleToday\"", "viewer mailboxes", "notification list"});
    mailctl({"quit"});
    host.waitUntilExit();

    ASSERT_EQ(delivered["result"].asArray().size(), 1u) << ns::toJSON(delivered);
    EXPECT_EQ(delivered["result"].asArray()[0]["userInfo"]["Tickle"].stringValue(), "TickleToday")
        << ns::toJSON(delivered);
    ASSERT_EQ(clicked.size(), 4u);
    EXPECT_TRUE(clicked[1]["ok"].boolValue()) << ns::toJSON(clicked[1]);
    const ns::Value& mailboxes = clicked[2]["result"];
    ASSERT_EQ(mailboxes["selected"].asArray().size(), 1u) << ns::toJSON(clicked[2]);
    EXPECT_EQ(mailboxes["revealed"], mailboxes["selected"].asArray().front()) << ns::toJSON(clicked[2]);
    EXPECT_EQ(mailboxes["revealed"].stringValue(), "Today") << "the follow-up mailbox of today";
    EXPECT_TRUE(clicked[3]["result"].asArray().empty()) << "the clicked notice is removed";
}

}  // namespace
