// File tags set by other applications on message files: requests to the plug-in, or the file's
// attributes brought back in line with the message's own tags.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/helper/CVHelperAppDelegate.h"
#include "src/helper/CVMessageFileTail.h"
#include "tests/support/TestHome.h"

namespace {

// A whole second, from which the tests count their times. Stamps hold whole seconds, so the case
// at 0.4 s below depends on it.
constexpr double kStart = 800000000;
// As a stamp this marks a message file that is still being written: no tag time in these tests is
// later than it.
constexpr double kDistantFuture = 63113904000.0;

// The message file layout: byte count line, message, property list.
std::string messageFile(const std::string& message, const ns::Value& plist) {
    // The count covers the message alone, not its own line or the property list. "Subject:
    // hi\n\nbody\n" has 18 bytes, so the file starts with "18\n" and the property list begins 18
    // bytes after that newline.
    const ns::Data bytes = ns::dataFromPropertyList(plist);
    return std::to_string(message.size()) + "\n" + message + std::string(bytes.begin(), bytes.end());
}

// The tests hand paths straight to delayedImport and set the clock by hand, since what happens to
// a file depends on the order of two times: the plug-in's stamp and the moment its tags were set.
class FileTagImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        CVResetRememberedPathsForTesting();
        ns::ProcessInfo::setArguments({"CorvaneHelper"});
        ns::Clock::setNowForTesting(ns::Date{kStart});
        ns::SystemLog::clearCaptured();
        // Asked for after the remembered paths are reset, so that it lies in this test's home.
        mail = CVmailV2Path();
        messages = mail + "/Work/INBOX.mbox/UUID/Data/Messages";
        ASSERT_TRUE(ns::createDirectory(messages, true));
        requests = home.path() + "/Library/Mail/Quenbry/OpenMetaUpdates";
        delegate = std::make_unique<CVHelperAppDelegate>("/nowhere/CorvaneHelper", "100", [] {});
    }
    void TearDown() override {
        delegate.reset();
        ns::Clock::setNowForTesting(std::nullopt);
        ns::ProcessInfo::setArguments({});
    }

    // Replaces all settings at once and makes the delegate read them again; keys not given are
    // absent.
    void settings(const ns::Dictionary& values) {
        ASSERT_TRUE(ns::createDirectory(home.path() + "/Library/Preferences", true));
        ASSERT_TRUE(
            ns::writePropertyListFile(home.path() + "/Library/Preferences/quenbry.Corvane.plist", ns::Value(values)));
        delegate->invalidateDefaultCache();
    }
    // A message file with these tags, stamped by the plug-in now.
    std::string message(const std::string& name, const ns::Dictionary& tags) {
        // The tags go under "corvane" in the trailing property list. The stamp follows the write
        // because replacing the file would lose an attribute set before. EXPECT is used since
        // ASSERT cannot stand in a function that returns a value.
        const std::string path = messages + "/" + name;
        EXPECT_TRUE(
            ns::writeFileAtomically(path, messageFile("Subject: hi\n\nbody\n", ns::Dictionary{{"corvane", tags}})));
        stamp(path, ns::Date{kStart});
        return path;
    }
    static void stamp(const std::string& path, ns::Date date) {
        ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value(filetags::timeStampText(date)),
                                                   filetags::kCorvaneTimeStampName, path));
    }
    // An absent attribute gives a null Value, so a test can compare with ns::Value() to show that
    // nothing was written.
    static ns::Value attribute(const std::string& path, const std::string& name) {
        const auto item = filetags::metadataItemForPath(path);
        auto it = item->attributes.find(name);
        return it == item->attributes.end() ? ns::Value() : it->second;
    }
    static std::optional<ns::Date> stampOf(const std::string& path) {
        return filetags::timeStampFromValue(attribute(path, filetags::kCorvaneTimeStampName));
    }
    // Another application tags the file a minute after the plug-in wrote it.
    static void tagLater(const std::string& path, const std::vector<std::string>& tags) {
        // The tags are set at 60 s and the clock then moves to 120 s, so a stamp made by the
        // import can be told from both the plug-in's stamp at 0 s and the time of the tags.
        ns::Clock::setNowForTesting(ns::Date{kStart + 60});
        ASSERT_TRUE(filetags::setUserTags(tags, path));
        ns::Clock::setNowForTesting(ns::Date{kStart + 120});
    }
    // Empty when no request of that name exists.
    std::optional<ns::Value> request(const std::string& name) {
        return ns::readPropertyListFile(requests + "/" + name);
    }

    cvtest::TestHome home{"cv-filetags-"};
    std::string mail, messages, requests;
    std::unique_ptr<CVHelperAppDelegate> delegate;
};

