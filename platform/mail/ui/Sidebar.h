#pragma once
// The host's mailbox sidebar, headless: an outline of sections, reduced to what the plug-in meets.
// Runtime classes, reached through objc::send, so a plug-in's replacement changes what callers get.
//
//   MailboxesOutlineViewStateStorage  (+sharedStorage) the section items: -sectionItems (made once by
//       -_sectionItemsFromDefaultSectionItems: from the order saved in the host's defaults,
//       "MailboxesOutlineSectionItems", else the host's default order); the host's answer keeps its
//       own sections in the saved order (the ones the saved order lacks after them) and drops
//       strings it does not know; -visibleSectionItems (all of them); -saveSectionItems writes the
//       order to the host's defaults. The host's sections: "FavoritesSection", "MailboxesSection",
//       "SmartMailboxesSection", "OnMyMacSection".
//   MailboxOutlineItemController  one per item (+controllerForItem:): -_sectionDisplayName of its
//       item ("Favorites", "Mailboxes", "Smart Mailboxes", "On My Mac"; other items: their text),
//       from 10.9
//   MailboxesOutlineViewController  the outline's data source and delegate (-init makes the outline
//       view, cell-based up to 10.8): -outlineView:objectValueForTableColumn:byItem: a mailbox's
//       name, a section's -_sectionDisplayName (before 10.9 the section's name in capitals); up to
//       10.8 the cell delegate's -outlineView:willDisplayCell:forTableColumn:item:,
//       -outlineViewDidReload: (nothing of the host's own) and -outlineView:willEditTableColumn:item:
//       (YES for a mailbox row, NO for a section);
//       root children = the storage's visibleSectionItems; "MailboxesSection" holds the accounts'
//       mailboxes, "SmartMailboxesSection" the mailboxes controller's smart mailboxes; other
//       sections none. -outlineView (the view), -_beginReloading / -_endReloading (nesting count),
//       -selectedMailboxes, -selectPathsToMailboxes:scrollToVisible:, -_revealMailbox: (the
//       mailbox's section expanded, then selected), -clickedMailbox (the mailbox at the clicked
//       row), and the drops: a property list of the host's message-drag type on a mailbox moves the
//       messages there through the front viewer's transfer (validation: move, 16)
//   FavoriteButton  +enabledStateforMailbox: YES for a mailbox that is not a smart mailbox
//   MailboxesController gains -menuForMailbox:isContextMenu: (MailboxRef, bool) → appkit::Menu: a
//       smart mailbox's "Edit Smart Mailbox" / "Delete Mailbox", an account mailbox's "Get Account
//       Info" (showAccountInfo:) / "Take Account Offline" (connectThisAccountFromContextMenu:), each
//       targeting the controller; -validateMenuItem: (the item) YES
//
// Mailboxes are items as ns::Value::object(MailboxRef). The message-drag type carries an array of
// library ids (numbers).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/OutlineView.h"
#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"

namespace mail {

// The host's message-drag type: the older name before 10.10.
std::string messageDragPasteboardType();

// The shared outline controller (made and -init'ed on first use, after the plug-ins loaded).
std::shared_ptr<objc::Object> sidebarController();
std::shared_ptr<appkit::OutlineView> sidebarOutlineView();
// The mailbox of an outline item, or null.
MailboxRef mailboxOfItem(const ns::Value& item);
ns::Value itemForMailbox(const MailboxRef& mailbox);
// Who moves dropped messages: the host program's transfer to a mailbox (mailhost sets it).
using SidebarMessageLookup = std::function<MessageList(const std::vector<int64_t>& libraryIDs)>;
void setSidebarMessageLookup(SidebarMessageLookup lookup);

void registerSidebarClasses();
// Forgets the shared objects (tests).
void resetSidebarForTesting();

}  // namespace mail
