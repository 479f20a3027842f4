#pragma once
// Message-file updates a kill cut off. The tag database keeps a mark for each record whose file
// update was due (CVDBCore::pendingFileUpdateIDs); when the host has finished launching, each
// such record is loaded, marked for its file again and handed to the host's file update, whose
// rewrite clears the mark. A mark whose message is gone is dropped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Hands every message-file update left pending to the file update again (as idle does); answers how
// many were pending.
std::size_t CVFinishPendingFileUpdates();
// Runs CVFinishPendingFileUpdates when the host posts that it finished launching (until removed).
void CVObservePendingFileUpdatesAtLaunch(bool observe);

// Message files the tags may not be written to (a file or folder made read-only). Their update is not
// tried: the file is logged once with its path and the cause, and its change stays pending (on the
// record and in the tag database's mark) until the file may be written, which the message's next
// save or idle (CVRetryWaitingMessageFiles) then does. Installed with the mail hooks.
// Whether the message file at path may be written now; when not, it is noted as waiting for libraryID.
bool CVMessageFileMayBeWritten(uint64_t libraryID, const std::string& path);
// Hands the update of every waiting file that may be written now to the host; answers how many.
std::size_t CVRetryWaitingMessageFiles();
// The files still waiting, "<path> (<cause>)" each.
std::vector<std::string> CVWaitingMessageFiles();

// Message files whose update is due (the tag database's mark) and not done: a file update that
// could not write the file says why here, and a write that went in forgets it.
void CVNoteMessageFileNotWritten(uint64_t libraryID, const std::string& path, const std::string& cause);
void CVNoteMessageFileWritten(uint64_t libraryID);
// A file update whose file did not take its place (another writer's file went in meanwhile, as the
// host's own rewrite of the message's flags): the update goes again, on top of that file, at most
// kCVMostFileUpdatesAgain times in a row for one message (a cause that stays is idle's to tell);
// a file put in place ends the row.
void CVUpdateMessageFileAgain(uint64_t libraryID, const std::string& path);
void CVNoteMessageFilePutInPlace(uint64_t libraryID);
inline constexpr int kCVMostFileUpdatesAgain = 3;

// What idle waits for, after the tag saves' own waiter: the database's writes committed, the file
// updates they asked for written, and every file whose mark is still there (a may-not-be-written
// one excepted, it waits for its mode) handed to the file update again: a record holding tags its
// row may not hold (a save still on another thread's queue) is saved first, so that the tags the
// message answers are the ones its row and its file get. Again while each round leaves fewer marks,
// for at most `seconds`. Call it on the main thread or any thread but the database's and the file
// thread.
void CVWaitForMessageFileWrites(double seconds);
inline constexpr double kCVMessageFileWritesWait = 30;
// The files whose mark is still there (those that may not be written excepted): none, or one line
// with how many and why, as idle's warning says it.
std::vector<std::string> CVUnwrittenMessageFiles();
