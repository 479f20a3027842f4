// The keyword and project list files across starts of the real host: a list of any size a person
// keeps is read and written back whole, and a copy that cannot be read is kept as it is, never
// written over by the initial list, and never copied over its backup.
#include <gtest/gtest.h>

#include <cstdio>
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
    const std::string damaged = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n"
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
            auto [replies, errors] = start({"set \"Corvane Keywords\" of message 1 to [\"Fresh" +
                                                std::to_string(round) + "\"]",
                                            "set \"Corvane Project\" of message 2 to \"Plan" + std::to_string(round) +
                                                "\""});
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
