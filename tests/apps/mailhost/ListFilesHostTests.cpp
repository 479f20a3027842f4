// The keyword and project list files across starts of the real host: a list of any size a person
// keeps is read and written back whole, and a copy that cannot be read is kept as it is, never
// written over by the initial list, and never copied over its backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"

namespace {

namespace fs = std::filesystem;

class ListFilesHostTest : public mailhosttest::SettledHomeTest {
protected:
    ListFilesHostTest() : SettledHomeTest("cv-listfiles-") {}
    void SetUp() override {
        SettledHomeTest::SetUp();
        quenbry_ = mail_ + "/Quenbry";
    }

    // One start: the lines' replies and the host's standard error.
    std::pair<std::vector<ns::Value>, std::string> start(std::vector<std::string> lines) {
        lines.insert(lines.begin(), "complete deferred account initialization");
        lines.insert(lines.end(), {"idle", "quit"});
        const ns::TaskResult run = mailhosttest::runScript(home_.path(), lines);
        EXPECT_EQ(run.exitStatus, 0) << run.stderr;
        auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), lines.size()) << run.stdout << run.stderr;
        replies.resize(lines.size());
        return {{replies.begin() + 1, replies.end() - 2}, run.stderr};
    }

    static size_t entries(const std::string& path) {
        const auto list = ns::readPropertyListFile(path, ns::ReadOptions{ns::ReadLimit::kListFile, true});
        return list && list->isArray() ? list->asArray().size() : 0;
    }

    std::string quenbry_;
};

// A list written as the preference pane writes it, above the 16 MiB that property lists may have
// (long titles keep the keywords few, and the test short): the host reads every keyword (each has
// its mailbox), and the file holds every keyword after each of two starts, as does its backup.
TEST_F(ListFilesHostTest, AKeywordListOverSixteenMebibytesIsReadAndKeptWhole) {
    constexpr size_t kKeywords = 25000;
    const std::string words(500, 'w');
    ns::Array list;
    char uuid[48];
    for (size_t i = 1; i <= kKeywords; ++i) {
        std::snprintf(uuid, sizeof uuid, "6F1B2C3D-4E5F-4A6B-8C7D-%012zu", i);
        list.push_back(ns::Dictionary{{"colorNum", static_cast<int64_t>(i % 8)},
                                      {"source", 17},
                                      {"title", "Keyword " + std::to_string(i) + " " + words},
                                      {"uuid", std::string(uuid)}});
    }
    const std::string path = quenbry_ + "/CorvaneKeywords.plist";
    ASSERT_TRUE(ns::writePropertyListFile(path, ns::Value(std::move(list))));
    ASSERT_TRUE(ns::copyItem(path, path + ".backup"));
    ASSERT_GT(fs::file_size(path), 16u << 20);

    for (int round = 0; round < 2; ++round) {
        auto [replies, errors] = start({"mailbox \"CVKeyword://Keyword 25000 " + words + "\""});
        EXPECT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]).substr(0, 300) << errors;
        EXPECT_EQ(entries(path), kKeywords) << "round " << round << "\n" << errors;
        EXPECT_EQ(entries(path + ".backup"), kKeywords) << "round " << round;
        EXPECT_FALSE(mailhosttest::contains(errors, "such a file may have")) << errors;
    }
}

