// The message index and its query language: the forms the host and the plug-in write read and
// match as their modifiers say; the index follows message files as they are written, removed,
// touched and given tag attributes; a new process reads the database back and sees what changed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/spotlight/MDQuery.h"
#include "platform/spotlight/MessageIndex.h"
#include "tests/support/TestHome.h"
#include "tests/support/Xattr.h"

namespace {

using spotlight::parseQueryText;

bool matches(const std::string& query, const ns::Dictionary& attributes, const std::string& body = "") {
    std::string error;
    auto parsed = parseQueryText(query, &error);
    EXPECT_TRUE(parsed) << query << ": " << error;
    spotlight::ItemValues item;
    item.value = [&](const std::string& name) {
        if (name == "kMDItemTextContent") return ns::Value(body);
        auto it = attributes.find(name);
        return it == attributes.end() ? ns::Value() : it->second;
    };
    item.anyText = [&](const std::function<bool(std::string_view)>& test) {
        if (test(body)) return true;
        for (const auto& [name, value] : attributes)
            if (value.isString() && test(value.asString())) return true;
        return false;
    };
    return spotlight::evaluateQuery(parsed, item);
}

TEST(MDQueryTextTest, TheWrittenFormsReadAndBrokenTextIsRefusedWithTheReason) {
    for (const char* text : {
             "(kMDItemContentType == 'com.apple.mail.emlx') && (_kMDQueryScope == '/home/a/V5/Local/*')",
             "(kMDItemContentType == 'com.apple.mail.emlx' || kMDItemWhereFroms == 'message:*')",
             "kMDItemKeywords =='it\\'s \\\\ here'cdw",
             "(** = \"a\\*b*\"cdw) && !((kMDItemIsJunk != 1))",
             "(kMDItemTextContent == \"*plan*\"cdw)",
             "kMDItemFSSize >= 10 && kMDItemFSSize < 1e3",
             "true",
         }) {
        std::string error;
        EXPECT_TRUE(parseQueryText(text, &error)) << text << ": " << error;
    }
    const std::vector<std::pair<std::string, std::string>> refused{
        {"", "at 0: an attribute name expected"},
        {"()", "at 1: an attribute name expected"},
        {"kMDItemSubject == 'open", "the quoted text does not end"},
        {"kMDItemSubject == 'x'q", "unknown modifier \"q\""},
        {"kMDItemSubject 'x'", "an operator expected"},
        {"kMDItemSubject == x", "a quoted text or a number expected"},
        {"(kMDItemSubject == 'x'", "\")\" expected"},
        {"kMDItemSubject == 'x' junk", "unexpected text"},
        {std::string(500, '('), "nested too deeply"},
    };
    for (const auto& [text, reason] : refused) {
        std::string error;
        EXPECT_FALSE(parseQueryText(text, &error)) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << " → " << error;
    }
}

TEST(MDQueryTextTest, ValuesMatchAsTheirModifiersSay) {
    const ns::Dictionary item{
        {"kMDItemSubject", ns::Value("Quarterly Plan für Zürich")},
        {"kMDItemKeywords", ns::Value(ns::Array{ns::Value("Work"), ns::Value("it's \\ here")})},
        {"kMDItemIsJunk", ns::Value(int64_t{0})},
        {"kMDItemFSName", ns::Value("12.emlx")},
    };
    const std::string body = "Numbers for the a*b review, see attached.";
    const std::vector<std::pair<std::string, bool>> cases{
        {"kMDItemSubject == 'Quarterly Plan für Zürich'", true},
        {"kMDItemSubject == 'quarterly plan für zürich'", false},  // case counts without c
        {"kMDItemSubject == 'quarterly plan für zürich'c", true},
        {"kMDItemSubject == 'quarterly plan fur zurich'cd", true},
        {"kMDItemSubject == 'Quarterly'", false},  // the whole value
        {"kMDItemSubject == 'Quarterly*'", true},
        {"kMDItemSubject == 'plan*'cw", true},  // a word start
        {"kMDItemSubject == 'lan*'cw", false},
        {"kMDItemSubject == '*lan f*'cw", true},
        {"kMDItemSubject == 'plan'cw", true},  // a whole word
        {"kMDItemSubject == 'pla'cw", false},
        {"kMDItemKeywords == 'work'cdw", true},  // one element of an array
        {"kMDItemKeywords == 'it\\'s \\\\ here'cdw", true},
        {"kMDItemKeywords != 'Work'", false},
        {"kMDItemKeywords != 'Home'", true},
        {"kMDItemProjects == '*'", false},  // a missing attribute matches nothing but !=
        {"kMDItemProjects != 'Alpha'", true},
        {"kMDItemIsJunk != 1", true},
        {"kMDItemIsJunk == 0 && !(kMDItemIsJunk == 1)", true},
        {"kMDItemTextContent == \"*a\\*b*\"cdw", true},  // an escaped asterisk stands for itself
        {"kMDItemTextContent == \"*a*b review*\"cdw", true},
        {"kMDItemTextContent == \"*axb*\"cdw", false},
        {"** = \"review*\"cdw", true},
        {"** = \"zurich*\"cdw", true},  // any text attribute
        {"kMDItemSubject == 'x' || kMDItemFSName == '12.emlx'", true},
        {"false || (true && !false)", true},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(matches(query, item, body), expected) << query;
}

class MessageIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = home_.path() + "/Library/Mail/V5/Local/INBOX.mbox/UUID/Data/Messages";
        ASSERT_TRUE(ns::createDirectory(folder_, true));
        ASSERT_TRUE(ns::createDirectory(home_.path() + "/Library/Mail/V5/Local/Trash.mbox/Messages", true));
    }
    std::string write(const std::string& name, const std::string& subject, const std::string& body,
                      const std::string& folder = "") {
        const std::string message = "Subject: " + subject + "\r\nFrom: Ann <ann@example.com>\r\n\r\n" + body;
        const std::string path = (folder.empty() ? folder_ : folder) + "/" + name;
        std::ofstream(path, std::ios::binary) << message.size() << "\n" << message << "<plist/>";
        return path;
    }
    std::vector<std::string> names(const std::string& query) {
        std::string error;
        auto q = spotlight::MDQuery::create(query, {"kMDItemFSName"}, &error);
        EXPECT_TRUE(q) << error;
        if (!q) return {};
        q->executeSynchronously();
        std::vector<std::string> out;
        for (size_t i = 0; i < q->resultCount(); ++i)
            out.push_back(q->resultAttribute(i, "kMDItemFSName").stringValue());
        std::sort(out.begin(), out.end());
        return out;
    }
    cvtest::TestHome home_{"cv-mdindex-"};
    std::string folder_;
};

