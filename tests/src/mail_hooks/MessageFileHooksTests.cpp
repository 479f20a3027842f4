/*
 * Checks how tags travel between message records and files: into Spotlight attributes and Finder
 * tags, into saved files and searchable items, and back from the property list or headers of a
 * message file. The Spotlight tests write a small file under the emulated home, run an update and
 * read the attributes back. Updates are queued, so a test must wait for them before it reads.
 * Settings, the keyword list and the tag store are shared by the whole process, so tests that
 * replace the last two put them back at the end.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/BackgroundWork.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/MFLibraryLookups.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MessageFiles.h"
#include "platform/spotlight/CSSearchableItem.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/mail_hooks/CVMessageFileHooks.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MCMessageHeaders.h"
#include "src/mail_hooks/MFLibraryMessage_CV.h"
#include "src/mail_hooks/MFLibrary_CV+Spotlight.h"
#include "src/tagdata/KeywordManager.h"
#include "tests/src/tagdata/KeywordTestSupport.h"
#include "tests/src/tagdata/SaveRoadFakes.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace {

using hookstest::HooksTest;

// The tags sit one level down, under "corvane", as they do in the property list at the end of a
// message file.
ns::Dictionary messageFilePlist(ns::Dictionary tags) { return ns::Dictionary{{"corvane", ns::Value(std::move(tags))}}; }

class SpotlightTest : public HooksTest {
protected:
    // The folder name decides whether the file counts as mail: "Mail" gives a path inside the mail
    // folder, "MailX" one beside it. The content is a length line followed by that many bytes,
    // here 5 and "hello".
    std::string file(const std::string& folder) {
        const std::string dir = system_->home + "/Library/" + folder + "/Box.mbox/Messages";
        ns::createDirectory(dir, true);
        const std::string path = dir + "/7.emlx";
        ns::writeFileAtomically(path, "5\nhello");
        return path;
    }
    // Returns a copy of the attributes as they are now, so a test has to call it again after each
    // update.
    ns::Dictionary metadata(const std::string& path) { return filetags::metadataItemForPath(path)->attributes; }
    // Returns once the queued update has run, so the attributes can be read straight away.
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
    // Two projects go in and the first alone comes out: "Beta" is not written.
    EXPECT_EQ(md["kMDItemProjects"], ns::Value(ns::Array{"Alpha"}));
    EXPECT_EQ(md["kMDItemComment"], ns::Value("call back"));
    ASSERT_TRUE(md["kMDItemCorvaneTimeStamp"].isString());
    EXPECT_TRUE(filetags::timeStampFromValue(md["kMDItemCorvaneTimeStamp"]));

    // Empty tags are an update too: they take away the four attributes written above, while the
    // time stamp stays.
    update(path, {});
    md = metadata(path);
    for (const char* gone : {"kMDItemKeywords", "kMDItemOMUserTags", "kMDItemProjects", "kMDItemComment"})
        EXPECT_EQ(md.count(gone), 0u) << gone;
    EXPECT_EQ(md.count("kMDItemCorvaneTimeStamp"), 1u);
}

TEST_F(SpotlightTest, UnchangedTagsWriteNothing) {
    const std::string path = file("Mail");
    update(path, {{"corvaneKeyWords", ns::Value(ns::Array{"Work"})}});
    // The marker takes the place of the real stamp. Had the second update written anything, it
    // would have replaced the marker with a new time.
    filetags::setMetadataAttribute(ns::Value("kept"), "kMDItemCorvaneTimeStamp", path);
    update(path, {{"corvaneKeyWords", ns::Value(ns::Array{"Work"})}});
    EXPECT_EQ(metadata(path)["kMDItemCorvaneTimeStamp"], ns::Value("kept"));
}

TEST_F(SpotlightTest, OnlyFilesInsideTheMailFolderAndNotSkipped) {
    const ns::Dictionary tags{{"corvaneKeyWords", ns::Value(ns::Array{"Work"})}};
    // "MailX" begins with the letters of "Mail", so a plain comparison of path beginnings would
    // wrongly accept it. The comparison must end at a folder boundary.
    const std::string outside = file("MailX");
    update(outside, tags);
    EXPECT_EQ(metadata(outside).count("kMDItemKeywords"), 0u);

    const std::string inside = file("Mail");
    // The second file is inside the mail folder, so the setting is the one reason left for it to
    // get no keywords.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "skipSpotlightImport");
    update(inside, tags);
    EXPECT_EQ(metadata(inside).count("kMDItemKeywords"), 0u);

    EXPECT_TRUE(CVPathIsInsideFolder(system_->home + "/Library/Mail/x", system_->home + "/Library/Mail"));
    EXPECT_FALSE(CVPathIsInsideFolder(system_->home + "/Library/MailX/x", system_->home + "/Library/Mail"));
}

// The update made as a replacement puts the file in place leaves the attributes the queued update
// leaves on the file itself, from the same attributes before: tags set, changed, removed or unchanged,
// Finder tags, and other programs' attributes kept.
TEST_F(SpotlightTest, TheUpdateMadeByTheReplacementLeavesWhatTheQueuedOneLeaves) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "includeFinderTags");
    auto& keywords = KeywordManager::sharedInstance();
    ASSERT_TRUE(keywords.waitForInitialization());
    // The list holds "HOME" as a Finder tag while the messages below say "home", so the strict
    // case also depends on matching without regard to case.
    keywords.setKeywords({keywordtest::kw("HOME", kCVKeywordSourceFinderTag), keywordtest::kw("Work", 17)});
    const ns::Dictionary tagged{{"corvaneKeyWords", ns::Value(ns::Array{"Work", "home"})},
                                {"corvaneProject", ns::Value(ns::Array{"Alpha"})},
                                {"corvaneAnnotation", ns::Value("call back")}};
    // Here before is what both files are tagged with first and tags is what the update under test
    // brings. The field strict switches strict Finder tag indexing, and stamp is handed to both
    // kinds of update.
    struct Case {
        const char* name;
        ns::Dictionary before, tags;
        bool strict, stamp;
    } cases[] = {
        {"tags on an untagged file", {}, tagged, false, false},
        {"tags changed",
         {{"corvaneKeyWords", ns::Value(ns::Array{"Old"})}, {"corvaneAnnotation", ns::Value("old")}},
         tagged,
         false,
         false},
        {"tags removed", tagged, {}, false, false},
        {"tags unchanged", tagged, tagged, false, false},
        {"tags unchanged, stamp due", tagged, tagged, false, true},
        {"Finder tags", {}, tagged, true, false},
    };
    const std::string dir = system_->home + "/Library/Mail/Box.mbox/Messages";
    ASSERT_TRUE(ns::createDirectory(dir, true));
    // The metadata to compare: times as whether they are there.
    auto comparable = [](ns::Dictionary metadata) {
        // Name, size and date describe the file itself. They differ between the two files, and a
        // bare set of attributes need not have them, so they are left out of the comparison.
        for (const char* key : {"kMDItemFSName", "kMDItemFSSize", "kMDItemFSContentChangeDate"}) metadata.erase(key);
        // The two updates run at different moments, so their times may differ. What must agree is
        // whether a time is there.
        for (const char* key : {filetags::kUserTagTimeName, filetags::kCorvaneTimeStampName})
            if (metadata.count(key)) metadata[key] = ns::Value("present");
        return metadata;
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(c.strict), "strictFinderTagIndexing");
        // The counter is raised in the first name and reused in the second, giving "1.emlx" and
        // "p1.emlx" for the first case.
        const std::string queued = dir + "/" + std::to_string(++n) + ".emlx",
                          planned = dir + "/p" + std::to_string(n) + ".emlx";
        // Both files go through the same steps, so a difference at the end can come from the two
        // kinds of update alone.
        for (const auto& path : {queued, planned}) {
            ASSERT_TRUE(ns::writeFileAtomically(path, "5\nhello"));
            ASSERT_TRUE(ns::setXattr(path, "com.example.other", "kept"));
            if (!c.before.empty()) update(path, c.before);
            // This must follow the update above, which may write a stamp of its own. Both files
            // then start from a stamp that is easy to recognise.
            ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value("old stamp"), filetags::kCorvaneTimeStampName, path));
        }
        CVUpdateSpotlightForMessageFile(messageFilePlist(c.tags), nullptr, queued, c.stamp);
        CVWaitForSpotlightUpdates();
        // The result is a function that is applied later to a set of attributes. Asking for it
        // does not stand for the update having been made.
        auto plan = CVFinalAttributesForMessageFile(messageFilePlist(c.tags), nullptr, planned, c.stamp);
        ASSERT_TRUE(plan);
        ns::FileAttributes attributes;
        // The plan works on a copy of the attributes, as a replacement would hold them for the new
        // file. The file named planned keeps its old ones, so the result is read from the copy.
        for (const auto& name : ns::listXattr(planned)) attributes[name] = *ns::getXattr(planned, name);
        plan(attributes);
        EXPECT_EQ(attributes.at("com.example.other"), "kept");
        EXPECT_EQ(ns::getXattr(queued, "com.example.other"), "kept");
        // The queued file is read from disk and the planned one from the edited copy, both reduced
        // to the comparable form.
        EXPECT_EQ(comparable(filetags::metadataOf(attributes)), comparable(metadata(queued)));
        // Whether the stamp was written anew.
        EXPECT_EQ(filetags::metadataOf(attributes).at(filetags::kCorvaneTimeStampName) == ns::Value("old stamp"),
                  metadata(queued).at(filetags::kCorvaneTimeStampName) == ns::Value("old stamp"));
    }
    // The keyword manager is shared, so its list is emptied for the tests that follow.
    keywords.setKeywords({});
}

// A file outside the mail folder, or any file while Spotlight imports are skipped, gets the stamp
// alone from the replacement, as from the queued update.
TEST_F(SpotlightTest, TheReplacementsUpdateOfAFileOutsideOrSkippedIsTheStampAlone) {
    const ns::Dictionary tags{{"corvaneKeyWords", ns::Value(ns::Array{"Work"})}};
    const std::string outside = file("MailX"), inside = file("Mail");
    // The two cases have different reasons: the first file is outside with imports on, the second
    // is inside with imports skipped.
    for (const auto& [path, skip] : {std::pair{outside, false}, std::pair{inside, true}}) {
        SCOPED_TRACE(path);
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(skip), "skipSpotlightImport");
        for (const bool stamp : {false, true}) {
            auto plan = CVFinalAttributesForMessageFile(messageFilePlist(tags), nullptr, path, stamp);
            ASSERT_TRUE(plan);
            // The plan starts from nothing, so whatever is found afterwards was put there by the
            // plan itself.
            ns::FileAttributes attributes;
            plan(attributes);
            const auto metadata = filetags::metadataOf(attributes);
            EXPECT_EQ(metadata.count("kMDItemKeywords"), 0u);
            // The stamp does not depend on where the file is or on the setting: it follows the
            // argument.
            EXPECT_EQ(metadata.count(filetags::kCorvaneTimeStampName), stamp ? 1u : 0u);
        }
    }
}

TEST_F(SpotlightTest, TouchRunsGroupsOfTenOneAfterAnother) {
    // A stand-in touch that records how many files each run got and whether another run overlapped.
    const std::string log = system_->home + "/touch.log";
    const std::string program = system_->home + "/touch.sh";
    {
        // The script drops its first argument and counts the rest, which are the files. A ".busy"
        // file marks a run in progress, and a run that finds one already there logs "overlap". The
        // block closes the stream, so the script is complete on disk before it is run.
        std::ofstream script(program);
        script << "#!/bin/sh\nshift\n[ -e \"" << log << ".busy\" ] && echo overlap >> \"" << log << "\"\ntouch \""
               << log << ".busy\"; sleep 0.05\necho $# >> \"" << log << "\"\nrm \"" << log << ".busy\"\n";
    }
    ::chmod(program.c_str(), 0700);
    // The relative path is dropped before the groups are made: 26 paths go in, 25 are touched.
    std::vector<std::string> paths{"relative/dropped.emlx"};
    for (int i = 0; i < 25; ++i) paths.push_back(system_->home + "/" + std::to_string(i) + ".emlx");
    CVTouchFiles(paths, program);
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The whole log is compared, so an "overlap" line from two runs at once would fail the test as
    // surely as a wrong group size.
    EXPECT_EQ(all, "10\n10\n5\n");
}

TEST(RecoveredFileReader, TrailingPropertyListAndItsFailures) {
    // This test has no fixture to empty the captured log, and the checks below search it.
    ns::SystemLog::clearCaptured();
    const auto plist = [](const ns::Value& v) {
        auto d = ns::dataFromPropertyList(v);
        return std::string(d.begin(), d.end());
    };
    // With a "corvane" entry present, its content alone is the result, and the key beside it is
    // ignored.
    const std::string xml = plist(
        ns::Value(ns::Dictionary{{"corvane", ns::Value(ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"A"})}})},
                                 {"corvaneOld", ns::Value("ignored")}}));
    // The first line says 5, so the message is "hello" and the property list starts directly after
    // it, at offset 7.
    auto tags = CVRecoveredTagsFromFileData("5\nhello" + xml, "/m/1.emlx");
    ASSERT_TRUE(tags);
    EXPECT_EQ(*tags, (ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"A"})}}));

    // Without a "corvane" entry the top level itself is searched: the keywords are taken and
    // "flags" is left out.
    const std::string older = plist(
        ns::Value(ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"B"})}, {"flags", ns::Value(int64_t{3})}}));
    EXPECT_EQ(*CVRecoveredTagsFromFileData("5\nhello" + older, "p"),
              (ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"B"})}}));

    // The five reader lines.
    EXPECT_FALSE(CVRecoveredTagsFromFileData("12\nhello world!", "/m/2.emlx"));
    EXPECT_FALSE(CVRecoveredTagsFromFileData("18446744073709551615\nhello", "/m/3.emlx"));  // no line end in 11
    // Ten digits and the line end fit into the first 11 characters, so the length is read and then
    // found to lie far past the end of the file.
    EXPECT_FALSE(CVRecoveredTagsFromFileData("9999999999\nhello world", "/m/4.emlx"));
    EXPECT_FALSE(CVRecoveredTagsFromFileData("5\nhellonot a plist at all", "/m/5.emlx"));
    // The data parses well but holds an array, which is refused with its own message.
    EXPECT_FALSE(CVRecoveredTagsFromFileData("5\nhello" + plist(ns::Value(ns::Array{"x"})), "/m/6.emlx"));
    const auto lines = ns::SystemLog::capturedLines();
    // Looks for a part of a line, since the parser's own error text follows in one of them.
    auto has = [&](const std::string& text) {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("Error finding metadata in file: /m/2.emlx (offset>file length)"));
    EXPECT_TRUE(has("Error finding metadata in file: /m/4.emlx (offset>file length)"));
    EXPECT_TRUE(has("Error parsing metadata from file: /m/5.emlx\n Error: "));
    EXPECT_TRUE(has("Error parsing metadata from file: /m/6.emlx\n Error: Plist is not a dictionary?"));
    // A first line without an end in reach gives no tags and no log line either, unlike the other
    // failures.
    EXPECT_FALSE(has("/m/3.emlx"));
}

TEST_F(HooksTest, SavedFileGetsTheLibraryMessagesKeywordsOnlyExactRepeatsDropped) {
    auto first = mail::LibraryMessages::addMessage({1, "<a@x>", "one", 0});
    auto second = mail::LibraryMessages::addMessage({2, "<b@x>", "two", 0});
    hookstest::recordOf(first)->setKeywords(std::optional<std::vector<std::string>>({"Work", "Urgent"}));
    hookstest::recordOf(second)->setKeywords(std::optional<std::vector<std::string>>({"urgent", "Home"}));
    // Its keyword "Opened" must be missing from the result, because the message has no place in
    // the library.
    auto opened = hookstest::recordingMessage();  // not a library message
    hookstest::recordOf(opened)->setKeywords(std::optional<std::vector<std::string>>({"Opened"}));
    const std::string path = system_->home + "/saved.eml";
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "recognizeOpenMetaTags");
    // Three messages go into one file, so their keywords have to be joined into a single list.
    mail::MessageSaver::make({first, second, opened}, path)->saveMessages();
    // The order is that of the messages and of the keywords in each. "Urgent" and "urgent" differ
    // in case and both stay.
    EXPECT_EQ(filetags::metadataItemForPath(path)->attributes["kMDItemOMUserTags"],
              ns::Value(ns::Array{"Work", "Urgent", "urgent", "Home"}));
}

TEST_F(SpotlightTest, StrictIndexingMakesOnlyTheFinderTagKeywordsFinderTags) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "includeFinderTags");
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "strictFinderTagIndexing");
    auto& keywords = KeywordManager::sharedInstance();
    ASSERT_TRUE(keywords.waitForInitialization());
    keywords.setKeywords({keywordtest::kw("HOME", kCVKeywordSourceFinderTag), keywordtest::kw("Work", 17)});
    // The subset keeps the spelling it was given, "home" and not "HOME". "Work" is known but comes
    // from another source, and "Other" is not in the list at all.
    EXPECT_EQ(CVFinderTagSubset({"Work", "home", "Other"}), (std::vector<std::string>{"home"}));

    const std::string path = file("Mail");
    update(path, {{"corvaneKeyWords", ns::Value(ns::Array{"Work", "home"})}});
    auto md = metadata(path);
    // Strict indexing narrows the Finder tags alone: the general user tags still hold both
    // keywords.
    EXPECT_EQ(md["kMDItemOMUserTags"], ns::Value(ns::Array{"Work", "home"}));
    EXPECT_EQ(md["_kMDItemUserTags"], ns::Value(ns::Array{"home"}));
    update(path, {});
    // Removing the tags also removes the attribute, so no empty Finder tag list is left behind.
    EXPECT_EQ(metadata(path).count("_kMDItemUserTags"), 0u);
    keywords.setKeywords({});
}

// A tag store that keeps the records it was asked to save and the header bytes it digested.
struct KeepingTagStore : testsupport::FakeTagStore {
    std::vector<CorvaneDataRef> saved;
    std::vector<std::string> digested;
    // The bytes are kept for comparison and the returned dictionary holds just their count, from
    // which the next method builds the id.
    ns::Dictionary headerDictionaryFromData(const ns::Data& headers) override {
        digested.emplace_back(headers.begin(), headers.end());
        return {{"n", ns::Value(static_cast<int64_t>(headers.size()))}};
    }
    // The id is predictable: 21 header bytes give "digest-of-21". A test can work out the expected
    // id without a real digest.
    std::string shaIDFromHeaderDictionary(const ns::Dictionary& headers) override {
        return "digest-of-" + std::to_string(headers.at("n").asInteger());
    }
    // The record is noted before the base class handles it, and the base class's answer is passed
    // on, so callers see the fake's usual behaviour.
    bool saveTagData(const std::shared_ptr<CorvaneData>& record) override {
        saved.push_back(record);
        return testsupport::FakeTagStore::saveTagData(record);
    }
};

TEST_F(HooksTest, ArrivingDataGivesARecordWithoutATagIDItsID) {
    // A case gives the incoming data, an id the record may already have, and the header lines that
    // should be digested. No digested value means that the store must not be asked at all.
    struct Case {
        const char* what;
        std::string data;
        std::optional<std::string> idBefore;
        std::optional<std::string> digested;  // the header lines the id is made from, none for no new id
    };
    auto store = std::make_shared<KeepingTagStore>();
    // The update hands back the earlier services, which are restored at the end so that later
    // tests do not meet this store.
    auto previous = CVTagDataServicesSlot().update([&](CVTagDataServices& s) { s.tagStore = store; });
    const std::string headers = "From: a@x\nSubject: s\nMessage-ID: <m@x>\n";
    // The line end after the last header is not digested, so the expected text is one character
    // shorter than the headers.
    const std::string lines = headers.substr(0, headers.size() - 1);  // without the last line's end
    for (const Case& c :
         {Case{"line-feed headers", headers + "\nbody", std::nullopt, lines},
          Case{"CR LF headers", "From: a@x\r\nSubject: s\r\n\r\nbody", std::nullopt, "From: a@x\r\nSubject: s"},
          Case{"CR LF headers ending in a bare LF", "From: a@x\r\nSubject: s\r\n\nbody", std::nullopt,
               "From: a@x\r\nSubject: s"},
          Case{"no empty line: all header lines", headers, std::nullopt, lines},
          Case{"empty data", "", std::nullopt, std::nullopt},
          Case{"id already there", headers + "\nbody", std::string("0123456789"), std::nullopt}}) {
        auto message = hookstest::recordingMessage();
        auto record = hookstest::recordOf(message);
        if (c.idBefore) record->setCorvaneID(*c.idBefore);
        // The store is shared by all cases, so its list is emptied to show this case's call alone.
        store->digested.clear();
        auto collector = mail::DataCollector::make(message);
        collector->setData(c.data);
        EXPECT_EQ(collector->data, c.data) << c.what;  // the host's own setter ran
        const std::string id = record->corvaneID().value_or("");
        // Three outcomes are covered: a new id from the digested length, the earlier id unchanged,
        // or an empty string where there was neither. "From: a@x", CR LF and "Subject: s" are 9 +
        // 2 + 10 bytes, so the expected id there is "digest-of-21".
        EXPECT_EQ(id, c.digested ? "digest-of-" + std::to_string(c.digested->size()) : c.idBefore.value_or(""))
            << c.what;
        // The exact bytes are compared too, since different header text of the same length would
        // give the same id. For a record with an id the list must be empty.
        EXPECT_EQ(store->digested, c.digested ? std::vector<std::string>{*c.digested} : std::vector<std::string>{})
            << c.what;
    }
    CVTagDataServicesSlot().restore(previous);
}

TEST_F(HooksTest, IndexedItemsUserTagsBecomeFileTagsOnlyWhenRecognised) {
    const std::string a = system_->home + "/a.emlx", b = system_->home + "/b.emlx";
    ns::writeFileAtomically(a, "x");
    ns::writeFileAtomically(b, "x");
    auto index = mail::SearchableIndex::make();
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(false), "recognizeOpenMetaTags");
    // The four items differ in what they lack: tags and a file, an empty tag list, no file, and no
    // tag list at all. The last names the same file as the first.
    const std::vector<mail::SearchableItemRef> items{mail::SearchableItem::make(std::vector<std::string>{"Work"}, a),
                                                     mail::SearchableItem::make(std::vector<std::string>{}, b),
                                                     mail::SearchableItem::make(std::vector<std::string>{"NoFile"}, ""),
                                                     mail::SearchableItem::make(std::nullopt, a)};
    index->setMailMessageAttributes(items);
    // With the setting off, the same items leave the file without user tags.
    EXPECT_EQ(filetags::metadataItemForPath(a)->attributes.count("kMDItemOMUserTags"), 0u);

    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "recognizeOpenMetaTags");
    index->setMailMessageAttributes(items);
    ASSERT_EQ(index->indexed.size(), 2u);  // the host got both batches
    // The last item has no tag list and comes after the first for the same file, yet "Work" is
    // still there: a missing list changes nothing.
    EXPECT_EQ(filetags::metadataItemForPath(a)->attributes["kMDItemOMUserTags"], ns::Value(ns::Array{"Work"}));
    // An empty list is different from a missing one: it is written, as an empty array.
    EXPECT_EQ(filetags::metadataItemForPath(b)->attributes["kMDItemOMUserTags"], ns::Value(ns::Array{}));
}

TEST_F(HooksTest, MessageOpenedFromAFileTakesItsTagHeaders) {
    // The tag headers stand among the ordinary ones and the tags themselves are JSON in X-Corvane.
    auto tagged = mail::MemoryMessage::openFile(
        "Subject: x\nX-Corvane-Version: 4\nX-Corvane-TimeStamp: 2016-03-01 14:05:09 +0100\n"
        "X-Corvane: {\"corvaneKeyWords\":[\"Work\"]}\n\nbody");
    EXPECT_EQ(objc::send<std::vector<std::string>>(tagged, "corvaneKeywords"), std::vector<std::string>{"Work"});
    auto plain = mail::MemoryMessage::openFile("Subject: x\n\nbody");
    EXPECT_TRUE(objc::send<ns::Dictionary>(plain, "corvaneDictionary").empty());
    // A message opened from a file has a record but no place in the library, hence the id 0.
    EXPECT_EQ(hookstest::recordOf(plain)->libraryID(), 0u);
}

// The place a recovered message is given is described differently before and after 10.12, so these
// tests run on both sides of it.
class RecoveredMessageTest : public HooksTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::string release() const override { return GetParam(); }
};

TEST_P(RecoveredMessageTest, FileTagsAreReadOnceAndSavedUnderTheNewLibraryID) {
    auto store = std::make_shared<KeepingTagStore>();
    auto previous = CVTagDataServicesSlot().update([&](CVTagDataServices& s) { s.tagStore = store; });
    const std::string folder = system_->home + "/Library/Mail/V5/Box.mbox/Messages";
    ns::createDirectory(folder, true);
    // The file name is not a number, so no library id can be read from it and the tags have to
    // come from the file.
    const std::string dropped = folder + "/dropped.emlx";
    const ns::Data plist = ns::dataFromPropertyList(ns::Value(
        ns::Dictionary{{"corvane", ns::Value(ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"Kept"})}})}}));
    ns::writeFileAtomically(dropped, "5\nhello" + std::string(plist.begin(), plist.end()));

    auto message = mail::RecoveredMessage::make(dropped);
    message->setMessageIDHeader("<r@x>");
    // The second call is deliberate: it must find the data loaded and leave the count at 1.
    message->loadFileDataIfNeeded();
    message->loadFileDataIfNeeded();
    EXPECT_EQ(message->loads, 1);  // loaded data is not read again
    // No library message for a file whose name is no library id: its own record, from the file.
    EXPECT_EQ(objc::send<std::vector<std::string>>(message, "corvaneKeywords"), std::vector<std::string>{"Kept"});

    // Before 10.12 the host passes the folder, and from 10.12 on the full path of the file. In
    // both cases the file must end up as 41.emlx.
    const bool before12 = mail::hostOSMinorVersion() < 12;
    ASSERT_TRUE(message->place(41, before12 ? folder : folder + "/41.emlx"));
    EXPECT_TRUE(ns::fileExists(folder + "/41.emlx"));
    // One save, under the id the message has just been given: the record had no library id of its
    // own until then.
    ASSERT_EQ(store->saved.size(), 1u);
    EXPECT_EQ(store->saved[0]->libraryID(), 41u);
    EXPECT_EQ(store->saved[0]->keywords(), std::optional<std::vector<std::string>>({"Kept"}));
    // The Message-ID was set on the message and not in the file, so its presence shows that the
    // record was completed from the message before the save.
    EXPECT_EQ(store->saved[0]->messageIDHeader(), "<r@x>");

    // The library message of a file named by its id is confirmed by its path.
    mail::LibraryMessages::addMessage({41, "<r@x>", "s", 0, 0, folder + "/41.emlx"});
    // This time the name is a number, so 41 is looked up in the library and accepted because the
    // library message has the same path.
    auto again = mail::RecoveredMessage::make(folder + "/41.emlx");
    auto found = objc::send<mail::LibraryMessageRef>(again, "libraryMessage");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->storedLibraryID(), 41u);
    // The keeping store is taken out again, so that the next release starts from the earlier
    // services.
    CVTagDataServicesSlot().restore(previous);
}

INSTANTIATE_TEST_SUITE_P(Releases, RecoveredMessageTest, ::testing::Values("10.11.6", "10.12.6", "10.13.6"));

TEST_F(HooksTest, LibraryMessagesSearchableItemOfTheRunningRelease) {
    // The messages folder of mailbox 9 is set before the message in it is added, and the path of
    // the message lies inside that folder.
    mail::MFLibraryLookups::setMessagesFolder(9, "/mail");
    mail::LibraryMessages::addMessage({5, "<s@x>", "s", 0, 9, "/mail/5.emlx"});
    auto message = mail::LibraryMessages::messageWithLibraryID(5);
    auto item = objc::send<std::shared_ptr<spotlight::CSSearchableItem>>(
        message, "searchableItemWithHTML:messageBody:updatableAttributesOnly:", std::string(), ns::Value(), false);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->attributeSet()->contentURL(), "/mail/5.emlx");
    // The attribute is present even though the message was given no tags, so it marks an item the
    // hooks have completed and not one that has tags.
    EXPECT_TRUE(item->attributeSet()->hasAttribute("pellmar_corvane_tagged"));
    {
        // Asked only for the file it names: the same place, without the tag attributes.
        CVSearchableItemForPlaceOnly placeOnly;
        auto placed = objc::send<std::shared_ptr<spotlight::CSSearchableItem>>(
            message, "searchableItemWithHTML:messageBody:updatableAttributesOnly:", std::string(), ns::Value(), false);
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed->attributeSet()->contentURL(), "/mail/5.emlx");
        EXPECT_FALSE(placed->attributeSet()->hasAttribute("pellmar_corvane_tagged"));
    }
    // The same request after the block shows that the restriction ended with the object and was
    // not kept in the earlier item.
    EXPECT_TRUE(
        objc::send<std::shared_ptr<spotlight::CSSearchableItem>>(
            message, "searchableItemWithHTML:messageBody:updatableAttributesOnly:", std::string(), ns::Value(), false)
            ->attributeSet()
            ->hasAttribute("pellmar_corvane_tagged"));
    // This is the form of the request of another release. Under the fixture's default, 10.13.6,
    // the message does not answer it and the send throws.
    EXPECT_THROW(objc::send<std::shared_ptr<spotlight::CSSearchableItem>>(
                     message, "searchableItemWithHTML:includingText:", std::string(), false),
                 objc::UnrecognizedSelector);
}

// The host's "idle" waits for the tag saves queued before it: a save still running on either
// background save queue has ended when the waiters return.
TEST_F(HooksTest, IdleWaitsForTagSavesOnTheBackgroundQueues) {
    // The counter is shared with the blocks, so it stays valid for a block that might still be
    // running when the test ends.
    auto saved = std::make_shared<std::atomic<int>>(0);
    for (const auto& queue : {CVThreadQueue::timedSaveQueue(), CVThreadQueue::immediateSaveQueue()}) {
        // Each save ends only once something waits in its queue behind it (the idle wait), so it is
        // still running when the idle wait reaches it. Bounded, so a wait that never comes fails.
        queue->async([queue, saved] {
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // The loop sleeps between looks so that it does not occupy a processor while the idle
            // wait gets into the queue.
            while (ns::waitingBlockCount(*queue) == 0 && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The count goes up as the last step of a save, so a wait that returned too early
            // would find less than 2.
            ++*saved;
        });
    }
    mail::runIdleWaiters();
    // One save was put on each of the two queues. A count of 1 would mean that the idle wait had
    // left one of them out.
    EXPECT_EQ(saved->load(), 2);
}

}  // namespace
