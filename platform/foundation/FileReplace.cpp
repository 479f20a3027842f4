#include "platform/foundation/FileReplace.h"

#include "platform/foundation/BackgroundClose.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Thread.h"

namespace ns {

namespace {

bool failed(Error* error, int code, const std::string& what) {
    return setError(error, kPOSIXErrorDomain, code, what + ": " + std::strerror(code));
}

// The process's umask, read without changing it (umask() would race with other threads' creations).
mode_t currentUmask() {
    if (auto status = readFile("/proc/self/status")) {
        size_t at = status->find("Umask:");
        if (at != std::string::npos) return static_cast<mode_t>(std::strtoul(status->c_str() + at + 6, nullptr, 8));
    }
    return 022;
}

bool writeAll(int fd, std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes bytes at offset from the start of the file, wherever fd's own offset stands.
bool writeAllAt(int fd, std::string_view bytes, off_t offset) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Hands each "user." attribute that list and get read (from a path or an open file) to take(name,
// value); a source without attributes (or without a file) has none. False when take fails.
template <typename List, typename Get, typename Take>
bool forEachAttribute(List list, Get get, Take take) {
    // Most files' names and values fit these: one call each, and nothing allocated or cleared.
    char firstNames[1024];
    std::string moreNames;
    const char* names = firstNames;
    ssize_t namesLength = list(firstNames, sizeof firstNames);
    while (namesLength < 0) {
        if (errno != ERANGE) return errno == ENOENT;
        const ssize_t size = list(nullptr, 0);  // grew past the buffer
        if (size <= 0) return size == 0 || errno == ENOENT;
        moreNames.assign(static_cast<size_t>(size), '\0');
        names = moreNames.data();
        namesLength = list(moreNames.data(), moreNames.size());
    }
    char firstValue[4096];
    std::string moreValue;
    for (size_t at = 0; at < static_cast<size_t>(namesLength);) {
        const char* name = names + at;
        at += std::strlen(name) + 1;
        if (std::strncmp(name, "user.", 5) != 0) continue;
        const char* value = firstValue;
        ssize_t got = get(name, firstValue, sizeof firstValue);
        while (got < 0 && errno == ERANGE) {
            const ssize_t size = get(name, nullptr, 0);  // larger than the buffer
            if (size < 0) break;
            moreValue.assign(static_cast<size_t>(size), '\0');
            value = moreValue.data();
            got = get(name, moreValue.data(), moreValue.size());
        }
        if (got < 0) continue;  // removed meanwhile (by another process)
        if (!take(name, std::string_view(value, static_cast<size_t>(got)))) return false;
    }
    return true;
}

// Gives the open file fd the attributes read through list and get: copied as they are, or, where
// the options give the final ones, those.
template <typename List, typename Get>
bool giveAttributesWith(List list, Get get, int fd, const ReplaceOptions& options) {
    if (!options.finalAttributes)
        return forEachAttribute(list, get, [fd](const char* name, std::string_view value) {
            return ::fsetxattr(fd, name, value.data(), value.size(), 0) == 0;
        });
    FileAttributes attributes;
    if (!forEachAttribute(list, get, [&attributes](const char* name, std::string_view value) {
            attributes.insert_or_assign(std::string(name + 5), std::string(value));
            return true;
        }))
        return false;
    options.finalAttributes(attributes);
    std::string key;
    for (const auto& [name, value] : attributes) {
        key.assign("user.").append(name);
        if (::fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    return true;
}

// The attributes of the file at path (none when there is none) to the open file fd, as the options
// ask (keepAttributes, finalAttributes).
bool giveAttributes(const std::string& path, int fd, const ReplaceOptions& options) {
    return giveAttributesWith(
        [&](char* list, size_t size) { return ::listxattr(path.c_str(), list, size); },
        [&](const char* name, void* value, size_t size) { return ::getxattr(path.c_str(), name, value, size); }, fd,
        options);
}

bool giveAttributes(int from, int fd, const ReplaceOptions& options) {
    return giveAttributesWith(
        [&](char* list, size_t size) { return ::flistxattr(from, list, size); },
        [&](const char* name, void* value, size_t size) { return ::fgetxattr(from, name, value, size); }, fd, options);
}

// No file to take attributes from: only final attributes, where given, are written.
bool giveAttributesOfNoFile(int fd, const ReplaceOptions& options) {
    return giveAttributesWith([](char*, size_t) -> ssize_t { return 0; },
                              [](const char*, void*, size_t) -> ssize_t { return -1; }, fd, options);
}

// Gives the temporary file fd the mode its replacement of path keeps: the replaced file's bits where
// asked, else the options' mode for a new file (with ownMode a new file keeps fd's own). Fills st
// and existed from path.
bool giveReplacementMode(int fd, const std::string& path, const ReplaceOptions& options, bool ownMode, struct stat& st,
                         bool& existed) {
    existed = ::stat(path.c_str(), &st) == 0;
    if (ownMode && !existed) return true;
    const mode_t mode = options.keepMode && existed ? (st.st_mode & 07777) : (options.newFileMode & ~currentUmask());
    return ::fchmod(fd, mode) == 0;
}

// The rest of a replacement once the temporary file holds its bytes: mode, attributes, flush,
// rename, and the folder flushed. fd is the temporary file's; it is closed here, and on failure the
// temporary file is removed. With ownMode a file that did not exist keeps the temporary file's mode.
bool finish(int fd, const std::string& temporary, const std::string& path, const ReplaceOptions& options, bool ownMode,
            Error* error) {
    auto abandon = [&](int code, const std::string& what) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return failed(error, code, what);
    };
    struct stat st {};
    bool existed = false;
    if (!giveReplacementMode(fd, path, options, ownMode, st, existed)) return abandon(errno, "Cannot write " + path);
    {
        // From the attributes' copy to the rename no other writer may change them on the old file.
        FileWriteTurn turn(path);
        if ((options.keepAttributes || options.finalAttributes) &&
            !(options.keepAttributes && existed ? giveAttributes(path, fd, options)
                                                : giveAttributesOfNoFile(fd, options)))
            return abandon(errno, "Cannot keep the attributes of " + path);
        if (options.durable && ::fsync(fd) != 0) return abandon(errno, "Cannot write " + path);
        if (::close(fd) != 0) {
            const int code = errno;
            ::unlink(temporary.c_str());
            return failed(error, code, "Cannot write " + path);
        }
        if (options.afterStep) options.afterStep(ReplaceStep::TemporaryWritten, temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            const int code = errno;
            ::unlink(temporary.c_str());
            return failed(error, code, "Cannot replace " + path);
        }
    }
    if (options.afterStep) options.afterStep(ReplaceStep::Renamed, temporary);
    if (!options.durable) return true;
    // The rename is in the folder's entries: flush those too. A file system that cannot flush a
    // folder still did the replacement, so this does not fail it.
    const std::string folder = deletingLastPathComponent(path);
    const int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

// ---- Staging in this thread's batch ------------------------------------------------------------

std::string turnKey(const std::string& path);

// The most staged files held open at once in this process: a held one takes its later version and
// its attributes through its descriptor, not by looking its name up again. Past it files are let go
// of at once, as they all were before.
size_t maxHeldStaged() {
    static const size_t max = [] {
        struct rlimit limit {};
        const size_t eighth = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                  ? static_cast<size_t>(limit.rlim_cur / 8)
                                  : 1024;
        return std::min<size_t>(1024, eighth);
    }();
    return max;
}
std::atomic<size_t> gHeldStaged{0};

// A staged file's descriptor, held from its staging to its rename where there is room (else none).
class HeldFile {
public:
    HeldFile() = default;
    // Takes fd (writable: opened for writing) where there is room; else closes it, answering its
    // close as a writer's would (false when the bytes may not all have reached the file).
    bool hold(int fd, bool writable) {
        release();
        if (gHeldStaged.fetch_add(1, std::memory_order_relaxed) < maxHeldStaged()) {
            fd_ = fd;
            writable_ = writable;
            return true;
        }
        gHeldStaged.fetch_sub(1, std::memory_order_relaxed);
        return ::close(fd) == 0;
    }
    HeldFile(HeldFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), writable_(std::exchange(other.writable_, false)) {}
    HeldFile& operator=(HeldFile&& other) noexcept {
        if (this != &other) {
            release();
            fd_ = std::exchange(other.fd_, -1);
            writable_ = std::exchange(other.writable_, false);
        }
        return *this;
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() { release(); }

    int fd() const { return fd_; }
    int writableFd() const { return writable_ ? fd_ : -1; }
    // Lets the file go; false when its close says its bytes may not all have reached it.
    bool release() {
        if (fd_ < 0) return true;
        const bool closed = ::close(std::exchange(fd_, -1)) == 0;
        writable_ = false;
        gHeldStaged.fetch_sub(1, std::memory_order_relaxed);
        return closed;
    }

private:
    int fd_ = -1;
    bool writable_ = false;
};

struct Staged {
    std::string temporary;  // a name of the batch's own beside path
    std::string path;
    ReplaceOptions options;
    bool existed = false;  // path named a file when staged: that file is the one replaced
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;  // the staged file's length, where known
    // The file system the staged file lies on, where the stager looked at it already (the commit's
    // flush then needs no look of its own).
    bool deviceKnown = false;
    dev_t temporaryDevice = 0;
    std::vector<std::function<void(bool)>> done;
    HeldFile file;  // the staged file, where held open
};

struct BatchState {
    int depth = 0;
    std::vector<Staged> staged;                      // in staging order; a dropped one has no temporary
    std::unordered_map<std::string, size_t> byPath;  // turnKey(path) → its entry
};

thread_local BatchState tBatch;

bool batchOpen() { return tBatch.depth > 0; }

// The options of a newer version of a staged path: its own, the earlier version's final attributes
// run before its own ones (each version's attribute change still happens, in the order written).
ReplaceOptions laterOptions(const ReplaceOptions& earlier, const ReplaceOptions& later) {
    ReplaceOptions options = later;
    if (earlier.finalAttributes && later.finalAttributes)
        options.finalAttributes = [first = earlier.finalAttributes, then = later.finalAttributes](FileAttributes& a) {
            first(a);
            then(a);
        };
    else if (earlier.finalAttributes)
        options.finalAttributes = earlier.finalAttributes;
    return options;
}

// Stages the temporary file written as fd (held by the entry or closed here; writable when open for
// writing) for path in this thread's batch: mode as finish gives it, no flush, a name of the batch's
// own (so the writer may reuse its own name at once), and an earlier staging of path dropped; size is
// the staged file's length, and temporaryStat, where given, what the caller found looking at the
// temporary file. On failure the temporary file is removed.
bool stage(int fd, bool writable, const std::string& temporary, const std::string& path, const ReplaceOptions& options,
           bool ownMode, off_t size, const struct stat* temporaryStat, Error* error) {
    auto abandon = [&](int code, const std::string& what) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return failed(error, code, what);
    };
    struct stat st {};
    bool existed = false;
    if (!giveReplacementMode(fd, path, options, ownMode, st, existed)) return abandon(errno, "Cannot write " + path);
    HeldFile held;
    const bool kept = held.hold(std::exchange(fd, -1), writable);
    if (!kept) return abandon(errno, "Cannot write " + path);
    std::string own = temporary;
    if (ownMode) {
        // Another writer's name: moved to one of the batch's own ("<name><infix>.<pid>-<n>"), so that
        // writer's next file cannot overwrite what is staged. A rename makes no new file, which on
        // a file system busy with many new and removed files costs far more than the name.
        // The process id is asked once: a name taken already (a forked child's) only moves the count on.
        static std::atomic<uint64_t> counter{0};
        static const std::string pid = std::to_string(::getpid());
        for (;;) {
            own = path + options.temporaryInfix + "." + pid + "-" +
                  std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
            if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, own.c_str(), RENAME_NOREPLACE) == 0) break;
            if (errno != EEXIST) return abandon(errno, "Cannot write " + path);
        }
    }
    Staged entry{own,
                 path,
                 options,
                 existed,
                 existed ? st.st_dev : 0,
                 existed ? st.st_ino : 0,
                 size,
                 temporaryStat != nullptr,
                 temporaryStat ? temporaryStat->st_dev : 0,
                 {},
                 std::move(held)};
    const std::string key = turnKey(path);
    auto [it, fresh] = tBatch.byPath.try_emplace(key, tBatch.staged.size());
    if (fresh) {
        tBatch.staged.push_back(std::move(entry));
        return true;
    }
    // A newer version of the same path: it replaces the same old file, so the first staging's
    // identity of that file stays, and so do the callbacks waiting for the path.
    Staged& earlier = tBatch.staged[it->second];
    if (earlier.temporary != own) ::unlink(earlier.temporary.c_str());
    earlier.temporary = own;
    earlier.options = laterOptions(earlier.options, options);
    earlier.size = size;
    earlier.deviceKnown = entry.deviceKnown;
    earlier.temporaryDevice = entry.temporaryDevice;
    earlier.file = std::move(entry.file);
    return true;
}

// A newer version of a path already staged in this thread's batch is written over the staged file
// itself rather than into a new one (no new file, no removal). A failed write drops the staging:
// the path keeps its old file and those waiting for it are told.
bool rewriteStaged(const std::string& path, std::string_view bytes, const ReplaceOptions& options, Error* error) {
    auto it = tBatch.byPath.find(turnKey(path));
    Staged& entry = tBatch.staged[it->second];
    // Written over and then cut to length rather than opened emptied: a file system may take a file
    // emptied on open and written again for a replacement made in place, and write it out on close.
    // A version no shorter than the staged one covers it whole: only a shorter one needs the cut.
    // A staged file held open for writing is written through its descriptor.
    const int held = entry.file.writableFd();
    const int fd = held >= 0 ? held : ::open(entry.temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    const off_t length = static_cast<off_t>(bytes.size());
    const bool written = fd >= 0 && (held >= 0 ? writeAllAt(fd, bytes, 0) : writeAll(fd, bytes)) &&
                         ((entry.size >= 0 && length >= entry.size) || ::ftruncate(fd, length) == 0);
    const int code = written ? 0 : errno;
    const bool closed = held >= 0 || (fd >= 0 && ::close(fd) == 0);
    if (written && closed) {
        entry.options = laterOptions(entry.options, options);
        entry.size = length;
        return true;
    }
    ::unlink(entry.temporary.c_str());
    entry.file.release();
    auto done = std::move(entry.done);
    // The entry stays in the list, emptied, so the others keep their places.
    entry.temporary.clear();
    tBatch.byPath.erase(it);
    for (auto& tell : done) tell(false);
    return failed(error, code != 0 ? code : errno, "Cannot write " + path);
}

bool staged(const std::string& path) { return batchOpen() && tBatch.byPath.count(turnKey(path)) != 0; }

}  // namespace

bool replaceFile(const std::string& path, std::string_view bytes, const ReplaceOptions& options, Error* error) {
    if (options.durable && options.joinBatch && staged(path)) return rewriteStaged(path, bytes, options, error);
    std::string temporary = path + options.temporaryInfix + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return failed(error, errno, "Cannot write " + path);
    if (!writeAll(fd, bytes)) {
        const int code = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return failed(error, code, "Cannot write " + path);
    }
    if (options.durable && options.joinBatch && batchOpen())
        return stage(fd, true, temporary, path, options, false, static_cast<off_t>(bytes.size()), nullptr, error);
    return finish(fd, temporary, path, options, false, error);
}

bool replaceFileWithTemporary(const std::string& temporary, const std::string& path, const ReplaceOptions& options,
                              Error* error) {
    // A staged file is opened for writing too, so that a later version of it is written through
    // the descriptor the batch holds (read-only where its mode allows no more).
    const bool staging = options.durable && options.joinBatch && batchOpen();
    int fd = staging ? ::open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC) : -1;
    const bool writable = fd >= 0;
    if (!writable) fd = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int code = fd < 0 ? errno : 0;
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) code = errno;
    if (fd >= 0 && code == 0 && !S_ISREG(st.st_mode)) code = EISDIR;  // only a file replaces a file
    if (code != 0) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return failed(error, code, "Cannot replace " + path + " with " + temporary);
    }
    if (staging) return stage(fd, writable, temporary, path, options, true, st.st_size, &st, error);
    return finish(fd, temporary, path, options, true, error);
}

namespace {

// Whether the unnamed file can be linked through its descriptor (AT_EMPTY_PATH): some systems allow
// it only with a privilege, and then the file is linked through its /proc name instead.
std::atomic<bool> gLinkByDescriptor{true};

bool linkUnnamed(int fd, int folderFd, const char* name) {
    if (gLinkByDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", folderFd, name, AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT && errno != EPERM) return false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folderFd, name, AT_SYMLINK_FOLLOW) != 0) return false;
    // The /proc road worked where the descriptor's did not: the descriptor's needs a privilege.
    gLinkByDescriptor.store(false, std::memory_order_relaxed);
    return true;
}

bool createWhole(int folderFd, const char* folder, const char* name, const std::string& shown, std::string_view bytes,
                 unsigned mode, Error* error) {
    const int fd = ::openat(folderFd, folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return failed(error, errno, "Cannot write " + shown);
    if (!writeAll(fd, bytes)) {
        const int code = errno;
        ::close(fd);
        return failed(error, code, "Cannot write " + shown);
    }
    const bool linked = linkUnnamed(fd, folderFd, name);
    const int code = errno;
    if (::close(fd) != 0 && linked) {
        // The bytes may not all have reached the file: it must not stay under its name.
        const int closeCode = errno;
        ::unlinkat(folderFd, name, 0);
        return failed(error, closeCode, "Cannot write " + shown);
    }
    return linked || failed(error, code, "Cannot write " + shown);
}

}  // namespace

bool createFileWhole(const std::string& path, std::string_view bytes, unsigned mode, Error* error) {
    const std::string folder = deletingLastPathComponent(path);
    return createWhole(AT_FDCWD, folder.empty() ? "." : folder.c_str(), path.c_str(), path, bytes, mode, error);
}

bool createFileWholeInFolder(int folderFd, const std::string& name, std::string_view bytes, unsigned mode,
                             Error* error) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return failed(error, EINVAL, "Cannot write \"" + name + "\": not a name in a folder");
    return createWhole(folderFd, ".", name.c_str(), name, bytes, mode, error);
}

// ---- Batches ------------------------------------------------------------------------------------

namespace {

// The threads a commit renames from, and the renames that make another thread worth starting.
// Renames in one folder take its lock one at a time, and helpers spinning for it cost more processor
// than they save time: only a very large batch (a rebuild's, whose attribute reads wait on the disk)
// shares its renames. A steady stream of tag writes commits a few hundred files at a time at most,
// renamed from the committing thread alone.
constexpr size_t kRenameThreads = 16;
constexpr size_t kRenamesPerHelper = 1024;
// The helper threads (renames, releases) wait on the disk: they yield the processor to the writer
// whose next files they would otherwise hold up.
constexpr double kHelperThreadPriority = 0.25;

// One commit's renames, shared with the helpers it asked for. A helper that comes to it after the
// committing thread has finished them finds it over and leaves it: the commit waits only for the
// helpers that joined in time, not for those still busy with another commit.
struct RenameRun {
    std::mutex m;
    std::condition_variable left;
    const std::function<void()>* renameAll = nullptr;  // the committing thread's, while not over
    bool over = false;                                 // under m
    size_t working = 0;                                // helpers inside renameAll, under m
};

// The rename helpers of every commit: started as first needed and then kept, asleep between
// commits. A thread per helper and commit was made, given a stack and torn down again hundreds of
// times in a run of changes, a cost as large as the renames it shared.
struct RenameHelpers {
    std::mutex m;
    std::condition_variable wake;
    std::deque<std::shared_ptr<RenameRun>> runs;  // one entry per helper asked for
    size_t threads = 0;
    size_t idle = 0;  // threads waiting for a run
};

// The state of a set of kept helper threads: never destroyed, as its threads outlive static
// destruction. A forked child has none of them (and may have forked while one held the lock): it
// starts anew.
template <class State>
State& keptHelpersState() {
    static State* state = [] {
        ::pthread_atfork(nullptr, nullptr, [] { state = new State(); });
        return new State();
    }();
    return *state;
}

// Starts count kept helpers running body under name; a thread the system refuses is taken off the
// state's count again (the caller, or those already running, do its share).
template <class State>
void startHelpers(State& state, size_t count, const char* name, void (*body)()) {
    for (size_t i = 0; i < count; ++i) {
        const bool started = Thread::startDetached(name, [name, body] {
            Thread::nameCurrentThread(name);
            Thread::setThreadPriority(kHelperThreadPriority);
            body();
        });
        if (!started) {
            std::lock_guard lock(state.m);
            --state.threads;
        }
    }
}

RenameHelpers& renameHelpers() { return keptHelpersState<RenameHelpers>(); }

void helpWithRenames() {
    RenameHelpers& helpers = renameHelpers();
    for (;;) {
        std::shared_ptr<RenameRun> run;
        {
            std::unique_lock lock(helpers.m);
            ++helpers.idle;
            helpers.wake.wait(lock, [&] { return !helpers.runs.empty(); });
            --helpers.idle;
            run = std::move(helpers.runs.front());
            helpers.runs.pop_front();
        }
        {
            std::lock_guard lock(run->m);
            if (run->over) continue;
            ++run->working;
        }
        (*run->renameAll)();
        {
            std::lock_guard lock(run->m);
            --run->working;
        }
        run->left.notify_all();
    }
}

// Asks count helpers to join run; starts threads for those no sleeping one can take.
void askForHelpers(const std::shared_ptr<RenameRun>& run, size_t count) {
    RenameHelpers& helpers = renameHelpers();
    size_t start = 0;
    {
        std::lock_guard lock(helpers.m);
        for (size_t i = 0; i < count; ++i) helpers.runs.push_back(run);
        const size_t waiting = helpers.runs.size();
        while (helpers.idle + start < waiting && helpers.threads + start < kRenameThreads - 1) ++start;
        helpers.threads += start;
    }
    for (size_t i = 0; i < count; ++i) helpers.wake.notify_one();
    startHelpers(helpers, start, "file.renames", helpWithRenames);
    std::lock_guard lock(helpers.m);
    if (helpers.threads == 0) helpers.runs.clear();  // no helper to come: the commit renames alone
}

// Flushes every staged file: one syncfs per file system the folders lie on; where that fails, each
// file of that file system on its own. Answers the entries whose bytes could not be flushed.
std::set<size_t> flushStaged(const std::vector<Staged>& staged) {
    std::map<dev_t, std::vector<size_t>> byDevice;
    std::map<dev_t, int> deviceFolder;  // an open folder on each file system
    std::set<size_t> unflushed;
    for (size_t i = 0; i < staged.size(); ++i) {
        if (staged[i].temporary.empty()) continue;  // dropped
        // A staged file gone since (which its rename then reports) needs no look here either.
        struct stat st {};
        if (staged[i].deviceKnown)
            st.st_dev = staged[i].temporaryDevice;
        else if (::stat(staged[i].temporary.c_str(), &st) != 0) {
            unflushed.insert(i);
            continue;
        }
        byDevice[st.st_dev].push_back(i);
        if (!deviceFolder.count(st.st_dev)) {
            const std::string folder = deletingLastPathComponent(staged[i].temporary);
            deviceFolder[st.st_dev] = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
    }
    for (const auto& [device, entries] : byDevice) {
        const int folderFd = deviceFolder[device];
        const bool synced = folderFd >= 0 && ::syncfs(folderFd) == 0;
        if (folderFd >= 0) ::close(folderFd);
        if (synced) continue;
        for (size_t i : entries) {
            const int fd = ::open(staged[i].temporary.c_str(), O_RDONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::fdatasync(fd) == 0;
            if (fd >= 0) ::close(fd);
            if (!ok) unflushed.insert(i);
        }
    }
    return unflushed;
}

// Puts one flushed staged file in place; false (its temporary file removed) when it cannot be. The
// replaced file is held open across the rename and handed back in *replacedFd (-1 when none): a
// rename that drops a file's last name frees its blocks while every other rename in the folder
// waits; closed later, it frees them with no lock held.
bool renameStaged(Staged& entry, int* replacedFd) {
    bool ok = false;
    FileWriteTurn turn(entry.path);
    *replacedFd = ::open(entry.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    const bool exists = *replacedFd >= 0 ? ::fstat(*replacedFd, &st) == 0 : ::stat(entry.path.c_str(), &st) == 0;
    // Replaced by another writer since the staging (or made or removed): that writer's file stays.
    const bool same = exists == entry.existed && (!exists || (st.st_dev == entry.device && st.st_ino == entry.inode));
    ok = same;
    const bool keep = entry.options.keepAttributes && exists;
    if (ok && (keep || entry.options.finalAttributes)) {
        const int held = entry.file.fd();
        const int fd = held >= 0 ? held : ::open(entry.temporary.c_str(), O_RDONLY | O_CLOEXEC);
        ok = fd >= 0 && (!keep              ? giveAttributesOfNoFile(fd, entry.options)
                         : *replacedFd >= 0 ? giveAttributes(*replacedFd, fd, entry.options)
                                            : giveAttributes(entry.path, fd, entry.options));
        if (fd >= 0 && fd != held) ::close(fd);
    }
    // A held file's close answers for its writes, as the stager's own close would have.
    const bool closed = entry.file.release();
    ok = ok && closed && ::rename(entry.temporary.c_str(), entry.path.c_str()) == 0;
    if (!ok) ::unlink(entry.temporary.c_str());
    return ok;
}

// Flushes, renames and reports the staged replacements (ReplaceBatch's commit), on any thread.
bool commitStaged(std::vector<Staged>& staged);

}  // namespace

ReplaceBatch::ReplaceBatch() { ++tBatch.depth; }

ReplaceBatch::~ReplaceBatch() {
    if (tBatch.depth == 1) commit();
    --tBatch.depth;
}

size_t ReplaceBatch::stagedCount() const { return tBatch.byPath.size(); }

bool ReplaceBatch::commit() {
    std::vector<Staged> staged = std::exchange(tBatch.staged, {});
    tBatch.byPath.clear();
    return commitStaged(staged);
}

struct StagedReplacements::Files {
    std::vector<Staged> staged;
};

StagedReplacements ReplaceBatch::takeStaged() {
    StagedReplacements taken;
    taken.files_ = std::make_unique<StagedReplacements::Files>();
    taken.files_->staged = std::exchange(tBatch.staged, {});
    tBatch.byPath.clear();
    return taken;
}

StagedReplacements::StagedReplacements() = default;
StagedReplacements::StagedReplacements(StagedReplacements&&) noexcept = default;

StagedReplacements::~StagedReplacements() { commit(); }

bool StagedReplacements::commit() {
    if (!files_) return true;
    std::vector<Staged> staged = std::exchange(files_->staged, {});
    return commitStaged(staged);
}

namespace {

bool commitStaged(std::vector<Staged>& staged) {
    if (staged.empty()) return true;
    const std::set<size_t> unflushed = flushStaged(staged);
    std::vector<char> replaced(staged.size(), 0);
    for (size_t i = 0; i < staged.size(); ++i) {
        if (unflushed.count(i))
            ::unlink(staged[i].temporary.c_str());
        else if (staged[i].options.afterStep)
            staged[i].options.afterStep(ReplaceStep::TemporaryWritten, staged[i].temporary);
    }
    // Putting a file in place (its attributes copied, its rename) waits on the disk more than on
    // the processor: a large batch does it from several threads at once, so their waits overlap.
    // Each file is replaced whole on its own; the order among files does not matter to a reader.
    std::atomic<size_t> next{0};
    std::vector<int> replacedFiles(staged.size(), -1);
    auto renameAll = [&] {
        for (size_t i = next++; i < staged.size(); i = next++) {
            if (staged[i].temporary.empty() || unflushed.count(i)) continue;
            replaced[i] = renameStaged(staged[i], &replacedFiles[i]);
            if (replaced[i] && staged[i].options.afterStep)
                staged[i].options.afterStep(ReplaceStep::Renamed, staged[i].temporary);
        }
    };
    size_t helpers = 0;
    if (staged.size() >= kRenamesPerHelper * 2)
        while (helpers + 1 < kRenameThreads && (helpers + 1) * kRenamesPerHelper < staged.size()) ++helpers;
    if (helpers == 0) {
        renameAll();
    } else {
        const std::function<void()> all = renameAll;
        auto run = std::make_shared<RenameRun>();
        run->renameAll = &all;
        askForHelpers(run, helpers);
        all();
        std::unique_lock lock(run->m);
        run->over = true;
        run->left.wait(lock, [&] { return run->working == 0; });
    }
    std::set<std::string> folders;
    for (size_t i = 0; i < staged.size(); ++i)
        if (replaced[i]) folders.insert(deletingLastPathComponent(staged[i].path));
    // Each folder once: its renames are in its entries.
    for (const auto& folder : folders) {
        const int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd >= 0) {
            ::fsync(folderFd);
            ::close(folderFd);
        }
    }
    std::erase(replacedFiles, -1);
    closeInBackground(std::move(replacedFiles));
    bool all = true;
    for (size_t i = 0; i < staged.size(); ++i) {
        all = all && replaced[i];
        for (auto& done : staged[i].done) done(replaced[i]);
    }
    return all;
}

}  // namespace

std::string stagedContentPath(const std::string& path) {
    if (!batchOpen()) return path;
    auto it = tBatch.byPath.find(turnKey(path));
    return it == tBatch.byPath.end() ? path : tBatch.staged[it->second].temporary;
}

void whenReplaced(const std::string& path, std::function<void(bool replaced)> done) {
    if (batchOpen())
        if (auto it = tBatch.byPath.find(turnKey(path)); it != tBatch.byPath.end()) {
            tBatch.staged[it->second].done.push_back(std::move(done));
            return;
        }
    done(true);
}

// ---- One writer per file ------------------------------------------------------------------------

struct FileWriteTurn::Entry {
    std::mutex turn;
    int holders = 0;  // under its shard's lock
};

namespace {

// The turns of all files, in shards by path: threads writing different files at once (a reader
// pool writing attributes) seldom wait for one another's bookkeeping, and each wait is a system call.
// Each shard is hashed, each turn in its node (which stays put while the table grows): a writer of
// many files (a rebuild turns about once per message file) pays one look-up and one node.
struct TurnShard {
    std::mutex lock;
    std::unordered_map<std::string, FileWriteTurn::Entry> turns;
};
TurnShard& turnShard(const std::string& key) {
    static constexpr size_t kShards = 64;
    static auto* shards = new std::array<TurnShard, kShards>();
    return (*shards)[std::hash<std::string>{}(key) % kShards];
}

// Paths are compared as written, less "." and ".." steps and doubled slashes: the writers of one
// file take its path from the same place (the library's data path of a message), and resolving
// links on every attribute change would cost more than it is worth.
// A path with no such step (nearly every one) is its own key: making the normal form would cost a
// writer of many files more than the rest of each file's bookkeeping here.
bool alreadyNormal(std::string_view path) {
    for (size_t start = 0;;) {
        const size_t end = path.find('/', start);
        const std::string_view step = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (step == "." || step == "..") return false;
        if (step.empty() && start != 0 && end != std::string_view::npos) return false;  // a doubled slash
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::string turnKey(const std::string& path) {
    return alreadyNormal(path) ? path : std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

FileWriteTurn::FileWriteTurn(const std::string& path) : key_(turnKey(path)) {
    {
        TurnShard& shard = turnShard(key_);
        std::lock_guard guard(shard.lock);
        Entry& entry = shard.turns.try_emplace(key_).first->second;
        ++entry.holders;
        entry_ = &entry;
    }
    entry_->turn.lock();
}

FileWriteTurn::~FileWriteTurn() {
    entry_->turn.unlock();
    TurnShard& shard = turnShard(key_);
    std::lock_guard guard(shard.lock);
    if (--entry_->holders == 0) shard.turns.erase(key_);
}

namespace {

// Closers evicting files of one file system at once spin on its locks against each other: one
// keeps up with a steady stream of commits, and another joins for each kReleasesPerThread waiting,
// so that more wait on the disk together only where closing falls behind.
constexpr size_t kReleaseThreads = 16;
constexpr size_t kReleasesPerThread = 256;

size_t maxHeldReplaced() {
    static const size_t max = [] {
        struct rlimit limit {};
        const size_t quarter = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                   ? static_cast<size_t>(limit.rlim_cur / 4)
                                   : 4096;
        return std::min<size_t>(4096, quarter);
    }();
    return max;
}

struct Releases {
    std::mutex m;
    std::condition_variable wake;
    std::vector<int> waiting;
    size_t threads = 0;  // started; each then stays, asleep while nothing waits
    size_t idle = 0;     // asleep and not woken yet
    size_t woken = 0;    // woken and not awake yet
};

Releases& releases() { return keptHelpersState<Releases>(); }

// A closer of replaced files: started once, then asleep until woken for more.
void closeReleases() {
    Releases& state = releases();
    std::unique_lock lock(state.m);
    for (;;) {
        while (!state.waiting.empty()) {
            const int fd = state.waiting.back();
            state.waiting.pop_back();
            lock.unlock();
            ::close(fd);
            lock.lock();
        }
        ++state.idle;
        state.wake.wait(lock, [&] { return state.woken > 0; });
        --state.woken;
    }
}

}  // namespace

void closeInBackground(std::vector<int> fds) {
    Releases& state = releases();
    size_t wake = 0;
    size_t start = 0;
    {
        std::lock_guard lock(state.m);
        const size_t room = state.waiting.size() < maxHeldReplaced() ? maxHeldReplaced() - state.waiting.size() : 0;
        const size_t handed = std::min(room, fds.size());
        state.waiting.insert(state.waiting.end(), fds.end() - static_cast<std::ptrdiff_t>(handed), fds.end());
        fds.resize(fds.size() - handed);
        const size_t wanted =
            std::min(kReleaseThreads, (state.waiting.size() + kReleasesPerThread - 1) / kReleasesPerThread);
        // Those awake (or woken) close already; sleeping ones are woken before new ones start.
        size_t working = state.threads - state.idle;
        for (; working < wanted && state.idle > 0; ++working, ++wake) {
            --state.idle;
            ++state.woken;
        }
        if (working < wanted) start = wanted - working;
        state.threads += start;
    }
    for (size_t i = 0; i < wake; ++i) state.wake.notify_one();
    startHelpers(state, start, "file.releases", closeReleases);
    {
        std::lock_guard lock(state.m);
        if (state.threads == 0) {  // no closer could start: closed here
            fds.insert(fds.end(), state.waiting.begin(), state.waiting.end());
            state.waiting.clear();
        }
    }
    for (const int fd : fds) ::close(fd);  // no room left: closed here
}

}  // namespace ns
