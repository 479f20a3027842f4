#pragma once
// The viewer's smaller host extensions, installed and taken out together: the printed tag rows
// (PrintingHTMLGenerator_CV.h) and the notification controller's hooks
// (UserNotificationCenterController_CV.h), the colour panel and conversation hooks (CVViewerBodyHooks.h), and the mailbox
// menus' log sheet (the viewer's member of CVMailboxMenuServices).
void CVInstallViewerPeripheryHooks();
void CVUninstallViewerPeripheryHooks();
