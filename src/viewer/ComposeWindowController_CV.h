#pragma once
// ComposeWindowController_CV: the tag toolbar item of the compose window of hosts 10.11 on (host
// class "ComposeWindowController").
//
// Replacement: CVtoolbar:itemForItemIdentifier:willBeInsertedIntoToolbar: (ObjectRef, string, bool)
//   → shared_ptr<mail::ToolbarItem>: for "corvaneTogglePanel:" the tag item made from its
//   definition in the window's "_toolbarItems" (merged from the bundle's "ComposeCorvane"
//   toolbar), as the viewer makes it; any other identifier is the host's. The item's action reaches
//   the compose view controller, which toggles the draft's tagging window.
#include "platform/runtime/Runtime.h"

// The provider class "ComposeWindowController_CV" (registered on first use).
objc::Class ComposeWindowController_CVClass();
