// The message-file reader and the tag id, on .emlx files made in each test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StringCompare.h"
#include "src/database/DisembodiedMessage.h"
#include "src/tagdata/CVTagKeys.h"
#include "tests/src/database/DatabaseTestSupport.h"
#include "tests/support/TestMain.h"

namespace {

constexpr const char* kPlaceholderID = "7556WquxKLyMQyeLqA";

// A message as it would follow the length line: headers, an empty line, a body.
const std::string kHeaders =
    "To: Ann <ann@example.org>\n"
    "From: Bob <bob@example.org>\n"
    "Subject: Quarterly plan\n"
    "Message-ID: <q1@example.org>\n"
    "Date: Tue, 3 Mar 2015 10:00:00 +0000\n";
constexpr const char* kHeadersID = "1206qOKtqNpzVofrMA";  // computed apart from this code

std::string plistBytes(const ns::Dictionary& dictionary) {
    ns::Data data = ns::dataFromPropertyList(ns::Value(dictionary), ns::PlistFormat::XML);
    return std::string(data.begin(), data.end());
}

class EmlxReaderTest : public cvdbtest::TempHomeTest {
protected:
    // Writes "<length>\n" + message + trailing under the name and answers the path.
    std::string write(const std::string& name, const std::string& message, const std::string& trailing = "",
                      std::optional<std::string> lengthLine = std::nullopt) {
        std::string path = ns::appendPathComponent(home_, name);
        std::ofstream out(path, std::ios::binary);
        out << lengthLine.value_or(std::to_string(message.size())) << "\n" << message << trailing;
        return path;
    }
};

TEST_F(EmlxReaderTest, AbsentHeadersGiveTheIdOfThePlaceholders) {
    EXPECT_EQ(DisembodiedMessage::persistentIDSourceText(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt),
              "NO_RECIPIENTS|NO_CC_RECIPIENTS|NO_BCC_RECIPIENTS|NO_FROM|NO_SUBJECT|NO_MESSAGE_ID|NO_DATE");
    EXPECT_EQ(persistentIdHash("WquxKLyMQyeLqAe4ClYZydOrDzj6Z1pl9Q9wD8432nA="), 7556);
    EXPECT_EQ(DisembodiedMessage::shaIDFromHeaderDictionary(std::nullopt), kPlaceholderID);
    EXPECT_EQ(DisembodiedMessage::shaIDFromHeaderDictionary(ns::Dictionary{}), kPlaceholderID);
    // Headers none of which the id reads, and a block that is not UTF-8, count as absent ones.
    EXPECT_EQ(DisembodiedMessage::shaIDFromHeaderDictionary(
                  DisembodiedMessage::headerDictionaryFromData(std::string_view("X-Other: 1\n"))),
              kPlaceholderID);
    EXPECT_EQ(DisembodiedMessage::shaIDFromHeaderDictionary(
                  DisembodiedMessage::headerDictionaryFromData(std::string_view("Subject: \xff\xfe\n"))),
              kPlaceholderID);
}

TEST_F(EmlxReaderTest, TagIdsOfKnownHeaders) {
    // Expected ids computed with an independent implementation of the digest and checksum.
    struct Case {
        const char* what;
        std::string headers;
        const char* id;
    } cases[] = {
        {"plain", kHeaders, kHeadersID},
        {"header names in other cases",
         "TO: Ann <ann@example.org>\nfrom: Bob <bob@example.org>\nsubject: Quarterly plan\n"
         "message-id: <q1@example.org>\nDATE: Tue, 3 Mar 2015 10:00:00 +0000\n",
         kHeadersID},
        {"history header last", kHeaders + "X-Pellmar-IDs: abc\n", "05367HJAOJsuOxeMjp"},
    };
    for (const auto& c : cases) {
        auto headers = DisembodiedMessage::headerDictionaryFromData(std::string_view(c.headers));
        EXPECT_EQ(DisembodiedMessage::shaIDFromHeaderDictionary(headers), c.id) << c.what;
    }
    // An encoded subject is digested decoded; an empty Cc given directly is used, not its placeholder.
    auto encoded =
        DisembodiedMessage::headerDictionaryFromData(std::string_view("Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\n"));
    EXPECT_EQ(firstHeaderInDictionaryForKey(encoded, "SUBJECT"), "Grüße");
    EXPECT_EQ(DisembodiedMessage::persistentIDFromSubject("Grüße", "Tue, 3 Mar 2015 10:00:00 +0000", "<q1@example.org>",
                                                          std::nullopt, "Bob <bob@example.org>",
                                                          "Ann <ann@example.org>", std::string(), std::nullopt),
              "7107XwGYwziI3idBk9");
    // A Cc header with only blanks is not recorded, so its placeholder stands in.
    auto blankCc = DisembodiedMessage::headerDictionaryFromData(std::string_view(kHeaders + "Cc:   \n"));
    EXPECT_EQ(blankCc.count("Cc"), 0u);
    EXPECT_EQ(DisembodiedMessage::shaIDFromHeaderDictionary(blankCc), kHeadersID);
}

TEST_F(EmlxReaderTest, EmptyValuesKeepTheirPlaceInTheJoinedText) {
    const std::string none;
    struct Case {
        const char* what;
        std::optional<std::string> to, cc, history;
        std::string text;
    } cases[] = {
        {"empty To first", none, std::nullopt, std::nullopt,
         "|NO_CC_RECIPIENTS|NO_BCC_RECIPIENTS|NO_FROM|NO_SUBJECT|NO_MESSAGE_ID|NO_DATE"},
        {"empty To and Cc", none, none, std::nullopt, "||NO_BCC_RECIPIENTS|NO_FROM|NO_SUBJECT|NO_MESSAGE_ID|NO_DATE"},
        {"empty history last", std::string("Ann"), std::nullopt, none,
         "Ann|NO_CC_RECIPIENTS|NO_BCC_RECIPIENTS|NO_FROM|NO_SUBJECT|NO_MESSAGE_ID|NO_DATE|"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisembodiedMessage::persistentIDSourceText(std::nullopt, std::nullopt, std::nullopt, c.history,
                                                             std::nullopt, c.to, c.cc, std::nullopt),
                  c.text)
            << c.what;
    }
    // A To that decodes to blanks is recorded empty; the id from its headers is the id of those
    // values given directly, and not the id of a text that lost its first "|".
    auto blankTo = DisembodiedMessage::headerDictionaryFromData(std::string_view("To: =?utf-8?Q?_?=\nSubject: s\n"));
    EXPECT_EQ(firstHeaderInDictionaryForKey(blankTo, "TO"), "");
    const std::string id = DisembodiedMessage::shaIDFromHeaderDictionary(blankTo);
    EXPECT_EQ(id, DisembodiedMessage::persistentIDFromSubject("s", std::nullopt, std::nullopt, std::nullopt,
                                                              std::nullopt, none, std::nullopt, std::nullopt));
    EXPECT_EQ(id, "6590vmL0MNTAyESqeI");  // computed apart from this code
}

TEST_F(EmlxReaderTest, FoldedHeadersGiveTheIdOfUnfoldedOnes) {
    struct Case {
        const char* what;
        std::string folded;
        std::string unfolded;
    } cases[] = {
        {"CR LF data", "Subject: Quarterly\r\n plan\r\nTo: Ann\r\n", "Subject: Quarterly plan\r\nTo: Ann\r\n"},
        {"encoded words", "Subject: =?utf-8?Q?Quarterly?=\n =?utf-8?Q?_plan?=\nTo: Ann\n",
         "Subject: =?utf-8?Q?Quarterly?= =?utf-8?Q?_plan?=\nTo: Ann\n"},
    };
    for (const auto& c : cases) {
        auto folded = DisembodiedMessage::headerDictionaryFromData(std::string_view(c.folded));
        auto unfolded = DisembodiedMessage::headerDictionaryFromData(std::string_view(c.unfolded));
        EXPECT_EQ(firstHeaderInDictionaryForKey(folded, "SUBJECT"), "Quarterly plan") << c.what;
        EXPECT_EQ(DisembodiedMessage::shaIDFromHeaderDictionary(folded),
                  DisembodiedMessage::shaIDFromHeaderDictionary(unfolded))
            << c.what;
    }
    // Plain LF folding keeps the line break and the blank: the stored value is a, LF, blank, b.
    auto lf = DisembodiedMessage::headerDictionaryFromData(std::string_view("Subject: a\n b\n"));
    EXPECT_EQ(firstHeaderInDictionaryForKey(lf, "subject"), "a\n b");
}

TEST_F(EmlxReaderTest, HeaderBlockParsing) {
    auto headers = DisembodiedMessage::headerDictionaryFromData(
        std::string_view("Received: one\n"
                         "received: two\n"
                         "Received: three\n"
                         "  To : spaced name\n"   // a leading blank makes this a continuation of "Received"
                         "X-Note : kept blank\n"  // blanks before the colon stay in the name
                         ": second value\n"       // nothing before the colon: another value of the previous name
                         "No colon here\n"
                         "\tdropped continuation\n"  // continuation of a header without value
                         "Empty:\n"
                         "Subject:  padded  \n"));
    EXPECT_EQ(headers["Received"], ns::Value(ns::Array{ns::Value("one"), ns::Value("three\n  To : spaced name")}));
    EXPECT_EQ(headers["received"], ns::Value(ns::Array{ns::Value("two")}));
    EXPECT_EQ(headers["X-Note "], ns::Value(ns::Array{ns::Value("kept blank"), ns::Value("second value")}));
    EXPECT_EQ(headers.count("No colon here"), 0u);
    EXPECT_EQ(headers.count("Empty"), 0u);
    EXPECT_EQ(headers["Subject"], ns::Value(ns::Array{ns::Value("padded")}));
    // Both look-ups find a name whatever its case.
    EXPECT_TRUE(firstHeaderInDictionaryForKey(headers, "RECEIVED").has_value());
    EXPECT_TRUE(DisembodiedMessage::headerDictionaryFromData(std::nullopt).empty());
}

TEST_F(EmlxReaderTest, ReadsAFile) {
    ns::Dictionary tags{{kCVKeywordDataKey, ns::Value(ns::Array{ns::Value("Plan")})},
                        {kCVProjectDataKey, ns::Value("File")}};
    std::string path = write("123.partial.emlx", kHeaders + "X-Corvane: {\"corvaneProject\":\"Header\"}\n\nBody\n",
                             plistBytes({{"corvane", ns::Value(tags)}, {"gmailMessageID", ns::Value(int64_t{1500})}}));
    auto message = DisembodiedMessage::initWithPath(path);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->libraryID(), "123");
    EXPECT_EQ(message->gmailMessageID(), 1500u);
    EXPECT_EQ(message->messageID(), "<q1@example.org>");
    EXPECT_EQ(message->corvaneId(), kHeadersID);
    // The header's project wins over the file's with both sources, the file's alone with option 1.
    auto both = message->corvaneDictionary();
    EXPECT_EQ(both[kCVProjectDataKey], ns::Value("Header"));
    EXPECT_EQ(both[kCVKeywordDataKey], tags[kCVKeywordDataKey]);
    EXPECT_EQ(message->corvaneDictionaryWithOptions(kCVEmlxTagsFromPlist)[kCVProjectDataKey], ns::Value("File"));
    EXPECT_EQ(message->corvaneDictionaryWithOptions(kCVEmlxTagsFromHeader).count(kCVKeywordDataKey), 0u);
    // Read options choose the parts.
    auto headersOnly = DisembodiedMessage::initWithPath(path, kCVEmlxReadHeaders);
    EXPECT_FALSE(headersOnly->plistDictionary().has_value());
    EXPECT_TRUE(headersOnly->headerDictionary().has_value());
    auto plistOnly = DisembodiedMessage::initWithPath(path, kCVEmlxReadPlist);
    EXPECT_FALSE(plistOnly->headerDictionary().has_value());
    EXPECT_EQ(plistOnly->corvaneId(), "-");
    EXPECT_EQ(plistOnly->gmailMessageID(), 1500u);
}

