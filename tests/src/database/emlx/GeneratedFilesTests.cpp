// The fixture generator's files read back through the message-file reader.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/FileManager.h"
#include "src/database/DisembodiedMessage.h"
#include "tests/src/database/DatabaseTestSupport.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

// Generates message stores with emlxgen under the test's temporary home and reads them back. One
// test opens each generated file through DisembodiedMessage and compares it with the description
// the generator returned; the other compares whole stores, path by path and byte by byte, to show
// that the output follows the seed and not the folder. Both take their settings from options(), so
// calls with equal arguments name the same folder.
class GeneratedFilesTest : public cvdbtest::TempHomeTest {
protected:
    emlxgen::Options options(const std::string& folder, uint64_t seed) {
        emlxgen::Options o;
        o.outputFolder = ns::appendPathComponent(home_, folder);
        o.mailboxes = {"INBOX", "Work"};
        o.messagesPerMailbox = 20;
        o.seed = seed;
        o.gmailShare = 0.5;
        o.partialShare = 0.3;
        o.envelopeIndex = true;
        return o;
    }
    // Maps each .emlx file's path, relative to the folder, to its bytes. The relative key lets
    // stores in different folders compare equal; files of other kinds are left out.
    static std::map<std::string, std::string> contents(const std::string& folder) {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().extension() == ".emlx")
                files[entry.path().lexically_relative(folder).string()] = *ns::readFile(entry.path().string());
        return files;
    }
};

TEST_F(GeneratedFilesTest, ReaderFindsWhatWasWritten) {
    auto messages = emlxgen::generate(options("store", 7));
    ASSERT_EQ(messages.size(), 40u);
    std::size_t withHeader = 0, withPlist = 0, withGmail = 0;
    for (const auto& m : messages) {
        auto file = DisembodiedMessage::initWithPath(m.path);
        ASSERT_TRUE(file) << m.path;
        EXPECT_EQ(file->libraryID(), std::to_string(m.libraryID));
        EXPECT_EQ(file->messageID(), m.messageID);
        EXPECT_EQ(firstHeaderInDictionaryForKey(*file->headerDictionary(), "subject"), m.subject);
        ns::Dictionary expected = m.plistTags.value_or(ns::Dictionary{});
        // A key present in both sets takes the header's value, as the header tags are laid over
        // the property list's.
        for (const auto& [key, value] : m.headerTags.value_or(ns::Dictionary{})) expected[key] = value;
        EXPECT_EQ(ns::Value(file->corvaneDictionary()), ns::Value(expected)) << m.path;
        // The Gmail id is read only from a property list that carries tags.
        EXPECT_EQ(file->gmailMessageID(), m.plistTags ? m.gmailID : 0u) << m.path;
        EXPECT_EQ(file->corvaneId().size(), 18u);
        withHeader += m.headerTags.has_value();
        withPlist += m.plistTags.has_value();
        withGmail += m.gmailID != 0;
    }
    // Without these counts the loop could pass on a store with no tags or Gmail ids at all.
    EXPECT_GT(withHeader, 0u);
    EXPECT_GT(withPlist, 0u);
    EXPECT_GT(withGmail, 0u);
    EXPECT_TRUE(ns::fileExists(ns::appendPathComponent(options("store", 7).outputFolder, "MailData/Envelope Index")));
}

TEST_F(GeneratedFilesTest, SameSeedSameFiles) {
    emlxgen::generate(options("a", 11));
    emlxgen::generate(options("b", 11));
    emlxgen::generate(options("c", 12));
    auto a = contents(options("a", 11).outputFolder);
    // Two empty maps would also be equal, so the size is checked first: 2 mailboxes of 20
    // messages.
    EXPECT_EQ(a.size(), 40u);
    EXPECT_EQ(a, contents(options("b", 11).outputFolder));
    EXPECT_NE(a, contents(options("c", 12).outputFolder));
}

}  // namespace
