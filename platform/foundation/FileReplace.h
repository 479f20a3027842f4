#pragma once
// Replacing a file whole. The new bytes go to a temporary file in the same folder
// ("<name><infix>.XXXXXX", so a clean-up after a crash can recognise it), are flushed to disk, and one
// rename puts them in place; then the folder is flushed so the rename itself survives a crash. At every
// moment the path names the old file whole or the new one whole: a process killed before the rename
// leaves the old file and a stray temporary file, one killed after it the new file.
//
// Within this process a file has one writer at a time: a replacement and a change of the file's
// extended attributes (ns::setXattr, ns::removeXattr) never interleave, so an attribute removed
// while a replacement copies the attributes cannot come back with the new file, and one set then
// is not lost with the old file.
#include <functional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"

namespace ns {

// The points of a replacement where a crash leaves something different on disk.
enum class ReplaceStep {
    TemporaryWritten,  // the temporary file holds every byte, flushed; the path is untouched
    Renamed,           // the temporary file is in place; the folder is not flushed yet
};

struct ReplaceOptions {
    // The replaced file's permission bits go to the new file; a file that did not exist gets
    // newFileMode less the process's umask (so does every file when keepMode is off).
    bool keepMode = true;
    unsigned newFileMode = 0666;
    // The replaced file's extended attributes are copied to the new file.
    bool keepAttributes = false;
    // Flushes the file and its folder to disk. Files that matter only while processes run (a spool
    // of notices) skip it: a crash loses them anyway.
    bool durable = true;
    // Names the temporary file "<name><temporaryInfix>.XXXXXX" beside the path.
    std::string temporaryInfix = ".tmp";
    // Called at each step with the temporary file's path (tests stop a process there).
    std::function<void(ReplaceStep, const std::string& temporary)> afterStep = nullptr;
};

// Writes bytes to a new temporary file beside path and replaces path with it. False with *error when
// any step fails; then the temporary file is gone and path is as it was. The folder must exist.
bool replaceFile(const std::string& path, std::string_view bytes, const ReplaceOptions& options = {},
                 Error* error = nullptr);

// The same for a temporary file some other writer made in path's folder: flushes it, gives it the
// mode and attributes options ask for (a path that did not exist keeps the temporary file's mode),
// and renames it over path. On failure the temporary file is removed and path is as it was.
bool replaceFileWithTemporary(const std::string& temporary, const std::string& path, const ReplaceOptions& options = {},
                              Error* error = nullptr);

// Makes a file that does not exist yet, whole or not at all, for writers of many small files that
// need no flush (a crash may lose them): the bytes go to an unnamed file in path's folder, which is
// then linked in under path, so the folder changes once (no temporary name, no rename) and a crash
// leaves nothing behind. The file gets mode less the process's umask. False with *error when a step
// fails, path as it was: EEXIST when path exists (replace it with replaceFile instead), EOPNOTSUPP
// (or EISDIR, EINVAL) where the file system has no unnamed files.
bool createFileWhole(const std::string& path, std::string_view bytes, unsigned mode = 0666, Error* error = nullptr);
// The same for a file named name (no slash) in the folder open as folderFd (O_PATH is enough):
// writers of many files in one folder skip looking the folder up by path for each.
bool createFileWholeInFolder(int folderFd, const std::string& name, std::string_view bytes, unsigned mode = 0666,
                             Error* error = nullptr);

// One file's turn to be written in this process, held while it lives; the functions above and the
// attribute setters take it themselves. One file is one path as written (less "." and ".." steps).
// Not reentrant: a holder must not call them for the same file.
class FileWriteTurn {
public:
    explicit FileWriteTurn(const std::string& path);
    ~FileWriteTurn();
    FileWriteTurn(const FileWriteTurn&) = delete;
    FileWriteTurn& operator=(const FileWriteTurn&) = delete;

    struct Entry;  // one file's turn, shared by its waiting writers

private:
    std::string key_;
    Entry* entry_;
};

}  // namespace ns