// The index keeps an entry's path once, not again as an attribute: it still answers as one, in
// queries, fetched results and whole items, and text searches still pass it over.
TEST_F(MessageIndexTest, AnEntryAnswersItsPathAsAnAttribute) {
    const std::string path = write("1.emlx", "Budget", "the numbers");
    const auto item = spotlight::MessageIndex::current()->itemAtPath(path);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->attributes.at("kMDItemPath").stringValue(), path);
    EXPECT_EQ(item->attributes.at("kMDItemSubject").stringValue(), "Budget");
    EXPECT_EQ(names("kMDItemPath == '" + path + "'"), std::vector<std::string>{"1.emlx"});
    EXPECT_TRUE(names("** == '*INBOX.mbox*'").empty());
    EXPECT_TRUE(names("kMDItemNeverSeen == '*'").empty());
    auto query = spotlight::MDQuery::create("kMDItemSubject == 'budget'c", {"kMDItemPath", "kMDItemSubject"});
    ASSERT_TRUE(query);
    query->executeSynchronously();
    ASSERT_EQ(query->resultCount(), 1u);
    EXPECT_EQ(query->resultAttribute(0, "kMDItemPath").stringValue(), path);
    EXPECT_EQ(query->resultAttribute(0, "kMDItemSubject").stringValue(), "Budget");
}

TEST_F(MessageIndexTest, QueriesSeeEveryFileChangeMadeBeforeThem) {
    const std::string one = write("1.emlx", "Budget", "the quarterly numbers");
    write("2.emlx", "Lunch", "=?no?= tacos at noon");
    write("3.emlx", "Old", "quarterly, long ago", home_.path() + "/Library/Mail/V5/Local/Trash.mbox/Messages");
    const std::string body = "(kMDItemTextContent == \"*quarterly*\"cdw)";
    EXPECT_EQ(names(body), (std::vector<std::string>{"1.emlx", "3.emlx"}));
    EXPECT_EQ(names(body + " && (kMDItemIsInTrash != 1)"), std::vector<std::string>{"1.emlx"});
    EXPECT_EQ(names("kMDItemSubject == 'lunch'c && kMDItemAuthors == '*ann@example.com*'"),
              std::vector<std::string>{"2.emlx"});
    EXPECT_EQ(names("kMDItemAccountIdentifier == 'Local'"), (std::vector<std::string>{"1.emlx", "2.emlx", "3.emlx"}));

    // A rewrite, a new file, a removal and a file outside the message names.
    write("1.emlx", "Budget", "nothing of that sort");
    write("4.emlx", "New", "Quarterly review");
    ASSERT_EQ(::unlink((home_.path() + "/Library/Mail/V5/Local/Trash.mbox/Messages/3.emlx").c_str()), 0);
    write("notes.txt", "Quarterly", "quarterly");
    EXPECT_EQ(names(body), std::vector<std::string>{"4.emlx"});

    // Tag attributes written to the file are found at the next query; a touch is taken in too.
    if (cvtest::userXattrsUnsupportedIn(folder_)) GTEST_SKIP() << "no user extended attributes here";
    ASSERT_TRUE(filetags::setExtendedAttribute(ns::Value(ns::Array{ns::Value("it's \\ odd")}),
                                               "com.apple.metadata:kMDItemKeywords", one));
    EXPECT_EQ(names("kMDItemKeywords == 'it\\'s \\\\ odd'cdw"), std::vector<std::string>{"1.emlx"});
    ASSERT_TRUE(filetags::setExtendedAttribute(std::nullopt, "com.apple.metadata:kMDItemKeywords", one));
    EXPECT_TRUE(names("kMDItemKeywords == '*'").empty());
    const auto before = spotlight::MessageIndex::current()->itemAtPath(one);
    ASSERT_TRUE(before);
    ASSERT_EQ(std::system(("touch -c -d '2030-01-01' '" + one + "'").c_str()), 0);
    const auto after = spotlight::MessageIndex::current()->itemAtPath(one);
    ASSERT_TRUE(after);
    EXPECT_NE(before->attributes.at("kMDItemFSContentChangeDate"), after->attributes.at("kMDItemFSContentChangeDate"));
}

