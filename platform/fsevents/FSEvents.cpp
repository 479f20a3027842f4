#include "platform/fsevents/FSEvents.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace fsevents {

namespace {

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DONT_FOLLOW;

struct Fingerprint {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t changeSeconds = 0;
    int64_t changeNanoseconds = 0;
    bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprintOf(const struct stat& info) {
    return Fingerprint{info.st_dev, info.st_ino, static_cast<int64_t>(info.st_ctim.tv_sec),
                       static_cast<int64_t>(info.st_ctim.tv_nsec)};
}

std::optional<Fingerprint> fingerprintOf(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return std::nullopt;
    return fingerprintOf(info);
}

// This process's own changes, kept only until every stream that leaves them out has read past
// them: a process that writes attributes on a million files must not hold a million notes. The
// notes are kept in shards by path, each with its own lock: threads noting changes of different
// files at once (a pool writing attributes) seldom wait for each other or for a stream's reading,
// and each wait is a system call.
struct OwnChanges {
    struct Note {
        std::optional<Fingerprint> fingerprint;  // none while the change is being made
        uint64_t serial = 0;
    };
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, Note> byPath;
    };
    static constexpr std::size_t kShards = 16;
    std::array<Shard, kShards> shards;
    // Taken under the lock of the shard that gets the note, so a shard's notes and their serials
    // change together.
    std::atomic<uint64_t> nextSerial{1};

    std::mutex readersMutex;  // guards readBelow and prunedBelow
    // Each started stream that leaves own changes out: the serial below which it has read every
    // event of the notes (a note follows its change, so a read begun after the note sees them).
    std::unordered_map<const void*, uint64_t> readBelow;
    std::atomic<bool> anyReader{false};  // readBelow is not empty
    uint64_t prunedBelow = 0;

    Shard& shardOf(const std::string& path) { return shards[std::hash<std::string>{}(path) % kShards]; }

    // The caller holds readersMutex.
    void prune() {
        if (readBelow.empty()) {
            for (Shard& shard : shards) {
                std::lock_guard lock(shard.mutex);
                shard.byPath.clear();
            }
            return;
        }
        uint64_t below = UINT64_MAX;
        for (const auto& [stream, serial] : readBelow) below = std::min(below, serial);
        if (below <= prunedBelow) return;
        prunedBelow = below;
        for (Shard& shard : shards) {
            std::lock_guard lock(shard.mutex);
            std::erase_if(shard.byPath, [below](const auto& entry) {
                return entry.second.fingerprint && entry.second.serial < below;
            });
        }
    }
};

OwnChanges& ownChanges() {
    static OwnChanges* changes = new OwnChanges;
    return *changes;
}

// Whether the item is still exactly as this process last declared it, or is being changed by it
// right now. The item is looked at outside the lock, and only for a note with a fingerprint:
// threads that note their changes meanwhile need not wait for that look.
bool isOwnChange(const std::string& path) {
    OwnChanges::Shard& shard = ownChanges().shardOf(path);
    std::optional<Fingerprint> noted;
    {
        std::lock_guard lock(shard.mutex);
        auto found = shard.byPath.find(path);
        if (found == shard.byPath.end()) return false;
        if (!found->second.fingerprint) return true;  // this process is changing it right now
        noted = found->second.fingerprint;
    }
    const std::optional<Fingerprint> now = fingerprintOf(path);
    std::lock_guard lock(shard.mutex);
    auto found = shard.byPath.find(path);
    if (found == shard.byPath.end()) return false;
    // A change begun or noted during the look is judged by the note as it is now.
    if (!found->second.fingerprint) return true;
    if (now && *now == *found->second.fingerprint) return true;
    if (found->second.fingerprint == noted) shard.byPath.erase(found);
    return false;
}

void ownChangesReaderStarted(const void* stream) {
    OwnChanges& changes = ownChanges();
    std::lock_guard lock(changes.readersMutex);
    changes.readBelow[stream] = changes.nextSerial.load();
    changes.anyReader = true;
}

void ownChangesReaderStopped(const void* stream) {
    OwnChanges& changes = ownChanges();
    std::lock_guard lock(changes.readersMutex);
    if (changes.readBelow.erase(stream) == 0) return;
    changes.anyReader = !changes.readBelow.empty();
    changes.prunedBelow = 0;  // the lowest reader may be gone
    changes.prune();
}

uint64_t ownChangesSerialNow() { return ownChanges().nextSerial.load(); }

void ownChangesReadBelow(const void* stream, uint64_t serial) {
    OwnChanges& changes = ownChanges();
    std::lock_guard lock(changes.readersMutex);
    auto reader = changes.readBelow.find(stream);
    if (reader == changes.readBelow.end()) return;
    reader->second = serial;
    changes.prune();
}

std::optional<double> latencyOverride() {
    const char* text = std::getenv("CORVANE_FSEVENTS_LATENCY");
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || value < 0) return std::nullopt;
    return value;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (name.empty()) return folder;
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace

struct FSEventStream::Impl {
    int fd = -1;
    uint32_t watchMask = kWatchMask;
    struct Folder {
        std::string path;
        std::pair<dev_t, ino_t> identity;
    };
    std::unordered_map<int, Folder> folderByWatch;
    std::set<std::pair<dev_t, ino_t>> watchedFolders;
    ns::RunLoop* loop = nullptr;
    uint64_t observer = 0;
    bool started = false;
    // The batch being collected: paths in first-event order with their merged flags.
    std::vector<std::string> pendingPaths;
    std::map<std::string, uint32_t> pendingFlags;
    std::chrono::steady_clock::time_point firstPending;
    ns::TimerHandle deliveryTimer;

