#pragma once
// Message-file updates a kill cut off. The tag database keeps a mark for each record whose file
// update was due (CVDBCore::pendingFileUpdateIDs); when the host has finished launching, each
// such record is loaded, marked for its file again and handed to the host's file update, whose
// rewrite clears the mark. A mark whose message is gone is dropped.
#include <cstddef>

// Answers how many updates were handed to the host.
std::size_t CVFinishPendingFileUpdates();
// Runs CVFinishPendingFileUpdates when the host posts that it finished launching (until removed).
void CVObservePendingFileUpdatesAtLaunch(bool observe);
