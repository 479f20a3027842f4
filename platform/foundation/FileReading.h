#pragma once
// The one way the system reads a file of outside bytes whole (FileManager's readFile and
// PropertyList's readPropertyListFile come here too): regular files only, looked at again
// on the opened descriptor (so a path swapped for a FIFO or a device after a first look is still
// refused), never more than a limit chosen for the kind of file, and never waiting on a FIFO
// or a device. Refusals are logged; the caller gets nullopt and changes nothing.
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace ns {

// Size limits by kind of file. A file over its limit is refused, not cut.
namespace ReadLimit {
inline constexpr size_t kMiB = size_t{1} << 20;
inline constexpr size_t kPropertyList = 16 * kMiB;  // Info.plist, Accounts.plist, settings
inline constexpr size_t kListFile = 256 * kMiB;     // a keyword or project list (200,000 keywords are 45 MB)
inline constexpr size_t kDropFile = 1 * kMiB;       // one message's file tags
inline constexpr size_t kCalendarFile = 16 * kMiB;  // one calendar's .ics
inline constexpr size_t kMessageFile = 256 * kMiB;  // one .emlx, or one message of an mbox (read as a stream)
inline constexpr size_t kAnyFile = 256 * kMiB;      // what readFile() takes when the caller names no kind
}  // namespace ReadLimit

struct ReadOptions {
    size_t maxBytes = ReadLimit::kAnyFile;
    // When false, a symbolic link at the path itself is refused rather than followed.
    bool followLinks = true;
};

// The file's whole contents, or nullopt with *error: ENOENT and the like as the system gives them,
// EINVAL for something that is not a regular file, ELOOP for a link not followed, EFBIG for a file
// over options.maxBytes (also when it grows past it while being read).
std::optional<std::string> readRegularFile(const std::string& path, const ReadOptions& options, Error* error = nullptr);
// The same, with whileOpen called (once the whole was read) with the file's descriptor and what it
// showed of itself, before the descriptor is closed: a reader that wants more of the same file (its
// extended attributes) takes it from the file read rather than looking its path up again.
std::optional<std::string> readRegularFile(const std::string& path, const ReadOptions& options, Error* error,
                                           const std::function<void(int fd, const struct stat& st)>& whileOpen);

// The same checks for a file read as a stream: an open descriptor of a regular file (the caller
// closes it) and, in *opened, what it showed of itself; or -1 with *error as above. Its size is not
// limited: the reader limits what it keeps.
int openRegularFile(const std::string& path, bool followLinks, Error* error = nullptr, struct stat* opened = nullptr);
// The same for a path relative to an open folder (AT_FDCWD: the working folder), which spares
// the system looking up the folders above it for each of many files in it; a refusal names the
// file under folderPath when one is given.
int openRegularFileAt(int folder, const std::string& path, bool followLinks, Error* error = nullptr,
                      struct stat* opened = nullptr, const std::string& folderPath = "");

// A property list read through readRegularFile (PropertyList.h's readPropertyListFile(path) is this
// with ReadLimit::kPropertyList, links followed); nullopt with *error as there.
std::optional<Value> readPropertyListFile(const std::string& path, const ReadOptions& options, Error* error = nullptr);

}  // namespace ns

namespace ns {

// Why an opened file or folder could be changed or swapped by someone other than this user: it is
// not owned by this user (or by root, when rootMayOwn), it is writable by group or others, or a
// folder above its resolved path belongs to another user (root aside) or is writable by others
// without the sticky bit (a sticky folder such as /tmp keeps others from renaming what is not theirs).
// "" when none. Looks at the descriptor, so a symbolic link on the way is judged by its target.
std::string unsafeOwnershipReason(int fd, bool rootMayOwn);

// The permission bits of an entry as four octal digits ("0755").
std::string modeText(const struct stat& st);

// The path the kernel gives an open descriptor ("" when it cannot be had).
std::string pathOfDescriptor(int fd);

}  // namespace ns
