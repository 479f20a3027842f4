#pragma once
// Start-up's step for the preference pane: its interface files, and what the pane asks of the rest
// of the plug-in and of the host (the tag database's lists, keyword removal from messages, searches
// in the front viewer, the tag export).
void CVInstallPreferencePane();
void CVUninstallPreferencePane();