// Copies that do not read: each stays byte for byte after two starts, nothing made from the initial
// list takes its place or its backup's, and the log says so. A damaged local copy beside a good
// backup is set aside, and the backup's list is used and written in its place.
TEST_F(ListFilesHostTest, AListFileThatCannotBeReadIsKeptAndNeverWrittenOver) {
    const std::string damaged =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n"
        "\t<dict>\n\t\t<key>title</key>\n\t\t<string>Mine";
    struct Case {
        const char* name;
        const char* file;
        bool goodBackup;
        bool written;  // whether the starts write the list (the keyword list is written at each)
    };
    const Case cases[] = {
        {"keyword list alone", "CorvaneKeywords.plist", false, true},
        {"project list alone", "CorvaneProjects.plist", false, false},
        {"keyword list with a backup", "CorvaneKeywords.plist", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(quenbry_))
            if (entry.path().filename().string().rfind("Corvane", 0) == 0 &&
                entry.path().filename().string().find(".plist") != std::string::npos)
                fs::remove(entry.path());
        const std::string path = quenbry_ + "/" + c.file;
        ASSERT_TRUE(emlxgen::writeFixtureFile(path, damaged));
        const ns::Array backupList{ns::Dictionary{{"title", "FromBackup"}, {"source", 17}}};
        if (c.goodBackup) {
            ASSERT_TRUE(ns::writePropertyListFile(path + ".backup", ns::Value(backupList)));
        }

        std::string log;
        for (int round = 0; round < 2; ++round) {
            // A tag change that adds a keyword makes the list write itself.
            auto [replies, errors] =
                start({"set \"Corvane Keywords\" of message 1 to [\"Fresh" + std::to_string(round) + "\"]",
                       "set \"Corvane Project\" of message 2 to \"Plan" + std::to_string(round) + "\""});
            log += errors;
            EXPECT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
        }
        std::vector<std::string> setAside;
        for (const auto& entry : fs::directory_iterator(quenbry_))
            if (entry.path().filename().string().rfind(std::string(c.file) + ".unreadable-", 0) == 0)
                setAside.push_back(entry.path());
        if (!c.goodBackup) {
            EXPECT_EQ(ns::readFile(path).value_or(""), damaged) << log;
            EXPECT_FALSE(ns::fileExists(path + ".backup")) << log;
            EXPECT_TRUE(setAside.empty());
            EXPECT_TRUE(mailhosttest::contains(log, std::string(c.file) + " cannot be read")) << log;
            if (c.written) {
                EXPECT_TRUE(mailhosttest::contains(log, "was not written")) << log;
            }
        } else {
            ASSERT_EQ(setAside.size(), 1u) << log;
            EXPECT_EQ(ns::readFile(setAside[0]).value_or(""), damaged);
            const auto local = ns::readPropertyListFile(path);
            ASSERT_TRUE(local && local->isArray()) << log;
            bool fromBackup = false;
            for (const auto& entry : local->asArray()) fromBackup |= entry["title"].stringValue() == "FromBackup";
            EXPECT_TRUE(fromBackup) << ns::toJSON(*local);
            const auto backup = ns::readPropertyListFile(path + ".backup");
            ASSERT_TRUE(backup && backup->isArray());
            EXPECT_FALSE(backup->asArray().empty());
        }
    }
}

}  // namespace

