#pragma once
// The host viewer's smaller methods, added to "MessageViewer" (all reached by selector):
//   _toolbarItems → ns::Value               the definitions of its toolbar's items (by identifier)
//   toolbar:itemForItemIdentifier:willBeInsertedIntoToolbar: (ObjectRef, string, bool)
//                 → shared_ptr<ToolbarItem>  an item for a defined identifier, none otherwise
//   configureSegmentedItem:withDictionary:forSegment: (shared_ptr<ToolbarItem>, ns::Value, int64)
//                                           label, help, palette label, action and image name
//   validateToolbarItem: (shared_ptr<ToolbarItem>) → bool   the host enables its items
//   _countStringForType:isDrafts:omitUnread:totalCount: (int64, bool, bool, int64) → string
//                                           "N messages, U unread" (U: the selected mailboxes'
//                                           unreadCount), "N messages" when omitting the unread
//   mailboxSelectionChanged: (ObjectRef)    the sidebar's selection changed (the host's own part
//                                           is the program's)
//   messagesTargetedByAction: (string action) → MessageList   the selection
//   windowDidBecomeMain: (ObjectRef)        nothing of the host's own
namespace mail {

void registerViewerPeripheryMethods();

}  // namespace mail
