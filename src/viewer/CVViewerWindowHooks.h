#pragma once
// The viewer window's small hooks.
//
// Methods of the host's viewer:
//   CVtoolbar:itemForItemIdentifier:willBeInsertedIntoToolbar: (ObjectRef, string, bool)
//        → shared_ptr<mail::ToolbarItem>   the tag item "corvaneTogglePanel:" from its definition in
//        "_toolbarItems" (texts localized, the image made once per process from the image name or
//        the bundle's file of that name); any other identifier is the host's
//   CVvalidateToolbarItem: (item) → bool   the tag item is enabled exactly with a selected message
//   CV_countStringForType:isDrafts:omitUnread:totalCount: (int64, bool, bool, int64) → string
//        a selection of tag mailboxes only never shows an unread figure
//   CVmailboxSelectionChanged: (ObjectRef)  a mouse selection with Option held sets the thread flag
//        "MailboxSelectionOptionKeyIsDown" for the host's handling (a key-down never does)
//   CVmessagesTargetedByAction: (string) → MessageList   during a drop onto a tag mailboxes
//        ("draggingMessagesToCorvaneMailbox") the targets of moveMessagesToMailbox:
#include <memory>
#include <string>

#include "platform/mail/MailToolbar.h"
#include "platform/runtime/ClassBuilder.h"

inline constexpr const char* kCVTogglePanelToolbarItem = "corvaneTogglePanel:";
inline constexpr const char* kCVDraggingToTagMailboxFlag = "draggingMessagesToCorvaneMailbox";

void CVAddWindowHookMethods(objc::ClassBuilder& provider);

// The tag toolbar item made from the definition stored for `identifier` in the owner's
// "_toolbarItems" (texts localized, the image made once per process), through the item class's
// segmentedOrBorderlessItemForItemIdentifier:withDictionary: and the owner's
// configureSegmentedItem:withDictionary:forSegment:. Serves the viewer and the compose window.
std::shared_ptr<mail::ToolbarItem> CVTagToolbarItem(objc::Object* owner, const std::string& identifier);
