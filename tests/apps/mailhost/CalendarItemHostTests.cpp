// The tagging window's calendar item in the host with the real calendar store: events and to-dos
// added, completed, deleted and cleared as a person does reach the calendar files and the tag
// database when the window saves, and nothing changes when it is dismissed.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;

namespace {

class CalendarItemHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::generate(mailhosttest::mailStoreOptions(mail_));
        mailhosttest::installBundle(mail_);
        // The first starts build the tag database and scan the message files in the background;
        // done first, so that scan cannot land on message 3 while its window saves.
        EXPECT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }
    void TearDown() override {
        if (host_) {
            // Sent with ctl and not run, which would put an "idle" after the quit. A test that
            // stopped before startHost has no host to ask, hence the null check above.
            ctl({"quit"});
            host_->waitUntilExit();
        }
    }
    // One host for the whole test: a store identifier that a push gives an item reaches the item in
    // memory at once (its tag row is written later).
    void startHost() {
        host_ = std::make_unique<ns::Task>(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost",
                                           std::vector<std::string>{}, mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host_->launch());
        // The calendar store registers in the background at start-up; "idle" waits for it.
        run({"complete deferred account initialization"});
    }
    // The replies of the commands, then of an "idle".
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        // The added command makes the replies one longer than the caller's list, with the caller's
        // own indexes unchanged. Tests that loop to replies.size() therefore check the idle as
        // well.
        lines.push_back("idle");
        return ctl(lines);
    }
    std::vector<ns::Value> ctl(const std::vector<std::string>& lines) {
        // The options must stand before the commands, as mailctl gets both in one argument list.
        std::vector<std::string> arguments{"--wait", "60"};
        arguments.insert(arguments.end(), lines.begin(), lines.end());
        const auto result = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", arguments,
                                          mailhosttest::hostTaskOptions(home_.path()));
        auto replies = mailhosttest::parseReplies(result.stdout);
        EXPECT_EQ(replies.size(), lines.size()) << result.stdout << result.stderr;
        // After a count mismatch has been reported, this pads or cuts the list so that tests can
        // index a reply for each command without running past the end.
        replies.resize(lines.size());
        return replies;
    }
    // Every calendar file's text by its name.
    std::map<std::string, std::string> calendarFiles() {
        std::map<std::string, std::string> out;
        const fs::path folder = home_.path() + "/Library/Calendars";
        // Before anything has been saved the folder may not exist, and directory_iterator would
        // throw on it; no folder counts as no calendars.
        if (!fs::exists(folder)) return out;
        // Looks at the folder's direct entries, not into subfolders. Keying by file name lets two
        // snapshots be compared with ==, which catches a file added, removed, renamed or changed
        // by a single byte.
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".ics") continue;
            std::ifstream in(entry.path());
            out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }
    std::string allCalendarText() {
        std::string all;
        for (const auto& [name, text] : calendarFiles()) all += text;
        return all;
    }
    // Gives the columns as text in the order selected: 0 is uid, 1 is type, 2 is completionState.
    // The query sets no row order, so read a particular row only after checking that there is just
    // one. It is opened read-only because the host has the same database in use.
    std::vector<std::vector<std::string>> linkRows(int id) {
        return cvtest::sqliteRows(
            mail_ + "/Quenbry/Corvane5Data.db",
            "SELECT uid, type, completionState FROM IcalUIDs WHERE LibraryID = " + std::to_string(id),
            SQLITE_OPEN_READONLY);
    }

    // Members are destroyed in reverse order, so the home declared first outlives the host task
    // that runs on it.
    cvtest::TestHome home_;
    std::string mail_;
    std::unique_ptr<ns::Task> host_;
};

bool ok(const ns::Value& reply) { return reply["ok"].boolValue(); }

