#pragma once
// MessageViewer_CV: the plug-in's side of the host's viewer window ("MessageViewer"). Its methods
// are kept by theme in the files beside this one:
//   CVViewerTagWindow.h   the tagging window for the selection and the write-back when it closes
//   CVViewerCommands.h    the direct tag commands, their undo, copy and paste of tag sets, the
//                         message URL and the server save
//   CVViewerMenus.h       the tag items of the list's context menu and the menu validation
//   CVViewerTargets.h     which messages a command applies to, and transfers onto tag mailboxes
// The host's viewer answers "window", "selectedMessages", "tableManager" and "undoManager".
// cvDebugShowInternalForSelectedMessages (the list calls it on every selection change): while the
// viewer's window is main, its selected messages go to the debug window's list.
#include "src/viewer/CVViewerCommands.h"
#include "src/viewer/CVViewerMenus.h"
#include "src/viewer/CVViewerTagWindow.h"
#include "src/viewer/CVViewerTargets.h"

// The provider class "MessageViewer_CV" (registered on first use).
objc::Class MessageViewer_CVClass();
void CVInstallViewerHooks();
void CVUninstallViewerHooks();
