#pragma once
// The file-event service as the system's callers see it, on Linux inotify.
//
// A stream watches folders (and everything below them) and hands batches of changed paths to a
// callback on the run loop it is scheduled on. As with the system's service:
//   - events are collected from the moment the stream starts (no history);
//   - a batch is delivered once `latency` seconds have passed since its first event, so bursts of
//     changes arrive together;
//   - with kFSEventStreamCreateFlagFileEvents the paths are those of the changed files, else the
//     folders that contain them;
//   - with kFSEventStreamCreateFlagIgnoreSelf, changes made by this process are left out. inotify
//     does not say who changed a file, so this process declares its own changes with
//     FSEventsNoteOwnChange(path) right after making them; an event for such a path is dropped
//     while the file is still exactly as this process left it (same inode, same change time).
//
// The stream is read on its run loop's thread at the start of every turn of that loop; a loop
// that waits idle notices events at its next turn. Symbolic links to folders are not followed.
//
// The environment variable CORVANE_FSEVENTS_LATENCY (seconds) replaces the latency of every
// stream of the process: the emulated service's timing, for tests.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/foundation/RunLoop.h"

namespace fsevents {

// Creation flags.
inline constexpr uint32_t kFSEventStreamCreateFlagNone = 0x00;
inline constexpr uint32_t kFSEventStreamCreateFlagUseCFTypes = 0x01;
inline constexpr uint32_t kFSEventStreamCreateFlagNoDefer = 0x02;
inline constexpr uint32_t kFSEventStreamCreateFlagWatchRoot = 0x04;
inline constexpr uint32_t kFSEventStreamCreateFlagIgnoreSelf = 0x08;
inline constexpr uint32_t kFSEventStreamCreateFlagFileEvents = 0x10;
// Not a flag of the system's service: the stream does not ask for attribute changes (extended
// attributes, mode, owner, times) at all. The system leaves this process's own changes out at no
// cost to it; inotify queues an event for each of them and the stream can only drop it once read.
// A client that writes attributes on many files and has no use for attribute changes sets this.
inline constexpr uint32_t kCVFSEventStreamCreateFlagNoAttributeChanges = 0x10000000;

// Event flags of a delivered path.
inline constexpr uint32_t kFSEventStreamEventFlagNone = 0x00;
inline constexpr uint32_t kFSEventStreamEventFlagMustScanSubDirs = 0x01;
inline constexpr uint32_t kFSEventStreamEventFlagRootChanged = 0x20;
inline constexpr uint32_t kFSEventStreamEventFlagItemCreated = 0x100;
inline constexpr uint32_t kFSEventStreamEventFlagItemRemoved = 0x200;
inline constexpr uint32_t kFSEventStreamEventFlagItemInodeMetaMod = 0x400;
inline constexpr uint32_t kFSEventStreamEventFlagItemRenamed = 0x800;
inline constexpr uint32_t kFSEventStreamEventFlagItemModified = 0x1000;
inline constexpr uint32_t kFSEventStreamEventFlagItemXattrMod = 0x8000;
inline constexpr uint32_t kFSEventStreamEventFlagItemIsFile = 0x10000;
inline constexpr uint32_t kFSEventStreamEventFlagItemIsDir = 0x20000;
inline constexpr uint32_t kFSEventStreamEventFlagItemIsSymlink = 0x40000;

// "Since now": only events that happen after the stream starts.
inline constexpr uint64_t kFSEventStreamEventIdSinceNow = 0xFFFFFFFFFFFFFFFFULL;

class FSEventStream;

// One delivery: the paths in event order and their flags (same length).
using FSEventStreamCallback = std::function<void(FSEventStream& stream, const std::vector<std::string>& paths,
                                                 const std::vector<uint32_t>& flags)>;

class FSEventStream {
public:
    // A stream over the given folders; null when no path was given or the service is unavailable.
    // Only kFSEventStreamEventIdSinceNow is supported as sinceWhen.
    static std::shared_ptr<FSEventStream> create(FSEventStreamCallback callback, std::vector<std::string> paths,
                                                 uint64_t sinceWhen, double latency, uint32_t flags);
    ~FSEventStream();
    FSEventStream(const FSEventStream&) = delete;
    FSEventStream& operator=(const FSEventStream&) = delete;

    // Deliveries run on this loop's thread from now on.
    void scheduleWithRunLoop(ns::RunLoop& loop);
    void unscheduleFromRunLoop();
    // Starts watching. False when the stream is not scheduled or a watched path cannot be watched.
    bool start();
    // The descriptor the kernel's events arrive on while started (-1 otherwise): readable when a turn
    // of the loop has events to read, for an owner that waits on it instead of turning on a timer.
    int descriptor() const;
    // Starts watching the given folders themselves only, for a caller that walks the tree below
    // them anyway: it adds each folder with watchFolder() before it lists it (one walk instead of
    // two), so that whatever is made there after its listing is reported. Folders made later in a
    // watched folder are watched by the stream itself, as with start().
    bool startWatchingRootsOnly();
    // Watches one more folder (not what is below it), identified by its device and inode as the
    // caller's look found it; a folder watched already is not watched again, nor one that is gone
    // by now. False when the stream is not started or the folder cannot be watched.
    bool watchFolder(const std::string& folder, std::pair<dev_t, ino_t> identity);
    // Stops watching; undelivered events are dropped. start() may be called again.
    void stop();
    // Stops and unschedules for good.
    void invalidate();
    // Reads what the kernel has reported so far and delivers every pending event now, whatever the
    // latency, on the calling thread.
    void flushSync();

    const std::vector<std::string>& pathsBeingWatched() const { return paths_; }
    double latency() const { return latency_; }
    uint32_t flags() const { return flags_; }

    struct Impl;

private:
    FSEventStream() = default;
    bool startWatching(bool wholeTree);
    void turn();
    void deliver();

    std::vector<std::string> paths_;
    double latency_ = 0;
    uint32_t flags_ = 0;
    FSEventStreamCallback callback_;
    std::unique_ptr<Impl> impl_;
};

// Declares that this process is about to change the item at path: its events are left out until
// FSEventsNoteOwnChange(path) ends the change, also those a stream on another thread reads while
// the change is under way.
void FSEventsNoteOwnChangeBegins(const std::string& path);
// Declares that this process has just changed the item at path (see IgnoreSelf above). The note
// is kept only until every started stream that leaves own changes out has read past it, and not
// at all while there is no such stream.
void FSEventsNoteOwnChange(const std::string& path);
// How many such notes the process holds now.
std::size_t FSEventsOwnChangesHeld();

}  // namespace fsevents
