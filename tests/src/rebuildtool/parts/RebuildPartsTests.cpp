// The rebuild tool's parts in process: argument reading, file listing, library ids, the engine's
// batches and grouping, the batch writer, metadata attributes.
#include <signal.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "src/database/CVDBController.h"
#include "src/database/DisembodiedMessage.h"
#include "src/rebuildtool/CVDBController+Rebuild.h"
#include "src/rebuildtool/CVRebuildCheckpointWrites.h"
#include "src/rebuildtool/CVRebuildFiles.h"
#include "src/rebuildtool/CVRebuildLog.h"
#include "src/rebuildtool/CVRebuildScratchFolder.h"
#include "src/rebuildtool/CVRebuildTool.h"
#include "src/rebuildtool/RebuildEngine.h"
#include "src/database/RebuildReaderPool.h"
#include "tests/src/rebuildtool/RebuildTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace rebuildtest {
namespace {

class RebuildPartsTest : public RebuildHomeTest {};

TEST_F(RebuildPartsTest, ArgumentsAreReadAsTheArgumentDomainDoes) {
    std::string real = ns::appendPathComponent(home_, "real");
    ns::createDirectory(real, true);
    std::string link = ns::appendPathComponent(home_, "link");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // The temporary home may itself lie behind a link, so the expected paths are built from the
    // resolved folder.
    std::string realResolved = ns::resolveSymlinks(real);

    struct Case {
        std::vector<std::string> arguments;
        CVRebuildArguments expected;
    };
    // The last argument is the root. Root and database path get "~" expanded and links resolved:
    // link/new.db becomes real/new.db although new.db does not exist. The restore path stays as
    // typed, so "~/old.db" keeps its tilde. Options are read from the leading digits: "6abc" gives
    // 6 and "junk" gives 0. A root that does not exist is kept as it is.
    const std::vector<Case> cases = {
        {{"-options", "14", "-restorePath", "~/old.db", "-db", link + "/new.db", link},
         {realResolved, realResolved + "/new.db", "~/old.db", 14}},
        {{"-db", "~/real/x.db", "-options", "6abc", "~/link"}, {realResolved, realResolved + "/x.db", "", 6}},
        {{"-options", "junk", "/nowhere/root"}, {"/nowhere/root", "", "", 0}},
        {{"/only/root"}, {"/only/root", "", "", 0}},
    };
    for (const Case& c : cases) {
        CVRebuildArguments got = CVParseRebuildArguments(c.arguments);
        EXPECT_EQ(got.rootFolder, c.expected.rootFolder) << c.arguments.back();
        EXPECT_EQ(got.databasePath, c.expected.databasePath) << c.arguments.back();
        EXPECT_EQ(got.restorePath, c.expected.restorePath) << c.arguments.back();
        EXPECT_EQ(got.options, c.expected.options) << c.arguments.back();
    }
}

TEST_F(RebuildPartsTest, ListingTakesExactlyTheEmlxNamesAndEndsOnLinkLoops) {
    std::string root = ns::appendPathComponent(home_, "store");
    std::string sub = root + "/A.mbox/Messages";
    ASSERT_TRUE(ns::createDirectory(sub, true));
    // Only the first two names count as message files. The ending must be .emlx in lower case, at
    // the very end, with something before it.
    for (const char* name : {"1.emlx", "2.partial.emlx", "x.emlx.bak", "X.EMLX", ".emlx", "notes.txt"})
        ASSERT_TRUE(ns::writeFileAtomically(sub + "/" + name, "x"));
    ASSERT_TRUE(ns::createDirectory(sub + "/3.emlx", true));  // a folder named like a message file
    // Must not turn up in the listing: a folder with such a name is listed as an entry itself and
    // is not entered.
    ASSERT_TRUE(ns::writeFileAtomically(sub + "/3.emlx/4.emlx", "x"));
    // A link back to the root. A listing that followed it would come round to the same folders
    // again and again.
    ASSERT_EQ(::symlink(root.c_str(), (sub + "/loop").c_str()), 0);

    std::vector<std::string> files = emlxFilesInDirectory(root);
    // Folder reading has no promised order, so the result is sorted before it is compared.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{sub + "/1.emlx", sub + "/2.partial.emlx", sub + "/3.emlx"}));
    EXPECT_TRUE(emlxFilesInDirectory(home_ + "/missing").empty());

    // The listing keeps what it saw each entry to be: only regular files are opened unlooked-at.
    ASSERT_EQ(::mkfifo((sub + "/5.emlx").c_str(), 0600), 0);
    CVRebuildPathList list = emlxFileListInDirectory(root);
    list.sortUnique();
    // True only for the two plain files. The folder 3.emlx and the FIFO 5.emlx are in the list
    // too, but marked as not regular, so a reader knows to look before it opens them.
    std::map<std::string, bool> regular;
    for (std::size_t i = 0; i < list.size(); ++i) regular[list.path(i)] = list.listedAsRegular(i);
    EXPECT_EQ(regular, (std::map<std::string, bool>{{sub + "/1.emlx", true},
                                                    {sub + "/2.partial.emlx", true},
                                                    {sub + "/3.emlx", false},
                                                    {sub + "/5.emlx", false}}));

    // Each folder listed is handed to the watcher once, before it is read; none behind a link, and
    // no folder named like a message file.
    std::vector<std::string> watched;
    std::string madeAfterWatch = sub + "/6.emlx";
    // A file made in the folder when it is watched is in its listing: nothing falls between the two.
    files = emlxFileListInDirectory(root, nullptr, [&](const std::string& folder, std::pair<dev_t, ino_t> identity) {
                struct stat info;
                ASSERT_EQ(::stat(folder.c_str(), &info), 0);
                // The pair handed over is the folder's device and inode number, the same that stat
                // finds at its path; FSEventStream::watchFolder takes such a pair.
                EXPECT_EQ(identity, std::make_pair(info.st_dev, info.st_ino));
                watched.push_back(folder);
                if (folder == sub) {
                    ASSERT_TRUE(ns::writeFileAtomically(madeAfterWatch, "x"));
                }
            }).paths();
    // Parents come before their children. Neither 3.emlx nor the loop link is among them.
    EXPECT_EQ(watched, (std::vector<std::string>{root, root + "/A.mbox", sub}));
    EXPECT_NE(std::find(files.begin(), files.end(), madeAfterWatch), files.end());
}

TEST_F(RebuildPartsTest, LibraryIDsComeOnlyFromDecimalFileNames) {
    struct Case {
        const char* path;
        std::optional<uint64_t> id;
    };
    // A name counts when it is all digits, alone or before .emlx or .partial.emlx. Leading zeros
    // are dropped, so 0042 gives 42, and a slash at the end does not matter. The top value is
    // 9223372036854775807, the largest integer an SQLite column holds; one more gives no id. A
    // sign, a letter or a second number among the digits gives none either, and neither does a
    // lone dot at the end.
    const std::vector<Case> cases = {
        {"/m/123.emlx", 123},
        {"/m/123.partial.emlx", 123},
        {"/m/0042.emlx", 42},
        {"/m/9223372036854775807.emlx", 9223372036854775807ULL},
        {"/m/9223372036854775808.emlx", std::nullopt},
        {"/m/abc.emlx", std::nullopt},
        {"/m/12x.emlx", std::nullopt},
        {"/m/-3.emlx", std::nullopt},
        {"/m/.emlx", std::nullopt},
        {"/m/1.2.3.emlx", std::nullopt},
        {"/m/77", 77},
        {"/m/5.emlx/", 5},
        {"/m/8.", std::nullopt},
        {"9.emlx", 9},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CVRebuildLibraryIDOfPath(c.path), c.id) << c.path;
}

TEST_F(RebuildPartsTest, MessageIDsAreBracketedOnce) {
    EXPECT_EQ(CVRebuildBracketedMessageID("a@b"), "<a@b>");
    EXPECT_EQ(CVRebuildBracketedMessageID("<a@b>"), "<a@b>");
    // An empty id stays empty and does not become "<>", which would look like an id.
    EXPECT_EQ(CVRebuildBracketedMessageID(""), "");
}

TEST_F(RebuildPartsTest, EngineWritesABatchEveryBatchSizeFilesOfTheRunAndAtEachMailboxEnd) {
    generate({"INBOX", "Sent"}, 25);
    // One reader and four must give the same turns and the same batches: the number of threads may
    // change only the speed.
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        // Each round has its own file, so that the second starts without the rows of the first.
        const std::string database = database_ + std::to_string(threads);
        RebuildEngine engine(database, 0, 10, threads);
        ASSERT_TRUE(engine.hasDatabase());
        EXPECT_EQ(engine.batchSize(), 10);
        EXPECT_EQ(engine.readerThreads(), threads);
        std::vector<std::pair<int64_t, std::string>> turns;
        // At each turn this notes the engine's count and the rows that a second, read-only
        // connection sees. That connection sees committed rows only, so the pairs show which
        // batches were finished by then.
        engine.setRunLoopTurn(
            [&] { turns.emplace_back(engine.progressCount(), scalar(database, "select count(*) from tagdata")); });
        engine.queueEmlxPaths(emlxFilesInDirectory(mailFolder_));
        engine.start();

        // Each mailbox's closing turn comes before its own write. INBOX: written at files 10 and 20,
        // then its last 5 at its end. Sent: the count runs on over the mailboxes, so its first write
        // comes at file 30 with only 5 of its files; file 50 is its last, so its end write is empty.
        const std::vector<std::pair<int64_t, std::string>> expected = {{25, "20"}, {50, "50"}};
        EXPECT_EQ(turns, expected);
        EXPECT_EQ(scalar(database, "select count(*) from tagdata"), "50");
        EXPECT_EQ(engine.progressMax(), 50);
        EXPECT_EQ(engine.progressCount(), 50);
    }
    EXPECT_EQ(RebuildEngine(std::nullopt, 0).batchSize(), 2000) << "the tool's batch";
}

