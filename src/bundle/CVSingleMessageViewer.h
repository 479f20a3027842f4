#pragma once
// Start-up's step for the single-message viewer: the bundle services' showSingleMessageViewer opens
// a stored message in the host's "SingleMessageViewer" (the debug menu's "Open Library Id...", a
// clicked message link).
#include "platform/mail/MCMessage.h"

// Makes the host's single-message viewer for the message, with the class operation of the running
// release and every other argument empty or NO, and shows it. False when the host has no such class.
bool CVShowSingleMessageViewer(const mail::LibraryMessageRef& message);

void CVInstallSingleMessageViewer();
void CVUninstallSingleMessageViewer();
