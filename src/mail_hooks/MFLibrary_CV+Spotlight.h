#pragma once
// The metadata attributes and file tags of message files, and touching message files so the index
// reads them again. Class methods added to the host's "MFLibrary":
//   +corvaneUpdateSpotlightForDictionary:andMessage:atEmlxPath: (ns::Dictionary, mail::MessageRef,
//        std::string)   after each write of a message file: mirrors the "corvane" entry's keywords,
//        project and note into the file's attributes on an indexing queue (at most 10 at a time;
//        files are handed over in groups, within 20 ms)
//   +touchEmlxFilesForLibraryIDStrings: (std::vector<std::string>)   renews the files' change
//        times in the background, ten files per run of touch
// The message-file writer reaches the first through CVUpdateSpotlightForMessageFile, which is what
// its seam is filled with.
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/FileReplace.h"
#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"

// Checks and queues one file's update; returns at once. Files outside the mail folder, missing
// files and "skipSpotlightImport" give nothing, but for the time stamp that stamp asks for: a file
// that exists gets it in any case.
void CVUpdateSpotlightForMessageFile(const ns::Dictionary& messageFilePlist, const mail::MessageRef& message,
                                     const std::string& path, bool stamp = false);
// The same update as the attributes a replacement of the file at path gives the new file
// (ns::ReplaceOptions::finalAttributes), made under the file's turn as it is put in place: the new
// file gets its final attributes once, nothing is read back or written again afterwards. Empty while
// an update of that file queued above has still to run (it must run first): then queue this one too.
std::function<void(ns::FileAttributes&)> CVFinalAttributesForMessageFile(const ns::Dictionary& messageFilePlist,
                                                                         const mail::MessageRef& message,
                                                                         const std::string& path, bool stamp = false);
// Waits until every queued update and touch has run (the host's "idle", tests).
void CVWaitForSpotlightUpdates();

// Touches the message files of the library ids, on a background worker; returns at once.
void CVTouchEmlxFilesForLibraryIDStrings(const std::vector<std::string>& libraryIDs);
// The touching itself, on the caller's thread: absolute paths only (others are dropped), in groups
// of at most ten, each group one run of `program` "-c" <paths…>, the next started only after the
// previous ended.
void CVTouchFiles(const std::vector<std::string>& paths, const std::string& program = "/usr/bin/touch");

// Whether path lies inside the folder prefix ("/x/Mail" holds "/x/Mail/a" but not "/x/MailX/a");
// both sides are compared with their symbolic links resolved.
bool CVPathIsInsideFolder(const std::string& path, const std::string& folder);

// The keywords (in their order and case) whose upper-case form is the upper-case title of one of
// the keyword list's Finder tags.
std::vector<std::string> CVFinderTagSubset(const std::vector<std::string>& keywords);

// The provider that adds the two class methods to "MFLibrary".
objc::Class MFLibrary_CVSpotlightClass();
