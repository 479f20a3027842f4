#pragma once
// The keyword, project and follow-up sections of the host's mailbox sidebar, on four host classes:
//   MailboxesOutlineViewStateStorage_CV  the section items "KeywordSection", "ProjectSection",
//       "TickleSection" put into the host's list (back at their saved place, else after the first
//       item), and hidden while their "show…Mailboxes" setting is off (the Tickle section also shows
//       while shouldShowTickleBox is on)
//   MailboxOutlineItemController_CV      their localized names (from 10.9; before, the outline
//       controller's object value gives the same names)
//   MailboxesOutlineViewController_CV    their children (the managers' tag mailboxes, the preferred
//       mailbox first unless omitted; titles cached for one pass of the main queue), the refresh on
//       list changes (any thread; the work runs on the main thread), the reload after the smart
//       mailboxes were read, the reveal of a tag mailbox, and drops of messages on a keyword or
//       project mailbox, which tag instead of moving (the viewer's transfer does the tagging while
//       the thread flag "draggingMessagesToCorvaneMailbox" is set); up to 10.8 (a cell-based
//       outline) the managers also update before a section row is drawn and after every reload,
//       and a tag mailbox's name cannot be edited in place
//   FavoriteButton_CV                    tag mailboxes' favourites-bar buttons enabled
#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"

void CVInstallSidebarSections();
void CVUninstallSidebarSections();

namespace CVSidebarSections {
// The section insertion on a list (the state storage hook's algorithm).
ns::Array insertSections(ns::Array hostItems, const ns::Array& defaultItems);
bool shouldShowTickleBox(objc::Object* storage);
void setShouldShowTickleBox(objc::Object* storage, bool show);
}  // namespace CVSidebarSections