// A reader answers its tag id, tags and Message-ID from the few headers it keeps: each answer must
// be the one its full header dictionary gives, however the names are cased, repeated or folded.
TEST_F(EmlxReaderTest, KeptHeadersAnswerAsTheDictionary) {
    const std::string blocks[] = {
        kHeaders,
        "SUBJECT: upper\nSubject: mixed\nsubject: lower\nSubject: mixed again\nTO: a\nto: b\n",
        "subject: lower first\nSubject: mixed\nMESSAGE-ID: <u@x>\nMessage-Id: <m@x>\n",
        "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n  folded\r\nFrom: \"Ann\" <ann@x>\r\nDate: Mon\r\n",
        "Subject: a\rb\r\n c\r\nTo: x\r\r\n y\r\nFrom: \r\r\r\n\r\n",  // CRs alone and before CR LF
        "To: \tpadded\t \nCc:\nBcc: hidden\nX-Pellmar-IDs: 1 2\nx-corvane: {\"corvaneProject\":\"P\"}\n",
        "Received: x\n: orphan value\nNo colon\n\tcontinued\nSubject: after\n",
        std::string("Subject: bad \xff byte\nTo: a\n"),  // not UTF-8: no headers at all
    };
    int n = 0;
    for (const std::string& block : blocks) {
        const std::string path = write(std::to_string(++n) + ".emlx", block + "\nBody\n");
        auto message = DisembodiedMessage::initWithPath(path);
        ASSERT_TRUE(message && message->headerDictionary()) << block;
        const ns::Dictionary& headers = *message->headerDictionary();
        EXPECT_EQ(message->corvaneId(), DisembodiedMessage::shaIDFromHeaderDictionary(headers)) << block;
        for (const char* name : {"subject", "SUBJECT", "to", "Cc", "bcc", "from", "date", "message-id", "X-PELLMAR-IDS",
                                 "X-Corvane", "received", "No colon"}) {
            std::optional<std::string> expected;
            for (const auto& [key, values] : headers) {
                if (ns::toUpper(key) != ns::toUpper(name)) continue;
                expected = values.asArray().front().asString();
                break;
            }
            EXPECT_EQ(message->firstHeaderForKey(name), expected) << block << " / " << name;
        }
    }
    // Without a header block, no headers and the tag id "-".
    auto bare = DisembodiedMessage::initWithPath(write("99.emlx", "\nBody\n"));
    EXPECT_FALSE(bare->headerDictionary().has_value());
    EXPECT_FALSE(bare->firstHeaderForKey("subject").has_value());
    EXPECT_EQ(bare->corvaneId(), "-");
}

