// Messages whose tags are still only in their files (a moved mail store, a tag database made anew),
// through the real host: a message asked for before the first reading of the files reaches it
// answers its file's tags, keeps answering them once the reading has brought them into the tag
// database, and every change made on it afterwards starts from them; a change on a message whose
// file was not read yet is answered once its row is in the tag database whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

class TagsFromMessageFilesTest : public ::testing::Test {
protected:
    // A store of `count` untagged messages in INBOX, with the bundle installed.
    void makeStore(std::size_t count) {
        auto options = mailhosttest::mailStoreOptions(mail_, {"INBOX"}, count);
        options.headerTagShare = 0;
        options.plistTagShare = 0;
        options.noDeleted = true;  // every message a row of the list
        messages_ = emlxgen::generate(options);
        ASSERT_EQ(messages_.size(), count);
        mailhosttest::installBundle(mail_);
    }

    // Gives the message's file these tags, where the host keeps them (its property list).
    void giveFileTags(uint64_t id, const ns::Dictionary& tags) {
        const std::string& path = messages_.at(id - 1).path;
        const std::string bytes = ns::readFile(path).value_or("");
        const std::size_t newline = bytes.find('\n');
        ASSERT_NE(newline, std::string::npos) << path;
        const std::size_t length = std::stoull(bytes.substr(0, newline));
        const std::string message = bytes.substr(newline + 1, length);
        auto plist = ns::propertyListFromData(std::string_view(bytes).substr(newline + 1 + length));
        ASSERT_TRUE(plist && plist->isDictionary()) << path;
        ns::Dictionary list = plist->asDictionary();
        list["corvane"] = ns::Value(tags);
        ASSERT_TRUE(emlxgen::writeFixtureFile(path, emlxgen::emlxFileContents(message, list)));
    }

    // The tags the message's file holds in its property list.
    ns::Value fileTags(uint64_t id) const {
        const std::string bytes = ns::readFile(messages_.at(id - 1).path).value_or("");
        const std::size_t newline = bytes.find('\n');
        if (newline == std::string::npos) return {};
        const std::size_t start = newline + 1 + std::stoull(bytes.substr(0, newline));
        auto plist = ns::propertyListFromData(std::string_view(bytes).substr(std::min(start, bytes.size())));
        return plist ? (*plist)["corvane"] : ns::Value();
    }

    // The message's tag row as JSON; none without a row.
    std::optional<ns::Value> rowTags(uint64_t id) const {
        const auto rows = cvtest::sqliteRows(
            mail_ + "/Quenbry/Corvane5Data.db",
            "SELECT coalesce(tags, '{}') FROM tagdata WHERE LibraryID = " + std::to_string(id), SQLITE_OPEN_READONLY);
        if (rows.empty()) return std::nullopt;
        return ns::parseJSON(rows[0][0]).value_or(ns::Value());
    }

    std::vector<ns::Value> mailctl(const ns::TaskOptions& options, const std::vector<std::string>& commands) {
        const auto run = mailhosttest::runMailctl(options, commands);
        auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), commands.size()) << run.stdout << run.stderr;
        replies.resize(commands.size());
        return replies;
    }

    cvtest::TestHome home_{"cv-file-tags-"};
    std::string mail_ = home_.path() + "/Library/Mail";
    std::vector<emlxgen::Message> messages_;
};

ns::Value texts(const std::vector<std::string>& list) {
    ns::Array array;
    for (const auto& text : list) array.emplace_back(text);
    return ns::Value(array);
}

// A message file's tags: these keywords and the project "Hiring".
ns::Dictionary tagsWith(const std::vector<std::string>& keywords) {
    return {{"corvaneKeyWords", texts(keywords)}, {"corvaneProject", ns::Value("Hiring")}};
}

