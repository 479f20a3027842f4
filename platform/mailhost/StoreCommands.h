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
//                                          "messages"} once the whole import is committed, with
//                                          "skipped" when messages over the size a message may have
//                                          were passed over (each {"message": its place in the
//                                          source, "messageID", or "from" (its From_ line), or
//                                          "file", "why"}). An import that stops part way keeps
//                                          what it imported and notes where it stopped: the same
//                                          line again goes on from there in the same mailbox (and
//                                          answers "resumedAfter", the messages settled before)
// Message properties for get: "message colour" (the host's own colour, "r,g,b" or "" for none) and
// "junk mail status" (the junk bit).
// Every id must name a library message and the path must be absolute, else nothing changes.
#include <cstddef>

#include "platform/foundation/FileReading.h"

namespace mailhost {

class HostLibrary;

void addStoreCommands(HostLibrary& library);
// An import through the control channel adds this many messages at a time, and serves the lines
// that arrived meanwhile between the batches.
inline constexpr size_t kImportBatchMessages = 250;
struct ImportOptions {
    size_t messagesPerBatch = kImportBatchMessages;
    size_t maxMessageBytes = ns::ReadLimit::kMessageFile;  // a larger message is skipped
};
void addImportCommand(HostLibrary& library, ImportOptions options = {});
// sync "<mailbox>", check mail, imap "<account>" traffic on|off (IMAPCommands.cpp).
void addIMAPCommands(HostLibrary& library);

}  // namespace mailhost