TEST_F(EmlxReaderTest, LibraryIdFromTheFileName) {
    for (auto [name, id] : {std::pair{"123.partial.emlx", "123"}, {"123.emlx", "123"}, {"/a/b/77.emlx", "77"}})
        EXPECT_EQ(DisembodiedMessage::libraryIDFromPath(name), id) << name;
}

TEST_F(EmlxReaderTest, TrailingPropertyListIsParsedOnlyWithTags) {
    std::string message = kHeaders + "\nBody\n";
    auto noTags = DisembodiedMessage::initWithPath(
        write("1.emlx", message, plistBytes({{"gmailMessageID", ns::Value(int64_t{9})}})));
    EXPECT_EQ(noTags->gmailMessageID(), 0u);
    EXPECT_FALSE(noTags->plistDictionary().has_value());

    auto broken = DisembodiedMessage::initWithPath(write("2.emlx", message, "<plist>corvane"));
    EXPECT_FALSE(broken->plistDictionary().has_value());
    EXPECT_TRUE(cvdbtest::logContains("Error parsing metadata from file: " + broken->path()));

    ns::Data array = ns::dataFromPropertyList(ns::Value(ns::Array{ns::Value("corvane")}), ns::PlistFormat::Binary);
    auto notDictionary =
        DisembodiedMessage::initWithPath(write("3.emlx", message, std::string(array.begin(), array.end())));
    EXPECT_FALSE(notDictionary->plistDictionary().has_value());
    EXPECT_TRUE(cvdbtest::logContains("exception parsing metadata from file: " + notDictionary->path()));

    // A length beyond the end of the file.
    auto shortFile = DisembodiedMessage::initWithPath(write("4.emlx", message, "", std::string("900")));
    EXPECT_FALSE(shortFile->plistDictionary().has_value());
    EXPECT_TRUE(cvdbtest::logContains("File is smaller than  plist offset " + shortFile->path()));
    EXPECT_EQ(shortFile->corvaneId(), kHeadersID);
}

