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
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"

namespace ns {

// A file's "user." extended attributes: names as ns::setXattr takes them (without "user."), values.
using FileAttributes = std::map<std::string, std::string>;

// The points of a replacement where a crash leaves something different on disk.
enum class ReplaceStep {
    TemporaryWritten,  // the temporary file holds every byte, flushed; the path is untouched
    Renamed,           // the temporary file is in place; the folder is not flushed yet
};
// In a batch each staged replacement reports TemporaryWritten once all of the batch's files are
// flushed (before any rename), and Renamed after its own rename.

struct ReplaceOptions {
    // The replaced file's permission bits go to the new file; a file that did not exist gets
    // newFileMode less the process's umask (so does every file when keepMode is off).
    bool keepMode = true;
    unsigned newFileMode = 0666;
    // The replaced file's extended attributes are copied to the new file.
    bool keepAttributes = false;
    // Where set: what the new file's attributes become. Called with the replaced file's (those
    // keepAttributes keeps: none without it or without such a file) under the file's turn just before
    // the rename, it changes them, and the new file gets them as changed: a writer that knows the attributes the new file is
    // to end with gives them at once, rather than copying the old values and then reading them back to
    // change them. A later version of a staged path runs its own after the earlier one's. It must not
    // take that file's turn (ns::setXattr and the like).
    std::function<void(FileAttributes&)> finalAttributes = nullptr;
    // Flushes the file and its folder to disk. Files that matter only while processes run (a spool
    // of notices) skip it: a crash loses them anyway.
    bool durable = true;
    // A durable replacement made while a ReplaceBatch is open on the calling thread joins it: it is
    // put in place at the batch's commit (writers of message files, which read what they staged
    // through stagedContentPath). Every other replacement is put in place at once.
    bool joinBatch = false;
    // Names the temporary file "<name><temporaryInfix>.XXXXXX" beside the path.
    std::string temporaryInfix = ".tmp";
    // Called at each step with the temporary file's path (tests stop a process there).
    std::function<void(ReplaceStep, const std::string& temporary)> afterStep = nullptr;
};

// Writes bytes to a new temporary file beside path and replaces path with it. False with *error when
// any step fails; then the temporary file is gone and path is as it was. The folder must exist.
// With joinBatch inside a ReplaceBatch open on the calling thread it only stages (see there).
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

// ---- Replacements made durable together ---------------------------------------------------------
// A writer of many files (the library's file thread updating a batch of messages) opens a
// ReplaceBatch on its thread. Until the batch commits, each durable replacement made on that thread
// with joinBatch stages: its temporary file is written whole (unflushed) under a name of its own beside the path,
// which still names the old file, and the call answers true for the staging alone. A commit then
// flushes every staged file at once (one syncfs per file system, each file's own flush where that
// fails), renames each over its path (with the attributes the path carries at that moment, where
// asked), and flushes each distinct folder once. So a kill or crash at any point still leaves every
// path old-and-whole or new-and-whole, at the cost of one flush for the batch instead of two per file.
// A later replacement of a path in the same batch takes the place of the earlier one. A path that
// another writer replaced between the staging and the commit keeps that writer's file: the staged one
// is dropped and reported failed. The replaced files are let go of by background threads after the
// commit: freeing their blocks, which may wait for the disk, is no part of the commit's answer.
class StagedReplacements;

class ReplaceBatch {
public:
    // Opens a batch on this thread; inside an open one it joins it, and the outermost commits.
    ReplaceBatch();
    // Commits what is staged (the outermost only).
    ~ReplaceBatch();
    ReplaceBatch(const ReplaceBatch&) = delete;
    ReplaceBatch& operator=(const ReplaceBatch&) = delete;

    // Commits now; true when every staged replacement is in place. The batch stays open.
    bool commit();
    // The replacements staged and not committed yet.
    size_t stagedCount() const;
    // Takes what is staged out of the batch, to be committed by the answer on any thread, so that
    // the writer goes on staging while an earlier part commits. The batch stays open and stages
    // anew; what was taken is no longer this thread's to read (stagedContentPath names the path
    // again until that part is committed), and its whenReplaced callbacks run where it commits.
    StagedReplacements takeStaged();
};

// Replacements taken out of a batch: committed (as ReplaceBatch::commit does) by commit(), or on
// destruction when never committed.
class StagedReplacements {
public:
    StagedReplacements();
    ~StagedReplacements();
    StagedReplacements(StagedReplacements&&) noexcept;
    StagedReplacements& operator=(StagedReplacements&&) = delete;
    StagedReplacements(const StagedReplacements&) = delete;
    StagedReplacements& operator=(const StagedReplacements&) = delete;

    // Commits what is held; true when every replacement is in place. Leaves it empty.
    bool commit();

private:
    friend class ReplaceBatch;
    struct Files;
    std::unique_ptr<Files> files_;
};

// The file that holds what path will hold once this thread's open batch commits: the staged
// temporary file, or path itself when none is staged (or no batch is open). Readers on the writing
// thread read this so that a second step of an update sees the first step's bytes.
std::string stagedContentPath(const std::string& path);

// Runs done(true) once path's staged replacement is in place and flushed, done(false) when it
// failed; at once with true when nothing is staged for path on this thread. Runs on this thread.
void whenReplaced(const std::string& path, std::function<void(bool replaced)> done);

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
