#pragma once
// MFLibrary_CV: the plug-in's class methods on the host's library ("MFLibrary"); the active-mailbox
// cache and count identifiers are declared in MFLibrary_CV+ActiveMailboxes.h.
#include "platform/runtime/Runtime.h"

// The provider class, registered once.
objc::Class MFLibrary_CVClass();
