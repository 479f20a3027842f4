#pragma once
// Real file operations for the system and its platform stand-ins: std::filesystem and POSIX, no
// emulation. Functions that can fail return false / nullopt and describe the failure in *error
// (domain kPOSIXErrorDomain, code = errno) when error is not null. Paths are UTF-8 strings.
//
// The functions live in ns::FileManager and are also reachable as ns::fileExists(...) etc.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"

namespace ns {
namespace FileManager {

// Whether something exists at path (symlinks followed); *isDirectory tells if it is a folder.
bool fileExists(const std::string& path, bool* isDirectory = nullptr);

// Creates a folder; with intermediates, missing parents too, and an existing folder is success.
bool createDirectory(const std::string& path, bool intermediates, Error* error = nullptr);

// Removes a file, a symlink (not its target) or a folder with everything in it. A missing item is an error.
bool removeItem(const std::string& path, Error* error = nullptr);

// Moves (renames) an item; fails when the destination exists. Works across file systems.
bool moveItem(const std::string& from, const std::string& to, Error* error = nullptr);

// Copies a file or a folder recursively (symlinks copied as links); fails when the destination exists.
bool copyItem(const std::string& from, const std::string& to, Error* error = nullptr);

// Names (not paths) of a folder's entries, sorted; empty with an error when it cannot be read.
std::vector<std::string> contentsOfDirectory(const std::string& path, Error* error = nullptr);

// The path with every symlink resolved and "." / ".." removed; as given when it does not exist.
std::string resolveSymlinks(const std::string& path);

// A file's whole contents.
std::optional<std::string> readFile(const std::string& path, Error* error = nullptr);

// Writes to a temporary file in the same folder, flushes it to disk and renames it over path, so the
// file is replaced whole or not at all, keeping its mode (ns::replaceFile in FileReplace.h, which
// has the options). The folder must exist.
bool writeFileAtomically(const std::string& path, std::string_view bytes, Error* error = nullptr);

// $TMPDIR or /tmp, without a trailing slash.
std::string temporaryDirectory();

// Makes a new, private folder "<temporaryDirectory>/<prefix>XXXXXX" and returns its path ("" on failure).
std::string makeTemporaryDirectory(const std::string& prefix = "corvane-");

// Path helpers on '/'-separated strings, as the platform's string path methods behave.
std::string removingTrailingSlashes(std::string path);  // "/a/b//" → "/a/b"; "/" stays "/"
std::string appendPathComponent(const std::string& path, const std::string& component);
std::string lastPathComponent(const std::string& path);          // "/a/b.txt" → "b.txt"; "/a/b/" → "b"
std::string deletingLastPathComponent(const std::string& path);  // "/a/b.txt" → "/a"; "/a" → "/"
std::string pathExtension(const std::string& path);              // "b.tar.gz" → "gz"; ".profile" → ""
std::string deletingPathExtension(const std::string& path);      // "/a/b.txt" → "/a/b"
std::string expandTilde(const std::string& path);                // "~/x" → homeDirectory() + "/x"

// Extended attributes, kept in Linux's "user." namespace: name "com.x.tags" is stored as
// "user.com.x.tags". getXattr gives nullopt (error ENODATA) when the attribute is missing. Setting
// and removing wait for a replacement of the file in progress (FileReplace.h).
std::optional<std::string> getXattr(const std::string& path, const std::string& name, Error* error = nullptr);
bool setXattr(const std::string& path, const std::string& name, std::string_view value, Error* error = nullptr);
bool removeXattr(const std::string& path, const std::string& name, Error* error = nullptr);
// Names without the "user." prefix; attributes of other namespaces are left out.
std::vector<std::string> listXattr(const std::string& path, Error* error = nullptr);
// The same two through a descriptor of the file, for a reader of several attributes of one file
// (one look-up of its path instead of one per call).
std::optional<std::string> getXattrOfOpenFile(int fd, const std::string& name, Error* error = nullptr);
std::vector<std::string> listXattrOfOpenFile(int fd, Error* error = nullptr);
// Setting and removing through a descriptor take no turn of the file: the caller holds it
// (ns::FileWriteTurn) from before the file was opened until it is done. path names it in errors.
bool setXattrOfOpenFile(int fd, const std::string& path, const std::string& name, std::string_view value,
                        Error* error = nullptr);
bool removeXattrOfOpenFile(int fd, const std::string& path, const std::string& name, Error* error = nullptr);

}  // namespace FileManager

using namespace FileManager;

}  // namespace ns