TEST_F(FileTagImportTest, NewerFileTagsBecomeARequestNamedAfterTheMessageFile) {
    // With this setting on, newer file tags lead to a request; the test after this one has it off
    // and sees the attributes written back instead.
    settings({{"recognizeOpenMetaTags", true}});
    struct Case {
        const char* file;
        std::vector<std::string> tags;
        const char* request;
    };
    // The request's name is the file's name without its last extension alone, so
    // "777.partial.emlx" becomes "777.partial". Cleared tags count as a change too and give a
    // request with an empty list.
    const Case cases[] = {
        {"12345.emlx", {"Alpha", "Beta"}, "12345"},
        {"777.partial.emlx", {"Gamma"}, "777.partial"},
        {"42.emlx", {}, "42"},  // tags cleared in the other application
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The message's own tag "Old" differs from the file tags in each case, the empty list
        // included.
        const std::string path = message(c.file, {{"corvaneKeyWords", ns::Array{ns::Value("Old")}}});
        tagLater(path, c.tags);
        delegate->delayedImport({path});
        ns::Array tags;
        for (const auto& t : c.tags) tags.emplace_back(t);
        EXPECT_EQ(request(c.request),
                  ns::Value(ns::Dictionary{{"LibraryID", c.request}, {"FilePath", path}, {"Tags", tags}}));
        EXPECT_EQ(stampOf(path), ns::Date{kStart + 120}) << "stamped now, so the request is made once";
        EXPECT_EQ(attribute(path, "kMDItemKeywords"), ns::Value()) << "attributes left to the plug-in";
        // Back to the start, so that the next message file is made before its tags are set.
        ns::Clock::setNowForTesting(ns::Date{kStart});
    }
    for (const auto& name : ns::contentsOfDirectory(requests)) EXPECT_NE(name[0], '.') << "temporary left: " << name;

    // A newer request for a message replaces the older one; files that are no message files,
    // unstamped ones and ones being written are left alone.
    const std::string path = messages + "/12345.emlx";
    // Later than the stamp of 120 s left by the first import, so "Delta" counts as newer. The
    // request then holds "Delta" alone, without the earlier "Alpha" and "Beta".
    ns::Clock::setNowForTesting(ns::Date{kStart + 600});
    ASSERT_TRUE(filetags::setUserTags(std::vector<std::string>{"Delta"}, path));
    delegate->delayedImport({path});
    EXPECT_EQ((*request("12345"))["Tags"], ns::Value(ns::Array{ns::Value("Delta")}));

    const std::string text = messages + "/9.txt";
    ASSERT_TRUE(ns::writeFileAtomically(text, "x"));
    const std::string unstamped = messages + "/10.emlx";
    ASSERT_TRUE(ns::writeFileAtomically(unstamped, messageFile("m", ns::Dictionary{})));
    const std::string writing = message("11.emlx", {});
    // Each of the three gets late tags, so a missing request comes from the extension, the missing
    // stamp or the far stamp, and not from there being nothing new.
    for (const auto& p : {text, unstamped, writing}) tagLater(p, {"Late"});
    // Put on after the tags, replacing the stamp that message() made. The list below also holds a
    // path with no file, which the import has to pass over.
    stamp(writing, ns::Date{kDistantFuture});
    delegate->delayedImport({text, unstamped, writing, messages + "/gone.emlx"});
    EXPECT_FALSE(request("9") || request("10") || request("11"));

    // The plug-in writes the file tags just before its whole-second stamp: tags within the stamp's
    // second are its own, not newer ones.
    const std::string own = message("20.emlx", {{"corvaneKeyWords", ns::Array{ns::Value("Mine")}}});
    // The stamp is at 0 s and the tags at 0.4 s, within the same second: no request. Tags set at
    // 60 s, as above, did give one.
    ns::Clock::setNowForTesting(ns::Date{kStart + 0.4});
    ASSERT_TRUE(filetags::setUserTags(std::vector<std::string>{"Mine"}, own));
    delegate->delayedImport({own});
    EXPECT_FALSE(request("20"));
}

TEST_F(FileTagImportTest, AttributesFollowTheMessagesOwnTags) {
    settings({{"recognizeOpenMetaTags", false}});
    const ns::Date due{kStart + 86400};
    // One tag of each kind: a list, a text, a number, a longer text and a date. Each has its own
    // attribute, and the forms differ: project and due date become arrays of one element, while
    // priority and annotation stay single values.
    const std::string path = message("5.emlx", {{"corvaneKeyWords", ns::Array{ns::Value("Alpha"), ns::Value("Beta")}},
                                                {"corvaneProject", "Garden"},
                                                {"corvanePriority", 4},
                                                {"corvaneAnnotation", "call back"},
                                                {"corvaneDueDate", due}});
    // "Other" is newer than the stamp, but with the setting off the message's tags win and it is
    // overwritten.
    tagLater(path, {"Other"});
    delegate->delayedImport({path});
    const ns::Value keywords(ns::Array{ns::Value("Alpha"), ns::Value("Beta")});
    // The same keyword list is kept under four attribute names.
    for (const char* name : {"kMDItemKeywords", "kMDItemOMUserTags", "kOMUserTags", "kMDItemUserTags"})
        EXPECT_EQ(attribute(path, name), keywords) << name;
    EXPECT_EQ(attribute(path, "kMDItemProjects"), ns::Value(ns::Array{ns::Value("Garden")})) << "one text → array";
    EXPECT_EQ(attribute(path, "kMDItemStarRating"), ns::Value(4));
    EXPECT_EQ(attribute(path, "kMDItemComment"), ns::Value("call back"));
    EXPECT_EQ(attribute(path, "corvaneItemDueDate"), ns::Value(ns::Array{ns::Value(due)}));
    EXPECT_EQ(stampOf(path), ns::Date{kStart + 120});
    EXPECT_FALSE(ns::fileExists(requests + "/5"));

    // In line already: the second pass (the helper's own writes come back) writes nothing.
    ns::Clock::setNowForTesting(ns::Date{kStart + 500});
    // The clock is at 500 s, so a stamp still at 120 s proves that nothing was written. If this
    // pass wrote, each write would bring on another.
    delegate->delayedImport({path});
    EXPECT_EQ(stampOf(path), ns::Date{kStart + 120});

    // A change of letter case alone is written again.
    ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value(ns::Array{ns::Value("alpha"), ns::Value("Beta")}),
                                               "kMDItemKeywords", path));
    delegate->delayedImport({path});
    EXPECT_EQ(attribute(path, "kMDItemKeywords"), keywords);
    EXPECT_EQ(stampOf(path), ns::Date{kStart + 500});
}