TEST_F(RebuildPartsTest, ReaderPoolHandsOverEveryItemInOrderAndReadsAtMostAWindowAhead) {
    struct Case {
        int threads;
        std::size_t window;
        std::size_t count;
    };
    // Covers no items, a single item, more threads than items, and long runs. A window of 0 leaves
    // the size to the pool, which is why the check below asks pool.window() and does not use the
    // number given here.
    const Case cases[] = {{1, 0, 7}, {3, 0, 0}, {3, 5, 1}, {8, 8, 1000}, {8, 0, 1000}, {2, 64, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, window " << c.window << ", " << c.count);
        RebuildReaderPool pool(c.threads, c.window);
        EXPECT_EQ(pool.threads(), c.threads);
        for (int round = 0; round < 2; ++round) {  // a pool serves one run after another
            // Sized once per round, because atomics can be neither copied nor moved when a vector
            // grows.
            std::vector<std::atomic<int>> produced(c.count);
            std::atomic<std::size_t> consumed{0};
            std::atomic<bool> tooFarAhead{false};
            std::vector<std::size_t> order;
            pool.run(
                c.count,
                [&](std::size_t i) {
                    // With a window of 5 and nothing taken yet, items 0 to 4 may be read and item
                    // 5 may not; it may start once item 0 has been taken and consumed is 1.
                    if (i >= consumed + pool.window()) tooFarAhead = true;
                    ++produced[i];
                },
                [&](std::size_t i) {
                    // The item has been read by now, and exactly once.
                    EXPECT_EQ(produced[i], 1);
                    order.push_back(i);
                    consumed = i + 1;
                });
            EXPECT_FALSE(tooFarAhead);
            ASSERT_EQ(order.size(), c.count);
            for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(order[i], i);
        }
    }
}

TEST_F(RebuildPartsTest, ReaderPoolStartsNoItemWhileTheWaitingResultsHoldTheByteLimit) {
    // Each result holds the whole limit: past the items started together at first, an item is
    // read only once every earlier result was taken.
    const int threads = 4;
    // The window of 64 is wide on purpose, so that the third argument, the limit of 100, is what
    // holds the readers back.
    RebuildReaderPool pool(threads, 64, 100);
    std::mutex mutex;  // read together: results produced and not yet taken
    std::size_t produced = 0, consumed = 0, mostWaiting = 0;
    pool.runHolding(
        500,
        [&](std::size_t) -> std::size_t {
            // One lock covers both counters, so their difference is from one moment. It cannot
            // drop below zero, since an item is taken only after it was produced.
            std::lock_guard lock(mutex);
            mostWaiting = std::max(mostWaiting, produced - consumed);
            ++produced;
            // The returned size is what the pool counts against its limit; here a single waiting
            // result fills it.
            return 100;
        },
        [&](std::size_t i) {
            std::lock_guard lock(mutex);
            consumed = i + 1;
        });
    EXPECT_EQ(consumed, 500u);
    // The waiting results are counted before the current one is added. If all four threads start
    // together, the last of them finds at most 3 waiting, which is still below 4.
    EXPECT_LT(mostWaiting, static_cast<std::size_t>(threads));
}

TEST_F(RebuildPartsTest, ReaderPoolThrowsAReadersFailureWhereItsItemWouldBeTaken) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        // The same pool serves the failing run and the one after it, so a failure must leave it
        // fit for use.
        RebuildReaderPool pool(threads);
        std::vector<std::size_t> taken;
        EXPECT_THROW(pool.run(
                         100,
                         [](std::size_t i) {
                             if (i == 42) throw std::runtime_error("unreadable");
                         },
                         [&](std::size_t i) { taken.push_back(i); }),
                     std::runtime_error);
        // Items 0 to 41 are taken, which makes 42, and the exception comes when item 42 is due.
        // Results that other threads had already read beyond it are not handed over.
        EXPECT_EQ(taken.size(), 42u);
        taken.clear();
        // The next run takes only its own results, also where the failed run left some untaken.
        std::vector<std::atomic<bool>> produced(100);
        pool.run(
            100, [&](std::size_t i) { produced[i] = true; },
            [&](std::size_t i) {
                EXPECT_TRUE(produced[i]) << i;
                taken.push_back(i);
            });
        EXPECT_EQ(taken.size(), 100u);
    }
}