// One batch saves an event, reopens the window and reads it back. The same event is then checked
// in three places: the calendar file, the link row and the window's state.
TEST_F(CalendarItemHostTest, AddedEventReachesTheCalendarFileAndTheLinkTable) {
    startHost();
    auto replies =
        run({"select \"INBOX\" 3", "tag window", "click \"Tagging Window\" \"Add Event\"", "type \"Budget review\"",
             "pick date \"2026-12-20 14:00\"", "key cmd+return", "idle", "tag window", "tag window state", "key escape",
             "pick date \"2026-12-20 14:00\"", "pick date \"soon\""});
    // Indexes follow the command list: 5 is the save, 6 the explicit idle that lets it finish
    // before the window is reopened at 7, 8 the state, and 9 the Escape that closes the window.
    // The last two commands are expected to be refused.
    for (size_t i = 0; i <= 9; ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_FALSE(ok(replies[10])) << "no date picker once the window is gone";
    EXPECT_FALSE(ok(replies[11])) << "not a date";
    const std::string text = allCalendarText();
    const size_t begin = text.find("BEGIN:VEVENT");
    // Must stop the test here, since substr with npos as its start throws.
    ASSERT_NE(begin, std::string::npos) << text;
    // Cut down to the one component, so that text elsewhere in the files cannot satisfy the checks
    // below.
    const std::string vevent = text.substr(begin, text.find("END:VEVENT", begin) - begin);
    EXPECT_NE(vevent.find("SUMMARY:Budget review"), std::string::npos) << vevent;
    // Matches the day alone; the hour is checked through the reopened window, as 14:00:00.
    EXPECT_NE(vevent.find("20261220T"), std::string::npos) << vevent;
    EXPECT_NE(vevent.find("URL"), std::string::npos) << vevent;
    EXPECT_NE(vevent.find("message:"), std::string::npos) << vevent;
    const auto links = linkRows(3);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0][1], "1");
    // Ties the row to the file: the uid stored for the message has to be the one the calendar
    // store wrote.
    EXPECT_NE(vevent.find("UID:" + links[0][0]), std::string::npos) << vevent;
    const ns::Value& reopened = replies[8]["result"]["calendarItems"];
    ASSERT_TRUE(reopened.isArray()) << ns::toJSON(replies[8]);
    ASSERT_EQ(reopened.asArray().size(), 1u) << ns::toJSON(reopened);
    EXPECT_EQ(reopened.asArray()[0]["kind"], ns::Value("event"));
    EXPECT_EQ(reopened.asArray()[0]["title"], ns::Value("Budget review"));
    EXPECT_EQ(reopened.asArray()[0]["startDate"], ns::Value("2026-12-20 14:00:00"));
}

// The order of clicks matters: the title is typed and "taskDone" clicked while the to-do is the
// latest item, and the event is added after that.
TEST_F(CalendarItemHostTest, CheckedToDoIsCompletedAndDeletedEventLeavesTheFile) {
    startHost();
    auto replies = run({"select \"INBOX\" 3", "tag window", "click \"Tagging Window\" \"Add To Do\"",
                        "type \"Call back\"", "click \"Tagging Window\" \"taskDone\"",
                        "click \"Tagging Window\" \"Add Event\"", "key cmd+return", "idle"});
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    std::string text = allCalendarText();
    const size_t todo = text.find("BEGIN:VTODO");
    ASSERT_NE(todo, std::string::npos) << text;
    const std::string vtodo = text.substr(todo, text.find("END:VTODO", todo) - todo);
    EXPECT_NE(vtodo.find("SUMMARY:Call back"), std::string::npos) << vtodo;
    EXPECT_NE(vtodo.find("COMPLETED"), std::string::npos) << vtodo;
    ASSERT_NE(text.find("BEGIN:VEVENT"), std::string::npos);
    // One row for the to-do and one for the event.
    EXPECT_EQ(linkRows(3).size(), 2u);

    // The event's own delete control removes it from the store at once.
    replies = run({"select \"INBOX\" 3", "tag window", "click \"Tagging Window\" \"editCalendarItem\"",
                   "click \"Tagging Window\" \"deleteCalendarItem\"", "idle", "tag window state", "key cmd+return"});
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    text = allCalendarText();
    EXPECT_EQ(text.find("BEGIN:VEVENT"), std::string::npos) << text;
    EXPECT_NE(text.find("BEGIN:VTODO"), std::string::npos);
    // Reply 5 is the state asked for after the delete and its idle but before the save, so the
    // window itself must already list just the to-do.
    EXPECT_EQ(replies[5]["result"]["calendarItems"].asArray().size(), 1u) << ns::toJSON(replies[5]);
}

// Saves one item of each kind, then clears twice: first dismissed with Escape, then saved with
// cmd+return.
TEST_F(CalendarItemHostTest, ClearAllDeletesOnlyWhenTheWindowSaves) {
    startHost();
    auto replies = run({"select \"INBOX\" 3", "tag window", "click \"Tagging Window\" \"Add Event\"",
                        "click \"Tagging Window\" \"Add To Do\"", "key cmd+return", "idle"});
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    const auto before = calendarFiles();
    // Without both items present now, their absence at the end would prove nothing.
    ASSERT_NE(allCalendarText().find("BEGIN:VEVENT"), std::string::npos);
    ASSERT_NE(allCalendarText().find("BEGIN:VTODO"), std::string::npos);

    replies = run({"select \"INBOX\" 3", "tag window", "click \"Tagging Window\" \"clearTags\"", "key escape", "idle"});
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_EQ(calendarFiles(), before) << "dismissed: every calendar file is as it was";

    replies =
        run({"select \"INBOX\" 3", "tag window", "click \"Tagging Window\" \"clearTags\"", "key cmd+return", "idle"});
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    const std::string text = allCalendarText();
    EXPECT_EQ(text.find("BEGIN:VEVENT"), std::string::npos) << text;
    EXPECT_EQ(text.find("BEGIN:VTODO"), std::string::npos) << text;
    // The message's link rows must go along with the calendar entries.
    EXPECT_TRUE(linkRows(3).empty());
}

}  // namespace
