// The file-tag drop folder: a good drop file sets the keywords, stamps the message file and goes;
// the unsafe entries change nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryMessages.h"
#include "src/bundle/CVBundleServices.h"
#include "src/bundle/CVDropFolder.h"
#include "src/foundation/settings/CVDefaults.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;

namespace {

// Each test works on a mail tree and a drop folder of its own below home_, with library messages
// 42 and 43 and one message file for each. Three bundle services are replaced by recorders, so a
// test reads the effects from keywords_, queued_ and started_ and from the files left on disk.
class DropFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        mail::LibraryMessages::registerClasses();
        for (uint64_t id : {42, 43}) held_.push_back(mail::LibraryMessages::addMessage({id, "<m@x>", "s", 0}));
        // The owner is the current user, who also owns the files these tests write. The
        // foreign-owner check further down changes this one field and nothing else.
        paths_ = {home_.file("drop"), home_.file("Mail/V2"), ::getuid()};
        fs::create_directories(paths_.dropFolder);
        fs::create_directories(messages_);
        std::ofstream(messages_ + "/42.emlx") << "x";
        std::ofstream(messages_ + "/43.emlx") << "x";
        // The recorders capture this, so they must not stay in the slot once the fixture is gone;
        // previous_ keeps what TearDown puts back.
        previous_ = CVBundleServicesSlot().update([this](CVBundleServices& s) {
            s.setMessageKeywords = [this](const mail::LibraryMessageRef&, const std::vector<std::string>& k) {
                keywords_.push_back(k);
            };
            s.queueMessageForRemoteUpdate = [this](const mail::LibraryMessageRef&) { ++queued_; };
            s.startRemoteUpdate = [this] { ++started_; };
        });
    }
    // The order matters. The watcher stops first, the run loop then finishes waiting work while
    // the recorders are still in place, and the message references are let go before the library
    // they came from is reset.
    void TearDown() override {
        CVStopOpenMetaWatcherForTesting();
        CVDefaults::sharedDefaults().setDefault(ns::Value(), "saveOpenMetaTagsToIMAP");
        ns::RunLoop::main().runUntilIdle();
        CVBundleServicesSlot().restore(previous_);
        held_.clear();
        mail::LibraryMessages::reset();
    }
    std::string drop(const std::string& name, const ns::Dictionary& contents) {
        const std::string path = paths_.dropFolder + "/" + name;
        ns::writePropertyListFile(path, ns::Value(contents));
        return path;
    }
    // LibraryID is 42 whatever path is passed in. With 43.emlx the result is therefore a
    // mismatched request, and a test that really means message 43 has to overwrite the field.
    ns::Dictionary good(const std::string& filePath) {
        return {{"LibraryID", ns::Value(std::string("42"))},
                {"Tags", ns::Value(ns::Array{ns::Value(std::string("Work"))})},
                {"FilePath", ns::Value(filePath)}};
    }
    // A stamp the metadata readers (the helper among them) read back as a time.
    bool stamped(const std::string& path) {
        // No item, no stamp attribute and a stamp that does not parse as a time all count as not
        // stamped.
        const auto item = filetags::metadataItemForPath(path);
        if (!item || !item->attributes.count(filetags::kCorvaneTimeStampName)) return false;
        return filetags::timeStampFromValue(item->attributes.at(filetags::kCorvaneTimeStampName)).has_value();
    }

    // Members are initialised in the order they are declared, so home_ has to stay above
    // messages_, whose initializer calls it.
    cvtest::TestHome home_{"cv-drop-"};
    CVDropFolderPaths paths_;
    std::string messages_ = home_.file("Mail/V2/Acc/INBOX.mbox/Messages");
    std::vector<mail::LibraryMessageRef> held_;
    std::optional<CVBundleServices> previous_;
    // One inner list per setMessageKeywords call, so the outer size counts the calls and an empty
    // list of lists means that none was made.
    std::vector<std::vector<std::string>> keywords_;
    int queued_ = 0;
    int started_ = 0;
};

