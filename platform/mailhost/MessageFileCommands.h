#pragma once
// Control commands around message files, each in a file of its own:
//   open file "<path>"                  opens an .eml (or .emlx) file as the host's message opened
//                                       from a file (_MCMemoryMessage); answers {"subject", "tags"},
//                                       "tags" being the message's tag dictionary when a plug-in
//                                       gives messages one, else {}
//   save message <id>... to "<path>"    the host's Save As (MessageSaver) of library messages into
//                                       one file; answers the path
//   recover                             recovers the message files that have no library row
//                                       (HostLibrary::recoverMessageFiles); answers {"recovered":
//                                       [new ids], "failed": [reasons]}. The host also runs it once
//                                       at start, after the bundles have loaded.
//   receive "<account>" "<file>"...     new mail: each file (.eml or .emlx) written into the local
//                                       account's INBOX, then the rules in use applied to the new
//                                       messages by the host's router; answers {"received": [ids]}
// Paths must be absolute.
#include <string>

namespace mailhost {

class HostLibrary;

void addOpenFileCommand();
void addSaveMessageCommand();
void addRecoverCommand(HostLibrary& library);
void addReceiveCommand(HostLibrary& library);

// The recovery the host runs at start; the result logged.
void recoverMessageFilesAtStart(HostLibrary& library);

}  // namespace mailhost
