// The bytes of real mail through a running host: messages of every shape of line ends and header
// block arrive through "receive", are tagged, and keep every byte but the tag lines (their tag ids
// in their rows, their tags in the export); an mbox archive larger than the host ever holds at once
// is imported a message at a time, every message whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
#include "platform/mail/MFLibraryFiles.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TagHeaderLines.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The message inside a library file.
std::string messageOfFile(const std::string& path) {
    auto parts = mail::LibraryFiles::split(ns::readFile(path).value_or(""));
    EXPECT_TRUE(parts) << path;
    return parts ? parts->message : "";
}

// A header's value as the bytes hold it, read without the code under test: from the name to the
// end of its line, the line end left out ("" when the block has none).
std::string rawHeaderValue(const std::string& message, const std::string& name) {
    for (size_t at = 0; at < message.size();) {
        const size_t end = std::min(message.find('\n', at), message.size());
        const std::string line = message.substr(at, end - at);
        if (line.empty() || line == "\r") break;
        if (line.rfind(name + ": ", 0) == 0) {
            std::string value = line.substr(name.size() + 2);
            if (!value.empty() && value.back() == '\r') value.pop_back();
            return value;
        }
        at = end + 1;
    }
    return "";
}

// VmHWM of a process (its resident peak), in bytes; 0 when it cannot be read.
size_t residentPeak(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// mailctl lines to the running host, bounded so that a host that never answers fails the test.
std::vector<ns::Value> mailctlReplies(ns::TaskOptions options, const std::vector<std::string>& lines) {
    std::vector<std::string> arguments{"--wait", "60"};
    arguments.insert(arguments.end(), lines.begin(), lines.end());
    options.timeoutSeconds = 300;
    const auto run = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", arguments, options);
    EXPECT_FALSE(run.timedOut) << "not answered: " << lines.front();
    auto replies = mailhosttest::parseReplies(run.stdout);
    EXPECT_EQ(replies.size(), lines.size()) << run.stdout << run.stderr;
    replies.resize(lines.size());
    return replies;
}

class MessageBytesTest : public mailhosttest::SettledHomeTest {
protected:
    MessageBytesTest() : SettledHomeTest("cv-bytes-") {}

    // The message file of a library id (its ".emlx" under the mail folder), "" when there is none.
    std::string libraryFile(int64_t id) const {
        const std::string name = std::to_string(id) + ".emlx";
        for (const auto& entry : fs::recursive_directory_iterator(mail_ + "/V5"))
            if (entry.path().filename() == name) return entry.path().string();
        return "";
    }

    std::vector<ns::Value> mailctl(const std::vector<std::string>& lines) {
        return mailctlReplies(mailhosttest::hostTaskOptions(home_.path()), lines);
    }
};

// Each shape is received, tagged and compared with what it was, the tag lines taken out: what the
// rewrite may add is only the end of a header block that had none (a line end after a last line
// without one, and the empty line). Its Message-ID reads back whole, its row has its tag id and the
// export holds its tags.
TEST_F(MessageBytesTest, ReceivedMessagesOfEveryShapeKeepTheirBytesButTheTagLines) {
    const std::string date = "Date: Thu, 17 Dec 2026 09:00:00 +0000";
    struct Shape {
        const char* name;
        std::string message;
        std::string added;    // the block's end the rewrite adds
        const char* lineEnd;  // the line end of the tag lines
    };
    auto headers = [&](int n, const char* end) {
        return "From: Sender <sender@example.org>" + std::string(end) + "To: me@example.org" + end + "Subject: shape " +
               std::to_string(n) + end + date + end + "Message-ID: <d" + std::to_string(n) + "@example.org>";
    };
    const std::vector<Shape> shapes = {
        {"LF", headers(1, "\n") + "\n\nBody line one.\nBody line two.\n", "", "\n"},
        {"CRLF", headers(2, "\r\n") + "\r\n\r\nBody line one.\r\n\r\nBody line two.\r\n", "", "\r\n"},
        {"headers only, final newline", headers(3, "\n") + "\n", "\n", "\n"},
        {"headers only, no final newline", headers(4, "\n"), "\n\n", "\n"},
        {"CRLF headers only, no final line end", headers(5, "\r\n"), "\r\n\r\n", "\r\n"},
        {"no empty line before the text", headers(6, "\n") + "\nA line of text that is no header.\n", "\n", "\n"},
        {"bare CR inside a header", "X-Note: one\rtwo\n" + headers(7, "\n") + "\n\nBody.\n", "", "\n"},
        {"CRLF carrying tag lines from its sender",
         "X-Corvane-Version: 4\r\nX-Corvane: {\"corvaneKeyWords\":[\"Old\"]}\r\n" + headers(8, "\r\n") +
             "\r\n\r\nBody.\r\n",
         "", "\r\n"},
    };
    std::vector<std::string> receive{"receive \"Local\""};
    for (size_t i = 0; i < shapes.size(); ++i) {
        const std::string path = home_.file("shape" + std::to_string(i + 1) + ".eml");
        ASSERT_TRUE(ns::writeFileAtomically(path, shapes[i].message));
        receive[0] += " " + quoted(path);
    }

    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    const auto received = mailctl(receive);
    ASSERT_TRUE(received[0]["ok"].boolValue()) << ns::toJSON(received[0]);
    const ns::Array& ids = received[0]["result"]["received"].asArray();
    ASSERT_EQ(ids.size(), shapes.size()) << ns::toJSON(received[0]);

    const std::string exported = home_.file("tags.json");
    std::vector<std::string> lines;
    for (size_t i = 0; i < shapes.size(); ++i)
        lines.push_back("set \"Corvane Keywords\" of message " + std::to_string(ids[i].integerValue()) +
                        " to [\"Shape" + std::to_string(i + 1) + "\"]");
    lines.insert(lines.end(), {"idle", "export tags " + quoted(exported), "quit"});
    const auto replies = mailctl(lines);
    for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    host.waitUntilExit();

    auto exportFile = ns::parseJSON(ns::readFile(exported).value_or(""));
    ASSERT_TRUE(exportFile) << "the export is JSON";
    std::map<std::string, std::string> exportedTags;
    for (const auto& entry : (*exportFile)["tagdata"].asArray())
        exportedTags[entry["libId"].stringValue()] = ns::toJSON(entry["tags"]);
    const std::string tags = mail_ + "/Quenbry/Corvane5Data.db";
    for (size_t i = 0; i < shapes.size(); ++i) {
        const Shape& shape = shapes[i];
        SCOPED_TRACE(shape.name);
        const std::string id = std::to_string(ids[i].integerValue());
        const std::string message = messageOfFile(libraryFile(ids[i].integerValue()));
        const auto split = cvtest::splitTagHeaderLines(message);
        EXPECT_EQ(split.rest, cvtest::splitTagHeaderLines(shape.message + shape.added).rest);
        // The family, each line ended as the message's lines are.
        for (const char* name : {"X-Corvane-TimeStamp: ", "X-Corvane-Version: 4", "X-Corvane: "})
            EXPECT_NE(split.tagLines.find(name), std::string::npos) << split.tagLines;
        EXPECT_NE(split.tagLines.find("Shape" + std::to_string(i + 1)), std::string::npos) << split.tagLines;
        size_t tagLines = 0;
        for (size_t at = split.tagLines.find('\n'); at != std::string::npos; at = split.tagLines.find('\n', at + 1)) {
            ++tagLines;
            EXPECT_EQ(at > 0 && split.tagLines[at - 1] == '\r', std::string(shape.lineEnd) == "\r\n") << split.tagLines;
        }
        EXPECT_EQ(tagLines, 3u) << split.tagLines;

        const std::string messageID = "<d" + std::to_string(i + 1) + "@example.org>";
        EXPECT_EQ(rawHeaderValue(message, "Message-ID"), messageID);
        const auto rows = cvtest::sqliteRows(
            tags, "SELECT coalesce(CorvaneID, ''), coalesce(messageID, '') FROM tagdata WHERE LibraryID = " + id,
            SQLITE_OPEN_READONLY);
        EXPECT_EQ(rows.size(), 1u);
        if (rows.size() == 1) {
            EXPECT_EQ(rows[0][0].size(), 18u) << "tag id " << rows[0][0];
            EXPECT_NE(rows[0][1].find(messageID.substr(1, messageID.size() - 2)), std::string::npos) << rows[0][1];
            EXPECT_EQ(rows[0][1].find("X-Corvane"), std::string::npos) << rows[0][1];
        }
        EXPECT_NE(exportedTags[id].find("Shape" + std::to_string(i + 1)), std::string::npos)
            << "in the export: " << exportedTags[id];
    }
}

// Shapes of real mail beyond line ends. A message of headers only comes in from an .emlx folder with
// its bytes, and has its tag id from arrival, so an export's record reaches an untagged copy of it
// too. A message whose lines end in a bare CR gets its tag lines inside its header block, each
// ended by CR, and keeps its body. A Subject in 8-bit bytes of no stated charset reads as UTF-8: in
// the charset the block names for the body, else as Latin-1.
TEST_F(MessageBytesTest, HeadersOnlyCROnlyAndEightBitMessagesKeepTheirShape) {
    const std::string date = "Date: Thu, 17 Dec 2026 09:00:00 +0000";
    const std::string headersOnly = "From: Sender <sender@example.org>\nTo: me@example.org\nSubject: headers only\n" +
                                    date + "\nMessage-ID: <only@example.org>\n";
    const std::string crHeaders = "From: Sender <sender@example.org>\rTo: me@example.org\rSubject: old mac\r" + date +
                                  "\rMessage-ID: <cr@example.org>\r";
    const std::string crBody = "Body line one.\rBody line two.\r";
    const std::string gb2312 =
        "From: a@example.org\nSubject: \xc4\xe3\xba\xc3\nMessage-ID: <gb@example.org>\n"
        "Content-Type: text/plain; charset=gb2312\n\nBody\n";
    const std::string unknown8bit = "From: a@example.org\nSubject: Vi\xea\xf2t\nMessage-ID: <vn@example.org>\n\nBody\n";
    const std::map<std::string, std::string> files{{"only1.eml", headersOnly},
                                                   {"only2.eml", headersOnly},
                                                   {"cr.eml", crHeaders + "\r" + crBody},
                                                   {"gb.eml", gb2312},
                                                   {"vn.eml", unknown8bit}};
    for (const auto& [name, bytes] : files) ASSERT_TRUE(ns::writeFileAtomically(home_.file(name), bytes));
    // The same headers-only message as a library file of a folder to import.
    const std::string folder = home_.file("Old");
    fs::create_directories(folder);
    ASSERT_TRUE(ns::writeFileAtomically(folder + "/1.emlx",
                                        std::to_string(headersOnly.size()) + "\n" + headersOnly +
                                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                                            "<dict>\n\t<key>flags</key>\n\t<integer>0</integer>\n</dict>\n</plist>\n"));

    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    const auto received = mailctl({"receive \"Local\" " + quoted(home_.file("only1.eml")) + " " +
                                       quoted(home_.file("only2.eml")) + " " + quoted(home_.file("cr.eml")) + " " +
                                       quoted(home_.file("gb.eml")) + " " + quoted(home_.file("vn.eml")),
                                   "import mailbox " + quoted(folder), "idle"});
    ASSERT_TRUE(received[0]["ok"].boolValue()) << ns::toJSON(received[0]);
    ASSERT_TRUE(received[1]["ok"].boolValue()) << ns::toJSON(received[1]);
    const ns::Array& ids = received[0]["result"]["received"].asArray();
    ASSERT_EQ(ids.size(), 5u);
    const auto id = [&](size_t i) { return std::to_string(ids[i].integerValue()); };
    // The imported library file holds the message as the folder had it: no empty line added.
    std::string importedFile;
    for (const auto& entry : fs::recursive_directory_iterator(mail_ + "/V5"))
        if (entry.path().string().find("Old.mbox") != std::string::npos && entry.path().extension() == ".emlx")
            importedFile = entry.path().string();
    ASSERT_FALSE(importedFile.empty());
    EXPECT_EQ(messageOfFile(importedFile), headersOnly);

    const std::string exported = home_.file("tags.json");
    const auto replies = mailctl({"set \"Corvane Keywords\" of message " + id(0) + " to [\"Kept\"]",
                                  "set \"Corvane Keywords\" of message " + id(2) + " to [\"Mac\"]", "idle",
                                  "export tags " + quoted(exported), "import tags " + quoted(exported),
                                  "get \"Corvane Keywords\" of message " + id(1), "get \"subject\" of message " + id(3),
                                  "get \"subject\" of message " + id(4), "messages \"INBOX\"", "quit"});
    for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    host.waitUntilExit();

    // The export's record of the tagged copy reaches the untagged ones (received and imported): all
    // carry one tag id.
    EXPECT_EQ(replies[4]["result"]["updated"].integerValue(), 2) << ns::toJSON(replies[4]);
    EXPECT_EQ(replies[4]["result"]["unmatched"].integerValue(), 0) << ns::toJSON(replies[4]);
    EXPECT_EQ(ns::toJSON(replies[5]["result"]), R"(["Kept"])");

    // The CR-only message: its tag lines end its header block, in CR; the body is as it was.
    const std::string cr = messageOfFile(libraryFile(ids[2].integerValue()));
    EXPECT_EQ(cr.find('\n'), std::string::npos) << cr;
    ASSERT_EQ(cr.compare(0, crHeaders.size(), crHeaders), 0) << cr;
    const size_t blockEnd = cr.find("\r\r");
    ASSERT_NE(blockEnd, std::string::npos) << cr;
    const std::string tagLines = cr.substr(crHeaders.size(), blockEnd + 1 - crHeaders.size());
    EXPECT_EQ(tagLines.rfind("X-Corvane-TimeStamp: ", 0), 0u) << tagLines;
    EXPECT_NE(tagLines.find("\rX-Corvane-Version: 4\rX-Corvane: {\"corvaneKeyWords\":[\"Mac\"]}\r"), std::string::npos)
        << tagLines;
    EXPECT_EQ(cr.substr(blockEnd + 2), crBody);

    // Subjects in 8-bit bytes: UTF-8 in the answers and the list.
    EXPECT_EQ(replies[6]["result"].stringValue(), "\u4f60\u597d");
    EXPECT_EQ(replies[7]["result"].stringValue(), "Vi\u00ea\u00f2t");
    std::vector<std::string> subjects;
    for (const auto& row : replies[8]["result"].asArray())
        if (row["id"].integerValue() >= ids[3].integerValue()) subjects.push_back(row["subject"].stringValue());
    EXPECT_EQ(subjects, (std::vector<std::string>{"\u4f60\u597d", "Vi\u00ea\u00f2t"}));
}

// An archive over the 64 MiB the host once refused comes in whole: every message with its bytes as
// the archive had them (">From " lines unquoted), while the host's resident peak grows by far less
// than the archive. The host runs without the plug-in here, so that the peak is the import's own:
// with it, the index of message texts (the system's search stand-in) takes in the new files a
// bounded part at a time, a part of this archive's size.
TEST(ArchiveImportTest, AnArchiveOfManyMegabytesIsImportedAMessageAtATimeEveryMessageWhole) {
    cvtest::TestHome home("cv-archive-");
    const size_t kMessages = 72;
    std::string body;
    for (int line = 0; body.size() < 1024 * 1024; ++line)
        body += "Line " + std::to_string(line) + " of a long archived message, " + std::string(40, '.') + "\n";
    const std::string archive = home.file("Archive.mbox");
    std::map<std::string, std::string> expected;  // Message-ID → message
    {
        std::ofstream out(archive, std::ios::binary);
        for (size_t i = 1; i <= kMessages; ++i) {
            const std::string head = "From: sender@example.org\nSubject: part " + std::to_string(i) +
                                     "\nMessage-ID: <archive-" + std::to_string(i) + "@example.org>\n\n";
            out << "From sender@example.org Mon Jan  1 10:00:00 2024\n" << head << body << ">From the archive\n\n";
            expected["<archive-" + std::to_string(i) + "@example.org>"] = head + body + "From the archive\n";
        }
    }
    const size_t archiveSize = fs::file_size(archive);
    ASSERT_GT(archiveSize, size_t{64} << 20);

    const ns::TaskOptions options = mailhosttest::hostTaskOptions(home.path());
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(mailctlReplies(options, {"idle"})[0]["ok"].boolValue());
    const size_t peakBefore = residentPeak(host.processIdentifier());
    const auto imported = mailctlReplies(options, {"import mailbox " + quoted(archive)});
    EXPECT_EQ(ns::toJSON(imported[0]), R"({"ok":true,"result":{"mailbox":"Archive","messages":72}})");
    const size_t peakAfter = residentPeak(host.processIdentifier());
    ASSERT_GT(peakBefore, 0u);
    EXPECT_LT(peakAfter - peakBefore, archiveSize / 2)
        << "resident peak " << peakBefore << " before the import, " << peakAfter << " after";
    mailctlReplies(options, {"quit"});
    host.waitUntilExit();

    const std::string mailbox = home.path() + "/Library/Mail/V5/Mailboxes/Archive.mbox";
    ASSERT_TRUE(fs::is_directory(mailbox));
    size_t whole = 0;
    for (const auto& entry : fs::recursive_directory_iterator(mailbox)) {
        if (entry.path().extension() != ".emlx") continue;
        const std::string message = messageOfFile(entry.path());
        const auto found = expected.find(rawHeaderValue(message, "Message-ID"));
        ASSERT_NE(found, expected.end()) << entry.path();
        EXPECT_TRUE(message == found->second) << entry.path() << " differs from the archive's message";
        if (message == found->second) ++whole;
        expected.erase(found);
    }
    EXPECT_EQ(whole, kMessages);
    EXPECT_TRUE(expected.empty()) << expected.size() << " messages missing";
}

}  // namespace