TEST_F(DropFolderTest, GoodDropFileSetsKeywordsStampsAndGoes) {
    const std::string path = drop("42", good(messages_ + "/42.emlx"));
    CVApplyDropFile(paths_, path, false);
    EXPECT_EQ(keywords_, (std::vector<std::vector<std::string>>{{"Work"}}));
    EXPECT_TRUE(stamped(messages_ + "/42.emlx"));
    EXPECT_FALSE(fs::exists(path));

    // The helper names a partial message file's request after it: "42.partial" is message 42.
    std::ofstream(messages_ + "/42.partial.emlx") << "x";
    // Both the path and the id change together here. The recorder still holds the call for the
    // first file, hence the expected count of 2 afterwards.
    ns::Dictionary partial = good(messages_ + "/42.partial.emlx");
    partial["LibraryID"] = ns::Value(std::string("42.partial"));
    CVApplyDropFile(paths_, drop("42.partial", partial), false);
    EXPECT_EQ(keywords_.size(), 2u);
    EXPECT_TRUE(stamped(messages_ + "/42.partial.emlx"));
}

// Each row spoils one thing in a request that would otherwise be good. The recorders are not
// cleared between rows, so one row that sets keywords makes the rows after it fail too; the first
// trace reported is the one to look at.
TEST_F(DropFolderTest, UnsafeEntriesChangeNothing) {
    fs::create_directories(home_.file("elsewhere"));
    std::ofstream(home_.file("elsewhere/42.emlx")) << "x";
    // Both links lead to the real file of message 42. The rows that use them are refused because
    // of the link in the path, not because the target is missing or belongs to another message.
    fs::create_symlink(messages_ + "/42.emlx", messages_ + "/link.emlx");
    fs::create_directory_symlink(messages_, home_.file("Mail/V2/Acc/linked"));
    struct Case {
        const char* what;
        std::function<std::string()> make;  // answers the entry
        bool removed;                       // the entry is deleted (without effect) or left alone
    };
    // An entry is written only when the loop calls its make function, just before it is applied.
    // Names differ from row to row because the entries that are left alone stay in the folder.
    const std::vector<Case> cases = {
        {"symlink FilePath", [&] { return drop("a", good(messages_ + "/link.emlx")); }, true},
        {"FilePath through a linked folder", [&] { return drop("b", good(home_.file("Mail/V2/Acc/linked/42.emlx"))); },
         true},
        {"FilePath outside the mail folder", [&] { return drop("c", good(home_.file("elsewhere/42.emlx"))); }, true},
        {"FilePath with dot-dot", [&] { return drop("d", good(messages_ + "/../Messages/42.emlx")); }, true},
        {"FilePath of another message", [&] { return drop("e", good(messages_ + "/43.emlx")); }, true},
        {"not a property list",
         [&] {
             std::ofstream(paths_.dropFolder + "/f") << "not a plist";
             return paths_.dropFolder + "/f";
         },
         true},
        {"Tags not an array",
         [&] {
             ns::Dictionary d = good(messages_ + "/42.emlx");
             d["Tags"] = ns::Value(std::string("Work"));
             return drop("g", d);
         },
         true},
        {"subfolder",
         [&] {
             fs::create_directory(paths_.dropFolder + "/sub");
             ns::writePropertyListFile(paths_.dropFolder + "/sub/42", ns::Value(good(messages_ + "/42.emlx")));
             return paths_.dropFolder + "/sub";
         },
         false},
        {"file inside a subfolder",
         [&] {
             fs::create_directory(paths_.dropFolder + "/sub2");
             ns::writePropertyListFile(paths_.dropFolder + "/sub2/42", ns::Value(good(messages_ + "/42.emlx")));
             return paths_.dropFolder + "/sub2/42";
         },
         false},
        {"LibraryID not a whole number",
         [&] {
             // The text begins with the digits of an existing message, so a parser that stops at
             // the first letter would take it for 42 and apply the tags.
             ns::Dictionary d = good(messages_ + "/42.emlx");
             d["LibraryID"] = ns::Value(std::string("42abc"));
             return drop("j", d);
         },
         true},
        {"larger than a drop list may be",
         [&] {
             ns::Dictionary d = good(messages_ + "/42.emlx");
             // 2 << 20 is 2,097,152 characters of padding. The other fields stay valid, which
             // leaves the size as the reason for refusal.
             d["Padding"] = ns::Value(std::string(2 << 20, 'x'));
             return drop("k", d);
         },
         true},
        {"symlink entry",
         [&] {
             ns::writePropertyListFile(home_.file("elsewhere/42"), ns::Value(good(messages_ + "/42.emlx")));
             fs::create_symlink(home_.file("elsewhere/42"), paths_.dropFolder + "/h");
             return paths_.dropFolder + "/h";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string entry = c.make();
        CVApplyDropFile(paths_, entry, true);
        EXPECT_TRUE(keywords_.empty());
        EXPECT_EQ(queued_, 0);
        EXPECT_FALSE(stamped(messages_ + "/42.emlx"));
        EXPECT_FALSE(stamped(messages_ + "/43.emlx"));
        EXPECT_FALSE(stamped(home_.file("elsewhere/42.emlx")));
        // symlink_status looks at the entry itself and does not follow it, so the symlink row
        // checks that the link is still there and not merely its target.
        EXPECT_EQ(fs::exists(fs::symlink_status(entry)), !c.removed);
    }
    // A foreign owner's drop file is not ours to read or delete.
    CVDropFolderPaths foreign = paths_;
    // The file still belongs to this user; it is the expected owner that moves by one, which gives
    // the same mismatch without changing the file's ownership.
    foreign.owner = ::getuid() + 1;
    const std::string entry = drop("i", good(messages_ + "/42.emlx"));
    CVApplyDropFile(foreign, entry, true);
    EXPECT_TRUE(keywords_.empty());
    EXPECT_FALSE(stamped(messages_ + "/42.emlx"));
    EXPECT_TRUE(fs::exists(entry));
}

TEST_F(DropFolderTest, ImportQueuesEachMessageAndStartsTheServerWriteOnce) {
    CVDefaults::sharedDefaults().setDefault(ns::Value(true), "saveOpenMetaTagsToIMAP");
    ns::RunLoop::main().runUntilIdle();
    drop("42", good(messages_ + "/42.emlx"));
    ns::Dictionary other = good(messages_ + "/43.emlx");
    // This id is an integer, while good() gives a string, so the import is checked with both
    // forms.
    other["LibraryID"] = ns::Value(int64_t{43});
    drop("43", other);
    // A dot name is a request still being written: left for its rename, not read.
    std::ofstream(paths_.dropFolder + "/.42.Xy12Zq") << "<?xml version=\"1.0\"?><plist><dict><key>Lib";
    CVProcessPendingOpenMetaTags(paths_);
    EXPECT_EQ(keywords_.size(), 2u);
    // Two messages give two queue calls but a single start, so the server write is started for the
    // import as a whole and not per file.
    EXPECT_EQ(queued_, 2);
    EXPECT_EQ(started_, 1);
    // Both finished requests are gone, and the unfinished one, cut off in the middle of a key, is
    // still in the listing.
    EXPECT_EQ(ns::FileManager::contentsOfDirectory(paths_.dropFolder), std::vector<std::string>{".42.Xy12Zq"});
}

TEST_F(DropFolderTest, WatcherAppliesAFileDroppedWhileRunningWithoutServerWrite) {
    CVDefaults::sharedDefaults().setDefault(ns::Value(true), "saveOpenMetaTagsToIMAP");
    CVStopOpenMetaWatcherForTesting();
    // The variable is set only around the start call, so that later starts in this process do not
    // inherit it.
    setenv("CORVANE_FSEVENTS_LATENCY", "0", 1);
    ASSERT_TRUE(CVStartOpenMetaWatcher(paths_));
    unsetenv("CORVANE_FSEVENTS_LATENCY");
    const std::string path = drop("42", good(messages_ + "/42.emlx"));
    // The file's disappearance is the signal that it was handled, so the checks below depend on
    // keywords and stamp being done before the file is removed. Without that the test gives up at
    // the limit of 30.
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return !fs::exists(path); }, 30));
    EXPECT_EQ(keywords_.size(), 1u);
    // The server-write setting is on, as in the import test, yet nothing is queued: a file applied
    // by the watcher does not go to the server.
    EXPECT_EQ(queued_, 0);
    EXPECT_TRUE(stamped(messages_ + "/42.emlx"));
}

}  // namespace