    void closeWatches() {
        if (fd >= 0) close(fd);
        fd = -1;
        folderByWatch.clear();
        watchedFolders.clear();
    }
};

std::shared_ptr<FSEventStream> FSEventStream::create(FSEventStreamCallback callback, std::vector<std::string> paths,
                                                     uint64_t sinceWhen, double latency, uint32_t flags) {
    if (paths.empty() || !callback || sinceWhen != kFSEventStreamEventIdSinceNow) return nullptr;
    std::shared_ptr<FSEventStream> stream(new FSEventStream());
    stream->paths_ = std::move(paths);
    stream->latency_ = latencyOverride().value_or(latency < 0 ? 0 : latency);
    stream->flags_ = flags;
    stream->callback_ = std::move(callback);
    stream->impl_ = std::make_unique<Impl>();
    if (flags & kCVFSEventStreamCreateFlagNoAttributeChanges) stream->impl_->watchMask &= ~IN_ATTRIB;
    return stream;
}

FSEventStream::~FSEventStream() { invalidate(); }

void FSEventStream::scheduleWithRunLoop(ns::RunLoop& loop) {
    if (impl_->loop) return;
    impl_->loop = &loop;
    impl_->observer = loop.addTurnObserver([this] { turn(); });
}

void FSEventStream::unscheduleFromRunLoop() {
    if (!impl_->loop) return;
    impl_->loop->removeTurnObserver(impl_->observer);
    impl_->deliveryTimer.invalidate();
    impl_->loop = nullptr;
}

namespace {

// Adds a watch on the folder alone; true also when it is watched already.
bool watchOne(FSEventStream::Impl& impl, const std::string& folder, std::pair<dev_t, ino_t> identity) {
    if (!impl.watchedFolders.insert(identity).second) return true;
    const int watch = inotify_add_watch(impl.fd, folder.c_str(), impl.watchMask | IN_ONLYDIR);
    if (watch < 0) {
        impl.watchedFolders.erase(identity);
        return false;
    }
    impl.folderByWatch[watch] = {folder, identity};
    return true;
}

// Adds a watch on folder and every folder below it (never through symbolic links). With `found`,
// the items already inside are reported there: they may have been made before their folder was
// watched.
bool watchTree(FSEventStream::Impl& impl, const std::string& folder,
               std::vector<std::pair<std::string, uint32_t>>* found) {
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (impl.watchedFolders.count({info.st_dev, info.st_ino})) return true;
    if (!watchOne(impl, folder, {info.st_dev, info.st_ino})) return false;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return true;
    std::vector<std::string> subfolders;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = joinPath(folder, name);
        // The listing tells the kind on most file systems: a folder of a million messages is not
        // looked at file by file.
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat item;
            if (lstat(path.c_str(), &item) != 0) continue;
            type = S_ISDIR(item.st_mode) ? DT_DIR : S_ISLNK(item.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_DIR) {
            subfolders.push_back(path);
            if (found) found->push_back({path, kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemIsDir});
        } else if (found) {
            uint32_t kind = type == DT_LNK ? kFSEventStreamEventFlagItemIsSymlink : kFSEventStreamEventFlagItemIsFile;
            found->push_back({path, kFSEventStreamEventFlagItemCreated | kind});
        }
    }
    closedir(dir);
    for (const std::string& sub : subfolders) watchTree(impl, sub, found);
    return true;
}

}  // namespace