// Only real changes reach the observers: a file opened for writing and closed unchanged, or made
// and removed again between two updates, changes no entry; a rewrite does.
TEST_F(MessageIndexTest, FileEventsThatChangeNoEntryReachNoObserver) {
    const std::string one = write("1.emlx", "First", "alpha");
    auto index = spotlight::MessageIndex::current();
    index->update();
    std::vector<std::string> told;
    const uint64_t token = index->addChangeObserver([&](const std::vector<std::string>& paths) {
        for (const auto& path : paths) told.push_back(path.substr(path.rfind('/') + 1));
    });
    const int fd = ::open(one.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    write("2.emlx", "Passing", "gone soon");
    ASSERT_EQ(::unlink((folder_ + "/2.emlx").c_str()), 0);
    index->update();
    EXPECT_TRUE(told.empty()) << told.front();
    write("1.emlx", "First", "omega");
    index->update();
    index->removeChangeObserver(token);
    EXPECT_EQ(told, std::vector<std::string>{"1.emlx"});
    EXPECT_EQ(names("kMDItemTextContent == 'omega'cdw"), std::vector<std::string>{"1.emlx"});
}

// A change observer reads the entries its update just wrote as a query would read them from the
// database, the whole entry or a few attributes; one that takes in a later change itself (an
// update inside the observer) then reads that later change, not the entries of its own update.
TEST_F(MessageIndexTest, AChangeObserverReadsTheEntriesAsLastWritten) {
    const std::string one = write("1.emlx", "First", "alpha");
    write("2.emlx", "Other", "beta");
    auto index = spotlight::MessageIndex::current();
    index->update();
    std::string error;
    const auto query = parseQueryText("kMDItemSubject == '*'", &error);
    ASSERT_TRUE(query) << error;
    std::vector<std::string> seen;  // "<when>:<file>:<subject>"
    bool again = true;
    const uint64_t token = index->addChangeObserver([&](const std::vector<std::string>& paths) {
        const std::set<std::string> touched(paths.begin(), paths.end());
        auto look = [&](const char* when) {
            for (const auto& item : index->searchAsHeld(query, &touched))
                seen.push_back(std::string(when) + ":" + item.path.substr(item.path.rfind('/') + 1) + ":" +
                               item.attributes.at("kMDItemSubject").stringValue());
            index->visitAsHeld(query, &touched, {"kMDItemSubject"},
                               [&](const std::string& path, const spotlight::MessageIndex::AttributeReader& read) {
                                   seen.push_back(std::string(when) + "-few:" + path.substr(path.rfind('/') + 1) + ":" +
                                                  read("kMDItemSubject").stringValue());
                               });
        };
        look("before");
        if (std::exchange(again, false)) {
            write("1.emlx", "Third", "gamma");
            index->update();  // its own observers run in here, once
            look("after");
        }
    });
    write("1.emlx", "Second", "alpha");
    index->update();
    index->removeChangeObserver(token);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"before:1.emlx:Second", "before-few:1.emlx:Second", "before:1.emlx:Third",
                                        "before-few:1.emlx:Third", "after:1.emlx:Third", "after-few:1.emlx:Third"}));
    EXPECT_EQ(names("kMDItemSubject == 'Third'"), std::vector<std::string>{"1.emlx"});
    (void)one;
}

// Many files changed at once (read from several threads, a part at a time) are each taken in whole:
// rewrites with their own text, removals gone, the unchanged as they were.
TEST_F(MessageIndexTest, ManyFilesChangedAtOnceAreEachTakenIn) {
    constexpr int kFiles = 1300;  // more than two parts
    auto name = [](int i) { return std::to_string(i) + ".emlx"; };
    for (int i = 0; i < kFiles; ++i) write(name(i), "Subject " + std::to_string(i), "first" + std::to_string(i));
    EXPECT_EQ(names("** == 'first*'cdw").size(), static_cast<size_t>(kFiles));
    std::vector<std::string> rewritten, kept;
    for (int i = 0; i < kFiles; ++i) {
        if (i % 5 == 0) {
            ASSERT_EQ(::unlink((folder_ + "/" + name(i)).c_str()), 0);
        } else if (i % 2 == 0) {
            write(name(i), "Subject " + std::to_string(i), "second" + std::to_string(i));
            rewritten.push_back(name(i));
        } else {
            kept.push_back(name(i));
        }
    }
    std::sort(rewritten.begin(), rewritten.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names("** == 'second*'cdw"), rewritten);
    EXPECT_EQ(names("** == 'first*'cdw"), kept);
    EXPECT_EQ(names("kMDItemTextContent == 'second62'cdw && kMDItemSubject == 'Subject 62'"),
              std::vector<std::string>{"62.emlx"});
    EXPECT_EQ(spotlight::MessageIndex::current()->itemCount(), rewritten.size() + kept.size());
}

TEST_F(MessageIndexTest, AScopeNamesItsFolderWithQuoteAndBackslashEscaped) {
    const std::string odd = home_.path() + "/Library/Mail/V5/it's \\ odd/INBOX.mbox/Messages";
    ASSERT_TRUE(ns::createDirectory(odd, true));
    write("7.emlx", "Inside", "text", odd);
    write("8.emlx", "Outside", "text");
    std::string escaped;
    for (char ch : home_.path() + "/Library/Mail/V5/it's \\ odd") {
        if (ch == '\'' || ch == '\\') escaped += '\\';
        escaped += ch;
    }
    EXPECT_EQ(names("(kMDItemContentType == 'com.apple.mail.emlx') && (_kMDQueryScope == '" + escaped + "/*')"),
              std::vector<std::string>{"7.emlx"});
    EXPECT_EQ(names("kMDItemAccountIdentifier == 'it\\'s \\\\ odd'"), std::vector<std::string>{"7.emlx"});
}

