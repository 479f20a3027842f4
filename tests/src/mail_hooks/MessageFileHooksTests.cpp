#include <fstream>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/MessageFiles.h"
#include "src/mail_hooks/CVMessageFileHooks.h"
#include "src/mail_hooks/MFLibrary_CV+Spotlight.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace {

using hookstest::HooksTest;

ns::Dictionary messageFilePlist(ns::Dictionary tags) { return ns::Dictionary{{"corvane", ns::Value(std::move(tags))}}; }

class SpotlightTest : public HooksTest {
protected:
    std::string file(const std::string& folder) {
        const std::string dir = system_->home + "/Library/" + folder + "/Box.mbox/Messages";
        ns::createDirectory(dir, true);
        const std::string path = dir + "/7.emlx";
        ns::writeFileAtomically(path, "5\nhello");
        return path;
    }
    ns::Dictionary metadata(const std::string& path) { return filetags::metadataItemForPath(path)->attributes; }
    void update(const std::string& path, ns::Dictionary tags) {
        CVUpdateSpotlightForMessageFile(messageFilePlist(std::move(tags)), nullptr, path);
        CVWaitForSpotlightUpdates();
    }
};

TEST_F(SpotlightTest, KeywordsProjectAndNoteBecomeAttributesAndAreRemovedAgain) {
    const std::string path = file("Mail");
    update(path, {{"corvaneKeyWords", ns::Value(ns::Array{"Work", "Home"})},
                  {"corvaneProject", ns::Value(ns::Array{"Alpha", "Beta"})},
                  {"corvaneAnnotation", ns::Value("call back")}});
    auto md = metadata(path);
    EXPECT_EQ(md["kMDItemKeywords"], ns::Value(ns::Array{"Work", "Home"}));
    EXPECT_EQ(md["kMDItemOMUserTags"], ns::Value(ns::Array{"Work", "Home"}));
    EXPECT_EQ(md["kMDItemProjects"], ns::Value(ns::Array{"Alpha"}));
    EXPECT_EQ(md["kMDItemComment"], ns::Value("call back"));
    ASSERT_TRUE(md["kMDItemCorvaneTimeStamp"].isString());
    EXPECT_TRUE(filetags::timeStampFromValue(md["kMDItemCorvaneTimeStamp"]));

    update(path, {});
    md = metadata(path);
    for (const char* gone : {"kMDItemKeywords", "kMDItemOMUserTags", "kMDItemProjects", "kMDItemComment"})
        EXPECT_EQ(md.count(gone), 0u) << gone;
    EXPECT_EQ(md.count("kMDItemCorvaneTimeStamp"), 1u);
}

TEST_F(SpotlightTest, UnchangedTagsWriteNothing) {
    const std::string path = file("Mail");
    update(path, {{"corvaneKeyWords", ns::Value(ns::Array{"Work"})}});
    filetags::setMetadataAttribute(ns::Value("kept"), "kMDItemCorvaneTimeStamp", path);
    update(path, {{"corvaneKeyWords", ns::Value(ns::Array{"Work"})}});
    EXPECT_EQ(metadata(path)["kMDItemCorvaneTimeStamp"], ns::Value("kept"));
}

TEST_F(SpotlightTest, OnlyFilesInsideTheMailFolderAndNotSkipped) {
    const ns::Dictionary tags{{"corvaneKeyWords", ns::Value(ns::Array{"Work"})}};
    const std::string outside = file("MailX");
    update(outside, tags);
    EXPECT_EQ(metadata(outside).count("kMDItemKeywords"), 0u);

    const std::string inside = file("Mail");
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "skipSpotlightImport");
    update(inside, tags);
    EXPECT_EQ(metadata(inside).count("kMDItemKeywords"), 0u);

    EXPECT_TRUE(CVPathIsInsideFolder(system_->home + "/Library/Mail/x", system_->home + "/Library/Mail"));
    EXPECT_FALSE(CVPathIsInsideFolder(system_->home + "/Library/MailX/x", system_->home + "/Library/Mail"));
}

