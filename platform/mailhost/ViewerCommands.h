#pragma once
// The host's message viewer: one MessageViewer whose window is titled by the selected mailbox and
// holds the message list ("messageList", a view a click can reach). `select` shows it with the
// selection. The viewer answers "window" and "selectedMessages"; a plug-in adds the rest.
//   tag window [<identifier>...]   opens the plug-in's tagging window for the selection, anchored
//                                  at the viewer's list; with no identifiers the full window. When a
//                                  compose window lies in front of the viewer, the composer's
//                                  window instead (always the full one)
//   tag window state               the window's initial and current tag dictionaries (the
//                                  composer's, as above)
//   list [<first row> [<count>]]   the shown rows: library id and each visible column's text (a
//                                  lozenge string as its labels, counts and markers); "colour",
//                                  the row's colour as shown ("r g b"), and "messageColour", the
//                                  message's own colour as the "message colour" term reads it
//   columns                        every column of the list: identifier, title, visible, width
//   column "<id>" show|hide        through the host's column machinery (kept in its column file)
//   sort by "<column>" [ascending|descending]   the header click: a column identifier ("3", "21")
//                                  or sort name ("received-date", "CorvaneKeywords"); without a
//                                  direction the shown column turns round, another starts ascending.
//                                  The mailbox keeps its sort (in its settings and viewing options)
//   sort                           the sort column, direction and the list's sort identifier
//   viewer search "<text>" | viewer search clear   the viewer's search field
//   context-menu "<mailbox>" <row> the list's context menu for a right click on the row, as `menus`
//                                  shows the bar (items validated, submenus filled as they open)
//   context-menu "<mailbox>" <row> "<title>" …   chooses the item on that way
//   undo, redo                     the viewer's undo manager: the step's action name, then what is left
//   pasteboard                     the general pasteboard: its types and the strings it holds
// The list is a MailTableView in a scroll view, filled by the host's TableViewManager.
#include <functional>
#include <set>
#include <string>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MessageViewer.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

// Makes the viewer on first use, titles its window after the mailbox, sets the selection and
// brings the window to the front.
// The list shows the mailbox's messages; its column file and the host's own column texts come from
// the caller.
struct MessageListSource {
    std::string columnFile;
    std::string viewingOptionsFile;  // the mailboxes' sort, kept by the list
    std::function<std::string(const mail::MessageRef& message, const std::string& identifier)> text;
};
void showViewer(const mail::MailboxRef& mailbox, const mail::MessageList& selection,
                const mail::MessageList& mailboxMessages, const MessageListSource& source);
// Selects rows of the viewer's list (rows outside it are skipped) and answers their messages.
mail::MessageList selectListRows(const std::set<long>& rows);
void addViewerCommands(CommandRegistry& commands);
// "open thread <row>", a form of "open" (added after the application's "open url").
void addOpenThreadCommand(CommandRegistry& commands);
// The host's viewer (made on first use, its window not yet shown). The viewer class answers
// frontmostMessageViewerWithOptions: (the viewer while its window shows, else none),
// initWithMailboxes: / initWithMailboxUids: (this one viewer) and showAndMakeKey:; the viewer
// answers mailBarContainerView, whose scopeToAllMailboxes widens the search scope.
std::shared_ptr<mail::MessageViewer> hostViewer();
// Shows the messages a search found in the viewer's list, while it shows a mailbox; false when
// it shows none.
bool showFoundMessages(const mail::MessageList& found);
// The viewer's search scope: "this mailbox" or "all mailboxes".
std::string viewerSearchScope();

}  // namespace mailhost
