#pragma once
// What the host's viewer asks of itself as its selection changes (through the viewer's methods, so
// a plug-in's replacements answer): the sidebar selection hook (mailboxSelectionChanged:), the
// toolbar's items (toolbar:itemForItemIdentifier:willBeInsertedIntoToolbar: for every identifier
// of "_toolbarItems", each validated with validateToolbarItem:) and the count line under the list
// (_countStringForType:isDrafts:omitUnread:totalCount:).
//   viewer status     {"countLine", "toolbar": [{"identifier", "label", "action", "enabled"}…]}
//   viewer toolbar click "<item>"   a click on the item (identifier or label): its action, sent along
//                     the viewer window's responder chain once the toolbar enabled it
#include <cstddef>
#include <memory>

#include "platform/mail/MFMailbox.h"
#include "platform/mail/MessageViewer.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

// After the sidebar selected a mailbox whose list shows `listed` messages.
void viewerMailboxSelectionDidChange(const std::shared_ptr<mail::MessageViewer>& viewer,
                                     const mail::MailboxRef& mailbox, size_t listed);
// After the list's selection changed: the toolbar items are validated again.
void viewerMessageSelectionDidChange(const std::shared_ptr<mail::MessageViewer>& viewer);
void addViewerChromeCommands(CommandRegistry& commands);

}  // namespace mailhost
