// Names of pending-tag files: ids from a message's headers are outside input and must never name
// a file outside the pending-tags folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/SystemLog.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/mail_hooks/CVPendingTagFiles.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"
#include "tests/support/CapturedLog.h"

namespace {

// Each test gets an emulated system and a real pending-tags folder inside it, so paths can be
// compared exactly and files planted around the folder.
class PendingTagFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Paths are remembered once looked up. They must be forgotten before the folder is asked
        // for, or it could still point into the system of an earlier test.
        CVResetRememberedPathsForTesting();
        ns::SystemLog::clearCaptured();
        folder_ = *CVPendingTagFilesFolder();
        ASSERT_TRUE(ns::createDirectory(folder_, true));
    }
    void TearDown() override { CVResetRememberedPathsForTesting(); }

    EmulatedSystem system_;
    std::string folder_;
};

// The name is what remains after trimming white space and angle brackets and cutting at the "@".
// Dots inside or in front are allowed, so "<a..b@c>" gives "a..b". Accepted ids must also leave
// the log empty.
TEST_F(PendingTagFilesTest, OrdinaryIdsKeepTheirNames) {
    const struct {
        std::string id, name;
    } cases[] = {
        {"<1234-ABCD@mail.example.com>", "1234-ABCD"},
        {"  <uuid.part@host>\r\n", "uuid.part"},
        {"no-at-sign", "no-at-sign"},
        {"<no-at-but-bracketed>", "no-at-but-bracketed"},  // the reply side once missed this file
        {"<a..b@c>", "a..b"},
        {"<.hidden@c>", ".hidden"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CVPendingTagFileNameForMessageID(c.id), c.name) << c.id;
        EXPECT_EQ(CVPendingTagFilePathForMessageID(c.id), folder_ + "/" + c.name) << c.id;
    }
    EXPECT_TRUE(ns::SystemLog::capturedLines().empty());
}

// Each id yields no path at all and leaves a refusal in the log. The cases cover parent steps,
// separators, "." and "..", empty names, an embedded NUL and a name one byte over the limit of
// 255.
TEST_F(PendingTagFilesTest, HostileIdsReadAndDeleteNothing) {
    // A file beside the folder and one in its parent that a traversal would reach.
    const std::string parent = ns::deletingLastPathComponent(folder_);
    ASSERT_TRUE(ns::writeFileAtomically(parent + "/x", "secret"));
    const std::string cases[] = {
        "<../x@y>",
        "<a/b@c>",
        "<..>",
        "<.@x>",
        "<>",
        "",
        "   ",
        "<@host>",
        std::string("<a\0b@c>", 8),
        "<" + std::string(256, 'a') + "@c>",
        "/etc/passwd",
        "<../../../../etc/passwd>",
    };
    for (const auto& id : cases) {
        // Clearing the log for each id ties the refusal found below to that id and not to an
        // earlier one.
        ns::SystemLog::clearCaptured();
        EXPECT_EQ(CVPendingTagFilePathForMessageID(id), std::nullopt) << id;
        EXPECT_TRUE(cvtest::logged("pending tags: refusing")) << id;
    }
    EXPECT_EQ(ns::readFile(parent + "/x"), std::optional<std::string>("secret"));
    // 255 bytes is still a name.
    EXPECT_TRUE(CVPendingTagFilePathForMessageID("<" + std::string(255, 'a') + "@c>").has_value());
}

// The written name keeps the host part and encodes what could act as a path: "../../x@y" becomes
// "%2E.%2F..%2Fx@y", with only the first dot encoded. Readers try this name first and then the
// plain local part. The second name is dropped when it is refused, as "../../x" is, or when it
// equals the first.
TEST_F(PendingTagFilesTest, TheWholeIdNamesTheWrittenFileAndReadersFallBackToTheLocalPart) {
    const struct {
        std::string id, whole;
        std::vector<std::string> read;  // names, in the order a reader tries them
    } cases[] = {
        {"<1234-ABCD@mail.example.com>", "1234-ABCD@mail.example.com", {"1234-ABCD@mail.example.com", "1234-ABCD"}},
        {"<no-at-sign>", "no-at-sign", {"no-at-sign"}},
        {"<../../x@y>", "%2E.%2F..%2Fx@y", {"%2E.%2F..%2Fx@y"}},
        {"<a\\b%c@y>", "a%5Cb%25c@y", {"a%5Cb%25c@y", "a\\b%c"}},
        {std::string("<a\0b@y>", 7), "a%00b@y", {"a%00b@y"}},
        {"<.hidden@c>", "%2Ehidden@c", {"%2Ehidden@c", ".hidden"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CVPendingTagFileWholeNameForMessageID(c.id), c.whole) << c.id;
        EXPECT_EQ(CVPendingTagFileWritePathForMessageID(c.id), folder_ + "/" + c.whole) << c.id;
        std::vector<std::string> read;
        for (const auto& path : CVPendingTagFileReadPathsForMessageID(c.id))
            read.push_back(path.substr(folder_.size() + 1));
        EXPECT_EQ(read, c.read) << c.id;
    }
    // Two ids that share the part before "@" no longer share a file.
    EXPECT_NE(CVPendingTagFileWritePathForMessageID("<same@a>"), CVPendingTagFileWritePathForMessageID("<same@b>"));
    // Encoding cannot rescue an id with nothing in it or one that is too long for a file name, so
    // these get no path.
    for (const std::string& id : std::vector<std::string>{"<>", "  ", "<" + std::string(300, 'a') + "@c>"})
        EXPECT_EQ(CVPendingTagFileWritePathForMessageID(id), std::nullopt) << id;
}

// Reading refuses the link and gives nothing. Removing succeeds but takes away the link itself, so
// the file it points to keeps its content.
TEST_F(PendingTagFilesTest, ASymbolicLinkInTheFolderIsNeitherReadNorFollowedOnDelete) {
    const std::string target = ns::deletingLastPathComponent(folder_) + "/target.plist";
    ASSERT_TRUE(ns::writeFileAtomically(target, "outside"));
    const auto path = *CVPendingTagFilePathForMessageID("<linked@host>");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(CVReadPendingTagFile(path), std::nullopt);
    EXPECT_TRUE(CVRemovePendingTagFile(path));
    EXPECT_EQ(ns::readFile(target), std::optional<std::string>("outside"));

    // An ordinary file goes through the same two calls, which shows that the refusal above is due
    // to the link.
    const auto plain = *CVPendingTagFilePathForMessageID("<plain@host>");
    ASSERT_TRUE(ns::writeFileAtomically(plain, "tags"));
    EXPECT_EQ(CVReadPendingTagFile(plain), std::optional<std::string>("tags"));
    EXPECT_TRUE(CVRemovePendingTagFile(plain));
    EXPECT_FALSE(ns::fileExists(plain));
}

}  // namespace
