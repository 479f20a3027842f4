// The inotify file-event stream, driven by turning the main run loop: what the kernel reported
// before a turn is read at that turn.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/fsevents/FSEvents.h"

namespace {

using namespace fsevents;

// Each test starts with a folder "a" holding old.emlx, both made before there is a stream. The
// stream's callback gathers what it is told in seen_ and deliveries_, which the tests read after
// turning the main run loop.
class FSEventStreamTest : public ::testing::Test {
public:
    void SetUp() override {
        // Cleared so that the latency is the one each test passes.
        unsetenv("CORVANE_FSEVENTS_LATENCY");
        ns::Thread::markMainThread();
        // Reports are matched as text against root_ plus a name, so links in the temporary
        // folder's own path are resolved first; a report with the resolved path would not equal an
        // unresolved one.
        root_ = ns::resolveSymlinks(ns::makeTemporaryDirectory("cvfsevents-"));
        ASSERT_TRUE(ns::createDirectory(root_ + "/a", true));
        ASSERT_TRUE(ns::writeFileAtomically(root_ + "/a/old.emlx", "x"));
    }
    void TearDown() override {
        // The callback captures this fixture, so the stream is stopped before the fixture goes
        // away. Tests that have already invalidated their stream come through here a second time.
        if (stream_) stream_->invalidate();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void startStream(double latency, uint32_t flags) {
        stream_ = FSEventStream::create(
            [this](FSEventStream&, const std::vector<std::string>& paths, const std::vector<uint32_t>& flags) {
                ++deliveries_;
                // Flags of one path are joined over all deliveries, so a test can look for one bit
                // however the events were split or merged.
                for (size_t i = 0; i < paths.size(); ++i) seen_[paths[i]] |= flags[i];
            },
            {root_}, kFSEventStreamEventIdSinceNow, latency, flags);
        ASSERT_TRUE(stream_);
        // Scheduling comes before start, which answers false for a stream without a run loop.
        stream_->scheduleWithRunLoop(ns::RunLoop::main());
        ASSERT_TRUE(stream_->start());
    }

    std::string root_;
    std::shared_ptr<FSEventStream> stream_;
    std::map<std::string, uint32_t> seen_;
    int deliveries_ = 0;
};

constexpr uint32_t kToolFlags =
    kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagIgnoreSelf | kFSEventStreamCreateFlagFileEvents;

TEST_F(FSEventStreamTest, ReportsFilesMadeChangedAndRemovedAnywhereBelowTheRoot) {
    startStream(0, kToolFlags);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(deliveries_, 0);  // no history

    ASSERT_TRUE(ns::writeFileAtomically(root_ + "/a/new.emlx", "x"));
    ASSERT_TRUE(ns::removeItem(root_ + "/a/old.emlx"));
    // A folder made after the start, with a file made before the stream could watch it.
    ASSERT_TRUE(ns::createDirectory(root_ + "/b/c", true));
    ASSERT_TRUE(ns::writeFileAtomically(root_ + "/b/c/deep.emlx", "x"));
    ns::RunLoop::main().runUntilIdle();

    // Everything changed before the turn comes in a single callback, so the count is 1 although
    // several paths are in it.
    EXPECT_EQ(deliveries_, 1);
    EXPECT_TRUE(seen_[root_ + "/a/new.emlx"] & kFSEventStreamEventFlagItemIsFile);
    EXPECT_TRUE(seen_[root_ + "/a/old.emlx"] & kFSEventStreamEventFlagItemRemoved);
    EXPECT_TRUE(seen_[root_ + "/b/c/deep.emlx"] & kFSEventStreamEventFlagItemCreated);
    EXPECT_TRUE(seen_[root_ + "/b"] & kFSEventStreamEventFlagItemIsDir);

    // The new folder is watched from now on.
    seen_.clear();
    ASSERT_TRUE(ns::writeFileAtomically(root_ + "/b/c/later.emlx", "x"));
    ns::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(seen_.count(root_ + "/b/c/later.emlx"));
}

TEST_F(FSEventStreamTest, OwnDeclaredChangesAreLeftOutOnlyWithIgnoreSelf) {
    struct Case {
        uint32_t flags;
        bool reported;
    };
    // One file serves both rounds. The first ignores declared changes and expects silence; the
    // second leaves IgnoreSelf out, so the same declared change must show up.
    for (const Case& c : {Case{kToolFlags, false}, Case{kFSEventStreamCreateFlagFileEvents, true}}) {
        SCOPED_TRACE(c.flags);
        seen_.clear();
        startStream(0, c.flags);
        std::string path = root_ + "/a/old.emlx";
        ASSERT_TRUE(ns::setXattr(path, "com.example.mine", "1"));
        // Declared after the change but before the turn: the kernel has the event queued by now,
        // and the stream has not read it yet.
        FSEventsNoteOwnChange(path);
        ns::RunLoop::main().runUntilIdle();
        // count() leaves the map alone, whereas seen_[path] would add an entry with flags 0.
        EXPECT_EQ(seen_.count(path) == 1, c.reported);

        // A change by someone else after ours is reported.
        ASSERT_TRUE(ns::setXattr(path, "com.example.theirs", "2"));
        ns::RunLoop::main().runUntilIdle();
        EXPECT_TRUE(seen_[path] & kFSEventStreamEventFlagItemXattrMod);
        // Ends this round's stream before the next round makes its own, so that one stream at a
        // time fills seen_.
        stream_->invalidate();
    }
}

TEST_F(FSEventStreamTest, OwnChangeNotesLastOnlyUntilTheStreamHasReadPastThem) {
    std::vector<std::string> paths;
    for (int i = 0; i < 50; ++i) {
        paths.push_back(root_ + "/a/" + std::to_string(i) + ".emlx");
        ASSERT_TRUE(ns::writeFileAtomically(paths.back(), "x"));
    }
    FSEventsNoteOwnChange(paths[0]);
    EXPECT_EQ(FSEventsOwnChangesHeld(), 0u) << "no stream would ever look at it";

    startStream(0, kToolFlags);
    for (const std::string& path : paths) {
        ASSERT_TRUE(ns::setXattr(path, "com.example.mine", "1"));
        // Change and note alternate without a turn, so all 50 notes are held together; one turn
        // then reads past the 50 events and brings the number to 0.
        FSEventsNoteOwnChange(path);
    }
    EXPECT_EQ(FSEventsOwnChangesHeld(), paths.size());
    ns::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(FSEventsOwnChangesHeld(), 0u);

    // A change read while it is still being made is left out too.
    FSEventsNoteOwnChangeBegins(paths[5]);
    ASSERT_TRUE(ns::setXattr(paths[5], "com.example.mine", "2"));
    ns::RunLoop::main().runUntilIdle();
    FSEventsNoteOwnChange(paths[5]);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(FSEventsOwnChangesHeld(), 0u);

    // The next change of one of them is someone else's, and is reported.
    ASSERT_TRUE(ns::setXattr(paths[7], "com.example.theirs", "2"));
    ns::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(seen_[paths[7]] & kFSEventStreamEventFlagItemXattrMod);
    stream_->invalidate();
    // With the stream invalidated no reader is left, so this note is dropped at once, like the one
    // made before the start.
    FSEventsNoteOwnChange(paths[8]);
    EXPECT_EQ(FSEventsOwnChangesHeld(), 0u);
}

TEST_F(FSEventStreamTest, LatencyHoldsEventsUntilAFlush) {
    // An hour is far longer than the test runs, so the turn alone cannot deliver the event by its
    // latency running out.
    startStream(3600, kToolFlags);
    ASSERT_TRUE(ns::writeFileAtomically(root_ + "/a/new.emlx", "x"));
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(deliveries_, 0);
    // The delivery happens inside this call, with no further turn of the run loop.
    stream_->flushSync();
    EXPECT_EQ(deliveries_, 1);
    EXPECT_TRUE(seen_.count(root_ + "/a/new.emlx"));
}

TEST_F(FSEventStreamTest, WithoutFileEventsTheFolderIsReported) {
    startStream(0, kFSEventStreamCreateFlagNone);
    ASSERT_TRUE(ns::writeFileAtomically(root_ + "/a/one.emlx", "x"));
    ASSERT_TRUE(ns::writeFileAtomically(root_ + "/a/two.emlx", "x"));
    ns::RunLoop::main().runUntilIdle();
    // Without the file-events flag both new files fold into one entry, that of the folder they lie
    // in.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_.begin()->first, root_ + "/a");
}

TEST_F(FSEventStreamTest, ARootsOnlyStreamWatchesTheFoldersItIsGiven) {
    // Built by hand because startStream calls start(), and this test needs
    // startWatchingRootsOnly() in its place.
    stream_ = FSEventStream::create(
        [this](FSEventStream&, const std::vector<std::string>& paths, const std::vector<uint32_t>& flags) {
            for (size_t i = 0; i < paths.size(); ++i) seen_[paths[i]] |= flags[i];
        },
        {root_}, kFSEventStreamEventIdSinceNow, 0, kToolFlags);
    ASSERT_TRUE(stream_);
    // Device and inode number say which folder is meant, beside its path.
    struct stat info;
    ASSERT_EQ(::stat((root_ + "/a").c_str(), &info), 0);
    EXPECT_FALSE(stream_->watchFolder(root_ + "/a", {info.st_dev, info.st_ino})) << "not started";
    stream_->scheduleWithRunLoop(ns::RunLoop::main());
    ASSERT_TRUE(stream_->startWatchingRootsOnly());

    // The root is watched, the folder below it not until it is handed over.
    ASSERT_TRUE(ns::writeFileAtomically(root_ + "/top.emlx", "x"));
    ASSERT_TRUE(ns::writeFileAtomically(root_ + "/a/unwatched.emlx", "x"));
    // This turn comes before "a" is handed over, so the file written there earlier is not reported
    // later either.
    ns::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(seen_.count(root_ + "/top.emlx"));
    EXPECT_FALSE(seen_.count(root_ + "/a/unwatched.emlx"));

    // Handing over a folder that is already watched is allowed and answers true again.
    for (int twice = 0; twice < 2; ++twice) EXPECT_TRUE(stream_->watchFolder(root_ + "/a", {info.st_dev, info.st_ino}));
    // A folder that is gone by the time it is handed over counts as success, because no event can
    // come from it. The changed inode number only makes the identity differ from that of "a".
    EXPECT_TRUE(stream_->watchFolder(root_ + "/gone", {info.st_dev, info.st_ino + 1})) << "nothing left to watch";
    ASSERT_TRUE(ns::writeFileAtomically(root_ + "/a/watched.emlx", "x"));
    // A folder made in a watched folder is watched by the stream itself.
    ASSERT_TRUE(ns::createDirectory(root_ + "/a/b", true));
    ASSERT_TRUE(ns::writeFileAtomically(root_ + "/a/b/deep.emlx", "x"));
    ns::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(seen_.count(root_ + "/a/watched.emlx"));
    EXPECT_TRUE(seen_.count(root_ + "/a/b/deep.emlx"));
}

TEST_F(FSEventStreamTest, AStreamNeedsPathsAndARunLoop) {
    // An empty list of paths gives no stream at all, while a missing root, further down, is
    // noticed only by start().
    EXPECT_FALSE(FSEventStream::create([](FSEventStream&, const auto&, const auto&) {}, {},
                                       kFSEventStreamEventIdSinceNow, 1, 0));
    auto unscheduled = FSEventStream::create([](FSEventStream&, const auto&, const auto&) {}, {root_},
                                             kFSEventStreamEventIdSinceNow, 1, 0);
    ASSERT_TRUE(unscheduled);
    EXPECT_FALSE(unscheduled->start());
    auto missing = FSEventStream::create([](FSEventStream&, const auto&, const auto&) {}, {root_ + "/missing"},
                                         kFSEventStreamEventIdSinceNow, 1, 0);
    missing->scheduleWithRunLoop(ns::RunLoop::main());
    EXPECT_FALSE(missing->start());
}

}  // namespace

TEST_F(FSEventStreamTest, AStreamWithoutAttributeChangesReportsWhatFilesHold) {
    startStream(0, kToolFlags | kCVFSEventStreamCreateFlagNoAttributeChanges);
    const std::string path = root_ + "/a/old.emlx";
    const std::string touched = root_ + "/a/touched.emlx";
    ASSERT_TRUE(ns::writeFileAtomically(touched, "x"));
    // The making of touched.emlx is read and forgotten first, so an entry for it after this point
    // could only come from the attribute, mode and time changes.
    ns::RunLoop::main().runUntilIdle();
    seen_.clear();

    // Someone else's attribute, mode and time changes; then contents, whose reports come after
    // any of theirs would.
    ASSERT_TRUE(ns::setXattr(touched, "com.example.theirs", "1"));
    ASSERT_EQ(::chmod(touched.c_str(), 0600), 0);
    // A null times pointer sets both file times to now.
    ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), nullptr, 0), 0);
    // The temporary stream closes at the end of the statement, so the text has reached the file
    // before the run loop turns.
    std::ofstream(path, std::ios::app) << "more";
    ASSERT_TRUE(ns::writeFileAtomically(root_ + "/a/new.emlx", "x"));
    ns::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(seen_[path] & kFSEventStreamEventFlagItemModified);
    EXPECT_TRUE(seen_.count(root_ + "/a/new.emlx"));
    EXPECT_FALSE(seen_.count(touched));
}
