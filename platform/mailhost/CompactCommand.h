#pragma once
// compact mailbox "<name>"   removes the mailbox's messages marked deleted from the library, as the
//                            host's compaction does, and answers {"mailbox", "removed": [ids]}
namespace mailhost {

class HostLibrary;

void addCompactCommand(HostLibrary& library);

}  // namespace mailhost
