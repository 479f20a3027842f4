#pragma once
// What the library holds, as a person finds it:
//   mailboxes                  every mailbox: [{"name", "id", "messages"}] (id: the mailbox row id,
//                              messages: how many messages it holds), by id
//   messages "<mailbox>"       the mailbox's messages: [{"id", "subject", "tags"}] by library id,
//                              "tags" holding the values of the terms plug-ins add to messages
//                              (messageTags, ScriptingCommands.h); a tag record a plug-in has not
//                              loaded yet may show none until the host has been idle
// Tag archives, as the preference pane's tag export and the rebuild options' import start them
// (the plug-in's class "CVDBController", CVDatabaseCommands.h):
//   export tags "<path>"       writes every tag to a JSON export at the absolute path; answers
//                              {"path"} once the file is written
//   import tags "<path>"       puts back the tags of a JSON export (or of a tag database file of
//                              this library); answers {"records", "updated", "skipped",
//                              "skippedValues", "unmatched"} once they are saved and the host's
//                              message colours follow the colours imported: the values the tags
//                              would not take and keys no tag is kept under are skipped, each
//                              {"record", "key", "value", "why"}; "unmatched" counts the export's
//                              records that matched no message
// Without a plug-in that serves them, the tag commands answer an error.
namespace mailhost {

class HostLibrary;

void addLibraryListCommands(HostLibrary& library);
// After "import mailbox" is registered: "import" gains the form "import tags".
void addTagArchiveCommands();

}  // namespace mailhost