TEST_F(EmlxReaderTest, FilesThatCannotBeRead) {
    EXPECT_FALSE(DisembodiedMessage::initWithPath(ns::appendPathComponent(home_, "missing.emlx")));
    EXPECT_FALSE(DisembodiedMessage::initWithPath(home_));

    // A length line of 11 characters or more before its LF is refused.
    auto longLine = DisembodiedMessage::initWithPath(write("5.emlx", kHeaders + "\n", "", std::string("00000000012")));
    ASSERT_TRUE(longLine);
    EXPECT_TRUE(cvdbtest::logContains("can't find end of offset " + longLine->path()));
    // Ten digits still fit.
    auto tenDigits = DisembodiedMessage::initWithPath(write("6.emlx", kHeaders + "\n", "", std::string("0000000001")));
    EXPECT_TRUE(tenDigits->headerDictionary().has_value());

    // A message without an empty line is all header lines: it has its headers and its tag id.
    {
        std::string path = ns::appendPathComponent(home_, "8.emlx");
        std::ofstream(path, std::ios::binary) << std::to_string(kHeaders.size()) + "\n" + kHeaders;
        auto headersOnly = DisembodiedMessage::initWithPath(path);
        ASSERT_TRUE(headersOnly);
        EXPECT_TRUE(headersOnly->headerDictionary().has_value());
        EXPECT_EQ(headersOnly->corvaneId(), kHeadersID);
    }
    // Fewer than 11 bytes: path and library id only.
    for (auto [name, contents] : {std::pair{"7.emlx", std::string("3\nabc")}}) {
        std::string path = ns::appendPathComponent(home_, name);
        std::ofstream(path, std::ios::binary) << contents;
        auto message = DisembodiedMessage::initWithPath(path);
        ASSERT_TRUE(message) << name;
        EXPECT_EQ(message->libraryID(), DisembodiedMessage::libraryIDFromPath(name));
        EXPECT_FALSE(message->headerDictionary().has_value()) << name;
        EXPECT_EQ(message->corvaneId(), "-") << name;
        EXPECT_EQ(message->messageID(), "") << name;
        EXPECT_TRUE(message->corvaneDictionary().empty()) << name;
        EXPECT_EQ(message->gmailMessageID(), 0u) << name;
    }
    EXPECT_FALSE(longLine->headerDictionary().has_value());
}