TEST_F(MessageIndexTest, ANewProcessReadsTheDatabaseAndTakesInWhatChangedMeanwhile) {
    write("1.emlx", "Kept", "alpha");
    write("2.emlx", "Changed", "beta");
    write("3.emlx", "Removed", "gamma");
    EXPECT_EQ(spotlight::MessageIndex::current()->itemCount(), 3u);
    {
        // Another home opens its own index; the first one's is closed meanwhile.
        cvtest::TestHome other{"cv-mdindex-other-"};
        EXPECT_EQ(spotlight::MessageIndex::current()->itemCount(), 0u);
        write("2.emlx", "Changed", "delta");
        ASSERT_EQ(::unlink((folder_ + "/3.emlx").c_str()), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(home_.path() + "/.Spotlight-V100/MessageIndex.sqlite"));
    EXPECT_EQ(names("** == '*'"), (std::vector<std::string>{"1.emlx", "2.emlx"}));
    EXPECT_EQ(names("** == 'delta'cdw"), std::vector<std::string>{"2.emlx"});
    EXPECT_TRUE(names("** == 'beta'cdw").empty());
}

// As the host quits, the index's log is folded into its database and emptied: the next process
// has no log to replay, and the database alone holds every entry.
TEST_F(MessageIndexTest, ACheckpointLeavesAnEmptyLogAndEveryEntryInTheDatabase) {
    write("1.emlx", "One", "alpha");
    write("2.emlx", "Two", "beta");
    EXPECT_EQ(spotlight::MessageIndex::current()->itemCount(), 2u);
    const std::string index = home_.path() + "/.Spotlight-V100/MessageIndex.sqlite";
    ASSERT_GT(std::filesystem::file_size(index + "-wal"), 0u);
    spotlight::MessageIndex::checkpointCurrentIndex();
    EXPECT_EQ(std::filesystem::file_size(index + "-wal"), 0u);
    const std::string alone = home_.path() + "/alone.sqlite";
    std::filesystem::copy_file(index, alone);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(alone.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM items", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(count, 0), 2);
    sqlite3_finalize(count);
    sqlite3_close(db);
    // The index goes on as before.
    write("3.emlx", "Three", "gamma");
    EXPECT_EQ(names("** == '*'"), (std::vector<std::string>{"1.emlx", "2.emlx", "3.emlx"}));
}

// The first crawl lists many folders at once: every message file below the mail folder is found,
// and only those; links are not followed, index folders and other files are left out, and the
// folders it found are followed afterwards.
TEST_F(MessageIndexTest, TheCrawlFindsEveryMessageFileAndOnlyThose) {
    const std::string mail = home_.path() + "/Library/Mail/V5";
    std::vector<std::string> expected;
    for (int box = 0; box < 12; ++box) {
        const std::string folder =
            mail + "/Local/Box" + std::to_string(box) + ".mbox/Data/" + std::to_string(box % 3) + "/Messages";
        ASSERT_TRUE(ns::createDirectory(folder, true));
        for (int n = 0; n < 3; ++n) {
            const std::string name = std::to_string(box * 10 + n) + ".emlx";
            write(name, "Box", "text", folder);
            expected.push_back(name);
        }
    }
    write("900.emlx", "Index", "text", mail + "/Local");
    expected.push_back("900.emlx");
    ASSERT_TRUE(ns::createDirectory(mail + "/.Spotlight-V100", true));
    write("901.emlx", "Hidden", "text", mail + "/.Spotlight-V100");
    write("902.emlxx", "Other", "text", mail + "/Local");
    write(".903.emlx", "Dot", "text", mail + "/Local");
    const std::string outside = home_.path() + "/Outside";
    ASSERT_TRUE(ns::createDirectory(outside, true));
    write("904.emlx", "Outside", "text", outside);
    ASSERT_EQ(::symlink(outside.c_str(), (mail + "/Local/Linked.mbox").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/904.emlx").c_str(), (folder_ + "/905.emlx").c_str()), 0);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names("** == '*'"), expected);

    write("950.emlx", "Later", "text", mail + "/Local/Box7.mbox/Data/1/Messages");
    expected.insert(std::upper_bound(expected.begin(), expected.end(), "950.emlx"), "950.emlx");
    EXPECT_EQ(names("** == '*'"), expected);
}

// The index answers from its database: an index written in an earlier layout is made again from
// the files, and rows of another mail folder (an index copied with a moved home) are no entries.
TEST_F(MessageIndexTest, AnIndexOfAnotherLayoutOrFolderAnswersOnlyThisFoldersFiles) {
    const std::string index = home_.path() + "/.Spotlight-V100";
    ASSERT_TRUE(ns::createDirectory(index, true));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((index + "/MessageIndex.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE items (id INTEGER PRIMARY KEY, path TEXT UNIQUE NOT NULL, size INTEGER, "
                           "mtime INTEGER, ctime INTEGER, inode INTEGER, attributes BLOB, text TEXT);"
                           "INSERT INTO items VALUES (1, '/elsewhere/Library/Mail/V5/9.emlx', 1, 1, 1, 1, x'', 'old');"
                           "PRAGMA user_version = 2",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    write("1.emlx", "Kept", "alpha");
    EXPECT_EQ(names("** == '*'"), std::vector<std::string>{"1.emlx"});
    EXPECT_EQ(names("** == 'alpha'cdw"), std::vector<std::string>{"1.emlx"});
    EXPECT_TRUE(names("** == 'old'cdw").empty());

    cvtest::TestHome moved{"cv-mdindex-moved-"};
    const std::string folder = moved.path() + "/Library/Mail/V5/Local/INBOX.mbox/Messages";
    ASSERT_TRUE(ns::createDirectory(folder, true));
    ASSERT_TRUE(ns::createDirectory(moved.path() + "/.Spotlight-V100", true));
    for (const char* file : {"/MessageIndex.sqlite", "/MessageIndex.sqlite-wal"})
        if (std::filesystem::exists(index + file))
            std::filesystem::copy_file(index + file, moved.path() + "/.Spotlight-V100" + file);
    write("2.emlx", "Moved", "beta", folder);
    EXPECT_EQ(names("** == '*'"), std::vector<std::string>{"2.emlx"});
    EXPECT_TRUE(names("** == 'alpha'cdw").empty());
    EXPECT_EQ(spotlight::MessageIndex::current()->itemCount(), 1u);
}

// The header fields a message's entry takes: names in any case, folded lines joined by a blank,
// the first field of a name kept (though empty), and a folded line after a line that is no field
// taken for nothing.
TEST(MessageTextTest, HeaderFieldsReadAsWritten) {
    struct Case {
        std::string headers;
        std::string subject, from, messageID, body;
    };
    const std::vector<Case> cases{
        {"SUBJECT: One\r\nfrom: Ann\r\nMessage-Id: <a@b>\r\n", "One", "Ann", "<a@b>", "<i>body</i>"},
        {"Subject: Long\r\n\tfolded \r\n   \r\n  line\r\nFrom:Bob\r\n", "Long folded   line", "Bob", "", "<i>body</i>"},
        {"Subject:\r\nSubject: Second\r\nX-Other: x\r\n more\r\n", "", "", "", "<i>body</i>"},
        {"no field here\r\n continued: no\r\nSubject : spaced\r\n", "", "", "", "<i>body</i>"},
        {"Content-Type: text/html\r\nSubject: Marked\n", "Marked", "", "", " body "},
    };
    for (const auto& c : cases) {
        const std::string message = c.headers + "\r\n<i>body</i>";
        const auto text = spotlight::messageTextOfEmlx(std::to_string(message.size()) + "\n" + message);
        EXPECT_EQ(text.subject, c.subject) << c.headers;
        EXPECT_EQ(text.from, c.from) << c.headers;
        EXPECT_EQ(text.messageID, c.messageID) << c.headers;
        EXPECT_EQ(text.body, c.body) << c.headers;
    }
}

TEST_F(MessageIndexTest, MessageTextIsDecodedAndHugeOrStrangeFilesAreLeftOut) {
    const std::string mime =
        "Subject: Parts\r\nContent-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nsoft=\r\nbreak "
        "caf=C3=A9\r\n"
        "--b1\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\nPGI+Ym9sZDwvYj4gd29yZA==\r\n"
        "--b1\r\nContent-Type: image/png\r\n\r\nsecretpixels\r\n--b1--\r\n";
    const auto text = spotlight::messageTextOfEmlx(std::to_string(mime.size()) + "\n" + mime + "<plist>tail</plist>");
    EXPECT_EQ(text.subject, "Parts");
    EXPECT_NE(text.body.find("softbreak café"), std::string::npos) << text.body;
    EXPECT_NE(text.body.find(" bold "), std::string::npos) << text.body;
    EXPECT_EQ(text.body.find("<b>"), std::string::npos) << text.body;
    EXPECT_EQ(text.body.find("secretpixels"), std::string::npos);
    EXPECT_EQ(text.body.find("tail"), std::string::npos);

    // A link named like a message file and a folder of that name are not entries.
    write("1.emlx", "Real", "content");
    ASSERT_EQ(::symlink("/etc/passwd", (folder_ + "/2.emlx").c_str()), 0);
    ASSERT_TRUE(ns::createDirectory(folder_ + "/3.emlx", false));
    ASSERT_EQ(::mkfifo((folder_ + "/4.emlx").c_str(), 0600), 0);
    EXPECT_EQ(names("kMDItemContentType == 'com.apple.mail.emlx'"), std::vector<std::string>{"1.emlx"});
}

// A file given attributes only (a message's tags) keeps what its message gave its entry, while
// the header fields an attribute of the file gave follow that attribute; a message rewritten in
// place, to the same size and with its time put back, is read again.
TEST_F(MessageIndexTest, AttributesAloneChangedKeepTheMessageAndARewriteInPlaceIsReadAgain) {
    if (cvtest::userXattrsUnsupportedIn(folder_)) GTEST_SKIP() << "no user extended attributes here";
    const std::string tagged = write("1.emlx", "Budget", "alpha");
    const std::string bare = folder_ + "/2.emlx";
    const std::string message = "From: Bob <bob@example.com>\r\n\r\nbeta";
    std::ofstream(bare, std::ios::binary) << message.size() << "\n" << message << "<plist/>";
    auto set = [](const char* name, std::optional<ns::Value> value, const std::string& path) {
        ASSERT_TRUE(filetags::setExtendedAttribute(value, std::string("com.apple.metadata:") + name, path));
    };
    set("kMDItemSubject", ns::Value("Given"), bare);
    const std::string all =
        "kMDItemSubject == 'Budget' && kMDItemDisplayName == 'Budget' && "
        "kMDItemAuthors == '*ann@example.com*' && kMDItemTextContent == 'alpha'cdw";
    EXPECT_EQ(names(all), std::vector<std::string>{"1.emlx"});
    EXPECT_EQ(names("kMDItemSubject == 'Given' && kMDItemAuthors == '*bob*'"), std::vector<std::string>{"2.emlx"});

    set("kMDItemKeywords", ns::Value(ns::Array{ns::Value("one")}), tagged);
    set("kMDItemSubject", std::nullopt, bare);
    set("kMDItemKeywords", ns::Value(ns::Array{ns::Value("one")}), bare);
    EXPECT_EQ(names(all + " && kMDItemKeywords == 'one'"), std::vector<std::string>{"1.emlx"});
    EXPECT_EQ(names("kMDItemKeywords == 'one' && kMDItemAuthors == '*bob*' && kMDItemTextContent == 'beta'"),
              std::vector<std::string>{"2.emlx"});
    EXPECT_TRUE(names("kMDItemSubject == 'Given'").empty());

    struct stat before {};
    ASSERT_EQ(::stat(tagged.c_str(), &before), 0);
    write("1.emlx", "Budget", "omega");  // the same size, in place
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, tagged.c_str(), times, 0), 0);
    set("kMDItemKeywords", ns::Value(ns::Array{ns::Value("two")}), tagged);
    EXPECT_EQ(names("kMDItemTextContent == 'omega'cdw && kMDItemKeywords == 'two'"),
              std::vector<std::string>{"1.emlx"});
    EXPECT_TRUE(names("kMDItemTextContent == 'alpha'cdw").empty());
}

TEST_F(MessageIndexTest, QueriesOnSeveralThreadsSeeWholeUpdates) {
    // Each rewrite changes a file's subject and text together; no query may see one without the other.
    for (int i = 1; i <= 20; ++i) write(std::to_string(i) + ".emlx", "First", "first");
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            for (int round = 0; round < 30; ++round)
                torn += static_cast<int>(names("(kMDItemSubject == 'Second' && kMDItemTextContent == 'first') || "
                                               "(kMDItemSubject == 'First' && kMDItemTextContent == 'second')")
                                             .size());
        });
    for (int i = 1; i <= 20; ++i) write(std::to_string(i) + ".emlx", "Second", "second");
    for (auto& r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(names("** == 'second'cdw").size(), 20u);
}

struct Notice {
    std::string name;
    size_t resultCount = 0;
    std::vector<std::string> added, changed, removed;  // file names
};

std::vector<std::string> namesIn(const ns::Dictionary& userInfo, const char* key) {
    std::vector<std::string> out;
    auto it = userInfo.find(key);
    if (it == userInfo.end()) return out;
    for (const auto& v : it->second.asArray()) out.push_back(v.asDictionary().at("kMDItemFSName").stringValue());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(MessageIndexTest, ALiveQueryReportsInBatchesThenFollowsTheFilesOnTheMainQueue) {
    // Files are replaced whole (a half-written file would be a change of its own).
    auto replace = [&](const std::string& name, const std::string& subject, const std::string& text) {
        const std::string path = write(name, subject, text, home_.path());
        ASSERT_EQ(std::rename(path.c_str(), (folder_ + "/" + name).c_str()), 0);
    };
    for (int i = 1; i <= 5; ++i) write(std::to_string(i) + ".emlx", "Plan " + std::to_string(i), "text");
    write("9.emlx", "Other", "text");
    auto query = spotlight::MDQuery::create("kMDItemSubject == 'plan*'c", {"kMDItemFSName"});
    ASSERT_TRUE(query);
    auto params = query->batchingParameters();
    params.first_max_num = 2;
    params.progress_max_num = 3;
    query->setBatchingParameters(params);
    std::vector<Notice> notices;
    auto& loop = ns::RunLoop::main();
    ASSERT_TRUE(query->executeLive([&](const std::string& name, const ns::Dictionary& info) {
        notices.push_back({name, query->resultCount(), namesIn(info, spotlight::kMDQueryUpdateAddedItems),
                           namesIn(info, spotlight::kMDQueryUpdateChangedItems),
                           namesIn(info, spotlight::kMDQueryUpdateRemovedItems)});
    }));
    EXPECT_FALSE(query->executeLive([](const std::string&, const ns::Dictionary&) {}));
    EXPECT_TRUE(notices.empty());  // reported on the main queue, not inside the call
    ASSERT_TRUE(loop.runUntil([&] { return notices.size() == 3; }, 60));
    EXPECT_EQ(notices[0].name, spotlight::kMDQueryProgressNotification);
    EXPECT_EQ(notices[0].resultCount, 2u);
    EXPECT_EQ(notices[1].name, spotlight::kMDQueryProgressNotification);
    EXPECT_EQ(notices[1].resultCount, 5u);
    EXPECT_EQ(notices[2].name, spotlight::kMDQueryDidFinishNotification);

    // Nobody queries: the index follows the files itself. A new match, a changed match and one
    // that no longer matches each reach an update notice, with the results already changed.
    auto awaitUpdate = [&](auto check) {
        ASSERT_TRUE(loop.runUntil(
            [&] { return notices.back().name == spotlight::kMDQueryDidUpdateNotification && check(notices.back()); },
            60));
    };
    notices.clear();
    notices.push_back({});
    replace("6.emlx", "Plan 6", "text");
    awaitUpdate([](const Notice& n) { return n.added == std::vector<std::string>{"6.emlx"}; });
    EXPECT_EQ(notices.back().resultCount, 6u);
    replace("9.emlx", "Other", "changed, still not a match");
    replace("2.emlx", "Plan 2", "new text");
    awaitUpdate([](const Notice& n) { return n.changed == std::vector<std::string>{"2.emlx"}; });
    replace("3.emlx", "Done", "text");
    awaitUpdate([](const Notice& n) { return n.removed == std::vector<std::string>{"3.emlx"}; });
    EXPECT_EQ(notices.back().resultCount, 5u);
    for (const auto& n : notices)
        for (const auto* list : {&n.added, &n.changed, &n.removed})
            EXPECT_EQ(std::count(list->begin(), list->end(), "9.emlx"), 0);
    std::vector<std::string> results;
    for (size_t i = 0; i < query->resultCount(); ++i)
        results.push_back(query->resultAttribute(i, "kMDItemFSName").stringValue());
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"1.emlx", "2.emlx", "4.emlx", "5.emlx", "6.emlx"}));

    // Disabled updates hold the change back until they are enabled again.
    query->disableUpdates();
    replace("7.emlx", "Plan 7", "text");
    spotlight::MessageIndex::current()->update();
    loop.runUntilIdle();
    EXPECT_EQ(query->resultCount(), 5u);
    EXPECT_TRUE(notices.back().added.empty());
    query->enableUpdates();
    awaitUpdate([](const Notice& n) { return n.added == std::vector<std::string>{"7.emlx"}; });
    EXPECT_EQ(query->resultCount(), 6u);

    // A stopped query reports nothing more, and never runs again (a collection replaced before
    // its turn to gather is stopped, and must not gather after all).
    const size_t before = notices.size();
    query->stop();
    replace("8.emlx", "Plan 8", "text");
    spotlight::MessageIndex::current()->update();
    EXPECT_FALSE(query->executeLive([&](const std::string& name, const ns::Dictionary&) {
        notices.push_back({name, 0, {}, {}, {}});
    }));
    loop.runUntilIdle();
    EXPECT_EQ(notices.size(), before);
}

// A visit asked to stop ends early (a collection restarted while the one before gathers); one
// that may go on visits every match.
TEST_F(MessageIndexTest, AVisitToldToStopReadsNoFurther) {
    const int files = 300;
    for (int i = 1; i <= files; ++i) write(std::to_string(i) + ".emlx", "Plan " + std::to_string(i), "text");
    auto index = spotlight::MessageIndex::current();
    index->update();
    auto query = spotlight::parseQueryText("kMDItemSubject == 'plan*'c");
    ASSERT_TRUE(query);
    auto visits = [&](const std::function<bool()>& goOn) {
        int visited = 0;
        index->visitAsHeld(
            query, nullptr, {"kMDItemFSName"},
            [&](const std::string&, const spotlight::MessageIndex::AttributeReader&) { ++visited; }, goOn);
        return visited;
    };
    EXPECT_EQ(visits({}), files);
    EXPECT_EQ(visits([] { return true; }), files);
    int asked = 0;
    const int stoppedAfter = visits([&] { return ++asked < 2; });
    EXPECT_EQ(asked, 2);
    EXPECT_GT(stoppedAfter, 0);
    EXPECT_LT(stoppedAfter, files / 2);
}

// The results a live query holds follow each update in place: a changed match carries its new
// values (also after a removal moved the others), a new one comes last, a removed one goes.
TEST_F(MessageIndexTest, ALiveQuerysResultsTakeEachChangeInPlace) {
    auto replace = [&](const std::string& name, const std::string& subject) {
        const std::string path = write(name, subject, "text", home_.path());
        ASSERT_EQ(std::rename(path.c_str(), (folder_ + "/" + name).c_str()), 0);
    };
    for (int i = 1; i <= 4; ++i) write(std::to_string(i) + ".emlx", "Plan " + std::to_string(i), "text");
    auto query = spotlight::MDQuery::create("kMDItemSubject == 'plan*'c", {"kMDItemFSName", "kMDItemSubject"});
    ASSERT_TRUE(query);
    size_t updates = 0;
    bool finished = false;
    ASSERT_TRUE(query->executeLive([&](const std::string& name, const ns::Dictionary&) {
        if (name == spotlight::kMDQueryDidFinishNotification) finished = true;
        if (name == spotlight::kMDQueryDidUpdateNotification) ++updates;
    }));
    auto& loop = ns::RunLoop::main();
    ASSERT_TRUE(loop.runUntil([&] { return finished; }, 60));
    auto held = [&] {
        std::vector<std::pair<std::string, std::string>> out;
        for (size_t i = 0; i < query->resultCount(); ++i)
            out.emplace_back(query->resultAttribute(i, "kMDItemFSName").stringValue(),
                             query->resultAttribute(i, "kMDItemSubject").stringValue());
        return out;
    };
    const auto first = held();
    ASSERT_EQ(first.size(), 4u);
    using Held = std::vector<std::pair<std::string, std::string>>;
    struct Step {
        std::string name, subject;  // the file rewritten with this subject
        std::function<Held(Held)> expected;
    };
    auto renamed = [](const std::string& name, const std::string& subject) {
        return [name, subject](Held h) {
            for (auto& [n, s] : h)
                if (n == name) s = subject;
            return h;
        };
    };
    const std::vector<Step> steps{
        {"2.emlx", "Plan 2 revised", renamed("2.emlx", "Plan 2 revised")},
        {"3.emlx", "Done",
         [](Held h) {
             std::erase_if(h, [](const auto& p) { return p.first == "3.emlx"; });
             return h;
         }},
        {"4.emlx", "Plan 4 revised", renamed("4.emlx", "Plan 4 revised")},
        {"6.emlx", "Plan 6",
         [](Held h) {
             h.emplace_back("6.emlx", "Plan 6");
             return h;
         }},
        {"1.emlx", "Plan 1 revised", renamed("1.emlx", "Plan 1 revised")},
    };
    Held expected = first;
    for (const auto& step : steps) {
        const size_t before = updates;
        replace(step.name, step.subject);
        ASSERT_TRUE(loop.runUntil([&] { return updates > before; }, 60)) << step.name;
        expected = step.expected(expected);
        EXPECT_EQ(held(), expected) << step.name << " " << step.subject;
    }
    query->stop();
}

// A collection restarted with the same query takes the earlier query's matches over while the index
// wrote nothing since (no walk of every entry again), also through a query replaced before it ran;
// once a file changed, the new query reads the index again and answers the change.
TEST_F(MessageIndexTest, ARestartedQueryTakesTheMatchesOverOnlyWhileNoFileChanged) {
    for (int i = 1; i <= 3; ++i) write(std::to_string(i) + ".emlx", "Plan " + std::to_string(i), "text");
    auto& loop = ns::RunLoop::main();
    auto run = [&](const std::shared_ptr<spotlight::MDQuery>& earlier) {
        auto query = spotlight::MDQuery::create("kMDItemSubject == 'plan*'c", {"kMDItemFSName", "kMDItemSubject"});
        EXPECT_TRUE(query);
        if (!query) return query;
        if (earlier) {
            query->takeOverEvaluationOf(earlier);
            earlier->stop();
        }
        bool finished = false;
        EXPECT_TRUE(query->executeLive([&](const std::string& name, const ns::Dictionary&) {
            if (name == spotlight::kMDQueryDidFinishNotification) finished = true;
        }));
        EXPECT_TRUE(loop.runUntil([&] { return finished; }, 60));
        return query;
    };
    auto held = [](const std::shared_ptr<spotlight::MDQuery>& query) {
        std::vector<std::string> out;
        for (size_t i = 0; i < query->resultCount(); ++i)
            out.push_back(query->resultAttribute(i, "kMDItemFSName").stringValue() + " " +
                          query->resultAttribute(i, "kMDItemSubject").stringValue());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> before{"1.emlx Plan 1", "2.emlx Plan 2", "3.emlx Plan 3"};
    auto first = run(nullptr);
    ASSERT_EQ(held(first), before);
    auto second = run(first);
    EXPECT_EQ(held(second), before);
    // Replaced before its turn: the one after it takes the matches of the one before it.
    auto unrun = spotlight::MDQuery::create("kMDItemSubject == 'plan*'c", {"kMDItemFSName", "kMDItemSubject"});
    ASSERT_TRUE(unrun);
    unrun->takeOverEvaluationOf(second);
    second->stop();
    auto third = run(unrun);
    EXPECT_EQ(held(third), before);
    third->stop();
    write("1.emlx", "Done", "text");
    write("4.emlx", "Plan 4", "text");
    auto fourth = run(third);
    EXPECT_EQ(held(fourth), (std::vector<std::string>{"2.emlx Plan 2", "3.emlx Plan 3", "4.emlx Plan 4"}));
    fourth->stop();
}

// While an update waits for a busy main queue, the changes taken in after it are held and come
// together in the one update that follows it: a host that works long on its main thread (a
// rebuild) gets two notices, not one per change, each holding every touched result.
TEST_F(MessageIndexTest, ChangesTakenInWhileAnUpdateWaitsComeTogetherInTheNext) {
    auto replace = [&](const std::string& name, const std::string& subject) {
        const std::string path = write(name, subject, "text", home_.path());
        ASSERT_EQ(std::rename(path.c_str(), (folder_ + "/" + name).c_str()), 0);
    };
    for (int i = 1; i <= 4; ++i) write(std::to_string(i) + ".emlx", "Plan " + std::to_string(i), "text");
    auto query = spotlight::MDQuery::create("kMDItemSubject == 'plan*'c", {"kMDItemFSName"});
    ASSERT_TRUE(query);
    std::vector<Notice> updates;
    bool finished = false;
    ASSERT_TRUE(query->executeLive([&](const std::string& name, const ns::Dictionary& info) {
        if (name == spotlight::kMDQueryDidFinishNotification) finished = true;
        if (name == spotlight::kMDQueryDidUpdateNotification)
            updates.push_back({name, query->resultCount(), namesIn(info, spotlight::kMDQueryUpdateAddedItems),
                               namesIn(info, spotlight::kMDQueryUpdateChangedItems),
                               namesIn(info, spotlight::kMDQueryUpdateRemovedItems)});
    }));
    auto& loop = ns::RunLoop::main();
    ASSERT_TRUE(loop.runUntil([&] { return finished; }, 60));
    // The main queue is not run from here until every change is taken in.
    auto index = spotlight::MessageIndex::current();
    replace("6.emlx", "Plan 6");
    index->update();
    replace("7.emlx", "Plan 7");
    index->update();
    replace("2.emlx", "Plan 2 revised");
    index->update();
    replace("3.emlx", "Done");
    index->update();
    replace("7.emlx", "Plan 7 revised");
    index->update();
    ASSERT_TRUE(loop.runUntil([&] { return updates.size() >= 2; }, 60));
    loop.runUntilIdle();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].added, std::vector<std::string>{"6.emlx"});
    EXPECT_TRUE(updates[0].changed.empty() && updates[0].removed.empty());
    EXPECT_EQ(updates[1].added, std::vector<std::string>{"7.emlx"});
    EXPECT_EQ(updates[1].changed, std::vector<std::string>{"2.emlx"});
    EXPECT_EQ(updates[1].removed, std::vector<std::string>{"3.emlx"});
    std::vector<std::string> results;
    for (size_t i = 0; i < query->resultCount(); ++i)
        results.push_back(query->resultAttribute(i, "kMDItemFSName").stringValue());
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"1.emlx", "2.emlx", "4.emlx", "6.emlx", "7.emlx"}));
    query->stop();
}