bool FSEventStream::start() { return startWatching(true); }

int FSEventStream::descriptor() const { return impl_ && impl_->started ? impl_->fd : -1; }

bool FSEventStream::startWatchingRootsOnly() { return startWatching(false); }

bool FSEventStream::startWatching(bool wholeTree) {
    if (!impl_->loop) return false;
    if (impl_->started) return true;
    impl_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl_->fd < 0) return false;
    for (const std::string& path : paths_) {
        struct stat info;
        const bool watched = wholeTree ? watchTree(*impl_, path, nullptr)
                                       : lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                                             watchOne(*impl_, path, {info.st_dev, info.st_ino});
        if (!watched) {
            impl_->closeWatches();
            return false;
        }
    }
    impl_->started = true;
    if (flags_ & kFSEventStreamCreateFlagIgnoreSelf) ownChangesReaderStarted(impl_.get());
    return true;
}

bool FSEventStream::watchFolder(const std::string& folder, std::pair<dev_t, ino_t> identity) {
    if (!impl_->started || impl_->fd < 0) return false;
    // A folder removed since the caller's look has nothing left to watch.
    return watchOne(*impl_, folder, identity) || errno == ENOENT || errno == ENOTDIR;
}

void FSEventStream::stop() {
    if (!impl_) return;
    impl_->started = false;
    ownChangesReaderStopped(impl_.get());
    impl_->deliveryTimer.invalidate();
    impl_->pendingPaths.clear();
    impl_->pendingFlags.clear();
    impl_->closeWatches();
}

void FSEventStream::invalidate() {
    if (!impl_) return;
    stop();
    unscheduleFromRunLoop();
}

void FSEventStream::flushSync() {
    if (!impl_->started) return;
    double kept = latency_;
    latency_ = 0;
    turn();
    latency_ = kept;
    deliver();
}

