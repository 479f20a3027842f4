// The host importers' readers: messages of an mbox file and the order of an .emlx folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/mail/MailImporters.h"
#include "platform/mail/MessageFiles.h"
#include "tests/support/TestHome.h"

namespace {

TEST(MailImporters, MboxMessagesAreSplitAtFromLinesAndUnquoted) {
    struct Case {
        const char* name;
        std::string mbox;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"two messages, separator line dropped",
         "From a@x Mon Jan 1 00:00:00 2024\nSubject: 1\n\nbody 1\n\nFrom b@x Tue Jan 2 00:00:00 2024\nSubject: "
         "2\n\nbody 2\n",
         {"Subject: 1\n\nbody 1\n", "Subject: 2\n\nbody 2\n"}},
        {"quoted From lines lose one '>'",
         "From a@x\nSubject: q\n\n>From here\n>>From there\n> From not quoted\n",
         {"Subject: q\n\nFrom here\n>From there\n> From not quoted\n"}},
        {"a From line not after an empty line stays in the body",
         "From a@x\nSubject: s\n\nline\nFrom inside\n",
         {"Subject: s\n\nline\nFrom inside\n"}},
        {"empty lines inside a body are kept; only the last before a separator goes",
         "From a@x\nS: 1\n\na\n\n\nb\n\n\nFrom b@x\nS: 2\n\nc",
         {"S: 1\n\na\n\n\nb\n\n", "S: 2\n\nc"}},
        {"CR LF line ends",
         "From a@x\r\nS: 1\r\n\r\nx\r\n\r\nFrom b@x\r\nS: 2\r\n\r\ny\r\n",
         {"S: 1\r\n\r\nx\r\n", "S: 2\r\n\r\ny\r\n"}},
        {"no From line first: not an mbox", "Subject: x\n\nbody\n", {}},
        {"empty file", "", {}},
    };
    cvtest::TestHome home("cv-mbox-");
    for (const auto& c : cases) {
        EXPECT_EQ(mail::messagesOfMbox(c.mbox), c.messages) << c.name;
        // Read from a file a message at a time, the same messages.
        ASSERT_TRUE(ns::writeFileAtomically(home.file("case.mbox"), c.mbox));
        mail::MboxReader reader;
        ASSERT_TRUE(reader.open(home.file("case.mbox")));
        std::vector<std::string> read;
        while (auto message = reader.next()) read.push_back(std::move(*message));
        EXPECT_FALSE(reader.failed()) << c.name;
        EXPECT_EQ(read, c.messages) << c.name;
        mail::MboxReader probe;
        ASSERT_TRUE(probe.open(home.file("case.mbox")));
        EXPECT_EQ(probe.findsMessage(), !c.messages.empty()) << c.name;
    }
}