// Seven tagged messages, each asked for while the start's reading of the files is held; the
// reading then brings their tags into the database, and each is changed by one road a person or a
// script takes. Every road starts from the file's tags: none leaves only what it added.
TEST_F(TagsFromMessageFilesTest, AMessageAskedForBeforeItsFileIsReadKeepsItsTagsThroughEveryChange) {
    makeStore(10);
    if (HasFatalFailure()) return;
    struct Road {
        const char* name;
        std::vector<std::string> fileKeywords;
        std::vector<std::string> commands;  // "{id}" and "{row}" stand for the message's id and list row
        std::vector<std::string> keywordsAfter;
    };
    const std::string subject = messages_[3].subject;
    const std::vector<Road> roads = {
        {"context menu: add a keyword",
         {"Receipts", "Travel"},
         {R"(context-menu "INBOX" {row} "Add Keyword" "Personal")"},
         {"Receipts", "Travel", "Personal"}},
        {"context menu: remove a keyword",
         {"Receipts", "Travel"},
         {R"(context-menu "INBOX" {row} "Remove Keyword" "Travel")"},
         {"Receipts"}},
        {"tagging window",
         {"Receipts", "Travel"},
         {R"(select "INBOX" {id})", R"(tag window "Keywords")", R"(type "Zebra")", "key return", "key cmd+return"},
         {"Receipts", "Travel", "Zebra"}},
        {"rule applied",
         {"Receipts", "Travel"},
         {R"(rule add {"RuleId": "R1", "RuleName": "ruled", "Criteria": [{"Header": "Subject", "Expression": )" +
              ns::toJSON(ns::Value(subject)) + R"(}], "CorvaneAddKeywords": ["Ruled"]})",
          R"(select "INBOX" {id})", R"(menu "Message" "Apply Rules")"},
         {"Receipts", "Travel", "Ruled"}},
        {"context menu add, then undo",
         {"Receipts", "Travel"},
         {R"(context-menu "INBOX" {row} "Add Keyword" "Personal")", "undo"},
         {"Receipts", "Travel"}},
        {"set of another tag",
         {"Receipts", "Travel"},
         {R"(set "Corvane Priority" of message {id} to 3)"},
         {"Receipts", "Travel"}},
        // Last: its window stays open.
        {"keyword editor: rename",
         {"Receipts", "Waiting"},
         {R"(keyword editor "Waiting")", "key cmd+a", R"(type "On hold")",
          R"(click "Keyword Editor" "applyChangeToAll")"},
         {"Receipts", "On hold"}},
    };
    for (std::size_t i = 0; i < roads.size(); ++i) giveFileTags(i + 1, tagsWith(roads[i].fileKeywords));
    if (HasFatalFailure()) return;
    // The first start makes the tag database and reads the files into it; their rows then go, so
    // the next start reads the files again, as it does for mail that came while the host was not
    // running.
    mailhosttest::repliesAfterAccountsLoad(home_.path(), {});
    ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
    ASSERT_TRUE(rowTags(1)) << "the first start read no file";
    cvtest::sqliteRows(mail_ + "/Quenbry/Corvane5Data.db", "DELETE FROM tagdata", SQLITE_OPEN_READWRITE);
    ASSERT_FALSE(rowTags(1));

    const std::string held = home_.file("hold-reading");
    ASSERT_TRUE(emlxgen::writeFixtureFile(held, ""));
    auto options = mailhosttest::hostTaskOptions(home_.path());
    (*options.env)["CORVANE_HOLD_FILE_READING"] = held;
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    options.timeoutSeconds = 120;  // for each mailctl run: a command that never answers fails the test
    auto getKeywords = [&](std::size_t i) { return "get \"Corvane Keywords\" of message " + std::to_string(i + 1); };

    // Asked for before the reading reaches them: the files' tags, or that they are still being read.
    std::vector<std::string> gets;
    for (std::size_t i = 0; i < roads.size(); ++i) gets.push_back(getKeywords(i));
    auto early = mailctl(options, gets);
    for (std::size_t i = 0; i < roads.size(); ++i) {
        SCOPED_TRACE(roads[i].name);
        if (early[i]["ok"].boolValue())
            EXPECT_EQ(ns::toJSON(early[i]["result"]), ns::toJSON(texts(roads[i].fileKeywords)));
        else
            EXPECT_NE(early[i]["error"].stringValue().find("tags"), std::string::npos) << ns::toJSON(early[i]);
    }

    // The reading goes on, and brings every message's row.
    ASSERT_TRUE(ns::removeItem(held));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto everyRow = [&] {
        for (std::size_t id = 1; id <= messages_.size(); ++id)
            if (!rowTags(id)) return false;
        return true;
    };
    while (!everyRow() && std::chrono::steady_clock::now() < deadline) ::usleep(20 * 1000);
    ASSERT_TRUE(everyRow()) << "the reading of the files wrote no row for every message within a minute";
    for (std::size_t i = 0; i < roads.size(); ++i)
        EXPECT_EQ(ns::toJSON((*rowTags(i + 1))["corvaneKeyWords"]), ns::toJSON(texts(roads[i].fileKeywords)))
            << roads[i].name;
    const auto read = mailctl(options, gets);
    for (std::size_t i = 0; i < roads.size(); ++i)
        EXPECT_EQ(ns::toJSON(read[i]["result"]), ns::toJSON(texts(roads[i].fileKeywords))) << roads[i].name;

    // Each road on its own message, the list rows found first for the context menu.
    const auto listed = mailctl(options, {"select \"INBOX\" 1", "list"});
    std::map<int64_t, std::string> rowOf;
    for (const auto& row : listed[1]["result"]["rows"].asArray())
        rowOf[row["id"].integerValue()] = std::to_string(row["row"].integerValue());
    ASSERT_EQ(rowOf.size(), messages_.size()) << ns::toJSON(listed[1]);
    for (std::size_t i = 0; i < roads.size(); ++i) {
        std::vector<std::string> commands;
        for (std::string command : roads[i].commands) {
            for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{id}", std::to_string(i + 1)},
                                              {"{row}", rowOf[static_cast<int64_t>(i + 1)]}})
                for (std::size_t at; (at = command.find(mark)) != std::string::npos;)
                    command.replace(at, mark.size(), value);
            commands.push_back(command);
        }
        for (const auto& reply : mailctl(options, commands))
            EXPECT_TRUE(reply["ok"].boolValue()) << roads[i].name << ": " << ns::toJSON(reply);
    }
    gets.push_back("idle");
    const auto after = mailctl(options, gets);
    mailctl(options, {"quit"});
    host.waitUntilExit();
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));

    // What the message answers, its row and its file: the file's tags with the road's change.
    for (std::size_t i = 0; i < roads.size(); ++i) {
        SCOPED_TRACE(roads[i].name);
        const std::string expected = ns::toJSON(texts(roads[i].keywordsAfter));
        EXPECT_EQ(ns::toJSON(after[i]["result"]), expected);
        const auto row = rowTags(i + 1);
        ASSERT_TRUE(row);
        EXPECT_EQ(ns::toJSON((*row)["corvaneKeyWords"]), expected) << ns::toJSON(*row);
        EXPECT_EQ((*row)["corvaneProject"], ns::Value("Hiring")) << ns::toJSON(*row);
        EXPECT_EQ(ns::toJSON(fileTags(i + 1)["corvaneKeyWords"]), expected) << ns::toJSON(fileTags(i + 1));
        EXPECT_EQ(fileTags(i + 1)["corvaneProject"], ns::Value("Hiring")) << ns::toJSON(fileTags(i + 1));
    }
    EXPECT_EQ((*rowTags(6))["corvanePriority"].integerValue(), 3);
}

