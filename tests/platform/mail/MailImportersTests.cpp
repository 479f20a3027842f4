// The host importers' readers: messages of an mbox file and the order of an .emlx folder.
#include <gtest/gtest.h>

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
    for (const auto& c : cases) EXPECT_EQ(mail::messagesOfMbox(c.mbox), c.messages) << c.name;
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