// Reader threads the system refuses (the process's limit on threads) are done without: the rebuild
// reads every item itself, in order, and a reader's failure still comes back where it would.
TEST_F(RebuildPartsTest, ReaderPoolWithoutThreadsReadsEveryItemOnTheCallingThread) {
    ns::Thread::refuseThreadStartsForTesting(true);
    // The refusal would outlast the test, so a destructor lifts it, also when an ASSERT leaves
    // early.
    struct Undo {
        ~Undo() { ns::Thread::refuseThreadStartsForTesting(false); }
    } undo;
    // Built after the switch is set, so that the pool meets the refusal when it tries to start its
    // threads.
    RebuildReaderPool pool(4);
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    std::vector<std::size_t> order;
    pool.run(
        300, [&](std::size_t) { elsewhere = elsewhere || std::this_thread::get_id() != caller; },
        [&](std::size_t i) { order.push_back(i); });
    EXPECT_FALSE(elsewhere) << "no reader thread was had";
    ASSERT_EQ(order.size(), 300u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    // The refusal is not silent: the log names the thread that could not be started.
    EXPECT_TRUE(cvtest::logged("cannot start a thread for \"rebuild reader\""));
    EXPECT_THROW(pool.run(
                     10,
                     [](std::size_t i) {
                         if (i == 3) throw std::runtime_error("unreadable");
                     },
                     [](std::size_t) {}),
                 std::runtime_error);
}

TEST_F(RebuildPartsTest, ReaderThreadsComeFromTheSettingElseTheCores) {
    // hardware_concurrency may answer 0 when the number of cores is not known, hence at least 1.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Zero and negative settings mean one thread for each core, 1 and 8 are taken as they are, and
    // 100000 is cut to 256.
    const std::pair<long long, int> cases[] = {{0, cores}, {-3, cores}, {1, 1}, {8, 8}, {100000, 256}};
    for (const auto& [setting, threads] : cases) EXPECT_EQ(RebuildReaderPool::threadsForSetting(setting), threads);
}

TEST_F(RebuildPartsTest, ANewDatabaseDoesNotTakeOverALogLeftBesideItsPath) {
    // A log with rows of an earlier run, left where the new file will be made (a rebuild that was
    // killed): SQLite drops the log of a file that has no pages, and the new file must show that.
    const std::string earlier = ns::appendPathComponent(home_, "Earlier.db");
    {
        // Builds a full database and closes it again at the end of the block, so that the
        // connection opened below can add to it alone.
        RebuildEngine engine(earlier, 0);
        ASSERT_TRUE(engine.hasDatabase());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(earlier.c_str(), &db), SQLITE_OK);
    // The last connection to close normally copies the log into the database and deletes it. This
    // setting and wal_autocheckpoint=0 leave row 7 in the -wal file alone.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0; insert into tagdata (LibraryID, tags) values (7, 'old')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // Puts the old log at the name SQLite looks for beside database_, before the database itself
    // exists.
    std::filesystem::rename(earlier + "-wal", database_ + "-wal");

    {
        RebuildEngine engine(database_, 0);
        ASSERT_TRUE(engine.hasDatabase());
    }
    // 0 shows that row 7 was not replayed into the new file. The integrity check and the UUID show
    // that the new file's own contents are whole.
    EXPECT_EQ(scalar(database_, "select count(*) from tagdata"), "0");
    EXPECT_EQ(scalar(database_, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar(database_, "select value from properties where key = 'databaseUUID'"), kUUID);
}

TEST_F(RebuildPartsTest, OnlyFilesGoneOrUnreadableAreLeftOut) {
    ns::Dictionary tags{{"corvaneKeyWords", ns::Value(ns::Array{"Kept"})}};
    const std::string folder = messagesFolder("INBOX");
    // Writes the given text unchanged, unlike writeMessage, which puts its standard headers in
    // front.
    auto write = [&](const std::string& name, const std::string& message, const ns::Dictionary& plist) {
        std::string path = folder + "/" + name;
        EXPECT_TRUE(emlxgen::writeFixtureFile(path, emlxgen::emlxFileContents(message, plist)));
        return path;
    };
    // No header block: the message starts with its blank line.
    std::string headerless = write("1.emlx", "\n\nNo headers at all.\n", {{"corvane", ns::Value(tags)}});
    std::string headerlessUntagged = write("2.emlx", "\n\nNone here either.\n", {{"flags", ns::Value(0)}});
    std::string good = writeMessage("INBOX", {.name = "3.emlx", .messageID = "<three@example.org>"});
    std::string gone = folder + "/4.emlx";
    std::string notAMessage = folder + "/5.emlx";
    ASSERT_TRUE(emlxgen::writeFixtureFile(notAMessage, "no length line"));
    // Nothing to read in either: skipped, and not counted as files that could not be read.
    std::string fifo = folder + "/6.emlx", aFolder = folder + "/7.emlx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(ns::createDirectory(aFolder, true));

    RebuildEngine engine(database_, 0);
    // "-" is the id of every file without headers: it must restore none of them.
    engine.setRestoreCorvaneIDMapping({{"-", corvaneJSON(tags)}});
    engine.queueEmlxPaths({headerless, headerlessUntagged, good, gone, notAMessage, fifo, aFolder});
    engine.start();

    using Rows = std::vector<std::vector<std::string>>;
    // Seven paths are queued and three rows come out. The third column is 1 where tags were
    // stored: file 1 brings its own in the property list, and file 2 shows 0 because the restore
    // entry for "-" was not applied to it.
    EXPECT_EQ(
        rows(database_, "select LibraryID, CorvaneID, tags != '' from tagdata order by LibraryID"),
        (Rows{{"1", "-", "1"}, {"2", "-", "0"}, {"3", DisembodiedMessage::initWithPath(good)->corvaneId(), "0"}}));
    EXPECT_EQ(dictionaryWithCorvaneJSON(scalar(database_, "select tags from tagdata where LibraryID = 1")), tags);
    EXPECT_EQ(column(database_, "select LibraryID from Keywords"), std::vector<std::string>{"1"});
    EXPECT_EQ(engine.recoveryCount(), 0);
    // All seven count as progress, the skipped ones included, so progress still reaches its end.
    EXPECT_EQ(engine.progressCount(), 7);
    EXPECT_EQ(engine.unreadableCount(), 0);
}

TEST_F(RebuildPartsTest, AFileListedAsRegularAndSwappedSinceIsSkippedWithoutWaiting) {
    std::string good = writeMessage("INBOX", {.name = "1.emlx", .messageID = "<one@example.org>"});
    std::string fifo = writeMessage("INBOX", {.name = "2.emlx"});
    std::string aFolder = writeMessage("INBOX", {.name = "3.emlx"});
    std::string gone = writeMessage("INBOX", {.name = "4.emlx"});
    // Taken while all four are plain files. The list remembers that, and the swap below makes it
    // untrue for three of them.
    CVRebuildPathList listed = emlxFileListInDirectory(mailFolder_);
    ASSERT_EQ(listed.size(), 4u);
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_TRUE(listed.listedAsRegular(i)) << listed.path(i);
    // Swapped after the listing: a FIFO without a writer must not hold its reader.
    for (const std::string& path : {fifo, aFolder, gone}) ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(ns::createDirectory(aFolder, true));

    RebuildEngine engine(database_, 0, 0, 4);
    // Moving the list in keeps its record of what each entry was; a vector of bare paths would
    // carry no such record.
    engine.queueEmlxPaths(std::move(listed));
    engine.start();
    EXPECT_EQ(column(database_, "select LibraryID from tagdata"), std::vector<std::string>{"1"});
    // The three swapped files give no rows but still count.
    EXPECT_EQ(engine.progressCount(), 4);
}

TEST_F(RebuildPartsTest, MessageFileStatesAreFoundWithoutWaitingOnAnyOpen) {
    std::string file = ns::appendPathComponent(home_, "1.emlx");
    ASSERT_TRUE(ns::writeFileAtomically(file, "x"));
    std::string fifo = ns::appendPathComponent(home_, "2.emlx");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // PATH_MAX letters in one name make the path longer than the system accepts, an error that
    // does not mean the file is missing.
    std::string tooLong = home_ + "/" + std::string(PATH_MAX, 'a') + ".emlx";

    struct Case {
        std::string path;
        CVMessageFileState state;
        int error;
    };
    // Two errors mean gone: ENOENT, and ENOTDIR for a path that runs through a plain file. Things
    // that exist but are not regular files, /dev/null among them, leave the error at 0. Other
    // failures, such as a name that is too long, are unreadable and keep their error number.
    const std::vector<Case> cases = {
        {file, CVMessageFileState::regular, 0},
        {home_ + "/missing.emlx", CVMessageFileState::gone, ENOENT},
        {file + "/3.emlx", CVMessageFileState::gone, ENOTDIR},
        {home_, CVMessageFileState::notAFile, 0},
        {fifo, CVMessageFileState::notAFile, 0},
        {"/dev/null", CVMessageFileState::notAFile, 0},
        {tooLong, CVMessageFileState::unreadable, ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters so that the overlong path does not flood a failure message.
        SCOPED_TRACE(c.path.substr(0, 80));
        int error = 0;
        EXPECT_EQ(CVMessageFileStateAtPath(c.path, &error), c.state);
        EXPECT_EQ(error, c.error);
    }
}

TEST(RebuildLineText, KeepsOneLineOfValidUTF8) {
    const std::string mark = "\xEF\xBF\xBD";  // U+FFFD
    // Every control character, line separator or bad byte becomes one mark, however many bytes it
    // took: "\r\n" gives two marks, the three-byte U+2028 gives one. A newline left in would put
    // "progressComplete" on a line of its own. The "bad" literal is in two pieces because \xE9
    // would otherwise take the "b" of "byte" as another hex digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Entwürfe 📬", "Entwürfe 📬"},
        {"a\nprogressComplete\r\n", "a" + mark + "progressComplete" + mark + mark},
        {std::string("t\tb\x01\x7f", 5), "t" + mark + "b" + mark + mark},
        {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9", "nel" + mark + " ls" + mark + " ps" + mark},
        {"bad\xE9"
         "byte",
         "bad" + mark + "byte"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(CVRebuildLineText(text), expected) << text;
}

// Files in a folder, recursively (none when it is missing).
size_t entriesBelow(const std::string& folder) {
    // The error-code forms do not throw: a missing folder gives the end iterator straight away,
    // and so a count of 0.
    std::error_code ignored;
    // Counts folders as well as files.
    size_t count = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        ++count;
    return count;
}

TEST_F(RebuildPartsTest, TheScratchFolderIsRemovedOnEveryWayOutButAKill) {
    // TMPDIR is put back on every way out of the test.
    struct RestoreTMPDIR {
        // Empty when TMPDIR was not set, in which case the destructor unsets it again and does not
        // leave it as an empty string.
        std::optional<std::string> saved;
        ~RestoreTMPDIR() { saved ? setenv("TMPDIR", saved->c_str(), 1) : unsetenv("TMPDIR"); }
    } restoreTMPDIR{getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt};
    std::string tmp = ns::appendPathComponent(home_, "tmp");
    ASSERT_TRUE(ns::createDirectory(tmp, true));
    setenv("TMPDIR", tmp.c_str(), 1);
    {
        CVRebuildScratchFolder scratch("cvrebuild-restore-", "restore.db");
        ASSERT_TRUE(scratch.ok()) << scratch.error();
        EXPECT_EQ(ns::deletingLastPathComponent(scratch.folder()), tmp);
        struct stat info;
        ASSERT_EQ(::stat(scratch.folder().c_str(), &info), 0);
        // Only the owner may enter the folder that will hold the copied database.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_TRUE(ns::writeFileAtomically(scratch.filePath(), "copy"));
        // Two entries: the scratch folder and the file in it.
        EXPECT_EQ(entriesBelow(tmp), 2u);
    }
    EXPECT_EQ(entriesBelow(tmp), 0u);

    // The rebuild controller cancels a run with SIGTERM, which may come in the middle of the copy.
    // The child is forked from this state and ends by the signal, its handler having run.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // The child leaves with 3 if it could not set up the files and with 0 if raise returned,
        // and neither passes as a death by the signal. So the handler has to clean up and then let
        // the signal end the process. The three suffixes are the database copy and the side files
        // that SQLite may put next to it.
        EXPECT_EXIT(
            {
                CVRebuildScratchFolder scratch("cvrebuild-restore-", "restore.db");
                for (const char* suffix : {"", "-journal", "-wal"})
                    if (!scratch.ok() || !ns::writeFileAtomically(scratch.filePath() + suffix, "copy")) std::_Exit(3);
                ::raise(signal);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(signal), "");
        // Checked in the parent, in the same TMPDIR that the child inherited.
        EXPECT_EQ(entriesBelow(tmp), 0u) << strsignal(signal);
    }

    // Without a usable TMPDIR the folder goes to /tmp, never into the current folder.
    setenv("TMPDIR", (home_ + "/missing").c_str(), 1);
    {
        CVRebuildScratchFolder scratch("cvrebuild-restore-", "restore.db");
        ASSERT_TRUE(scratch.ok()) << scratch.error();
        EXPECT_EQ(ns::deletingLastPathComponent(scratch.folder()), "/tmp");
    }
}

TEST(RebuildPathList, GivesBackEveryPathAndSortsThemAsTextKeepingEachOnce) {
    // Folders that hold one another, a folder that sorts between them, a bare name, the root.
    const std::vector<std::string> added = {
        "/m/a/b/1.emlx", "/m/a/b/c/2.emlx", "/m/a/b.x/3.emlx", "/m/a/b/0.emlx",   "x.emlx",
        "/y.emlx",       "/m/a/b/1.emlx",   "/m/a/b/d.emlx",   "/m/a/b/c/2.emlx", "/m/a/b/c.emlx",
    };
    CVRebuildPathList list;
    for (const std::string& path : added) list.add(path);
    // Until it is sorted, the list keeps the order of adding and the duplicates.
    EXPECT_EQ(list.paths(), added);
    // Ten paths share five folders: /m/a/b/, /m/a/b/c/, /m/a/b.x/, the root, and the empty one of
    // the bare name x.emlx.
    EXPECT_EQ(list.folderCount(), 5u);
    // The folder keeps its closing slash, so folder and name joined give the path back.
    EXPECT_EQ(list.folder(1), "/m/a/b/c/");
    EXPECT_EQ(list.name(1), "2.emlx");

    // One path that the first list already has, and one in a folder it does not know: append has
    // to cope with both.
    CVRebuildPathList more;
    more.add("/m/a/b/0.emlx");
    more.add("/m/z/9.emlx");
    list.append(more);
    list.sortUnique();
    // The set orders whole paths byte by byte, and the list must match it. "." comes before "/",
    // so /m/a/b.x/3.emlx goes ahead of /m/a/b/0.emlx; comparing folder names without their slash
    // would put them the other way round.
    std::set<std::string> expected(added.begin(), added.end());
    expected.insert("/m/z/9.emlx");
    EXPECT_EQ(list.paths(), std::vector<std::string>(expected.begin(), expected.end()));
}

TEST(RebuildRestoreMap, KeepsTheLastRowOfEachKeyAndMapsEmptyKeysNowhere) {
    // Each row gives a corvane id, a message id and a text. The third row replaces "first" by
    // "later" under id1, but it has no message id, so <a@x> keeps "first". The second row is found
    // by message id alone, and the fourth, with two empty keys, is found nowhere.
    CVRebuildRestoreMapsBuilder builder;
    builder.add("id1", "<a@x>", "first");
    builder.add("", "<b@x>", "B");
    builder.add("id1", "", "later");
    builder.add("", "", "nowhere");
    auto [byID, byMessageID] = builder.finish();
    EXPECT_EQ(byID.size(), 1u);
    EXPECT_EQ(byID.find("id1").value_or("-"), "later");
    EXPECT_EQ(byMessageID.size(), 2u);
    EXPECT_EQ(byMessageID.find("<a@x>").value_or("-"), "first");
    EXPECT_EQ(byMessageID.find("<b@x>").value_or("-"), "B");
    // Keys must match in full: neither "id", the start of id1, nor the longer "id10" finds
    // anything.
    for (std::string_view absent : {"", "<c@x>", "id", "id10"}) EXPECT_FALSE(byID.find(absent)) << absent;
    EXPECT_FALSE(CVRebuildRestoreMap().find("id1"));

    // A map can also be built from pairs in any order; of the two for "b" the later one wins.
    CVRebuildRestoreMap pairs{{"b", "1"}, {"a", "2"}, {"b", "3"}};
    EXPECT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs.find("b").value_or("-"), "3");
    EXPECT_EQ(pairs.find("a").value_or("-"), "2");
}

TEST_F(RebuildPartsTest, PathsQueuedAgainAndAgainAreHeldOnce) {
    auto messages = generate({"INBOX"}, 2);
    RebuildEngine engine(database_, 0);
    // The number of rounds follows the engine's own constant, so the queue is still filled well
    // past its slack if that changes. Two paths take turns, so all but the first two additions are
    // repeats.
    for (int i = 0; i < 3 * static_cast<int>(RebuildEngine::kQueueSlack); ++i)
        engine.queueEmlxPaths({messages[i % 2].path});
    RebuildEngine::MailboxMap map = engine.queuedFilesByMailbox();
    EXPECT_EQ(map.count, 2);
    ASSERT_EQ(map.map.size(), 1u);
    EXPECT_EQ(map.map.begin()->second.paths(), (std::vector<std::string>{messages[0].path, messages[1].path}));
}

TEST_F(RebuildPartsTest, PathsOutsideTheLibraryLayoutCountButAreNotScanned) {
    std::string stray = ns::appendPathComponent(home_, "elsewhere/7.emlx");
    ns::createDirectory(ns::deletingLastPathComponent(stray), true);
    ASSERT_TRUE(ns::writeFileAtomically(stray, "x"));
    auto messages = generate({"INBOX", "Sent"}, 2);

    RebuildEngine engine(database_, 0);
    // Four entries, one of them twice. The count of 3 is the stray file and one message from each
    // mailbox; messages[2] is the first of Sent, since INBOX has two. The stray has no mailbox, so
    // the map holds two.
    engine.queueEmlxPaths({stray, messages[0].path, messages[0].path, messages[2].path});
    RebuildEngine::MailboxMap map = engine.queuedFilesByMailbox();
    EXPECT_EQ(map.count, 3);
    ASSERT_EQ(map.map.size(), 2u);
    EXPECT_EQ(ns::lastPathComponent(map.map.begin()->first), "INBOX.mbox");
    // The first call emptied the queue, so a second finds nothing.
    EXPECT_EQ(engine.queuedFilesByMailbox().count, 0);

    engine.queueEmlxPaths({stray, messages[1].path});
    engine.start();
    // The maximum includes the stray file, but only the INBOX message is scanned, so the count
    // ends at 1 of 2.
    EXPECT_EQ(engine.progressMax(), 2);
    EXPECT_EQ(engine.progressCount(), 1);
}

TEST_F(RebuildPartsTest, AnEmptyLibraryIdentifierGroupsNothing) {
    // Done before the engine is built, so that the engine finds no UUID in the index.
    writeEnvelopeIndex(std::nullopt);
    auto messages = generate({"INBOX"}, 2);
    RebuildEngine engine(database_, 0);
    EXPECT_EQ(engine.libraryUUIDString(), "");
    engine.queueEmlxPaths({messages[0].path, messages[1].path});
    RebuildEngine::MailboxMap map = engine.queuedFilesByMailbox();
    // Both files are still counted, though without an identifier they cannot be assigned to a
    // mailbox.
    EXPECT_EQ(map.count, 2);
    EXPECT_TRUE(map.map.empty());
}

TEST_F(RebuildPartsTest, ABatchReplacesEarlierRowsAndTheirSecondaryRows) {
    RebuildEngine engine(database_, 0);
    auto controller = engine.dbController();
    // The map key and the entry's libID carry the same number, once as an integer and once as
    // text.
    auto entry = [](uint64_t id, ns::Dictionary tags, uint64_t gmail = 0) {
        CVRebuildMessageEntry e;
        e.libID = std::to_string(id);
        e.gmailMessageID = gmail;
        e.corvaneID = "1234abcdefghijklmn";
        e.tagDict = std::move(tags);
        return e;
    };
    ns::Dictionary first{{"corvaneKeyWords", ns::Value(ns::Array{"a", "b"})},
                         {"corvaneProject", ns::Value("P")},
                         {"corvaneAnnotation", ns::Value("n")}};
    ns::Dictionary second{{"corvaneKeyWords", ns::Value(ns::Array{"c"})}};
    auto batch = [&](std::initializer_list<uint64_t> ids, const ns::Dictionary& tags) {
        CVRebuildBatch b;
        for (uint64_t id : ids) b[id] = entry(id, tags);
        return b;
    };
    // The second batch's ids lie before, between, on and after the rows there.
    ASSERT_TRUE(CVDBRebuild::rebuildTagDataForMessageDataDictionary(*controller, batch({2, 5, 6, 9}, first)));
    ASSERT_TRUE(CVDBRebuild::rebuildTagDataForMessageDataDictionary(*controller, batch({1, 5, 7, 9, 10}, second)));
    // An empty batch succeeds and changes nothing.
    ASSERT_TRUE(CVDBRebuild::rebuildTagDataForMessageDataDictionary(*controller, {}));

    using Rows = std::vector<std::vector<std::string>>;
    // Ids 5 and 9 are in both batches: their keywords a and b are gone and c is there instead. Ids
    // 2 and 6 are only in the first batch and keep theirs, and 1, 7 and 10 are new.
    EXPECT_EQ(rows(database_, "select LibraryID, keyword from Keywords order by LibraryID, keyword"),
              (Rows{{"1", "c"},
                    {"2", "a"},
                    {"2", "b"},
                    {"5", "c"},
                    {"6", "a"},
                    {"6", "b"},
                    {"7", "c"},
                    {"9", "c"},
                    {"10", "c"}}));
    // The second batch has no project, so the project rows of 5 and 9 are removed and not left
    // behind.
    EXPECT_EQ(column(database_, "select LibraryID from Projects order by LibraryID"),
              (std::vector<std::string>{"2", "6"}));
    EXPECT_EQ(column(database_, "select libraryID from Notes order by libraryID"),
              (std::vector<std::string>{"2", "6"}));
    // A replaced row is written afresh, not merged: 5 and 9 lose the note that the first batch
    // gave them.
    EXPECT_EQ(rows(database_, "select LibraryID, notes from tagdata order by LibraryID"), (Rows{{"1", "<null>"},
                                                                                                {"2", "n"},
                                                                                                {"5", "<null>"},
                                                                                                {"6", "n"},
                                                                                                {"7", "<null>"},
                                                                                                {"9", "<null>"},
                                                                                                {"10", "<null>"}}));
}

TEST_F(RebuildPartsTest, ARowTheTableRefusesIsLoggedAndTheBatchGoesOn) {
    RebuildEngine engine(database_, 0);
    auto controller = engine.dbController();
    auto database = controller->mainDatabase();
    ASSERT_TRUE(database);
    // Makes the table itself refuse id 7, in the middle of the batch, so that rows before and
    // after the refusal can be checked.
    ASSERT_TRUE(
        database->executeUpdate("CREATE TRIGGER refuse BEFORE INSERT ON tagdata WHEN NEW.LibraryID = 7 "
                                "BEGIN SELECT RAISE(ABORT, 'row refused'); END"));
    CVRebuildBatch batch;
    for (uint64_t id : {6, 7, 8}) {
        CVRebuildMessageEntry e;
        e.libID = std::to_string(id);
        e.messageIDHeader = "<" + e.libID + "@example.org>";
        e.corvaneID = "1234abcdefghijklmn";
        e.tagDict = ns::Dictionary{{"corvanePriority", ns::Value(int64_t{3})}, {"corvaneAnnotation", ns::Value("n")}};
        e.tagJSON = corvaneJSON(e.tagDict);
        batch[id] = std::move(e);
    }
    // Drops earlier lines, so that the search below finds only what this batch logs.
    ns::SystemLog::clearCaptured();
    // The call still answers true: one refused row does not fail the batch.
    ASSERT_TRUE(CVDBRebuild::rebuildTagDataForMessageDataDictionary(*controller, batch));

    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(rows(database_, "select LibraryID, priority, notes, messageID from tagdata order by LibraryID"),
              (Rows{{"6", "3", "n", "<6@example.org>"}, {"8", "3", "n", "<8@example.org>"}}));
    EXPECT_TRUE(cvtest::logged("row refused\nQuery:INSERT OR REPLACE INTO tagdata"));
}

// A new database is filled without indexes; the first batch that replaces a row makes those the
// delete trigger looks rows up by, so a library id met again never scans a table.
TEST_F(RebuildPartsTest, AnUnindexedDatabaseGetsTheTriggerIndexesWhenABatchFirstReplacesARow) {
    RebuildEngine engine(database_, 0);
    auto controller = engine.dbController();
    auto batch = [](uint64_t id, const char* keyword) {
        CVRebuildMessageEntry e;
        e.libID = std::to_string(id);
        // The same for every entry, so the two rows share a Gmail id.
        e.gmailMessageID = 77;
        e.corvaneID = "1234abcdefghijklmn";
        e.tagDict = ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{keyword})}};
        return CVRebuildBatch{{id, e}};
    };
    // Indexes that SQLite makes by itself for a constraint have no SQL text, so this lists only
    // those made by a CREATE INDEX statement.
    auto indexes = [&] {
        return column(database_,
                      "select name from sqlite_master where type = 'index' and sql is not null order by name");
    };
    ASSERT_TRUE(CVDBRebuild::dropDeferredIndexes(*controller));
    EXPECT_TRUE(indexes().empty());
    ASSERT_TRUE(CVDBRebuild::rebuildTagDataForMessageDataDictionary(*controller, batch(5, "a")));
    ASSERT_TRUE(CVDBRebuild::rebuildTagDataForMessageDataDictionary(*controller, batch(6, "b")));
    // Ids 5 and 6 were both new, so nothing had to be looked up and no index was made.
    EXPECT_TRUE(indexes().empty());

    ASSERT_TRUE(CVDBRebuild::rebuildTagDataForMessageDataDictionary(*controller, batch(5, "c")));
    // Id 5 is there already, so replacing it brings these five; the other indexes wait for
    // createDeferredIndexes.
    EXPECT_EQ(indexes(), (std::vector<std::string>{"gmailMsgID_index", "idx_cal_libraryId", "idx_dt_libraryId",
                                                   "idx_kw_libraryId", "idx_pr_libraryId"}));
    using Rows = std::vector<std::vector<std::string>>;
    // The old keyword "a" of row 5 went with the row it belonged to.
    EXPECT_EQ(rows(database_, "select LibraryID, keyword from Keywords order by LibraryID"),
              (Rows{{"5", "c"}, {"6", "b"}}));

    ASSERT_TRUE(CVDBRebuild::createDeferredIndexes(*controller));
    // Fills in the rest, although five of them are there already.
    EXPECT_EQ(indexes().size(), CVDBSchema::indexStatements().size());
}

// Files the listing found are opened by name in their folder, which a reader holds open between
// them: a folder that another takes the place of between two passes is not read through the one held.
TEST_F(RebuildPartsTest, ListedFilesAreOpenedInTheFolderTheirPathNamesAtEachPass) {
    auto project = [](const char* name) { return ns::Dictionary{{"corvaneProject", ns::Value(name)}}; };
    const std::string first = writeMessage("INBOX", {.name = "5.emlx", .plistTags = project("Old")});
    const std::string folder = ns::deletingLastPathComponent(first);
    // A single reader, so that the same one reads in both passes and could still hold the first
    // folder.
    RebuildEngine engine(database_, 0, RebuildEngine::kBatchWriteInterval, 1);
    engine.queueEmlxPaths(emlxFileListInDirectory(mailFolder_));
    engine.start();
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(rows(database_, "select LibraryID, project from Projects"), (Rows{{"5", "Old"}}));

    // A rename keeps the folder itself alive under another name: a reader that still held it open
    // would find the old 5.emlx there and store "Old" again.
    ASSERT_EQ(::rename(folder.c_str(), (home_ + "/moved").c_str()), 0);
    // Makes the folder anew at the old path and confirms that the file's path is the same as
    // before.
    EXPECT_EQ(writeMessage("INBOX", {.name = "5.emlx", .plistTags = project("New")}), first);
    engine.queueEmlxPaths(emlxFileListInDirectory(mailFolder_));
    engine.start();
    // Row 5 was replaced in the second pass, so "New" stands alone.
    EXPECT_EQ(rows(database_, "select LibraryID, project from Projects"), (Rows{{"5", "New"}}));
    EXPECT_EQ(engine.unreadableCount(), 0);
}

TEST_F(RebuildPartsTest, GmailLabelsAreTheKeywordListEntriesWithTheLabelBit) {
    std::string file = ns::appendPathComponent(home_, "keywords.plist");
    auto keyword = [](const char* title, int64_t source) {
        return ns::Value(ns::Dictionary{{"title", ns::Value(title)}, {"source", ns::Value(source)}});
    };
    // The label bit has the value 4: it is set in 4 and in 12 (8 + 4), but not in 17 (16 + 1) or
    // 8. Titles that differ only in case are both kept, and the entry that is not a dictionary is
    // passed over.
    ASSERT_TRUE(ns::writePropertyListFile(
        file, ns::Value(ns::Array{keyword("Work", 4), keyword("Home", 17), keyword("WORK", 12), keyword("Muted", 8),
                                  ns::Value("not a dictionary")})));
    EXPECT_EQ(CVDBRebuild::gmailLabelsFromKeywordFile(file), (std::vector<std::string>{"Work", "WORK"}));
    EXPECT_TRUE(CVDBRebuild::gmailLabelsFromKeywordFile(home_ + "/missing.plist").empty());
}

TEST_F(RebuildPartsTest, AnAttributeValueTheFileSystemRefusesIsSkippedAndLogged) {
    // 200000 bytes are more than the 64 KiB that Linux allows for one attribute value, so the
    // comment cannot be stored, while the small priority can.
    ns::Dictionary tags{{"corvaneAnnotation", ns::Value(std::string(200000, 'n'))}, {"corvanePriority", ns::Value(5)}};
    std::string path = writeMessage("INBOX", {.name = "1.emlx", .messageID = "<one@example.org>", .plistTags = tags});
    ns::SystemLog::clearCaptured();
    RebuildEngine engine(database_, kCVRebuildOptionWriteAttributes);
    engine.queueEmlxPaths({path});
    engine.start();

    // The refused comment does not stop the attribute for the star rating.
    EXPECT_FALSE(ns::getXattr(path, "com.apple.metadata:kMDItemComment").has_value());
    EXPECT_TRUE(ns::getXattr(path, "com.apple.metadata:kMDItemStarRating").has_value());
    auto lines = ns::SystemLog::capturedLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("kMDItemComment") != std::string::npos; }));
    // The message itself is still written, note included.
    EXPECT_EQ(scalar(database_, "select length(notes) from tagdata where LibraryID = 1"), "200000");
}

