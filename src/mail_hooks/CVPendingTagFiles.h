#pragma once
// Names of the files that hold the tags of sent Exchange messages until their sent copy (or a
// reply to them) reaches the library. The delivery writer, the reply inheritance and the
// added-messages hook all name these files through this one function, so an id taken from a
// message's headers (outside input) can never reach a file outside the folder.
#include <optional>
#include <string>
#include <vector>

// The pending-tags folder: "Corvane/EWSdeliveries" in the support folder. Not made here.
// nullopt when there is no support folder.
std::optional<std::string> CVPendingTagFilesFolder();

// The file name for a Message-ID: "<", ">", blanks and line ends trimmed, then cut before the
// first "@" (the whole trimmed id when there is none). Ordinary ids keep their names.
// nullopt, with a log line, for an empty name, ".", "..", a name holding "/" or NUL, or one
// longer than 255 bytes.
std::optional<std::string> CVPendingTagFileNameForMessageID(const std::string& messageID);

// The full path of that file, or nullopt (logged) as above and when the joined path's folder is
// not exactly CVPendingTagFilesFolder(). Read and delete it with the two functions below, so that
// a symbolic link planted in the folder is never followed.
std::optional<std::string> CVPendingTagFilePathForMessageID(const std::string& messageID);

// The name the delivery writer gives a message's file: the whole trimmed id (brackets, blanks and
// line ends trimmed), percent-encoded where a byte could leave or hide in the folder: "/", "\",
// "%", NUL and other control bytes, and a leading ".". Ids that share the part before "@" get
// files of their own. nullopt (logged) for an empty id or a name longer than 255 bytes.
std::optional<std::string> CVPendingTagFileWholeNameForMessageID(const std::string& messageID);
// The full path of that file, inside CVPendingTagFilesFolder(), or nullopt as above.
std::optional<std::string> CVPendingTagFileWritePathForMessageID(const std::string& messageID);
// The paths a reader tries, in order: the whole-id name, then the local-part name of
// CVPendingTagFilePathForMessageID (files written before the whole id named them). Names that
// are refused are left out; the list may be empty.
std::vector<std::string> CVPendingTagFileReadPathsForMessageID(const std::string& messageID);

// Reads a pending-tag file without following a symbolic link at its last component: the
// file's bytes, or nullopt when it is missing, a link or not a regular file.
std::optional<std::string> CVReadPendingTagFile(const std::string& path);
// Deletes a pending-tag file; a symbolic link there is removed itself, never its target.
bool CVRemovePendingTagFile(const std::string& path);
