// The keyword list file: where a load takes the list from, what it keeps, what a write puts where,
// and the Finder-tag merge that every load makes.
#include "tests/src/tagdata/keywordfile/KeywordFileFixture.h"
#include "tests/support/CapturedLog.h"

namespace {

using namespace listfiletest;
using KeywordListFileTest = KeywordFileTest;

// Each case puts some copies in place, loads, and checks which one the list came from. Together
// they fix the order: local file, its backup, the older setting, the initial list, with the sync
// copy ahead of these only when sync is on and it really differs.
TEST_F(KeywordListFileTest, LoadTakesTheFirstCopyThatReadsAsAnArray) {
    // The titles of the bundle's own InitialKeywords.plist, in its order.
    const std::vector<std::string> initial{"Important", "Follow Up", "Waiting", "Personal", "Work"};
    struct Case {
        const char* name;
        std::function<void(listfiletest::TemporaryHome&)> arrange;
        std::vector<std::string> expected;
        // Taking the sync copy over a differing local file is the one case that logs a line.
        bool syncLineLogged = false;
    };
    const std::vector<Case> cases{
        {"nothing: the initial list", [](auto&) {}, initial},
        {"the initial settings' empty older list does not hide the initial list",
         [](auto&) { set("corvaneKeyWords", ns::Array{}); }, initial},
        {"unreadable local file: the backup",
         [](auto&) {
             // Plain text cannot be read as a property list, so the load moves on to the backup.
             ns::writeFileAtomically(local(), "not a property list");
             writePlist(local() + ".backup", ns::Array{kwDict("FromBackup", 17)});
         },
         {"FromBackup"}},
        {"a local file that is no array: the older setting",
         [](auto&) {
             // This file reads well but holds a dictionary. The fresh home has no backup, so the
             // older setting comes next.
             writePlist(local(), dict({{"title", "x"}}));
             set("corvaneKeyWords", ns::Array{dict({{"title", "Old"}})});
         },
         {"Old"}},
        {"sync on, sync copy differs only by Finder tags: the local file",
         [](auto&) {
             set("settingsSyncMethod", 2);
             writePlist(local(), ns::Array{kwDict("Local", 17)});
             // The extra entry has source 2, a Finder tag, which the comparison leaves out. The
             // copies therefore count as equal and the local file is used, without FinderOnly.
             writePlist(synced(), ns::Array{kwDict("Local", 17), kwDict("FinderOnly", 2)});
         },
         {"Local"}},
        {"sync on, sync copy differs: the sync copy",
         [](auto&) {
             set("settingsSyncMethod", 2);
             writePlist(local(), ns::Array{kwDict("Local", 17)});
             writePlist(synced(), ns::Array{kwDict("Synced", 17)});
         },
         {"Synced"},
         true},
        {"sync off: the sync copy is ignored",
         [](auto&) {
             writePlist(local(), ns::Array{kwDict("Local", 17)});
             writePlist(synced(), ns::Array{kwDict("Synced", 17)});
         },
         {"Local"}},
        {"no copy and no initial resource: empty",
         [](auto& h) { ns::removeItem(h.resource("InitialKeywords.plist")); },
         {}},
    };
    for (const auto& c : cases) {
        // The vocabulary is shared by all cases, so the last case's pending write must land in its
        // own home before new files are put in place. The log is cleared after that, or lines from
        // the settling could be taken for this case's.
        freshHome();
        ns::SystemLog::clearCaptured();
        c.arrange(*home);
        CVKeywordListFile::readKeywordsFromDisk();
        EXPECT_EQ(titles(km().keywords()), c.expected) << c.name;
        const bool logged = cvtest::logged("syncedKeywords are different than Local");
        EXPECT_EQ(logged, c.syncLineLogged) << c.name;
    }
}

TEST_F(KeywordListFileTest, TheInitialListIsWrittenToEveryCopyFiveSecondsLater) {
    CVKeywordListFile::readKeywordsFromDisk();
    // Runs what is already due without moving the test clock, so a write that waits on the timer
    // cannot happen here.
    ns::RunLoop::main().runUntilIdle();
    mail::MCWorkerThread::waitUntilIdle();
    EXPECT_FALSE(ns::fileExists(local())) << "nothing is written before the 5 seconds have passed";
    // Moves the clock 6 seconds on, past the 5-second delay, and waits for the worker to finish.
    settle();
    const auto written = readPlist(local());
    ASSERT_TRUE(written && written->isArray());
    EXPECT_EQ(written->asArray().size(), 5u);
    // The sync copy and its backup are written even with folder sync off; only the push depends on
    // the setting.
    EXPECT_EQ(readPlist(synced()), written);
    EXPECT_EQ(readPlist(CVKeywordListFile::syncBackupFilePath()), written);
    EXPECT_TRUE(pushes.empty()) << "no push without folder sync";
}

TEST_F(KeywordListFileTest, LoadKeepsOneKeywordPerTitleAndDropsGmailSystemLabels) {
    // Titles are compared without regard to case and the first one stays, so WORK goes. The
    // [Gmail]/ prefix alone does not remove a keyword: the entry with source 20 goes, while Drafts
    // with source 17 stays.
    writePlist(local(), ns::Array{kwDict("Work", 17), kwDict("WORK", 17), kwDict("[gmail]/Sent Mail", 20),
                                  kwDict("[Gmail]/Drafts", 17), kwDict("Label", 65 | 4)});
    CVKeywordListFile::readKeywordsFromDisk();
    EXPECT_EQ(titles(km().keywords()), (std::vector<std::string>{"Work", "[Gmail]/Drafts"}))
        << "a shared keyword the shared list does not hold leaves too";
}

TEST_F(KeywordListFileTest, OlderKeysAreReadButNeverWritten) {
    // The entry has no source, only the older preferred key, which the load turns into source 17.
    writePlist(local(), ns::Array{dict({{"title", "Legacy"}, {"preferred", true}, {"uuid", "L-1"}})});
    CVKeywordListFile::readKeywordsFromDisk();
    ASSERT_EQ(km().keywords().size(), 1u);
    EXPECT_EQ(km().keywords()[0]->source(), 17);
    // Known only from messages, or only shared: never written.
    auto list = km().keywords();
    list.push_back(kw("OnMessagesOnly", 48));
    list.push_back(kw("SharedOnly", 64));
    // Puts back the loaded keyword with the two new ones, so one list holds both kinds: those to
    // be written and those to be left out.
    km().setKeywords(list);
    settle();
    const auto written = readPlist(local());
    ASSERT_TRUE(written);
    ASSERT_EQ(written->asArray().size(), 1u);
    const ns::Value entry = written->asArray()[0];
    EXPECT_EQ(entry["title"], ns::Value("Legacy"));
    EXPECT_EQ(entry["source"], ns::Value(17));
    // The state is now carried by source alone, so the older key must not come back in the written
    // file.
    EXPECT_TRUE(entry["preferred"].isNull());
}

TEST_F(KeywordListFileTest, EveryWriteRefreshesTheBackupFromTheFileItReplaces) {
    writePlist(local(), ns::Array{kwDict("First", 17)});
    CVKeywordListFile::readKeywordsFromDisk();
    settle();
    // Changes the list, so that the next settle really writes. The write-back of an unchanged list
    // would leave the file alone.
    km().addPreferredKeywordsWithTitles({"Second"});
    settle();
    EXPECT_EQ(titles(km().keywords()), (std::vector<std::string>{"First", "Second"}));
    const auto backup = readPlist(local() + ".backup");
    ASSERT_TRUE(backup);
    // The backup is one step behind the file: it holds First alone, as the file did before the
    // write, while the file now holds both titles.
    ASSERT_EQ(backup->asArray().size(), 1u);
    EXPECT_EQ(backup->asArray()[0]["title"], ns::Value("First"));
    EXPECT_EQ(readPlist(local())->asArray().size(), 2u);
}

// The start's write-back of the list it read writes nothing to a file that holds that list, even
// one spaced by hand (its backup stays too), and the copies take that file's bytes; a list changed
// since, or a file replaced since, is written as always.
TEST_F(KeywordListFileTest, TheWriteBackOfTheListAsReadLeavesTheFileAndItsBackupAsTheyAre) {
    struct Case {
        const char* name;
        // Runs between the read and the write-back, the window in which a change must make the
        // write happen after all.
        std::function<void()> afterRead;
        bool localKept;
    };
    const std::vector<Case> cases{
        {"nothing changed", [] {}, true},
        {"a colour changed since the read", [] { km().keywords()[1]->setColorIdentifier(5); }, false},
        {"the file replaced since the read", [] { writePlist(local(), ns::Array{kwDict("Other", 17)}); }, false},
    };
    auto bytesOf = [](const std::string& path) { return ns::readFile(path).value_or("(none)"); };
    for (const auto& c : cases) {
        freshHome();
        // The colours 2 and 3 differ from the 5 set later, and Home is at index 1, the entry that
        // is changed and checked.
        const ns::Array entries{kwDict("Work", 17, "W-1", 2), kwDict("Home", 17, "H-1", 3)};
        writePlist(local(), ns::Array(entries));
        std::string spaced = bytesOf(local());
        // Swaps tabs for spaces, so the file holds the same list in other bytes and a rewrite
        // would show. The search can go on from the same position because the replacement contains
        // no tab.
        for (size_t at = spaced.find('\t'); at != std::string::npos; at = spaced.find('\t', at))
            spaced.replace(at, 1, "  ");
        ASSERT_TRUE(ns::writeFileAtomically(local(), spaced));
        // This text is no property list, so a backup refreshed from the local file could not be
        // equal to it.
        ASSERT_TRUE(ns::writeFileAtomically(local() + ".backup", "the backup as it was"));
        CVKeywordListFile::readKeywordsFromDisk();
        ASSERT_EQ(titles(km().keywords()), (std::vector<std::string>{"Work", "Home"})) << c.name;
        c.afterRead();
        // Read after the case's change, so that a replaced file is compared with its replacement
        // and not with the first version.
        const std::string before = bytesOf(local());
        settle();
        const std::string after = bytesOf(local());
        const auto written = readPlist(local());
        ASSERT_TRUE(written) << c.name;
        EXPECT_EQ(after == before, c.localKept) << c.name;
        EXPECT_EQ(bytesOf(local() + ".backup") == "the backup as it was", c.localKept) << c.name;
        // In the replaced case the file held Other alone; two entries afterwards show that the
        // list in memory was written over it.
        EXPECT_EQ(written->asArray().size(), 2u) << c.name << ": the list held, written or kept";
        // Home's colour is 5 after the change and 3 in the other cases; the file must agree with
        // memory each time.
        EXPECT_EQ(written->asArray()[1]["colorNum"],
                  ns::Value(static_cast<int64_t>(km().keywords()[1]->colorIdentifier())))
            << c.name;
        // The copies hold what the file holds, byte for byte.
        EXPECT_EQ(bytesOf(synced()), after) << c.name;
        EXPECT_EQ(bytesOf(*CVKeywordListFile::syncBackupFilePath()), after) << c.name;
    }
}

// Three writes in a row: a first one with sync on, one that differs by a Finder tag alone, and one
// with sync off. The count of pushes stays at 1 after the first.
TEST_F(KeywordListFileTest, TheSyncCopyIsWrittenAndPushedOnlyWhenItDiffers) {
    set("settingsSyncMethod", 2);
    km().setKeywords({kw("A", 17), kw("Finder", 2, 3)});
    // There is no sync copy yet, which counts as a difference, so it is written and pushed.
    CVKeywordListFile::synchronouslyWriteKeywordsToDisk();
    EXPECT_EQ(pushes, (std::vector<std::vector<std::string>>{{"keywords"}}));
    ASSERT_TRUE(readPlist(synced()));

    // The same list but for a Finder tag: nothing is written there and nothing pushed.
    ns::removeItem(*CVKeywordListFile::syncBackupFilePath());
    // Reuses the keyword A itself instead of making a new one, so that the missing Finder tag is
    // the only difference from the sync copy.
    km().setKeywords({km().keywords()[0]});
    CVKeywordListFile::synchronouslyWriteKeywordsToDiskAndSync(true);
    EXPECT_EQ(pushes.size(), 1u);
    EXPECT_EQ(readPlist(synced())->asArray().size(), 2u) << "the sync copy keeps its Finder entry";
    // The backup was removed just before, so its presence shows that this write made it.
    EXPECT_TRUE(ns::fileExists(*CVKeywordListFile::syncBackupFilePath())) << "the sync backup is written every time";

    // Without folder sync a differing copy is still written, but not pushed.
    set("settingsSyncMethod", 0);
    km().setKeywords({kw("B", 17)});
    CVKeywordListFile::synchronouslyWriteKeywordsToDisk();
    EXPECT_EQ(pushes.size(), 1u);
    EXPECT_EQ(readPlist(synced())->asArray()[0]["title"], ns::Value("B"));
}

TEST_F(KeywordListFileTest, FinderTagMerge) {
    // Reading stops at the first entry that is not a dictionary, so Blue is taken and Never is
    // not.
    writePlist(finderFile(), ns::Array{dict({{"title", "URGENT"}, {"colorNum", 6}, {"source", 17}}),
                                       dict({{"title", "Blue"}, {"colorNum", 4}}), ns::Value("stop here"),
                                       dict({{"title", "Never"}})});
    auto urgent = kw("Urgent", 17), gone = kw("Gone", 2, 5), plain = kw("Plain", 19, 1);
    // The merge changes the keyword objects passed in, which is why they are checked directly
    // afterwards. Being in the file adds 2 to the source and being absent takes it away: Urgent
    // goes from 17 to 19, Gone from 2 to 0 and Plain from 19 to 17.
    const auto merged = CVFinderTags::_loadAndAddFinderTagsToKeywords({urgent, gone, plain});
    // Urgent matches URGENT without regard to case and keeps its own spelling. Tags that match no
    // keyword are added at the end.
    EXPECT_EQ(titles(merged), (std::vector<std::string>{"Urgent", "Gone", "Plain", "Blue"}));
    EXPECT_EQ(urgent->source(), 19);
    EXPECT_EQ(urgent->colorIdentifier(), 6u);
    EXPECT_EQ(gone->source(), 0) << "a Finder tag no longer in the file stays, with no source";
    EXPECT_EQ(plain->source(), 17);
    EXPECT_EQ(merged[3]->source(), 2) << "the file's source is not used";
    EXPECT_EQ(merged[3]->colorIdentifier(), 4u);

    // A missing file counts as having no Finder tags, so Urgent loses the 2 again and returns to
    // 17.
    ns::removeItem(finderFile());
    EXPECT_EQ(titles(CVFinderTags::_loadAndAddFinderTagsToKeywords({urgent})), std::vector<std::string>{"Urgent"});
    EXPECT_EQ(urgent->source(), 17);
}

TEST_F(KeywordListFileTest, AFinderTagChangeReloadsTheListOnTheWorkerThread) {
    writePlist(local(), ns::Array{kwDict("Urgent", 17)});
    CVKeywordListFile::readKeywordsFromDisk();
    writePlist(finderFile(), ns::Array{dict({{"title", "urgent"}, {"colorNum", 6}}), dict({{"title", "Home"}})});
    // Forgets the tasks that ran before, so the list checked below holds the reload alone.
    mail::MCWorkerThread::clearCompletedTaskNames();
    CVFinderTags::finderTagsWereModified();
    // The reload runs on the worker thread; without this wait the checks could still see the old
    // list.
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
    EXPECT_EQ(mail::MCWorkerThread::completedTaskNames(), std::vector<std::string>{"Loading keywords…"});
    const auto list = km().keywords();
    // The tag "urgent" joins the existing keyword instead of adding a second one, and Home, which
    // the local file does not have, comes after it.
    ASSERT_EQ(titles(list), (std::vector<std::string>{"Urgent", "Home"}));
    EXPECT_EQ(list[0]->source(), 19);
    EXPECT_EQ(list[0]->colorIdentifier(), 6u);
}

}  // namespace