TEST_F(RebuildPartsTest, CheckpointsThroughTheRebuildFileSystemKeepEveryRow) {
    // Installed before any connection is opened, because SQLite ties a connection to its file
    // system at open.
    ASSERT_TRUE(CVInstallRebuildCheckpointWrites());
    ASSERT_TRUE(CVInstallRebuildCheckpointWrites()) << "installed once";
    auto exec = [](sqlite3* db, const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    };
    sqlite3* writer = nullptr;
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(database_.c_str(), &writer), SQLITE_OK);
    exec(writer,
         "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, text TEXT); "
         "CREATE INDEX t_text ON t (text)");
    // Several commits, a checkpoint while another connection reads an older state, more commits,
    // and the last copy at close: pages copied in runs and singly alike.
    std::size_t expectedLength = 0;
    for (int batch = 0; batch < 6; ++batch) {
        exec(writer, "BEGIN");
        for (int row = 0; row < 500; ++row) {
            // The padding runs from 0 to 299 letters, so rows differ in size; the sum of the
            // lengths is kept to compare with what is read back.
            const std::string text =
                std::to_string(batch * 7919 + row * 31) + std::string(static_cast<std::size_t>(row % 300), 'x');
            expectedLength += text.size();
            exec(writer, "INSERT INTO t (text) VALUES ('" + text + "')");
        }
        exec(writer, "COMMIT");
        if (batch == 2) {
            ASSERT_EQ(sqlite3_open(database_.c_str(), &reader), SQLITE_OK);
            // The SELECT inside BEGIN starts a read transaction, which pins the state this
            // connection sees. The passive checkpoint then has to work around it.
            exec(reader, "BEGIN; SELECT count(*) FROM t");
            exec(writer, "PRAGMA wal_checkpoint(PASSIVE)");
            exec(reader, "COMMIT");
            // Emptying the log needs all readers to be done with it, so the reader commits first.
            exec(writer, "PRAGMA wal_checkpoint(TRUNCATE)");
            // The log is empty now: another connection reads the database file alone.
            sqlite3_stmt* count = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT count(*), sum(length(text)) FROM t", -1, &count, nullptr),
                      SQLITE_OK);
            ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
            // Three batches of 500 rows, numbers 0 to 2, are in by now.
            EXPECT_EQ(sqlite3_column_int64(count, 0), 1500);
            EXPECT_EQ(static_cast<std::size_t>(sqlite3_column_int64(count, 1)), expectedLength);
            sqlite3_finalize(count);
        }
    }
    // Closed first, so that the writer is the last connection: its close copies the rest of the
    // log back and deletes the file.
    sqlite3_close(reader);
    ASSERT_EQ(sqlite3_close(writer), SQLITE_OK);
    EXPECT_FALSE(ns::fileExists(database_ + "-wal")) << "everything copied back at close";
    EXPECT_EQ(scalar(database_, "pragma integrity_check"), "ok");
    EXPECT_EQ(scalar(database_, "select count(*) from t"), "3000");
    EXPECT_EQ(scalar(database_, "select sum(length(text)) from t"), std::to_string(expectedLength));
}

}  // namespace
}  // namespace rebuildtest