// Two sets on a message no one had asked for, its file not read yet (its row gone and the start's
// reading of the files held), then an export at once, the message-file updates the sets ask for
// held until idle: the export holds the message's row with both values, since each set was
// answered once its row was in the database whole.
TEST_F(TagsFromMessageFilesTest, ASetIsInTheDatabaseWholeWhenAnsweredThoughTheFileWasNotReadYet) {
    makeStore(5);
    if (HasFatalFailure()) return;
    // The first start makes the tag database and reads the files into it; their rows then go, so the
    // next start reads the files again (an export meanwhile is answered: the database is not new).
    mailhosttest::repliesAfterAccountsLoad(home_.path(), {});
    ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
    ASSERT_TRUE(rowTags(2)) << "the first start read no file";
    cvtest::sqliteRows(mail_ + "/Quenbry/Corvane5Data.db", "DELETE FROM tagdata", SQLITE_OPEN_READWRITE);
    const std::string exported = home_.file("tags.json");
    const std::string held = home_.file("hold-reading");
    ASSERT_TRUE(emlxgen::writeFixtureFile(held, ""));
    auto options = mailhosttest::hostTaskOptions(home_.path());
    (*options.env)["CORVANE_HOLD_FILE_READING"] = held;
    (*options.env)["CORVANE_HOLD_FILE_UPDATES"] = "1";
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    options.timeoutSeconds = 120;  // for each mailctl run: a command that never answers fails the test
    const auto replies = mailctl(
        options, {"set \"corvane priority\" of message 2 to 4", "set \"Corvane Keywords\" of message 2 to [\"Work\"]",
                  "export tags \"" + exported + "\"", "get \"Corvane Keywords\" of message 2"});
    for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    EXPECT_EQ(ns::toJSON(replies[3]["result"]), R"(["Work"])");
    // The reading goes on, so that the host can end.
    ASSERT_TRUE(ns::removeItem(held));
    EXPECT_TRUE(mailctl(options, {"idle"})[0]["ok"].boolValue());
    mailctl(options, {"quit"});
    host.waitUntilExit();

    const auto parsed = ns::parseJSON(ns::readFile(exported).value_or(""));
    ASSERT_TRUE(parsed) << exported;
    const ns::Array& records = (*parsed)["tagdata"].asArray();
    ASSERT_EQ(records.size(), 1u) << ns::toJSON(*parsed);
    EXPECT_EQ(records[0]["libId"], ns::Value("2"));
    EXPECT_FALSE(records[0]["cvId"].stringValue().empty());
    EXPECT_EQ(records[0]["tags"]["corvanePriority"].integerValue(), 4);
    EXPECT_EQ(ns::toJSON(records[0]["tags"]["corvaneKeyWords"]), R"(["Work"])");
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

// A message file that cannot be read while the files are read (a folder in its place): no row
// stands for its tags, a read of it says why and the log names the file once, and a change on it
// waits, answered as not saved. Once the file reads again the change goes on top of the file's tags,
// and the file keeps every tag it had.
TEST_F(TagsFromMessageFilesTest, AnUnreadableFileGetsNoRowAndAChangeWaitsForItsTags) {
    makeStore(4);
    if (HasFatalFailure()) return;
    giveFileTags(2, tagsWith({"Receipts", "Travel"}));
    if (HasFatalFailure()) return;
    mailhosttest::repliesAfterAccountsLoad(home_.path(), {});
    ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
    cvtest::sqliteRows(mail_ + "/Quenbry/Corvane5Data.db", "DELETE FROM tagdata", SQLITE_OPEN_READWRITE);
    const std::string file = messages_[1].path;
    std::filesystem::rename(file, file + ".kept");
    std::filesystem::create_directory(file);

    auto options = mailhosttest::hostTaskOptions(home_.path());
    options.timeoutSeconds = 120;
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    const auto unread = mailctl(
        options, {"complete deferred account initialization", "idle", "get \"Corvane Keywords\" of message 2",
                  "set \"Corvane Priority\" of message 2 to 2", "get \"Corvane Keywords\" of message 2", "idle"});
    for (const size_t line : {2u, 3u, 4u}) {
        EXPECT_FALSE(unread[line]["ok"].boolValue()) << line << ": " << ns::toJSON(unread[line]);
        EXPECT_NE(unread[line]["error"].stringValue().find("its file " + file + " cannot be read"), std::string::npos)
            << line << ": " << ns::toJSON(unread[line]);
    }
    EXPECT_NE(unread[3]["error"].stringValue().find("saved once the file can be read"), std::string::npos)
        << ns::toJSON(unread[3]);
    EXPECT_TRUE(rowTags(1));
    EXPECT_FALSE(rowTags(2)) << ns::toJSON(*rowTags(2));
    const std::string log = ns::readFile(mail_ + "/PluginLogs/pluginConsole.log").value_or("");
    const std::string named = "its file " + file + " cannot be read";
    const size_t first = log.find(named);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(named, first + 1), std::string::npos) << "named more than once: " << log;

    // Readable again: its tags are read first, the change waiting goes on top of them.
    std::filesystem::remove(file);
    std::filesystem::rename(file + ".kept", file);
    const auto after = mailctl(options, {"idle", "get \"Corvane Keywords\" of message 2",
                                         "get \"Corvane Priority\" of message 2", "idle", "quit"});
    for (const auto& reply : after) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    EXPECT_EQ(ns::toJSON(after[1]["result"]), R"(["Receipts","Travel"])");
    EXPECT_EQ(after[2]["result"].integerValue(), 2);
    host.waitUntilExit();
    const ns::Value tags = fileTags(2);
    EXPECT_EQ(ns::toJSON(tags["corvaneKeyWords"]), R"(["Receipts","Travel"])") << ns::toJSON(tags);
    EXPECT_EQ(tags["corvaneProject"].stringValue(), "Hiring") << ns::toJSON(tags);
    EXPECT_EQ(tags["corvanePriority"].integerValue(), 2) << ns::toJSON(tags);
    ASSERT_TRUE(rowTags(2));
    EXPECT_EQ(ns::toJSON((*rowTags(2))["corvaneKeyWords"]), R"(["Receipts","Travel"])");
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

}  // namespace