namespace {

// A list edited by hand: a name typed composed and decomposed, the same name in two letter cases,
// colour numbers no colour has. One start keeps one of each name, composed, with no colour where the
// number was wrong, writes the list back so, and names each in the log.
TEST_F(ListFilesHostTest, AHandEditedKeywordListIsMendedAndEachMendSaid) {
    const std::string composed = "\xC3\xA9t\xC3\xA9";      // "été"
    const std::string decomposed = "e\xCC\x81te\xCC\x81";  // "e" and a combining acute, twice
    const std::string path = quenbry_ + "/CorvaneKeywords.plist";
    ASSERT_TRUE(
        ns::writePropertyListFile(path, ns::Value(ns::Array{
                                            ns::Dictionary{{"title", composed}, {"source", 17}, {"colorNum", 2}},
                                            ns::Dictionary{{"title", decomposed}, {"source", 17}},
                                            ns::Dictionary{{"title", "Work"}, {"source", 17}, {"colorNum", "red"}},
                                            ns::Dictionary{{"title", "work"}, {"source", 17}},
                                            ns::Dictionary{{"title", "Home"}, {"source", 17}, {"colorNum", -4}},
                                        })));
    auto [replies, errors] = start(
        {"set \"Corvane Project\" of message 1 to \"" + decomposed + "\"", "get \"Corvane Project\" of message 1"});
    EXPECT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    EXPECT_EQ(replies[1]["result"].stringValue(), composed) << ns::toJSON(replies[1]);

    const auto list = ns::readPropertyListFile(path);
    ASSERT_TRUE(list && list->isArray()) << errors;
    std::vector<std::string> titles;
    std::map<std::string, int64_t> colors;
    for (const auto& entry : list->asArray()) {
        titles.push_back(entry["title"].stringValue());
        colors[entry["title"].stringValue()] = entry["colorNum"].integerValue();
    }
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Home", "Work", composed})) << ns::toJSON(*list);
    EXPECT_EQ(colors[composed], 2);
    EXPECT_EQ(colors["Work"], 0);
    EXPECT_EQ(colors["Home"], 0);
    for (const std::string& said :
         std::vector<std::string>{"\"work\" left out: the same name as \"Work\"", "\"" + composed + "\" left out",
                                  "the colour number \"red\"", "the colour number -4"})
        EXPECT_TRUE(mailhosttest::contains(errors, said)) << said << "\n" << errors;
}

// Settings a command or a settings file gives that the plug-in cannot use: `setting` refuses them
// and stores nothing; a file's is read as the initial value, said in the log, and written so.
TEST_F(ListFilesHostTest, SettingsOutOfRangeAreRefusedOrReadAsTheirInitialValue) {
    const std::string entries = R"([{"Key": "TICKLE_DATE", "Enabled": true}, {"Key": "IMPORTANCE", "Enabled": true},)"
                                R"( {"Key": "MESSAGE_COLOR", "Enabled": true}, {"Key": "PROJECT", "Enabled": false}])";
    const std::string twice = R"([{"Key": "TICKLE_DATE", "Enabled": true}, {"Key": "IMPORTANCE", "Enabled": true},)"
                              R"( {"Key": "IMPORTANCE", "Enabled": true}, {"Key": "PROJECT", "Enabled": true}])";
    struct Case {
        std::string line;
        bool taken;
        const char* said;
    };
    const std::vector<Case> cases{
        {R"(setting "colorPriorities" to ["Priority","Priority"])", false, "takes a list of the four entries"},
        {"setting \"colorPriorities\" to " + twice, false, "\"IMPORTANCE\" is twice"},
        {"setting \"colorPriorities\" to " + entries, true, ""},
        {"setting \"countInterval\" to -5", false, "from 0 to 86400"},
        {"setting \"countInterval\" to 86401", false, "from 0 to 86400"},
        {"setting \"countInterval\" to -1", true, ""},
        {"setting \"countInterval\" to 2", true, ""},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(c.line);
    auto [replies, errors] = start(lines);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(replies[i]["ok"].boolValue(), cases[i].taken) << ns::toJSON(replies[i]);
        if (!cases[i].taken) {
            EXPECT_TRUE(mailhosttest::contains(replies[i]["error"].stringValue(), cases[i].said))
                << ns::toJSON(replies[i]);
        }
    }

    const std::string settings = home_.path() + "/Library/Preferences/quenbry.Corvane.plist";
    auto stored = ns::readPropertyListFile(settings);
    ASSERT_TRUE(stored && stored->isDictionary());
    EXPECT_EQ((*stored)["countInterval"].integerValue(), 2);
    ns::Dictionary edited = stored->asDictionary();
    edited["countInterval"] = int64_t{-5};
    ASSERT_TRUE(ns::writePropertyListFile(settings, ns::Value(edited)));
    auto [after, log] = start({});
    EXPECT_TRUE(mailhosttest::contains(log, "takes a whole number of seconds from 0 to 86400")) << log;
    stored = ns::readPropertyListFile(settings);
    ASSERT_TRUE(stored && stored->isDictionary());
    EXPECT_EQ((*stored)["countInterval"].integerValue(), 1);
}

}  // namespace
