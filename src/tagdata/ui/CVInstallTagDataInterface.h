#pragma once
// Connects the tag lists to the interface: a project's sidebar icon is drawn afresh when its colour
// is set. Start-up calls it once; headless programs never do.
void CVInstallTagDataInterface();
void CVUninstallTagDataInterface();