TEST_F(SpotlightTest, TouchRunsGroupsOfTenOneAfterAnother) {
    // A stand-in touch that records how many files each run got and whether another run overlapped.
    const std::string log = system_->home + "/touch.log";
    const std::string program = system_->home + "/touch.sh";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\nshift\n[ -e \"" << log << ".busy\" ] && echo overlap >> \"" << log << "\"\ntouch \""
               << log << ".busy\"; sleep 0.05\necho $# >> \"" << log << "\"\nrm \"" << log << ".busy\"\n";
    }
    ::chmod(program.c_str(), 0700);
    std::vector<std::string> paths{"relative/dropped.emlx"};
    for (int i = 0; i < 25; ++i) paths.push_back(system_->home + "/" + std::to_string(i) + ".emlx");
    CVTouchFiles(paths, program);
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "10\n10\n5\n");
}

TEST(RecoveredFileReader, TrailingPropertyListAndItsFailures) {
    ns::SystemLog::clearCaptured();
    const auto plist = [](const ns::Value& v) {
        auto d = ns::dataFromPropertyList(v);
        return std::string(d.begin(), d.end());
    };
    const std::string xml = plist(
        ns::Value(ns::Dictionary{{"corvane", ns::Value(ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"A"})}})},
                                 {"corvaneOld", ns::Value("ignored")}}));
    auto tags = CVRecoveredTagsFromFileData("5\nhello" + xml, "/m/1.emlx");
    ASSERT_TRUE(tags);
    EXPECT_EQ(*tags, (ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"A"})}}));

    const std::string older = plist(
        ns::Value(ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"B"})}, {"flags", ns::Value(int64_t{3})}}));
    EXPECT_EQ(*CVRecoveredTagsFromFileData("5\nhello" + older, "p"),
              (ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"B"})}}));

    // The five reader lines.
    EXPECT_FALSE(CVRecoveredTagsFromFileData("12\nhello world!", "/m/2.emlx"));
    EXPECT_FALSE(CVRecoveredTagsFromFileData("18446744073709551615\nhello", "/m/3.emlx"));  // no line end in 11
    EXPECT_FALSE(CVRecoveredTagsFromFileData("9999999999\nhello world", "/m/4.emlx"));
    EXPECT_FALSE(CVRecoveredTagsFromFileData("5\nhellonot a plist at all", "/m/5.emlx"));
    EXPECT_FALSE(CVRecoveredTagsFromFileData("5\nhello" + plist(ns::Value(ns::Array{"x"})), "/m/6.emlx"));
    const auto lines = ns::SystemLog::capturedLines();
    auto has = [&](const std::string& text) {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("Error finding metadata in file: /m/2.emlx (offset>file length)"));
    EXPECT_TRUE(has("Error finding metadata in file: /m/4.emlx (offset>file length)"));
    EXPECT_TRUE(has("Error parsing metadata from file: /m/5.emlx\n Error: "));
    EXPECT_TRUE(has("Error parsing metadata from file: /m/6.emlx\n Error: Plist is not a dictionary?"));
    EXPECT_FALSE(has("/m/3.emlx"));
}

TEST_F(HooksTest, SavedFileGetsTheLibraryMessagesKeywordsOnlyExactRepeatsDropped) {
    auto first = mail::LibraryMessages::addMessage({1, "<a@x>", "one", 0});
    auto second = mail::LibraryMessages::addMessage({2, "<b@x>", "two", 0});
    hookstest::recordOf(first)->setKeywords(std::optional<std::vector<std::string>>({"Work", "Urgent"}));
    hookstest::recordOf(second)->setKeywords(std::optional<std::vector<std::string>>({"urgent", "Home"}));
    auto opened = hookstest::recordingMessage();  // not a library message
    hookstest::recordOf(opened)->setKeywords(std::optional<std::vector<std::string>>({"Opened"}));
    const std::string path = system_->home + "/saved.eml";
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "recognizeOpenMetaTags");
    mail::MessageSaver::make({first, second, opened}, path)->saveMessages();
    EXPECT_EQ(filetags::metadataItemForPath(path)->attributes["kMDItemOMUserTags"],
              ns::Value(ns::Array{"Work", "Urgent", "urgent", "Home"}));
}

}  // namespace