// Messages and lines longer than one read of the file, and lines cut by the reads anywhere, come
// out whole; a message over the limit is passed over and listed by its place, and the reading goes
// on; the first message is found without keeping what comes before it.
TEST(MailImporters, MboxReaderStreamsMessagesOfAnySizeUpToItsLimit) {
    cvtest::TestHome home("cv-mbox-");
    std::string mbox = "junk before the first message\n\n";
    for (int i = 0; i < 40; ++i) {
        mbox += "From sender@example.org Mon Jan  1 10:00:00 2024\nSubject: " + std::to_string(i) + "\n\n";
        // Lines of growing length, in one message up to longer than a read (256 KiB), some CR LF.
        for (size_t length = 1; length < (i == 20 ? 360000u : 40000u); length = length * 3 + 7)
            mbox += std::string(length, static_cast<char>('a' + i % 26)) + (length % 2 ? "\r\n" : "\n");
        mbox += ">From quoted\n\n";
    }
    const std::string path = home.file("big.mbox");
    ASSERT_TRUE(ns::writeFileAtomically(path, mbox));
    const auto expected = mail::messagesOfMbox(mbox);
    ASSERT_EQ(expected.size(), 40u);
    mail::MboxReader reader;
    ASSERT_TRUE(reader.open(path));
    std::vector<std::string> read;
    while (auto message = reader.next()) read.push_back(std::move(*message));
    EXPECT_FALSE(reader.failed()) << reader.error().message;
    EXPECT_TRUE(read == expected);

    // A limit below the largest message: every other message, and the larger ones passed over and
    // listed by their place and From line (none here has a Message-ID).
    size_t largest = 0;
    for (const auto& message : expected) largest = std::max(largest, message.size());
    const size_t limit = largest - 1;
    std::vector<std::string> within;
    std::vector<size_t> over;
    for (size_t i = 0; i < expected.size(); ++i)
        if (expected[i].size() <= limit)
            within.push_back(expected[i]);
        else
            over.push_back(i + 1);
    ASSERT_FALSE(over.empty());
    mail::MboxReader limited(limit);
    ASSERT_TRUE(limited.open(path));
    read.clear();
    std::vector<size_t> places;
    while (auto message = limited.next()) {
        read.push_back(std::move(*message));
        places.push_back(limited.position());
    }
    EXPECT_FALSE(limited.failed()) << limited.error().message;
    EXPECT_TRUE(read == within);
    std::vector<size_t> skipped;
    for (const auto& skip : limited.skipped()) {
        skipped.push_back(skip.position);
        EXPECT_EQ(skip.fromLine, "From sender@example.org Mon Jan  1 10:00:00 2024");
        EXPECT_EQ(skip.messageID, "");
    }
    EXPECT_EQ(skipped, over);
    EXPECT_EQ(places.size() + skipped.size(), expected.size());
    EXPECT_FALSE(limited.next());

    // Lines longer than the limit and a read, before any message and in one: let go of as they are
    // read, the
    // message holding one passed over, named by its Message-ID; the others whole, at their places.
    ASSERT_TRUE(ns::writeFileAtomically(
        path,
        std::string(300000, 'x') + "\n\nFrom a@x\nMessage-ID: <long@x>\nSubject: long\n\n" + std::string(300000, 'y') +
            "\nend\n\nFrom b@x\r\nSubject: kept\r\n\r\nbody\r\n\r\nFrom c@x\nS: last\n\n" + std::string(3000, 'z')));
    mail::MboxReader small(1000);
    ASSERT_TRUE(small.open(path));
    EXPECT_TRUE(small.findsMessage());
    auto kept = small.next();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "Subject: kept\r\n\r\nbody\r\n");
    EXPECT_EQ(small.position(), 2u);
    EXPECT_FALSE(small.next());
    EXPECT_FALSE(small.failed()) << small.error().message;
    ASSERT_EQ(small.skipped().size(), 2u);
    EXPECT_EQ(small.skipped()[0].position, 1u);
    EXPECT_EQ(small.skipped()[0].messageID, "<long@x>");
    EXPECT_EQ(small.skipped()[1].position, 3u);
    EXPECT_EQ(small.skipped()[1].fromLine, "From c@x");

    // What cannot be opened as a regular file is refused with why.
    const std::string link = home.file("link.mbox");
    std::filesystem::create_symlink(path, link);
    for (const std::string& refused : {link, home.file("missing.mbox"), home.path()}) {
        mail::MboxReader none;
        ns::Error error;
        EXPECT_FALSE(none.open(refused, &error)) << refused;
        EXPECT_EQ(error.message.rfind("Cannot read " + refused + ": ", 0), 0u) << error.message;
        EXPECT_FALSE(none.next());
    }
}

TEST(MailImporters, EmlxFileDataHoldsTheMessageExactly) {
    const std::string message = "Subject: x\n\nbody with From line\n";
    EXPECT_EQ(mail::messageBytesOfFileData(mail::emlxFileData(message)), message);
}

TEST(MailImporters, EmlxFolderIsReadInNumericOrderWithoutFollowingLinks) {
    cvtest::TestHome home("cv-importers-");
    const std::string folder = home.file("export");
    ns::createDirectory(folder + "/Messages", true);
    for (const char* name : {"Messages/10.emlx", "Messages/9.emlx", "2.emlx", "notes.txt", "x.emlx"})
        ns::writeFileAtomically(folder + "/" + name, "1\nx");
    ns::writeFileAtomically(home.file("outside.emlx"), "1\nx");
    std::filesystem::create_symlink(home.file("outside.emlx"), folder + "/1.emlx");
    EXPECT_EQ(mail::emlxFilesInFolder(folder),
              (std::vector<std::string>{folder + "/2.emlx", folder + "/Messages/9.emlx", folder + "/Messages/10.emlx",
                                        folder + "/x.emlx"}));
}

}  // namespace