TEST_F(EmlxReaderTest, HeaderBlockFoundAcrossChunks) {
    // The empty line placed around the 512-byte chunk edges, and a block of several chunks.
    for (std::size_t filler : {495u, 496u, 497u, 498u, 1800u}) {
        std::string headers = "Subject: s\nX-Fill: " + std::string(filler, 'x') + "\n";
        std::string path = write("9.emlx", headers + "\nBody\n\nMore\n");
        auto data = DisembodiedMessage::headerDataFromMessageAtPath(path);
        ASSERT_TRUE(data) << filler;
        EXPECT_EQ(std::string(data->begin(), data->end()), headers + "\n") << filler;
        auto message = DisembodiedMessage::initWithPath(path);
        EXPECT_EQ(firstHeaderInDictionaryForKey(*message->headerDictionary(), "subject"), "s") << filler;
        EXPECT_EQ(message->headerDictionary()->count("Body"), 0u) << filler;
    }
    // A message of headers only is all header block.
    auto headersOnly = DisembodiedMessage::headerDataFromMessageAtPath(write("10.emlx", "Subject: no empty line\n"));
    ASSERT_TRUE(headersOnly);
    EXPECT_EQ(std::string(headersOnly->begin(), headersOnly->end()), "Subject: no empty line\n");
}

