#pragma once
// Control commands of the server road and the settings a person changes while testing it. They
// reach the plug-in through runtime classes it registers ("RemoteTagUpdateController", "CVDefaults")
// and the account facts through the host's account objects:
//   remote status                  the pending server writes: both counts, the disable counter, the
//                                  folders and every record with its keys ("libraryID" = file name)
//   remote start ["<account>"]     a run for every store, or only for the stores of one account
//   remote disable | remote enable the disable counter raised or lowered; answers its value
//   account "<name>"               the account's facts: kind, host, active, offline, connected,
//                                  capabilities, Gmail, label saving, ANNOTATE, traffic log, the All
//                                  Mail and reference mailboxes
//   setting "<key>" to <JSON>      the plug-in setting key set to the JSON value (null removes it)
namespace mailhost {

class HostLibrary;

// The library tells a folder of local mailboxes (which "receive" takes) from an account.
void addRemoteCommands(const HostLibrary& library);

}  // namespace mailhost
