#pragma once
// Message-file updates a kill cut off. The tag database keeps a mark for each record whose file
// update was due (CVDBCore::pendingFileUpdateIDs); when the host has finished launching, each
// such record is loaded, marked for its file again and handed to the host's file update, whose
// rewrite clears the mark. A mark whose message is gone is dropped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Answers how many updates were handed to the host.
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