TEST_F(FileTagImportTest, MalformedMessageFilesWriteNothing) {
    settings({});
    const std::string plist = messageFile("", ns::Dictionary{{"corvane", ns::Dictionary{{"corvaneProject", "P"}}}});
    // An empty message gives "0\n" and the property list; cutting behind the first newline leaves
    // the bare list, to be joined to other heads below.
    const std::string tail = plist.substr(plist.find('\n') + 1);
    struct Case {
        const char* what;
        std::string bytes;
        bool parses;
    };
    // In the first case 4 bytes are skipped after the newline and the list follows. Without digits
    // the count is 0 and the list starts right after the newline. In "no newline in the head"
    // eleven digits push the newline to the twelfth byte, too late to be found.
    const Case cases[] = {
        {"well formed", "4\nabcd" + tail, true},
        {"no count reads as 0", "\n" + tail, true},
        {"shorter than 11 bytes", "1\na<a/>", false},
        {"no newline in the head", "00000000004\nabcd" + tail, false},
        {"count past the end", "999999\nabcd" + tail, false},
        {"count to the very end", "4\nabcd", false},
        {"tail no property list", "4\nabcd<plist><dict><key>x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = messages + "/1.emlx";
        // The same path serves each case. The write puts a new file in place, so the attribute
        // from a case that parsed does not carry over into the next.
        ASSERT_TRUE(ns::writeFileAtomically(path, c.bytes));
        EXPECT_EQ(CVMessageFileTrailingPropertyList(path).has_value(), c.parses);
        // An unstamped file would be left alone whatever its content, and the failing cases would
        // then show nothing.
        stamp(path, ns::Date{kStart});
        delegate->delayedImport({path});
        EXPECT_EQ(attribute(path, "kMDItemProjects").isNull(), !c.parses);
    }
    const std::string fifo = messages + "/2.emlx";
    // Opening a FIFO for reading normally waits for a writer. There is none here, so a plain open
    // would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(CVMessageFileTrailingPropertyList(fifo)) << "no wait on a FIFO";
}

TEST_F(FileTagImportTest, TheWatcherFollowsTheHelpersOwnDefault) {
    settings({});
    delegate->preferencesDidChange();
    EXPECT_TRUE(delegate->openMetaWatcherRuns());
    // Given as a launch argument without the "CV" prefix, the switch belongs to the helper's own
    // defaults and not to the plug-in's settings file. The second call stops a watcher that is
    // already running.
    ns::ProcessInfo::setArguments({"CorvaneHelper", "-disableOpenMetaScanning", "YES"});
    delegate->preferencesDidChange();
    EXPECT_FALSE(delegate->openMetaWatcherRuns());
    bool found = false;
    for (const auto& line : ns::SystemLog::capturedLines())
        found |= line.find("External OpenMeta Scanning DISABLED") != std::string::npos;
    EXPECT_TRUE(found);
}

// Letter case, a different length and a null on one side each make arrays unequal. The case rule
// is what lets the import above notice "alpha" against "Alpha".
TEST_F(FileTagImportTest, ArraysCompareTextsLiterallyAndOtherElementsAsObjects) {
    const ns::Value ab(ns::Array{ns::Value("a"), ns::Value("b")});
    EXPECT_TRUE(CVHelperArraysEqual(ab, ns::Value(ns::Array{ns::Value("a"), ns::Value("b")})));
    EXPECT_FALSE(CVHelperArraysEqual(ab, ns::Value(ns::Array{ns::Value("A"), ns::Value("b")})));
    EXPECT_FALSE(CVHelperArraysEqual(ab, ns::Value(ns::Array{ns::Value("a")})));
    EXPECT_FALSE(CVHelperArraysEqual(ab, ns::Value()));
    EXPECT_TRUE(CVHelperArraysEqual(ns::Value(ns::Array{ns::Value(3)}), ns::Value(ns::Array{ns::Value(3)})));
}

}  // namespace