// Reads what the kernel reported since the last turn into the batch; delivers the batch once its
// latency has passed (at once without latency, else from a timer on the loop).
void FSEventStream::turn() {
    Impl& impl = *impl_;
    if (!impl.started || impl.fd < 0) return;

    // Every note made before this read has its events in what the read finds.
    const uint64_t notedBefore = ownChangesSerialNow();
    std::vector<std::pair<std::string, uint32_t>> events;
    alignas(struct inotify_event) char buffer[64 * 1024];
    while (true) {
        ssize_t length = read(impl.fd, buffer, sizeof buffer);
        if (length <= 0) break;
        for (char* p = buffer; p < buffer + length;) {
            auto* event = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                for (const std::string& root : paths_) events.push_back({root, kFSEventStreamEventFlagMustScanSubDirs});
                continue;
            }
            if (event->mask & IN_IGNORED) {
                // The folder is gone: forget it, so a folder made later on the same inode is watched again.
                auto gone = impl.folderByWatch.find(event->wd);
                if (gone != impl.folderByWatch.end()) {
                    impl.watchedFolders.erase(gone->second.identity);
                    impl.folderByWatch.erase(gone);
                }
                continue;
            }
            auto folder = impl.folderByWatch.find(event->wd);
            if (folder == impl.folderByWatch.end()) continue;
            std::string path = joinPath(folder->second.path, event->len ? std::string(event->name) : std::string());
            uint32_t flags =
                (event->mask & IN_ISDIR) ? kFSEventStreamEventFlagItemIsDir : kFSEventStreamEventFlagItemIsFile;
            if (event->mask & IN_CREATE) flags |= kFSEventStreamEventFlagItemCreated;
            if (event->mask & IN_DELETE) flags |= kFSEventStreamEventFlagItemRemoved;
            if (event->mask & (IN_MOVED_FROM | IN_MOVED_TO)) flags |= kFSEventStreamEventFlagItemRenamed;
            if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= kFSEventStreamEventFlagItemModified;
            if (event->mask & IN_ATTRIB)
                flags |= kFSEventStreamEventFlagItemXattrMod | kFSEventStreamEventFlagItemInodeMetaMod;
            events.push_back({path, flags});
            if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) watchTree(impl, path, &events);
        }
        // A read that left room for one more event of any size found the queue empty: what was
        // queued before the turn has been read. Events that came meanwhile wait for the next turn,
        // rather than this loop chasing threads that keep changing files with one read each.
        if (static_cast<std::size_t>(length) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer) break;
    }

    // One look per path and read: a file whose attributes this process wrote one by one reports
    // each write, and every one of those reports is judged alike.
    std::unordered_map<std::string, bool> ownVerdicts;
    auto ownChange = [&](const std::string& path) {
        auto [verdict, added] = ownVerdicts.emplace(path, false);
        if (added) verdict->second = isOwnChange(path);
        return verdict->second;
    };
    for (auto& [path, flags] : events) {
        if ((flags_ & kFSEventStreamCreateFlagIgnoreSelf) && !(flags & kFSEventStreamEventFlagItemRemoved) &&
            ownChange(path))
            continue;
        std::string reported = path;
        if (!(flags_ & kFSEventStreamCreateFlagFileEvents) && !(flags & kFSEventStreamEventFlagMustScanSubDirs)) {
            reported = (flags & kFSEventStreamEventFlagItemIsDir) ? path : path.substr(0, path.rfind('/'));
            flags = kFSEventStreamEventFlagNone;
        }
        if (impl.pendingPaths.empty()) impl.firstPending = std::chrono::steady_clock::now();
        auto [slot, added] = impl.pendingFlags.emplace(reported, flags);
        if (added)
            impl.pendingPaths.push_back(reported);
        else
            slot->second |= flags;
    }

    if (flags_ & kFSEventStreamCreateFlagIgnoreSelf) ownChangesReadBelow(impl_.get(), notedBefore);

    if (impl.pendingPaths.empty()) return;
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - impl.firstPending).count();
    if (latency_ <= 0 || waited >= latency_) {
        deliver();
    } else if (!impl.deliveryTimer.isValid() && impl.loop) {
        impl.deliveryTimer = impl.loop->addTimer(latency_ - waited, false, [this] { deliver(); });
    }
}

void FSEventStream::deliver() {
    Impl& impl = *impl_;
    impl.deliveryTimer.invalidate();
    if (impl.pendingPaths.empty()) return;
    std::vector<std::string> paths;
    paths.swap(impl.pendingPaths);
    std::vector<uint32_t> flags;
    flags.reserve(paths.size());
    for (const std::string& path : paths) flags.push_back(impl.pendingFlags[path]);
    impl.pendingFlags.clear();
    callback_(*this, paths, flags);
}

void FSEventsNoteOwnChangeBegins(const std::string& path) {
    OwnChanges& changes = ownChanges();
    if (!changes.anyReader) return;
    OwnChanges::Shard& shard = changes.shardOf(path);
    std::lock_guard lock(shard.mutex);
    shard.byPath[path] = {std::nullopt, changes.nextSerial++};
}

namespace {

void noteOwnChange(const std::string& path, std::optional<Fingerprint> now) {
    OwnChanges& changes = ownChanges();
    OwnChanges::Shard& shard = changes.shardOf(path);
    std::lock_guard lock(shard.mutex);
    // Without a stream that leaves own changes out, no one would ever look at the note.
    if (now && changes.anyReader)
        shard.byPath[path] = {*now, changes.nextSerial++};
    else
        shard.byPath.erase(path);
}

}  // namespace

void FSEventsNoteOwnChange(const std::string& path) { noteOwnChange(path, fingerprintOf(path)); }

std::size_t FSEventsOwnChangesHeld() {
    std::size_t held = 0;
    for (OwnChanges::Shard& shard : ownChanges().shards) {
        std::lock_guard lock(shard.mutex);
        held += shard.byPath.size();
    }
    return held;
}

}  // namespace fsevents
