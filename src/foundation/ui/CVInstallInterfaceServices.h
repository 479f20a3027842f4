#pragma once
// Connects the host-bridging code to the interface: its alerts become toolkit alerts, and the
// logger gets its console window. Start-up
// calls it once; headless programs never do.
void CVInstallInterfaceServices();
// Empties both tables again.
void CVUninstallInterfaceServices();