// The last token can go while its follower is inside an update, and a new token can start the next
// follower before that update ends: the old follower still ends, and the release returns.
TEST_F(MessageIndexTest, AFollowerEndsThoughTheNextStartsWhileItIsStillUpdating) {
    auto index = spotlight::MessageIndex::current();
    index->update();  // the first crawl watches the folders
    std::mutex lock;
    std::condition_variable changed;
    bool inObserver = false, release = false;
    const uint64_t observer = index->addChangeObserver([&](const std::vector<std::string>&) {
        std::unique_lock held(lock);
        inObserver = true;
        changed.notify_all();
        changed.wait(held, [&] { return release; });
    });
    auto first = index->follow();
    write("1.emlx", "Plan", "text");
    {
        std::unique_lock held(lock);
        changed.wait(held, [&] { return inObserver; });
    }
    // Another thread drops the last token and waits for the follower, which is held in the observer.
    std::atomic<pid_t> dropperTask{0};
    std::promise<void> dropped;
    auto droppedFuture = dropped.get_future();
    std::thread dropper([&] {
        dropperTask = static_cast<pid_t>(::syscall(SYS_gettid));
        first.reset();
        dropped.set_value();
    });
    // Once that thread sleeps it is waiting for the follower: start the next one, then let the update end.
    auto sleeping = [&] {
        const pid_t task = dropperTask.load();
        if (task == 0) return false;
        std::ifstream stat("/proc/self/task/" + std::to_string(task) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
    };
    while (!sleeping()) std::this_thread::yield();
    auto second = index->follow();
    {
        std::lock_guard held(lock);
        release = true;
    }
    changed.notify_all();
    const bool ended = droppedFuture.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the first follower never ended";
    second.reset();  // also ends a follower left running, so the dropping thread can be joined
    dropper.join();
    index->removeChangeObserver(observer);
}

}  // namespace