TEST_F(EmlxReaderTest, AnOpenFileReadsAsItsPathAroundTheReadAhead) {
    // The header block and the property list inside the 16 KiB read at once, across its edge and
    // beyond it: the reader of the open file finds what the reader of the path finds.
    ns::Dictionary tags{{kCVKeywordDataKey, ns::Value(ns::Array{ns::Value("Plan")})}};
    const std::string trailing = plistBytes({{"corvane", ns::Value(tags)}, {"gmailMessageID", ns::Value(int64_t{7})}});
    const std::size_t edge = 16u << 10;
    for (std::size_t headerFill : {std::size_t{0}, edge - 200, edge + 300}) {
        for (std::size_t bodyFill : {std::size_t{10}, edge - 100, 3 * edge}) {
            SCOPED_TRACE(testing::Message() << "header fill " << headerFill << ", body fill " << bodyFill);
            const std::string message =
                kHeaders + "X-Fill: " + std::string(headerFill, 'h') + "\n\n" + std::string(bodyFill, 'b') + "\n";
            const std::string path = write("12.emlx", message, trailing);
            auto byPath = DisembodiedMessage::initWithPath(path);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            struct stat info {};
            ASSERT_EQ(::fstat(fd, &info), 0);
            // With its size, and without: then the read ahead finds it (or a look, past 16 KiB).
            for (int64_t size : {static_cast<int64_t>(info.st_size), int64_t{-1}}) {
                SCOPED_TRACE(size);
                auto byFile = DisembodiedMessage::initWithOpenFile(path, fd, size);
                ASSERT_TRUE(byPath && byFile);
                EXPECT_TRUE(byFile->isReadable());
                EXPECT_EQ(byFile->corvaneId(), byPath->corvaneId());
                EXPECT_EQ(byFile->messageID(), "<q1@example.org>");
                EXPECT_EQ(byFile->firstHeaderForKey("x-fill"), byPath->firstHeaderForKey("x-fill"));
                EXPECT_EQ(byFile->corvaneDictionary(), tags);
                EXPECT_EQ(byFile->gmailMessageID(), 7u);
            }
            ::close(fd);
        }
    }
    // A descriptor of something else than a regular file, size unknown: nothing to read.
    const int folder = ::open(home_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    auto none = DisembodiedMessage::initWithOpenFile(home_ + "/13.emlx", folder, -1);
    ::close(folder);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->isReadable());
}

