#pragma once
// Control commands on the host's library stores:
//   rebuild mailbox "<name>"             rebuilds the mailbox's table of contents (its rows dropped,
//                                        its files read again under new ids) and answers once the
//                                        rebuild has ended: {"mailbox", "messages": the count after}
//   rename mailbox "<old>" to "<new>"    renames a mailbox (+[MFLibrary renameMailboxes:to:]), its
//                                        folder with it; answers {"mailbox": the new name}
namespace mailhost {

class HostLibrary;

void addLibraryStoreCommands(HostLibrary& library);

}  // namespace mailhost
