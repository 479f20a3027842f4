#pragma once
// Control commands that go through the host's message stores and importers, so that a plug-in's
// store and importer hooks run as they do for the user's own actions:
//   color message <id>... "<r,g,b>"|none   the stores' setColor:highlightTextOnly:forMessages: (0–255
//                                          components; none: no colour); answers the count
//   junk message <id>...                   the release's junk-level call with level 1 (junk)
//   not junk message <id>...               the same with level 0 (not junk)
//   import mailbox "<path>"                an mbox file (MailEmailImporter) or a folder of .emlx
//                                          files (EmailImporter) into a new local mailbox named
//                                          after the file or folder (".mbox" dropped), on the host's
//                                          library worker thread, in batches with other clients'
//                                          lines served between them; answers {"mailbox",
//                                          "messages"} once the whole import is committed
// Message properties for get: "message colour" (the host's own colour, "r,g,b" or "" for none) and
// "junk mail status" (the junk bit).
// Every id must name a library message and the path must be absolute, else nothing changes.
#include <cstddef>

namespace mailhost {

class HostLibrary;

void addStoreCommands(HostLibrary& library);
// An import through the control channel adds this many messages at a time, and serves the lines
// that arrived meanwhile between the batches.
inline constexpr size_t kImportBatchMessages = 250;
void addImportCommand(HostLibrary& library, size_t messagesPerBatch = kImportBatchMessages);
// sync "<mailbox>", check mail, imap "<account>" traffic on|off (IMAPCommands.cpp).
void addIMAPCommands(HostLibrary& library);

}  // namespace mailhost
