#pragma once
// Installs the host message hooks: the tag interface of every message (MCMessage_CV), the library
// message's record and save requests (MFLibraryMessage_CV), and their members of the tag data
// services table (hostMessages, hostMessagesSaveRoad), which answer through the messages' own
// selectors. Start-up calls CVInstallMailHooks() once the host classes exist.
//
// CVUninstallMailHooks() takes out again what the installation put into the host classes (the
// mailbox extensions' -URLString replacement included) and the tables, so that shut-down leaves no
// host method exchanged and a test can install afresh under another emulated OS version.
void CVInstallMailHooks();
void CVUninstallMailHooks();