TEST_F(EmlxReaderTest, AnOpenFileFindsTheEmptyLineAtTheReadAheadEdge) {
    // The empty line ending just before, across and just after the end of the 16 KiB read at once,
    // with either line end; and files of headers only, inside and beyond it. The reader of the open
    // file finds what the reader of the path finds.
    const std::size_t edge = 16u << 10;
    auto expectSameAsPath = [&](const std::string& message) {
        const std::string path = write("14.emlx", message);
        auto byPath = DisembodiedMessage::initWithPath(path);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto byFile = DisembodiedMessage::initWithOpenFile(path, fd, -1);
        ::close(fd);
        ASSERT_TRUE(byPath && byFile);
        EXPECT_EQ(byFile->corvaneId(), byPath->corvaneId());
        EXPECT_EQ(byFile->firstHeaderForKey("x-fill"), byPath->firstHeaderForKey("x-fill"));
        EXPECT_EQ(byFile->firstHeaderForKey("subject"), byPath->firstHeaderForKey("subject"));
    };
    for (const std::string lineEnd : {"\n", "\r\n"}) {
        for (std::size_t fill = edge - 40; fill < edge - 16; ++fill) {
            SCOPED_TRACE(testing::Message() << "line end size " << lineEnd.size() << ", fill " << fill);
            const std::string message = "Subject: s" + lineEnd + "X-Fill: " + std::string(fill, 'h') + lineEnd +
                                        lineEnd + "Subject: body" + lineEnd;
            expectSameAsPath(message);
            auto message2 = DisembodiedMessage::initWithPath(write("15.emlx", message));
            ASSERT_TRUE(message2);
            EXPECT_EQ(message2->firstHeaderForKey("x-fill"), std::string(fill, 'h'));
            EXPECT_EQ(message2->firstHeaderForKey("subject"), "s");
        }
    }
    for (std::size_t fill : {std::size_t{100}, edge + 100}) {
        SCOPED_TRACE(fill);
        expectSameAsPath("Subject: s\nX-Fill: " + std::string(fill, 'h') + "\n");
        // Headers only: the tag id the same headers have with a body.
        auto headersOnly = DisembodiedMessage::initWithPath(write("16.emlx", "Subject: s\nX-Fill: x\n"));
        auto withBody = DisembodiedMessage::initWithPath(write("17.emlx", "Subject: s\nX-Fill: x\n\nBody\n"));
        ASSERT_TRUE(headersOnly && withBody);
        EXPECT_EQ(headersOnly->corvaneId(), withBody->corvaneId());
        EXPECT_EQ(headersOnly->corvaneId().size(), 18u);
    }
}

TEST_F(EmlxReaderTest, HeaderBlockEndsAtTheFirstEmptyLineWhateverItsLineEnds) {
    struct Case {
        const char* what;
        std::string block;  // the header block with its empty line
    };
    const std::string fill(500, 'x');  // puts the empty line across the first chunk edge
    for (const Case& c :
         {Case{"LF", "Subject: s\nX-Corvane: {\"corvaneProject\":\"P\"}\n\n"},
          Case{"CR LF", "Subject: s\r\nX-Corvane: {\"corvaneProject\":\"P\"}\r\n\r\n"},
          Case{"CR LF ending in a bare LF", "Subject: s\r\nX-Corvane: {\"corvaneProject\":\"P\"}\r\n\n"},
          Case{"CR LF with a bare-LF fold", "Subject: s\n t\r\nX-Corvane: {\"corvaneProject\":\"P\"}\r\n\r\n"},
          Case{"CR LF across chunks",
               "X-Fill: " + fill + "\r\nSubject: s\r\nX-Corvane: {\"corvaneProject\":\"P\"}\r\n\r\n"}}) {
        const std::string path = write("11.emlx", c.block + "Body\r\n\r\nX-Corvane: {\"corvaneProject\":\"Body\"}\r\n");
        auto data = DisembodiedMessage::headerDataFromMessageAtPath(path);
        ASSERT_TRUE(data) << c.what;
        EXPECT_EQ(std::string(data->begin(), data->end()), c.block) << c.what;
        auto message = DisembodiedMessage::initWithPath(path);
        EXPECT_EQ(message->corvaneDictionary()[kCVProjectDataKey], ns::Value("P")) << c.what;
        EXPECT_EQ(firstHeaderInDictionaryForKey(*message->headerDictionary(), "subject").value_or("").substr(0, 1), "s")
            << c.what;
        EXPECT_EQ(message->headerDictionary()->count("Body"), 0u) << c.what;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new cvdbtest::LoggerEnvironment);
    return cvtest::runAllTests();
}
